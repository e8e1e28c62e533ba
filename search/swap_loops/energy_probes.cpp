/*
 * Prices a change to a structure twice, incrementally through a SwapEnergyCache and by evaluating
 * the changed structure, and returns both results for comparison. Each probe derives a baseline
 * structure from the ready model, leaves it untouched and applies the change to copies. The cache
 * carries state from call to call, so the evaluations run in a fixed sequence. The swap probe
 * passes both arrangements through one cache, while the update probe takes its reference from a
 * second cache and commits the change into the first.
 */
#include "search/swap_loops/energy_probes.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include "model/conversions.hpp"
#include "model/input_checks.hpp"
#include "model/site_exchange.hpp"

namespace orv::solve_steps {
inline namespace swap_loops {

namespace {

// The swap deltas quietly return 0 for an index past the end, but the exchanged copy would read
// out of bounds, so such an index is refused up front.
void check_probe_index(std::uint64_t index, std::size_t n_atoms) {
    // With 4 atoms, index 3 passes and 4 throws; with no atoms every index throws.
    if (index >= n_atoms) {
        throw std::runtime_error("probe_swap_real_delta: site index " + std::to_string(index) +
                                 " is out of range for " + std::to_string(n_atoms) +
                                 " ready atoms");
    }
}

} // namespace

SwapProbeResult probe_swap_real_delta(const ReadyModel& ready, std::uint64_t site_a,
                                      std::uint64_t site_b, std::int32_t rg_find_factor,
                                      Real chop_level) {
    const StructureModel s = structure_from_ready(ready);
    check_probe_index(site_a, s.sites.size());
    check_probe_index(site_b, s.sites.size());
    // Comes after the index checks, so a bad index is reported first even when the model also
    // holds non-finite values.
    require_finite_ready_model(ready);
    SwapEnergyCache cache = create_swap_energy_cache(s, rg_find_factor, chop_level);

    // The call order decides which parts are current when, and so the counters reported.
    SwapProbeResult r;
    r.before = evaluate_real_energy_from_cache(cache, s);
    r.before_point = evaluate_point_energy_from_cache(cache, s);
    r.before_recip = evaluate_recip_energy_from_cache(cache, s);
    r.delta = evaluate_swap_real_delta_from_cache(cache, s, site_a, site_b);
    r.point_delta = evaluate_swap_point_delta_from_cache(cache, s, site_a, site_b);

    // The exchange goes into a copy because the reciprocal delta below still needs the unswapped
    // structure as its base.
    StructureModel exchanged = s;
    exchange_sites(exchanged, site_a, site_b);

    r.after = evaluate_real_energy_from_cache(cache, exchanged);
    r.after_point = evaluate_point_energy_from_cache(cache, exchanged);
    // Asked before the exchanged structure's reciprocal energy, while the cache's last reciprocal
    // evaluation is still that of the unswapped structure.
    r.recip_delta = evaluate_swap_recip_delta_from_cache(cache, s, site_a, site_b);
    r.after_recip = evaluate_recip_energy_from_cache(cache, exchanged);

    // Covers the real-space part alone: before = -10 and delta = -0.5 predict -10.5, to be held
    // against `after`. Both totals below are sums of evaluated parts and use no delta.
    r.predicted_after = r.before + r.delta;
    r.before_total = (r.before + r.before_point) + r.before_recip;
    r.after_total = (r.after + r.after_point) + r.after_recip;
    r.cache_stats = cache.stats;
    return r;
}

SiteUpdateProbeResult probe_site_update_delta(const ReadyModel& ready,
                                              std::span<const std::uint64_t> changed_indices,
                                              std::span<const Real> new_oxidations,
                                              std::span<const std::string> new_kinds,
                                              std::int32_t rg_find_factor, Real chop_level) {
    const StructureModel s = structure_from_ready(ready);
    SwapEnergyCache cache = create_swap_energy_cache(s, rg_find_factor, chop_level);
    SiteUpdateProbeResult r;
    r.before_total = evaluate_total_with_cache(cache, s);
    r.delta = evaluate_site_update_delta_from_cache(cache, s, changed_indices, new_oxidations);
    // The delta call never receives the kinds, so their count is checked here; with 3 indices and
    // 2 kinds the loop below would read past the end.
    if (!new_kinds.empty() && new_kinds.size() != changed_indices.size()) {
        throw std::runtime_error(
            "new_kinds must be empty or have the same length as changed_indices");
    }
    // After the documented checks of the update; its new charges may be anything.
    require_finite_ready_model(ready);

    // The delta has already checked every index against the site count.
    StructureModel updated = s;
    // The spans are matched by position: indices {4, 1} with charges {2, -1} give site 4 the
    // charge 2 and site 1 the charge -1.
    for (std::size_t p = 0; p < changed_indices.size(); ++p) {
        StructureSite& site = updated.sites[changed_indices[p]];
        site.oxidation = new_oxidations[p];
        if (!new_kinds.empty()) {
            site.kind = new_kinds[p];
        }
    }
    // A cache that never saw the baseline keeps the reference total independent of the incremental
    // state under test.
    SwapEnergyCache fresh = create_swap_energy_cache(updated, rg_find_factor, chop_level);
    r.after_total = evaluate_total_with_cache(fresh, updated);

    // The commit changes cache and structure together, so it gets its own copy of the baseline the
    // first cache was built on.
    StructureModel committed = s;
    commit_site_update_state(cache, committed, changed_indices, new_kinds, new_oxidations);
    r.committed_total = evaluate_total_with_cache(cache, committed);

    r.predicted_after_total = r.before_total + r.delta;
    // Both errors are absolute and share one reference: before 5, delta -2 and after 3.5 give 0.5.
    // This one tests the delta, the next the committed cache.
    r.abs_error = std::fabs(r.predicted_after_total - r.after_total);
    r.commit_abs_error = std::fabs(r.committed_total - r.after_total);
    r.cache_stats = cache.stats;
    return r;
}

} // namespace swap_loops
} // namespace orv::solve_steps
