/*
 * Gives a set of reference charges its Ewald energy from the tables of the swap cache. The
 * creating function checks the charges, wraps them in a pricing object and hands that to the cache
 * build together with the energy to fill. The finishing step reads the pricing's real-space sum as
 * it stands, so that sum must be complete by then, and takes the reciprocal part from the cache's
 * cosine and sine rows.
 */
#include "model/energy_cache_reference.hpp"

#include <cmath>
#include <numbers>
#include <stdexcept>

namespace orv::solve_steps {
inline namespace energy_cache {

namespace cache_detail {

EwaldEnergy ReferencePricing::finish(const SwapEnergyCache& cache, const ewald::Parameters& p,
                                     const std::vector<ewald::ReciprocalVector>& gvectors,
                                     const std::function<void()>& checkpoint) const {
    const std::size_t n = cache.n_sites;
    const std::size_t nk = gvectors.size();
    EwaldEnergy e;
    e.rg_find_factor = cache.rg_find_factor;
    e.n_sites = n;
    e.real = real_sum_ * ewald::kHalfCoulomb;
    Real q2 = 0;
    // Charges 2 and -2 give q2 = 8: signs drop out, so a neutral cell still has a point term.
    for (std::size_t i = 0; i < n; ++i) {
        q2 += q_[i] * q_[i];
    }
    e.point = p.point_prefactor * q2;
    // The tables hold the very cosines and sines the full sum takes; each vector's sums still
    // run over the sites in order.
    std::vector<Real> s_cos(nk, 0);
    std::vector<Real> s_sin(nk, 0);
    for (std::size_t i = 0; i < n; ++i) {
        // An empty std::function throws when called, hence the test.
        if (checkpoint) {
            checkpoint();
        }
        // Entry k of a row must belong to gvectors[k], and each row needs at least nk entries.
        const Real* cr = cache.cos_row(i);
        const Real* sr = cache.sin_row(i);
        for (std::size_t k = 0; k < nk; ++k) {
            s_cos[k] += q_[i] * cr[k];
            s_sin[k] += q_[i] * sr[k];
        }
    }
    e.recip = ewald::reciprocal_energy_from_sums(s_cos, s_sin, gvectors, p);
    // Floating-point addition is not associative; regrouping these terms can change the last bits
    // of the total.
    e.total = e.recip + (e.point + e.real);
    return e;
}

} // namespace cache_detail

SwapEnergyCache create_swap_energy_cache(const StructureModel& structure,
                                         std::int32_t rg_find_factor, Real chop_level,
                                         std::span<const Real> reference_charges,
                                         EwaldEnergy& reference,
                                         const std::function<void()>& checkpoint) {
    // Checked before the output is reset, so a mismatch leaves the caller's energy untouched.
    if (reference_charges.size() != structure.sites.size()) {
        throw std::runtime_error("reference charges do not match the structure's site count");
    }
    cache_detail::ReferencePricing pricing(reference_charges);
    reference = EwaldEnergy{};
    reference.rg_find_factor = rg_find_factor;
    return cache_detail::build_swap_energy_cache(structure, rg_find_factor, chop_level, &pricing,
                                                 &reference, checkpoint);
}

} // namespace energy_cache
} // namespace orv::solve_steps
