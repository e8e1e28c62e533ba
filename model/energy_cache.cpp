#include "model/energy_cache.hpp"

#include <cmath>
#include <numbers>
#include <stdexcept>

#include "model/conversions.hpp"
#include "model/ewald.hpp"
#include "model/ewald_geometry.hpp"

namespace orv::solve_steps {

namespace {

using ewald::Vec3;

const char* const kSizeMismatch = "structure atom count does not match SwapEnergyCache atom count";

void require_same_size(const SwapEnergyCache& cache, const StructureModel& structure) {
    if (structure.sites.size() != cache.n_sites) {
        throw std::runtime_error(kSizeMismatch);
    }
}

bool snapshot_matches(const SwapEnergyCache& cache, const StructureModel& structure) {
    const auto& snapshot = cache.charge_snapshot;
    if (snapshot.size() != structure.sites.size()) {
        return false;
    }
    for (std::size_t i = 0; i < snapshot.size(); ++i) {
        // A NaN on either side never compares equal, so it always counts as a change.
        if (!(snapshot[i] == structure.sites[i].oxidation)) {
            return false;
        }
    }
    return true;
}

void recompute_real(SwapEnergyCache& cache, const StructureModel& structure) {
    const std::size_t n = cache.n_sites;
    Real sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const Real qi = structure.sites[i].oxidation;
        const Real* row = cache.real_pair_matrix.data() + i * n;
        for (std::size_t j = 0; j < n; ++j) {
            sum += structure.sites[j].oxidation * (qi * row[j]);
        }
    }
    cache.real_energy = n == 0 ? Real(0) : (sum * 0.5L) * ewald::kCoulomb;
    cache.real_valid = true;
}

void recompute_point(SwapEnergyCache& cache, const StructureModel& structure) {
    Real q2 = 0;
    for (const auto& site : structure.sites) {
        q2 += site.oxidation * site.oxidation;
    }
    cache.point_energy = q2 * cache.point_prefactor;
    cache.point_valid = true;
}

void make_real_current(SwapEnergyCache& cache, const StructureModel& structure) {
    if (!(cache.real_valid && snapshot_matches(cache, structure))) {
        recompute_real(cache, structure);
    }
}

void make_point_current(SwapEnergyCache& cache, const StructureModel& structure) {
    if (!(cache.point_valid && snapshot_matches(cache, structure))) {
        recompute_point(cache, structure);
    }
}

void rebuild_recip(SwapEnergyCache& cache, const StructureModel& structure) {
    const std::size_t n = cache.n_sites;
    const std::size_t nk = cache.n_kpoints();
    cache.charge_snapshot.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        cache.charge_snapshot[i] = structure.sites[i].oxidation;
    }
    cache.recip_sum_cos.assign(nk, 0);
    cache.recip_sum_sin.assign(nk, 0);
    // Site-major walk over the tables; each sum still runs over the sites in order.
    Real* sc = cache.recip_sum_cos.data();
    Real* ss = cache.recip_sum_sin.data();
    for (std::size_t j = 0; j < n; ++j) {
        const Real q = cache.charge_snapshot[j];
        const Real* cr = cache.cos_row(j);
        const Real* sr = cache.sin_row(j);
        for (std::size_t k = 0; k < nk; ++k) {
            sc[k] += q * cr[k];
            ss[k] += q * sr[k];
        }
    }
    Real energy = 0;
    for (std::size_t k = 0; k < nk; ++k) {
        energy = cache.recip_coefficients[k] * (ss[k] * ss[k] + sc[k] * sc[k]) + energy;
    }
    cache.recip_energy = energy;
    cache.recip_valid = true;
    cache.stats.recip_state_rebuilds += 1;
}


// Brings all three parts up to date, comparing the snapshot only once: the real and point
// recomputations leave it alone, and the reciprocal rebuild writes it last.
void make_all_current(SwapEnergyCache& cache, const StructureModel& structure) {
    const bool same_charges = snapshot_matches(cache, structure);
    if (!(cache.real_valid && same_charges)) {
        recompute_real(cache, structure);
    }
    if (!(cache.point_valid && same_charges)) {
        recompute_point(cache, structure);
    }
    if (!(cache.recip_valid && same_charges)) {
        rebuild_recip(cache, structure);
    }
}

