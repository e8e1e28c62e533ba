/*
 * Folds the summaries of several processes into one, in list order. A single template does the
 * scalar work for both public merges and notes which inputs hold the lowest and highest energy;
 * the full merge then uses those positions to copy just two structures. Totals and flags are
 * gathered from each input, extremes only from inputs that have samples.
 */
#include "search/driver/reductions.hpp"

#include <cstddef>

namespace orv::solve_steps {
inline namespace driver {

namespace {

// Positions in the input list of the records that hold the global extremes.
struct Holders {
    // These are list positions, not ranks, as the list need not be ordered by rank. They mean
    // nothing until an input with samples has been seen.
    std::size_t lowest = 0;
    std::size_t highest = 0;
};

// The fields are taken together from one record, so that the swap results and the structure flag
// describe the same candidate as the energy.
void take_lowest(GlobalReductionScalars& global, const LocalReductionScalars& input) {
    global.global_e_min = input.local_e_min;
    global.which_rank_global_e_min = input.rank;
    global.global_e_min_candidate_index = input.local_best_candidate_index;
    global.global_de_min_swap = input.local_de_min_swap;
    global.global_swap_count = input.local_swap_count;
    global.global_best_structure_present = input.local_best_structure_present;
}

void take_highest(GlobalReductionScalars& global, const LocalReductionScalars& input) {
    global.global_e_max = input.local_e_max;
    global.which_rank_global_e_max = input.rank;
    global.global_e_max_candidate_index = input.local_worst_candidate_index;
    global.global_worst_structure_present = input.local_worst_structure_present;
}

// One pass for both merges, so that their scalar fields cannot drift apart. The first input
// with samples takes both extremes; later ones only when strictly better, so ties stay with
// the earlier input.
template <typename Local>
GlobalReductionScalars combine_scalars(const std::vector<Local>& inputs, Holders& holders) {
    GlobalReductionScalars global;
    global.world_size = static_cast<std::int32_t>(inputs.size());
    for (std::size_t position = 0; position < inputs.size(); ++position) {
        // Binds to the scalar base of either input type, so the structures of a full summary are
        // not copied here.
        const LocalReductionScalars& input = inputs[position];
        merge_energy_table(global.global_energy_table, input.local_energy_table);
        global.total_processed_candidates += input.processed_candidates;
        global.total_processed_chunks += static_cast<std::uint64_t>(input.processed_chunks);
        global.any_has_more = global.any_has_more || input.has_more;
        global.any_exhaust_all = global.any_exhaust_all || input.exhaust_all;
        // An input without samples has already added its table, counts and flags; its energies are
        // skipped, since their default of 0 could pass for a real minimum.
        if (!input.has_samples) {
            continue;
        }

        global.contributing_ranks += 1;
        global.total_de_min_swap += input.local_de_min_swap;
        global.total_swap_count += input.local_swap_count;

        // Read before has_samples is set below. Without it the first energy would be compared with
        // the default 0, and a positive minimum would never be taken.
        const bool first = !global.has_samples;
        if (first) {
            global.primary_recipe_index = input.primary_recipe_index;
            global.has_samples = true;
        } else if (input.primary_recipe_index != global.primary_recipe_index) {
            global.primary_recipe_consistent = false;
        }
        // With minima of -3, -5 and -5, the second input ends up as the holder.
        if (first || input.local_e_min < global.global_e_min) {
            take_lowest(global, input);
            holders.lowest = position;
        }
        if (first || input.local_e_max > global.global_e_max) {
            take_highest(global, input);
            holders.highest = position;
        }
    }
    return global;
}

} // namespace

LocalReductionScalars extract_local_reduction_scalars(const LocalReductionSummary& summary) {
    return static_cast<const LocalReductionScalars&>(summary);
}

GlobalReductionScalars
combine_local_reduction_scalars(const std::vector<LocalReductionScalars>& inputs) {
    Holders holders;
    return combine_scalars(inputs, holders);
}

// A holder without a structure leaves the default one, not an earlier holder's.
GlobalReductionSummary combine_local_reductions(const std::vector<LocalReductionSummary>& inputs) {
    Holders holders;
    GlobalReductionSummary global;
    // Assigns the scalar part alone; the two structures keep their defaults until the flags below
    // call for a copy.
    static_cast<GlobalReductionScalars&>(global) = combine_scalars(inputs, holders);
    // The flag can be set only by an input that took the extreme, so the position is valid here,
    // and an empty list is never indexed.
    if (global.global_best_structure_present) {
        global.global_best_structure = inputs[holders.lowest].local_best_structure;
    }
    if (global.global_worst_structure_present) {
        global.global_worst_structure = inputs[holders.highest].local_worst_structure;
    }
    return global;
}

} // namespace driver
} // namespace orv::solve_steps
