/*
 * Searches a primary recipe's slice of candidates window by window and returns the energies found,
 * the best and worst structures and a message log. One SolveRun object holds the state of a call:
 * setup plans the slice, sizes the chunks and builds the swap energy cache, then one of two loops
 * merges window after window into result_. The plain loop keeps a fixed stride, while the adaptive
 * loop derives one from measured speed and a time target. post_loop must come next, because it
 * turns the merged values into the reduction and global fields that swap_stage reads and may
 * change.
 */
#include "search/solve.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <stdexcept>

#include "model/conversions.hpp"
#include "model/energy_cache.hpp"
#include "model/ewald.hpp"
#include "model/text_format.hpp"
#include "search/swap_loop.hpp"
#include "search/window.hpp"

namespace orv {

namespace {

using Clock = std::chrono::steady_clock;
using solve_steps::CandidateSnapshot;
using solve_steps::PrimarySliceWindowEvaluation;
using solve_steps::SwapEnergyCache;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr Real kInfinity = std::numeric_limits<Real>::infinity();
// The adaptive loop's first 20 windows hold one candidate each and serve as timing samples. The
// steps 9, 10 and 19 written out in adaptive_loop and update_adaptive_stride are tied to this
// value, so change them together.
constexpr int kMonitoringSteps = 20;

Real seconds_since(Clock::time_point start, Clock::time_point now) {
    const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count();
    return static_cast<Real>(ticks) / 1e9L;
}

// Overloads exist for these two types alone, so callers cast other integers, such as a container's
// size, to one of them to keep the call unambiguous.
std::string decimal(std::uint64_t v) { return std::to_string(v); }
std::string decimal(std::int32_t v) { return std::to_string(v); }

// One search: the state that lives for a single call of orv::solve.
class SolveRun {
public:
    // Keeps references into the caller's input and copies nothing, so the input has to stay alive
    // and unchanged until run() returns.
    explicit SolveRun(const SolveInput& input)
        : input_(input), options_(input.options), ready_(input.ready) {}

    // Works once per object: the last step moves result_ out, and the loop state is not reset for
    // a second pass.
    SolveResult run() {
        setup();
        std::uint64_t offset = options_.local_enumeration_offset;
        // A negative running_index_delta is a time budget in seconds, so -600 allows 600 seconds.
        // A saturated job size also takes the adaptive path, there with a fixed target of 3600
        // seconds.
        if (options_.running_index_delta < 0 ||
            result_.search_space.work_slice.has_saturated_jobsize) {
            adaptive_loop(offset);
        } else {
            plain_loop(offset);
        }
        post_loop();
        swap_stage();
        // The cache has to last until post_loop has read its counters. The swap stage does not use
        // it.
        cache_.reset();
        return std::move(result_);
    }

private:
    const SolveInput& input_;
    const SolveOptions& options_;
    const ReadyModel& ready_;
    SolveResult result_;

    // Origin of every elapsed time in the search, including the budget checks, so time spent in
    // setup counts against the budget.
    Clock::time_point start_;
    // Energy of the model as it was handed in. It goes into the log and stands in for the best and
    // worst energy when no window supplied a snapshot.
    EwaldEnergy reference_;
    std::int32_t rg_ = 1;
    Real chop_ = 8.0L;
    std::unique_ptr<SwapEnergyCache> cache_;
    // True when a scheduler callback hands out the offsets. chunking_active_ needs no callback, so
    // chunk sizes can adapt while this stays false.
    bool dynamic_mode_ = false;
    bool chunking_active_ = false;
    std::uint64_t chunk_min_ = 1;
    std::uint64_t chunk_max_ = 1;
    std::int32_t heartbeat_ = 1;
    std::int32_t chunk_ = 1;
    std::uint64_t stride_ = 1;
    // Number of indices in the primary slice, passed to the scheduler callback. It stays 0 when
    // the primary recipe names no range.
    std::uint64_t available_ = 0;
    // Travels with the two scratch vectors from window to window: build_window passes all three to
    // the decoder, and the loops then take over the window's decode_cache_parity. Each loop starts
    // again from true.
    bool parity_ = true;
    std::vector<std::int32_t> scratch_a_;
    std::vector<std::int32_t> scratch_b_;
    // Makes build_window keep just the first window in the search space, which the summary lines
    // later describe.
    bool first_window_stored_ = false;
    // Set when a step 19 override forces a stride of 1 with two or more processes; swap_stage then
    // logs that and returns.
    bool swap_disabled_ = false;

    // --- setup -----------------------------------------------------------------------------