// sum_j q_j R(row, j): the interaction of one site's pair row with the given charges.
Real pair_row_dot(const SwapEnergyCache& cache, std::uint64_t row, const Real* charges) {
    const Real* r = cache.real_pair_matrix.data() + row * cache.n_sites;
    Real sum = 0;
    for (std::size_t j = 0; j < cache.n_sites; ++j) {
        sum += r[j] * charges[j];
    }
    return sum;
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

// Reciprocal change of moving charge dq from site b to site a; with `apply` the structure-factor
// sums are moved along, each term priced with the sums before its own update.
Real swap_recip_change(SwapEnergyCache& cache, std::uint64_t a, std::uint64_t b, Real dq,
                       bool apply) {
    const std::size_t nk = cache.n_kpoints();
    const Real* ca = cache.cos_row(a);
    const Real* cb = cache.cos_row(b);
    const Real* sa = cache.sin_row(a);
    const Real* sb = cache.sin_row(b);
    Real* sc = cache.recip_sum_cos.data();
    Real* ss = cache.recip_sum_sin.data();
    const Real* ck = cache.recip_coefficients.data();
    Real sum = 0;
    for (std::size_t k = 0; k < nk; ++k) {
        const Real m = dq * (ca[k] - cb[k]);
        const Real o = dq * (sa[k] - sb[k]);
        sum += (((m * (sc[k] * 2) + m * m) + o * (ss[k] * 2)) + o * o) * ck[k];
        if (apply) {
            sc[k] += m;
            ss[k] += o;
        }
    }
    return sum;
}

// Scratch space reused across calls so that the per-candidate paths do not allocate.
struct SiteUpdateDelta {
    Real real_delta = 0;
    Real point_delta = 0;
    Real recip_delta = 0;
    std::vector<std::uint64_t> changed_indices;
    std::vector<Real> charge_deltas;
    std::vector<Real> delta_sum_cos;
    std::vector<Real> delta_sum_sin;
};

struct Scratch {
    SiteUpdateDelta delta;
    std::vector<std::uint64_t> seen; // per site: the call generation that last listed it
    std::uint64_t generation = 0;
};

Scratch& scratch() {
    thread_local Scratch s;
    return s;
}

// Real and reciprocal change of adding charge_deltas to the sites changed_indices, given the
// snapshot charges and sums. Fills delta.real_delta, recip_delta and the two sum changes.
void accumulate_charge_changes(const SwapEnergyCache& cache, SiteUpdateDelta& delta) {
    const auto& changed = delta.changed_indices;
    const auto& dq = delta.charge_deltas;
    const std::size_t m = changed.size();
    const Real* snapshot = cache.charge_snapshot.data();
    Real h = 0;
    for (std::size_t p = 0; p < m; ++p) {
        h += pair_row_dot(cache, changed[p], snapshot) * (dq[p] * 2);
    }
    for (std::size_t p = 0; p < m; ++p) {
        for (std::size_t r = 0; r < m; ++r) {
            h = h + (dq[p] * cache.pair(changed[p], changed[r])) * dq[r];
        }
    }
    delta.real_delta = h * ewald::kHalfCoulomb;

    const std::size_t nk = cache.n_kpoints();
    delta.delta_sum_cos.assign(nk, 0);
    delta.delta_sum_sin.assign(nk, 0);
    Real* dc = delta.delta_sum_cos.data();
    Real* ds = delta.delta_sum_sin.data();
    // Site by site, so each site's row is read contiguously; every dc(k) still accumulates over
    // the changed sites in their listed order. The last site's pass also prices the change.
    for (std::size_t p = 0; p + 1 < m; ++p) {
        const Real* cr = cache.cos_row(changed[p]);
        const Real* sr = cache.sin_row(changed[p]);
        const Real d = dq[p];
        for (std::size_t k = 0; k < nk; ++k) {
            dc[k] += d * cr[k];
            ds[k] += d * sr[k];
        }
    }
    const Real* cr = cache.cos_row(changed[m - 1]);
    const Real* sr = cache.sin_row(changed[m - 1]);
    const Real d = dq[m - 1];
    const Real* sc = cache.recip_sum_cos.data();
    const Real* ss = cache.recip_sum_sin.data();
    const Real* ck = cache.recip_coefficients.data();
    Real recip = 0;
    for (std::size_t k = 0; k < nk; ++k) {
        const Real c = dc[k] + d * cr[k];
        const Real si = ds[k] + d * sr[k];
        dc[k] = c;
        ds[k] = si;
        recip = ck[k] * (((c * c + c * (sc[k] * 2)) + si * (ss[k] * 2)) + si * si) + recip;
    }
    delta.recip_delta = recip;
}

void compute_site_update_delta(SwapEnergyCache& cache, const StructureModel& structure,
                               std::span<const std::uint64_t> changed_indices,
                               std::span<const Real> new_oxidations, bool count,
                               SiteUpdateDelta& delta) {
    if (changed_indices.size() != new_oxidations.size()) {
        throw std::runtime_error("changed_indices and new_oxidations must have the same length");
    }
    require_same_size(cache, structure);
    make_all_current(cache, structure);

    delta.real_delta = 0;
    delta.point_delta = 0;
    delta.recip_delta = 0;
    delta.changed_indices.clear();
    delta.charge_deltas.clear();
    delta.delta_sum_cos.clear();
    delta.delta_sum_sin.clear();

    Scratch& s = scratch();
    if (s.seen.size() < cache.n_sites) {
        s.seen.resize(cache.n_sites, 0);
    }
    const std::uint64_t generation = ++s.generation;
    for (std::size_t p = 0; p < changed_indices.size(); ++p) {
        const std::uint64_t index = changed_indices[p];
        if (index >= cache.n_sites) {
            throw std::runtime_error("changed site index is out of range");
        }
        if (s.seen[index] == generation) {
            throw std::runtime_error("changed site indices must be unique");
        }
        s.seen[index] = generation;
        const Real old = cache.charge_snapshot[index];
        const Real dq = new_oxidations[p] - old;
        if (dq != 0) { // NaN != 0: a NaN counts as a change
            delta.changed_indices.push_back(index);
            delta.charge_deltas.push_back(dq);
            delta.point_delta =
                cache.point_prefactor * ((dq + old) * (dq + old) - old * old) + delta.point_delta;
        }
    }
    if (!delta.changed_indices.empty()) {
        accumulate_charge_changes(cache, delta);
    }
    if (count) {
        cache.stats.diff_evaluations += 1;
    }
}

void apply_recip_change(SwapEnergyCache& cache, const Real* dc, const Real* ds) {
    for (std::size_t k = 0; k < cache.n_kpoints(); ++k) {
        cache.recip_sum_cos[k] += dc[k];
        cache.recip_sum_sin[k] += ds[k];
    }
}

} // namespace

