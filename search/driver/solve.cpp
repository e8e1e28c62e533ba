/*
 * Searches one ready model from input checks to final result, with one SolveState carrying the
 * clock, the pricing, the kept entries and the result from step to step. solve() runs setup, then
 * the adaptive or the plain loop, then the closing statistics and the swap stage. setup has to
 * come first, because it fixes the pricing, the work slice, the stride and the starting extremes
 * that later steps read. A failure up to the end of the loop is reported to the loop-finished hook
 * and rethrown, while a loop that ends normally asks the same hook whether another process failed.
 */
#include "search/driver/solve.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <utility>

#include "model/conversions.hpp"
#include "model/energy_cache.hpp"
#include "model/ewald.hpp"
#include "model/ewald_geometry.hpp"
#include "model/input_checks.hpp"
#include "model/supercell.hpp"
#include "search/driver/adaptive_loop.hpp"
#include "search/driver/chunk_scheduling.hpp"
#include "search/driver/input_checks.hpp"
#include "search/driver/solve_messages.hpp"
#include "search/driver/solve_state.hpp"
#include "search/driver/swap_stage.hpp"
#include "search/driver/window_merge.hpp"
#include "search/enumerate/window.hpp"

namespace orv {

namespace solve_steps {
inline namespace driver {

// The difference is cut to whole nanoseconds before the division, so 1.5 s becomes 1500000000
// ticks and then 1.5. A start later than now gives a negative number.
Real seconds_between(SolveClock::time_point start, SolveClock::time_point now) {
    const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count();
    return static_cast<Real>(ticks) / 1e9L;
}

// A nonzero byte count gives the keeper a bound of its own, while 0 hands it
// process_entry_memory(), which other running searches may draw on too.
EntryTracking::EntryTracking(const SolveInput& in)
    : keeper(in.options.entry_memory_bound_bytes != 0
                 ? EntryKeeper(in.ready, in.options.entry_memory_bound_bytes)
                 : EntryKeeper(in.ready, process_entry_memory())) {}

// Nothing is returned, so a cancelled search can leave its loop here only by an exception, which
// solve() catches to end the coordination before rethrowing.
void check_cancel(SolveState& state) {
    state.cancel.ask();
}

// The hook's answer is dropped, since a failing search has no result in which to mark missing
// work. Both callers are inside a catch block and rethrow afterwards; with noexcept, an exception
// that got past the inner catch would terminate the process.
void end_coordination_of_failed_search(const SolveOptions& options) noexcept {
    if (!options.loop_finished_callback) {
        return;
    }
    try {
        options.loop_finished_callback(true);
    } catch (...) {
        // The search's own failure is the one its caller sees.
    }
}

} // namespace driver
} // namespace solve_steps

namespace {

using namespace solve_steps;

constexpr Real kInfinity = std::numeric_limits<Real>::infinity();

// The ready model's own charges on the cache structure's sites, when those are the sites of the
// ready model's supercell (always so in a search, both being its expansion): the reference
// energy is then the same sum over the same pairs and phases as the cache build walks.
std::vector<Real> reference_charges_on(const StructureModel& structure, const ReadyModel& ready) {
    const ExpandedSupercell supercell = expand_supercell(ready);
    // Exact comparison without a tolerance: a lattice that differs by one rounding step counts as
    // another cell, and the reference is then summed separately.
    const auto same_vector = [](const std::array<Real, 3>& a, const std::array<Real, 3>& b) {
        return a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
    };
    if (supercell.sites.size() != structure.sites.size() ||
        !same_vector(supercell.lattice.a, structure.lattice.a) ||
        !same_vector(supercell.lattice.b, structure.lattice.b) ||
        !same_vector(supercell.lattice.c, structure.lattice.c)) {
        // An empty list means no match. The caller notices that its size differs from the number
        // of sites.
        return {};
    }
    std::vector<Real> charges;
    charges.reserve(supercell.sites.size());
    for (std::size_t i = 0; i < supercell.sites.size(); ++i) {
        const StructureSite& a = supercell.sites[i];
        const StructureSite& b = structure.sites[i];
        if (!(a.x == b.x && a.y == b.y && a.z == b.z)) {
            return {};
        }
        // Charge i belongs to site i of the cache structure, so the order must agree as well as
        // the set of sites; one site out of place rejects the whole list.
        charges.push_back(a.oxidation);
    }
    return charges;
}

// The cache is built on the first candidate of every recipe when each has one, so that the
// first leaves differ from it in few sites; otherwise on the canonical supercell. The reference
// energy is priced in the same pass.
void build_cache_and_reference(SolveState& state) {
    const SearchSpaceSummary& space = state.result.search_space;
    const ReadyModel& ready = state.ready;
    StructureModel structure = materialize_canonical_structure(ready);
    if (space.entries.size() == ready.recipes.size()) {
        std::vector<CandidateWindowEntry> firsts;
        bool every_recipe_has_one = true;
        for (const auto& entry : space.entries) {
            firsts.push_back({1, entry.first_candidate_indices, entry.first_candidate_labels});
            // The list is filled even after an entry without labels is met, and the flag then
            // decides whether it is used. With three recipes and labels on two, the canonical
            // structure stays.
            every_recipe_has_one = every_recipe_has_one && !entry.first_candidate_labels.empty();
        }
        if (every_recipe_has_one) {
            structure = structure_from_ready(build_candidate_ready(ready, space, firsts));
        }
    }
    PricingSetup& pricing = state.pricing;
    const std::vector<Real> charges = reference_charges_on(structure, ready);
    // At a large factor the sum and the build take seconds.
    CancelPoll poll(state.options.cancel_callback, kSolveCancelled, CancelPoll::kSumInterval);
    // The same checkpoint goes to the sum and to the build, so that a cancel can be noticed during
    // either.
    const std::function<void()> checkpoint = poll.checkpoint();
    // Fallback in two passes: the reference is summed from the ready model, then the cache is
    // built without charges. Empty structures need their own test, because zero charges for zero
    // sites would pass the size comparison.
    if (structure.sites.empty() || charges.size() != structure.sites.size()) {
        pricing.reference =
            evaluate_ready_energy(ready, pricing.rg_find_factor, pricing.chop_level, checkpoint);
        pricing.cache = std::make_unique<SwapEnergyCache>(create_swap_energy_cache(
            structure, pricing.rg_find_factor, pricing.chop_level, checkpoint));
        return;
    }
    // The build itself fills pricing.reference here; no other line of this branch sets it.
    pricing.cache = std::make_unique<SwapEnergyCache>(
        create_swap_energy_cache(structure, pricing.rg_find_factor, pricing.chop_level, charges,
                                 pricing.reference, checkpoint));
}

// The order matters: factor and chop level are fixed before anything is priced, the chunking plan
// before the slice is cut, and the slice before the reference, since its primary recipe decides
// whether a cache is built.
void setup(SolveState& state) {
    const SolveOptions& options = state.options;
    const ReadyModel& ready = state.ready;
    SolveResult& result = state.result;
    PricingSetup& pricing = state.pricing;
    // The time budget is measured from this point, so the reference sum and the cache build use up
    // part of it.
    state.timing.start = SolveClock::now();
    // A factor below 1 is raised to 1 and a chop level not above 0 becomes 8, so a model with 0
    // for both is priced with 1 and 8.
    pricing.rg_find_factor = std::max<std::int32_t>(1, ready.rg_find_factor);
    pricing.chop_level = ready.chop_level > 0 ? ready.chop_level : 8.0L;
    // A cell the reference sum cannot price fails here, before anything else is looked at.
    const ExpandedSupercell supercell = expand_supercell(ready);
    // The returned parameters are not kept; the call is made for its failure alone.
    ewald::make_parameters(supercell.lattice, supercell.sites.size(), pricing.chop_level);

    SearchSpaceSummary& space = result.search_space;
    space = analyze_search_space(ready);
    state.chunking = plan_chunking(options, state.input.runtime);
    ParallelRuntimeOptions view = state.input.runtime;
    if (state.chunking.dynamic_mode) {
        // Every process sees the whole primary range; rank 0's decisions pick the offsets.
        view.world_size = 1;
        // Only the copy is changed. Rank 2 of 4 cuts its slice as rank 0 of 1, yet
        // copy_loop_into_reduction still reports it as rank 2 of 4 from the untouched input.
        view.rank = 0;
    }
    space.work_slice = analyze_work_slice(space, view);
    space.first_enumeration = analyze_first_enumeration(ready, space);
    state.chunking.available = available_primary_candidates(space.work_slice);
    if (space.work_slice.primary_recipe_index >= 0) {
        build_cache_and_reference(state);
    } else {
        // Without a primary recipe there are no windows to price, so no cache is made and only the
        // reference is summed. post_loop therefore tests the cache pointer before reading its
        // counters.
        CancelPoll poll(options.cancel_callback, kSolveCancelled, CancelPoll::kSumInterval);
        pricing.reference = evaluate_ready_energy(ready, pricing.rg_find_factor, pricing.chop_level,
                                                  poll.checkpoint());
    }
    result.total_cpu_time = state.timing.elapsed_sec();

    LocalEnumerationLoop& loop = result.local_enumeration_loop;
    loop.initial_offset = options.local_enumeration_offset;
    loop.chunk_limit = options.local_enumeration_limit;
    // An option of 0 or less still allows one window. plain_loop reads this raised value, and
    // ignores it when everything is to be exhausted.
    loop.max_chunks = std::max<std::int32_t>(1, options.local_enumeration_max_chunks);
    loop.exhaust_all = options.enumeration_exhaust_all;
    if (options.mpi_dynamic_chunking) {
        result.messages.push_back(dynamic_chunking_line(options));
    }

    PrimarySliceWindowEvaluation& evaluation = result.window_evaluation;
    evaluation.recipe_index = space.work_slice.primary_recipe_index;
    // Infinite starting values let the first finite energy replace both extremes. post_loop turns
    // them into 0 when no candidate was counted.
    evaluation.local_e_min = kInfinity;
    evaluation.local_e_max = -kInfinity;
    // A stride of 0 would make a chunk's range [offset, offset + limit x 0) empty, so 1 is the
    // least.
    state.walk.stride = std::max<std::uint64_t>(1, options.local_enumeration_stride);
}

// Windows of the chunk size at the option's stride, until the window limit or the slice ends.
void plain_loop(SolveState& state, std::uint64_t offset) {
    LocalEnumerationLoop& loop = state.result.local_enumeration_loop;
    std::int32_t windows_done = 0;
    // The decode parity is carried from window to window: true before the first, then the value
    // the last window ended with.
    state.walk.parity = true;
    for (;;) {
        check_cancel(state);
        // Tested before a window is requested, so that none is taken and then left unwalked. With
        // max_chunks at 1, the second pass returns here.
        if (!state.options.enumeration_exhaust_all && windows_done >= loop.max_chunks) {
            return;
        }
        const auto next = next_window(state, offset, {.stride = state.walk.stride});
        if (!next) {
            return;
        }
        const PrimarySliceWindow& window = *next;
        evaluate_window_and_merge(state, window,
                                  {.force_nested = false,
                                   .active_stride = state.walk.stride,
                                   .suppress_progress = false});
        update_dynamic_chunk_limit(state, window.decoded_count, window.has_more);
        // Asked again because the last window returns below without reaching the check at the top;
        // a cancel raised during that window would otherwise go unnoticed.
        check_cancel(state);
        offset = window.next_offset;
        state.walk.parity = window.decode_cache_parity;
        windows_done += 1;
        if (!window.has_more) {
            return;
        }
    }
}

// Runs after solve() has settled has_more, because a failure in another process may have set it to
// true.
void copy_loop_into_reduction(SolveState& state) {
    const LocalEnumerationLoop& loop = state.result.local_enumeration_loop;
    LocalReductionSummary& reduction = state.result.local_reduction;
    reduction.rank = state.input.runtime.rank;
    reduction.world_size = std::max<std::int32_t>(1, state.input.runtime.world_size);
    reduction.primary_recipe_index = state.result.search_space.work_slice.primary_recipe_index;
    reduction.initial_offset = loop.initial_offset;
    reduction.next_offset = loop.next_offset;
    reduction.has_more = loop.has_more;
    reduction.processed_chunks = loop.processed_chunks;
    reduction.processed_candidates = loop.processed_candidates;
    reduction.exhaust_all = state.options.enumeration_exhaust_all;
}

// Under a time budget of T seconds the search returns within T + max(1 s, 10 % of T), result
// dict included: the kept entries are cut to what can be written in the time left, plus half
// of that margin for everything else that follows. Returns the bound the entries are under.
std::uint64_t trim_entries_to_the_budget(SolveState& state) {
    std::uint64_t bound = state.entries.keeper.bound_bytes();
    const std::int64_t delta = state.options.running_index_delta;
    // Without a time budget, or when memory is being saved, the keeper's own bound is the only one
    // and nothing is cut.
    if (delta >= 0 || state.options.enumeration_save_memory) {
        return bound;
    }
    const Real target = -static_cast<Real>(delta);
    const Real left = std::max<Real>(0, target - state.timing.elapsed_sec());
    // With T = 60 the margin is 6 s, so at 58 s elapsed the entries get 2 + 3 = 5 s of writing.
    // With T = 5 the margin is the 1 s minimum, and past the budget only half the margin remains.
    bound = std::min(bound, entry_bytes_written_within(left + std::max<Real>(1, target / 10) / 2));
    PrimarySliceWindowEvaluation& evaluation = state.result.window_evaluation;
    const std::size_t fit = entries_within(evaluation.entries, bound);
    // Counted before the erase, while size() still has the old number, and added to what was left
    // out earlier: 10 entries with room for 7 add 3. The entries at the front are the ones that
    // stay.
    evaluation.entries_left_out += evaluation.entries.size() - fit;
    evaluation.entries.erase(evaluation.entries.begin() + static_cast<std::ptrdiff_t>(fit),
                             evaluation.entries.end());
    return bound;
}

// Statistics, best and worst arrangements and the summary lines, once the loop has ended.
void post_loop(SolveState& state) {
    SolveResult& result = state.result;
    PrimarySliceWindowEvaluation& evaluation = result.window_evaluation;
    LocalReductionSummary& reduction = result.local_reduction;
    const std::string& prefix = state.ready.output_prefix;
    const Real reference = state.pricing.reference.total;

    if (evaluation.local_count_total == 0) {
        evaluation.local_e_min = 0;
        evaluation.local_e_max = 0;
    }
    copy_loop_into_reduction(state);
    const bool samples = evaluation.local_count_total > 0;
    result.energy_table = reduction.local_energy_table;
    result.global_count_total = result.energy_table.count;
    // The extremes come from the window evaluation when it counted candidates, and otherwise from
    // the energy table.
    if (samples) {
        reduction.has_samples = true;
        reduction.local_e_min = evaluation.local_e_min;
        reduction.local_e_max = evaluation.local_e_max;
        reduction.local_best_candidate_index = evaluation.local_best_candidate_index;
        reduction.local_worst_candidate_index = evaluation.local_worst_candidate_index;
        result.global_e_min = reduction.local_e_min;
        result.global_e_max = reduction.local_e_max;
    } else {
        result.global_e_min = result.energy_table.min_e;
        result.global_e_max = result.energy_table.max_e;
    }

    // Needs the energy table and the reduction's rank and world size, so both are filled above.
    append_summary_lines(result, state.pricing.reference, state.options);
    const std::uint64_t bound = trim_entries_to_the_budget(state);
    // Measured after the trim, so that dropped entries are not part of the size handed over.
    evaluation.entries_memory = state.entries.keeper.hand_over(entries_bytes(evaluation.entries));
    if (evaluation.entries_left_out > 0) {
        result.messages.push_back(
            entries_left_out_line(evaluation.entries.size(), evaluation.entries_left_out, bound));
    }

    // The merge tracked the first arrangement of the lowest and of the highest energy: the same
    // ones that the first entries of those energies hold when every entry is kept.
    if (result.energy_table.count > 0 && !state.options.enumeration_save_memory) {
        // The snapshots are moved out of the state, so later steps have to read result.best and
        // result.worst instead.
        if (!state.entries.best.label.empty()) {
            result.best = std::move(state.entries.best);
        }
        if (!state.entries.worst.label.empty()) {
            result.worst = std::move(state.entries.worst);
        }
    }
    if (samples) {
        result.best.energy = result.global_e_min;
        result.worst.energy = result.global_e_max;
    }
    // The counters are read before the swap stage runs, so its work is not in these lines.
    if (state.pricing.cache) {
        append_cache_lines(result.messages, state.pricing.cache->stats);
    }
    // An empty label marks a snapshot that nothing filled. The canonical arrangement then stands
    // in, with the reference energy that belongs to it.
    if (result.best.label.empty()) {
        result.best.label = prefix + "::best";
        result.best.energy = reference;
        result.best.structure = materialize_canonical_structure(state.ready);
    }
    if (result.worst.label.empty()) {
        result.worst.label = prefix + "::worst";
        result.worst.energy = reference;
        result.worst.structure = result.best.structure;
    }
    if (samples) {
        if (!result.best.structure.sites.empty()) {
            reduction.local_best_structure = result.best.structure;
            reduction.local_best_structure_present = true;
        }
        if (!result.worst.structure.sites.empty()) {
            reduction.local_worst_structure = result.worst.structure;
            reduction.local_worst_structure_present = true;
        }
    }
}

} // namespace

SolveResult solve(const SolveInput& input) {
    SolveState state(input);
    try {
        require_finite_ready_model(input.ready);
        require_finite_solve_options(input.options);
        setup(state);
        const std::uint64_t offset = state.options.local_enumeration_offset;
        // A running_index_delta of -60 means a budget of 60 s and picks the adaptive loop; a
        // saturated slice picks it even with the positive default.
        if (state.options.running_index_delta < 0 ||
            state.result.search_space.work_slice.has_saturated_jobsize) {
            adaptive_loop(state, offset);
        } else {
            plain_loop(state, offset);
        }
    } catch (...) {
        // run() calls solve() outside its own try block, so a failure here is reported to the hook
        // once, not twice.
        end_coordination_of_failed_search(input.options);
        throw;
    }
    // A true answer means work is missing from the job, so has_more is raised before post_loop
    // copies it into the reduction and the messages.
    if (input.options.loop_finished_callback && input.options.loop_finished_callback(false)) {
        state.result.local_enumeration_loop.has_more = true;
    }
    post_loop(state);
    swap_stage(state);
    state.pricing.cache.reset();
    // A member of a local object is not moved implicitly on return; without std::move the whole
    // result, entries included, would be copied.
    return std::move(state.result);
}

} // namespace orv
