// Search-space summary: one entry per recipe, the primary recipe and the logarithms of the
// counts. Expected counts and logarithms are hand calculations (binomials and log10 of them).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "search/enumerate/search_space.hpp"
#include "tests/cpp/search_space_fixtures.hpp"

namespace {

namespace ss = orv::solve_steps;
using namespace orv_test::search_space;
using orv::ReadyModel;
using orv::ReadyRecipe;
using orv::Real;

// Turns composition entries into plain pairs in the same order, so that one comparison covers
// kinds, counts and order.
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
    // Pickup minus the counts of the rows, vacancy rows left out. It may go negative: a pickup of
    // 2 with a row of 3 gives -1.
    std::int32_t unchanged;
    // Rows come first in their given order and the recipe's own kind last. The own kind is missing
    // when nothing positive remains for it, and a vacancy row is not listed.
    std::vector<std::pair<std::string, std::int32_t>> assigned;
    // Number of distinct arrangements, held at the largest 64-bit value when the true count does
    // not fit. It is 0 when a row asks for more sites than the pickup has.
    std::uint64_t jobsize;
    // The same count in floating point, which still carries the size when the integer has
    // saturated.
    Real jobsize_ld;
    bool saturated;
    // Comes from factorials and not from the integer count, so a recipe with a count of 0 can
    // still have a non-zero logarithm, such as log10(2!/3!) = -0.477.
    Real log10;
    // One index per picked site in ascending order: 0 is the recipe's own kind, 1 the first row
    // that is not a vacancy, and so on. The labels below name the same sites.
    std::vector<std::int32_t> first_indices;
    std::vector<std::string> first_labels;
};

// Keeps failure output to the case name.
void PrintTo(const EntryCase& c, std::ostream* os) {
    *os << c.name;
}

class RecipeEntry : public ::testing::TestWithParam<EntryCase> {};

// Each case is analysed as a model with a single recipe, so the one entry and the totals of the
// summary can be checked against the same hand-made numbers.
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
    // The check below divides by the expected count, so a count of zero needs its own exact
    // comparison.
    if (c.jobsize_ld == 0) {
        EXPECT_EQ(e.jobsize_ld, 0);
    } else {
        // The bound is relative because the counts run from 1 to about 1.1e20, where a fixed
        // absolute bound would mean nothing.
        EXPECT_NEAR(static_cast<double>(e.jobsize_ld / c.jobsize_ld), 1.0, 1e-15);
    }
    EXPECT_EQ(e.jobsize_saturated, c.saturated);
    EXPECT_NEAR(static_cast<double>(e.candidate_count_log10), static_cast<double>(c.log10), 1e-12);
    EXPECT_EQ(e.first_candidate_indices, c.first_indices);
    EXPECT_EQ(e.first_candidate_labels, c.first_labels);
    // With one recipe the sum over recipes is that recipe's logarithm, so exact equality holds,
    // for negative values too.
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
                      // The first arrangement puts the 35 sites of the own kind ahead of the 35 of
                      // the row.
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

// An empty model is valid input for all three steps: each returns an empty result with index -1
// and none throws.
TEST(SearchSpace, ModelWithoutRecipes) {
    const ReadyModel model;
    auto summary = ss::analyze_search_space(model);
    EXPECT_TRUE(summary.entries.empty());
    EXPECT_EQ(summary.primary_recipe_index, -1);
    EXPECT_EQ(summary.total_candidate_count_log10, 0);

    // The slice is stored in the summary before the first enumeration is asked for, since that
    // step receives the summary as a whole.
    summary.work_slice = ss::analyze_work_slice(summary, {false, 4, 2});
    EXPECT_TRUE(summary.work_slice.recipe_ranges.empty());
    EXPECT_FALSE(summary.work_slice.has_saturated_jobsize);

    const auto first = ss::analyze_first_enumeration(model, summary);
    EXPECT_EQ(first.recipe_index, -1);
    EXPECT_EQ(first.candidate_index, 0u);
    EXPECT_TRUE(first.candidate_indices.empty());
    EXPECT_TRUE(first.candidate_labels.empty());
}

// analyze_search_space itself fills the entries, the primary index and the total. Slice, first
// enumeration and window stay as constructed, which reads as a single process of rank 0 with no
// recipe chosen (-1).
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

// A negative pickup is not treated as an empty recipe. The exception is the type a std::vector
// throws when asked for more elements than it can hold.
TEST(SearchSpace, NegativePickupFailsWithLengthError) {
    EXPECT_THROW(ss::analyze_search_space(model_of({make_recipe("A", -2, {})})), std::length_error);
}

// ---- Primary recipe ----

struct PrimaryCase {
    std::string name;
    std::vector<ReadyRecipe> recipes;
    // Zero-based position in recipes, or -1 when none qualifies.
    std::int32_t primary;
    // Sum over all recipes, whether or not one of them is primary.
    Real total_log10;
};

void PrintTo(const PrimaryCase& c, std::ostream* os) {
    *os << c.name;
}

class PrimaryRecipe : public ::testing::TestWithParam<PrimaryCase> {};

// The primary index behaves like a running maximum that starts at -1 and moves only to a strictly
// larger logarithm, which is why the first of equal recipes is kept.
TEST_P(PrimaryRecipe, LargestLogarithmFirstOfEqualOnes) {
    const auto summary = ss::analyze_search_space(model_of(GetParam().recipes));
    EXPECT_EQ(summary.primary_recipe_index, GetParam().primary);
    EXPECT_NEAR(static_cast<double>(summary.total_candidate_count_log10),
                static_cast<double>(GetParam().total_log10), 1e-12);
}

// In EqualLogarithms the values are 0, 1.176 and 1.176: the second recipe replaces the first, the
// third only ties, so the index is 1 and the total 2.352.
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

// The log-gamma that keeps no global sign gives the library's std::lgamma bit for bit, from the
// smallest counts to pickups far past any supercell.
TEST(SearchSpaceLogarithm, EqualsTheLibraryLogGammaExactly) {
    // Each case is a pickup and its row counts. For {8, {3, 2}} three sites stay with the own
    // kind, so the count is 8! / (3! 2! 3!) = 560 and the logarithm about 2.748.
    const std::vector<std::pair<std::int32_t, std::vector<std::int32_t>>> cases = {
        {2, {1}}, {8, {3, 2}}, {64, {7, 5, 1}}, {512, {128, 64}}, {100000, {33333, 2}}};
    for (const auto& [pickup, counts] : cases) {
        std::vector<orv::RecipeModification> rows;
        // lgamma(n + 1) is the natural logarithm of n!, so the factorials themselves are never
        // formed and cannot overflow.
        Real expected = std::lgamma(static_cast<Real>(pickup) + 1);
        std::int32_t own = pickup;
        for (std::size_t k = 0; k < counts.size(); ++k) {
            rows.push_back(row("B" + std::to_string(k), counts[k]));
            expected -= std::lgamma(static_cast<Real>(counts[k]) + 1);
            own -= counts[k];
        }
        // The own kind is subtracted last, after the rows in their order. Floating-point
        // subtraction depends on order, so another order could change the last bits and break the
        // exact check.
        expected -= std::lgamma(static_cast<Real>(own) + 1);
        const auto summary = ss::analyze_search_space(model_of({make_recipe("A", pickup, rows)}));
        // Exact on purpose: a tolerance would hide a different log-gamma or a different order of
        // operations. The change to base 10 is a single division at the end.
        EXPECT_EQ(summary.entries[0].candidate_count_log10, expected / std::log(Real{10}))
            << "pickup " << pickup;
    }
}

} // namespace