    void setup() {
        // Started before the reference energy, so that evaluation is part of the elapsed time too.
        start_ = Clock::now();
        rg_ = std::max<std::int32_t>(1, ready_.rg_find_factor);
        // A zero or negative level falls back to 8, and the reference energy, the cache, the
        // windows and the swap loop all use this one value, which keeps their energies comparable.
        chop_ = ready_.chop_level > 0 ? ready_.chop_level : 8.0L;
        reference_ = evaluate_ready_energy(ready_, rg_, chop_);
        // Taken here, the value spans the reference energy evaluation and not the search that
        // follows.
        result_.total_cpu_time = seconds_since(start_, Clock::now());

        auto& space = result_.search_space;
        space = solve_steps::analyze_search_space(ready_);
        const auto& runtime = input_.runtime;
        // All three conditions are needed: with the option on but no callback, or with a single
        // process, the loops advance the offset themselves.
        dynamic_mode_ = options_.mpi_dynamic_chunking &&
                        static_cast<bool>(options_.dynamic_chunk_sync_callback) &&
                        runtime.world_size >= 2;
        chunking_active_ = options_.mpi_dynamic_chunking && runtime.world_size >= 2;
        // A copy, so that progress events and the reduction still report the real rank and world
        // size from input_.runtime after the view is changed.
        ParallelRuntimeOptions view = runtime;
        if (dynamic_mode_) {
            // Every process sees the whole primary range; rank 0's decisions pick the offsets.
            view.world_size = 1;
            view.rank = 0;
        }
        space.work_slice = solve_steps::analyze_work_slice(space, view);
        space.first_enumeration = solve_steps::analyze_first_enumeration(ready_, space);

        auto& loop = result_.local_enumeration_loop;
        loop.initial_offset = options_.local_enumeration_offset;
        loop.chunk_limit = options_.local_enumeration_limit;
        // A limit of 0 or below becomes 1, so a search that does not exhaust the slice still tries
        // one window.
        loop.max_chunks = std::max<std::int32_t>(1, options_.local_enumeration_max_chunks);
        loop.exhaust_all = options_.enumeration_exhaust_all;

        if (options_.mpi_dynamic_chunking) {
            result_.messages.push_back(
                "[SOLVE] mpi_dynamic_chunking=true chunk_min=" + decimal(options_.mpi_chunk_min) +
                " chunk_max=" + decimal(options_.mpi_chunk_max) +
                " heartbeat=" + decimal(options_.mpi_scheduler_heartbeat) +
                " (scheduler hook enabled)");
        }

        chunk_min_ = std::max<std::uint64_t>(1, options_.mpi_chunk_min);
        // Lifting the upper bound to the lower one keeps the clamp below well defined: a minimum
        // of 64 with a maximum of 10 gives 64 for both.
        chunk_max_ = std::max(chunk_min_, options_.mpi_chunk_max);
        heartbeat_ = std::max<std::int32_t>(1, options_.mpi_scheduler_heartbeat);
        chunk_ = std::max<std::int32_t>(1, options_.local_enumeration_limit);
        if (chunking_active_) {
            // With bounds 1 and 200, a requested limit of 500 becomes 200. Without active chunking
            // the requested limit stands as it is, apart from the floor of 1.
            const std::uint64_t clamped =
                std::min(std::max(static_cast<std::uint64_t>(chunk_), chunk_min_), chunk_max_);
            chunk_ = static_cast<std::int32_t>(clamped);
        }

        auto& evaluation = result_.window_evaluation;
        evaluation.recipe_index = space.work_slice.primary_recipe_index;
        // Starting from opposite infinities lets the first counted window win both strict
        // comparisons in the merge. post_loop turns them into 0 if nothing was counted.
        evaluation.local_e_min = kInfinity;
        evaluation.local_e_max = -kInfinity;

        stride_ = std::max<std::uint64_t>(1, options_.local_enumeration_stride);

        const std::int32_t primary = space.work_slice.primary_recipe_index;
        const auto& ranges = space.work_slice.recipe_ranges;
        if (primary >= 0 && static_cast<std::size_t>(primary) < ranges.size()) {
            const auto& range = ranges[static_cast<std::size_t>(primary)];
            // Both ends belong to the range, so 0 to 9 gives 10 indices. The comparison comes
            // first because the unsigned subtraction would wrap for a reversed range.
            available_ = range.end >= range.start ? range.end - range.start + 1 : 0;
        }

        // Without a primary recipe there is no cache, and evaluate_window_and_merge then uses the
        // plain evaluator unless the nested one is forced.
        if (primary >= 0) {
            build_cache();
        }
    }

    // The cache is built on the first candidate of every recipe when each has one, so that the
    // first leaves differ from it in few sites; otherwise on the canonical supercell.
    void build_cache() {
        const auto& space = result_.search_space;
        StructureModel structure = solve_steps::materialize_canonical_structure(ready_);
        // The first candidates can stand for a whole structure only if there is one entry per
        // recipe. A mismatch keeps the canonical structure.
        if (space.entries.size() == ready_.recipes.size()) {
            std::vector<CandidateWindowEntry> firsts;
            bool every_recipe_has_one = true;
            for (const auto& entry : space.entries) {
                firsts.push_back({1, entry.first_candidate_indices, entry.first_candidate_labels});
                // One recipe with no labels is enough to drop the candidate structure, since the
                // remaining ones would not describe a full set.
                every_recipe_has_one = every_recipe_has_one && !entry.first_candidate_labels.empty();
            }
            if (every_recipe_has_one) {
                structure = solve_steps::structure_from_ready(
                    solve_steps::build_candidate_ready(ready_, space, firsts));
            }
        }
        cache_ = std::make_unique<SwapEnergyCache>(
            solve_steps::create_swap_energy_cache(structure, rg_, chop_));
    }

    // --- shared loop steps ----------------------------------------------------------------------

    void check_cancel() const {
        // The loops poll this before and after each window, so a cancel waits for the window in
        // progress. The exception leaves solve() without a result, and energies merged so far are
        // lost.
        if (options_.cancel_callback && options_.cancel_callback()) {
            throw std::runtime_error("solve cancelled");
        }
    }

    // The parts of a progress event that differ by stage. An index of -1 marks a field that does
    // not apply, so a stage sets just what it knows.
    struct EventExtras {
        const StructureModel* best_structure = nullptr;
        std::uint64_t available_count = 0;
        std::int32_t monitoring_index = -1;
        std::uint64_t adaptive_stride = 0;
        std::uint64_t active_stride = 1;
        std::int32_t secondary_recipe_index = -1;
        std::uint64_t secondary_index = 0;
        std::uint64_t secondary_jobsize = 0;
    };

    // Takes the loop state as an argument because the nested monitor reports a copy with counts
    // that are not merged yet. The callback runs inside this call, so a slow one delays the search
    // and uses up the time budget.
    void emit(const char* stage, const LocalEnumerationLoop& loop, const EventExtras& x) const {
        if (!options_.progress_callback) {
            return;
        }
        SolveProgressEvent event;
        event.stage = stage;
        event.rank = input_.runtime.rank;
        event.world_size = input_.runtime.world_size;
        event.processed_chunks =
            static_cast<std::uint64_t>(static_cast<std::int64_t>(loop.processed_chunks));
        event.processed_candidates = loop.processed_candidates;
        event.next_offset = loop.next_offset;
        event.available_count = x.available_count;
        event.has_more = loop.has_more;
        // These extremes come from the merged windows: before the first merge they are still plus
        // and minus infinity, and the swap stage does not alter them.
        event.local_e_min = result_.window_evaluation.local_e_min;
        event.local_e_max = result_.window_evaluation.local_e_max;
        event.monitoring_index = x.monitoring_index;
        event.adaptive_stride = x.adaptive_stride;
        event.active_stride = x.active_stride == 0 ? 1 : x.active_stride;
        event.secondary_recipe_index = x.secondary_recipe_index;
        event.secondary_index = x.secondary_index;
        event.secondary_jobsize = x.secondary_jobsize;
        event.elapsed_sec = seconds_since(start_, Clock::now());
        // The structure is copied into the event, hence the separate option. During the loops
        // result_.best is filled only in memory-saving mode, so in the other mode chunk events
        // carry no structure.
        if (x.best_structure != nullptr && options_.progress_include_best_structure &&
            !x.best_structure->sites.empty()) {
            event.best_structure = *x.best_structure;
            event.best_structure_present = true;
        }
        options_.progress_callback(event);
    }

