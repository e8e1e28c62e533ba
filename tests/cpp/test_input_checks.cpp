// Input refused at the entry points of the core: one value that is not finite, or a size whose
// work or memory is absurd, in an otherwise valid input. Every case states the caller's message
// in full; the counts in the size messages are worked out by hand from the inputs. The file
// readers' cases are in test_input_checks_files.cpp.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "fixtures.hpp"
#include "guide/add_ions.hpp"
#include "guide/guide.hpp"
#include "guide/recipe_allocation.hpp"
#include "guide/supercell_expansion.hpp"
#include "model/conversions.hpp"
#include "model/energy_cache.hpp"
#include "model/ewald.hpp"
#include "model/input_checks.hpp"
#include "reader_fixtures.hpp"
#include "search/run.hpp"
#include "search/solve.hpp"
#include "search/swap_loop.hpp"

namespace {

namespace gs = orv::guide_steps;
namespace ss = orv::solve_steps;
using orv::Real;

constexpr Real kNaN = std::numeric_limits<Real>::quiet_NaN();
constexpr Real kInf = std::numeric_limits<Real>::infinity();

// Rock salt with one Na -> K recipe: valid for every entry point below as it stands.
orv::ReadyModel model() {
    orv::ReadyModel m = orv_test::rock_salt_model();
    m.recipes.push_back({"Na", 1, 4, 1, {{"K", 1, 1}}});
    return m;
}

orv::SolveInput solve_input(orv::ReadyModel m = model()) {
    orv::SolveInput in;
    in.ready = std::move(m);
    return in;
}

// The rock-salt cell as a guide job of eight sites that needs nothing added.
orv::GuideInput job() {
    orv::GuideInput in;
    in.structure = orv_test::rock_salt_structure();
    in.composition.entries = {{"Na", 3}, {"K", 1}, {"Cl", 4}};
    in.composition.n_target_sites = 8;
    in.charges.values = {{"Na", 1}, {"Cl", -1}, {"K", 1}};
    in.recipes = {{"Na", {"Na", "K"}}};
    return in;
}

orv::RunInput run_input(orv::GuideInput g = job()) {
    orv::RunInput in;
    in.guide = std::move(g);
    return in;
}

std::vector<orv::StructureSite> canonical_sites() {
    return ss::materialize_canonical_structure(model()).sites;
}

orv::SymmetryOperation identity_with(int row, int col, Real value) {
    orv::SymmetryOperation op;
    op.m[row][col] = value;
    return op;
}

gs::AddIonsResult add_ions(const orv::Lattice& cell, std::vector<std::array<Real, 3>> existing,
                           std::vector<orv::SymmetryOperation> ops, gs::AddIonsOptions o = {}) {
    o.n_random_seeds = 2;
    return gs::compute_add_ions(cell, existing, ops, 1, o);
}

struct Case {
    std::string name;
    std::function<void()> call;
    std::string message;
};

std::ostream& operator<<(std::ostream& out, const Case& c) {
    return out << c.name;
}

// Each call changes one value of a valid input.
template <typename T, typename Edit> T with(T value, Edit&& edit) {
    edit(value);
    return value;
}

class NonFinite : public ::testing::TestWithParam<Case> {};

TEST_P(NonFinite, IsRefusedWithItsFieldAndValue) {
    orv_test::expect_runtime_error(GetParam().call, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Core, NonFinite,
    ::testing::Values(
        Case{"EwaldLattice",
             [] {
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
                 orv::evaluate_ready_energy(
                     with(model(), [](auto& m) { m.atoms[2].oxidation = -kInf; }), 1, 8);
             },
             "atom 2 (Na) has a non-finite oxidation: -inf"},
        Case{"EwaldChopArgument", [] { orv::evaluate_ready_energy(model(), 1, kNaN); },
             "chop_level has a non-finite value: nan"},
        Case{"CacheSitePosition",
             [] {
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
        Case{"CanonicalRecipeCharge",
             [] {
                 ss::materialize_canonical_structure(
                     with(model(), [](auto& m) { m.recipes[0].oxidation = kNaN; }));
             },
             "recipe 0 (Na) has a non-finite oxidation: nan"},
        Case{"CanonicalRowCharge",
             [] {
                 ss::materialize_canonical_structure(with(
                     model(), [](auto& m) { m.recipes[0].modifications[0].oxidation = kInf; }));
             },
             "recipe 0 modification 0 (K) has a non-finite oxidation: inf"},
        Case{"SolveAtomPosition",
             [] { orv::solve(solve_input(with(model(), [](auto& m) { m.atoms[0].x = kNaN; }))); },
             "atom 0 (Na) has a non-finite x: nan"},
        Case{"SolveChopLevel",
             [] { orv::solve(solve_input(with(model(), [](auto& m) { m.chop_level = kNaN; }))); },
             "chop_level has a non-finite value: nan"},
        Case{"SolveStartingSite",
             [] {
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
                 ss::SwapLoopOptions o;
                 o.starting_sites = canonical_sites();
                 o.starting_sites[1].oxidation = kInf;
                 ss::compute_swap_loop(model(), o);
             },
             "starting_sites entry 1 (Na) has a non-finite oxidation: inf"},
        Case{"AllocationIonCharge",
             [] {
                 gs::compute_recipe_allocation({{"Na", 4, kNaN}}, {}, 1, false, {}, {});
             },
             "primitive_cellions entry 0 (Na) has a non-finite oxidation: nan"},
        Case{"AllocationChargeMap",
             [] {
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
                 add_ions(orv_test::cubic_lattice(4), {{0, 0, 0}, {0.5L, kNaN, 0}},
                          {orv::SymmetryOperation{}});
             },
             "existing_fractional entry 1 has a non-finite component: nan"},
        Case{"AddIonsOperation",
             [] {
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
                     g.symmetry.wyc_operations = {identity_with(0, 0, kNaN)};
                 }));
             },
             "wyc_operations entry 0 has a non-finite matrix entry: nan"},
        Case{"RunCharge",
             [] {
                 orv::run(run_input(
                     with(job(), [](auto& g) { g.charges.values[0].oxidation = -kInf; })));
             },
             "charges entry 0 (Na) has a non-finite oxidation: -inf"},
        // Refused before the guide runs: nothing of the guide's work is wasted on it.
        Case{"RunStartingSite",
             [] {
                 orv::RunInput in = run_input();
                 in.guide.options.fixed_rg_find_factor = 1000000;
                 in.solve.swap_loop_starting_sites = canonical_sites();
                 in.solve.swap_loop_starting_sites[7].oxidation = kNaN;
                 orv::run(in);
             },
             "swap_loop_starting_sites entry 7 (Cl) has a non-finite oxidation: nan"},
        // The documented checks that come first keep their messages.
        Case{"ExplicitExpansionMismatchFirst",
             [] {
                 orv::guide(with(job(), [](auto& g) {
                     g.has_supercell_expansion = true;
                     g.supercell_expansion = {2, 1, 1};
                     g.options.chop_level = kNaN;
                 }));
             },
             "explicit supercell expansion does not match n_target_sites"},
        Case{"SwapLoopModeFirst",
             [] {
                 ss::SwapLoopOptions o;
                 o.mode = static_cast<ss::SwapLoopMode>(7);
                 o.chop_level = kNaN;
                 ss::compute_swap_loop(model(), o);
             },
             "compute_swap_loop: mode must be 1 (best improvement) or 2 (first improvement)"},
        Case{"AddIonsWithoutOperationFirst",
             [] {
                 add_ions(with(orv_test::cubic_lattice(4), [](auto& c) { c.a[0] = kNaN; }), {}, {});
             },
             "compute_add_ions requires at least one WYC operation"}),
    orv_test::ByName{});

// Values that no step reads, and steps documented to take any lattice, stay accepted.
TEST(NonFinite, UnreadValuesAndUncheckedStepsAreAccepted) {
    // The guide takes a parent site's kind and position, never its own charge.
    orv::GuideInput g = job();
    g.structure.sites[0].oxidation = kNaN;
    g.options.skip_ewald_evaluation = true;
    EXPECT_EQ(orv::guide(g).ready.atoms.size(), 8u);
    // Nothing to add: no input is looked at.
    EXPECT_TRUE(gs::compute_add_ions(orv::Lattice{{kNaN, 0, 0}}, {}, {}, 0, {}).log.empty());
    // The cache's geometry does not depend on the charges.
    orv::StructureModel s = orv_test::rock_salt_structure();
    s.sites[3].oxidation = kNaN;
    EXPECT_EQ(ss::create_swap_energy_cache(s, 1, 8).n_sites, 8u);
}

// The limits of model/input_checks.hpp: 2^31 cells or vectors for a walk, a quarter of the
// memory for an allocation.
std::string over_memory(const std::string& what) {
    return what + " would need ";
}

std::string memory_suffix() {
    return ", more than the limit of " + std::to_string(orv::memory_limit_bytes()) + " bytes";
}

struct SizeCase {
    std::string name;
    std::function<void()> call;
    std::string message; // exact, or the start of a memory refusal
    bool memory = false;
};

std::ostream& operator<<(std::ostream& out, const SizeCase& c) {
    return out << c.name;
}

class AbsurdSize : public ::testing::TestWithParam<SizeCase> {};

// Every refusal comes before anything is allocated or walked: at once.
TEST_P(AbsurdSize, IsRefusedAtOnceWithWhatItWouldNeed) {
    const SizeCase& c = GetParam();
    const auto start = std::chrono::steady_clock::now();
    try {
        c.call();
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        if (c.memory) {
            EXPECT_EQ(what.substr(0, c.message.size()), c.message) << what;
            EXPECT_TRUE(what.ends_with(memory_suffix())) << what;
        } else {
            EXPECT_EQ(what, c.message);
        }
    }
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.0);
}

