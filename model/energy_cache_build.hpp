#pragma once

// The build pass of the energy cache: the pair matrix, the reciprocal coefficients and the phase
// tables, and along with them (when asked) a reference sum: a full Ewald sum of one set of
// charges. The build walks the same pairs and computes the same phases as
// evaluate_ready_energy, so the reference sum costs a multiply-add per pair term and per table
// entry instead of a second walk.

#include <functional>
#include <span>
#include <vector>

#include "model/energy_cache.hpp"
#include "model/ewald_geometry.hpp"

namespace orv::solve_steps {
inline namespace energy_cache {
namespace cache_detail {

class ReferencePricing {
public:
    explicit ReferencePricing(std::span<const Real> charges) : q_(charges) {}

    // One real-space term as evaluate_ready_energy adds it: sites i and j at distance d, e the
    // screened factor erfc(se * d).
    void add_pair(std::size_t i, std::size_t j, Real d, Real e) {
        real_sum_ += ((e * q_[j]) * q_[i]) / d;
    }

    // The energy, once the build has filled the cache's tables for these vectors; `checkpoint`
    // (when given) is called between the ions of the structure-factor sums.
    EwaldEnergy finish(const SwapEnergyCache& cache, const ewald::Parameters& p,
                       const std::vector<ewald::ReciprocalVector>& gvectors,
                       const std::function<void()>& checkpoint) const;

private:
    std::span<const Real> q_;
    Real real_sum_ = 0;
};

// create_swap_energy_cache, with `reference` (when given) fed every pair term and finished.
SwapEnergyCache build_swap_energy_cache(const StructureModel& structure,
                                        std::int32_t rg_find_factor, Real chop_level,
                                        ReferencePricing* reference, EwaldEnergy* priced,
                                        const std::function<void()>& checkpoint);

} // namespace cache_detail
} // namespace energy_cache
} // namespace orv::solve_steps