    // Asks rank 0's scheduler where to go on; returns false when this process has no more work.
    bool take_chunk_decision(std::uint64_t& offset) {
        // Outside dynamic mode the caller's offset and chunk_ stand, and the loop simply goes on.
        if (!dynamic_mode_) {
            return true;
        }
        // The offset and chunk size passed in are proposals; the decision replaces both, so the
        // next_offset a loop carried over does not bind the scheduler.
        const DynamicChunkDecision decision =
            options_.dynamic_chunk_sync_callback(offset, chunk_, true, available_);
        offset = decision.offset;
        chunk_ = std::max<std::int32_t>(1, decision.chunk_limit);
        result_.local_enumeration_loop.chunk_limit = chunk_;
        // A limit of 0 or less also means stop, even with has_more set. It is tested on the
        // decision itself because chunk_ has already been raised to at least 1.
        if (!decision.has_more || decision.chunk_limit <= 0) {
            result_.local_enumeration_loop.has_more = false;
            return false;
        }
        return true;
    }

    // Decodes up to size candidates from offset on. Calls have to follow the walk's order, since
    // the decoder reuses the scratch vectors and parity_ left by the window before.
    PrimarySliceWindow build_window(std::uint64_t offset, std::int32_t size,
                                    std::uint64_t stride) {
        PrimarySliceWindow window;
        solve_steps::build_primary_slice_window(window, ready_.recipes, result_.search_space,
                                                offset, size, stride, parity_, &scratch_a_,
                                                &scratch_b_);
        // The summary lines report the size and next offset of this first window, so later windows
        // must not overwrite it.
        if (!first_window_stored_) {
            result_.search_space.primary_slice_window = window;
            first_window_stored_ = true;
        }
        return window;
    }

    // Prices one window and folds it into the running totals. The adaptive loop sets force_nested
    // to get the evaluator that can be stopped midway, and suppress_progress to keep its timing
    // windows out of the events.
    void evaluate_window_and_merge(const PrimarySliceWindow& window, bool force_nested,
                                   std::uint64_t active_stride, bool suppress_progress) {
        auto& loop = result_.local_enumeration_loop;
        // The cursor moves before any event is sent, so the started event already shows where the
        // next window begins while its processed counts still leave this window out.
        loop.next_offset = window.next_offset;
        loop.has_more = window.has_more;
        if (window.decoded_count == 0) {
            return;
        }
        // The evaluators read the window from the summary they are given. Placing it in a copy
        // leaves the stored first window in result_ untouched.
        SearchSpaceSummary summary = result_.search_space;
        summary.primary_slice_window = window;

        EventExtras window_extras;
        window_extras.available_count = window.available_count;
        window_extras.active_stride = active_stride;
        if (!suppress_progress) {
            emit("solve.chunk.started", loop, window_extras);
        }

        PrimarySliceWindowEvaluation evaluation;
        bool budget_reached = false;
        if (force_nested || cache_) {
            solve_steps::NestedCallback monitor;
            // The monitor is left empty when there is neither a budget to enforce nor progress to
            // report, which spares the evaluator those calls.
            if (options_.running_index_delta < 0 ||
                (!suppress_progress && options_.progress_callback)) {
                // Refers to the local budget_reached and to the caller's window, so it must not be
                // kept beyond this evaluation.
                monitor = [&, suppress_progress](std::int32_t secondary_recipe,
                                                 std::uint64_t secondary_index,
                                                 std::uint64_t secondary_jobsize,
                                                 std::uint64_t nested_count) {
                    return nested_window_monitor(window, active_stride, suppress_progress,
                                                 budget_reached, secondary_recipe,
                                                 secondary_index, secondary_jobsize,
                                                 nested_count);
                };
            }
            // cache_ may be null here when nesting is forced without a primary recipe, so the
            // evaluator is then given a null pointer.
            evaluation = solve_steps::evaluate_nested_primary_slice_window(
                ready_, summary, rg_, chop_, cache_.get(), options_.enumeration_save_memory,
                monitor);
        } else {
            evaluation = solve_steps::evaluate_primary_slice_window(
                ready_, summary, rg_, chop_, options_.enumeration_save_memory);
        }
        // A stopped evaluation is still merged below with whatever it returned. The adaptive loop
        // measures the elapsed time again afterwards and ends the walk.
        if (budget_reached) {
            result_.messages.push_back("[SOLVE] adaptive_time_budget_reached_in_nested=true");
        }

        auto& merged = result_.window_evaluation;
        loop.processed_chunks += 1;
        loop.processed_candidates += evaluation.local_count_total;
        if (merged.recipe_index < 0) {
            merged.recipe_index = evaluation.recipe_index;
        }
        merged.local_count_total += evaluation.local_count_total;
        merge_energy_table(result_.local_reduction.local_energy_table, evaluation.statistics);
        // Every entry is kept so that post_loop can look up the best and worst snapshots. Memory
        // grows with the number of candidates; in memory-saving mode just the two current extremes
        // are held.
        if (!options_.enumeration_save_memory) {
            merged.entries.insert(merged.entries.end(),
                                  std::make_move_iterator(evaluation.entries.begin()),
                                  std::make_move_iterator(evaluation.entries.end()));
        }
        // The extremes of an evaluation that counted nothing describe no candidate and must not
        // enter the comparison.
        if (evaluation.local_count_total > 0) {
            // The strict comparison keeps the earlier window on a tie: with minima -5, -7 and -7,
            // the index from the second window stays.
            if (evaluation.local_e_min < merged.local_e_min) {
                merged.local_e_min = evaluation.local_e_min;
                merged.local_best_candidate_index = evaluation.local_best_candidate_index;
                // In memory-saving mode the snapshot has to be taken now, since this evaluation is
                // gone once the method returns.
                if (options_.enumeration_save_memory && evaluation.best_present) {
                    result_.best = std::move(evaluation.best);
                    result_.best.label = ready_.output_prefix + "::best";
                }
            }
            if (evaluation.local_e_max > merged.local_e_max) {
                merged.local_e_max = evaluation.local_e_max;
                merged.local_worst_candidate_index = evaluation.local_worst_candidate_index;
                if (options_.enumeration_save_memory && evaluation.worst_present) {
                    result_.worst = std::move(evaluation.worst);
                    result_.worst.label = ready_.output_prefix + "::worst";
                }
            }
        }
        // Sent after the merge, so its counts, extremes and best structure include this window.
        if (!suppress_progress) {
            EventExtras done = window_extras;
            done.best_structure = &result_.best.structure;
            emit("solve.chunk", loop, done);
        }
    }

