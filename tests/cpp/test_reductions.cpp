/*
 * Merges lists of per-rank summaries in two ways and compares both results with one expectation
 * worked out by hand. A case's scalars are first widened to full summaries and merged by
 * combine_local_reductions; the same summaries then go through extract_local_reduction_scalars and
 * combine_local_reduction_scalars. Both merges, and the extract between them, therefore have to
 * agree on each compared field. The order of the inputs is part of a case, since ties and the
 * primary recipe are settled by who comes first.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "search/driver/reductions.hpp"
#include "search_fixtures.hpp"

namespace {

using orv::EnergyTableStats;
using orv::LocalReductionSummary;
using orv::Real;
using orv::solve_steps::GlobalReductionScalars;
using orv::solve_steps::LocalReductionScalars;

// Every energy below is a short binary fraction, so sums are exact and compared with ==.
struct ReductionCase {
    // Also becomes the GoogleTest parameter name, so it has to be unique within the suite and free
    // of spaces and punctuation.
    const char* name;
    // Listed in merge order, which need not be rank order: the tie case puts rank 3 before rank 1
    // to show that the position decides and not the lower rank. A field left out of an initializer
    // keeps its default, so an input that does not mention has_samples is an unsampled one.
    std::vector<LocalReductionScalars> inputs;
    // A field left out here is still compared, with its default as the expected value. NoInputs
    // uses this for the whole record: merging an empty list must give nothing but defaults. When a
    // default in GlobalReductionScalars changes, the cases that omit that field change their
    // meaning with it.
    GlobalReductionScalars expected;
};

// The first part takes over the scalars, the other two are the best and worst structures, left at
// their defaults. The presence flags are among the scalars and arrive as the case set them, so an
// input can claim a structure while carrying an empty one. That is enough here, where flags are
// compared and structure contents are not.
LocalReductionSummary as_summary(const LocalReductionScalars& x) {
    return {x, {}, {}};
}

// A template because one comparison has to serve the results of both merges, which need nothing in
// common here beyond these field names. The checks are EXPECT and not ASSERT, so a failing case
// reports all its differing fields in one run. A scalar newly added to the merge result has to be
// added here as well, or neither merge is tested for it.
template <typename Global>
void expect_scalars(const Global& got, const GlobalReductionScalars& want) {
    // Counts the inputs, sampled or not. Two inputs that each report a world size of 8 still give
    // 2.
    EXPECT_EQ(got.world_size, want.world_size);
    // Counts sampled inputs alone: one unsampled input followed by three sampled ones gives a
    // world size of 4 and 3 contributing ranks.
    EXPECT_EQ(got.contributing_ranks, want.contributing_ranks);
    // The work totals include unsampled inputs, because a rank can process candidates without
    // getting a sample. In UnsampledInputGivesStatisticsAndCountsOnly the candidates are 7 + 5 =
    // 12 and the chunks 4 + 1 = 5, although the first input has no samples.
    EXPECT_EQ(got.total_processed_candidates, want.total_processed_candidates);
    EXPECT_EQ(got.total_processed_chunks, want.total_processed_chunks);
    // One input with the flag is enough, and it need not be sampled. In the same case has_more
    // comes from the unsampled rank 0 and exhaust_all from the sampled rank 1, and both end up
    // true in the result.
    EXPECT_EQ(got.any_has_more, want.any_has_more);
    EXPECT_EQ(got.any_exhaust_all, want.any_exhaust_all);
    EXPECT_EQ(got.has_samples, want.has_samples);
    // Minimum and maximum are decided separately, each moving on a strict improvement. In
    // ExtremesMoveOnlyWhenStrictlyBetter the minima -1, -1, -1.5 end at the third input, while the
    // maxima 1, 2, 2 end at the second, because the third merely equals it. Energies of unsampled
    // inputs stay out, so the -100 and 100 of such an input leave -2 and 0.5 standing.
    EXPECT_EQ(got.global_e_min, want.global_e_min);
    EXPECT_EQ(got.global_e_max, want.global_e_max);
    // The rank the holder reports, not its place in the list: a holder at position 0 that calls
    // itself rank 5 gives 5. With no sampled input there is no holder and the field keeps its
    // default.
    EXPECT_EQ(got.which_rank_global_e_min, want.which_rank_global_e_min);
    EXPECT_EQ(got.which_rank_global_e_max, want.which_rank_global_e_max);
    // The candidate index has to come from the same input as the extreme, otherwise it would name
    // a candidate of another rank. With the minimum at rank 2 and the maximum at rank 1, the
    // strict-improvement case expects 5, the third input's best, and 4, the second input's worst.
    EXPECT_EQ(got.global_e_min_candidate_index, want.global_e_min_candidate_index);
    EXPECT_EQ(got.global_e_max_candidate_index, want.global_e_max_candidate_index);
    // These two swap results belong to the holder of the minimum energy and are not a minimum of
    // their own. In PrimaryRecipeOfTheFirstSampledInput the swap energies are -0.5, -0.25 and -1;
    // the lowest energy, -3, sits at rank 2, so -0.25 is expected with that rank's swap count of
    // 2, even though -1 is lower.
    EXPECT_EQ(got.global_de_min_swap, want.global_de_min_swap);
    EXPECT_EQ(got.global_swap_count, want.global_swap_count);
    // Sums over the sampled inputs, whoever holds the extremes. The same three inputs give -0.5 -
    // 0.25 - 1 = -1.75 and 1 + 2 + 3 = 6 swaps. An unsampled input adds nothing: its -9 and 9 are
    // absent from the -0.125 and 1 expected in the case that has them.
    EXPECT_EQ(got.total_de_min_swap, want.total_de_min_swap);
    EXPECT_EQ(got.total_swap_count, want.total_swap_count);
    // Each flag describes the current holder and is not gathered over all inputs. When a new
    // extreme comes from an input without a structure, the flag goes back to false, although an
    // earlier input had one. Best and worst are independent: in the strict-improvement case the
    // best flag comes from rank 2 and the worst flag from rank 1.
    EXPECT_EQ(got.global_best_structure_present, want.global_best_structure_present);
    EXPECT_EQ(got.global_worst_structure_present, want.global_worst_structure_present);
    // Taken from the first sampled input. With 7 from an unsampled input and then 0, 0, 1 from
    // sampled ones, the result is 0.
    EXPECT_EQ(got.primary_recipe_index, want.primary_recipe_index);
    // Turns false once a later sampled input names a different recipe than the first, as the 1
    // after 0, 0 does. The merge goes on regardless and still takes that input's energies into
    // account.
    EXPECT_EQ(got.primary_recipe_consistent, want.primary_recipe_consistent);
    // The table follows a rule of its own: unsampled inputs take part as long as their table has
    // entries. Counts, sums and sums of squares add up and the extremes widen, so {3, -6, 14, -3,
    // -1} and {2, -1.5, 4.25, -2, 0.5} give {5, -7.5, 18.25, -3, 0.5}. The table's minimum of -3
    // may therefore lie below the global minimum energy, which is -2 in that case.
    orv_test::expect_same_table(got.global_energy_table, want.global_energy_table);
}

// Holds no state of its own; each test instance gets one case through GetParam.
class Reduction : public ::testing::TestWithParam<ReductionCase> {};

// One expectation for both merges is the point of this test: if the rules of one merge change and
// the other is left alone, one of the two labelled comparisons fails and names the merge that
// differs.
TEST_P(Reduction, BothMergesGiveTheExpectedScalars) {
    const auto& c = GetParam();
    std::vector<LocalReductionSummary> summaries;
    // Built once and used twice, so the full merge and the extract start from the same data.
    for (const auto& input : c.inputs) {
        summaries.push_back(as_summary(input));
    }
    {
        // The braces end this label before the next one is set. Without them a failure in the
        // scalar merge would carry both labels.
        SCOPED_TRACE("full merge");
        expect_scalars(orv::solve_steps::combine_local_reductions(summaries), c.expected);
    }
    std::vector<LocalReductionScalars> scalars;
    for (const auto& summary : summaries) {
        // Goes through the extract and does not pass the case's inputs directly, so a scalar lost
        // or mixed up on the way surfaces as a mismatch in the second comparison.
        scalars.push_back(orv::solve_steps::extract_local_reduction_scalars(summary));
    }
    SCOPED_TRACE("scalar merge");
    expect_scalars(orv::solve_steps::combine_local_reduction_scalars(scalars), c.expected);
}

// Each case isolates one rule of the merge: the empty list, ties, separate extremes, unsampled
// inputs, the primary recipe, the reported rank, cleared structure flags and a list without
// samples. Tables are written as count, sum, sum of squares, minimum, maximum. When changing an
// input, recompute the dependent totals too: tables {2, 0, 2, -1, 1} and {2, 0, 8, -2, 2} must
// give {4, 0, 10, -2, 2}.
INSTANTIATE_TEST_SUITE_P(
    Inputs, Reduction,
    ::testing::Values(
        ReductionCase{"NoInputs", {}, {}},
        // Equal extremes: the first input in list order holds both, with its swap results.
        ReductionCase{"TieKeepsTheEarlierInput",
                      {
                          {.rank = 3,
                           .primary_recipe_index = 0,
                           .processed_chunks = 1,
                           .processed_candidates = 10,
                           .has_samples = true,
                           .local_e_min = -5,
                           .local_e_max = -1,
                           .local_best_candidate_index = 11,
                           .local_worst_candidate_index = 12,
                           .local_de_min_swap = -0.5L,
                           .local_swap_count = 2,
                           .local_best_structure_present = true,
                           .local_worst_structure_present = true,
                           .local_energy_table = {10, -30, 100, -5, -1}},
                          {.rank = 1,
                           .primary_recipe_index = 0,
                           .processed_chunks = 2,
                           .processed_candidates = 20,
                           .has_samples = true,
                           .local_e_min = -5,
                           .local_e_max = -1,
                           .local_best_candidate_index = 21,
                           .local_worst_candidate_index = 22,
                           .local_de_min_swap = -0.25L,
                           .local_swap_count = 4,
                           .local_best_structure_present = false,
                           .local_worst_structure_present = false,
                           .local_energy_table = {20, -60, 200, -5, -1}},
                      },
                      {.world_size = 2,
                       .contributing_ranks = 2,
                       .total_processed_candidates = 30,
                       .total_processed_chunks = 3,
                       .has_samples = true,
                       .global_e_min = -5,
                       .global_e_max = -1,
                       .which_rank_global_e_min = 3,
                       .which_rank_global_e_max = 3,
                       .global_e_min_candidate_index = 11,
                       .global_e_max_candidate_index = 12,
                       .global_de_min_swap = -0.5L,
                       .global_swap_count = 2,
                       .total_de_min_swap = -0.75L,
                       .total_swap_count = 6,
                       .global_best_structure_present = true,
                       .global_worst_structure_present = true,
                       .primary_recipe_index = 0,
                       .global_energy_table = {30, -90, 300, -5, -1}}},
        // A tie on one extreme and a strict improvement on the other are decided apart.
        ReductionCase{"ExtremesMoveOnlyWhenStrictlyBetter",
                      {
                          {.rank = 0,
                           .has_samples = true,
                           .local_e_min = -1,
                           .local_e_max = 1,
                           .local_best_candidate_index = 1,
                           .local_worst_candidate_index = 2,
                           .local_de_min_swap = -0.5L,
                           .local_swap_count = 1,
                           .local_energy_table = {2, 0, 2, -1, 1}},
                          {.rank = 1,
                           .has_samples = true,
                           .local_e_min = -1,
                           .local_e_max = 2,
                           .local_best_candidate_index = 3,
                           .local_worst_candidate_index = 4,
                           .local_de_min_swap = -0.25L,
                           .local_swap_count = 2,
                           .local_worst_structure_present = true,
                           .local_energy_table = {2, 1, 5, -1, 2}},
                          {.rank = 2,
                           .has_samples = true,
                           .local_e_min = -1.5L,
                           .local_e_max = 2,
                           .local_best_candidate_index = 5,
                           .local_worst_candidate_index = 6,
                           .local_de_min_swap = -0.125L,
                           .local_swap_count = 3,
                           .local_best_structure_present = true,
                           .local_energy_table = {2, 0.5L, 6.25L, -1.5L, 2}},
                      },
                      {.world_size = 3,
                       .contributing_ranks = 3,
                       .has_samples = true,
                       .global_e_min = -1.5L,
                       .global_e_max = 2,
                       .which_rank_global_e_min = 2,
                       .which_rank_global_e_max = 1,
                       .global_e_min_candidate_index = 5,
                       .global_e_max_candidate_index = 4,
                       .global_de_min_swap = -0.125L,
                       .global_swap_count = 3,
                       .total_de_min_swap = -0.875L,
                       .total_swap_count = 6,
                       .global_best_structure_present = true,
                       .global_worst_structure_present = true,
                       .global_energy_table = {6, 1.5L, 13.25L, -1.5L, 2}}},
        // The unsampled input's table is copied whole first; its energies and swap results
        // stay out.
        ReductionCase{"UnsampledInputGivesStatisticsAndCountsOnly",
                      {
                          {.rank = 0,
                           .primary_recipe_index = 2,
                           .processed_chunks = 4,
                           .processed_candidates = 7,
                           .has_more = true,
                           .local_e_min = -100,
                           .local_e_max = 100,
                           .local_best_candidate_index = 99,
                           .local_worst_candidate_index = 98,
                           .local_de_min_swap = -9,
                           .local_swap_count = 9,
                           .local_best_structure_present = true,
                           .local_worst_structure_present = true,
                           .local_energy_table = {3, -6, 14, -3, -1}},
                          {.rank = 1,
                           .primary_recipe_index = 0,
                           .processed_chunks = 1,
                           .processed_candidates = 5,
                           .exhaust_all = true,
                           .has_samples = true,
                           .local_e_min = -2,
                           .local_e_max = 0.5L,
                           .local_best_candidate_index = 4,
                           .local_worst_candidate_index = 5,
                           .local_de_min_swap = -0.125L,
                           .local_swap_count = 1,
                           .local_worst_structure_present = true,
                           .local_energy_table = {2, -1.5L, 4.25L, -2, 0.5L}},
                      },
                      {.world_size = 2,
                       .contributing_ranks = 1,
                       .total_processed_candidates = 12,
                       .total_processed_chunks = 5,
                       .any_has_more = true,
                       .any_exhaust_all = true,
                       .has_samples = true,
                       .global_e_min = -2,
                       .global_e_max = 0.5L,
                       .which_rank_global_e_min = 1,
                       .which_rank_global_e_max = 1,
                       .global_e_min_candidate_index = 4,
                       .global_e_max_candidate_index = 5,
                       .global_de_min_swap = -0.125L,
                       .global_swap_count = 1,
                       .total_de_min_swap = -0.125L,
                       .total_swap_count = 1,
                       .global_worst_structure_present = true,
                       .primary_recipe_index = 0,
                       .global_energy_table = {5, -7.5L, 18.25L, -3, 0.5L}}},
        // Primary recipes 0, 0, 1 among sampled inputs; the unsampled 7 in front is ignored.
        ReductionCase{"PrimaryRecipeOfTheFirstSampledInput",
                      {
                          {.rank = 0,
                           .primary_recipe_index = 7,
                           .processed_chunks = 1,
                           .processed_candidates = 3,
                           .local_energy_table = {}},
                          {.rank = 1,
                           .primary_recipe_index = 0,
                           .has_samples = true,
                           .local_e_min = -1,
                           .local_e_max = -1,
                           .local_best_candidate_index = 11,
                           .local_worst_candidate_index = 12,
                           .local_de_min_swap = -0.5L,
                           .local_swap_count = 1,
                           .local_best_structure_present = true,
                           .local_worst_structure_present = true,
                           .local_energy_table = {1, -1, 1, -1, -1}},
                          {.rank = 2,
                           .primary_recipe_index = 0,
                           .has_samples = true,
                           .local_e_min = -3,
                           .local_e_max = -0.5L,
                           .local_best_candidate_index = 21,
                           .local_worst_candidate_index = 22,
                           .local_de_min_swap = -0.25L,
                           .local_swap_count = 2,
                           .local_best_structure_present = true,
                           .local_energy_table = {2, -3.5L, 9.25L, -3, -0.5L}},
                          {.rank = 3,
                           .primary_recipe_index = 1,
                           .has_samples = true,
                           .local_e_min = -2,
                           .local_e_max = 1,
                           .local_best_candidate_index = 31,
                           .local_worst_candidate_index = 32,
                           .local_de_min_swap = -1,
                           .local_swap_count = 3,
                           .local_worst_structure_present = true,
                           .local_energy_table = {2, -1, 5, -2, 1}},
                      },
                      {.world_size = 4,
                       .contributing_ranks = 3,
                       .total_processed_candidates = 3,
                       .total_processed_chunks = 1,
                       .has_samples = true,
                       .global_e_min = -3,
                       .global_e_max = 1,
                       .which_rank_global_e_min = 2,
                       .which_rank_global_e_max = 3,
                       .global_e_min_candidate_index = 21,
                       .global_e_max_candidate_index = 32,
                       .global_de_min_swap = -0.25L,
                       .global_swap_count = 2,
                       .total_de_min_swap = -1.75L,
                       .total_swap_count = 6,
                       .global_best_structure_present = true,
                       .global_worst_structure_present = true,
                       .primary_recipe_index = 0,
                       .primary_recipe_consistent = false,
                       .global_energy_table = {5, -5.5L, 15.25L, -3, 1}}},
        // The result's world size counts inputs, not the world size they report.
        ReductionCase{"OnlySampledInputAtTheFrontReportsItsRank",
                      {
                          {.rank = 5,
                           .world_size = 8,
                           .primary_recipe_index = 1,
                           .has_samples = true,
                           .local_e_min = -4,
                           .local_e_max = -2,
                           .local_best_candidate_index = 7,
                           .local_worst_candidate_index = 8,
                           .local_best_structure_present = true,
                           .local_worst_structure_present = true,
                           .local_energy_table = {2, -6, 20, -4, -2}},
                          {.rank = 0,
                           .world_size = 8,
                           .local_e_min = -10,
                           .local_e_max = 10,
                           .local_energy_table = {}},
                      },
                      {.world_size = 2,
                       .contributing_ranks = 1,
                       .has_samples = true,
                       .global_e_min = -4,
                       .global_e_max = -2,
                       .which_rank_global_e_min = 5,
                       .which_rank_global_e_max = 5,
                       .global_e_min_candidate_index = 7,
                       .global_e_max_candidate_index = 8,
                       .global_best_structure_present = true,
                       .global_worst_structure_present = true,
                       .primary_recipe_index = 1,
                       .global_energy_table = {2, -6, 20, -4, -2}}},
        ReductionCase{"NewExtremesWithoutStructuresClearTheFlags",
                      {
                          {.rank = 0,
                           .has_samples = true,
                           .local_e_min = -1,
                           .local_e_max = 1,
                           .local_best_candidate_index = 1,
                           .local_worst_candidate_index = 2,
                           .local_de_min_swap = -0.5L,
                           .local_swap_count = 3,
                           .local_best_structure_present = true,
                           .local_worst_structure_present = true,
                           .local_energy_table = {2, 0, 2, -1, 1}},
                          {.rank = 1,
                           .has_samples = true,
                           .local_e_min = -2,
                           .local_e_max = 2,
                           .local_best_candidate_index = 3,
                           .local_worst_candidate_index = 4,
                           .local_de_min_swap = -0.25L,
                           .local_swap_count = 1,
                           .local_energy_table = {2, 0, 8, -2, 2}},
                      },
                      {.world_size = 2,
                       .contributing_ranks = 2,
                       .has_samples = true,
                       .global_e_min = -2,
                       .global_e_max = 2,
                       .which_rank_global_e_min = 1,
                       .which_rank_global_e_max = 1,
                       .global_e_min_candidate_index = 3,
                       .global_e_max_candidate_index = 4,
                       .global_de_min_swap = -0.25L,
                       .global_swap_count = 1,
                       .total_de_min_swap = -0.75L,
                       .total_swap_count = 4,
                       .global_energy_table = {4, 0, 10, -2, 2}}},
        // No samples anywhere: energies and holders keep their empty values; a table whose
        // count is 0 is skipped even with non-zero extremes.
        ReductionCase{"NoInputHasSamples",
                      {
                          {.rank = 0,
                           .primary_recipe_index = 1,
                           .processed_chunks = 2,
                           .processed_candidates = 6,
                           .has_more = true,
                           .local_e_min = -3,
                           .local_e_max = 3,
                           .local_de_min_swap = -1,
                           .local_swap_count = 2,
                           .local_best_structure_present = true,
                           .local_energy_table = {1, -3, 9, -3, -3}},
                          {.rank = 1, .local_energy_table = {0, 0, 0, -50, 50}},
                      },
                      {.world_size = 2,
                       .total_processed_candidates = 6,
                       .total_processed_chunks = 2,
                       .any_has_more = true,
                       .global_energy_table = {1, -3, 9, -3, -3}}}),
    [](const ::testing::TestParamInfo<ReductionCase>& param) { return param.param.name; });

} // namespace
