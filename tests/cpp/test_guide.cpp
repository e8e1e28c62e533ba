// The guide driver. Expected messages and ready models are worked out by hand from the
// allocation rules; the added ions are compared with direct calls of the ion addition with the
// arguments the driver is meant to pass; the rock-salt job is checked against the Madelung
// constant 1.747565 (textbook value).

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "fixtures.hpp"
#include "guide/add_ions.hpp"
#include "guide/guide.hpp"
#include "model/ewald.hpp"

namespace {

using orv_test::kCoulomb;
using orv_test::kMadelungRockSalt;

namespace gs = orv::guide_steps;
using orv::GuideInput;
using orv::Real;
using orv::SymmetryOperation;
using Lines = std::vector<std::string>;

const char* const kWriteOnly1 = "RGFindFactor= 1: total_e= skipped *write_only";
const char* const kStub = "guide() core stub reached";

// Spreads the sites over x = i/n, so four kinds sit at 0, 0.25, 0.5 and 0.75 and a swapped
// position shows up in the comparisons. An empty list skips the loop, and with it the division by
// zero.
std::vector<orv::StructureSite> sites_of(const std::vector<std::string>& kinds) {
    std::vector<orv::StructureSite> sites;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        const Real x = static_cast<Real>(i) / static_cast<Real>(kinds.size());
        // The site's own oxidation is never read: the charge map decides.
        sites.push_back({kinds[i], x, x / 2, 0.125L, 9});
    }
    return sites;
}

// Base input of the allocation tests. The Ewald sum is skipped, so these jobs end in the two fixed
// lines above, and the charge map covers each kind the tests use. Tests that need an explicit
// expansion or added ions set those fields afterwards.
GuideInput job(const std::vector<std::string>& kinds, std::vector<orv::CompositionEntry> targets,
               std::int32_t n_target_sites, std::vector<orv::RecipeSpec> recipes = {}) {
    GuideInput in;
    in.structure.title = "job title";
    in.structure.lattice = orv_test::cubic_lattice(3);
    in.structure.sites = sites_of(kinds);
    in.composition.entries = std::move(targets);
    in.composition.n_target_sites = n_target_sites;
    in.charges.values = {{"A", 1}, {"B", -2}, {"C", 3}, {"Li", 1}, {"O", -2}, {"Na", 1}};
    in.recipes = std::move(recipes);
    in.options.skip_ewald_evaluation = true;
    in.options.chop_level = 12;
    return in;
}

std::string explicit_line(int a, int b, int c, int count) {
    return "Explicit SupercellExpansion = [" + std::to_string(a) + "," + std::to_string(b) + "," +
           std::to_string(c) + "]: ExpandedNAtomConfig= " + std::to_string(count);
}

// Holds just the compared fields of a recipe, so that the defaulted equality lets one EXPECT_EQ
// check a whole list, order included. A row is (target kind, oxidation, count).
struct RecipeView {
    std::string from;
    Real oxidation;
    std::int32_t pickup;
    std::int32_t trial;
    std::vector<std::tuple<std::string, Real, std::int32_t>> rows;
    bool operator==(const RecipeView&) const = default;
};

std::vector<RecipeView> recipes_of(const orv::ReadyModel& m) {
    std::vector<RecipeView> out;
    for (const auto& r : m.recipes) {
        RecipeView v{r.from, r.oxidation, r.random_pickup, r.random_pickup_trial, {}};
        for (const auto& row : r.modifications) {
            v.rows.emplace_back(row.to, row.oxidation, row.count);
        }
        out.push_back(v);
    }
    return out;
}

// Returns a list of pairs and not a map, because a kind may occur twice: separate runs of A keep
// separate entries, and their order is part of what is checked.
std::vector<std::pair<std::string, std::int32_t>>
counts_of(const std::vector<orv::CompositionEntry>& entries) {
    std::vector<std::pair<std::string, std::int32_t>> out;
    for (const auto& e : entries) {
        out.emplace_back(e.kind, e.count);
    }
    return out;
}

