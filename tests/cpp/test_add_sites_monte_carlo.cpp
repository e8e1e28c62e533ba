// The add-sites Monte Carlo: trials, distance rules, claims, pricing and its report.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "search/add_sites/add_sites_monte_carlo.hpp"
#include "tests/cpp/add_sites_fixtures.hpp"

namespace {

using namespace orv_test::add_sites;

// Writes a value as the log lines do, cast to double and with a default stream's six significant
// digits, so that an expected line can be compared as text.
std::string general(Real value) {
    std::ostringstream out;
    out << static_cast<double>(value);
    return out.str();
}

// One Li+ on the interstitial sites of rock salt: 2.44 A from the nearest Cl, the only mesh
// points of quarter steps within 2.0 to 2.5 A of one.
AddedKind tetrahedral_li() {
    // The rule's charge change is 0: it limits where Li may go but leaves the charge of Cl alone.
    return {"Li", 1, 1, {{"Cl", 0, 2.0L, 2.5L}}};
}

// A run that must return before its spec is checked. The meshes hold values a real run refuses (0,
// NaN, 2, -1), so an exception would show that they had been looked at.
struct EarlyExitCase {
    std::string name;
    bool with_kind;
    std::int32_t trials;
    Point meshes;
};

class AddSitesEarlyExit : public ::testing::TestWithParam<EarlyExitCase> {};

TEST_P(AddSitesEarlyExit, InputBackWithoutLookingAtTheMesh) {
    const EarlyExitCase& c = GetParam();
    const StructureModel input = orv_test::rock_salt_structure();
    std::vector<AddedKind> kinds;
    if (c.with_kind) {
        kinds.push_back({"Li", 1, 1, {}});
    }
    const AddSitesMonteCarloResult r = run(input, spec_of(c.meshes, kinds, c.trials));
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.best_energy, 0);
    EXPECT_EQ(r.accepted_trials, 0);
    // Zero attempted trials tells this result from a search that ran and placed nothing; success
    // is still true, with the input itself as the answer.
    EXPECT_EQ(r.attempted_trials, 0);
    EXPECT_TRUE(r.log.empty());
    expect_same_structure(r.best_structure, input);
}

INSTANTIATE_TEST_SUITE_P(Cases, AddSitesEarlyExit,
                         ::testing::Values(EarlyExitCase{"NoKinds", false, 5, {0, 0, 0}},
                                           EarlyExitCase{"NoTrials", true, 0, {kNaN, 2, -1}},
                                           EarlyExitCase{
                                               "NoKindsMinTrials", false, INT32_MIN, {0, 0, 0}}),
                         ByName{});

class AddSitesBadMesh : public ::testing::TestWithParam<std::tuple<int, Real>> {};

TEST_P(AddSitesBadMesh, RefusedBeforeAnyTrial) {
    const auto [axis, value] = GetParam();
    // The other two axes stay at a valid 0.5, so the refusal can come only from the axis under
    // test.
    Point meshes{.5L, .5L, .5L};
    meshes[static_cast<std::size_t>(axis)] = value;
    const auto spec = spec_of(meshes, {{"Li", 1, 1, {}}}, 3);
    try {
        run(orv_test::rock_salt_structure(), spec);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "AddMeshes values must be in (0, 1]");
    }
}

// Three axes times four values make 12 cases. NaN compares false with everything, so a check for
// values <= 0 or > 1 alone would let it through.
INSTANTIATE_TEST_SUITE_P(Values, AddSitesBadMesh,
                         ::testing::Combine(::testing::Values(0, 1, 2),
                                            ::testing::Values(Real{0}, -.1L, 1.5L, kNaN)));

TEST(AddSitesTrialCount, MinimumInt32IsRefused) {
    // The magnitude, 2147483648, is one more than an int32 holds, so this count cannot be negated
    // as -5 can. The kind list must not be empty here: without kinds the same count returns early
    // with the input.
    const auto spec = spec_of({.5L, .5L, .5L}, {{"Li", 1, 1, {}}}, INT32_MIN);
    try {
        run(orv_test::rock_salt_structure(), spec);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "add-sites Monte Carlo: trial count -2147483648 is out of range");
    }
}

