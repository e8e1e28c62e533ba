#pragma once

// The exchange of two sites' charges, priced and committed through the energy cache.

#include <cstdint>

#include "model/energy_cache.hpp"
#include "model/records.hpp"

namespace orv::solve_steps {
inline namespace energy_cache {

// Each requires the structure the cache was built on, as the evaluations of energy_cache.hpp do.
Real evaluate_swap_real_delta_from_cache(SwapEnergyCache& cache, const StructureModel& structure,
                                         std::uint64_t site_a, std::uint64_t site_b);
Real evaluate_swap_point_delta_from_cache(SwapEnergyCache& cache, const StructureModel& structure,
                                          std::uint64_t site_a, std::uint64_t site_b);
Real evaluate_swap_recip_delta_from_cache(SwapEnergyCache& cache, const StructureModel& structure,
                                          std::uint64_t site_a, std::uint64_t site_b);
struct SwapDelta {
    Real real = 0;
    Real point = 0;
    Real recip = 0;
};

// The three deltas above in their order (real, point, reciprocal) for one exchange, with every
// count and state change of the three calls; the structure is compared with the snapshot once
// instead of twice, since nothing between the calls can change either. With `charges_known` the
// caller vouches that the structure's charges are the snapshot's, none a NaN, and the
// comparison is skipped: so it is after evaluate_total_with_cache, and after a commit and the
// caller's own exchange, while nothing else writes the structure's charges or the snapshot.
SwapDelta evaluate_swap_delta_from_cache(SwapEnergyCache& cache, const StructureModel& structure,
                                         std::uint64_t site_a, std::uint64_t site_b,
                                         bool charges_known = false);
// Moves the cache to the exchanged charges; the caller then exchanges the two sites itself.
void commit_swap_state(SwapEnergyCache& cache, const StructureModel& structure,
                       std::uint64_t site_a, std::uint64_t site_b);

} // namespace energy_cache
} // namespace orv::solve_steps
