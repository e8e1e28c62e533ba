// Distances, claims, linked partners and the tolerance ramp of the add-sites Monte Carlo.

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "search/add_sites/add_sites_monte_carlo.hpp"
#include "tests/cpp/add_sites_fixtures.hpp"

namespace {

using namespace orv_test::add_sites;

struct DistanceCase {
    std::string name;
    orv::Lattice lattice;
    Point p;
    Point q;
    Real want; // by hand
};

class AddSitesMinImageDistance : public ::testing::TestWithParam<DistanceCase> {};

TEST_P(AddSitesMinImageDistance, NearestOfTheTwentySevenImages) {
    const DistanceCase& c = GetParam();
    const Real got = ss::min_image_distance(c.lattice, c.p, c.q);
    EXPECT_NEAR(static_cast<double>(got), static_cast<double>(c.want),
                1e-15 * static_cast<double>(c.want));
}

orv::Lattice hexagonal(Real a, Real c) {
    orv::Lattice cell;
    cell.a = {a, 0, 0};
    cell.b = {-a / 2, a * std::sqrt(3.0L) / 2, 0};
    cell.c = {0, 0, c};
    return cell;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AddSitesMinImageDistance,
    ::testing::Values(
        DistanceCase{"AcrossTheFace", orv_test::cubic_lattice(10), {0, 0, 0}, {.9L, 0, 0}, 1},
        DistanceCase{"BothMoved", orv_test::cubic_lattice(10), {.1L, 0, 0}, {.9L, 0, 0}, 2},
        DistanceCase{"BodyCentre",
                     orv_test::cubic_lattice(10),
                     {0, 0, 0},
                     {.5L, .5L, .5L},
                     std::sqrt(75.0L)},
        // Coordinates are not wrapped: only shifts of one cell are tried.
        DistanceCase{"NotWrapped", orv_test::cubic_lattice(10), {0, 0, 0}, {1.6L, 0, 0}, 6},
        DistanceCase{"FarOutside", orv_test::cubic_lattice(10), {0, 0, 0}, {5, 0, 0}, 40},
        DistanceCase{
            "CappedAtTheStart", orv_test::cubic_lattice(10), {0, 0, 0}, {1e20L, 0, 0}, 1e18L},
        // Half of a + b, which is 3 A long in a hexagonal cell of a = 3 A.
        DistanceCase{"Hexagonal", hexagonal(3, 5), {0, 0, 0}, {.5L, .5L, 0}, 1.5L}),
    ByName{});

struct LinkCase {
    std::string name;
    std::vector<NeighborKind> later_rules; // after the Na rule
    Real cl_change;                        // per added site, claims and links together
};

class AddSitesRockSaltClaims : public ::testing::TestWithParam<LinkCase> {};

// Interstitial X- on the tetrahedral sites of rock salt (2.44 A from four Na and four Cl) claims
// its nearest Na, which takes +1 and passes its link delta to its own nearest Cl, and claims
// Cl by the later rules. Six trials: charges changed in one trial must not reach the next.
TEST_P(AddSitesRockSaltClaims, ChargesMoveOnlyWhereClaimed) {
    const LinkCase& c = GetParam();
    const StructureModel input = orv_test::rock_salt_structure();
    const StructureModel copy = input;
    AddedKind x{"X", 2, -1, {{"Na", 1, 2.0L, 2.5L}}};
    x.neighbor_kinds.insert(x.neighbor_kinds.end(), c.later_rules.begin(), c.later_rules.end());
    const AddSitesMonteCarloResult r = run(input, spec_of({.25L, .25L, .25L}, {x}, 6, 1));
    expect_same_structure(input, copy);
    ASSERT_TRUE(r.success);
    EXPECT_EQ(r.accepted_trials, 6);
    const StructureModel& best = r.best_structure;
    ASSERT_EQ(best.sites.size(), 10U);
    for (std::size_t n = 8; n < 10; ++n) {
        const StructureSite& s = best.sites[n];
        EXPECT_EQ(s.kind, "X");
        for (const Real f : {s.x, s.y, s.z}) {
            EXPECT_TRUE(f == .25L || f == .75L) << "site " << n;
        }
    }
    EXPECT_NEAR(static_cast<double>(charge_of_kind(best, "Na")), 4 + 2, 1e-15);
    EXPECT_NEAR(static_cast<double>(charge_of_kind(best, "Cl")),
                static_cast<double>(-4 + 2 * c.cl_change), 1e-15);
    EXPECT_EQ(charge_of_kind(best, "X"), -2);
    EXPECT_EQ(r.best_energy, full_sum(best));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AddSitesRockSaltClaims,
    ::testing::Values(
        LinkCase{"NoLaterRule", {}, 0},
        // The claimed Cl takes 0.5 and so does the Na's linked Cl.
        LinkCase{"LinkedCl", {{"Cl", .5L, 2.0L, 2.5L}}, 1},
        // A rule that changes no charge links no partner.
        LinkCase{"NeutralRuleLinksNothing", {{"Cl", 0, 2.0L, 2.5L}}, 0},
        // The link takes the first charge-changing Cl rule's delta.
        LinkCase{"FirstPairGivesTheLink",
                 {{"Cl", 0, 2.0L, 2.5L}, {"Cl", .5L, 2.0L, 2.5L}, {"Cl", .25L, 2.0L, 2.5L}},
                 .5L + .25L + .5L},
        // Below the threshold the change is neither applied nor linked.
        LinkCase{"BelowThreshold", {{"Cl", 1e-16L, 2.0L, 2.5L}}, 0}),
    ByName{});

struct PartnerCase {
    std::string name;
    Real cl5_y;             // 0.5 in rock salt
    Real cl_dist_min;       // of the Cl rule
    std::array<Real, 4> cl; // charges of Cl 4 to 7 afterwards
};

class AddSitesLinkedPartner : public ::testing::TestWithParam<PartnerCase> {};

// The one candidate is Na 0 itself: X claims Na 0, and by its Cl rule the nearest Cl in the
// rule's window; Na 0 passes 0.5 to its linked partner, its nearest Cl whatever the window.
// Cl 4, 5 and 6 lie 2.82 A from Na 0; moved to y = 0.45, Cl 5 lies 2.54 A from it.
TEST_P(AddSitesLinkedPartner, NearestOtherSiteLowerIndexOnTies) {
    const PartnerCase& c = GetParam();
    StructureModel input = orv_test::rock_salt_structure();
    input.sites[5].y = c.cl5_y;
    const AddedKind x{"X", 1, 0, {{"Na", 1, 0, .1L}, {"Cl", .5L, c.cl_dist_min, 20000}}};
    const AddSitesMonteCarloResult r = run(input, spec_of({1, 1, 1}, {x}, 2));
    ASSERT_TRUE(r.success);
    const StructureModel& best = r.best_structure;
    ASSERT_EQ(best.sites.size(), 9U);
    EXPECT_EQ(best.sites[0].oxidation, 2);
    for (std::size_t n = 1; n < 4; ++n) {
        EXPECT_EQ(best.sites[n].oxidation, 1) << "site " << n;
    }
    for (std::size_t n = 0; n < 4; ++n) {
        EXPECT_EQ(best.sites[4 + n].oxidation, c.cl[n]) << "site " << 4 + n;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AddSitesLinkedPartner,
    ::testing::Values(PartnerCase{"TiesGoToTheLowerIndex", .5L, 0, {0, -1, -1, -1}},
                      PartnerCase{"NearestTakesClaimAndLink", .45L, 0, {-1, 0, -1, -1}},
                      PartnerCase{"LinkIgnoresTheWindow", .45L, 2.7L, {-.5L, -.5L, -1, -1}}),
    ByName{});

struct RampCase {
    std::string name;
    std::int32_t first_rules; // rules of a kind placed before X; 0 for none
    std::int32_t x_rules;     // each claims the one site A
    std::int32_t x_added;
    bool success;
};

class AddSitesToleranceRamp : public ::testing::TestWithParam<RampCase> {};

// The k-th X sees (claims of X) × (claims listed so far) overlaps on A and is placed once the
// tolerance has risen that far, which it may do 1000 times per kind and trial.
TEST_P(AddSitesToleranceRamp, RisesAtMostAThousandTimes) {
    const RampCase& c = GetParam();
    StructureModel input = one_site_cell(10, "A", 0);
    input.sites[0].x = .05L; // off the mesh
    const NeighborKind on_a{"A", .01L, 0, 20000};
    std::vector<AddedKind> kinds;
    if (c.first_rules > 0) {
        kinds.push_back({"P", 1, 0, std::vector<NeighborKind>(c.first_rules, on_a)});
    }
    kinds.push_back({"X", c.x_added, 0, std::vector<NeighborKind>(c.x_rules, on_a)});
    const AddSitesMonteCarloResult r = run(input, spec_of({.5L, .5L, .5L}, kinds, 1, .1L));
    if (!c.success) {
        expect_failed_run(r, input, 1);
        return;
    }
    EXPECT_EQ(r.accepted_trials, 1);
    const std::int32_t claims = c.first_rules + c.x_rules * c.x_added;
    EXPECT_NEAR(static_cast<double>(r.best_structure.sites[0].oxidation), .01 * claims, 1e-15);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AddSitesToleranceRamp,
    ::testing::Values(RampCase{"OneRuleThreeSites", 0, 1, 3, true},  // 1, then 2
                      RampCase{"ThirtyOneRules", 0, 31, 2, true},    // 961
                      RampCase{"ThirtyTwoRules", 0, 32, 2, false},   // 1024
                      RampCase{"ExactlyAThousand", 30, 20, 2, true}, // 20 × (30 + 20)
                      RampCase{"OnePastAThousand", 64, 13, 2, false} // 13 × (64 + 13)
                      ),
    ByName{});

} // namespace