// Runs A, A | B | A: the returning A gets its own row and recipe; C only receives sites.
// 4 sites towards 8: (1,1,1) 4, (2,1,1) 8, (2,2,1) 16 -> (2,1,1), two cells.
TEST(Guide, RunsRowsAndMessageOrder) {
    GuideInput in =
        job({"A", "A", "B", "A"}, {{"A", 1}, {"C", 1}, {"B", 2}}, 8, {{"A", {"A", "C"}}});
    const orv::GuideResult r = orv::guide(in);
    // Candidates come first, including the one that overshoots, with a star on the chosen one;
    // then one block per row, then the factor line. The first A row has 4 sites and needs 2, hence
    // -2. The second has 1 x 2 = 2 and needs 2, hence 0.
    const Lines expected{
        "SupercellExpansion = [1,1,1]: ExpandedNAtomConfig= 4",
        "SupercellExpansion = [2,1,1]: ExpandedNAtomConfig= 8 *",
        "SupercellExpansion = [2,2,1]: ExpandedNAtomConfig= 16",
        "ExpandedNAtomConfig ~ NTargetSites: SupercellExpansion = [2,1,1]",
        // first A run: 2 x 2 = 4 sites, need 1 + 1
        "For n(A)= 2: Needs -2 (currently, 4)",
        "... n(C)= 1",
        "For n(B)= 2: Needs 0 (currently, 2)",
        "For n(A)= 2: Needs 0 (currently, 2)",
        "... n(C)= 1",
        kWriteOnly1,
        kStub,
    };
    EXPECT_EQ(r.messages, expected);
    EXPECT_EQ(r.supercell_expansion, (std::array<std::int32_t, 3>{2, 1, 1}));
    EXPECT_EQ(r.ready.supercell_expansion, r.supercell_expansion);
    // Counts the atoms of the parent cell, not of the supercell, which holds 4 x 2 = 8.
    EXPECT_EQ(r.n_atom_config, 4);
    EXPECT_EQ(r.rg_find_factor, 1);
    EXPECT_EQ(r.ready.rg_find_factor, 1);
    EXPECT_EQ(r.ready.chop_level, 12);
    EXPECT_EQ(r.ready.output_prefix, "job title");
    EXPECT_EQ(r.ready.lattice.a, in.structure.lattice.a);

    ASSERT_EQ(r.ready.atoms.size(), 4u);
    const std::vector<std::pair<std::string, Real>> kinds{{"A", 1}, {"A", 1}, {"B", -2}, {"A", 1}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(r.ready.atoms[i].kind, kinds[i].first);
        EXPECT_EQ(r.ready.atoms[i].oxidation, kinds[i].second);
        EXPECT_EQ(r.ready.atoms[i].x, in.structure.sites[i].x);
        EXPECT_EQ(r.ready.atoms[i].y, in.structure.sites[i].y);
        EXPECT_EQ(r.ready.atoms[i].z, in.structure.sites[i].z);
    }
    using Count = std::pair<std::string, std::int32_t>;
    // The two A runs are not merged, and C, which has no parent site, is appended after the parent
    // rows with a count of 0.
    EXPECT_EQ(counts_of(r.ready.poscar_species_counts),
              (std::vector<Count>{{"A", 2}, {"B", 1}, {"A", 1}, {"C", 0}}));
    // Every A recipe takes its pickup from the first A row (2 parent sites, two cells).
    EXPECT_EQ(recipes_of(r.ready),
              (std::vector<RecipeView>{{"A", 1, 4, 1, {{"C", 3, 1}, {"vac", 0, 2}}},
                                       {"B", -2, 2, 1, {}},
                                       {"A", 1, 4, 1, {{"C", 3, 1}}}}));
    // One assignment per row, naming only the kinds that replace the row's own: C is listed, the A
    // that stays is not, and B without a recipe has an empty list.
    ASSERT_EQ(r.resolved_assignments.size(), 3u);
    EXPECT_EQ(r.resolved_assignments[0].from, "A");
    EXPECT_EQ(counts_of(r.resolved_assignments[0].assigned_counts), (std::vector<Count>{{"C", 1}}));
    EXPECT_EQ(r.resolved_assignments[1].from, "B");
    EXPECT_TRUE(r.resolved_assignments[1].assigned_counts.empty());
    EXPECT_EQ(counts_of(r.resolved_assignments[2].assigned_counts), (std::vector<Count>{{"C", 1}}));
}

