#include "search/swap_loops/generalized_swap_scan.hpp"

#include <algorithm>
#include <array>
#include <span>

namespace orv::solve_steps {
inline namespace swap_loops {
namespace gswap_detail {

namespace {

// Multiply-adds of pair rows built between two check points: a few milliseconds' work, one
// row at 512 sites.
constexpr std::uint64_t kRowWorkPerCheck = std::uint64_t{1} << 21;

// Calls f(i, j, q'_i, q'_j) for every admissible pair i < j in scan order, with the charges the
// exchange gives the two sites, until f returns false.
template <typename F>
void for_each_admissible_pair(const GroupTables& t, const Arrangement& arrangement, F&& f) {
    const auto& sites = arrangement.structure.sites;
    const std::uint64_t n = sites.size();
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::size_t gi = t.group_of_site[i];
        if (gi == 0) {
            continue;
        }
        const std::size_t ki = arrangement.kinds[i];
        for (std::uint64_t j = i + 1; j < n; ++j) {
            const std::size_t gj = t.group_of_site[j];
            const std::size_t kj = arrangement.kinds[j];
            if (gj == 0 || ki == kj || !t.kind_allowed(gi, kj) || !t.kind_allowed(gj, ki)) {
                continue;
            }
            if (!f(i, j, t.charge(gi, kj, sites[i].oxidation),
                   t.charge(gj, ki, sites[j].oxidation))) {
                return;
            }
        }
    }
}

} // namespace

// A pair whose charges change is priced from the reciprocal pair row of one of its two sites,
// which the cache builds the first time it meets a pair of which neither site has one: a pass
// over the phase tables each, one at a time as the scan meets them. So before the first scan of
// a start the rows its pairs need are built together: for every such pair one of its sites, the
// one in more pairs (the few sites of the rarer kind, whose rows price all of their pairs). A
// commit gives both exchanged sites rows, so the later scans of the start find every pair
// covered. Rows depend on the geometry alone and stay with the cache for the later starts.
bool build_rows_for_scan(const GroupTables& t, const Arrangement& arrangement,
                         SwapEnergyCache& cache, const CheckPoint& interrupted) {
    const auto& sites = arrangement.structure.sites;
    // A NaN counts as a change of charge.
    const auto moves_charge = [&](std::uint64_t i, std::uint64_t j, Real qi, Real qj) {
        return !(qi == sites[i].oxidation) || !(qj == sites[j].oxidation);
    };
    std::vector<std::uint64_t> pairs_of(sites.size(), 0);
    const auto tally = [&](std::uint64_t i, std::uint64_t j, Real qi, Real qj) {
        if (moves_charge(i, j, qi, qj)) {
            pairs_of[i] += 1;
            pairs_of[j] += 1;
        }
        return true;
    };
    for_each_admissible_pair(t, arrangement, tally);
    std::vector<char> chosen(sites.size(), 0);
    std::vector<std::uint64_t> rows;
    const auto choose = [&](std::uint64_t i, std::uint64_t j, Real qi, Real qj) {
        if (moves_charge(i, j, qi, qj) && chosen[i] == 0 && chosen[j] == 0) {
            const std::uint64_t site = pairs_of[j] > pairs_of[i] ? j : i;
            chosen[site] = 1;
            rows.push_back(site);
        }
        return true;
    };
    for_each_admissible_pair(t, arrangement, choose);
    const std::uint64_t per_row =
        std::max<std::uint64_t>(1, cache.n_sites * static_cast<std::uint64_t>(cache.n_kpoints()));
    const std::size_t batch =
        static_cast<std::size_t>(std::max<std::uint64_t>(1, kRowWorkPerCheck / per_row));
    // A check point after every batch that built rows (earlier starts may have left them all).
    bool built = false;
    for (std::size_t first = 0; first < rows.size(); first += batch) {
        if (built && interrupted()) {
            return false;
        }
        const std::size_t count = std::min(batch, rows.size() - first);
        built = build_pair_rows(cache, std::span(rows).subspan(first, count)) != 0;
    }
    return true;
}

SwapChoice scan_pairs(const GroupTables& t, const Arrangement& arrangement, SwapEnergyCache& cache,
                      Real improvement_tol, const CheckPoint& interrupted) {
    SwapChoice best;
    const Real threshold = -improvement_tol;
    std::uint64_t priced = 0;
    const auto price = [&](std::uint64_t i, std::uint64_t j, Real qi, Real qj) {
        if (priced != 0 && priced % kPairsPerCheck == 0 && interrupted()) {
            best.cut = true;
            return false;
        }
        ++priced;
        const std::array<std::uint64_t, 2> changed{i, j};
        const std::array<Real, 2> charges{qi, qj};
        // The start's total and every commit leave the structure's charges the snapshot's.
        const Real de = evaluate_site_update_delta_from_cache(cache, arrangement.structure, changed,
                                                              charges, true);
        if (de < threshold && (!best.chosen || de < best.denrg)) {
            best = {true, false, i, j, qi, qj, de};
        }
        return true;
    };
    for_each_admissible_pair(t, arrangement, price);
    return best;
}

} // namespace gswap_detail
} // namespace swap_loops
} // namespace orv::solve_steps