// Rock salt at factor 10^6: bound 10^6 x 1 per axis, (2 * 10^6 - 1)^3 cells.
const char* const kWalkMessage =
    "the Ewald image walk at image-range factor 1000000 (1000000 per axis; this cell takes 1 per "
    "factor) would need 7999988000005999999 cells, more than the limit of 2147483648 cells";

orv::ReadyModel expanded(std::int32_t n) {
    return with(model(), [n](auto& m) { m.supercell_expansion = {n, n, n}; });
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, AbsurdSize,
    ::testing::Values(
        SizeCase{"EwaldFactor", [] { orv::evaluate_ready_energy(model(), 1000000, 8); },
                 kWalkMessage},
        SizeCase{"CacheFactor",
                 [] { ss::create_swap_energy_cache(orv_test::rock_salt_structure(), 1000000, 8); },
                 kWalkMessage},
        SizeCase{"SolveFactor",
                 [] {
                     orv::solve(
                         solve_input(with(model(), [](auto& m) { m.rg_find_factor = 1000000; })));
                 },
                 kWalkMessage},
        SizeCase{"GuideFixedFactor",
                 [] {
                     orv::guide(
                         with(job(), [](auto& g) { g.options.fixed_rg_find_factor = 1000000; }));
                 },
                 kWalkMessage},
        // |a| = 1e30 A: the shortest reciprocal vector is ~6e-30 of a cut-off ~8e-10, so the
        // per-factor bound saturates at 2^31 - 1 and the cube holds (2^32 - 1)^3 vectors.
        SizeCase{"ReciprocalCubeOfAHugeCell",
                 [] {
                     orv::evaluate_ready_energy(with(model(),
                                                     [](auto& m) {
                                                         m.lattice.a = {1e30L, 0, 0};
                                                     }),
                                                1, 8);
                 },
                 "the Ewald reciprocal cube at image-range factor 1 (2147483647 per axis; this "
                 "cell takes 2147483647 per factor) would need 7.92e+28 vectors, more than the "
                 "limit of 2147483648 vectors"},
        SizeCase{"SolveExpansion", [] { orv::solve(solve_input(expanded(2000))); },
                 over_memory("the supercell expansion 2000 x 2000 x 2000 of 8 atoms "
                             "(64000000000 sites)"),
                 true},
        SizeCase{"CanonicalExpansion",
                 [] { ss::materialize_canonical_structure(expanded(1 << 20)); },
                 over_memory("the supercell expansion 1048576 x 1048576 x 1048576 of 8 atoms "
                             "(9223372036854775808 sites)"),
                 true},
        SizeCase{"CacheOfManySites",
                 [] {
                     orv::StructureModel s = orv_test::rock_salt_structure(1000);
                     s.sites.assign(400000, s.sites[0]);
                     ss::create_swap_energy_cache(s, 1, 8);
                 },
                 over_memory("the energy cache of 400000 sites"), true},
        SizeCase{"AddIonsCount",
                 [] { gs::compute_add_ions(orv_test::cubic_lattice(4), {}, {{}}, 2147483647, {}); },
                 over_memory("compute_add_ions with n_to_add 2147483647"), true},
        // A zero c vector grows c alone: n_c from 1 to 2^31, one line per step plus two.
        SizeCase{"ExpansionLogOfAZeroVector",
                 [] {
                     orv::Lattice cell = orv_test::cubic_lattice(4);
                     cell.c = {0, 0, 0};
                     gs::compute_supercell_expansion(cell, 1, 2147483647);
                 },
                 over_memory("the supercell expansion log of 2147483649 lines (n_target_sites "
                             "2147483647)"),
                 true},
        // The product passes the int64 range: it can match no target.
        SizeCase{"ExplicitExpansionOverflow",
                 [] {
                     orv::guide(with(job(), [](auto& g) {
                         g.has_supercell_expansion = true;
                         g.supercell_expansion = {2147483647, 2147483647, 2147483647};
                     }));
                 },
                 "explicit supercell expansion does not match n_target_sites"}),
    orv_test::ByName{});