SwapEnergyCache create_swap_energy_cache(const StructureModel& structure,
                                         std::int32_t rg_find_factor, Real chop_level) {
    SwapEnergyCache cache;
    cache.rg_find_factor = rg_find_factor;
    cache.chop_level = chop_level;
    const std::size_t n = structure.sites.size();
    cache.n_sites = n;
    cache.real_pair_matrix.assign(n * n, 0);
    cache.stats.diff_cache_enabled = true;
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
    const auto images = ewald::make_real_space_images(cell, fractional, p, rg_find_factor);
    const std::vector<Vec3>& home = images.home;

    std::int64_t pair_terms = 0;
    ewald::for_each_pair_in_range(images, p, [&](std::size_t i, std::size_t j, Real d) {
        Real& entry = cache.real_pair_matrix[i * n + j];
        entry = std::erfc(p.se * d) / d + entry;
        ++pair_terms;
    });
    cache.stats.real_pair_terms = static_cast<std::int32_t>(pair_terms);

    const auto gvectors = ewald::collect_reciprocal_vectors(cell, p, rg_find_factor);
    const std::size_t nk = gvectors.size();
    const Real recip_prefactor = (2 * std::numbers::pi_v<Real> / p.volume) * ewald::kCoulomb;
    cache.recip_coefficients.reserve(nk);
    for (const auto& g : gvectors) {
        cache.recip_coefficients.push_back((std::exp(-g.g2 / (4 * p.eta)) * recip_prefactor) /
                                           g.g2);
    }
    cache.recip_cos.resize(nk * n);
    cache.recip_sin.resize(nk * n);
    for (std::size_t i = 0; i < n; ++i) {
        const Vec3& r = home[i];
        for (std::size_t k = 0; k < nk; ++k) {
            const auto& g = gvectors[k];
            const Real phase = (g.gx * r[0] + g.gy * r[1]) + g.gz * r[2];
            cache.recip_cos[i * nk + k] = std::cos(phase);
            cache.recip_sin[i * nk + k] = std::sin(phase);
        }
    }
    cache.stats.recip_kpoint_terms = static_cast<std::int32_t>(nk);
    return cache;
}

