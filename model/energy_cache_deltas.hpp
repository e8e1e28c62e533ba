#pragma once

// The prices and commits of arbitrary site updates and the incremental totals of a structure
// whose charges are a rearrangement of the snapshot's (energy_cache_deltas.cpp).

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "model/energy_cache.hpp"

namespace orv::solve_steps {
inline namespace energy_cache {

// With `charges_known` the caller vouches, as for evaluate_swap_delta_from_cache, that the
// structure's charges are the snapshot's, and the comparison of every site is skipped where the
// snapshot holds plain numbers and every part is valid: the same numbers and counts.
Real evaluate_site_update_delta_from_cache(SwapEnergyCache& cache, const StructureModel& structure,
                                           std::span<const std::uint64_t> changed_indices,
                                           std::span<const Real> new_oxidations,
                                           bool charges_known = false);
void commit_site_update_state(SwapEnergyCache& cache, StructureModel& structure,
                              std::span<const std::uint64_t> changed_indices,
                              std::span<const std::string> new_kinds,
                              std::span<const Real> new_oxidations);

// Total of a structure whose charges are a rearrangement of the snapshot's. Its real and
// reciprocal parts are priced from the reference (see ReferencePotentials) where the memory
// limit allows, else through the structure-factor sums.
Real evaluate_total_with_incremental_update(SwapEnergyCache& cache,
                                            const StructureModel& structure);

// The same for a structure whose charges differ from the snapshot at most on the `written`
// sites (any order, repeats allowed), as when the caller has written only those since its last
// price through this cache: the other sites are not compared, so a walk that changes a few
// sites per arrangement prices it without a pass over all of them. Same numbers, counters and
// state as the form above. Throws when a written site is out of range.
Real evaluate_total_with_incremental_update(SwapEnergyCache& cache, const StructureModel& structure,
                                            std::span<const std::uint64_t> written);

// Test hooks: called by the tests alone, which pin the fallback and its counter
// (recip_fallback_evaluations) against the cached reciprocal energy.

// Reciprocal energy as the full Ewald total minus the given real and point energies; the full
// sum calls `checkpoint` as evaluate_ready_energy does.
Real evaluate_recip_energy_via_fallback(SwapEnergyCache& cache, const StructureModel& structure,
                                        Real real, Real point, Real* total_out = nullptr,
                                        const std::function<void()>& checkpoint = {});

namespace cache_detail {

// Moves the cache by a priced change of charges: the energies, the structure-factor sums unless
// the potentials priced it, and one incremental update of each part. The caller then moves the
// snapshot and, where they are in use, lets the potentials follow (snapshot_moved). An exchange
// or a rearrangement of charges keeps sum q^2, so there the point energy is carried over untouched.
void apply_charge_change(SwapEnergyCache& cache, const SiteUpdateDelta& change, bool point_changes);

// Lets the potentials, where they are in use, follow the listed sites' new snapshot entries.
void snapshot_moved(SwapEnergyCache& cache, std::span<const std::uint64_t> sites);

} // namespace cache_detail

} // namespace energy_cache
} // namespace orv::solve_steps
