// Recipe allocation: rows, needs, final recipes and log lines, in both modes. Expected values
// are hand calculations from the targets (need = sum of the destinations' targets, vac = current
// minus need, strict mode moving only what a row's own target leaves over).

#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "fixtures.hpp"
#include "guide/recipe_allocation.hpp"

namespace {

namespace gs = orv::guide_steps;
using orv::CompositionEntry;
using orv::Real;
using orv::RecipeSpec;
using Lines = std::vector<std::string>;

// Distinct charges so that a wrong lookup shows; Na is listed twice and the first entry wins.
orv::ChargeMap charges() {
    orv::ChargeMap map;
    map.values = {{"Li", 1}, {"Na", 2}, {"Na", 5}, {"Mg", 3}, {"O", -2}};
    return map;
}

// kind, n_primitive, oxidation, need, delta_need, skipped, has_recipe
using Row = std::tuple<std::string, std::int32_t, Real, std::int32_t, std::int32_t, bool, bool>;
// to, oxidation, count
using Mod = std::tuple<std::string, Real, std::int32_t>;
// from, oxidation, random_pickup, random_pickup_trial, vac, modifications
using Final =
    std::tuple<std::string, Real, std::int32_t, std::int32_t, std::int32_t, std::vector<Mod>>;

std::vector<Row> rows_of(const gs::RecipeAllocationResult& r) {
    std::vector<Row> out;
    for (const auto& c : r.cellions) {
        out.emplace_back(c.kind, c.n_primitive, c.oxidation, c.need, c.delta_need,
                         c.skipped_in_other_recipe, c.has_recipe);
    }
    return out;
}

std::vector<Final> finals_of(const gs::RecipeAllocationResult& r) {
    std::vector<Final> out;
    for (const auto& f : r.final_recipes) {
        std::vector<Mod> mods;
        for (const auto& m : f.modifications) {
            mods.emplace_back(m.to, m.oxidation, m.count);
        }
        out.emplace_back(f.from, f.oxidation, f.random_pickup, f.random_pickup_trial, f.vac, mods);
    }
    return out;
}

struct AllocationCase {
    std::string name;
    std::vector<gs::PrimitiveCellIon> ions;
    std::vector<CompositionEntry> targets;
    std::int32_t cells;
    bool strict;
    std::vector<RecipeSpec> recipes;
    std::vector<Row> rows;
    std::vector<Final> finals;
    bool need_wyc;
    Lines log;
};

void PrintTo(const AllocationCase& c, std::ostream* os) {
    *os << c.name;
}

class RecipeAllocation : public ::testing::TestWithParam<AllocationCase> {};

TEST_P(RecipeAllocation, RowsRecipesAndLog) {
    const auto& c = GetParam();
    const auto r =
        gs::compute_recipe_allocation(c.ions, c.targets, c.cells, c.strict, c.recipes, charges());
    EXPECT_EQ(rows_of(r), c.rows);
    EXPECT_EQ(finals_of(r), c.finals);
    EXPECT_EQ(r.need_wyc, c.need_wyc);
    EXPECT_EQ(r.log, c.log);
}

const std::vector<RecipeSpec> kLiToLiNa{{"Li", {"Li", "Na"}}};

INSTANTIATE_TEST_SUITE_P(
    Guide, RecipeAllocation,
    ::testing::Values(
        // need = 6 + 2 = 8 of 10: two sites left over as vacancies
        AllocationCase{"SurplusSites",
                       {{"Li", 10, 1}},
                       {{"Li", 6}, {"Na", 2}},
                       1,
                       false,
                       kLiToLiNa,
                       {{"Li", 10, 1, 8, -2, false, true}, {"Na", 0, 2, 0, 0, true, false}},
                       {{"Li", 1, 10, 1, 2, {{"Na", 2, 2}}}},
                       false,
                       {"For n(Li)= 8: Needs -2 (currently, 10)", "... n(Na)= 2"}},
        // need = 12 + 2 = 14 of 10: four sites missing, announced before the count line
        AllocationCase{"MissingSites",
                       {{"Li", 10, 1}},
                       {{"Li", 12}, {"Na", 2}},
                       1,
                       false,
                       kLiToLiNa,
                       {{"Li", 10, 1, 14, 4, false, true}, {"Na", 0, 2, 0, 0, true, false}},
                       {{"Li", 1, 10, 1, -4, {{"Na", 2, 2}}}},
                       true,
                       {"[INFO] Additional sites are required for Li: DNeed=4 (Need=14, "
                        "current=10)",
                        "For n(Li)= 14: Needs 4 (currently, 10)", "... n(Na)= 2"}},
        // the Li target keeps 6, the 4 left over all go to Na
        AllocationCase{"StrictExact",
                       {{"Li", 10, 1}},
                       {{"Li", 6}, {"Na", 4}},
                       1,
                       true,
                       kLiToLiNa,
                       {{"Li", 10, 1, 10, 0, false, true}, {"Na", 0, 2, 0, 0, true, false}},
                       {{"Li", 1, 10, 1, 0, {{"Na", 2, 4}}}},
                       false,
                       {"For n(Li)= 10: Needs 0 (currently, 10)", "... n(Na)= 4"}},
        // current counts are parent counts times cells: 3 x 4 = 12 Li, 1 x 4 = 4 O
        AllocationCase{"CellsMultiplyCounts",
                       {{"Li", 3, 1}, {"O", 1, -2}},
                       {{"Li", 9}, {"Mg", 3}, {"O", 4}},
                       4,
                       true,
                       {{"Li", {"Mg", "Li"}}},
                       {{"Li", 3, 1, 12, 0, false, true},
                        {"O", 1, -2, 4, 0, false, false},
                        {"Mg", 0, 3, 0, 0, true, false}},
                       {{"Li", 1, 12, 1, 0, {{"Mg", 3, 3}}}, {"O", -2, 4, 1, 0, {}}},
                       false,
                       {"For n(Li)= 12: Needs 0 (currently, 12)", "... n(Mg)= 3",
                        "For n(O)= 4: Needs 0 (currently, 4)"}},
        // no target for a kind: non-recipe need 0 (vac = current); destination number 0
        AllocationCase{"KindsWithoutTargets",
                       {{"Li", 2, 1}, {"O", 3, -2}},
                       {},
                       1,
                       false,
                       {{"Li", {"Na"}}},
                       {{"Li", 2, 1, 0, -2, false, true}, {"O", 3, -2, 0, -3, false, false}},
                       {{"Li", 1, 2, 1, 2, {{"Na", 2, 0}}}, {"O", -2, 3, 1, 3, {}}},
                       false,
                       {"For n(Li)= 0: Needs -2 (currently, 2)", "... n(Na)= 0",
                        "For n(O)= 0: Needs -3 (currently, 3)"}},
        // a kind that comes back keeps one row per run, each compared with the whole target
        AllocationCase{"RecurringKindRuns",
                       {{"A", 2, 0}, {"B", 1, 0}, {"A", 1, 0}},
                       {{"A", 3}, {"B", 1}},
                       1,
                       false,
                       {},
                       {{"A", 2, 0, 3, 1, false, false},
                        {"B", 1, 0, 1, 0, false, false},
                        {"A", 1, 0, 3, 2, false, false}},
                       {{"A", 0, 2, 1, -1, {}}, {"B", 0, 1, 1, 0, {}}, {"A", 0, 1, 1, -2, {}}},
                       true,
                       {"[INFO] Additional sites are required for A: DNeed=1 (Need=3, current=2)",
                        "For n(A)= 3: Needs 1 (currently, 2)",
                        "For n(B)= 1: Needs 0 (currently, 1)",
                        "[INFO] Additional sites are required for A: DNeed=2 (Need=3, current=1)",
                        "For n(A)= 3: Needs 2 (currently, 1)"}},
        // a second target entry of a kind adds no row and is never looked up
        AllocationCase{"DuplicateTargetEntry",
                       {{"O", 2, -2}},
                       {{"O", 2}, {"O", 7}, {"Na", 1}, {"Na", 4}},
                       1,
                       false,
                       {},
                       {{"O", 2, -2, 2, 0, false, false}, {"Na", 0, 2, 1, 1, false, false}},
                       {{"O", -2, 2, 1, 0, {}}, {"Na", 2, 0, 1, -1, {}}},
                       true,
                       {"For n(O)= 2: Needs 0 (currently, 2)",
                        "[INFO] Additional sites are required for Na: DNeed=1 (Need=1, "
                        "current=0)",
                        "For n(Na)= 1: Needs 1 (currently, 0)"}},
        // only the first recipe spec of a kind is used; a kind listed twice counts twice
        AllocationCase{"FirstSpecificationAndRepeatedDestination",
                       {{"Li", 5, 1}},
                       {{"Na", 2}},
                       1,
                       false,
                       {{"Li", {"Na", "Na"}}, {"Li", {"Mg"}}},
                       {{"Li", 5, 1, 4, -1, false, true}, {"Na", 0, 2, 0, 0, true, false}},
                       {{"Li", 1, 5, 1, 1, {{"Na", 2, 2}, {"Na", 2, 2}}}},
                       false,
                       {"For n(Li)= 4: Needs -1 (currently, 5)", "... n(Na)= 2", "... n(Na)= 2"}}),
    orv_test::ByName{});

struct StrictFailureCase {
    std::string name;
    std::vector<gs::PrimitiveCellIon> ions;
    std::vector<CompositionEntry> targets;
    std::vector<RecipeSpec> recipes;
    std::string message;
};

void PrintTo(const StrictFailureCase& c, std::ostream* os) {
    *os << c.name;
}

class StrictAllocationFailure : public ::testing::TestWithParam<StrictFailureCase> {};

TEST_P(StrictAllocationFailure, ThrowsAtTheFirstFailingRow) {
    const auto& c = GetParam();
    try {
        gs::compute_recipe_allocation(c.ions, c.targets, 1, true, c.recipes, charges());
        FAIL() << "expected a runtime error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Guide, StrictAllocationFailure,
    ::testing::Values(
        // 4 left over, 5 wanted: Na keeps 1 after every row
        StrictFailureCase{"TargetNotMet",
                          {{"Li", 10, 1}},
                          {{"Li", 6}, {"Na", 5}},
                          kLiToLiNa,
                          "StrictNoAddedSites could not satisfy the target count for Na. "
                          "Remaining=1."},
        // 4 left over, 3 wanted: one source site has nowhere to go
        StrictFailureCase{"SourceLeftOver",
                          {{"Li", 10, 1}},
                          {{"Li", 6}, {"Na", 3}},
                          kLiToLiNa,
                          "StrictNoAddedSites could not fully distribute the available source "
                          "sites for Li. Remaining capacity=1."},
        StrictFailureCase{"NonRecipeCountDiffers",
                          {{"O", 8, -2}},
                          {{"O", 7}},
                          {},
                          "StrictNoAddedSites requires an exact target count for non-recipe "
                          "species O. Delta=-1."},
        // a kind without target entry counts as target 0; the row order decides the message
        StrictFailureCase{"NonRecipeWithoutTarget",
                          {{"O", 3, -2}, {"Mg", 1, 3}},
                          {{"Mg", 2}},
                          {},
                          "StrictNoAddedSites requires an exact target count for non-recipe "
                          "species O. Delta=-3."},
        // the second entry of a kind is never consumed by a row
        StrictFailureCase{"SecondTargetEntryUnmet",
                          {{"O", 2, -2}},
                          {{"O", 2}, {"O", 3}},
                          {},
                          "StrictNoAddedSites could not satisfy the target count for O. "
                          "Remaining=3."}),
    orv_test::ByName{});

TEST(RecipeAllocationStrict, EmptyTargetsLeaveRecipeRowsNothingToMove) {
    // Without targets the pre-pass does not run: a recipe row has no leftover to hand out.
    const auto r = gs::compute_recipe_allocation({{"Li", 4, 1}}, {}, 2, true, kLiToLiNa, charges());
    ASSERT_EQ(r.final_recipes.size(), 1u);
    EXPECT_EQ(finals_of(r), (std::vector<Final>{{"Li", 1, 8, 1, 0, {{"Na", 2, 0}}}}));
    EXPECT_EQ(rows_of(r)[0], (Row{"Li", 4, 1, 8, 0, false, true}));
}

} // namespace