    // Called from within the nested evaluation; returning false asks the evaluator to stop. Timing
    // windows suppress the events, yet the budget is still checked for them.
    bool nested_window_monitor(const PrimarySliceWindow& window, std::uint64_t active_stride,
                               bool suppress_progress, bool& budget_reached,
                               std::int32_t secondary_recipe, std::uint64_t secondary_index,
                               std::uint64_t secondary_jobsize, std::uint64_t nested_count) {
        // Thins out the events: they are sent for counts 0 and 1, for each multiple of 1000 and
        // for the last secondary index.
        if (!suppress_progress &&
            (nested_count < 2 || nested_count % 1000 == 0 || secondary_index == secondary_jobsize)) {
            // Works on a copy because the real totals grow only when the window is merged. With
            // 500 candidates merged and 2000 nested so far, the event shows 2500 and the stored
            // total stays 500.
            LocalEnumerationLoop loop = result_.local_enumeration_loop;
            loop.processed_candidates += nested_count;
            EventExtras x;
            x.available_count = window.available_count;
            x.active_stride = active_stride;
            x.secondary_recipe_index = secondary_recipe;
            x.secondary_index = secondary_index;
            x.secondary_jobsize = secondary_jobsize;
            emit("solve.nested", loop, x);
        }
        if (options_.running_index_delta >= 0) {
            return true;
        }
        const Real budget = -static_cast<Real>(options_.running_index_delta);
        // Measured from start_, not from the start of the window, so the budget covers setup and
        // all earlier windows.
        if (seconds_since(start_, Clock::now()) > budget) {
            budget_reached = true;
            return false;
        }
        return true;
    }

    // Adapts the chunk size every heartbeat windows to the configurations the windows priced.
    void update_dynamic_chunk_limit(std::uint64_t decoded_count, bool has_more) {
        // Has to run after the merge, which raises processed_chunks: with a heartbeat of 4 it acts
        // after windows 4, 8 and 12. In dynamic mode the new size is a proposal for the next
        // scheduler call, whose answer overwrites it.
        auto& loop = result_.local_enumeration_loop;
        if (decoded_count == 0 || !has_more || !chunking_active_ || loop.processed_chunks <= 0 ||
            loop.processed_chunks % heartbeat_ != 0) {
            return;
        }
        // The average runs over all windows so far, not just those since the last heartbeat, so
        // the size reacts more slowly as the walk goes on.
        const Real avg =
            static_cast<Real>(loop.processed_candidates) / static_cast<Real>(loop.processed_chunks);
        const std::int32_t e = chunk_;
        // The bounds take part as their low 32 bits read as signed values.
        const auto low = static_cast<std::int32_t>(static_cast<std::uint32_t>(chunk_min_));
        const auto high = static_cast<std::int32_t>(static_cast<std::uint32_t>(chunk_max_));
        std::int32_t next = e;
        // With a size of 100, an average below 50 halves it to 50 but not below the lower bound,
        // an average above 95 doubles it to 200 but not above the upper bound, and anything
        // between leaves it alone.
        if (avg < 0.5L * e) {
            next = std::max<std::int32_t>(e / 2, low);
        } else if (avg > 0.95L * e) {
            // Doubling is done in 64 bits: 1500000000 becomes 3000000000, which a 32-bit value
            // cannot hold, and the bound then brings it back into range.
            const std::int64_t grown = std::max<std::int64_t>(2 * std::int64_t{e}, e + 1LL);
            next = static_cast<std::int32_t>(std::min<std::int64_t>(grown, high));
        }
        if (next != e) {
            result_.messages.push_back("[SOLVE] mpi_dynamic_chunk_update old=" + decimal(e) +
                                       " new=" + decimal(next) + " heartbeat=" +
                                       decimal(heartbeat_) +
                                       " avg_candidates_per_chunk=" + format_fixed6(avg));
            chunk_ = next;
            loop.chunk_limit = next;
        }
    }

    // --- the two loops ----------------------------------------------------------------------

    void plain_loop(std::uint64_t offset) {
        // Walks the slice with one stride until the window limit, the scheduler, an empty window
        // or the end of the slice stops it.
        auto& loop = result_.local_enumeration_loop;
        std::int32_t windows_done = 0;
        parity_ = true;
        for (;;) {
            check_cancel();
            // Checked before the scheduler is asked, so no offset is claimed that would go unused.
            // Leaving here keeps has_more and next_offset from the last window, which tell where
            // the walk can go on.
            if (!options_.enumeration_exhaust_all && windows_done >= loop.max_chunks) {
                return;
            }
            if (!take_chunk_decision(offset)) {
                return;
            }
            const PrimarySliceWindow window = build_window(offset, chunk_, stride_);
            // An empty window still moves the cursor, so the reduction reports its next_offset and
            // has_more, but it is not counted as a chunk.
            if (window.decoded_count == 0) {
                loop.next_offset = window.next_offset;
                loop.has_more = window.has_more;
                return;
            }
            evaluate_window_and_merge(window, false, stride_, false);
            update_dynamic_chunk_limit(window.decoded_count, window.has_more);
            check_cancel();
            // Taken over only after the window has been merged. In dynamic mode the next decision
            // may replace this offset.
            offset = window.next_offset;
            parity_ = window.decode_cache_parity;
            windows_done += 1;
            if (!window.has_more) {
                return;
            }
        }
    }

