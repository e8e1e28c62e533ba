#pragma once

// Input the core refuses at its entry points, before any work: numbers that are not finite,
// named by their field, and sizes whose work or memory no machine could give.
//
// Wording, one pattern each:
//   "<field> has a non-finite <part>: <value>"   (value: nan, inf or -inf)
//   "<what> would need <amount> <unit>, more than the limit of <limit> <unit>"
//   "<what> is larger than the limit of <limit> <unit>"

#include <array>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/records.hpp"

namespace orv {

std::string non_finite_message(const std::string& field, const std::string& part, Real value);

inline void require_finite(Real value, const std::string& field, const char* part = "value") {
    if (!std::isfinite(value)) {
        throw std::runtime_error(non_finite_message(field, part, value));
    }
}

void require_finite(const std::array<Real, 3>& v, const std::string& field,
                    const char* part = "component");

// "lattice vector a has a non-finite component: nan"; `prefix` names whose lattice it is.
void require_finite_lattice(const Lattice& lattice, const std::string& prefix = "");

// Sites, atoms and charge entries are named "<owner> <index> (<kind>)", counted from 0.
std::string entry_name(const std::string& owner, std::size_t index, const std::string& kind);

// Any list of entries with a `kind` and an `oxidation`.
template <typename Entries>
void require_finite_oxidations(const Entries& entries, const std::string& owner) {
    std::size_t index = 0;
    for (const auto& entry : entries) {
        if (!std::isfinite(entry.oxidation)) {
            throw std::runtime_error(non_finite_message(entry_name(owner, index, entry.kind),
                                                        "oxidation", entry.oxidation));
        }
        ++index;
    }
}

enum class SiteValues { coordinates, coordinates_and_oxidation, oxidation };
void require_finite_sites(const std::vector<StructureSite>& sites, const std::string& owner,
                          SiteValues values);

// Lattice and site coordinates and oxidations.
void require_finite_structure(const StructureModel& structure);

// Lattice, atoms, chop level and the oxidations of the recipes and their rows.
void require_finite_ready_model(const ReadyModel& model);

// Work of one walk (image cells, reciprocal vectors) and memory of one allocation: the limits.
inline constexpr std::uint64_t kMaxWalkCount = std::uint64_t{1} << 31;

// Installed memory, or 0 when the system does not say.
std::uint64_t physical_memory_bytes();
// The RLIMIT_AS soft limit, or 0 when none is set.
std::uint64_t address_space_limit_bytes();
// 1/4 of the smaller of the two that are known; the largest uint64 when neither is.
std::uint64_t memory_limit_bytes();

std::string budget_message(const std::string& what, Real amount, const char* unit, Real limit);
std::string size_limit_message(const std::string& what, Real limit, const char* unit);
// An amount as budget_message writes it: exact below 2^64, three digits beyond.
std::string budget_amount(Real amount);

// `describe` makes <what>; it is called only when the check fails.
template <typename Describe>
void require_count_within(Real count, const char* unit, Describe&& describe) {
    if (!(count <= static_cast<Real>(kMaxWalkCount))) {
        throw std::runtime_error(
            budget_message(describe(), count, unit, static_cast<Real>(kMaxWalkCount)));
    }
}

template <typename Describe> void require_memory_within(Real bytes, Describe&& describe) {
    const Real limit = static_cast<Real>(memory_limit_bytes());
    if (!(bytes <= limit)) {
        throw std::runtime_error(budget_message(describe(), bytes, "bytes", limit));
    }
}

// How many items of `item_bytes` fit in the memory limit: a vector that grows as it walks stops
// there.
inline std::uint64_t items_within_memory(std::size_t item_bytes) {
    return memory_limit_bytes() / item_bytes;
}

// The product, or nothing when it would not fit in an int64.
std::optional<std::int64_t> checked_product(std::initializer_list<std::int64_t> factors);

// Sites of the model's supercell, as a float80 so that no expansion overflows it.
Real supercell_site_need(const ReadyModel& model);

} // namespace orv
