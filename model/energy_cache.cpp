#include "model/energy_cache.hpp"

#include <stdexcept>
#include <string>
#include <utility>

#include "model/energy_cache_state.hpp"
#include "model/ewald_geometry.hpp"

namespace orv::solve_steps {
inline namespace energy_cache {

using cache_detail::make_all_current;
using cache_detail::require_same_size;
using cache_detail::snapshot_matches;

namespace {

const char* const kSizeMismatch = "structure atom count does not match SwapEnergyCache atom count";

void recompute_real(SwapEnergyCache& cache, const StructureModel& structure) {
    const Real before = cache.real_energy;
    cache.real_energy = cache_detail::real_energy_of(
        cache, [&](std::size_t i) { return structure.sites[i].oxidation; });
    cache.real_valid = true;
    // The snapshot stays, and so do the potentials: commits go on from the energy just computed,
    // as they would add their changes to it.
    if (cache.potentials.valid) {
        cache.potentials.real_energy += cache.real_energy - before;
    }
}

void recompute_point(SwapEnergyCache& cache, const StructureModel& structure) {
    Real q2 = 0;
    for (const auto& site : structure.sites) {
        q2 += site.oxidation * site.oxidation;
    }
    cache.point_energy = q2 * cache.point_prefactor;
    cache.point_valid = true;
}

// The structure-factor sums of the snapshot charges, summed anew.
void sum_structure_factors(SwapEnergyCache& cache) {
    cache_detail::sum_structure_factors_of(cache, cache.charge_snapshot.data(), cache.recip_sum_cos,
                                           cache.recip_sum_sin);
    cache.potentials.sums_behind = false;
}

void rebuild_recip(SwapEnergyCache& cache, const StructureModel& structure) {
    const std::size_t n = cache.n_sites;
    cache.charge_snapshot.resize(n);
    bool plain = true;
    for (std::size_t i = 0; i < n; ++i) {
        cache.charge_snapshot[i] = structure.sites[i].oxidation;
        plain = plain && cache_detail::plain_charge(cache.charge_snapshot[i]);
    }
    cache.snapshot_plain = plain;
    // A new snapshot: the potentials belonged to the old one.
    cache_detail::invalidate(cache, {.potentials = true, .reference_listing = true});
    sum_structure_factors(cache);
    cache.recip_energy = cache_detail::recip_energy_of_sums(cache, cache.recip_sum_cos.data(),
                                                            cache.recip_sum_sin.data());
    cache.recip_valid = true;
    cache.stats.recip_state_rebuilds += 1;
}

// One of the three parts: its flag, its energy, its evaluation counter and how it is recomputed.
struct Part {
    bool SwapEnergyCache::*valid;
    Real SwapEnergyCache::*energy;
    std::int32_t CacheStats::*evaluations;
    void (*recompute)(SwapEnergyCache&, const StructureModel&);
};

constexpr Part kRealPart{&SwapEnergyCache::real_valid, &SwapEnergyCache::real_energy,
                         &CacheStats::real_cache_evaluations, recompute_real};
constexpr Part kPointPart{&SwapEnergyCache::point_valid, &SwapEnergyCache::point_energy,
                          &CacheStats::point_cache_evaluations, recompute_point};
constexpr Part kRecipPart{&SwapEnergyCache::recip_valid, &SwapEnergyCache::recip_energy,
                          &CacheStats::recip_cache_evaluations, rebuild_recip};

void make_current(SwapEnergyCache& cache, const StructureModel& structure, const Part& part) {
    if (!(cache.*part.valid && snapshot_matches(cache, structure))) {
        part.recompute(cache, structure);
    }
}

Real evaluate_part(SwapEnergyCache& cache, const StructureModel& structure, const Part& part) {
    require_same_size(cache, structure);
    cache.stats.*part.evaluations += 1;
    make_current(cache, structure, part);
    return cache.*part.energy;
}

} // namespace

namespace cache_detail {

void sum_structure_factors_of(const SwapEnergyCache& cache, const Real* q, std::vector<Real>& sc,
                              std::vector<Real>& ss, const std::function<void()>& checkpoint) {
    const std::size_t n = cache.n_sites;
    const std::size_t nk = cache.n_kpoints();
    sc.assign(nk, 0);
    ss.assign(nk, 0);
    // Site-major walk over the tables, four sites a pass: each sum is loaded and stored once for
    // the four (extended-precision loads and stores are the dearest steps here) and still adds
    // the sites in order.
    Real* c = sc.data();
    Real* s = ss.data();
    constexpr std::size_t kSites = 4;
    std::size_t j = 0;
    for (; j + kSites <= n; j += kSites) {
        if (checkpoint) {
            for (std::size_t t = 0; t < kSites; ++t) {
                checkpoint();
            }
        }
        const Real q0 = q[j];
        const Real q1 = q[j + 1];
        const Real q2 = q[j + 2];
        const Real q3 = q[j + 3];
        const Real* c0 = cache.cos_row(j);
        const Real* c1 = cache.cos_row(j + 1);
        const Real* c2 = cache.cos_row(j + 2);
        const Real* c3 = cache.cos_row(j + 3);
        for (std::size_t k = 0; k < nk; ++k) {
            c[k] = (((c[k] + q0 * c0[k]) + q1 * c1[k]) + q2 * c2[k]) + q3 * c3[k];
        }
        const Real* s0 = cache.sin_row(j);
        const Real* s1 = cache.sin_row(j + 1);
        const Real* s2 = cache.sin_row(j + 2);
        const Real* s3 = cache.sin_row(j + 3);
        for (std::size_t k = 0; k < nk; ++k) {
            s[k] = (((s[k] + q0 * s0[k]) + q1 * s1[k]) + q2 * s2[k]) + q3 * s3[k];
        }
    }
    for (; j < n; ++j) {
        if (checkpoint) {
            checkpoint();
        }
        const Real qj = q[j];
        const Real* cr = cache.cos_row(j);
        const Real* sr = cache.sin_row(j);
        for (std::size_t k = 0; k < nk; ++k) {
            c[k] += qj * cr[k];
            s[k] += qj * sr[k];
        }
    }
}

Real recip_energy_of_sums(const SwapEnergyCache& cache, const Real* sc, const Real* ss) {
    Real energy = 0;
    for (std::size_t k = 0; k < cache.n_kpoints(); ++k) {
        energy = cache.recip_coefficients[k] * (ss[k] * ss[k] + sc[k] * sc[k]) + energy;
    }
    return energy;
}

void make_recip_current(SwapEnergyCache& cache, const StructureModel& structure,
                        bool same_charges) {
    if (!(cache.recip_valid && same_charges)) {
        rebuild_recip(cache, structure);
    }
}

void require_same_size(const SwapEnergyCache& cache, const StructureModel& structure) {
    if (structure.sites.size() != cache.n_sites) {
        throw std::runtime_error(kSizeMismatch);
    }
}

// Brings all three parts up to date, comparing the snapshot only once: the real and point
// recomputations leave it alone, and the reciprocal rebuild writes it last.
void make_all_current(SwapEnergyCache& cache, const StructureModel& structure) {
    const bool same_charges = snapshot_matches(cache, structure);
    for (const Part* part : {&kRealPart, &kPointPart, &kRecipPart}) {
        if (!(cache.*part->valid && same_charges)) {
            part->recompute(cache, structure);
        }
    }
}

} // namespace cache_detail

void reset_to_built(SwapEnergyCache& cache) {
    cache.charge_snapshot.clear();
    cache.snapshot_plain = false;
    cache.real_energy = 0;
    cache.point_energy = 0;
    cache.recip_sum_cos.clear();
    cache.recip_sum_sin.clear();
    cache.recip_energy = 0;
    cache_detail::invalidate(cache, {.parts = true});
    // The pair rows depend on the geometry alone, but on the order they were built in for their
    // last bits: a fresh build starts without them.
    SitePotentials fresh;
    fresh.memory_limit_bytes = cache.potentials.memory_limit_bytes;
    cache.potentials = std::move(fresh);
    CacheStats built;
    built.diff_cache_enabled = cache.stats.diff_cache_enabled;
    built.real_pair_terms = cache.stats.real_pair_terms;
    built.recip_kpoint_terms = cache.stats.recip_kpoint_terms;
    cache.stats = built;
}

void reset_keeping_pair_rows(SwapEnergyCache& cache) {
    SitePotentials kept;
    kept.memory_limit_bytes = cache.potentials.memory_limit_bytes;
    kept.row_slot = std::move(cache.potentials.row_slot);
    kept.recip_rows = std::move(cache.potentials.recip_rows);
    kept.recip_diagonal = std::move(cache.potentials.recip_diagonal);
    kept.row_columns = std::move(cache.potentials.row_columns);
    kept.touches.assign(kept.row_slot.size(), 0);
    reset_to_built(cache);
    cache.potentials = std::move(kept);
}

Real evaluate_real_energy_from_cache(SwapEnergyCache& cache, const StructureModel& structure) {
    return evaluate_part(cache, structure, kRealPart);
}

Real evaluate_point_energy_from_cache(SwapEnergyCache& cache, const StructureModel& structure) {
    return evaluate_part(cache, structure, kPointPart);
}

Real evaluate_recip_energy_from_cache(SwapEnergyCache& cache, const StructureModel& structure) {
    return evaluate_part(cache, structure, kRecipPart);
}

void rebuild_recip_state(SwapEnergyCache& cache, const StructureModel& structure) {
    require_same_size(cache, structure);
    make_current(cache, structure, kRecipPart);
}

Real evaluate_total_with_cache(SwapEnergyCache& cache, const StructureModel& structure) {
    require_same_size(cache, structure);
    cache.stats.real_cache_evaluations += 1;
    cache.stats.point_cache_evaluations += 1;
    cache.stats.recip_cache_evaluations += 1;
    make_all_current(cache, structure);
    return (cache.real_energy + cache.point_energy) + cache.recip_energy;
}

void sync_recip_sums(SwapEnergyCache& cache) {
    if (cache.potentials.sums_behind) {
        sum_structure_factors(cache);
    }
}

} // namespace energy_cache
} // namespace orv::solve_steps