    // Times the first windows, derives a stride meant to cover the slice within the target, and
    // walks on with it. m counts the timing windows and stops at 20; counted takes over for the
    // windows after them.
    void adaptive_loop(std::uint64_t offset) {
        auto& loop = result_.local_enumeration_loop;
        const bool time_budget = options_.running_index_delta < 0;
        const Real target =
            time_budget ? -static_cast<Real>(options_.running_index_delta) : Real(3600);
        // Under a time budget the configured stride is ignored and timing starts at 1. For a
        // saturated job size the configured stride is the starting point.
        const std::uint64_t initial_stride = time_budget ? 1 : stride_;
        // Scaling by the other recipes is optional under a time budget but fixed for the saturated
        // case.
        const bool scale_secondary = options_.adaptive_stride_scale_secondary || !time_budget;
        Clock::time_point mark = Clock::now();

        result_.messages.push_back("[SOLVE] legacy_adaptive_running_index=true target_sec=" +
                                   format_fixed6(target));
        if (!time_budget) {
            result_.messages.push_back(
                "[SOLVE] legacy_long_double_auto_adaptive=true target_sec=3600.000000 "
                "initial_stride=" +
                decimal(stride_));
        }

        std::uint64_t adaptive_stride = initial_stride;
        int m = 0;
        std::int32_t counted = 0;
        parity_ = true;
        for (;;) {
            check_cancel();
            // The window limit applies to the windows after timing, so a limit of 5 allows up to
            // 25 windows in all.
            if (!options_.enumeration_exhaust_all && m >= kMonitoringSteps &&
                counted >= loop.max_chunks) {
                return;
            }
            if (!take_chunk_decision(offset)) {
                return;
            }
            // Timing windows hold one candidate whatever chunk_ says, so that each block of ten
            // measures ten single steps.
            const std::int32_t size = m < kMonitoringSteps ? 1 : chunk_;
            // Steps 0 to 9 use the initial stride, steps 10 to 19 the estimate made at step 9, and
            // later windows the estimate made at step 19.
            const std::uint64_t stride = m < 10 ? initial_stride : adaptive_stride;
            const PrimarySliceWindow window = build_window(offset, size, stride);
            if (window.decoded_count == 0) {
                loop.next_offset = window.next_offset;
                loop.has_more = window.has_more;
                return;
            }
            const bool monitoring = m < kMonitoringSteps;
            evaluate_window_and_merge(window, true, monitoring ? 1 : adaptive_stride, monitoring);
            update_dynamic_chunk_limit(window.decoded_count, window.has_more);
            check_cancel();
            const Real elapsed = seconds_since(start_, Clock::now());
            // Tested after the merge, so a window is tried even if setup has used up the whole
            // target, and its energies are kept.
            if (elapsed > target) {
                loop.has_more = window.has_more;
                result_.messages.push_back("[SOLVE] adaptive_time_budget_reached elapsed_sec=" +
                                           format_fixed6(elapsed) +
                                           " target_sec=" + format_fixed6(target));
                return;
            }
            parity_ = window.decode_cache_parity;
            if (m >= kMonitoringSteps) {
                counted += 1;
                if (!window.has_more) {
                    return;
                }
                // After timing the stride stays fixed, so the window's own next_offset is the
                // right place to go on.
                offset = window.next_offset;
                continue;
            }
            if (m == 9 || m == 19) {
                adaptive_stride =
                    update_adaptive_stride(m, window, target, scale_secondary, mark);
                // Re-plan from where this window began; a sum past the 64-bit range would skip
                // beyond the slice anyway, so it ends the walk.
                std::uint64_t next = 0;
                // With offset 9 and a new stride of 500 the next window begins at 509. The
                // window's own next_offset cannot be used here because it was worked out with the
                // old stride.
                if (__builtin_add_overflow(offset, adaptive_stride, &next)) {
                    next = window.available_count;
                }
                offset = next;
            } else {
                offset = window.next_offset;
            }
            m += 1;
            if (!window.has_more) {
                return;
            }
        }
    }