// 10^12 points would take 56 TB: refused before any point is made.
TEST(AddSitesMeshLimit, HugeMeshIsRefusedBeforeAnyTrial) {
    const auto spec = spec_of({1e-4L, 1e-4L, 1e-4L}, {tetrahedral_li()}, 3);
    try {
        run(orv_test::rock_salt_structure(), spec);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        const std::string head = "add-sites Monte Carlo: the mesh has 1000000000000 candidate "
                                 "points, more than the limit of ";
        // The message goes on with the limit, which max_mesh_points() sets and this test leaves
        // open, so only the part before it is compared.
        EXPECT_EQ(std::string(e.what()).substr(0, head.size()), head);
    }
}

TEST(AddSitesTrialCount, NegativeCountRunsItsMagnitude) {
    const StructureModel input = orv_test::rock_salt_structure();
    const std::vector<AddedKind> kinds{tetrahedral_li()};
    const AddSitesMonteCarloResult minus = run(input, spec_of({.25L, .25L, .25L}, kinds, -5));
    const AddSitesMonteCarloResult plus = run(input, spec_of({.25L, .25L, .25L}, kinds, 5));
    EXPECT_EQ(minus.attempted_trials, 5);
    EXPECT_EQ(minus.accepted_trials, 5);
    // Exact equality is meant: both runs must take the same draws, and so place and price the same
    // sites.
    EXPECT_EQ(minus.best_energy, plus.best_energy);
    expect_same_structure(minus.best_structure, plus.best_structure);
}

// A kind without neighbour rules. A trial succeeds when all n_added sites find a point; with four
// points on the mesh, a fifth site fits only if two sites may share one.
struct FreeKindCase {
    std::string name;
    std::int32_t n_added;
    Real min_added_distance;
    bool success;
};

class AddSitesWithoutRules : public ::testing::TestWithParam<FreeKindCase> {};