TEST(Guide, ExplicitExpansionMustMatchTheTarget) {
    // Five parent sites times 2 x 2 x 2 give 40, of which A has 3 x 8 = 24 and B 2 x 8 = 16, so no
    // row needs a change.
    GuideInput in = job({"A", "A", "A", "B", "B"}, {{"A", 24}, {"B", 16}}, 40);
    in.has_supercell_expansion = true;
    in.supercell_expansion = {2, 2, 2};
    const auto r = orv::guide(in);
    EXPECT_EQ(r.messages.front(), explicit_line(2, 2, 2, 40));
    EXPECT_EQ(r.messages[1], "For n(A)= 24: Needs 0 (currently, 24)");
    EXPECT_EQ(r.supercell_expansion, (std::array<std::int32_t, 3>{2, 2, 2}));

    // The expansion still gives 40 sites, so a target off by one must be refused, not rounded to
    // the nearest fit.
    in.composition.n_target_sites = 41;
    try {
        orv::guide(in);
        FAIL() << "expected a runtime error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "explicit supercell expansion does not match n_target_sites");
    }
}

// Li needs 3 of 1: without operations nothing is added and the vacancy row goes negative.
TEST(Guide, MissingSitesWithoutOperations) {
    GuideInput in = job({"Li", "O"}, {{"Li", 3}, {"O", 1}}, 2);
    // The expansion itself stays at its default, which the expected line shows to be 1 x 1 x 1.
    in.has_supercell_expansion = true;
    const auto r = orv::guide(in);
    // The notice about missing sites comes before the expansion line, the per-kind notice after
    // it. DNeed is 3 - 1 = 2, and the vacancy count below is the same difference reversed, 1 - 3 =
    // -2.
    const Lines expected{
        "[INFO] Recipe allocation flagged need_wyc; add_ions/WYC step is not yet extracted into "
        "the new core.",
        explicit_line(1, 1, 1, 2),
        "[INFO] Additional sites are required for Li: DNeed=2 (Need=3, current=1)",
        "For n(Li)= 3: Needs 2 (currently, 1)",
        "For n(O)= 1: Needs 0 (currently, 1)",
        kWriteOnly1,
        kStub,
    };
    EXPECT_EQ(r.messages, expected);
    EXPECT_EQ(r.n_atom_config, 2);
    EXPECT_EQ(r.ready.atoms.size(), 2u);
    EXPECT_EQ(recipes_of(r.ready),
              (std::vector<RecipeView>{{"Li", 1, 1, 1, {{"vac", 0, -2}}}, {"O", -2, 1, 1, {}}}));
}

// The first operation is left as constructed; the second sets the translation column to a half in
// x and y.
std::vector<SymmetryOperation> two_operations() {
    SymmetryOperation shifted;
    shifted.m[0][3] = .5L;
    shifted.m[1][3] = .5L;
    return {SymmetryOperation{}, shifted};
}

// Rebuilds the driver's seed line. The casts are needed because %f takes a double, while Real may
// be wider.
std::string seed_line(const std::string& kind, const std::array<Real, 3>& s) {
    char buffer[128];
    std::snprintf(buffer, sizeof buffer, "[ADD_IONS %s] seed=(%.6f,%.6f,%.6f)", kind.c_str(),
                  static_cast<double>(s[0]), static_cast<double>(s[1]), static_cast<double>(s[2]));
    return buffer;
}