    // Estimates the seconds per primary index, works out how many indices fit into the remaining
    // time and spreads them over the slice. Called after timing steps 9 and 19; mark is where the
    // current block of ten windows began.
    std::uint64_t update_adaptive_stride(int m, const PrimarySliceWindow& window, Real target,
                                         bool scale_secondary, Clock::time_point& mark) {
        const auto& space = result_.search_space;
        const std::uint64_t available = window.available_count;
        const Clock::time_point now = Clock::now();
        const Real elapsed = seconds_since(start_, now);
        const Real measured = seconds_since(mark, now);
        // The block holds ten windows, hence the tenth: 2 seconds measured give 0.2 per window. If
        // the clock did not advance, a tiny positive cost keeps the division below defined.
        Real cost = measured > 0 ? measured * 0.1L : 1e-13L;
        const bool saturated = space.work_slice.has_saturated_jobsize;
        const char* cost_model = "measured_window";
        if (scale_secondary) {
            cost_model = saturated ? "legacy_secondary_fixed10" : "legacy_secondary_scaled";
            for (std::size_t k = 0; k < space.entries.size(); ++k) {
                // The primary recipe's size is already in available; multiplying by it here would
                // count it twice.
                if (static_cast<std::int64_t>(k) == space.primary_recipe_index) {
                    continue;
                }
                const auto& entry = space.entries[k];
                // With a saturated job size each other recipe counts as a flat factor of 10.
                // Otherwise its own size is used, with the floating-point value preferred, and a
                // recipe with no size leaves the cost as it is.
                if (saturated) {
                    cost *= 10;
                } else if (entry.jobsize_ld > 0) {
                    cost *= entry.jobsize_ld;
                } else if (entry.jobsize_u64 != 0) {
                    cost *= static_cast<Real>(entry.jobsize_u64);
                }
                // Trials multiply on top of the size in both models: a cost of 0.2 with a job size
                // of 50 and 3 trials becomes 30.
                if (entry.random_pickup_trial > 0) {
                    cost *= static_cast<Real>(entry.random_pickup_trial);
                }
            }
        }
        const Real remaining = target - elapsed;
        std::uint64_t local = 1;
        // With no candidates or no time left the stride stays 1, and the divisions below are not
        // reached with a zero divisor.
        if (available != 0 && remaining > 0 && cost > 0) {
            // With 1000000 candidates, 3000 seconds left and a cost of 0.03, 100000 candidates
            // fit, so the stride is 10. A ratio of 1 or less means the whole slice fits and the
            // stride stays 1.
            const Real s = static_cast<Real>(available) / (remaining / cost);
            if (s > 1) {
                // Capped before the cast, because converting a floating-point value beyond the
                // integer's range is undefined. The cast drops the fraction, so 10.7 gives 10.
                local = static_cast<std::uint64_t>(std::min(s, static_cast<Real>(kU64Max)));
                local = std::max<std::uint64_t>(1, local);
            }
        }
        std::uint64_t stride = local;
        // The callback gets the local estimate and its answer replaces it, with 0 read as 1. It is
        // called even when an override follows, so each process that reaches this step makes the
        // call.
        if (options_.adaptive_stride_sync_callback) {
            stride = std::max<std::uint64_t>(1, options_.adaptive_stride_sync_callback(m, local));
        }
        // An override beats both the local and the synced stride. Zero means that none is set.
        bool overridden = false;
        if (m == 9 && options_.adaptive_stride_override_9 != 0) {
            stride = options_.adaptive_stride_override_9;
            overridden = true;
        } else if (m == 19 && options_.adaptive_stride_override_19 != 0) {
            stride = options_.adaptive_stride_override_19;
            overridden = true;
            // Only an override to 1 turns the swap stage off; a computed or synced stride of 1
            // does not.
            if (stride == 1 && input_.runtime.world_size >= 2) {
                swap_disabled_ = true;
            }
        }
        result_.messages.push_back("[SOLVE] adaptive_running_index_update monitoring=" +
                                   decimal(std::int32_t{m}) + " stride=" + decimal(stride) +
                                   " elapsed_sec=" + format_fixed6(elapsed) +
                                   " target_sec=" + format_fixed6(target) +
                                   " cost_model=" + cost_model);
        if (options_.adaptive_stride_sync_callback) {
            result_.messages.push_back("[SOLVE] adaptive_running_index_sync monitoring=" +
                                       decimal(std::int32_t{m}) + " local_stride=" +
                                       decimal(local) + " synced_stride=" + decimal(stride));
        }
        if (overridden) {
            result_.messages.push_back("[SOLVE] adaptive_running_index_override monitoring=" +
                                       decimal(std::int32_t{m}) + " local_stride=" +
                                       decimal(local) + " override_stride=" + decimal(stride));
        }
        EventExtras x;
        x.available_count = available;
        x.monitoring_index = m;
        x.adaptive_stride = stride;
        x.active_stride = stride;
        emit("solve.adaptive_stride", result_.local_enumeration_loop, x);
        // Moving the mark to the time read on entry makes the call at step 19 measure the second
        // block of windows and not all twenty.
        mark = now;
        return stride;
    }

    // --- after the loop -------------------------------------------------------------------------

    void post_loop() {
        // The order matters: the reduction and global values come first, then the summary lines
        // that print them, then the snapshots, and last the fallbacks for whatever is still
        // without a label.
        auto& evaluation = result_.window_evaluation;
        auto& loop = result_.local_enumeration_loop;
        auto& reduction = result_.local_reduction;
        const auto& space = result_.search_space;
        const std::string& prefix = ready_.output_prefix;

        // Replaces the starting infinities, so that an empty search does not report them as
        // energies.
        if (evaluation.local_count_total == 0) {
            evaluation.local_e_min = 0;
            evaluation.local_e_max = 0;
        }
        reduction.rank = input_.runtime.rank;
        reduction.world_size = std::max<std::int32_t>(1, input_.runtime.world_size);
        reduction.primary_recipe_index = space.work_slice.primary_recipe_index;
        reduction.initial_offset = loop.initial_offset;
        reduction.next_offset = loop.next_offset;
        reduction.has_more = loop.has_more;
        reduction.processed_chunks = loop.processed_chunks;
        reduction.processed_candidates = loop.processed_candidates;
        reduction.exhaust_all = options_.enumeration_exhaust_all;

        const bool samples = evaluation.local_count_total > 0;
        if (samples) {
            reduction.has_samples = true;
            reduction.local_e_min = evaluation.local_e_min;
            reduction.local_e_max = evaluation.local_e_max;
            reduction.local_best_candidate_index = evaluation.local_best_candidate_index;
            reduction.local_worst_candidate_index = evaluation.local_worst_candidate_index;
            result_.energy_table = reduction.local_energy_table;
            // The count and the table are taken from the same merged statistics, so the two agree.
            result_.global_count_total = result_.energy_table.count;
            result_.global_e_min = reduction.local_e_min;
            result_.global_e_max = reduction.local_e_max;
            if (!result_.best.structure.sites.empty()) {
                result_.best.energy = result_.global_e_min;
            }
            if (!result_.worst.structure.sites.empty()) {
                result_.worst.energy = result_.global_e_max;
            }
        } else {
            result_.energy_table = reduction.local_energy_table;
            result_.global_count_total = result_.energy_table.count;
            result_.global_e_min = result_.energy_table.min_e;
            result_.global_e_max = result_.energy_table.max_e;
        }

        append_summary_lines();

        // Memory-saving mode has already stored its snapshots during the merge and has no entries
        // to search.
        if (result_.energy_table.count > 0 && !options_.enumeration_save_memory) {
            for (const auto& entry : evaluation.entries) {
                // Exact comparison needs the merged minimum to be an entry's own energy, copied
                // and not recomputed. The first match wins, so ties go to the earliest candidate.
                if (entry.energy == evaluation.local_e_min) {
                    result_.best = entry.snapshot;
                    result_.best.label = prefix + "::best";
                    break;
                }
            }
            for (const auto& entry : evaluation.entries) {
                if (entry.energy == evaluation.local_e_max) {
                    result_.worst = entry.snapshot;
                    result_.worst.label = prefix + "::worst";
                    break;
                }
            }
        }
        // Written again because the snapshots copied above brought their own energy with them.
        if (samples) {
            result_.best.energy = result_.global_e_min;
            result_.worst.energy = result_.global_e_max;
        }
        if (cache_) {
            const auto& stats = cache_->stats;
            result_.messages.push_back("[SOLVE] enumeration_incremental_mEwald=true");
            result_.messages.push_back("[SOLVE] enumeration_mEwald_diff_evaluations=" +
                                       decimal(stats.diff_evaluations));
            result_.messages.push_back("[SOLVE] enumeration_mEwald_real_updates=" +
                                       decimal(stats.real_incremental_updates));
            result_.messages.push_back("[SOLVE] enumeration_mEwald_recip_updates=" +
                                       decimal(stats.recip_incremental_updates));
        }
        // An empty label marks that no snapshot was taken. The canonical structure and the
        // reference energy then stand in, so the caller still gets a filled result.
        if (result_.best.label.empty()) {
            result_.best.label = prefix + "::best";
            result_.best.energy = reference_.total;
            result_.best.structure = solve_steps::materialize_canonical_structure(ready_);
        }
        // Comes after the fallback for the best one, whose structure it copies.
        if (result_.worst.label.empty()) {
            result_.worst.label = prefix + "::worst";
            result_.worst.energy = reference_.total;
            result_.worst.structure = result_.best.structure;
        }
        if (samples) {
            if (!result_.best.structure.sites.empty()) {
                reduction.local_best_structure = result_.best.structure;
                reduction.local_best_structure_present = true;
            }
            if (!result_.worst.structure.sites.empty()) {
                reduction.local_worst_structure = result_.worst.structure;
                reduction.local_worst_structure_present = true;
            }
        }
    }

