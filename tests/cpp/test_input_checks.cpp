// Input refused at the entry points of the core: one value that is not finite in an otherwise
// valid input. Every case states the caller's message in full. Sizes whose work or memory is
// absurd are in test_input_checks_sizes.cpp, the file readers in test_input_checks_files.cpp.

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>

#include "fixtures.hpp"
#include "guide/guide.hpp"
#include "guide/recipe_allocation.hpp"
#include "input_check_fixtures.hpp"
#include "model/energy_cache.hpp"
#include "model/ewald.hpp"
#include "reader_fixtures.hpp"
#include "search/add_sites/add_sites_monte_carlo.hpp"
#include "search/driver/run.hpp"
#include "search/driver/solve.hpp"
#include "search/swap_loops/energy_probes.hpp"
#include "search/swap_loops/generalized_swap_loop.hpp"
#include "search/swap_loops/swap_loop.hpp"

namespace {

using namespace input_checks_test;

// The call is stored and run later, inside the test body, so the exception is raised where it can
// be caught and not while the table is being built.
struct Case {
    std::string name;
    std::function<void()> call;
    std::string message;
};

// GoogleTest prints a parameter through this operator, so a failing row shows its name instead of
// the bytes of the struct.
std::ostream& operator<<(std::ostream& out, const Case& c) {
    return out << c.name;
}

// One fixture serves three tables. Their prefixes give the suites Core/NonFinite, Guide/NonFinite
// and Search/NonFinite, so neither equal case names nor the plain test further down that uses the
// bare suite name collide with them.
class NonFinite : public ::testing::TestWithParam<Case> {};

TEST_P(NonFinite, IsRefusedWithItsFieldAndValue) {
    orv_test::expect_runtime_error(GetParam().call, GetParam().message);
}

// Each row spoils one value of a valid input and expects a message made of the item, its
// zero-based index, its element, the field and the value. The spoiled index differs from row to
// row, often away from 0, so a check that looked at the first entry alone would fail.
INSTANTIATE_TEST_SUITE_P(
    Core, NonFinite,
    ::testing::Values(
        Case{"EwaldLattice",
             [] {
                 // The bad value is the second component of a, but the message names only the
                 // vector. The last argument is the chop level, as EwaldChopArgument shows by
                 // passing NaN in its place.
                 orv::evaluate_ready_energy(with(model(), [](auto& m) { m.lattice.a[1] = kNaN; }),
                                            1, 8);
             },
             "lattice vector a has a non-finite component: nan"},
        Case{"EwaldAtomPosition",
             [] {
                 orv::evaluate_ready_energy(with(model(), [](auto& m) { m.atoms[5].y = kInf; }), 1,
                                            8);
             },
             "atom 5 (Cl) has a non-finite y: inf"},
        Case{"EwaldAtomCharge",
             [] {
                 // The sign has to survive into the message: minus infinity is reported as "-inf".
                 orv::evaluate_ready_energy(
                     with(model(), [](auto& m) { m.atoms[2].oxidation = -kInf; }), 1, 8);
             },
             "atom 2 (Na) has a non-finite oxidation: -inf"},
        Case{"EwaldChopArgument", [] { orv::evaluate_ready_energy(model(), 1, kNaN); },
             "chop_level has a non-finite value: nan"},
        Case{"CacheSitePosition",
             [] {
                 // The cache takes a structure and not a ready model, so the message speaks of a
                 // site where the energy cases speak of an atom.
                 ss::create_swap_energy_cache(
                     with(orv_test::rock_salt_structure(), [](auto& s) { s.sites[6].z = kNaN; }), 1,
                     8);
             },
             "site 6 (Cl) has a non-finite z: nan"},
        Case{"CacheLattice",
             [] {
                 ss::create_swap_energy_cache(
                     with(orv_test::rock_salt_structure(), [](auto& s) { s.lattice.c[2] = kInf; }),
                     1, 8);
             },
             "lattice vector c has a non-finite component: inf"},
        Case{"CacheChop",
             [] { ss::create_swap_energy_cache(orv_test::rock_salt_structure(), 1, kInf); },
             "chop_level has a non-finite value: inf"},
        Case{"SwapLoopRecipeCharge",
             [] {
                 ss::compute_swap_loop(
                     with(model(), [](auto& m) { m.recipes[0].oxidation = kNaN; }), {});
             },
             "recipe 0 (Na) has a non-finite oxidation: nan"},
        Case{"SolveRowCharge",
             [] {
                 // The value is nested two levels deep, so the message carries both indices and
                 // the element of the modification, K, not that of the recipe.
                 orv::solve(solve_input(with(
                     model(), [](auto& m) { m.recipes[0].modifications[0].oxidation = kInf; })));
             },
             "recipe 0 modification 0 (K) has a non-finite oxidation: inf"},
        Case{"SwapProbeCharge",
             [] {
                 ss::probe_swap_real_delta(
                     with(model(), [](auto& m) { m.atoms[4].oxidation = kNaN; }), 0, 4, 1, 8);
             },
             "atom 4 (Cl) has a non-finite oxidation: nan"},
        Case{"SiteUpdateProbeCharge",
             [] {
                 // The site and its charge are passed as pointer and length, so they need named
                 // variables that outlive the call. The bad charge sits on atom 1 while the site
                 // passed is 0, so the refusal does not depend on which site is updated.
                 const std::uint64_t site = 0;
                 const Real charge = 2;
                 ss::probe_site_update_delta(
                     with(model(), [](auto& m) { m.atoms[1].oxidation = kInf; }), {&site, 1},
                     {&charge, 1}, {}, 1, 8);
             },
             "atom 1 (Na) has a non-finite oxidation: inf"},
        Case{"SolveAtomPosition",
             [] { orv::solve(solve_input(with(model(), [](auto& m) { m.atoms[0].x = kNaN; }))); },
             "atom 0 (Na) has a non-finite x: nan"},
        Case{"SolveChopLevel",
             [] { orv::solve(solve_input(with(model(), [](auto& m) { m.chop_level = kNaN; }))); },
             "chop_level has a non-finite value: nan"},
        Case{"SolveStartingSite",
             [] {
                 // The starting sites are part of the solve options, so a full valid list is put
                 // in first and then one entry is spoiled. That keeps every other property of the
                 // list valid.
                 orv::SolveInput in = solve_input();
                 in.options.swap_loop_starting_sites = canonical_sites();
                 in.options.swap_loop_starting_sites[2].oxidation = kNaN;
                 orv::solve(in);
             },
             "swap_loop_starting_sites entry 2 (Na) has a non-finite oxidation: nan"},
        Case{"SwapLoopChop",
             [] {
                 ss::SwapLoopOptions o;
                 o.chop_level = -kInf;
                 ss::compute_swap_loop(model(), o);
             },
             "chop_level has a non-finite value: -inf"},
        Case{"SwapLoopStartingSite",
             [] {
                 // The same kind of fault as in SolveStartingSite, but here the message says
                 // "starting_sites": each entry point uses the field name its own caller has set.
                 ss::SwapLoopOptions o;
                 o.starting_sites = canonical_sites();
                 o.starting_sites[1].oxidation = kInf;
                 ss::compute_swap_loop(model(), o);
             },
             "starting_sites entry 1 (Na) has a non-finite oxidation: inf"},
        Case{"AllocationIonCharge",
             [] {
                 // The bad charge is on the ion itself, and the charge list is empty. The next
                 // case turns this round, with a finite ion and a bad entry in the charge list.
                 gs::compute_recipe_allocation({{"Na", 4, kNaN}}, {}, 1, false, {}, {});
             },
             "primitive_cellions entry 0 (Na) has a non-finite oxidation: nan"},
        Case{"AllocationChargeMap",
             [] {
                 // Entry 0 (Cl) is finite, so the message must give index 1, the place in the
                 // charge list, although Na is the first and only ion.
                 gs::compute_recipe_allocation({{"Na", 4, 1}}, {}, 1, false, {},
                                               {{{"Cl", -1}, {"Na", kInf}}});
             },
             "charges entry 1 (Na) has a non-finite oxidation: inf"},
        Case{"AddIonsLattice",
             [] {
                 add_ions(with(orv_test::cubic_lattice(4), [](auto& c) { c.b[0] = kNaN; }), {},
                          {orv::SymmetryOperation{}});
             },
             "lattice vector b has a non-finite component: nan"},
        Case{"AddIonsExistingPosition",
             [] {
                 // The first position is valid and the second has the NaN in its middle component.
                 // The message gives the entry but not the component.
                 add_ions(orv_test::cubic_lattice(4), {{0, 0, 0}, {0.5L, kNaN, 0}},
                          {orv::SymmetryOperation{}});
             },
             "existing_fractional entry 1 has a non-finite component: nan"},
        Case{"AddIonsOperation",
             [] {
                 // The first operation is a default one and passes, so the refusal has to come
                 // from looking at the whole list.
                 add_ions(orv_test::cubic_lattice(4), {}, {{}, identity_with(1, 3, kInf)});
             },
             "wyc_operations entry 1 has a non-finite matrix entry: inf"},
        Case{"AddIonsIdentityLength",
             [] {
                 gs::AddIonsOptions o;
                 o.wyc_identity_length = kNaN;
                 add_ions(orv_test::cubic_lattice(4), {}, {orv::SymmetryOperation{}}, o);
             },
             "wyc_identity_length has a non-finite value: nan"}),
    orv_test::ByName{});

// These rows start from job(), the valid guide input, and go through guide or through run, which
// wraps the same job. The last rows contain two faults each and pin down which check comes first.
INSTANTIATE_TEST_SUITE_P(
    Guide, NonFinite,
    ::testing::Values(
        Case{"Lattice",
             [] { orv::guide(with(job(), [](auto& g) { g.structure.lattice.b[0] = kNaN; })); },
             "lattice vector b has a non-finite component: nan"},
        Case{"SitePosition",
             [] { orv::guide(with(job(), [](auto& g) { g.structure.sites[4].x = kInf; })); },
             "site 4 (Cl) has a non-finite x: inf"},
        Case{"Charge",
             [] { orv::guide(with(job(), [](auto& g) { g.charges.values[1].oxidation = kNaN; })); },
             "charges entry 1 (Cl) has a non-finite oxidation: nan"},
        Case{"ShellWidth",
             [] { orv::guide(with(job(), [](auto& g) { g.options.shell_width = kInf; })); },
             "shell_width has a non-finite value: inf"},
        Case{"AbcWeights",
             [] { orv::guide(with(job(), [](auto& g) { g.options.abc_weights[2] = -kInf; })); },
             "abc_weights has a non-finite component: -inf"},
        Case{"ChopLevel",
             [] { orv::guide(with(job(), [](auto& g) { g.options.chop_level = kNaN; })); },
             "chop_level has a non-finite value: nan"},
        Case{"WycOperation",
             [] {
                 orv::guide(with(job(), [](auto& g) {
                     // The whole list is replaced by one operation, which is why the message says
                     // entry 0.
                     g.symmetry.wyc_operations = {identity_with(0, 0, kNaN)};
                 }));
             },
             "wyc_operations entry 0 has a non-finite matrix entry: nan"},
        Case{"RunCharge",
             [] {
                 // run reports a bad guide charge in the same words as guide does, without a
                 // prefix of its own.
                 orv::run(run_input(
                     with(job(), [](auto& g) { g.charges.values[0].oxidation = -kInf; })));
             },
             "charges entry 0 (Na) has a non-finite oxidation: -inf"},
        // Refused before the guide runs: nothing of the guide's work is wasted on it.
        Case{"RunStartingSite",
             [] {
                 orv::RunInput in = run_input();
                 // Despite this large factor in the guide options, the expected message is the one
                 // about the starting site, which belongs to the solve part. Moving that check
                 // behind the guide would make this case do the guide's work first.
                 in.guide.options.fixed_rg_find_factor = 1000000;
                 in.solve.swap_loop_starting_sites = canonical_sites();
                 in.solve.swap_loop_starting_sites[7].oxidation = kNaN;
                 orv::run(in);
             },
             "swap_loop_starting_sites entry 7 (Cl) has a non-finite oxidation: nan"},
        // The documented checks that come first keep their messages.
        Case{"ExplicitExpansionMismatchFirst",
             [] {
                 // Two faults at once: an expansion that does not fit the site count and a NaN
                 // chop level. The expansion message must win, so the finiteness check has to stay
                 // behind it.
                 orv::guide(with(job(), [](auto& g) {
                     g.has_supercell_expansion = true;
                     g.supercell_expansion = {2, 1, 1};
                     g.options.chop_level = kNaN;
                 }));
             },
             "explicit supercell expansion does not match n_target_sites"},
        Case{"SwapLoopModeFirst",
             [] {
                 // 7 is neither of the two modes, 1 and 2, and the cast is the only way to put it
                 // into the scoped enum. The NaN below must not be reported before it.
                 ss::SwapLoopOptions o;
                 o.mode = static_cast<ss::SwapLoopMode>(7);
                 o.chop_level = kNaN;
                 ss::compute_swap_loop(model(), o);
             },
             "compute_swap_loop: mode must be 1 (best improvement) or 2 (first improvement)"},
        Case{"AddIonsWithoutOperationFirst",
             [] {
                 // The operation list is empty and the lattice has a NaN. The missing operation is
                 // reported, so that check precedes the look at the lattice.
                 add_ions(with(orv_test::cubic_lattice(4), [](auto& c) { c.a[0] = kNaN; }), {}, {});
             },
             "compute_add_ions requires at least one WYC operation"}),
    orv_test::ByName{});

// These rows cover the generalized swap loop and the Monte Carlo that adds sites. Both take a
// model or structure together with options or a spec, so there are rows that spoil either side.
INSTANTIATE_TEST_SUITE_P(
    Search, NonFinite,
    ::testing::Values(
        Case{"GeneralizedSwapBudget",
             [] {
                 ss::compute_generalized_swap_loop(
                     model(), with(swap_options(), [](auto& o) { o.time_budget_sec = kNaN; }));
             },
             "time_budget_sec has a non-finite value: nan"},
        Case{"GeneralizedSwapTolerance",
             [] {
                 ss::compute_generalized_swap_loop(
                     model(), with(swap_options(), [](auto& o) { o.improvement_tol = kInf; }));
             },
             "improvement_tol has a non-finite value: inf"},
        Case{"GeneralizedSwapElementCharge",
             [] {
                 // Entry 0 stays finite and the second entry, K, is spoiled, so the message has to
                 // follow the index.
                 ss::compute_generalized_swap_loop(model(), with(swap_options(), [](auto& o) {
                                                       o.element_charges[1].oxidation = kNaN;
                                                   }));
             },
             "element_charges entry 1 (K) has a non-finite oxidation: nan"},
        Case{"GeneralizedSwapSiteCharge",
             [] {
                 ss::compute_generalized_swap_loop(model(), with(swap_options(), [](auto& o) {
                                                       // The list is replaced by a single entry with a
                                                       // finite-looking element and group but a charge of
                                                       // minus infinity, hence index 0 in the message.
                                                       o.site_charges = {{"K", "cations", -kInf}};
                                                   }));
             },
             "site_charges entry 0 (K) has a non-finite oxidation: -inf"},
        Case{"GeneralizedSwapModel",
             [] {
                 // The options are valid here, so the refusal shows that this entry point checks
                 // the model it is given as well as its options.
                 ss::compute_generalized_swap_loop(
                     with(model(), [](auto& m) { m.atoms[7].z = kNaN; }), swap_options());
             },
             "atom 7 (Cl) has a non-finite z: nan"},
        Case{"GeneralizedSwapGroupsFirst",
             [] {
                 // With no site groups and a NaN chop level, the empty list is what must be
                 // reported.
                 ss::compute_generalized_swap_loop(model(), with(swap_options(), [](auto& o) {
                                                       o.site_groups.clear();
                                                       o.chop_level = kNaN;
                                                   }));
             },
             "compute_generalized_swap_loop: site_groups must not be empty"},
        Case{"AddSitesSite",
             [] {
                 ss::run_add_sites_monte_carlo(
                     with(orv_test::rock_salt_structure(), [](auto& s) { s.sites[1].y = kInf; }),
                     add_sites_spec(), {});
             },
             "site 1 (Na) has a non-finite y: inf"},
        Case{"AddSitesCharge",
             [] {
                 ss::run_add_sites_monte_carlo(
                     orv_test::rock_salt_structure(),
                     with(add_sites_spec(), [](auto& a) { a.added_kinds[0].oxidation = kNaN; }),
                     {});
             },
             "added_kinds entry 0 (F) has a non-finite oxidation: nan"},
        Case{"AddSitesRule",
             [] {
                 // A rule belongs to an added kind, so the message gives the path through both
                 // lists: kind 0 (F), then its neighbor rule 0 (Na), then the field.
                 ss::run_add_sites_monte_carlo(
                     orv_test::rock_salt_structure(),
                     with(add_sites_spec(),
                          [](auto& a) { a.added_kinds[0].neighbor_kinds[0].dist_max = kInf; }),
                     {});
             },
             "added_kinds entry 0 (F) neighbor_kinds entry 0 (Na) has a non-finite dist_max: inf"},
        Case{"AddSitesDistance",
             [] {
                 ss::run_add_sites_monte_carlo(
                     orv_test::rock_salt_structure(),
                     with(add_sites_spec(),
                          [](auto& a) { a.min_distance_between_added_sites = kNaN; }),
                     {});
             },
             "min_distance_between_added_sites has a non-finite value: nan"},
        Case{"AddSitesChop",
             [] {
                 ss::AddSitesMonteCarloOptions o;
                 o.chop_level = kNaN;
                 ss::run_add_sites_monte_carlo(orv_test::rock_salt_structure(), add_sites_spec(),
                                               o);
             },
             "chop_level has a non-finite value: nan"},
        Case{"AddSitesMeshFirst",
             [] {
                 ss::run_add_sites_monte_carlo(orv_test::rock_salt_structure(),
                                               with(add_sites_spec(),
                                                    [](auto& a) {
                                                        // 0 lies just outside the range (0, 1], whose lower
                                                        // end is excluded. The NaN charge set below is the
                                                        // second fault and must stay unreported.
                                                        a.add_meshes[0] = 0;
                                                        a.added_kinds[0].oxidation = kNaN;
                                                    }),
                                               {});
             },
             "AddMeshes values must be in (0, 1]"}),
    orv_test::ByName{});

// Values that no step reads, and steps documented to take any lattice, stay accepted.
TEST(NonFinite, UnreadValuesAndUncheckedStepsAreAccepted) {
    // The guide takes a parent site's kind and position, never its own charge.
    orv::GuideInput g = job();
    // A NaN position of a site is refused by guide, as the SitePosition case shows, while its
    // charge is accepted because the charges come from the job's own list.
    g.structure.sites[0].oxidation = kNaN;
    g.options.skip_ewald_evaluation = true;
    EXPECT_EQ(orv::guide(g).ready.atoms.size(), 8u);
    // Nothing to add: no input is looked at.
    EXPECT_TRUE(gs::compute_add_ions(orv::Lattice{{kNaN, 0, 0}}, {}, {}, 0, {}).log.empty());
    // The cache's geometry does not depend on the charges.
    orv::StructureModel s = orv_test::rock_salt_structure();
    // The same call refuses a NaN in a site position or in the lattice, so only the charge may be
    // left unchecked here. The structure keeps this NaN until the end of the test.
    s.sites[3].oxidation = kNaN;
    EXPECT_EQ(ss::create_swap_energy_cache(s, 1, 8).n_sites, 8u);
    // A conversion prices nothing: the entry points that price check.
    orv::ReadyModel m = model();
    // compute_swap_loop refuses exactly this model in SwapLoopRecipeCharge, whereas the conversion
    // below accepts it and still yields all 8 sites.
    m.recipes[0].oxidation = kNaN;
    EXPECT_EQ(ss::materialize_canonical_structure(m).sites.size(), 8u);
    // Nothing to place: the Monte Carlo returns the input untouched.
    ss::AddSitesMonteCarloSpec nothing = add_sites_spec();
    // Zero placements make the run return early. The NaN charge set next is the one AddSitesCharge
    // expects to be refused, so the count alone decides whether it is looked at.
    nothing.n_monte_carlo = 0;
    nothing.added_kinds[0].oxidation = kNaN;
    // s still has the NaN charge set for the cache check above, so the early return has to come
    // before any look at the structure's charges too.
    EXPECT_TRUE(ss::run_add_sites_monte_carlo(s, nothing, {}).success);
}

// The valid inputs the tables above change one value of.
TEST(InputChecks, TheBaselinesAreAccepted) {
    // The calls match the rows above, down to the arguments 1 and 8. If a baseline were itself
    // refused, a row could fail for a reason unrelated to its spoiled value, and this test would
    // show it.
    EXPECT_NO_THROW(orv::evaluate_ready_energy(model(), 1, 8));
    EXPECT_NO_THROW(orv::solve(solve_input()));
    EXPECT_NO_THROW(orv::run(run_input()));
    EXPECT_NO_THROW(ss::compute_swap_loop(model(), {}));
    // The inner braces make one default operation. An empty list would be refused, as in
    // AddIonsWithoutOperationFirst.
    EXPECT_NO_THROW(add_ions(orv_test::cubic_lattice(4), {{0, 0, 0}}, {{}}));
    EXPECT_NO_THROW(orv::guide(job()));
    EXPECT_NO_THROW(ss::compute_generalized_swap_loop(model(), swap_options()));
    // Not throwing is not enough here, since the result has a success flag of its own, so that
    // flag is tested. An exception would fail the test as well.
    EXPECT_TRUE(ss::run_add_sites_monte_carlo(orv_test::rock_salt_structure(), add_sites_spec(), {})
                    .success);
}

} // namespace
