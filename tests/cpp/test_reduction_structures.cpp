/*
 * Merges small hand-built summaries and checks that the best and worst structures in the result
 * belong to the inputs that hold the winning energies. A summary is built in steps: sampled sets
 * the rank and the two extremes, then with_best and with_worst attach structures whose titles tell
 * afterwards which input they came from. The last test leaves the merge aside and follows each
 * scalar through the extract.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "search/driver/reductions.hpp"

// Which input's structures the full merge carries, and what the scalar extract copies.

namespace {

using orv::LocalReductionSummary;
using orv::Real;
using orv::solve_steps::LocalReductionScalars;
// The coordinates flag, lattice and site list all differ from a default structure, so a reset that
// missed one of them shows up in expect_default_structure.
orv::StructureModel titled(const std::string& title) {
    orv::StructureModel s;
    s.title = title;
    s.lattice.a = {1, 0, 0};
    s.sites.push_back({title, 0, 0, 0, 1});
    s.fractional_coordinates = false;
    return s;
}

// Both presence flags stay unset, so without a later with_best or with_worst this is a rank that
// has energies but no structure to offer.
LocalReductionSummary sampled(std::int32_t rank, Real e_min, Real e_max) {
    LocalReductionSummary s;
    s.rank = rank;
    s.has_samples = true;
    s.local_e_min = e_min;
    s.local_e_max = e_max;
    return s;
}

// Sets the structure and its flag together, because the merge result reports presence apart from
// the content.
void with_best(LocalReductionSummary& s, const std::string& title) {
    s.local_best_structure = titled(title);
    s.local_best_structure_present = true;
}

void with_worst(LocalReductionSummary& s, const std::string& title) {
    s.local_worst_structure = titled(title);
    s.local_worst_structure_present = true;
}

void expect_default_structure(const orv::StructureModel& s) {
    EXPECT_EQ(s.title, "");
    EXPECT_EQ(s.lattice.a, (std::array<Real, 3>{0, 0, 0}));
    EXPECT_TRUE(s.sites.empty());
    EXPECT_TRUE(s.fractional_coordinates);
}

TEST(ReductionStructures, HolderWithoutStructureResetsAnEarlierOne) {
    auto first = sampled(0, -1, 1);
    with_best(first, "first best");
    with_worst(first, "first worst");
    auto second = sampled(1, -2, 2); // new extremes, neither structure present
    const auto global = orv::solve_steps::combine_local_reductions({first, second});
    // The second input wins both extremes, -2 below -1 and 2 above 1, so the structures taken from
    // the first no longer match the energies and must be gone.
    EXPECT_FALSE(global.global_best_structure_present);
    EXPECT_FALSE(global.global_worst_structure_present);
    expect_default_structure(global.global_best_structure);
    expect_default_structure(global.global_worst_structure);
}

TEST(ReductionStructures, StructuresFollowTheirHolders) {
    auto first = sampled(0, -1, 1);
    with_best(first, "first best");
    with_worst(first, "first worst");
    // Equal extremes, later in the list: neither -1 nor 1 replaces what the first input holds. The
    // third input then wins the maximum with 3 but not the minimum with 0, so the two structures
    // come from different inputs.
    auto tie = sampled(1, -1, 1);
    with_best(tie, "tie best");
    with_worst(tie, "tie worst");
    auto higher = sampled(2, 0, 3);
    with_best(higher, "higher best");
    with_worst(higher, "higher worst");
    const auto global = orv::solve_steps::combine_local_reductions({first, tie, higher});
    EXPECT_EQ(global.global_best_structure.title, "first best");
    EXPECT_EQ(global.global_worst_structure.title, "higher worst");
    ASSERT_EQ(global.global_worst_structure.sites.size(), 1u);
    EXPECT_EQ(global.global_worst_structure.sites[0].kind, "higher worst");
    EXPECT_FALSE(global.global_worst_structure.fractional_coordinates);
}

TEST(ReductionStructures, UnsampledInputsGiveNoStructures) {
    // Has structures and their flags but no samples, so it must not become a holder.
    LocalReductionSummary unsampled;
    with_best(unsampled, "unsampled best");
    with_worst(unsampled, "unsampled worst");
    auto holder = sampled(1, -1, 1);
    with_worst(holder, "holder worst");
    const auto global = orv::solve_steps::combine_local_reductions({unsampled, holder});
    EXPECT_FALSE(global.global_best_structure_present);
    expect_default_structure(global.global_best_structure);
    EXPECT_EQ(global.global_worst_structure.title, "holder worst");
}

TEST(ReductionScalars, ExtractCopiesEveryScalarField) {
    // The numbers differ from field to field, so two fields swapped in the extract cannot pass
    // unnoticed.
    LocalReductionSummary s;
    s.rank = 2;
    s.world_size = 4;
    s.primary_recipe_index = 3;
    s.processed_chunks = 5;
    s.processed_candidates = 6;
    s.initial_offset = 7;
    s.next_offset = 8;
    s.has_more = true;
    s.has_samples = true;
    s.local_e_min = -9;
    s.local_e_max = 10;
    s.local_best_candidate_index = 11;
    s.local_worst_candidate_index = 12;
    s.local_de_min_swap = -13;
    s.local_swap_count = 14;
    s.local_energy_table = {15, 16, 17, 18, 19};
    // Just the worst structure is attached, which makes the two presence flags differ. The flag
    // goes into the extract while the structure stays behind.
    with_worst(s, "kept out");
    const auto x = orv::solve_steps::extract_local_reduction_scalars(s);
    EXPECT_EQ(x.rank, 2);
    EXPECT_EQ(x.world_size, 4);
    EXPECT_EQ(x.primary_recipe_index, 3);
    EXPECT_EQ(x.processed_chunks, 5);
    EXPECT_EQ(x.processed_candidates, 6u);
    EXPECT_EQ(x.initial_offset, 7u);
    EXPECT_EQ(x.next_offset, 8u);
    EXPECT_TRUE(x.has_more);
    EXPECT_FALSE(x.exhaust_all);
    EXPECT_TRUE(x.has_samples);
    EXPECT_EQ(x.local_e_min, -9);
    EXPECT_EQ(x.local_e_max, 10);
    EXPECT_EQ(x.local_best_candidate_index, 11u);
    EXPECT_EQ(x.local_worst_candidate_index, 12u);
    EXPECT_EQ(x.local_de_min_swap, -13);
    EXPECT_EQ(x.local_swap_count, 14);
    EXPECT_FALSE(x.local_best_structure_present);
    EXPECT_TRUE(x.local_worst_structure_present);
    EXPECT_EQ(x.local_energy_table.count, 15u);
    EXPECT_EQ(x.local_energy_table.sum_e, 16);
    EXPECT_EQ(x.local_energy_table.sum_e2, 17);
    EXPECT_EQ(x.local_energy_table.min_e, 18);
    EXPECT_EQ(x.local_energy_table.max_e, 19);
}

} // namespace
