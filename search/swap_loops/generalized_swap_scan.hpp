#pragma once

// The pair scan of the generalised swap loop: the group tables it reads, the reciprocal pair
// rows it builds before its first scan of a start, and the scan itself, which prices every
// admissible exchange of two grouped sites through the energy cache.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "model/energy_cache.hpp"
#include "model/records.hpp"
#include "search/swap_loops/swap_choice.hpp"

namespace orv::solve_steps {
inline namespace swap_loops {
namespace gswap_detail {

// The group rules as index tables, so that the pair scan compares integers instead of strings.
// Exchanges only permute kinds, so the kinds of the prepared structure are all a start can see.
struct GroupTables {
    std::vector<std::string> groups; // index 0 is the empty name: no group
    std::vector<std::size_t> group_of_site;
    std::vector<std::size_t> kind_of_site; // of the prepared structure
    std::size_t n_kinds = 0;
    std::vector<char> allowed;                // groups x kinds
    std::vector<std::optional<Real>> charges; // groups x kinds; empty: the site keeps its own

    bool kind_allowed(std::size_t group, std::size_t kind) const {
        return allowed[group * n_kinds + kind] != 0;
    }
    Real charge(std::size_t group, std::size_t kind, Real own) const {
        const auto& q = charges[group * n_kinds + kind];
        return q ? *q : own;
    }
};

// A start's own arrangement: the structure and the kind index of every site beside it.
struct Arrangement {
    StructureModel structure;
    std::vector<std::size_t> kinds;
};

// Asked at the check points inside a scan: true when the time budget is spent, and the scan
// stops there; a cancelled call throws from it.
using CheckPoint = std::function<bool()>;

// Inside a scan the check point is asked after every kPairsPerCheck priced pairs and between
// batches of pair rows, so that neither the budget nor a cancel waits for a whole scan (one of
// 512 sites prices thousands of pairs).
inline constexpr std::uint64_t kPairsPerCheck = 64;

// Builds, together, the reciprocal pair rows the scans of a start will read (see the source);
// called before its first scan. False when the check point stopped it.
bool build_rows_for_scan(const GroupTables& t, const Arrangement& arrangement,
                         SwapEnergyCache& cache, const CheckPoint& interrupted);

// Every admissible pair i < j priced as a two-site update; the lowest change below
// -improvement_tol wins, the earliest of equals. A scan the check point stops keeps what it
// found so far.
SwapChoice scan_pairs(const GroupTables& t, const Arrangement& arrangement, SwapEnergyCache& cache,
                      Real improvement_tol, const CheckPoint& interrupted);

} // namespace gswap_detail
} // namespace swap_loops
} // namespace orv::solve_steps
