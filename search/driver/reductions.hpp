/*
 * Defines what one process reports and what the merged result holds, each as a scalar record with
 * a derived record that adds the structures. The scalars can thus be extracted and combined alone,
 * without carrying the structures, and both merges give the same scalar fields.
 */
#pragma once

// Merging of the per-process search summaries of an MPI job into one global result.

#include <cstdint>
#include <vector>

#include "model/records.hpp"
#include "search/enumerate/energy_table.hpp"

namespace orv {

namespace solve_steps {
inline namespace driver {

// The energies, candidate indices, swap fields and recipe index count in a merge only when
// has_samples is set; the totals, flags and table count regardless.
struct LocalReductionScalars {
    std::int32_t rank = 0;
    std::int32_t world_size = 1;
    std::int32_t primary_recipe_index = -1;
    std::int32_t processed_chunks = 0;
    std::uint64_t processed_candidates = 0;
    std::uint64_t initial_offset = 0;
    std::uint64_t next_offset = 0;
    bool has_more = false;
    bool exhaust_all = false;
    bool has_samples = false;
    Real local_e_min = 0;
    Real local_e_max = 0;
    std::uint64_t local_best_candidate_index = 0;
    std::uint64_t local_worst_candidate_index = 0;
    Real local_de_min_swap = 0;
    std::int32_t local_swap_count = 0;
    bool local_best_structure_present = false;
    bool local_worst_structure_present = false;
    EnergyTableStats local_energy_table;
};

struct GlobalReductionScalars {
    // The number of inputs merged, not a copy of their own world_size.
    std::int32_t world_size = 0;
    // Counts the inputs that had samples, so it can be smaller than world_size.
    std::int32_t contributing_ranks = 0;
    std::uint64_t total_processed_candidates = 0;
    std::uint64_t total_processed_chunks = 0;
    bool any_has_more = false;
    bool any_exhaust_all = false;
    bool has_samples = false;
    Real global_e_min = 0;
    Real global_e_max = 0;
    // Both ranks stay -1 when no input had samples.
    std::int32_t which_rank_global_e_min = -1;
    std::int32_t which_rank_global_e_max = -1;
    std::uint64_t global_e_min_candidate_index = 0;
    std::uint64_t global_e_max_candidate_index = 0;
    // The swap values of the input with the lowest energy; the totals below are sums over the
    // inputs with samples.
    Real global_de_min_swap = 0;
    std::int32_t global_swap_count = 0;
    Real total_de_min_swap = 0;
    std::int32_t total_swap_count = 0;
    bool global_best_structure_present = false;
    bool global_worst_structure_present = false;
    std::int32_t primary_recipe_index = -1;
    // Compared with the first input that had samples, so it stays true with one contributor or
    // none.
    bool primary_recipe_consistent = true;
    EnergyTableStats global_energy_table;
};

// The full records are their scalars plus the two structures; the dictionaries put the
// structures back between the swap fields and the present flags.
struct GlobalReductionSummary : GlobalReductionScalars {
    StructureModel global_best_structure;
    StructureModel global_worst_structure;
};

} // namespace driver
} // namespace solve_steps

// Declared in orv itself, outside solve_steps, which is why that namespace is closed above and
// opened again below.
struct LocalReductionSummary : solve_steps::LocalReductionScalars {
    StructureModel local_best_structure;
    StructureModel local_worst_structure;
};

namespace solve_steps {
inline namespace driver {

LocalReductionScalars extract_local_reduction_scalars(const LocalReductionSummary& summary);
GlobalReductionScalars
combine_local_reduction_scalars(const std::vector<LocalReductionScalars>& inputs);
GlobalReductionSummary combine_local_reductions(const std::vector<LocalReductionSummary>& inputs);

} // namespace driver
} // namespace solve_steps

} // namespace orv
