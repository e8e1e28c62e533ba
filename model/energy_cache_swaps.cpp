// Swap deltas and commits of the energy cache: the exchange of two sites' charges priced from
// the pair matrix and the structure-factor sums, or from the site potentials where they are in
// use, and applied.

#include "model/energy_cache.hpp"

#include <cassert>
#include <utility>

#include "model/energy_cache_deltas.hpp"
#include "model/energy_cache_potentials.hpp"
#include "model/energy_cache_state.hpp"
#include "model/ewald_geometry.hpp"

namespace orv::solve_steps {
inline namespace energy_cache {

namespace {

using cache_detail::apply_charge_change;
using cache_detail::make_all_current;
using cache_detail::potential_swap_real;
using cache_detail::potential_swap_recip;
using cache_detail::require_same_size;
using cache_detail::snapshot_matches;
using cache_detail::snapshot_moved;
using cache_detail::use_potentials;

// Counts one difference evaluation of exchanging sites a and b and gives the charge the exchange
// moves, q_b - q_a, or 0 when it moves none: the same site or an index out of range.
Real counted_swap_charge(SwapEnergyCache& cache, const StructureModel& structure, std::uint64_t a,
                         std::uint64_t b) {
    require_same_size(cache, structure);
    cache.stats.diff_evaluations += 1;
    if (a == b || a >= cache.n_sites || b >= cache.n_sites) {
        return 0;
    }
    return structure.sites[b].oxidation - structure.sites[a].oxidation;
}

Real swap_real_change(const SwapEnergyCache& cache, const StructureModel& structure,
                      std::uint64_t a, std::uint64_t b, Real dq) {
    const std::size_t n = cache.n_sites;
    const Real* ra = cache.real_pair_matrix.data() + a * n;
    const Real* rb = cache.real_pair_matrix.data() + b * n;
    Real s = 0;
    for (std::size_t k = 0; k < n; ++k) {
        s += structure.sites[k].oxidation * (ra[k] - rb[k]);
    }
    const Real self = (cache.pair(a, a) - cache.pair(a, b) * 2) + cache.pair(b, b);
    return (s * (dq * 2) + self * (dq * dq)) * ewald::kHalfCoulomb;
}

// Reciprocal change of moving charge dq from site b to site a, priced with the current
// structure-factor sums; given dc and ds, the change of each sum is written there as well.
Real swap_recip_change(const SwapEnergyCache& cache, std::uint64_t a, std::uint64_t b, Real dq,
                       Real* dc, Real* ds) {
    const std::size_t nk = cache.n_kpoints();
    const Real* ca = cache.cos_row(a);
    const Real* cb = cache.cos_row(b);
    const Real* sa = cache.sin_row(a);
    const Real* sb = cache.sin_row(b);
    const Real* sc = cache.recip_sum_cos.data();
    const Real* ss = cache.recip_sum_sin.data();
    const Real* ck = cache.recip_coefficients.data();
    Real sum = 0;
    for (std::size_t k = 0; k < nk; ++k) {
        const Real m = dq * (ca[k] - cb[k]);
        const Real o = dq * (sa[k] - sb[k]);
        sum += (((m * (sc[k] * 2) + m * m) + o * (ss[k] * 2)) + o * o) * ck[k];
        if (dc != nullptr) {
            dc[k] = m;
            ds[k] = o;
        }
    }
    return sum;
}

} // namespace

Real evaluate_swap_real_delta_from_cache(SwapEnergyCache& cache, const StructureModel& structure,
                                         std::uint64_t site_a, std::uint64_t site_b) {
    const Real dq = counted_swap_charge(cache, structure, site_a, site_b);
    if (dq == 0) {
        return 0;
    }
    // The potentials hold the snapshot's charges, so they answer only for a structure that has
    // them too.
    if (snapshot_matches(cache, structure) && use_potentials(cache)) {
        return potential_swap_real(cache, site_a, site_b, dq);
    }
    return swap_real_change(cache, structure, site_a, site_b, dq);
}

Real evaluate_swap_point_delta_from_cache(SwapEnergyCache& cache, const StructureModel& structure,
                                          std::uint64_t, std::uint64_t) {
    require_same_size(cache, structure);
    return 0;
}

Real evaluate_swap_recip_delta_from_cache(SwapEnergyCache& cache, const StructureModel& structure,
                                          std::uint64_t site_a, std::uint64_t site_b) {
    const Real dq = counted_swap_charge(cache, structure, site_a, site_b);
    if (dq == 0) {
        return 0;
    }
    rebuild_recip_state(cache, structure);
    if (use_potentials(cache)) {
        return potential_swap_recip(cache, site_a, site_b, dq);
    }
    return swap_recip_change(cache, site_a, site_b, dq, nullptr, nullptr);
}

SwapDelta evaluate_swap_delta_from_cache(SwapEnergyCache& cache, const StructureModel& structure,
                                         std::uint64_t site_a, std::uint64_t site_b,
                                         bool charges_known) {
    SwapDelta d;
    const Real dq = counted_swap_charge(cache, structure, site_a, site_b);
    bool same_charges = false;
    if (dq != 0) {
        assert(!charges_known || snapshot_matches(cache, structure));
        same_charges = charges_known || snapshot_matches(cache, structure);
        d.real = same_charges && use_potentials(cache)
                     ? potential_swap_real(cache, site_a, site_b, dq)
                     : swap_real_change(cache, structure, site_a, site_b, dq);
    }
    cache.stats.diff_evaluations += 1; // the reciprocal delta's
    if (dq == 0) {
        return d;
    }
    cache_detail::make_recip_current(cache, structure, same_charges);
    d.recip = use_potentials(cache)
                  ? potential_swap_recip(cache, site_a, site_b, dq)
                  : swap_recip_change(cache, site_a, site_b, dq, nullptr, nullptr);
    return d;
}

void commit_swap_state(SwapEnergyCache& cache, const StructureModel& structure,
                       std::uint64_t site_a, std::uint64_t site_b) {
    require_same_size(cache, structure);
    if (site_a == site_b || site_a >= cache.n_sites || site_b >= cache.n_sites) {
        return;
    }
    make_all_current(cache, structure);
    auto& snapshot = cache.charge_snapshot;
    const Real dq = snapshot[site_b] - snapshot[site_a];
    if (dq == 0) {
        return;
    }
    SiteUpdateDelta& change = cache.scratch.delta;
    change.changed_indices.assign({site_a, site_b});
    change.charge_deltas.assign({dq, -dq});
    if (use_potentials(cache)) {
        change.real_delta = potential_swap_real(cache, site_a, site_b, dq);
        change.recip_delta = potential_swap_recip(cache, site_a, site_b, dq);
    } else {
        change.real_delta = swap_real_change(cache, structure, site_a, site_b, dq);
        change.delta_sum_cos.resize(cache.n_kpoints());
        change.delta_sum_sin.resize(cache.n_kpoints());
        change.recip_delta = swap_recip_change(
            cache, site_a, site_b, dq, change.delta_sum_cos.data(), change.delta_sum_sin.data());
    }
    apply_charge_change(cache, change, false);
    std::swap(snapshot[site_a], snapshot[site_b]);
    cache_detail::invalidate(cache, {.reference_listing = true});
    snapshot_moved(cache, change.changed_indices);
}

} // namespace energy_cache
} // namespace orv::solve_steps
