/*
 * Merges the per-rank results of a search into one global record, either with the best and worst
 * structures or as scalars alone. Both public merges run the same template, which decides at
 * compile time whether structures are carried. Totals and energy tables are taken from every
 * input, whereas the extremes and swap figures come only from inputs that have samples. The order
 * of the inputs matters, since the first one with samples seeds the extremes and wins ties.
 */
#include "search/reductions.hpp"

#include <type_traits>

namespace orv::solve_steps {

namespace {

// A holder without a structure must not leave an earlier holder's structure behind.
void take_structure(StructureModel& target, const StructureModel& source, bool present) {
    target = present ? source : StructureModel{};
}

// One pass shared by both merges, so that their scalar fields cannot drift apart; the
// structures are carried only when both records have them.
template <typename Global, typename Local> Global combine(const std::vector<Local>& inputs) {
    constexpr bool kWithStructures = std::is_same_v<Local, LocalReductionSummary>;
    Global global;
    // Taken from the number of records handed in, not from the world size each record carries. An
    // empty list gives 0 and leaves the other fields at their defaults.
    global.world_size = static_cast<std::int32_t>(inputs.size());
    for (const Local& input : inputs) {
        // Done before the sample check, so a rank that priced nothing still adds its table, its
        // processed counts and its flags.
        merge_energy_table(global.global_energy_table, input.local_energy_table);
        global.total_processed_candidates += input.processed_candidates;
        global.total_processed_chunks += static_cast<std::uint64_t>(input.processed_chunks);
        global.any_has_more = global.any_has_more || input.has_more;
        global.any_exhaust_all = global.any_exhaust_all || input.exhaust_all;
        if (!input.has_samples) {
            continue;
        }

        global.contributing_ranks += 1;
        global.total_de_min_swap += input.local_de_min_swap;
        global.total_swap_count += input.local_swap_count;

        // The first input with samples is copied outright rather than compared, so no default
        // energy can pass for a result. If the only energy were 3, a comparison with a starting 0
        // would miss it as the minimum.
        if (!global.has_samples) {
            global.primary_recipe_index = input.primary_recipe_index;
            global.has_samples = true;
            global.global_e_min = input.local_e_min;
            global.global_e_max = input.local_e_max;
            global.which_rank_global_e_min = input.rank;
            global.which_rank_global_e_max = input.rank;
            global.global_e_min_candidate_index = input.local_best_candidate_index;
            global.global_e_max_candidate_index = input.local_worst_candidate_index;
            global.global_de_min_swap = input.local_de_min_swap;
            global.global_swap_count = input.local_swap_count;
            global.global_best_structure_present = input.local_best_structure_present;
            global.global_worst_structure_present = input.local_worst_structure_present;
            if constexpr (kWithStructures) {
                take_structure(global.global_best_structure, input.local_best_structure,
                               input.local_best_structure_present);
                take_structure(global.global_worst_structure, input.local_worst_structure,
                               input.local_worst_structure_present);
            }
            continue;
        }

        // Each later index is compared with that of the first input with samples. A single
        // mismatch clears the flag for good, but the input still takes part in the extremes.
        if (input.primary_recipe_index != global.primary_recipe_index) {
            global.primary_recipe_consistent = false;
        }
        // Strict, so the earlier input keeps a tie. With minima -3, -5, -5 from ranks 0, 1, 2 the
        // result names rank 1.
        if (input.local_e_min < global.global_e_min) {
            global.global_e_min = input.local_e_min;
            global.which_rank_global_e_min = input.rank;
            global.global_e_min_candidate_index = input.local_best_candidate_index;
            // The swap gain and swap count follow the rank that holds the minimum, unlike the
            // totals above, which sum over the ranks with samples. A new maximum leaves them
            // alone.
            global.global_de_min_swap = input.local_de_min_swap;
            global.global_swap_count = input.local_swap_count;
            global.global_best_structure_present = input.local_best_structure_present;
            if constexpr (kWithStructures) {
                take_structure(global.global_best_structure, input.local_best_structure,
                               input.local_best_structure_present);
            }
        }
        // Checked separately from the minimum, as one rank may hold both extremes.
        if (input.local_e_max > global.global_e_max) {
            global.global_e_max = input.local_e_max;
            global.which_rank_global_e_max = input.rank;
            global.global_e_max_candidate_index = input.local_worst_candidate_index;
            global.global_worst_structure_present = input.local_worst_structure_present;
            if constexpr (kWithStructures) {
                take_structure(global.global_worst_structure, input.local_worst_structure,
                               input.local_worst_structure_present);
            }
        }
    }
    return global;
}

} // namespace

// Copies everything except the two structures. The presence flags are kept, so a merge of scalars
// can still tell whether the winning rank holds a structure. A field added to the summary has to
// be copied here too, or the scalar merge will see its default.
LocalReductionScalars extract_local_reduction_scalars(const LocalReductionSummary& summary) {
    LocalReductionScalars scalars;
    scalars.rank = summary.rank;
    scalars.world_size = summary.world_size;
    scalars.primary_recipe_index = summary.primary_recipe_index;
    scalars.processed_chunks = summary.processed_chunks;
    scalars.processed_candidates = summary.processed_candidates;
    scalars.initial_offset = summary.initial_offset;
    scalars.next_offset = summary.next_offset;
    scalars.has_more = summary.has_more;
    scalars.exhaust_all = summary.exhaust_all;
    scalars.has_samples = summary.has_samples;
    scalars.local_e_min = summary.local_e_min;
    scalars.local_e_max = summary.local_e_max;
    scalars.local_best_candidate_index = summary.local_best_candidate_index;
    scalars.local_worst_candidate_index = summary.local_worst_candidate_index;
    scalars.local_de_min_swap = summary.local_de_min_swap;
    scalars.local_swap_count = summary.local_swap_count;
    scalars.local_best_structure_present = summary.local_best_structure_present;
    scalars.local_worst_structure_present = summary.local_worst_structure_present;
    scalars.local_energy_table = summary.local_energy_table;
    return scalars;
}

GlobalReductionScalars
combine_local_reduction_scalars(const std::vector<LocalReductionScalars>& inputs) {
    // The scalar input type switches the structure copies off at compile time, so these records
    // need no structure members.
    return combine<GlobalReductionScalars>(inputs);
}

GlobalReductionSummary combine_local_reductions(const std::vector<LocalReductionSummary>& inputs) {
    return combine<GlobalReductionSummary>(inputs);
}

} // namespace orv::solve_steps