Real evaluate_real_energy_from_cache(SwapEnergyCache& cache, const StructureModel& structure) {
    require_same_size(cache, structure);
    cache.stats.real_cache_evaluations += 1;
    make_real_current(cache, structure);
    return cache.real_energy;
}

Real evaluate_point_energy_from_cache(SwapEnergyCache& cache, const StructureModel& structure) {
    require_same_size(cache, structure);
    cache.stats.point_cache_evaluations += 1;
    make_point_current(cache, structure);
    return cache.point_energy;
}

void rebuild_recip_state(SwapEnergyCache& cache, const StructureModel& structure) {
    require_same_size(cache, structure);
    if (!(cache.recip_valid && snapshot_matches(cache, structure))) {
        rebuild_recip(cache, structure);
    }
}


Real evaluate_recip_energy_from_cache(SwapEnergyCache& cache, const StructureModel& structure) {
    require_same_size(cache, structure);
    cache.stats.recip_cache_evaluations += 1;
    rebuild_recip_state(cache, structure);
    return cache.recip_energy;
}

Real evaluate_total_with_cache(SwapEnergyCache& cache, const StructureModel& structure) {
    require_same_size(cache, structure);
    cache.stats.real_cache_evaluations += 1;
    cache.stats.point_cache_evaluations += 1;
    cache.stats.recip_cache_evaluations += 1;
    make_all_current(cache, structure);
    return (cache.real_energy + cache.point_energy) + cache.recip_energy;
}

