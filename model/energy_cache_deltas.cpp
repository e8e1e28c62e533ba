// Site-update deltas and commits of the energy cache, the incremental totals of arrangements
// priced through it, and what they share with its swaps: a priced change applied.

#include "model/energy_cache_deltas.hpp"

#include <algorithm>
#include <cassert>
#include <stdexcept>
#include <utility>

#include "model/energy_cache_potentials.hpp"
#include "model/energy_cache_pricing.hpp"
#include "model/energy_cache_state.hpp"
#include "model/ewald_geometry.hpp"
#include "model/structure_energy.hpp"

namespace orv::solve_steps {
inline namespace energy_cache {

namespace {

using cache_detail::apply_charge_change;
using cache_detail::make_all_current;
using cache_detail::PartEnergies;
using cache_detail::price_with_potentials;
using cache_detail::require_same_size;
using cache_detail::snapshot_energies_from_reference;
using cache_detail::snapshot_matches;
using cache_detail::snapshot_moved;
using cache_detail::track_moved_sites;
using cache_detail::use_potentials;
using cache_detail::use_reference;

// sum_j q_j R(row, j): the interaction of one site's pair row with the given charges.
Real pair_row_dot(const SwapEnergyCache& cache, std::uint64_t row, const Real* charges) {
    const Real* r = cache.real_pair_matrix.data() + row * cache.n_sites;
    Real sum = 0;
    for (std::size_t j = 0; j < cache.n_sites; ++j) {
        sum += r[j] * charges[j];
    }
    return sum;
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

// Gives the cache the energies priced from the reference. Where the potentials are in use their
// base energies move by as much, so that the share of moved sites adds to the same numbers.
void take_reference_energies(SwapEnergyCache& cache, const PartEnergies& e) {
    if (cache.potentials.valid) {
        cache.potentials.real_energy += e.real - cache.real_energy;
        cache.potentials.recip_energy += e.recip - cache.recip_energy;
    }
    cache.real_energy = e.real;
    cache.recip_energy = e.recip;
}

// Prices a change of the snapshot charges: through the potentials where they can be had, else
// through the structure-factor sums (which also fills the sums' changes).
void price_charge_changes(SwapEnergyCache& cache, SiteUpdateDelta& delta) {
    if (use_potentials(cache)) {
        price_with_potentials(cache, delta);
    } else {
        accumulate_charge_changes(cache, delta);
    }
}

// Prices a site update into the cache's scratch delta, which it returns.
const SiteUpdateDelta& compute_site_update_delta(SwapEnergyCache& cache,
                                                 const StructureModel& structure,
                                                 std::span<const std::uint64_t> changed_indices,
                                                 std::span<const Real> new_oxidations, bool count,
                                                 bool charges_known = false) {
    if (changed_indices.size() != new_oxidations.size()) {
        throw std::runtime_error("changed_indices and new_oxidations must have the same length");
    }
    require_same_size(cache, structure);
    // A NaN is never current, so only a snapshot of plain numbers can be taken on trust.
    const bool current = charges_known && cache.snapshot_plain && cache.real_valid &&
                         cache.point_valid && cache.recip_valid;
    assert(!current || snapshot_matches(cache, structure));
    if (!current) {
        make_all_current(cache, structure);
    }

    SiteUpdateDelta& delta = cache.scratch.delta;
    delta.real_delta = 0;
    delta.point_delta = 0;
    delta.recip_delta = 0;
    delta.changed_indices.clear();
    delta.charge_deltas.clear();
    delta.delta_sum_cos.clear();
    delta.delta_sum_sin.clear();

    CacheScratch& s = cache.scratch;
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
        price_charge_changes(cache, delta);
    }
    if (count) {
        cache.stats.diff_evaluations += 1;
    }
    return delta;
}

} // namespace

namespace cache_detail {

void snapshot_moved(SwapEnergyCache& cache, std::span<const std::uint64_t> sites) {
    if (cache.potentials.valid) {
        track_moved_sites(cache, sites);
    }
}

void apply_charge_change(SwapEnergyCache& cache, const SiteUpdateDelta& change,
                         bool point_changes) {
    cache.real_energy += change.real_delta;
    cache.stats.real_incremental_updates += 1;
    if (point_changes) {
        cache.point_energy += change.point_delta;
    }
    cache.stats.point_incremental_updates += 1;
    if (!cache.potentials.valid) {
        const Real* dc = change.delta_sum_cos.data();
        const Real* ds = change.delta_sum_sin.data();
        for (std::size_t k = 0; k < cache.n_kpoints(); ++k) {
            cache.recip_sum_cos[k] += dc[k];
            cache.recip_sum_sin[k] += ds[k];
        }
    }
    cache.recip_energy += change.recip_delta;
    cache.stats.recip_incremental_updates += 1;
}

} // namespace cache_detail

Real evaluate_site_update_delta_from_cache(SwapEnergyCache& cache, const StructureModel& structure,
                                           std::span<const std::uint64_t> changed_indices,
                                           std::span<const Real> new_oxidations,
                                           bool charges_known) {
    const SiteUpdateDelta& delta = compute_site_update_delta(cache, structure, changed_indices,
                                                             new_oxidations, true, charges_known);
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
    const SiteUpdateDelta& delta =
        compute_site_update_delta(cache, structure, changed_indices, new_oxidations, false);
    if (delta.changed_indices.empty()) {
        for (std::size_t p = 0; p < new_kinds.size(); ++p) {
            structure.sites[changed_indices[p]].kind = new_kinds[p];
        }
        return;
    }
    apply_charge_change(cache, delta, true);
    cache_detail::invalidate(cache, {.reference_listing = true});
    for (std::size_t p = 0; p < changed_indices.size(); ++p) {
        auto& site = structure.sites[changed_indices[p]];
        site.oxidation = new_oxidations[p];
        cache_detail::write_snapshot_entry(cache, changed_indices[p], new_oxidations[p]);
        if (!new_kinds.empty()) {
            site.kind = new_kinds[p];
        }
    }
    snapshot_moved(cache, delta.changed_indices);
}

namespace {

// Whether the incremental total must price the structure whole: the parts are stale or the
// snapshot is not of this structure's size.
bool needs_whole_price(const SwapEnergyCache& cache, const StructureModel& structure) {
    const std::size_t n = cache.n_sites;
    return structure.sites.size() != n || !cache.real_valid || !cache.point_valid ||
           !cache.recip_valid || cache.charge_snapshot.size() != n;
}

Real whole_price(SwapEnergyCache& cache, const StructureModel& structure) {
    const Real total = evaluate_total_with_cache(cache, structure);
    // The first arrangement of a walk is priced as it would be anywhere else in it.
    if (!use_reference(cache)) {
        return total;
    }
    take_reference_energies(cache, snapshot_energies_from_reference(cache, {}));
    return (cache.real_energy + cache.point_energy) + cache.recip_energy;
}

// The incremental total of a structure that differs from the snapshot on the `changed` sites,
// ascending, priced from the reference.
Real reference_total(SwapEnergyCache& cache, const StructureModel& structure,
                     std::span<const std::uint64_t> changed) {
    for (std::uint64_t index : changed) {
        cache_detail::write_snapshot_entry(cache, index, structure.sites[index].oxidation);
    }
    snapshot_moved(cache, changed);
    take_reference_energies(cache, snapshot_energies_from_reference(cache, changed));
    cache.stats.real_incremental_updates += 1;
    cache.stats.point_incremental_updates += 1;
    cache.stats.recip_incremental_updates += 1;
    cache.potentials.sums_behind = cache.potentials.sums_behind || cache.n_kpoints() != 0;
    cache.stats.diff_evaluations += 1;
    return (cache.real_energy + cache.point_energy) + cache.recip_energy;
}

// The incremental total of a structure that may differ from the snapshot only on the
// `count` candidate sites, ascending.
Real incremental_total(SwapEnergyCache& cache, const StructureModel& structure,
                       const std::uint64_t* candidates, std::size_t count) {
    const Real cached_total = (cache.real_energy + cache.point_energy) + cache.recip_energy;
    SiteUpdateDelta& delta = cache.scratch.delta;
    delta.changed_indices.clear();
    delta.charge_deltas.clear();
    if (cache.reference.ready) {
        // The reference reads the snapshot alone: the changed sites are all it needs.
        const Real* snapshot = cache.charge_snapshot.data();
        for (std::size_t c = 0; c < count; ++c) {
            const std::uint64_t i = candidates[c];
            const Real& q = structure.sites[i].oxidation;
            if (!cache_detail::same_charge(q, snapshot[i]) && q - snapshot[i] != 0) {
                delta.changed_indices.push_back(i);
            }
        }
        if (delta.changed_indices.empty()) {
            return cached_total;
        }
        return reference_total(cache, structure, delta.changed_indices);
    }
    for (std::size_t c = 0; c < count; ++c) {
        const std::uint64_t i = candidates[c];
        if (cache_detail::same_charge(structure.sites[i].oxidation, cache.charge_snapshot[i])) {
            continue;
        }
        const Real dq = structure.sites[i].oxidation - cache.charge_snapshot[i];
        if (dq != 0) { // NaN != 0: a NaN counts as a change
            delta.changed_indices.push_back(i);
            delta.charge_deltas.push_back(dq);
        }
    }
    if (delta.changed_indices.empty()) {
        return cached_total;
    }
    if (use_reference(cache)) {
        return reference_total(cache, structure, delta.changed_indices);
    }
    // The sums must be current to be moved, and the potentials, which this path leaves behind,
    // are dropped.
    sync_recip_sums(cache);
    cache_detail::invalidate(cache, {.potentials = true, .reference_listing = true});
    accumulate_charge_changes(cache, delta);
    apply_charge_change(cache, delta, false);
    for (std::uint64_t index : delta.changed_indices) {
        cache_detail::write_snapshot_entry(cache, index, structure.sites[index].oxidation);
    }
    cache.stats.diff_evaluations += 1;
    return (cache.real_energy + cache.point_energy) + cache.recip_energy;
}

} // namespace

Real evaluate_total_with_incremental_update(SwapEnergyCache& cache,
                                            const StructureModel& structure) {
    if (needs_whole_price(cache, structure)) {
        return whole_price(cache, structure);
    }
    const std::size_t n = cache.n_sites;
    if (n == 0) {
        return (cache.real_energy + cache.point_energy) + cache.recip_energy;
    }
    std::vector<std::uint64_t>& candidates = cache.scratch.candidates;
    candidates.resize(n);
    const std::size_t count = cache_detail::list_possible_changes(
        n, [&](std::size_t i) -> const Real& { return structure.sites[i].oxidation; },
        [&](std::size_t i) -> const Real& { return cache.charge_snapshot[i]; }, candidates.data());
    return incremental_total(cache, structure, candidates.data(), count);
}

Real evaluate_total_with_incremental_update(SwapEnergyCache& cache, const StructureModel& structure,
                                            std::span<const std::uint64_t> written) {
    if (needs_whole_price(cache, structure)) {
        return whole_price(cache, structure);
    }
    std::vector<std::uint64_t>& candidates = cache.scratch.candidates;
    candidates.assign(written.begin(), written.end());
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    if (!candidates.empty() && candidates.back() >= cache.n_sites) {
        throw std::runtime_error("changed site index is out of range");
    }
    return incremental_total(cache, structure, candidates.data(), candidates.size());
}

Real evaluate_recip_energy_via_fallback(SwapEnergyCache& cache, const StructureModel& structure,
                                        Real real, Real point, Real* total_out,
                                        const std::function<void()>& checkpoint) {
    cache.stats.full_evaluations += 1;
    cache.stats.recip_fallback_evaluations += 1;
    const EwaldEnergy e =
        evaluate_structure_energy(structure, cache.rg_find_factor, cache.chop_level, checkpoint);
    if (total_out != nullptr) {
        *total_out = e.total;
    }
    return (e.total - real) - point;
}

} // namespace energy_cache
} // namespace orv::solve_steps
