/*
 * Runs the pairwise swap loop once on a chosen starting arrangement and folds its final energy
 * into the call's result. The seed is read from the options or from the best and worst
 * arrangements in the result, so those and the has_samples flag must be settled before the stage
 * starts. The report filled while choosing the seed is turned into messages after the loop, and a
 * progress event is sent on either side of the work.
 */
#include "search/driver/swap_stage.hpp"

#include "search/driver/solve_messages.hpp"
#include "search/driver/solve_progress.hpp"
#include "search/swap_loops/swap_loop.hpp"

namespace orv::solve_steps {
inline namespace driver {

namespace {

// Picks the starting sites the options ask for; a source whose sites are missing falls back to
// the canonical arrangement, never to another source.
void choose_seed(const SolveState& state, SwapLoopOptions& swap_options, SwapStageReport& report) {
    const SolveOptions& options = state.options;
    const SolveResult& result = state.result;
    const bool samples = result.local_reduction.has_samples;
    // Sites and report are set together, so the messages name the source really used. If no case
    // below calls this, the starting sites stay as constructed and the source stays none.
    const auto take = [&](const std::vector<StructureSite>& sites, SwapSeedSource source) {
        swap_options.starting_sites = sites;
        report.source = source;
        report.from_window = source != SwapSeedSource::external;
        report.from_external = source == SwapSeedSource::external;
    };
    switch (options.swap_loop_seed_source) {
    case SwapSeedSource::external:
        if (!options.swap_loop_starting_sites.empty()) {
            take(options.swap_loop_starting_sites, SwapSeedSource::external);
        }
        break;
    case SwapSeedSource::worst:
        // Without samples the result's arrangements come from no priced candidate, so the sites
        // are used only when both tests hold.
        if (samples && !result.worst.structure.sites.empty()) {
            take(result.worst.structure.sites, SwapSeedSource::worst);
        }
        break;
    case SwapSeedSource::best:
        if (samples && !result.best.structure.sites.empty()) {
            take(result.best.structure.sites, SwapSeedSource::best);
        }
        break;
    default:
        break;
    }
}

// Folds the swap loop's final energy into the result.
void take_swap_result(SolveState& state, const SwapLoopResult& swap) {
    SolveResult& result = state.result;
    LocalReductionSummary& reduction = result.local_reduction;
    // Read once here, because the branch for an empty process sets the flag itself further down.
    const bool samples = reduction.has_samples;
    const Real f = swap.final_total_energy;
    // An equal energy does not replace the enumerated best; with no samples any energy is taken.
    if (!samples || f < result.best.energy) {
        result.best.energy = f;
        result.best.label = state.ready.output_prefix + "::swap_best";
        result.best.structure = swap.final_structure;
        reduction.local_best_structure = swap.final_structure;
        reduction.local_best_structure_present = true;
        if (!samples) {
            // The swap result is then the only energy this process has seen.
            result.global_e_min = f;
            result.global_e_max = f;
            result.global_count_total = 1;
            reduction.has_samples = true;
            reduction.local_e_min = f;
            reduction.local_e_max = f;
            reduction.local_worst_structure = swap.final_structure;
            reduction.local_worst_structure_present = true;
            reduction.local_best_candidate_index = 0;
            reduction.local_worst_candidate_index = 0;
            add_energy(reduction.local_energy_table, f);
            result.energy_table = reduction.local_energy_table;
            // Every extreme already equals f, so the comparisons below would change nothing.
            return;
        }
    }
    // With samples present, the swap result moves extremes but is not counted as a candidate: with
    // a minimum of -10.0 and f = -10.5, both minima become -10.5, while global_count_total and the
    // energy table stay as they were.
    if (f < result.global_e_min) {
        result.global_e_min = f;
    }
    if (f > result.global_e_max) {
        result.global_e_max = f;
    }
    if (f < reduction.local_e_min) {
        reduction.local_e_min = f;
    }
}

} // namespace

void swap_stage(SolveState& state) {
    const SolveOptions& options = state.options;
    auto& messages = state.result.messages;
    // Tested before the options, so the line is written whatever the swap settings say.
    if (state.swap_disabled) {
        messages.emplace_back(kSwapDisabledLine);
        return;
    }
    if (!options.swap_loop_enabled || options.max_swap <= 0) {
        return;
    }
    emit_solve_progress_event(state, kStageSwapStarted, state.result.local_enumeration_loop);

    SwapLoopOptions swap_options;
    // Any mode other than first_improvement runs as best_improvement, and the report carries this
    // resolved mode.
    swap_options.mode = options.swap_loop_mode == SwapLoopMode::first_improvement
                            ? SwapLoopMode::first_improvement
                            : SwapLoopMode::best_improvement;
    swap_options.max_swap = options.max_swap;
    swap_options.rg_find_factor = state.pricing.rg_find_factor;
    swap_options.chop_level = state.pricing.chop_level;
    swap_options.cancel_callback = options.cancel_callback;
    SwapStageReport report{.mode = swap_options.mode, .max_swap = options.max_swap};
    // Must come before the loop runs, since it fills in the starting sites as well as the report.
    choose_seed(state, swap_options, report);

    // The search's cache has the canonical supercell's sites: the loop needs no build of its own.
    const SwapLoopResult swap =
        compute_swap_loop(state.ready, swap_options, state.pricing.cache.get());
    // Recorded even when the final energy does not beat the best one.
    state.result.local_reduction.local_de_min_swap = swap.de_min_swap;
    state.result.local_reduction.local_swap_count = swap.swap_count;
    take_swap_result(state, swap);

    append_swap_lines(messages, report, swap);
    emit_solve_progress_event(state, kStageSwapDone, state.result.local_enumeration_loop);
}

} // namespace driver
} // namespace orv::solve_steps
