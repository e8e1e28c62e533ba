#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "model/conversions.hpp"
#include "model/energy_cache.hpp"
#include "module/bindings.hpp"
#include "module/codecs.hpp"

namespace orvpy {

namespace {

namespace ss = orv::solve_steps;

// The swap deltas quietly return 0 for an index past the end, but the exchanged copy would read
// out of bounds, so such an index is refused up front.
void check_probe_index(std::uint64_t index, std::size_t n_atoms) {
    if (index >= n_atoms) {
        throw std::runtime_error("probe_swap_real_delta: site index " + std::to_string(index) +
                                 " is out of range for " + std::to_string(n_atoms) +
                                 " ready atoms");
    }
}

double abs_difference(orv::Real a, orv::Real b) {
    return std::fabs(static_cast<double>(a - b));
}

} // namespace

py::dict probe_swap_real_delta(const py::dict& ready, std::uint64_t site_a, std::uint64_t site_b,
                               std::int32_t rg_find_factor, orv::Real chop_level) {
    const orv::StructureModel s = ss::structure_from_ready(parse_ready_model(ready));
    check_probe_index(site_a, s.sites.size());
    check_probe_index(site_b, s.sites.size());
    ss::SwapEnergyCache cache = ss::create_swap_energy_cache(s, rg_find_factor, chop_level);

    // The call order decides which parts are current when, and so the counters reported.
    const orv::Real before = ss::evaluate_real_energy_from_cache(cache, s);
    const orv::Real before_point = ss::evaluate_point_energy_from_cache(cache, s);
    const orv::Real before_recip = ss::evaluate_recip_energy_from_cache(cache, s);
    const orv::Real delta = ss::evaluate_swap_real_delta_from_cache(cache, s, site_a, site_b);
    const orv::Real point_delta =
        ss::evaluate_swap_point_delta_from_cache(cache, s, site_a, site_b);

    orv::StructureModel exchanged = s;
    auto& a = exchanged.sites[site_a];
    auto& b = exchanged.sites[site_b];
    std::swap(a.kind, b.kind);
    std::swap(a.oxidation, b.oxidation);

    const orv::Real after = ss::evaluate_real_energy_from_cache(cache, exchanged);
    const orv::Real after_point = ss::evaluate_point_energy_from_cache(cache, exchanged);
    const orv::Real recip_delta =
        ss::evaluate_swap_recip_delta_from_cache(cache, s, site_a, site_b);
    const orv::Real after_recip = ss::evaluate_recip_energy_from_cache(cache, exchanged);

    py::dict d;
    d["before"] = static_cast<double>(before);
    d["delta"] = static_cast<double>(delta);
    d["after"] = static_cast<double>(after);
    d["predicted_after"] = static_cast<double>(before + delta);
    d["before_point"] = static_cast<double>(before_point);
    d["after_point"] = static_cast<double>(after_point);
    d["point_delta"] = static_cast<double>(point_delta);
    d["recip_delta"] = static_cast<double>(recip_delta);
    d["before_recip"] = static_cast<double>(before_recip);
    d["after_recip"] = static_cast<double>(after_recip);
    d["before_total"] = static_cast<double>((before + before_point) + before_recip);
    d["after_total"] = static_cast<double>((after + after_point) + after_recip);
    d["cache_stats"] =
        make_cache_stats_dict(cache.stats, CacheStatsKeys::without_real_point_updates);
    return d;
}

py::dict probe_site_update_delta(const py::dict& ready,
                                 const std::vector<std::uint64_t>& changed_indices,
                                 const std::vector<orv::Real>& new_oxidations,
                                 const std::vector<std::string>& new_kinds,
                                 std::int32_t rg_find_factor, orv::Real chop_level) {
    const orv::StructureModel s = ss::structure_from_ready(parse_ready_model(ready));
    ss::SwapEnergyCache cache = ss::create_swap_energy_cache(s, rg_find_factor, chop_level);
    const orv::Real before_total = ss::evaluate_total_with_cache(cache, s);
    const orv::Real delta =
        ss::evaluate_site_update_delta_from_cache(cache, s, changed_indices, new_oxidations);
    if (!new_kinds.empty() && new_kinds.size() != changed_indices.size()) {
        throw std::runtime_error(
            "new_kinds must be empty or have the same length as changed_indices");
    }

    // The delta has already checked every index against the site count.
    orv::StructureModel updated = s;
    for (std::size_t p = 0; p < changed_indices.size(); ++p) {
        auto& site = updated.sites[changed_indices[p]];
        site.oxidation = new_oxidations[p];
        if (!new_kinds.empty()) {
            site.kind = new_kinds[p];
        }
    }
    ss::SwapEnergyCache fresh = ss::create_swap_energy_cache(updated, rg_find_factor, chop_level);
    const orv::Real after_total = ss::evaluate_total_with_cache(fresh, updated);

    orv::StructureModel committed = s;
    ss::commit_site_update_state(cache, committed, changed_indices, new_kinds, new_oxidations);
    const orv::Real committed_total = ss::evaluate_total_with_cache(cache, committed);

    const orv::Real predicted = before_total + delta;
    py::dict d;
    d["before_total"] = static_cast<double>(before_total);
    d["delta"] = static_cast<double>(delta);
    d["predicted_after_total"] = static_cast<double>(predicted);
    d["after_total"] = static_cast<double>(after_total);
    d["committed_total"] = static_cast<double>(committed_total);
    d["abs_error"] = abs_difference(predicted, after_total);
    d["commit_abs_error"] = abs_difference(committed_total, after_total);
    d["cache_stats"] = make_cache_stats_dict(cache.stats);
    return d;
}

} // namespace orvpy
