/*
 * Takes the search one window at a time from an offset to merged results. next_window settles the
 * offset and size and builds the window; evaluate_window_and_merge prices it with the plain or the
 * nested evaluator and adds the outcome to the running totals. Both work on the shared SolveState,
 * where the loop record says how far the walk has come. Cancellation and the entry keeper are
 * passed down to the evaluators, and a nested window can also be cut short by the time budget.
 */
#include "search/driver/window_merge.hpp"

#include <functional>
#include <iterator>
#include <utility>

#include "search/driver/chunk_scheduling.hpp"
#include "search/driver/solve_messages.hpp"
#include "search/driver/solve_progress.hpp"
#include "search/enumerate/window.hpp"

namespace orv::solve_steps {
inline namespace driver {

namespace {

// Reports progress from inside a nested window and stops the window once the time budget is
// spent.
struct NestedWindowMonitor {
    SolveState& state;
    const PrimarySliceWindow& window;
    const WindowMergeOptions& how;
    // Set at most once per window and read by evaluate after the evaluator returns.
    bool budget_reached = false;

    bool operator()(std::int32_t secondary_recipe, std::uint64_t secondary_index,
                    std::uint64_t secondary_jobsize, std::uint64_t nested_count) {
        // Thins out the events: counts 0, 1, 1000 and 2000 are reported, while 2 to 999 are
        // reported only when the secondary index equals the job size.
        if (!how.suppress_progress && (nested_count < 2 || nested_count % 1000 == 0 ||
                                       secondary_index == secondary_jobsize)) {
            // Works on a copy, because merge adds the window's candidates to the real record later
            // and they would otherwise be counted twice. With 400 candidates merged and 1000
            // nested ones done, the event says 1400.
            LocalEnumerationLoop loop = state.result.local_enumeration_loop;
            loop.processed_candidates += nested_count;
            emit_solve_progress_event(state, kStageNested, loop,
                                      {.available_count = window.available_count,
                                       .active_stride = how.active_stride,
                                       .secondary_recipe_index = secondary_recipe,
                                       .secondary_index = secondary_index,
                                       .secondary_jobsize = secondary_jobsize});
        }
        // A negative delta is a time budget in seconds with its sign turned: -60 allows 60
        // seconds, counted from the start of the call and not of the window. Zero or more sets no
        // limit here.
        const std::int64_t delta = state.options.running_index_delta;
        if (delta >= 0) {
            return true;
        }
        if (state.timing.elapsed_sec() > -static_cast<Real>(delta)) {
            budget_reached = true;
            return false;
        }
        return true;
    }
};

PrimarySliceWindowEvaluation evaluate(SolveState& state, const PrimarySliceWindow& window,
                                      const WindowMergeOptions& how) {
    const SolveOptions& options = state.options;
    const PricingSetup& pricing = state.pricing;
    // The evaluators take the window from the summary.
    SearchSpaceSummary summary = state.result.search_space;
    // Set on a copy, since the search space in the result has to keep the first window that
    // next_window stored there.
    summary.primary_slice_window = window;
    EntryKeeper* keeper = &state.entries.keeper;
    // The plain evaluator is used only when nesting is not forced and no energy cache exists; it
    // takes no monitor, so the time budget is not checked inside such a window.
    if (!how.force_nested && !pricing.cache) {
        return evaluate_primary_slice_window(state.ready, summary, pricing.rg_find_factor,
                                             pricing.chop_level, options.enumeration_save_memory,
                                             &state.cancel, keeper);
    }
    NestedWindowMonitor watch{state, window, how};
    NestedCallback monitor;
    // The monitor stays empty when there is neither a budget to watch nor an event to send. It
    // refers to a local object, so it must not be called after this function returns.
    if (options.running_index_delta < 0 || (!how.suppress_progress && options.progress_callback)) {
        // By reference: the evaluator's copies must all set the one budget flag read below.
        monitor = std::ref(watch);
    }
    PrimarySliceWindowEvaluation evaluation = evaluate_nested_primary_slice_window(
        state.ready, summary, pricing.rg_find_factor, pricing.chop_level, pricing.cache.get(),
        options.enumeration_save_memory, monitor, &state.cancel, keeper);
    if (watch.budget_reached) {
        state.result.messages.emplace_back(kNestedBudgetLine);
        // Part of the window's last candidate was left unpriced.
        state.result.local_enumeration_loop.has_more = true;
    }
    return evaluation;
}

// Ties keep the earlier window's values. The best and worst arrangements are tracked here in
// both memory modes, so that they never depend on which entries were kept.
void merge(SolveState& state, PrimarySliceWindowEvaluation& evaluation) {
    SolveResult& result = state.result;
    const bool save_memory = state.options.enumeration_save_memory;
    const std::string& prefix = state.ready.output_prefix;
    LocalEnumerationLoop& loop = result.local_enumeration_loop;
    PrimarySliceWindowEvaluation& merged = result.window_evaluation;
    // A window without candidates still counts as a chunk here, as the early return comes further
    // down.
    loop.processed_chunks += 1;
    loop.processed_candidates += evaluation.local_count_total;
    // The first recipe index that is not negative stays for the rest of the call.
    if (merged.recipe_index < 0) {
        merged.recipe_index = evaluation.recipe_index;
    }
    merged.local_count_total += evaluation.local_count_total;
    merge_energy_table(result.local_reduction.local_energy_table, evaluation.statistics);
    // Entries are appended in the order the windows are merged. The first batch is moved in whole,
    // and the count of entries left out is carried along so that the two describe the same set of
    // windows.
    if (!save_memory) {
        if (merged.entries.empty()) {
            merged.entries = std::move(evaluation.entries);
        } else {
            merged.entries.insert(merged.entries.end(),
                                  std::make_move_iterator(evaluation.entries.begin()),
                                  std::make_move_iterator(evaluation.entries.end()));
        }
        merged.entries_left_out += evaluation.entries_left_out;
    }
    // The extremes of an empty window describe no candidate and must not enter the comparisons
    // below.
    if (evaluation.local_count_total == 0) {
        return;
    }
    // With memory saving the snapshots go straight into the result; otherwise they wait in the
    // entry tracking until the loop is over.
    CandidateSnapshot& best = save_memory ? result.best : state.entries.best;
    CandidateSnapshot& worst = save_memory ? result.worst : state.entries.worst;
    // For window minima of -3.0, -5.0 and -5.0, the second replaces the first and the third
    // changes nothing, so the reported index is that of the earliest window reaching the minimum.
    if (evaluation.local_e_min < merged.local_e_min) {
        merged.local_e_min = evaluation.local_e_min;
        merged.local_best_candidate_index = evaluation.local_best_candidate_index;
        if (evaluation.best_present) {
            // Moved and not copied, because the evaluation is dropped after the merge; the label
            // is then rewritten with the call's prefix.
            best = std::move(evaluation.best);
            best.label = prefix + "::best";
        }
    }
    if (evaluation.local_e_max > merged.local_e_max) {
        merged.local_e_max = evaluation.local_e_max;
        merged.local_worst_candidate_index = evaluation.local_worst_candidate_index;
        if (evaluation.worst_present) {
            worst = std::move(evaluation.worst);
            worst.label = prefix + "::worst";
        }
    }
}

} // namespace

std::optional<PrimarySliceWindow> next_window(SolveState& state, std::uint64_t& offset,
                                              const WindowRequest& request) {
    // Comes first because it may move the offset, and both the size and the window below are
    // computed from the offset it leaves.
    if (!take_chunk_decision(state, offset, request.stride)) {
        return std::nullopt;
    }
    WindowWalk& walk = state.walk;
    // The wanted size is one candidate or the current chunk size; the helper fits it to the chunk
    // in hand.
    const std::int32_t size = window_size_in_handout(
        state.chunking, offset, request.stride, request.single_candidate ? 1 : state.chunking.size);
    PrimarySliceWindow window;
    build_primary_slice_window(window, state.ready.recipes, state.result.search_space, offset, size,
                               request.stride, walk.parity, &walk.scratch_a, &walk.scratch_b);
    // Tested before the check for an empty window, so a search whose first window has no
    // candidates still records it.
    if (!walk.first_window_stored) {
        state.result.search_space.primary_slice_window = window;
        walk.first_window_stored = true;
    }
    // The caller gets no window to evaluate, so the position must be written to the loop record
    // here.
    if (window.decoded_count == 0) {
        LocalEnumerationLoop& loop = state.result.local_enumeration_loop;
        loop.next_offset = window.next_offset;
        loop.has_more = window.has_more;
        return std::nullopt;
    }
    return window;
}

void evaluate_window_and_merge(SolveState& state, const PrimarySliceWindow& window,
                               const WindowMergeOptions& how) {
    LocalEnumerationLoop& loop = state.result.local_enumeration_loop;
    // Set before pricing: a spent budget turns has_more on inside evaluate, and assigning it
    // afterwards would wipe that out.
    loop.next_offset = window.next_offset;
    loop.has_more = window.has_more;
    if (window.decoded_count == 0) {
        return;
    }
    const ProgressDetails details{.available_count = window.available_count,
                                  .active_stride = how.active_stride};
    if (!how.suppress_progress) {
        // This event already carries the new next_offset, but still the candidate and chunk counts
        // from before the window.
        emit_solve_progress_event(state, kStageChunkStarted, loop, details);
    }
    PrimarySliceWindowEvaluation evaluation = evaluate(state, window, how);
    merge(state, evaluation);
    if (!how.suppress_progress) {
        ProgressDetails done = details;
        // Taken after the merge so that a new best shows up at once; when the snapshots are held
        // in the entry tracking, this structure is empty and the event leaves it out.
        done.best_structure = &state.result.best.structure;
        emit_solve_progress_event(state, kStageChunk, loop, done);
    }
}

} // namespace driver
} // namespace orv::solve_steps
