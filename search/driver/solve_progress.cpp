/*
 * Builds one progress event and hands it to the caller's callback before returning, so a slow
 * callback holds up the search. The counters come from the loop record passed in, the extremes
 * from the merged evaluation in the state, and the fields only one stage knows from its details.
 * The state is only read, and a fresh event is filled on each call.
 */
#include "search/driver/solve_progress.hpp"

namespace orv::solve_steps {
inline namespace driver {

void emit_solve_progress_event(const SolveState& state, const char* stage,
                               const LocalEnumerationLoop& loop, const ProgressDetails& details) {
    const SolveOptions& options = state.options;
    if (!options.progress_callback) {
        return;
    }
    const PrimarySliceWindowEvaluation& evaluation = state.result.window_evaluation;
    SolveProgressEvent event;
    event.stage = stage;
    // The caller's runtime, not the single-process view of dynamic mode.
    event.rank = state.input.runtime.rank;
    event.world_size = state.input.runtime.world_size;
    event.processed_chunks =
        static_cast<std::uint64_t>(static_cast<std::int64_t>(loop.processed_chunks));
    event.processed_candidates = loop.processed_candidates;
    event.next_offset = loop.next_offset;
    event.available_count = details.available_count;
    event.has_more = loop.has_more;
    // These are the extremes merged so far, so an event sent before a window is merged still shows
    // those of the earlier windows.
    event.local_e_min = evaluation.local_e_min;
    event.local_e_max = evaluation.local_e_max;
    event.monitoring_index = details.monitoring_index;
    event.adaptive_stride = details.adaptive_stride;
    event.active_stride = details.active_stride == 0 ? 1 : details.active_stride;
    event.secondary_recipe_index = details.secondary_recipe_index;
    event.secondary_index = details.secondary_index;
    event.secondary_jobsize = details.secondary_jobsize;
    event.elapsed_sec = state.timing.elapsed_sec();
    // The structure is copied into the event, which therefore stays valid if the search later
    // replaces its best.
    if (details.best_structure != nullptr && options.progress_include_best_structure &&
        !details.best_structure->sites.empty()) {
        event.best_structure = *details.best_structure;
        event.best_structure_present = true;
    }
    options.progress_callback(event);
}

} // namespace driver
} // namespace orv::solve_steps
