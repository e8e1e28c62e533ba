/*
 * Runs the full search from Python, starting either from a ready model or from guide input. Both
 * entry points read all their Python input first, then run the core without the interpreter lock
 * and take it again to write the result. While the search runs, it reaches Python through the
 * callbacks stored in the options, so these must be installed before the call.
 */
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <pybind11/pybind11.h>

#include "module/bindings.hpp"
#include "module/codecs.hpp"
#include "module/codecs_guide.hpp"
#include "module/codecs_results.hpp"
#include "module/mpi_coordination.hpp"
#include "module/thread_setup.hpp"
#include "module/unlocked_call.hpp"
#include "search/driver/input_checks.hpp"
#include "search/driver/run.hpp"
#include "search/driver/solve.hpp"
#include "search/enumerate/search_space.hpp"

namespace orvpy {

namespace {

// Must be called with the interpreter lock held. The best structure is written whether or not
// there is one, so a reader has to look at best_structure_present first.
py::dict make_progress_event_dict(const orv::SolveProgressEvent& event) {
    py::dict d;
    d["stage"] = event.stage;
    d["rank"] = event.rank;
    d["world_size"] = event.world_size;
    d["processed_chunks"] = event.processed_chunks;
    d["processed_candidates"] = event.processed_candidates;
    d["next_offset"] = event.next_offset;
    d["available_count"] = event.available_count;
    d["has_more"] = event.has_more;
    d["local_e_min"] = static_cast<double>(event.local_e_min);
    d["local_e_max"] = static_cast<double>(event.local_e_max);
    d["monitoring_index"] = event.monitoring_index;
    d["adaptive_stride"] = event.adaptive_stride;
    d["active_stride"] = event.active_stride;
    d["secondary_recipe_index"] = event.secondary_recipe_index;
    d["secondary_index"] = event.secondary_index;
    d["secondary_jobsize"] = event.secondary_jobsize;
    d["elapsed_sec"] = static_cast<double>(event.elapsed_sec);
    d["best_structure"] = make_structure_dict(event.best_structure);
    d["best_structure_present"] = event.best_structure_present;
    return d;
}

// The callable sits behind a shared handle because copying or destroying a bare py::object changes
// its reference count, which needs the interpreter lock, and the search runs without it.
orv::ProgressCallback make_progress_callback(py::object callable) {
    return [handle = share_callable(std::move(callable))](const orv::SolveProgressEvent& event) {
        // Has to come first: building the dict and calling into Python both need the lock.
        CallbackLock lock;
        (*handle)(make_progress_event_dict(event));
        // Asked while the lock is still held, after the callable has returned. An exception from
        // the callable or from this check leaves through the search that made the call.
        check_signals();
    };
}

// A delta given explicitly and at least 2 walks with that stride unless a stride is also given;
// a time budget (negative delta) always starts at stride 1.
std::uint64_t read_stride(const py::dict& d, std::int64_t running_index_delta, bool delta_present) {
    // A negative delta wins even over an explicit stride: a delta of -60 with a stride of 5 gives
    // 1.
    if (running_index_delta < 0) {
        return 1;
    }
    if (d.contains("local_enumeration_stride")) {
        return d["local_enumeration_stride"].cast<std::uint64_t>();
    }
    // With a delta of 4 and no stride the result is 4; with 0 or 1 it falls through to 1. The
    // presence flag keeps a default delta from being taken for a stride.
    if (delta_present && running_index_delta >= 2) {
        return static_cast<std::uint64_t>(running_index_delta);
    }
    return 1;
}

// Any int32 is taken as it is: the search runs an unknown mode as best improvement and starts an
// unknown seed source from the canonical arrangement.
template <typename Enum>
void read_optional_number(const py::dict& d, const char* key, Enum& target) {
    // The value travels as a plain integer, preloaded with the current setting, so an absent key
    // puts the default back unchanged.
    auto number = static_cast<std::underlying_type_t<Enum>>(target);
    read_optional(d, key, number);
    target = static_cast<Enum>(number);
}

orv::SolveOptions parse_solve_options(const py::dict& d) {
    orv::SolveOptions options;
    read_optional(d, "verbose", options.verbose);
    read_optional(d, "create_recipe_strict_mode", options.create_recipe_strict_mode);
    read_optional(d, "print_stablest_unstablest", options.print_stablest_unstablest);
    // Noted separately because the value read next cannot tell a delta that was given from the
    // default.
    const bool delta_present = d.contains("running_index_delta");
    read_optional(d, "running_index_delta", options.running_index_delta);
    read_optional(d, "running_index_monitor", options.running_index_monitor);
    read_optional(d, "local_enumeration_offset", options.local_enumeration_offset);
    read_optional(d, "local_enumeration_limit", options.local_enumeration_limit);
    read_optional(d, "local_enumeration_max_chunks", options.local_enumeration_max_chunks);
    // Needs the final delta, so it has to stay below the read of running_index_delta.
    options.local_enumeration_stride = read_stride(d, options.running_index_delta, delta_present);
    read_optional(d, "enumeration_exhaust_all", options.enumeration_exhaust_all);
    read_optional(d, "enumeration_save_memory", options.enumeration_save_memory);
    read_optional(d, "mpi_adaptive_stride_sync", options.mpi_adaptive_stride_sync);
    read_optional(d, "mpi_dynamic_chunking", options.mpi_dynamic_chunking);
    read_optional(d, "mpi_chunk_min", options.mpi_chunk_min);
    read_optional(d, "mpi_chunk_max", options.mpi_chunk_max);
    read_optional(d, "mpi_scheduler_heartbeat", options.mpi_scheduler_heartbeat);
    read_optional(d, "adaptive_stride_override_9", options.adaptive_stride_override_9);
    read_optional(d, "adaptive_stride_override_19", options.adaptive_stride_override_19);
    read_optional(d, "adaptive_stride_scale_secondary", options.adaptive_stride_scale_secondary);
    read_optional(d, "swap", options.swap);
    read_optional(d, "max_swap", options.max_swap);
    // The swap loop follows "swap" unless it has a key of its own: swap true alone enables it,
    // while swap true with swap_loop_enabled false leaves it off. Exchanging this line with the
    // next would discard the explicit key.
    options.swap_loop_enabled = options.swap;
    read_optional(d, "swap_loop_enabled", options.swap_loop_enabled);
    read_optional_number(d, "swap_loop_mode", options.swap_loop_mode);
    read_optional_number(d, "swap_loop_seed_source", options.swap_loop_seed_source);
    if (d.contains("swap_loop_starting_sites")) {
        append_records(d["swap_loop_starting_sites"], options.swap_loop_starting_sites, parse_site);
    }
    read_optional(d, "progress_include_best_structure", options.progress_include_best_structure);
    read_optional(d, "restart_recipe_filename", options.restart_recipe_filename);
    if (d.contains("progress_callback")) {
        py::object callable = d["progress_callback"];
        // None counts as no callback. Anything else that cannot be called is refused now, before a
        // search has started, and not at its first progress event.
        if (!callable.is_none()) {
            if (PyCallable_Check(callable.ptr()) == 0) {
                throw std::runtime_error("progress_callback must be callable");
            }
            options.progress_callback = make_progress_callback(std::move(callable));
        }
    }
    // Comes last so that it sees the options as the search will get them.
    orv::require_finite_solve_options(options);
    return options;
}

orv::ParallelRuntimeOptions parse_runtime_options(const py::dict& d) {
    orv::ParallelRuntimeOptions runtime;
    read_optional(d, "use_mpi", runtime.use_mpi);
    read_optional(d, "world_size", runtime.world_size);
    read_optional(d, "rank", runtime.rank);
    return runtime;
}

// Reads the options under `options_key` and the runtime of a solve or run input, and installs
// the callbacks the core calls back through.
void read_search_settings(const py::dict& d, const char* options_key, orv::SolveOptions& options,
                          orv::ParallelRuntimeOptions& runtime) {
    if (d.contains(options_key)) {
        options = parse_solve_options(as_dict(d[options_key]));
    }
    if (d.contains("runtime")) {
        runtime = parse_runtime_options(as_dict(d["runtime"]));
    }
    // Must follow the parsing above, which replaces the whole options record and would wipe out a
    // callback installed earlier. The MPI setup comes after that for the same reason, and because
    // it takes the runtime just read.
    options.cancel_callback = make_python_cancel_callback();
    install_mpi_coordination(options, runtime);
}

// Writing a long result makes hundreds of thousands of dicts that hold no cycles; letting the
// cyclic collector walk the growing heap meanwhile costs about as much as writing them.
class CollectorPaused {
public:
    // PyGC_Disable returns whether the collector was on, so a caller who had already switched it
    // off finds it still off afterwards. The destructor also restores it when writing the result
    // throws.
    CollectorPaused() : was_enabled_(PyGC_Disable() != 0) {}
    ~CollectorPaused() {
        if (was_enabled_) {
            PyGC_Enable();
        }
    }
    // A copy would switch the collector back on at its own end, while the first guard is still in
    // use.
    CollectorPaused(const CollectorPaused&) = delete;
    CollectorPaused& operator=(const CollectorPaused&) = delete;

private:
    bool was_enabled_;
};

} // namespace

py::dict solve(const py::dict& d) {
    prepare_thread_for_failures();
    orv::SolveInput input;
    input.ready = parse_ready_model(as_dict(d["ready"]));
    read_search_settings(d, "options", input.options, input.runtime);
    // The input lives in this frame for the whole call, so capturing it by reference is enough.
    // The second function creates Python objects and therefore needs the lock again.
    return call_unlocked([&input] { return orv::solve(input); },
                         [](const orv::SolveResult& result) {
                             CollectorPaused paused;
                             return make_solve_result_dict(result);
                         });
}

py::dict run(const py::dict& d) {
    prepare_thread_for_failures();
    orv::RunInput input;
    input.guide = parse_guide_input(as_dict(d["guide"]));
    // The options sit under "solve" here and under "options" in solve(). A dict from
    // parse_guider_text_to_run_input has the keys read here, and its empty "solve" leaves the
    // search options at their defaults.
    read_search_settings(d, "solve", input.solve, input.runtime);
    return call_unlocked([&input] { return orv::run(input); },
                         [](const orv::RunResult& result) {
                             CollectorPaused paused;
                             return make_run_result_dict(result);
                         });
}

} // namespace orvpy
