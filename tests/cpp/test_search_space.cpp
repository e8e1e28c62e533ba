// Search-space summary, work slices and the first enumeration. Expected counts and logarithms
// are hand calculations (binomials and log10 of them); slices are checked for coverage against
// plain arithmetic over every rank.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "search/search_space.hpp"

namespace {

namespace ss = orv::solve_steps;
using orv::ReadyModel;
using orv::ReadyRecipe;
using orv::Real;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

ReadyRecipe make_recipe(const std::string& from, std::int32_t pickup,
                        std::vector<orv::RecipeModification> rows) {
    ReadyRecipe recipe;
    recipe.from = from;
    recipe.oxidation = 1;
    recipe.random_pickup = pickup;
    recipe.random_pickup_trial = pickup + 7;
    recipe.modifications = std::move(rows);
    return recipe;
}

orv::RecipeModification row(const std::string& to, std::int32_t count) {
    return {to, 2, count};
}

ReadyModel model_of(std::vector<ReadyRecipe> recipes) {
    ReadyModel model;
    model.recipes = std::move(recipes);
    return model;
}

std::vector<std::pair<std::string, std::int32_t>>
pairs(const std::vector<orv::CompositionEntry>& entries) {
    std::vector<std::pair<std::string, std::int32_t>> out;
    for (const auto& e : entries) {
        out.emplace_back(e.kind, e.count);
    }
    return out;
}

// ---- One entry per recipe ----

struct EntryCase {
    std::string name;
    ReadyRecipe recipe;
    std::int32_t unchanged;
    std::vector<std::pair<std::string, std::int32_t>> assigned;
    std::uint64_t jobsize;
    Real jobsize_ld;
    bool saturated;
    Real log10;
    std::vector<std::int32_t> first_indices;
    std::vector<std::string> first_labels;
};

void PrintTo(const EntryCase& c, std::ostream* os) {
    *os << c.name;
}

class RecipeEntry : public ::testing::TestWithParam<EntryCase> {};

TEST_P(RecipeEntry, CountsAndFirstCandidate) {
    const auto& c = GetParam();
    const auto summary = ss::analyze_search_space(model_of({c.recipe}));
    ASSERT_EQ(summary.entries.size(), 1u);
    const auto& e = summary.entries[0];
    EXPECT_EQ(e.from, c.recipe.from);
    EXPECT_EQ(e.random_pickup, c.recipe.random_pickup);
    EXPECT_EQ(e.random_pickup_trial, c.recipe.random_pickup_trial);
    EXPECT_EQ(e.unchanged_count, c.unchanged);
    EXPECT_EQ(pairs(e.assigned_counts), c.assigned);
    EXPECT_EQ(e.jobsize_u64, c.jobsize);
    if (c.jobsize_ld == 0) {
        EXPECT_EQ(e.jobsize_ld, 0);
    } else {
        EXPECT_NEAR(static_cast<double>(e.jobsize_ld / c.jobsize_ld), 1.0, 1e-15);
    }
    EXPECT_EQ(e.jobsize_saturated, c.saturated);
    EXPECT_NEAR(static_cast<double>(e.candidate_count_log10), static_cast<double>(c.log10), 1e-12);
    EXPECT_EQ(e.first_candidate_indices, c.first_indices);
    EXPECT_EQ(e.first_candidate_labels, c.first_labels);
    EXPECT_EQ(summary.total_candidate_count_log10, e.candidate_count_log10);
}

using S = std::vector<std::string>;

INSTANTIATE_TEST_SUITE_P(
    SearchSpace, RecipeEntry,
    ::testing::Values(
        EntryCase{"ZeroPickupNoRows", make_recipe("A", 0, {}), 0, {}, 0, 0, false, 0, {}, {}},
        EntryCase{"OnlyOwnKind",
                  make_recipe("A", 6, {}),
                  6,
                  {{"A", 6}},
                  1,
                  1,
                  false,
                  0,
                  {0, 0, 0, 0, 0, 0},
                  S(6, "A")},
        // 2! / 3!: the own kind is left out and the walk finds no room for the row
        EntryCase{"RowAbovePickup",
                  make_recipe("A", 2, {row("B", 3)}),
                  -1,
                  {{"B", 3}},
                  0,
                  0,
                  false,
                  -0.4771212547196625L,
                  {0, 0},
                  {"A", "A"}},
        // C(5, 2) = 10: the vacancies stay in the own kind's three
        EntryCase{"VacancyRow",
                  make_recipe("A", 5, {row("vac", 2), row("B", 2)}),
                  3,
                  {{"B", 2}, {"A", 3}},
                  10,
                  10,
                  false,
                  1,
                  {0, 0, 0, 1, 1},
                  {"A", "A", "A", "B", "B"}},
        // 6! / (2! 1! 3!) = 60
        EntryCase{"ThreeKinds",
                  make_recipe("A", 6, {row("B", 2), row("C", 1)}),
                  3,
                  {{"B", 2}, {"C", 1}, {"A", 3}},
                  60,
                  60,
                  false,
                  1.7781512503836436L,
                  {0, 0, 0, 1, 1, 2},
                  {"A", "A", "A", "B", "B", "C"}},
        // C(70, 35) = 112186277816662845432 > 2^64
        EntryCase{"Saturated",
                  make_recipe("A", 70, {row("B", 35)}),
                  35,
                  {{"B", 35}, {"A", 35}},
                  kU64Max,
                  112186277816662845432.0L,
                  true,
                  20.049939738979344L,
                  [] {
                      std::vector<std::int32_t> v(70, 0);
                      std::fill(v.begin() + 35, v.end(), 1);
                      return v;
                  }(),
                  [] {
                      S v(70, "A");
                      std::fill(v.begin() + 35, v.end(), "B");
                      return v;
                  }()}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(SearchSpace, ModelWithoutRecipes) {
    const ReadyModel model;
    auto summary = ss::analyze_search_space(model);
    EXPECT_TRUE(summary.entries.empty());
    EXPECT_EQ(summary.primary_recipe_index, -1);
    EXPECT_EQ(summary.total_candidate_count_log10, 0);

    summary.work_slice = ss::analyze_work_slice(summary, {false, 4, 2});
    EXPECT_TRUE(summary.work_slice.recipe_ranges.empty());
    EXPECT_FALSE(summary.work_slice.has_saturated_jobsize);

    const auto first = ss::analyze_first_enumeration(model, summary);
    EXPECT_EQ(first.recipe_index, -1);
    EXPECT_EQ(first.candidate_index, 0u);
    EXPECT_TRUE(first.candidate_indices.empty());
    EXPECT_TRUE(first.candidate_labels.empty());
}

TEST(SearchSpace, LaterPartsAreLeftAtTheirDefaults) {
    const auto summary = ss::analyze_search_space(model_of({make_recipe("A", 6, {row("B", 2)})}));
    EXPECT_TRUE(summary.work_slice.integer_job);
    EXPECT_EQ(summary.work_slice.primary_recipe_index, -1);
    EXPECT_EQ(summary.work_slice.world_size, 1);
    EXPECT_EQ(summary.work_slice.rank, 0);
    EXPECT_TRUE(summary.work_slice.recipe_ranges.empty());
    EXPECT_EQ(summary.first_enumeration.recipe_index, -1);
    EXPECT_EQ(summary.first_enumeration.candidate_index, 0u);
    EXPECT_EQ(summary.primary_slice_window.recipe_index, -1);
    EXPECT_FALSE(summary.primary_slice_window.has_more);
    EXPECT_TRUE(summary.primary_slice_window.decode_cache_parity);
    EXPECT_TRUE(summary.primary_slice_window.candidates.empty());
}

TEST(SearchSpace, NegativePickupFailsWithLengthError) {
    EXPECT_THROW(ss::analyze_search_space(model_of({make_recipe("A", -2, {})})), std::length_error);
}

// ---- Primary recipe ----

struct PrimaryCase {
    std::string name;
    std::vector<ReadyRecipe> recipes;
    std::int32_t primary;
    Real total_log10;
};

void PrintTo(const PrimaryCase& c, std::ostream* os) {
    *os << c.name;
}

class PrimaryRecipe : public ::testing::TestWithParam<PrimaryCase> {};

TEST_P(PrimaryRecipe, LargestLogarithmFirstOfEqualOnes) {
    const auto summary = ss::analyze_search_space(model_of(GetParam().recipes));
    EXPECT_EQ(summary.primary_recipe_index, GetParam().primary);
    EXPECT_NEAR(static_cast<double>(summary.total_candidate_count_log10),
                static_cast<double>(GetParam().total_log10), 1e-12);
}

INSTANTIATE_TEST_SUITE_P(
    SearchSpace, PrimaryRecipe,
    ::testing::Values(
        PrimaryCase{
            "OnlyUnmodifiedRecipes", {make_recipe("A", 6, {}), make_recipe("B", 6, {})}, 0, 0},
        // C(6, 2) = 15 twice, after a recipe of 1
        PrimaryCase{"EqualLogarithms",
                    {make_recipe("A", 6, {}), make_recipe("Na", 6, {row("K", 2)}),
                     make_recipe("Cl", 6, {row("Br", 2)})},
                    1,
                    2 * 1.1760912590556813L},
        // C(6, 2) = 15, then C(8, 4) = 70
        PrimaryCase{"LargerLaterWins",
                    {make_recipe("A", 6, {row("B", 2)}), make_recipe("C", 8, {row("D", 4)})},
                    1,
                    1.1760912590556813L + 1.845098040014257L},
        PrimaryCase{"NegativeLogarithmAboveMinusOne",
                    {make_recipe("A", 2, {row("B", 3)})},
                    0,
                    -0.4771212547196625L},
        // 1! / 10!: at or below -1 a recipe is never primary, yet it counts in the total
        PrimaryCase{"LogarithmBelowMinusOneNeverPrimary",
                    {make_recipe("A", 1, {row("B", 10)})},
                    -1,
                    -6.559763032876794L},
        PrimaryCase{"ZeroLogarithmBeatsMinusOneOrLower",
                    {make_recipe("A", 1, {row("B", 10)}), make_recipe("C", 0, {})},
                    1,
                    -6.559763032876794L}),
    [](const auto& param_info) { return param_info.param.name; });

// ---- Work slices ----

orv::SearchSpaceSummary summary_with_counts(const std::vector<std::uint64_t>& counts,
                                            std::int32_t primary) {
    orv::SearchSpaceSummary summary;
    for (std::uint64_t count : counts) {
        orv::RecipeSearchSummary entry;
        entry.jobsize_u64 = count;
        entry.jobsize_saturated = count >= (std::uint64_t{1} << 63);
        summary.entries.push_back(entry);
    }
    summary.primary_recipe_index = primary;
    return summary;
}

struct SliceCase {
    std::string name;
    std::uint64_t count;
    std::int32_t world_size;
    std::int32_t rank;
    std::int32_t expected_world_size;
    std::int32_t expected_rank;
    std::uint64_t start;
    std::uint64_t end;
};

void PrintTo(const SliceCase& c, std::ostream* os) {
    *os << c.name;
}

class WorkSliceRank : public ::testing::TestWithParam<SliceCase> {};

TEST_P(WorkSliceRank, RangeOfThisRank) {
    const auto& c = GetParam();
    const auto slice =
        ss::analyze_work_slice(summary_with_counts({c.count}, 0), {true, c.world_size, c.rank});
    EXPECT_TRUE(slice.integer_job);
    EXPECT_EQ(slice.primary_recipe_index, 0);
    EXPECT_EQ(slice.world_size, c.expected_world_size);
    EXPECT_EQ(slice.rank, c.expected_rank);
    ASSERT_EQ(slice.recipe_ranges.size(), 1u);
    EXPECT_EQ(slice.recipe_ranges[0].recipe_index, 0);
    EXPECT_EQ(slice.recipe_ranges[0].start, c.start);
    EXPECT_EQ(slice.recipe_ranges[0].end, c.end);
}

constexpr std::uint64_t kTwo63 = std::uint64_t{1} << 63;

INSTANTIATE_TEST_SUITE_P(SearchSpace, WorkSliceRank,
                         ::testing::Values(
                             // Ten over three: shares 4, 3, 3
                             SliceCase{"TenOverThreeRank0", 10, 3, 0, 3, 0, 0, 3},
                             SliceCase{"TenOverThreeRank1", 10, 3, 1, 3, 1, 4, 6},
                             SliceCase{"TenOverThreeRank2", 10, 3, 2, 3, 2, 7, 9},
                             // Two over four: the ranks without a share repeat the last candidate
                             SliceCase{"TwoOverFourRank0", 2, 4, 0, 4, 0, 0, 0},
                             SliceCase{"TwoOverFourRank1", 2, 4, 1, 4, 1, 1, 1},
                             SliceCase{"TwoOverFourRank2", 2, 4, 2, 4, 2, 1, 1},
                             SliceCase{"TwoOverFourRank3", 2, 4, 3, 4, 3, 1, 1},
                             SliceCase{"NothingOverThree", 0, 3, 2, 3, 2, 0, 0},
                             SliceCase{"ZeroPickupAlone", 0, 1, 0, 1, 0, 0, 0},
                             SliceCase{"WorldSizeZeroActsAsOne", 10, 0, 0, 1, 0, 0, 9},
                             SliceCase{"NegativeWorldSizeActsAsOne", 10, -3, 2, 1, 0, 0, 9},
                             // Eight over four: shares of 2
                             SliceCase{"RankAboveWorldClamped", 8, 4, 5, 4, 3, 6, 7},
                             SliceCase{"NegativeRankClamped", 8, 4, -2, 4, 0, 0, 1},
                             // 2^64 - 1 over two: 2^63 and 2^63 - 1
                             SliceCase{"SaturatedRank0", kU64Max, 2, 0, 2, 0, 0, kTwo63 - 1},
                             SliceCase{"SaturatedRank1", kU64Max, 2, 1, 2, 1, kTwo63, kU64Max - 1}),
                         [](const auto& param_info) { return param_info.param.name; });

struct CoverageCase {
    std::uint64_t count;
    std::int32_t world_size;
};

void PrintTo(const CoverageCase& c, std::ostream* os) {
    *os << c.count << " over " << c.world_size;
}

class WorkSliceCoverage : public ::testing::TestWithParam<CoverageCase> {};

TEST_P(WorkSliceCoverage, RanksCoverEveryOffsetOnceInBalancedShares) {
    const auto& c = GetParam();
    ASSERT_GE(c.count, static_cast<std::uint64_t>(c.world_size));
    const auto summary = summary_with_counts({c.count}, 0);
    const std::uint64_t w = static_cast<std::uint64_t>(c.world_size);
    std::uint64_t next = 0;
    for (std::int32_t rank = 0; rank < c.world_size; ++rank) {
        const auto slice = ss::analyze_work_slice(summary, {true, c.world_size, rank});
        const auto& range = slice.recipe_ranges.at(0);
        ASSERT_EQ(range.start, next) << "rank " << rank;
        ASSERT_GE(range.end, range.start) << "rank " << rank;
        const std::uint64_t share = range.end - range.start + 1;
        EXPECT_TRUE(share == c.count / w || share == c.count / w + 1) << "rank " << rank;
        next = range.end + 1;
    }
    EXPECT_EQ(next, c.count);
}

INSTANTIATE_TEST_SUITE_P(SearchSpace, WorkSliceCoverage,
                         ::testing::Values(CoverageCase{1, 1}, CoverageCase{2, 2},
                                           CoverageCase{3, 2}, CoverageCase{7, 7},
                                           CoverageCase{10, 3}, CoverageCase{10, 4},
                                           CoverageCase{64, 16}, CoverageCase{1000, 7},
                                           CoverageCase{(std::uint64_t{1} << 40) + 3, 5},
                                           CoverageCase{kU64Max, 3}, CoverageCase{kU64Max, 16}));

TEST(WorkSlice, OtherRecipesKeepTheirWholeRange) {
    // 15, 60 and a recipe without arrangements; two ranks share the 60 of the primary.
    const ReadyModel model =
        model_of({make_recipe("A", 6, {row("B", 2)}),
                  make_recipe("C", 6, {row("D", 2), row("E", 1)}), make_recipe("F", 0, {})});
    const auto summary = ss::analyze_search_space(model);
    ASSERT_EQ(summary.primary_recipe_index, 1);
    const auto slice = ss::analyze_work_slice(summary, {true, 2, 1});
    ASSERT_EQ(slice.recipe_ranges.size(), 3u);
    const std::uint64_t expected[3][2] = {{0, 14}, {30, 59}, {0, 0}};
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(slice.recipe_ranges[k].recipe_index, static_cast<std::int32_t>(k));
        EXPECT_EQ(slice.recipe_ranges[k].start, expected[k][0]) << "recipe " << k;
        EXPECT_EQ(slice.recipe_ranges[k].end, expected[k][1]) << "recipe " << k;
    }
}

TEST(WorkSlice, AnySaturatedRecipeMarksTheSlice) {
    // The saturated recipe is not the primary one here.
    const auto saturated_other = summary_with_counts({kU64Max, 10}, 1);
    EXPECT_TRUE(ss::analyze_work_slice(saturated_other, {}).has_saturated_jobsize);
    const auto saturated_primary = summary_with_counts({10, kU64Max}, 1);
    EXPECT_TRUE(ss::analyze_work_slice(saturated_primary, {}).has_saturated_jobsize);
    // Just below the top bit is not saturated.
    const auto below = summary_with_counts({kTwo63 - 1}, 0);
    EXPECT_FALSE(ss::analyze_work_slice(below, {}).has_saturated_jobsize);

    const auto model_summary =
        ss::analyze_search_space(model_of({make_recipe("A", 70, {row("B", 35)})}));
    EXPECT_TRUE(ss::analyze_work_slice(model_summary, {}).has_saturated_jobsize);
}

// ---- First enumeration ----

TEST(FirstEnumeration, StartOfThisRanksShare) {
    // C(6, 2) = 15 over three ranks: rank 1 starts at offset 5, candidate 6 = 0 0 1 1 0 0
    // (candidates 1..6 are those beginning 0 0, in order 000011 000101 000110 001001 001010
    // 001100).
    const ReadyModel model = model_of({make_recipe("A", 6, {row("B", 2)})});
    auto summary = ss::analyze_search_space(model);
    summary.work_slice = ss::analyze_work_slice(summary, {true, 3, 1});
    const auto first = ss::analyze_first_enumeration(model, summary);
    EXPECT_EQ(first.recipe_index, 0);
    EXPECT_EQ(first.candidate_index, 6u);
    EXPECT_EQ(first.candidate_indices, (std::vector<std::int32_t>{0, 0, 1, 1, 0, 0}));
    EXPECT_EQ(first.candidate_labels, (S{"A", "A", "B", "B", "A", "A"}));
}

TEST(FirstEnumeration, PrimaryWithoutRecipeOrRangeKeepsTheIndexOnly) {
    const ReadyModel model = model_of({make_recipe("A", 6, {row("B", 2)})});
    auto summary = ss::analyze_search_space(model);
    summary.work_slice = ss::analyze_work_slice(summary, {});

    auto past_recipes = summary;
    past_recipes.work_slice.primary_recipe_index = 1;
    auto no_ranges = summary;
    no_ranges.work_slice.recipe_ranges.clear();
    auto negative = summary;
    negative.work_slice.primary_recipe_index = -1;

    const std::vector<std::pair<orv::SearchSpaceSummary, std::int32_t>> cases = {
        {past_recipes, 1}, {no_ranges, 0}, {negative, -1}};
    for (const auto& [changed, index] : cases) {
        const auto first = ss::analyze_first_enumeration(model, changed);
        EXPECT_EQ(first.recipe_index, index);
        EXPECT_EQ(first.candidate_index, 0u);
        EXPECT_TRUE(first.candidate_indices.empty());
        EXPECT_TRUE(first.candidate_labels.empty());
    }
}

// The log-gamma that keeps no global sign gives the library's std::lgamma bit for bit, from the
// smallest counts to pickups far past any supercell.
TEST(SearchSpaceLogarithm, EqualsTheLibraryLogGammaExactly) {
    const std::vector<std::pair<std::int32_t, std::vector<std::int32_t>>> cases = {
        {2, {1}}, {8, {3, 2}}, {64, {7, 5, 1}}, {512, {128, 64}}, {100000, {33333, 2}}};
    for (const auto& [pickup, counts] : cases) {
        std::vector<orv::RecipeModification> rows;
        Real expected = std::lgamma(static_cast<Real>(pickup) + 1);
        std::int32_t own = pickup;
        for (std::size_t k = 0; k < counts.size(); ++k) {
            rows.push_back(row("B" + std::to_string(k), counts[k]));
            expected -= std::lgamma(static_cast<Real>(counts[k]) + 1);
            own -= counts[k];
        }
        expected -= std::lgamma(static_cast<Real>(own) + 1);
        const auto summary = ss::analyze_search_space(model_of({make_recipe("A", pickup, rows)}));
        EXPECT_EQ(summary.entries[0].candidate_count_log10, expected / std::log(Real{10}))
            << "pickup " << pickup;
    }
}

} // namespace
