/*
 * Checks the conversions between a ready model (parent cell, expansion factors, recipes) and a
 * plain structure (lattice and sites), in both directions. Going forward, a parent cell is
 * expanded into a supercell whose site order is fixed, and the recipes then relabel sites by their
 * index in that order, so the order tests underpin the fill tests. Two simpler routes are covered
 * as well: a copy of the parent cell that ignores expansion and recipes, and a view that wraps a
 * finished structure as a model with nothing left to expand. One test ties both directions
 * together by comparing Ewald energies.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "model/conversions.hpp"
#include "model/ewald.hpp"
#include "tests/cpp/fixtures.hpp"

namespace {

using orv::Real;
using orv::solve_steps::materialize_canonical_structure;
using orv::solve_steps::materialize_canonical_structure_with_pools;
using orv::solve_steps::ready_view_from_structure;
using orv::solve_steps::structure_from_ready;

// A skewed parent cell, so that a mixed-up lattice vector or a missed factor shows.
orv::Lattice skewed_lattice() {
    // Every component is exact in binary, so a scaled vector can be compared with ==. A factor of
    // 2 along a must scale the off-axis part too: (4, 0.5, 0) becomes (8, 1, 0).
    orv::Lattice cell;
    cell.a = {4, 0.5L, 0};
    cell.b = {0.25L, 3, 0};
    cell.c = {0.5L, 0.75L, 5};
    return cell;
}

// Coordinates are dyadic so that (x + i) / 2 and (x + i) / 4 are exact and can be compared with
// ==.
orv::ReadyModel two_atom_model(std::array<std::int32_t, 3> expansion) {
    orv::ReadyModel m;
    m.lattice = skewed_lattice();
    m.output_prefix = "P";
    m.supercell_expansion = expansion;
    m.atoms = {{"P", 3, 0.25L, 0.5L, 0.125L}, {"Q", -2, 0.75L, 0.375L, 0.5L}};
    return m;
}

// The fields follow the order of a ready atom's initialiser, oxidation before the coordinates, so
// an atom list can be pasted in as the expected sites.
struct ExpectedSite {
    const char* kind;
    Real oxidation, x, y, z;
};

void expect_sites(const orv::StructureModel& s, const std::vector<ExpectedSite>& expected) {
    // Stops the loop from indexing past the end when the sizes differ. A failed ASSERT leaves only
    // this helper; the calling test runs on.
    ASSERT_EQ(s.sites.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("site " + std::to_string(i));
        EXPECT_EQ(s.sites[i].kind, expected[i].kind);
        EXPECT_EQ(s.sites[i].oxidation, expected[i].oxidation);
        EXPECT_EQ(s.sites[i].x, expected[i].x);
        EXPECT_EQ(s.sites[i].y, expected[i].y);
        EXPECT_EQ(s.sites[i].z, expected[i].z);
    }
}

// A copy's coordinate is (x + i) / factor: P at x = 0.25 lands on 0.125 for i = 0 and on (0.25 +
// 1) / 2 = 0.625 for i = 1. A factor of 1 leaves y and z as they were.
TEST(CanonicalSupercell, FirstFactorOutermostAtomsInnermost) {
    const orv::StructureModel s = materialize_canonical_structure(two_atom_model({2, 1, 1}));
    // P(i=0), Q(i=0), P(i=1), Q(i=1): x halved, 0.5 added for the second copy.
    expect_sites(s, {{"P", 3, 0.125L, 0.5L, 0.125L},
                     {"Q", -2, 0.375L, 0.375L, 0.5L},
                     {"P", 3, 0.625L, 0.5L, 0.125L},
                     {"Q", -2, 0.875L, 0.375L, 0.5L}});
    const orv::Lattice cell = skewed_lattice();
    EXPECT_EQ(s.lattice.a, (std::array<Real, 3>{8, 1, 0}));
    EXPECT_EQ(s.lattice.b, cell.b);
    EXPECT_EQ(s.lattice.c, cell.c);
}

TEST(CanonicalSupercell, TwoByTwoByOneTitleLatticeAndOrder) {
    orv::ReadyModel m = two_atom_model({2, 2, 1});
    m.atoms.resize(1); // one atom keeps the expected list short; the order is what matters
    const orv::StructureModel s = materialize_canonical_structure(m);
    // The expanded structure adds a suffix to the output prefix; structure_from_ready() uses the
    // prefix alone.
    EXPECT_EQ(s.title, "P::canonical");
    EXPECT_TRUE(s.fractional_coordinates);
    EXPECT_EQ(s.lattice.a, (std::array<Real, 3>{8, 1, 0}));
    EXPECT_EQ(s.lattice.b, (std::array<Real, 3>{0.5L, 6, 0}));
    EXPECT_EQ(s.lattice.c, skewed_lattice().c);
    // (i, j) = (0, 0), (0, 1), (1, 0), (1, 1): the second factor varies fastest.
    expect_sites(s, {{"P", 3, 0.125L, 0.25L, 0.125L},
                     {"P", 3, 0.125L, 0.75L, 0.125L},
                     {"P", 3, 0.625L, 0.25L, 0.125L},
                     {"P", 3, 0.625L, 0.75L, 0.125L}});
}

// With two atoms and one layer along c, the site index is 2 * (2 * i + j) + atom. Q has atom = 1,
// so its copy at (0, 1) is site 3, with y = (0.375 + 1) / 2 = 0.6875.
TEST(CanonicalSupercell, FourTimesTheAtomsForTwoByTwoByOne) {
    const orv::StructureModel s = materialize_canonical_structure(two_atom_model({2, 2, 1}));
    ASSERT_EQ(s.sites.size(), 8u);
    const char* kinds[] = {"P", "Q", "P", "Q", "P", "Q", "P", "Q"};
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(s.sites[i].kind, kinds[i]) << i;
    }
    // Site 3 is Q of (i, j) = (0, 1), site 4 is P of (1, 0).
    EXPECT_EQ(s.sites[3].y, 0.6875L);
    EXPECT_EQ(s.sites[3].x, 0.375L);
    EXPECT_EQ(s.sites[4].x, 0.625L);
    EXPECT_EQ(s.sites[4].y, 0.25L);
}

// A zero or negative factor, tried once in each of the three places, gives an empty supercell and
// not an error.
class FactorBelowOne : public ::testing::TestWithParam<std::array<std::int32_t, 3>> {};

TEST_P(FactorBelowOne, YieldsNoSites) {
    orv::ReadyModel m = two_atom_model(GetParam());
    // The recipe is there to show that its pool is still returned, though empty: pools are matched
    // to recipes by position.
    m.recipes.push_back({"P", 3, 1, 1, {{"N", 1, 1}}});
    const auto out = materialize_canonical_structure_with_pools(m);
    EXPECT_TRUE(out.structure.sites.empty());
    ASSERT_EQ(out.pools.size(), 1u);
    EXPECT_TRUE(out.pools[0].empty());
}

INSTANTIATE_TEST_SUITE_P(Expansions, FactorBelowOne,
                         ::testing::Values(std::array<std::int32_t, 3>{0, 1, 1},
                                           std::array<std::int32_t, 3>{1, -1, 1},
                                           std::array<std::int32_t, 3>{2, 2, 0}));

// Canonical fill over a parent cell O, Ti, O expanded 2, 1, 1: sites O Ti O O Ti O, so the four
// O sites are 0, 2, 3, 5 and the two Ti sites 1, 4.
struct FillCase {
    const char* name;
    std::vector<orv::ReadyRecipe> recipes;
    std::string kinds; // one letter per site: O, T(i), N, F, S, V(ac) or Z
    // One list per recipe, in recipe order, holding the supercell indices of the sites that recipe
    // may relabel, ascending.
    std::vector<std::vector<std::uint64_t>> pools;
};

// V stands for the kind "Vac" with a capital, which the fill treats like any other label; the
// lower-case "vac" leaves no mark on a site and so needs no letter. A letter that is not listed
// makes at() throw and fails the case.
const std::map<char, std::pair<std::string, Real>>& letter_species() {
    static const std::map<char, std::pair<std::string, Real>> m{
        {'O', {"O", -2}}, {'T', {"Ti", 4}},  {'N', {"N", -3}}, {'F', {"F", -1}},
        {'S', {"S", -2}}, {'V', {"Vac", 0}}, {'Z', {"Zr", 4}}};
    return m;
}

// Site index is 3 * i + atom, so O at atoms 0 and 2 gives 0, 2, 3, 5 and Ti at atom 1 gives 1, 4.
orv::ReadyModel oxide_model() {
    orv::ReadyModel m;
    m.lattice = skewed_lattice();
    m.output_prefix = "TiO2";
    m.supercell_expansion = {2, 1, 1};
    m.atoms = {{"O", -2, 0, 0, 0}, {"Ti", 4, 0.5L, 0.5L, 0.5L}, {"O", -2, 0.5L, 0, 0}};
    return m;
}

// The third and fourth fields are the same for every case, even for Ti with two sites and Cl with
// none: the expected labels follow from the rows and the sites present, not from these numbers.
orv::ReadyRecipe recipe(const char* from, Real oxidation,
                        std::vector<orv::RecipeModification> rows) {
    return {from, oxidation, 4, 1, std::move(rows)};
}

class CanonicalFill : public ::testing::TestWithParam<FillCase> {};

TEST_P(CanonicalFill, RelabelsFirstSitesOfEachKind) {
    const FillCase& c = GetParam();
    orv::ReadyModel m = oxide_model();
    m.recipes = c.recipes;
    const auto out = materialize_canonical_structure_with_pools(m);
    // The same supercell without recipes serves as the reference for the coordinates.
    const orv::StructureModel plain = materialize_canonical_structure(oxide_model());

    ASSERT_EQ(out.structure.sites.size(), c.kinds.size());
    for (std::size_t i = 0; i < c.kinds.size(); ++i) {
        SCOPED_TRACE("site " + std::to_string(i));
        const auto& [kind, oxidation] = letter_species().at(c.kinds[i]);
        EXPECT_EQ(out.structure.sites[i].kind, kind);
        EXPECT_EQ(out.structure.sites[i].oxidation, oxidation);
        // The fill relabels; it never moves a site.
        EXPECT_EQ(out.structure.sites[i].x, plain.sites[i].x);
        EXPECT_EQ(out.structure.sites[i].y, plain.sites[i].y);
        EXPECT_EQ(out.structure.sites[i].z, plain.sites[i].z);
    }
    EXPECT_EQ(out.pools, c.pools);

    // The variant that returns no pools must relabel exactly as the other does.
    const orv::StructureModel only = materialize_canonical_structure(m);
    ASSERT_EQ(only.sites.size(), out.structure.sites.size());
    for (std::size_t i = 0; i < only.sites.size(); ++i) {
        EXPECT_EQ(only.sites[i].kind, out.structure.sites[i].kind);
        EXPECT_EQ(only.sites[i].oxidation, out.structure.sites[i].oxidation);
    }
    EXPECT_EQ(only.title, "TiO2::canonical");
}

using Rows = std::vector<orv::RecipeModification>;
const std::vector<std::uint64_t> kO{0, 2, 3, 5};
const std::vector<std::uint64_t> kTi{1, 4};

// A cursor walks each recipe's pool, and each row relabels the next count sites. With pool 0, 2,
// 3, 5 and rows N 3, F 3, S 1, N takes 0, 2 and 3, F gets only 5 and S nothing: NTNNTF. A "vac"
// row neither relabels nor advances, so the N after it still takes site 0. Each recipe starts at
// the front of its own pool, so in later_recipe_of_same_kind_starts_again F overwrites the N on
// site 0 while the N on site 2 stays: FTNOTO.
INSTANTIATE_TEST_SUITE_P(
    Recipes, CanonicalFill,
    ::testing::Values(
        FillCase{"no_recipe", {}, "OTOOTO", {}},
        FillCase{"row_then_vacancy",
                 {recipe("O", -2, Rows{{"N", -3, 2}, {"vac", 0, 1}})},
                 "NTNOTO",
                 {kO}},
        FillCase{"vacancy_does_not_move_cursor",
                 {recipe("O", -2, Rows{{"vac", 0, 1}, {"N", -3, 1}})},
                 "NTOOTO",
                 {kO}},
        FillCase{"vacancy_only_leaves_sites_alone",
                 {recipe("O", -2, Rows{{"vac", 0, 3}})},
                 "OTOOTO",
                 {kO}},
        FillCase{"vacancy_label_is_case_sensitive",
                 {recipe("O", -2, Rows{{"Vac", 0, 1}})},
                 "VTOOTO",
                 {kO}},
        FillCase{"counts_beyond_pool_stop_at_its_end",
                 {recipe("O", -2, Rows{{"N", -3, 3}, {"F", -1, 3}, {"S", -2, 1}})},
                 "NTNNTF",
                 {kO}},
        FillCase{"zero_and_negative_counts_pass_over",
                 {recipe("O", -2, Rows{{"N", -3, 0}, {"F", -1, -2}, {"S", -2, 1}})},
                 "STOOTO",
                 {kO}},
        FillCase{
            "absent_kind_has_empty_pool", {recipe("Cl", -1, Rows{{"N", -3, 2}})}, "OTOOTO", {{}}},
        FillCase{"later_recipe_of_same_kind_starts_again",
                 {recipe("O", -2, Rows{{"N", -3, 2}}), recipe("O", -2, Rows{{"F", -1, 1}})},
                 "FTNOTO",
                 {kO, kO}},
        // Pools are taken before any relabelling: N only exists after the first recipe.
        FillCase{"pools_see_the_unrelabelled_kinds",
                 {recipe("O", -2, Rows{{"N", -3, 2}}), recipe("N", -3, Rows{{"F", -1, 1}})},
                 "NTNOTO",
                 {kO, {}}},
        FillCase{"two_kinds",
                 {recipe("Ti", 4, Rows{{"Zr", 4, 1}}),
                  recipe("O", -2, Rows{{"F", -1, 1}, {"N", -3, 1}})},
                 "FZNOTO",
                 {kTi, kO}}),
    orv_test::ByName{});

TEST(CanonicalFillRecipes, VacancyRowStaysInTheModelsRecipe) {
    orv::ReadyModel m = oxide_model();
    m.recipes = {recipe("O", -2, Rows{{"N", -3, 1}, {"vac", 0, 2}})};
    // The fill passes over the "vac" row, but that must not remove it from the caller's model, nor
    // change its count.
    const orv::ReadyModel copy = m;
    (void)materialize_canonical_structure_with_pools(copy);
    ASSERT_EQ(copy.recipes.size(), 1u);
    ASSERT_EQ(copy.recipes[0].modifications.size(), 2u);
    EXPECT_EQ(copy.recipes[0].modifications[1].to, "vac");
    EXPECT_EQ(copy.recipes[0].modifications[1].count, 2);
}

// The canonical supercell of a model without recipes, priced through its ready view, is the
// same crystal the Ewald sum expands itself, so both routes must agree.
TEST(CanonicalSupercell, ReadyViewPricesLikeTheExpandedModel) {
    orv::ReadyModel m = orv_test::rock_salt_model();
    m.supercell_expansion = {2, 1, 1};
    const orv::EwaldEnergy direct = orv::evaluate_ready_energy(m, 1, 8);
    // The view has factors 1, 1, 1, so here the sum gets all 16 sites as given, while the direct
    // call starts from the parent cell and its factor of 2.
    const orv::EwaldEnergy viewed = orv::evaluate_ready_energy(
        ready_view_from_structure(materialize_canonical_structure(m), 1), 1, 8);
    EXPECT_EQ(viewed.n_sites, 16u);
    // The division is done in Real and only the ratio, close to 1, is narrowed to double, which
    // makes the tolerance relative. It is a few rounding steps of a double, as the two routes need
    // not round alike.
    EXPECT_NEAR(static_cast<double>(viewed.total / direct.total), 1.0, 1e-15);
}

TEST(StructureFromReady, CopiesParentCellAndAtomsWithoutExpansion) {
    // Factors of 3 would show at once if applied, in the number of sites as well as in the
    // lattice.
    orv::ReadyModel m = two_atom_model({3, 3, 3});
    m.recipes = {recipe("P", 3, Rows{{"N", 1, 1}})};
    const orv::StructureModel s = structure_from_ready(m);
    EXPECT_EQ(s.title, "P");
    EXPECT_TRUE(s.fractional_coordinates);
    const orv::Lattice cell = skewed_lattice();
    EXPECT_EQ(s.lattice.a, cell.a);
    EXPECT_EQ(s.lattice.b, cell.b);
    EXPECT_EQ(s.lattice.c, cell.c);
    // Recipes are not applied either: P keeps its kind.
    expect_sites(s, {{"P", 3, 0.25L, 0.5L, 0.125L}, {"Q", -2, 0.75L, 0.375L, 0.5L}});
}

class ReadyView : public ::testing::TestWithParam<std::int32_t> {};

TEST_P(ReadyView, OneAtomPerSiteAndFactorPassedThrough) {
    orv::StructureModel s;
    s.title = "five";
    s.lattice = skewed_lattice();
    s.fractional_coordinates = false; // never read: coordinates stay fractional
    for (int i = 0; i < 5; ++i) {
        const Real r = i;
        // Every value is a dyadic fraction and differs from site to site, so a swapped or rounded
        // field shows. 1 - r / 32 is exactly 1 for the first site and must come through as 1, not
        // wrapped to 0.
        s.sites.push_back({"K" + std::to_string(i), r / 8, r / 16 + 0.5L, 1 - r / 32, r - 2});
    }
    const orv::ReadyModel view = ready_view_from_structure(s, GetParam());
    EXPECT_EQ(view.rg_find_factor, GetParam());
    EXPECT_EQ(view.chop_level, 8.0L);
    // The structure's cell is taken as complete; any other factors would repeat its sites a second
    // time when the view is expanded.
    EXPECT_EQ(view.supercell_expansion, (std::array<std::int32_t, 3>{1, 1, 1}));
    EXPECT_EQ(view.output_prefix, "five");
    EXPECT_TRUE(view.poscar_species_counts.empty());
    EXPECT_TRUE(view.recipes.empty());
    EXPECT_EQ(view.lattice.a, s.lattice.a);
    EXPECT_EQ(view.lattice.b, s.lattice.b);
    EXPECT_EQ(view.lattice.c, s.lattice.c);
    ASSERT_EQ(view.atoms.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE("atom " + std::to_string(i));
        EXPECT_EQ(view.atoms[i].kind, s.sites[i].kind);
        EXPECT_EQ(view.atoms[i].oxidation, s.sites[i].oxidation);
        EXPECT_EQ(view.atoms[i].x, s.sites[i].x);
        EXPECT_EQ(view.atoms[i].y, s.sites[i].y);
        EXPECT_EQ(view.atoms[i].z, s.sites[i].z);
    }
}

// Zero and a negative factor are included because the view hands the value on without clamping or
// rejecting it.
INSTANTIATE_TEST_SUITE_P(Factors, ReadyView, ::testing::Values(1, 3, 0, -2));

} // namespace