// A long but finite growth along one axis is still made, line by line.
TEST(AbsurdSize, ATinyVectorThatFitsStillExpands) {
    orv::Lattice cell = orv_test::cubic_lattice(4);
    cell.c = {0, 0, 0};
    const auto r = gs::compute_supercell_expansion(cell, 1, 1000);
    // n_c = 1 ... 1001: 1000 growth lines, the first line and the final line.
    EXPECT_EQ(r.log.size(), 1002u);
    EXPECT_EQ(r.expansion, (std::array<std::int32_t, 3>{1, 1, 1000}));
}

TEST(InputChecks, MemoryLimitIsAQuarterOfWhatTheProcessMayHave) {
    const std::uint64_t physical = orv::physical_memory_bytes();
    ASSERT_GT(physical, 0u);
    EXPECT_LE(orv::memory_limit_bytes(), physical / 4);
    if (const std::uint64_t limit = orv::address_space_limit_bytes(); limit != 0) {
        EXPECT_LE(orv::memory_limit_bytes(), limit / 4);
    }
}

// The valid inputs the tables above change one value of.
TEST(InputChecks, TheBaselinesAreAccepted) {
    EXPECT_NO_THROW(orv::evaluate_ready_energy(model(), 1, 8));
    EXPECT_NO_THROW(orv::solve(solve_input()));
    EXPECT_NO_THROW(orv::run(run_input()));
    EXPECT_NO_THROW(ss::compute_swap_loop(model(), {}));
    EXPECT_NO_THROW(add_ions(orv_test::cubic_lattice(4), {{0, 0, 0}}, {{}}));
    EXPECT_NO_THROW(orv::guide(job()));
}

} // namespace