Real evaluate_swap_real_delta_from_cache(SwapEnergyCache& cache, const StructureModel& structure,
                                         std::uint64_t site_a, std::uint64_t site_b) {
    require_same_size(cache, structure);
    cache.stats.diff_evaluations += 1;
    if (site_a == site_b || site_a >= cache.n_sites || site_b >= cache.n_sites) {
        return 0;
    }
    const Real dq = structure.sites[site_b].oxidation - structure.sites[site_a].oxidation;
    if (dq == 0) {
        return 0;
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
    require_same_size(cache, structure);
    cache.stats.diff_evaluations += 1;
    if (site_a == site_b || site_a >= cache.n_sites || site_b >= cache.n_sites) {
        return 0;
    }
    const Real dq = structure.sites[site_b].oxidation - structure.sites[site_a].oxidation;
    if (dq == 0) {
        return 0;
    }
    rebuild_recip_state(cache, structure);
    return swap_recip_change(cache, site_a, site_b, dq, false);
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
    cache.real_energy += swap_real_change(cache, structure, site_a, site_b, dq);
    cache.stats.real_incremental_updates += 1;
    cache.stats.point_incremental_updates += 1;

    cache.recip_energy += swap_recip_change(cache, site_a, site_b, dq, true);
    cache.stats.recip_incremental_updates += 1;
    std::swap(snapshot[site_a], snapshot[site_b]);
}

Real evaluate_site_update_delta_from_cache(SwapEnergyCache& cache,
                                           const StructureModel& structure,
                                           std::span<const std::uint64_t> changed_indices,
                                           std::span<const Real> new_oxidations) {
    SiteUpdateDelta& delta = scratch().delta;
    compute_site_update_delta(cache, structure, changed_indices, new_oxidations, true, delta);
    return (delta.real_delta + delta.point_delta) + delta.recip_delta;
}

void commit_site_update_state(SwapEnergyCache& cache, StructureModel& structure,
                              std::span<const std::uint64_t> changed_indices,
                              std::span<const std::string> new_kinds,
                              std::span<const Real> new_oxidations) {
    if (!new_kinds.empty() && new_kinds.size() != changed_indices.size()) {
        throw std::runtime_error(
            "new_kinds must be empty or have the same length as changed_indices");
    }
    SiteUpdateDelta& delta = scratch().delta;
    compute_site_update_delta(cache, structure, changed_indices, new_oxidations, false, delta);
    if (delta.changed_indices.empty()) {
        for (std::size_t p = 0; p < new_kinds.size(); ++p) {
            structure.sites[changed_indices[p]].kind = new_kinds[p];
        }
        return;
    }
    cache.real_energy += delta.real_delta;
    cache.stats.real_incremental_updates += 1;
    cache.point_energy += delta.point_delta;
    cache.stats.point_incremental_updates += 1;
    apply_recip_change(cache, delta.delta_sum_cos.data(), delta.delta_sum_sin.data());
    cache.recip_energy += delta.recip_delta;
    cache.stats.recip_incremental_updates += 1;
    for (std::size_t p = 0; p < changed_indices.size(); ++p) {
        auto& site = structure.sites[changed_indices[p]];
        site.oxidation = new_oxidations[p];
        cache.charge_snapshot[changed_indices[p]] = new_oxidations[p];
        if (!new_kinds.empty()) {
            site.kind = new_kinds[p];
        }
    }
}

Real evaluate_total_with_incremental_update(SwapEnergyCache& cache,
                                            const StructureModel& structure) {
    const std::size_t n = cache.n_sites;
    if (structure.sites.size() != n || !cache.real_valid || !cache.point_valid ||
        !cache.recip_valid || cache.charge_snapshot.size() != n) {
        return evaluate_total_with_cache(cache, structure);
    }
    const Real cached_total = (cache.real_energy + cache.point_energy) + cache.recip_energy;
    if (n == 0) {
        return cached_total;
    }
    SiteUpdateDelta& delta = scratch().delta;
    delta.changed_indices.clear();
    delta.charge_deltas.clear();
    for (std::size_t i = 0; i < n; ++i) {
        const Real dq = structure.sites[i].oxidation - cache.charge_snapshot[i];
        if (dq != 0) { // NaN != 0: a NaN counts as a change
            delta.changed_indices.push_back(i);
            delta.charge_deltas.push_back(dq);
        }
    }
    if (delta.changed_indices.empty()) {
        return cached_total;
    }
    accumulate_charge_changes(cache, delta);
    cache.real_energy += delta.real_delta;
    cache.stats.real_incremental_updates += 1;
    cache.stats.point_incremental_updates += 1;
    apply_recip_change(cache, delta.delta_sum_cos.data(), delta.delta_sum_sin.data());
    cache.recip_energy += delta.recip_delta;
    cache.stats.recip_incremental_updates += 1;
    for (std::uint64_t index : delta.changed_indices) {
        cache.charge_snapshot[index] = structure.sites[index].oxidation;
    }
    cache.stats.diff_evaluations += 1;
    return (cache.real_energy + cache.point_energy) + cache.recip_energy;
}

Real evaluate_recip_energy_via_fallback(SwapEnergyCache& cache, const StructureModel& structure,
                                        Real real, Real point, Real* total_out) {
    const ReadyModel view = ready_view_from_structure(structure, cache.rg_find_factor);
    cache.stats.full_evaluations += 1;
    cache.stats.recip_fallback_evaluations += 1;
    const EwaldEnergy e = evaluate_ready_energy(view, cache.rg_find_factor, cache.chop_level);
    if (total_out != nullptr) {
        *total_out = e.total;
    }
    return (e.total - real) - point;
}

} // namespace orv::solve_steps
