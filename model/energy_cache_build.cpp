/*
 * Builds the charge-independent tables of an energy cache: a site-by-site matrix of screened
 * inverse distances, one coefficient per reciprocal vector, and a cosine and a sine row per site.
 * Input checks and a memory check come before the first large allocation, and a second memory
 * check follows once the number of reciprocal vectors is known. When a set of reference charges is
 * given, its real-space sum grows during the pair walk, and the finished tables then supply the
 * reciprocal part of its energy.
 */
#include "model/energy_cache_build.hpp"

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>

#include "model/energy_cache_state.hpp"
#include "model/ewald_phases.hpp"
#include "model/input_checks.hpp"

namespace orv::solve_steps {
inline namespace energy_cache {

namespace cache_detail {

// Call this only after the pair walk has fed real_sum_ and both phase tables are filled, since it
// reads them as they stand. The point part is the prefactor times the sum of squared charges:
// charges 2, -1, -1 give 6 times the prefactor.
EwaldEnergy ReferencePricing::finish(const SwapEnergyCache& cache, const ewald::Parameters& p,
                                     const std::vector<ewald::ReciprocalVector>& gvectors,
                                     const std::function<void()>& checkpoint) const {
    const std::size_t n = cache.n_sites;
    EwaldEnergy e;
    e.rg_find_factor = cache.rg_find_factor;
    e.n_sites = n;
    // The walk meets a pair of sites from either end, so the half factor counts each interaction
    // once.
    e.real = real_sum_ * ewald::kHalfCoulomb;
    Real q2 = 0;
    for (std::size_t i = 0; i < n; ++i) {
        q2 += q_[i] * q_[i];
    }
    e.point = p.point_prefactor * q2;
    // The tables hold the very cosines and sines the full sum takes.
    std::vector<Real> s_cos;
    std::vector<Real> s_sin;
    sum_structure_factors_of(cache, q_.data(), s_cos, s_sin, checkpoint);
    e.recip = ewald::reciprocal_energy_from_sums(s_cos, s_sin, gvectors, p);
    e.total = e.recip + (e.point + e.real);
    return e;
}

namespace {

using ewald::Vec3;

std::string cache_description(std::size_t n_sites) {
    return "the energy cache of " + std::to_string(n_sites) + " sites";
}

} // namespace

// `priced` is written through whenever `reference` is given, so the two must be both null or both
// set.
SwapEnergyCache build_swap_energy_cache(const StructureModel& structure,
                                        std::int32_t rg_find_factor, Real chop_level,
                                        ReferencePricing* reference, EwaldEnergy* priced,
                                        const std::function<void()>& checkpoint) {
    // Charges are not part of the build: a NaN charge is priced, and never current, later on.
    require_finite_lattice(structure.lattice);
    require_finite_sites(structure.sites, "site", SiteValues::coordinates);
    require_finite(chop_level, "chop_level");
    SwapEnergyCache cache;
    cache.rg_find_factor = rg_find_factor;
    cache.chop_level = chop_level;
    const std::size_t n = structure.sites.size();
    cache.n_sites = n;
    // The product is taken in floating point because n * n in std::size_t could wrap to a small
    // number and pass the check: with 64-bit sizes, n = 2^32 would give 0.
    const Real matrix = static_cast<Real>(n) * static_cast<Real>(n);
    require_memory_within(matrix * sizeof(Real), [n] { return cache_description(n); });
    cache.real_pair_matrix.assign(n * n, 0);
    cache.stats.diff_cache_enabled = true;
    cache.reference.charges.reserve(n);
    for (const auto& site : structure.sites) {
        // These are the structure's own charges; the ones priced by `reference` come from the
        // caller and may differ.
        cache.reference.charges.push_back(site.oxidation);
    }
    // With no sites, the cell parameters are never computed and `priced` is left as the caller set
    // it.
    if (n == 0) {
        return cache;
    }

    const Lattice& cell = structure.lattice;
    const ewald::Parameters p = ewald::make_parameters(cell, n, chop_level);
    cache.point_prefactor = p.point_prefactor;

    std::vector<Vec3> fractional;
    fractional.reserve(n);
    for (const auto& site : structure.sites) {
        fractional.push_back({site.x, site.y, site.z});
    }
    const auto images =
        ewald::make_real_space_images(cell, fractional, p, rg_find_factor, checkpoint);

    std::int64_t pair_terms = 0;
    ewald::for_each_pair_in_range(images, p, [&](std::size_t i, const ewald::PairsOfIon& pairs) {
        if (checkpoint) {
            checkpoint();
        }
        Real* row = cache.real_pair_matrix.data() + i * n;
        for (std::size_t c = 0; c < pairs.count; ++c) {
            Real& entry = row[pairs.ion[c]];
            // An ion can appear several times in one list through its periodic images, so terms
            // add up. Distances 2 and 4 with screening 0.5 and 0.1 give 0.25 + 0.025 = 0.275.
            // Charges and the Coulomb factor are applied later.
            entry = pairs.screening[c] / pairs.distance[c] + entry;
        }
        pair_terms += static_cast<std::int64_t>(pairs.count);
        if (reference != nullptr) {
            for (std::size_t c = 0; c < pairs.count; ++c) {
                reference->add_pair(i, pairs.ion[c], pairs.distance[c], pairs.screening[c]);
            }
        }
    });
    cache.stats.real_pair_terms = static_cast<std::int32_t>(pair_terms);

    const auto gvectors = ewald::collect_reciprocal_vectors(cell, p, rg_find_factor, checkpoint);
    const std::size_t nk = gvectors.size();
    // The pair matrix is already held; the two tables come on top of it.
    const Real tables = 2 * static_cast<Real>(nk) * static_cast<Real>(n);
    require_memory_within((matrix + tables) * sizeof(Real), [n] { return cache_description(n); });
    const Real recip_prefactor = (2 * std::numbers::pi_v<Real> / p.volume) * ewald::kCoulomb;
    cache.recip_coefficients.reserve(nk);
    for (const auto& g : gvectors) {
        // This is the weight that later multiplies squared structure-factor sums. The division
        // needs every vector to have a nonzero g2.
        cache.recip_coefficients.push_back((std::exp(-g.g2 / (4 * p.eta)) * recip_prefactor) /
                                           g.g2);
    }
    cache.recip_cos.resize(nk * n);
    cache.recip_sin.resize(nk * n);
    ewald::PhaseRows phases(cell, gvectors);
    for (std::size_t i = 0; i < n; ++i) {
        if (checkpoint) {
            checkpoint();
        }
        // Each site owns nk consecutive entries: with nk = 500, site 2 starts at entry 1000.
        phases.fill(fractional[i], cache.recip_cos.data() + i * nk,
                    cache.recip_sin.data() + i * nk);
    }
    cache.stats.recip_kpoint_terms = static_cast<std::int32_t>(nk);
    // This has to come last, because the reciprocal part reads the completed tables.
    if (reference != nullptr) {
        *priced = reference->finish(cache, p, gvectors, checkpoint);
    }
    return cache;
}

} // namespace cache_detail

SwapEnergyCache create_swap_energy_cache(const StructureModel& structure,
                                         std::int32_t rg_find_factor, Real chop_level,
                                         const std::function<void()>& checkpoint) {
    return cache_detail::build_swap_energy_cache(structure, rg_find_factor, chop_level, nullptr,
                                                 nullptr, checkpoint);
}

SwapEnergyCache create_swap_energy_cache(const StructureModel& structure,
                                         std::int32_t rg_find_factor, Real chop_level,
                                         std::span<const Real> reference_charges,
                                         EwaldEnergy& reference,
                                         const std::function<void()>& checkpoint) {
    // The pair walk indexes the charges by site number, so a shorter span would be read past its
    // end.
    if (reference_charges.size() != structure.sites.size()) {
        throw std::runtime_error("reference charges do not match the structure's site count");
    }
    cache_detail::ReferencePricing pricing(reference_charges);
    // Resetting first clears any earlier result, which matters for an empty structure, where the
    // build returns without writing an energy.
    reference = EwaldEnergy{};
    reference.rg_find_factor = rg_find_factor;
    return cache_detail::build_swap_energy_cache(structure, rg_find_factor, chop_level, &pricing,
                                                 &reference, checkpoint);
}

} // namespace energy_cache
} // namespace orv::solve_steps