// Two cells; Li needs 4 of 2 and Na (target only, row 2) 1 of 0. Each row's ions come from a
// call seeded with its row index that sees every site placed before it; the parent cell gains
// delta_need sites per kind, so the supercell gains two cells' worth.
TEST(Guide, AddedIonsPerRowSeededByRowIndex) {
    GuideInput in = job({"Li", "O"}, {{"Li", 4}, {"O", 2}, {"Na", 1}}, 4);
    in.has_supercell_expansion = true;
    in.supercell_expansion = {2, 1, 1};
    in.symmetry.wyc_operations = two_operations();
    in.options.n_random_seeds = 3;
    in.options.wyc_identity_length = 0.3L;
    in.options.shell_width = 0.5L;
    in.options.abc_weights = {1, 1, 3};
    const auto r = orv::guide(in);

    // Mirrors the options given to the driver, so that the direct calls below draw the same ions.
    // Only random_seed changes between the rows.
    gs::AddIonsOptions o;
    o.n_random_seeds = 3;
    o.wyc_identity_length = 0.3L;
    o.shell_width = 0.5L;
    o.abc_weights = {1, 1, 3};
    std::vector<std::array<Real, 3>> existing;
    for (const auto& s : in.structure.sites) {
        existing.push_back({s.x, s.y, s.z});
    }
    // Li is row 0. O is row 1 and lacks nothing, so no call uses seed 1, and Na follows with seed
    // 2.
    o.random_seed = 0;
    const auto li =
        gs::compute_add_ions(in.structure.lattice, existing, in.symmetry.wyc_operations, 2, o);
    ASSERT_EQ(li.added_sites.size(), 2u);
    // The Li ions must join the list before the Na call, since the driver's Na ions depend on them
    // as well. Appending also leaves existing[0] as the parent Li and existing[1] as the parent O,
    // which the position check relies on.
    for (const auto& s : li.added_sites) {
        existing.push_back(s.fractional);
    }
    o.random_seed = 2;
    const auto na =
        gs::compute_add_ions(in.structure.lattice, existing, in.symmetry.wyc_operations, 1, o);
    ASSERT_EQ(na.added_sites.size(), 1u);

    Lines expected;
    // Within a row the log lines of the addition come first and its chosen seeds after them; the
    // Li block precedes the Na block.
    for (const auto* added : {&li, &na}) {
        const std::string kind = added == &li ? "Li" : "Na";
        for (const auto& line : added->log) {
            expected.push_back("[ADD_IONS " + kind + "] " + line);
        }
        for (const auto& seed : added->chosen_random_seeds) {
            expected.push_back(seed_line(kind, seed));
        }
    }
    const std::size_t n_add_lines = expected.size();
    // Must be fatal: the range and the index below would run past the end of a shorter message
    // list.
    ASSERT_GE(r.messages.size(), n_add_lines + 1);
    EXPECT_EQ(Lines(r.messages.begin(), r.messages.begin() + n_add_lines), expected);
    // The 4 is 2 original sites x 2 cells. The added ions are not in it, although n_atom_config
    // further down includes them.
    EXPECT_EQ(r.messages[n_add_lines], explicit_line(2, 1, 1, 4));
    EXPECT_EQ(r.messages.back(), kStub);

    // Li (parent), Li (added) x 2, O, Na (added).
    ASSERT_EQ(r.ready.atoms.size(), 5u);
    // Added ions stand directly behind the parent ions of their kind, so O moves from index 1 to
    // 3. A kind without parent sites comes last.
    const std::vector<std::string> kinds{"Li", "Li", "Li", "O", "Na"};
    const std::vector<std::array<Real, 3>> positions{existing[0], li.added_sites[0].fractional,
                                                     li.added_sites[1].fractional, existing[1],
                                                     na.added_sites[0].fractional};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(r.ready.atoms[i].kind, kinds[i]) << i;
        EXPECT_EQ((std::array<Real, 3>{r.ready.atoms[i].x, r.ready.atoms[i].y, r.ready.atoms[i].z}),
                  positions[i])
            << i;
    }
    EXPECT_EQ(r.ready.atoms[4].oxidation, 1);
    EXPECT_EQ(r.n_atom_config, 5);
    using Count = std::pair<std::string, std::int32_t>;
    EXPECT_EQ(counts_of(r.ready.poscar_species_counts),
              (std::vector<Count>{{"Li", 3}, {"O", 1}, {"Na", 1}}));
    // The pickup includes the added ions, 3 Li x 2 cells = 6 and 1 Na x 2 = 2. The vacancy counts
    // still come from the sites before the addition: 2 - 4 = -2 for Li and 0 - 1 = -1 for Na.
    EXPECT_EQ(recipes_of(r.ready), (std::vector<RecipeView>{{"Li", 1, 6, 1, {{"vac", 0, -2}}},
                                                            {"O", -2, 2, 1, {}},
                                                            {"Na", 1, 2, 1, {{"vac", 0, -1}}}}));
}

TEST(Guide, ParentWithoutSitesNeedsAnExplicitExpansion) {
    // Without an explicit expansion the job fails even though the target is 0 too. With one, 0 x 1
    // = 0 matches the target and the guide runs through with no atoms.
    GuideInput in = job({}, {}, 0);
    EXPECT_THROW(orv::guide(in), std::runtime_error);
    in.has_supercell_expansion = true;
    const auto r = orv::guide(in);
    EXPECT_EQ(r.messages, (Lines{explicit_line(1, 1, 1, 0), kWriteOnly1, kStub}));
    EXPECT_TRUE(r.ready.atoms.empty());
}

