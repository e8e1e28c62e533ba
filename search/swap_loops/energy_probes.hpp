#pragma once

// Inspection of the energy cache: a swap or a site update priced incrementally and again by
// re-evaluation, on the parent cell of a ready model (no supercell expansion, so site indices
// count ready atoms).

#include <cstdint>
#include <span>
#include <string>

#include "model/energy_cache.hpp"
#include "model/records.hpp"

namespace orv::solve_steps {
inline namespace swap_loops {

struct SwapProbeResult {
    Real before = 0;
    Real delta = 0;
    Real after = 0;
    Real predicted_after = 0;
    Real before_point = 0;
    Real after_point = 0;
    Real point_delta = 0;
    Real recip_delta = 0;
    Real before_recip = 0;
    Real after_recip = 0;
    Real before_total = 0;
    Real after_total = 0;
    // As they stand after the last evaluation; the fixed call order decides them.
    CacheStats cache_stats;
};

struct SiteUpdateProbeResult {
    Real before_total = 0;
    Real delta = 0;
    Real predicted_after_total = 0;
    // From a second cache built on the updated structure.
    Real after_total = 0;
    // From the first cache after committing the update to it.
    Real committed_total = 0;
    Real abs_error = 0;
    Real commit_abs_error = 0;
    // Of the first cache.
    CacheStats cache_stats;
};

// Exchanges the kinds and charges of sites a and b; an index at or past the atom count fails.
SwapProbeResult probe_swap_real_delta(const ReadyModel& ready, std::uint64_t site_a,
                                      std::uint64_t site_b, std::int32_t rg_find_factor,
                                      Real chop_level);

// Gives each listed site its new charge and, when `new_kinds` is not empty, its new kind.
SiteUpdateProbeResult probe_site_update_delta(const ReadyModel& ready,
                                              std::span<const std::uint64_t> changed_indices,
                                              std::span<const Real> new_oxidations,
                                              std::span<const std::string> new_kinds,
                                              std::int32_t rg_find_factor, Real chop_level);

} // namespace swap_loops
} // namespace orv::solve_steps
