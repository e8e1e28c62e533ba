#pragma once

// What the evaluation and the delta sources of the energy cache share: a part is current for a
// structure when it is valid and the snapshot holds exactly that structure's charges.

#include "model/energy_cache.hpp"

namespace orv::solve_steps::cache_detail {

// The currency rule's comparison of the snapshot with the structure's charges.
bool snapshot_matches(const SwapEnergyCache& cache, const StructureModel& structure);

// Throws when the structure has another number of sites than the cache was built on.
void require_same_size(const SwapEnergyCache& cache, const StructureModel& structure);

// Brings the real, point and reciprocal parts up to date for the structure without counting
// evaluations; only a reciprocal rebuild is counted.
void make_all_current(SwapEnergyCache& cache, const StructureModel& structure);

} // namespace orv::solve_steps::cache_detail