TEST(Guide, EwaldFailureOfAFlatCellPropagates) {
    GuideInput in = job({"Li", "O"}, {{"Li", 1}, {"O", 1}}, 2);
    // A zero c vector leaves the cell without volume. Two sites already meet the target of two, so
    // the job reaches the energy step.
    in.structure.lattice.c = {0, 0, 0};
    in.options.skip_ewald_evaluation = false;
    try {
        orv::guide(in);
        FAIL() << "expected a runtime error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("no finite volume"), std::string::npos) << e.what();
    }
    // The same cell passes once the sum is skipped, which ties the error to the Ewald evaluation
    // and not to the expansion.
    in.options.skip_ewald_evaluation = true;
    EXPECT_EQ(orv::guide(in).messages.back(), kStub);
}

// Conventional rock salt, 8 sites towards 64: a 2 x 2 x 2 supercell of 32 ion pairs. At the
// chosen factor the total per pair is -M k / r0 with r0 = a / 2.
TEST(Guide, RockSaltJobMatchesTheMadelungConstant) {
    GuideInput in;
    in.structure = orv_test::rock_salt_structure();
    in.composition.entries = {{"Na", 32}, {"Cl", 32}};
    in.composition.n_target_sites = 64;
    in.charges.values = {{"Na", 1}, {"Cl", -1}};
    // Na may only stay Na, so the recipe leads to no modification rows. The options keep their
    // defaults, so this job really runs the factor search.
    in.recipes = {{"Na", {"Na"}}};
    const auto r = orv::guide(in);
    EXPECT_EQ(r.supercell_expansion, (std::array<std::int32_t, 3>{2, 2, 2}));
    ASSERT_EQ(r.ready.atoms.size(), 8u);
    EXPECT_EQ(recipes_of(r.ready),
              (std::vector<RecipeView>{{"Na", 1, 32, 1, {}}, {"Cl", -1, 32, 1, {}}}));
    const std::int32_t f = r.rg_find_factor;
    // Must be fatal, because f - 1 is used as an index at the end.
    ASSERT_GE(f, 1);
    EXPECT_EQ(r.ready.rg_find_factor, f);

    Lines rg_lines;
    for (const auto& line : r.messages) {
        if (line.rfind("RGFindFactor= ", 0) == 0) {
            rg_lines.push_back(line);
        }
    }
    // The search evaluates one factor past the chosen one to see that the total has settled. For f
    // = 3 that means four lines, with the star on the third, at i = 2.
    ASSERT_EQ(rg_lines.size(), static_cast<std::size_t>(f) + 1);
    for (std::size_t i = 0; i < rg_lines.size(); ++i) {
        const bool chosen = i + 1 == static_cast<std::size_t>(f);
        // The size check goes first: on a shorter line size() - 2 would wrap around and substr
        // would throw.
        EXPECT_EQ(rg_lines[i].size() >= 2 && rg_lines[i].substr(rg_lines[i].size() - 2) == " *",
                  chosen)
            << rg_lines[i];
    }

    // Repeats the sums outside the guide. The exact equality of the totals at f and f + 1 is what
    // makes f the settled factor.
    const auto at_f = orv::evaluate_ready_energy(r.ready, f, in.options.chop_level);
    const auto at_next = orv::evaluate_ready_energy(r.ready, f + 1, in.options.chop_level);
    EXPECT_EQ(at_f.total, at_next.total);
    const Real r0 = orv_test::kRockSaltA / 2;
    // Solves total / 32 = -M k / r0 for M, where 32 is the number of ion pairs in the supercell
    // and not the 4 of the parent cell.
    const Real madelung = -at_f.total / 32 * r0 / kCoulomb;
    EXPECT_NEAR(static_cast<double>(madelung / kMadelungRockSalt), 1.0, 1e-6);
    // Factors start at 1 and the lines at index 0. The 64 is the supercell's site count, matching
    // the energy of the whole supercell.
    EXPECT_EQ(rg_lines[f - 1], orv::format_ewald_log_line(f, at_f.total, 64, " *"));
}

} // namespace