// The mesh 0.5, 0.5, 1 has four points; only the added-site distance keeps two sites apart.
TEST_P(AddSitesWithoutRules, AnywhereOnTheMesh) {
    const FreeKindCase& c = GetParam();
    // A sits on the mesh point at the origin, yet FourApart needs that point too: the added-site
    // distance holds among new sites only, and without a rule A keeps nothing away.
    const StructureModel input = one_site_cell(6, "A", 0);
    const auto spec = spec_of({.5L, .5L, 1}, {{"X", c.n_added, 0, {}}}, 4, c.min_added_distance);
    const AddSitesMonteCarloResult r = run(input, spec);
    if (!c.success) {
        expect_failed_run(r, input, 4);
        return;
    }
    EXPECT_EQ(r.accepted_trials, 4);
    ASSERT_EQ(r.best_structure.sites.size(), 1 + static_cast<std::size_t>(c.n_added));
    std::vector<Point> got;
    for (std::size_t n = 1; n < r.best_structure.sites.size(); ++n) {
        const StructureSite& s = r.best_structure.sites[n];
        EXPECT_EQ(s.kind, "X");
        EXPECT_EQ(s.z, 0);
        EXPECT_TRUE((s.x == 0 || s.x == .5L) && (s.y == 0 || s.y == .5L));
        got.push_back({s.x, s.y, s.z});
    }
    // Placement order depends on the draws, so sorting brings repeats side by side for
    // adjacent_find. Without a distance, five sites on four points must share at least one, so the
    // expectation does not hang on the seed.
    std::sort(got.begin(), got.end());
    const bool distinct = std::adjacent_find(got.begin(), got.end()) == got.end();
    EXPECT_EQ(distinct, c.min_added_distance > 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, AddSitesWithoutRules,
                         ::testing::Values(FreeKindCase{"FourApart", 4, .1L, true},
                                           FreeKindCase{"FiveApartDoNotFit", 5, .1L, false},
                                           FreeKindCase{"FiveWithoutDistance", 5, 0, true}),
                         ByName{});

// dist_max is inclusive, and a value above 10000 lifts the limit. In a 30000 A cell the candidate
// lies 15000 A away: 10000 rejects it and 10000.5 accepts it. In a 20000 A cell it lies at exactly
// 10000 A and passes.
struct DistMaxCase {
    std::string name;
    Real cell; // the candidate at a = 0.5 lies cell / 2 from the only site
    Real dist_max;
    bool success;
};

class AddSitesDistMax : public ::testing::TestWithParam<DistMaxCase> {};

TEST_P(AddSitesDistMax, AboveTenThousandMeansNoBound) {
    const DistMaxCase& c = GetParam();
    const StructureModel input = one_site_cell(c.cell, "A", 0);
    // dist_min 1 rules out the candidate on the site itself.
    const auto spec = spec_of({.5L, 1, 1}, {{"X", 1, 0, {{"A", 0, 1, c.dist_max}}}}, 2);
    const AddSitesMonteCarloResult r = run(input, spec);
    if (!c.success) {
        expect_failed_run(r, input, 2);
        return;
    }
    ASSERT_EQ(r.best_structure.sites.size(), 2U);
    // The other mesh point, a = 0, lies on A itself and so below dist_min.
    EXPECT_EQ(r.best_structure.sites[1].x, .5L);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AddSitesDistMax,
    ::testing::Values(DistMaxCase{"ExactlyTenThousandIsWithin", 20000, 10000, true},
                      DistMaxCase{"TenThousandIsABound", 30000, 10000, false},
                      DistMaxCase{"PastTenThousandIsNoBound", 30000, 10000.5L, true},
                      DistMaxCase{"BelowTheNearest", 10, 4.9L, false}),
    ByName{});

// Cl sites only, and Na added 2.82 A from a Cl and at least 3.9 A from each other: the mesh of
// half steps leaves exactly the four cation sites, and the energy is that of rock salt.
TEST(AddSitesPricing, RebuildsRockSaltWithItsMadelungEnergy) {
    StructureModel input = orv_test::rock_salt_structure();
    // Drops the four cations, which come first. Of the eight half-step mesh points four then lie
    // on a Cl, closer than 2.8 A, and the other four are the empty cation sites, a / sqrt(2) =
    // 3.99 A apart.
    input.sites.erase(input.sites.begin(), input.sites.begin() + 4);
    const auto spec = spec_of({.5L, .5L, .5L}, {{"Na", 4, 1, {{"Cl", 0, 2.8L, 2.83L}}}}, 3, 3.9L);
    // Factor 4 is where the rock-salt total has settled; factor 1 falls 10 % short of it.
    const AddSitesMonteCarloResult r = run(input, spec, 7, 4);
    ASSERT_TRUE(r.success);
    EXPECT_EQ(r.accepted_trials, 3);
    // The reported energy must equal a sum done afresh on the returned structure with the same
    // factor, which ties the energy and the structure to the same trial.
    EXPECT_EQ(r.best_energy, full_sum(r.best_structure, 4));
    // Four ion pairs at r0 = a / 2.
    const Real madelung =
        -4 * orv_test::kMadelungRockSalt * orv_test::kCoulomb / (orv_test::kRockSaltA / 2);
    EXPECT_NEAR(static_cast<double>(r.best_energy), static_cast<double>(madelung),
                1e-6 * std::fabs(static_cast<double>(madelung)));
    std::vector<Point> added;
    for (std::size_t n = 4; n < r.best_structure.sites.size(); ++n) {
        const StructureSite& s = r.best_structure.sites[n];
        added.push_back({s.x, s.y, s.z});
    }
    // The order in which the four Na were placed depends on the draws; sorting both lists leaves
    // only the positions to compare. They are 0 or 0.5, exact in binary, so no tolerance is
    // needed.
    std::sort(added.begin(), added.end());
    std::vector<Point> cations(orv_test::rock_salt_cation_sites().begin(),
                               orv_test::rock_salt_cation_sites().end());
    std::sort(cations.begin(), cations.end());
    EXPECT_EQ(added, cations);
}

// One site A at the origin; X may go only on it (within 1 A), Y only within 1 A of A but 1 A
// away from X: a trial fails exactly when X took the origin.
AddSitesMonteCarloSpec half_failing_spec(std::int32_t trials, std::int32_t monitor) {
    // X has no rules and takes either mesh point, 0 or 0.5 along a, 5 A apart in the 10 A cell of
    // the tests. Y is placed after it and must lie within 1 A of A, so only the origin suits it,
    // and the added-site distance of 1 A bars that point once X is there.
    auto spec = spec_of({.5L, 1, 1}, {{"X", 1, -1, {}}, {"Y", 1, -1, {{"A", 0, 0, 1}}}}, trials, 1);
    spec.monte_carlo_monitor_index = monitor;
    return spec;
}

TEST(AddSitesMonitor, LinesAfterTheFirstTrialAndEveryIndexth) {
    const StructureModel input = orv_test::rock_salt_structure();
    auto spec = spec_of({.25L, .25L, .25L}, {tetrahedral_li()}, 10);
    spec.monte_carlo_monitor_index = 3;
    const AddSitesMonteCarloResult r = run(input, spec);
    // With a failed trial among the ten, the accepted counts expected below would fall behind the
    // trial numbers.
    ASSERT_EQ(r.accepted_trials, 10);
    // Lines follow trials 1, 3, 6 and 9. Trial 10 is neither the first nor a multiple of 3, and
    // being the last earns it no line.
    ASSERT_EQ(r.log.size(), 4U);
    const std::int32_t trials[] = {1, 3, 6, 9};
    for (std::size_t n = 0; n < 4; ++n) {
        const std::string head = "trial=" + std::to_string(trials[n]) +
                                 " accepted=" + std::to_string(trials[n]) + " best_energy=";
        EXPECT_EQ(r.log[n].substr(0, head.size()), head);
    }
    // Every interstitial site is alike, so the best energy of trial 9 is the final one to six
    // digits, written as a default stream writes a double.
    EXPECT_EQ(r.log.back(), "trial=9 accepted=9 best_energy=" + general(r.best_energy));
}

TEST(AddSitesMonitor, FailingTrialsWriteNoLine) {
    StructureModel input = one_site_cell(10, "A", 2);
    const AddSitesMonteCarloResult r = run(input, half_failing_spec(40, 1));
    // Both outcomes have to occur, or the run would show nothing about failing trials.
    ASSERT_GT(r.accepted_trials, 0);
    ASSERT_LT(r.accepted_trials, 40);
    EXPECT_EQ(r.attempted_trials, 40);
    ASSERT_EQ(r.log.size(), static_cast<std::size_t>(r.accepted_trials));
    std::int32_t last_trial = 0;
    for (std::size_t n = 0; n < r.log.size(); ++n) {
        std::istringstream line(r.log[n]);
        std::string field;
        line >> field;
        // Skips the six characters of "trial=". Trial numbers may jump where trials failed but
        // must rise, while the accepted count goes up by exactly one per line.
        const std::int32_t trial = std::stoi(field.substr(6));
        EXPECT_GT(trial, last_trial);
        last_trial = trial;
        line >> field;
        EXPECT_EQ(field, "accepted=" + std::to_string(n + 1));
        line >> field;
        // Each accepted trial ends in the same structure, so the best energy is already final on
        // the first line.
        EXPECT_EQ(field, "best_energy=" + general(r.best_energy));
    }
    // Y went on the origin and X on the other point.
    ASSERT_EQ(r.best_structure.sites.size(), 3U);
    // Added sites follow the input's one site in the order of the kinds: index 1 is X, index 2 is
    // Y.
    EXPECT_EQ(r.best_structure.sites[1].x, .5L);
    EXPECT_EQ(r.best_structure.sites[2].x, 0);
}

// An index below 1 drops the line after the first trial as well. Zero cannot go through a test for
// multiples, since a remainder by 0 is undefined.
TEST(AddSitesMonitor, NoLinesBelowIndexOne) {
    for (const std::int32_t monitor : {0, -3}) {
        const AddSitesMonteCarloResult r =
            run(one_site_cell(10, "A", 2), half_failing_spec(10, monitor));
        // Without an accepted trial the log would be empty at any index.
        ASSERT_GT(r.accepted_trials, 0);
        EXPECT_TRUE(r.log.empty()) << "index " << monitor;
    }
}

// This spec mixes failed and accepted trials, so the draws spent on failures have to repeat too.
TEST(AddSitesSeed, SameSeedSameRun) {
    const StructureModel input = one_site_cell(10, "A", 2);
    const AddSitesMonteCarloResult a = run(input, half_failing_spec(25, 2), 11);
    const AddSitesMonteCarloResult b = run(input, half_failing_spec(25, 2), 11);
    EXPECT_EQ(a.success, b.success);
    EXPECT_EQ(a.best_energy, b.best_energy);
    EXPECT_EQ(a.accepted_trials, b.accepted_trials);
    EXPECT_EQ(a.log, b.log);
    expect_same_structure(a.best_structure, b.best_structure);
}

struct NegativeCase {
    std::string name;
    std::vector<AddedKind> kinds;
};

class AddSitesNegativeCount : public ::testing::TestWithParam<NegativeCase> {};

// Unlike a bad mesh, a negative number of sites raises no exception: the run goes through its
// three trials and each of them fails.
TEST_P(AddSitesNegativeCount, FailsEveryTrial) {
    const StructureModel input = orv_test::rock_salt_structure();
    const AddSitesMonteCarloResult r = run(input, spec_of({.5L, .5L, .5L}, GetParam().kinds, 3));
    expect_failed_run(r, input, 3);
}

// The position of the negative kind must not matter: a kind placed before it does not save the
// trial, nor does a later kind with nothing to add.
INSTANTIATE_TEST_SUITE_P(
    Cases, AddSitesNegativeCount,
    ::testing::Values(NegativeCase{"Alone", {{"Li", -1, 1, {}}}},
                      NegativeCase{"AfterAPlacedKind", {{"Li", 1, 1, {}}, {"F", -2, -1, {}}}},
                      NegativeCase{"BeforeAnEmptyKind", {{"F", -1, -1, {}}, {"Li", 0, 1, {}}}}),
    ByName{});

// --- cancellation ------------------------------------------------------------------------------

struct CancelCase {
    std::string name;
    AddSitesMonteCarloSpec spec;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name; otherwise it would
// dump the raw bytes of the struct, spec included.
void PrintTo(const CancelCase& c, std::ostream* os) {
    *os << c.name;
}

class AddSitesCancel : public ::testing::TestWithParam<CancelCase> {};

// The seed is fixed because NeverTrueLeavesTheRunAsItWas compares such a run with a plain one, and
// the two can agree only if they draw alike.
AddSitesMonteCarloOptions cancelled_by(std::function<bool()> callback) {
    AddSitesMonteCarloOptions options;
    options.random_seed = 7;
    options.cancel_callback = std::move(callback);
    return options;
}

// Twenty thousand trials would take many seconds; the callback is asked within the first
// tenth of one, while candidates are tried and while placements are priced alike.
TEST_P(AddSitesCancel, TrueStopsALongSearch) {
    const StructureModel input = orv_test::rock_salt_structure();
    // The callback holds this by reference and answers true at the first question, when calls
    // becomes 1.
    int calls = 0;
    try {
        ss::run_add_sites_monte_carlo(input, GetParam().spec,
                                      cancelled_by([&calls] { return ++calls > 0; }));
        ADD_FAILURE() << "not cancelled";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "add-sites Monte Carlo cancelled");
    }
    // Once told to stop, the search must not ask again.
    EXPECT_EQ(calls, 1);
    // Stop does not derive from std::exception, so a handler for that class would not catch it.
    // The callback's own exception has to reach the caller unchanged, not turned into the
    // cancelled message.
    struct Stop {};
    EXPECT_THROW(ss::run_add_sites_monte_carlo(input, GetParam().spec,
                                               cancelled_by([]() -> bool { throw Stop{}; })),
                 Stop);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AddSitesCancel,
    ::testing::Values(
        CancelCase{"PricedTrials", spec_of({.25L, .25L, .25L}, {tetrahedral_li()}, 20000)},
        // No mesh point is 0.1 A from a Cl: every pass tests all 8000 and fails.
        CancelCase{"FailingPlacements",
                   spec_of({.05L, .05L, .05L}, {{"Li", 1, 1, {{"Cl", 0, 0, .1L}}}}, 20000)}),
    ByName{});

TEST(AddSitesCancel, NeverTrueLeavesTheRunAsItWas) {
    const StructureModel input = orv_test::rock_salt_structure();
    auto spec = spec_of({.25L, .25L, .25L}, {tetrahedral_li()}, 300);
    // Index 50 over 300 trials gives up to seven lines, after trial 1 and each multiple of 50, so
    // the log comparison below has something to work on.
    spec.monte_carlo_monitor_index = 50;
    // The callback counts each question, and ++calls < 0 stays false because the count starts at 0
    // and rises.
    int calls = 0;
    const AddSitesMonteCarloResult asked =
        ss::run_add_sites_monte_carlo(input, spec, cancelled_by([&calls] { return ++calls < 0; }));
    const AddSitesMonteCarloResult plain = run(input, spec);
    // If the callback were not asked at all, the comparisons below would say nothing about it.
    // Asking must neither use up random draws nor change what is logged.
    EXPECT_GT(calls, 0);
    EXPECT_EQ(asked.best_energy, plain.best_energy);
    EXPECT_EQ(asked.accepted_trials, plain.accepted_trials);
    EXPECT_EQ(asked.log, plain.log);
    expect_same_structure(asked.best_structure, plain.best_structure);
}

} // namespace
