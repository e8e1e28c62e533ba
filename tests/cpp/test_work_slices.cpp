// Work slices of the primary recipe over the ranks of a run, and the first enumeration of a
// rank's share. Slices are checked for coverage against plain arithmetic over every rank.

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "search/enumerate/search_space.hpp"
#include "tests/cpp/search_space_fixtures.hpp"

namespace {

namespace ss = orv::solve_steps;
using namespace orv_test::search_space;
using orv::ReadyModel;
using S = std::vector<std::string>;

// Builds a summary straight from counts, so that slices can be tested without a model. It sets the
// count and the saturation flag of each recipe; a count is flagged from 2^63 upwards, that is,
// once its top bit is set.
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

// World size and rank are given as the caller passes them, and the expected pair is what remains
// after clamping. Start and end are 0-based offsets with the end included, so 0 to 3 is a share of
// four.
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

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of the raw
// bytes of the struct.
void PrintTo(const SliceCase& c, std::ostream* os) {
    *os << c.name;
}

class WorkSliceRank : public ::testing::TestWithParam<SliceCase> {};

// Checks the range together with the world size and rank that the slice reports, since later steps
// may read the corrected values and not the ones passed in.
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

// The lowest count treated as saturated, and also the larger half of 2^64 - 1, which is where the
// second of two ranks begins.
constexpr std::uint64_t kTwo63 = std::uint64_t{1} << 63;

// A remainder goes to the lowest ranks: 10 / 3 is 3 with 1 left over, so rank 0 gets offsets 0 to
// 3. A count of 0 yields the range 0 to 0, the same as a single candidate, so the range alone
// cannot tell them apart. World sizes below 1 become 1, and the rank is then clamped into the
// world, so rank 2 turns into 0 and rank 5 of 4 into 3.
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
    // With fewer candidates than ranks, the spare ranks repeat the last offset, and the coverage
    // rule below would not hold.
    ASSERT_GE(c.count, static_cast<std::uint64_t>(c.world_size));
    const auto summary = summary_with_counts({c.count}, 0);
    const std::uint64_t w = static_cast<std::uint64_t>(c.world_size);
    // The offset where the next rank has to start. Comparing each start with it rules out gaps and
    // overlaps alike.
    std::uint64_t next = 0;
    for (std::int32_t rank = 0; rank < c.world_size; ++rank) {
        const auto slice = ss::analyze_work_slice(summary, {true, c.world_size, rank});
        const auto& range = slice.recipe_ranges.at(0);
        ASSERT_EQ(range.start, next) << "rank " << rank;
        ASSERT_GE(range.end, range.start) << "rank " << rank;
        const std::uint64_t share = range.end - range.start + 1;
        // Shares may differ by one at most. For 1000 over 7 that means 142 or 143, and six ranks
        // take the longer one; which ranks do so is not checked here.
        EXPECT_TRUE(share == c.count / w || share == c.count / w + 1) << "rank " << rank;
        // The end is included, hence the + 1. It cannot wrap, because the last end is count - 1,
        // at most 2^64 - 2.
        next = range.end + 1;
    }
    EXPECT_EQ(next, c.count);
}

// Covers an even split, a remainder of 1 and near-full remainders. At the top of the range, 2^64 -
// 1 divides evenly by 3 but leaves 15 over 16 ranks, where careless arithmetic would overflow.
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
    // The 60 comes from 6! / (3! 2! 1!). It is the largest count, and the expected ranges are
    // valid only if this recipe is the primary one.
    ASSERT_EQ(summary.primary_recipe_index, 1);
    const auto slice = ss::analyze_work_slice(summary, {true, 2, 1});
    ASSERT_EQ(slice.recipe_ranges.size(), 3u);
    // Rank 1 of 2 gets the upper half of the primary, 30 to 59. The first recipe keeps offsets 0
    // to 14, and the last has the placeholder range 0 to 0.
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

    // C(70, 35) is about 1.1 x 10^20 and exceeds 2^64, about 1.8 x 10^19, so here the flag comes
    // from the real count and not from the helper.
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
    // The slice is stored in the summary because the first enumeration reads it from there. It
    // needs the finished search space, so the order of these calls is fixed.
    summary.work_slice = ss::analyze_work_slice(summary, {true, 3, 1});
    const auto first = ss::analyze_first_enumeration(model, summary);
    EXPECT_EQ(first.recipe_index, 0);
    // Offsets count from 0 and candidates from 1, so offset 5 is candidate 6.
    EXPECT_EQ(first.candidate_index, 6u);
    EXPECT_EQ(first.candidate_indices, (std::vector<std::int32_t>{0, 0, 1, 1, 0, 0}));
    EXPECT_EQ(first.candidate_labels, (S{"A", "A", "B", "B", "A", "A"}));
}

// Without a usable slice the function returns its input index and an empty result instead of
// throwing. Candidate number 0 serves as "none", since real candidates start at 1.
TEST(FirstEnumeration, PrimaryWithoutRecipeOrRangeKeepsTheIndexOnly) {
    const ReadyModel model = model_of({make_recipe("A", 6, {row("B", 2)})});
    auto summary = ss::analyze_search_space(model);
    summary.work_slice = ss::analyze_work_slice(summary, {});

    // The three copies start from one valid slice and differ from it in a single point, so a
    // failure points to the check concerned.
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

} // namespace