    // Needs the reduction's rank and the energy table to be filled in, so post_loop calls it after
    // both.
    void append_summary_lines() {
        auto& messages = result_.messages;
        const auto& space = result_.search_space;
        const auto& slice = space.work_slice;
        const auto& loop = result_.local_enumeration_loop;
        // This is the first window. The primary_slice lines below describe it, while the
        // local_loop lines describe the state at the end of the walk.
        const auto& stored = space.primary_slice_window;
        messages.push_back("[SOLVE] single-configuration shared-Ewald path reached");
        messages.push_back(format_ewald_log_line(reference_.rg_find_factor, reference_.total,
                                                 reference_.n_sites, " *single_config"));
        if (space.primary_recipe_index >= 0) {
            messages.push_back("[SOLVE] primary_recipe_index=" +
                               decimal(space.primary_recipe_index));
        }
        // Only a primary recipe that names a range has a slice to report.
        if (!slice.recipe_ranges.empty() && slice.primary_recipe_index >= 0 &&
            static_cast<std::size_t>(slice.primary_recipe_index) < slice.recipe_ranges.size()) {
            const auto& range = slice.recipe_ranges[static_cast<std::size_t>(
                slice.primary_recipe_index)];
            // Indices count from 0 inside and from 1 in the log, so the range 0 to 9 is printed as
            // 1:10.
            messages.push_back("[SOLVE] primary_slice=" + decimal(range.start + 1) + ":" +
                               decimal(range.end + 1));
        }
        if (space.first_enumeration.recipe_index >= 0) {
            messages.push_back("[SOLVE] first_enumeration_index=" +
                               decimal(space.first_enumeration.candidate_index));
        }
        if (!stored.candidates.empty() || loop.processed_candidates > 0) {
            const auto flag = [](bool b) { return std::string(format_flag(b)); };
            messages.push_back("[SOLVE] primary_slice_window_size=" +
                               decimal(static_cast<std::uint64_t>(stored.candidates.size())));
            messages.push_back("[SOLVE] primary_slice_available=" +
                               decimal(stored.available_count));
            messages.push_back("[SOLVE] primary_slice_decoded=" + decimal(stored.decoded_count));
            messages.push_back("[SOLVE] primary_slice_offset=" +
                               decimal(options_.local_enumeration_offset));
            messages.push_back("[SOLVE] primary_slice_next_offset=" +
                               decimal(stored.next_offset));
            messages.push_back("[SOLVE] primary_slice_has_more=" + flag(stored.has_more));
            messages.push_back("[SOLVE] local_loop_exhaust_all=" +
                               flag(options_.enumeration_exhaust_all));
            messages.push_back("[SOLVE] local_chunks_processed=" +
                               decimal(loop.processed_chunks));
            messages.push_back("[SOLVE] local_candidates_processed=" +
                               decimal(loop.processed_candidates));
            messages.push_back("[SOLVE] local_loop_next_offset=" + decimal(loop.next_offset));
            messages.push_back("[SOLVE] local_loop_has_more=" + flag(loop.has_more));
            messages.push_back("[SOLVE] local_reduce_rank=" +
                               decimal(result_.local_reduction.rank));
            messages.push_back("[SOLVE] local_reduce_world_size=" +
                               decimal(result_.local_reduction.world_size));
        }
        const auto& table = result_.energy_table;
        if (table.count > 0) {
            messages.push_back("[SOLVE] enumeration_local_min=" + format_fixed6(table.min_e));
            messages.push_back("[SOLVE] enumeration_local_max=" + format_fixed6(table.max_e));
            messages.push_back("[SOLVE] enumeration_local_count=" + decimal(table.count));
        }
    }

    // --- swap stage -----------------------------------------------------------------------------

