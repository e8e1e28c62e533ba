/*
 * Runs the swap loop on a ready model and returns the final structure together with the energies,
 * counters, committed swaps and log lines. The model and options are parsed under the interpreter
 * lock, the loop runs without it, and the result is written once the lock is held again.
 */
#include <cstdint>

#include <pybind11/pybind11.h>

#include "module/bindings.hpp"
#include "module/codecs.hpp"
#include "module/unlocked_call.hpp"
#include "search/swap_loops/swap_loop.hpp"

namespace orvpy {

namespace ss = orv::solve_steps;

namespace {

// Absent keys keep the defaults of the options record, so an empty dict asks for a default run.
ss::SwapLoopOptions parse_swap_loop_options(const py::dict& d) {
    ss::SwapLoopOptions options;
    // Any int32 is taken; compute_swap_loop refuses all but the two modes.
    auto mode = static_cast<std::int32_t>(options.mode);
    read_optional(d, "mode", mode);
    options.mode = static_cast<ss::SwapLoopMode>(mode);
    read_optional(d, "max_swap", options.max_swap);
    read_optional(d, "rg_find_factor", options.rg_find_factor);
    read_optional(d, "chop_level", options.chop_level);
    // A starting site needs kind, x, y and z; its oxidation may be left out.
    read_optional_records(d, "starting_sites", options.starting_sites, parse_site);
    return options;
}

py::dict make_swap_record_dict(const ss::SwapRecord& record) {
    py::dict d;
    d["round"] = record.round;
    d["recipe_index"] = record.recipe_index;
    d["site_a_supercell_index"] = record.site_a_supercell_index;
    d["site_b_supercell_index"] = record.site_b_supercell_index;
    d["kind_a_before"] = record.kind_a_before;
    d["kind_b_before"] = record.kind_b_before;
    d["energy_after"] = static_cast<double>(record.energy_after);
    d["denrg"] = static_cast<double>(record.denrg);
    return d;
}

py::dict make_swap_loop_result_dict(const ss::SwapLoopResult& result) {
    py::dict d;
    // These sites list oxidation right after kind, the same key order as the atoms of a ready
    // dict.
    d["final_structure"] =
        make_structure_dict(result.final_structure, SiteKeyOrder::oxidation_after_kind);
    d["initial_total_energy"] = static_cast<double>(result.initial_total_energy);
    d["final_total_energy"] = static_cast<double>(result.final_total_energy);
    d["de_min_swap"] = static_cast<double>(result.de_min_swap);
    d["swap_count"] = result.swap_count;
    d["stopped_by_max_swap"] = result.stopped_by_max_swap;
    d["stopped_by_no_improvement"] = result.stopped_by_no_improvement;
    d["cache_stats"] = make_cache_stats_dict(result.cache_stats);
    d["committed_swaps"] = make_list(result.committed_swaps, make_swap_record_dict);
    // The lines are converted to str explicitly, which requires them to be valid UTF-8.
    d["log"] = make_list(result.log, [](const std::string& line) { return py::str(line); });
    return d;
}

} // namespace

py::dict compute_swap_loop(const py::dict& ready, const py::dict& options) {
    const orv::ReadyModel model = parse_ready_model(ready);
    ss::SwapLoopOptions parsed = parse_swap_loop_options(options);
    // Installed while the lock is held and before the loop starts, so that a run without the lock
    // can still be cancelled.
    parsed.cancel_callback = make_python_cancel_callback();
    // Model and options are captured by reference and outlive the call, since both belong to this
    // frame.
    return call_unlocked([&] { return ss::compute_swap_loop(model, parsed); },
                         make_swap_loop_result_dict);
}

} // namespace orvpy
