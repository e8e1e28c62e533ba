/*
 * Runs two one-off energy checks on a ready model passed in as a dict and returns their figures as
 * a flat dict. Both functions parse the model, make a single core call and copy the result out,
 * narrowing the reals to Python floats. No state survives a call, and the core work runs with the
 * interpreter lock held, unlike the solve entry points.
 */
#include <string>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "model/energy_cache.hpp"
#include "module/bindings.hpp"
#include "module/codecs.hpp"
#include "search/swap_loops/energy_probes.hpp"

namespace orvpy {

namespace ss = orv::solve_steps;

py::dict probe_swap_real_delta(const py::dict& ready, std::uint64_t site_a, std::uint64_t site_b,
                               std::int32_t rg_find_factor, orv::Real chop_level) {
    // The parsed model is a temporary that dies at the end of this statement, so the result has to
    // own whatever is read from it below.
    const ss::SwapProbeResult r = ss::probe_swap_real_delta(parse_ready_model(ready), site_a,
                                                            site_b, rg_find_factor, chop_level);
    py::dict d;
    d["before"] = static_cast<double>(r.before);
    // Differences are copied from the core instead of being recomputed here: subtracting two
    // energies already rounded to double could lose the digits that a small delta consists of.
    d["delta"] = static_cast<double>(r.delta);
    d["after"] = static_cast<double>(r.after);
    d["predicted_after"] = static_cast<double>(r.predicted_after);
    d["before_point"] = static_cast<double>(r.before_point);
    d["after_point"] = static_cast<double>(r.after_point);
    d["point_delta"] = static_cast<double>(r.point_delta);
    d["recip_delta"] = static_cast<double>(r.recip_delta);
    d["before_recip"] = static_cast<double>(r.before_recip);
    d["after_recip"] = static_cast<double>(r.after_recip);
    d["before_total"] = static_cast<double>(r.before_total);
    d["after_total"] = static_cast<double>(r.after_total);
    // This variant leaves out real_incremental_updates and point_incremental_updates; the
    // remaining counters keep their usual order.
    d["cache_stats"] =
        make_cache_stats_dict(r.cache_stats, CacheStatsKeys::without_real_point_updates);
    return d;
}

py::dict probe_site_update_delta(const py::dict& ready,
                                 const std::vector<std::uint64_t>& changed_indices,
                                 const std::vector<orv::Real>& new_oxidations,
                                 const std::vector<std::string>& new_kinds,
                                 std::int32_t rg_find_factor, orv::Real chop_level) {
    const ss::SiteUpdateProbeResult r =
        ss::probe_site_update_delta(parse_ready_model(ready), changed_indices, new_oxidations,
                                    new_kinds, rg_find_factor, chop_level);
    py::dict d;
    d["before_total"] = static_cast<double>(r.before_total);
    d["delta"] = static_cast<double>(r.delta);
    d["predicted_after_total"] = static_cast<double>(r.predicted_after_total);
    d["after_total"] = static_cast<double>(r.after_total);
    d["committed_total"] = static_cast<double>(r.committed_total);
    d["abs_error"] = static_cast<double>(r.abs_error);
    d["commit_abs_error"] = static_cast<double>(r.commit_abs_error);
    d["cache_stats"] = make_cache_stats_dict(r.cache_stats);
    return d;
}

} // namespace orvpy