    void swap_stage() {
        // Refines one structure by swapping sites and folds its final energy into the result. It
        // relies on post_loop for the samples flag, the seed structures and the extremes.
        auto& messages = result_.messages;
        if (swap_disabled_) {
            messages.push_back("[SOLVE] swap_disabled_by_adaptive_stride=true");
            return;
        }
        if (!options_.swap_loop_enabled || options_.max_swap <= 0) {
            return;
        }
        const EventExtras plain;
        emit("solve.swap.started", result_.local_enumeration_loop, plain);

        auto& reduction = result_.local_reduction;
        // Copied by value because has_samples may be set to true further down, while the later
        // tests need the state before the swap.
        const bool samples = reduction.has_samples;
        solve_steps::SwapLoopOptions swap_options;
        // Any mode other than first_improvement is treated as best_improvement, and the log prints
        // the mode that was used, not the one asked for.
        swap_options.mode = options_.swap_loop_mode == solve_steps::SwapLoopMode::first_improvement
                                ? solve_steps::SwapLoopMode::first_improvement
                                : solve_steps::SwapLoopMode::best_improvement;
        swap_options.max_swap = options_.max_swap;
        swap_options.rg_find_factor = rg_;
        swap_options.chop_level = chop_;
        swap_options.cancel_callback = options_.cancel_callback;
        // Logged as 1 for best, 2 for worst and 3 for external. It stays 0, with starting_sites
        // left unset, when the chosen seed has no sites or, for best and worst, when the walk
        // counted no candidate.
        int source = 0;
        bool from_window = false;
        bool from_external = false;
        switch (options_.swap_loop_seed_source) {
        case SwapSeedSource::external:
            if (!options_.swap_loop_starting_sites.empty()) {
                swap_options.starting_sites = options_.swap_loop_starting_sites;
                source = 3;
                from_external = true;
            }
            break;
        case SwapSeedSource::worst:
            if (samples && !result_.worst.structure.sites.empty()) {
                swap_options.starting_sites = result_.worst.structure.sites;
                source = 2;
                from_window = true;
            }
            break;
        case SwapSeedSource::best:
            if (samples && !result_.best.structure.sites.empty()) {
                swap_options.starting_sites = result_.best.structure.sites;
                source = 1;
                from_window = true;
            }
            break;
        default:
            break;
        }

        solve_steps::SwapLoopResult swap = solve_steps::compute_swap_loop(ready_, swap_options);
        reduction.local_de_min_swap = swap.de_min_swap;
        reduction.local_swap_count = swap.swap_count;
        const Real f = swap.final_total_energy;
        // The strict comparison keeps the enumerated structure and its label when the swap merely
        // ties with it.
        const bool taken = !samples || f < result_.best.energy;
        bool fold_extremes = true;
        if (taken) {
            result_.best.energy = f;
            result_.best.label = ready_.output_prefix + "::swap_best";
            result_.best.structure = swap.final_structure;
            reduction.local_best_structure = swap.final_structure;
            reduction.local_best_structure_present = true;
            if (!samples) {
                // The swap result is then the only energy this process has seen.
                result_.global_e_min = f;
                result_.global_e_max = f;
                result_.global_count_total = 1;
                reduction.has_samples = true;
                reduction.local_e_min = f;
                reduction.local_e_max = f;
                reduction.local_worst_structure = swap.final_structure;
                reduction.local_worst_structure_present = true;
                reduction.local_best_candidate_index = 0;
                reduction.local_worst_candidate_index = 0;
                // Statistics of a single energy: for f = -3 the sum is -3, the sum of squares 9,
                // and both extremes are -3. Merging them keeps the table in step with the count of
                // 1 set above.
                EnergyTableStats one;
                one.count = 1;
                one.sum_e = f;
                one.sum_e2 = f * f;
                one.min_e = f;
                one.max_e = f;
                merge_energy_table(reduction.local_energy_table, one);
                result_.energy_table = reduction.local_energy_table;
                fold_extremes = false;
            }
        }
        // With samples present the swap energy can widen the range but is not counted as a
        // candidate: a range of -12 to -3 and a swap energy of -15 give -15 to -3 with the same
        // count. The case without samples has already set these fields.
        if (fold_extremes) {
            if (f < result_.global_e_min) {
                result_.global_e_min = f;
            }
            if (f > result_.global_e_max) {
                result_.global_e_max = f;
            }
            if (f < reduction.local_e_min) {
                reduction.local_e_min = f;
            }
        }

        const auto flag = [](bool b) { return std::string(format_flag(b)); };
        messages.push_back("[SOLVE] swap_loop_enabled=true mode=" +
                           decimal(static_cast<std::int32_t>(swap_options.mode)) +
                           " max_swap=" +
                           decimal(options_.max_swap));
        messages.push_back("[SOLVE] swap_seeded_from_window=" + flag(from_window));
        messages.push_back("[SOLVE] swap_seeded_from_external=" + flag(from_external));
        messages.push_back("[SOLVE] swap_seed_source=" + decimal(std::int32_t{source}));
        messages.push_back("[SOLVE] swap_initial_e=" + format_fixed6(swap.initial_total_energy));
        messages.push_back("[SOLVE] swap_final_e=" + format_fixed6(swap.final_total_energy));
        messages.push_back("[SOLVE] de_min_swap=" + format_fixed6(swap.de_min_swap));
        messages.push_back("[SOLVE] swap_count=" + decimal(swap.swap_count));
        for (const auto& line : swap.log) {
            // Searching backwards from position 0 can match only at the start of the line, so this
            // is a prefix test. Other swap log lines are left out of the messages.
            if (line.rfind("[SWAP] verify", 0) == 0) {
                messages.push_back(line);
            }
        }
        messages.push_back("[SOLVE] swap_stopped_by_max_swap=" + flag(swap.stopped_by_max_swap));
        messages.push_back("[SOLVE] swap_stopped_by_no_improvement=" +
                           flag(swap.stopped_by_no_improvement));
        emit("solve.swap.done", result_.local_enumeration_loop, plain);
    }
};

} // namespace

// The temporary lives until run() has returned its result, so its references to input stay valid
// throughout. A cancel leaves here as a std::runtime_error.
SolveResult solve(const SolveInput& input) { return SolveRun(input).run(); }

} // namespace orv
