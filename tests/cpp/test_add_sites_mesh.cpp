// Candidate mesh, generator and shuffle of the add-sites Monte Carlo.

#include <array>
#include <cstdint>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "search/add_sites/add_sites_mesh.hpp"
#include "tests/cpp/fixtures.hpp"

namespace {

using orv::Real;
using orv_test::ByName;
namespace ss = orv::solve_steps;
using Point = std::array<Real, 3>;

// Steps along a, b and c as fractions of the cell, with the points they must give in exactly this
// order. A step of 0.3 fits three times into 1 (1 / 0.3 = 3.33, cut to 3), so the axis holds 0,
// 0.3 and 0.6 and nothing at 0.9.
struct MeshCase {
    std::string name;
    Point meshes;
    std::vector<Point> points;
};

class AddSitesMeshPoints : public ::testing::TestWithParam<MeshCase> {};

TEST_P(AddSitesMeshPoints, AxisCountsAndOrder) {
    const MeshCase& c = GetParam();
    const std::vector<Point> got = ss::mesh_points(c.meshes);
    ASSERT_EQ(got.size(), c.points.size());
    for (std::size_t n = 0; n < got.size(); ++n) {
        for (int axis = 0; axis < 3; ++axis) {
            EXPECT_NEAR(static_cast<double>(got[n][axis]), static_cast<double>(c.points[n][axis]),
                        1e-15)
                << "point " << n << " axis " << axis;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Meshes, AddSitesMeshPoints,
    ::testing::Values(
        // a outermost, c innermost.
        MeshCase{
            "HalfHalfOne", {.5L, .5L, 1}, {{0, 0, 0}, {0, .5L, 0}, {.5L, 0, 0}, {.5L, .5L, 0}}},
        MeshCase{"PointThree", {.3L, 1, 1}, {{0, 0, 0}, {.3L, 0, 0}, {.6L, 0, 0}}},
        MeshCase{"PointThreeAlongC", {1, 1, .3L}, {{0, 0, 0}, {0, 0, .3L}, {0, 0, .6L}}},
        MeshCase{"Quarter", {1, .25L, 1}, {{0, 0, 0}, {0, .25L, 0}, {0, .5L, 0}, {0, .75L, 0}}},
        // Above one half a step fits once.
        MeshCase{"OneStepEach", {.7L, 1, .51L}, {{0, 0, 0}}}),
    ByName{});

// 1 / (1 / 15) falls just short of 15 in float80; the 1e-12 keeps the fifteenth point.
TEST(AddSitesMeshPoints, RoundingBelowACountIsForgiven) {
    const Real mesh = 1.0L / 15;
    // The premise, not the code under test: where this quotient rounded to 15 exactly, the count
    // below would come out right without any allowance and show nothing.
    ASSERT_LT(1 / mesh, 15);
    EXPECT_EQ(ss::mesh_axis_points(mesh), 15);
    const std::vector<Point> got = ss::mesh_points({mesh, 1, 1});
    ASSERT_EQ(got.size(), 15U);
    EXPECT_NEAR(static_cast<double>(got.back()[0]), 14.0 / 15, 1e-15);
}

// A mesh with too many points. The count is text because the message changes notation with size:
// 65537 * 65537 = 2^32 + 2^17 + 1 = 4295098369 in full digits, 10^24 as 1e+24, and inf where 1 /
// step overflows.
struct HugeMeshCase {
    std::string name;
    Point meshes;
    std::string count; // as the message writes it
};

class AddSitesHugeMesh : public ::testing::TestWithParam<HugeMeshCase> {};

// Only std::runtime_error is caught, so running out of memory while building the points would fail
// the test rather than pass for a refusal.
TEST_P(AddSitesHugeMesh, RefusedNamingThePointCount) {
    const HugeMeshCase& c = GetParam();
    const std::string want = "add-sites Monte Carlo: the mesh has " + c.count +
                             " candidate points, more than the limit of " +
                             std::to_string(ss::max_mesh_points());
    try {
        ss::mesh_points(c.meshes);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), want);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Meshes, AddSitesHugeMesh,
    ::testing::Values(
        // 2^32 + 1 points: one past what one draw per position reaches.
        HugeMeshCase{"OnePastTwoToThe32", {1.0L / 65537, 1.0L / 65537, 1}, "4295098369"},
        HugeMeshCase{"TenToThe12", {1e-4L, 1e-4L, 1e-4L}, "1000000000000"},
        // Past 2^64 the product is no longer exact and is written in general notation.
        HugeMeshCase{"PastUint64", {1e-8L, 1e-8L, 1e-8L}, "1e+24"},
        HugeMeshCase{"Infinite", {std::numeric_limits<Real>::denorm_min(), 1, 1}, "inf"}),
    ByName{});

TEST(AddSitesHugeMesh, LimitIsAtMostOneDrawPerPosition) {
    EXPECT_GT(ss::max_mesh_points(), 0U);
    // A 32-bit output can tell 2^32 positions apart, 0 to 4294967295. The 1 is widened first
    // because shifting a 32-bit integer by 32 is undefined.
    EXPECT_LE(ss::max_mesh_points(), std::uint64_t{1} << 32);
}

// Published outputs of MT19937 (Matsumoto and Nishimura; the C++ standard pins the 10000th).
TEST(AddSitesRandom, IsTheStandardMersenneTwister) {
    ss::AddSitesRandom seeded(5489);
    for (const std::uint32_t want : {3499211612U, 581869302U, 3890346734U, 3586334585U}) {
        EXPECT_EQ(seeded(), want);
    }
    ss::AddSitesRandom unseeded;
    // Skipping 9999 outputs makes the next one the 10000th. It matches the standard's value only
    // if default construction takes the standard's default seed, 5489.
    unseeded.discard(9999);
    EXPECT_EQ(unseeded(), 4123659995U);
}

struct DrawCase {
    std::string name;
    std::uint32_t d;
};

class AddSitesUniformDraw : public ::testing::TestWithParam<DrawCase> {};

// Each output is masked to the bit length of d and drawn again while it exceeds d.
TEST_P(AddSitesUniformDraw, MaskedRedraw) {
    const std::uint32_t d = GetParam().d;
    std::uint32_t mask = 0;
    // Ends on the smallest 2^k - 1 that is not below d: for d = 5 it goes 0, 1, 3, 7. For d = 2^31
    // it reaches 4294967295, so about half of the outputs are drawn again.
    while (mask < d) {
        mask = mask * 2 + 1;
    }
    for (std::uint32_t seed : {0U, 1U, 5489U, 4000000000U}) {
        ss::AddSitesRandom random(seed);
        ss::AddSitesRandom raw(seed);
        for (int n = 0; n < 50; ++n) {
            std::uint32_t want = 0;
            do {
                want = static_cast<std::uint32_t>(raw()) & mask;
            } while (want > d);
            ASSERT_EQ(ss::uniform_draw(random, d), want) << "seed " << seed << " draw " << n;
            // Equal values could hide an output too many or too few, so the states of the two
            // engines are compared after each draw.
            ASSERT_TRUE(random == raw) << "outputs consumed differ";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Bounds, AddSitesUniformDraw,
                         ::testing::Values(DrawCase{"One", 1}, DrawCase{"Two", 2},
                                           DrawCase{"Three", 3}, DrawCase{"Five", 5},
                                           DrawCase{"TwoToThe31", 2147483648U},
                                           DrawCase{"Full", 4294967295U}),
                         ByName{});

struct ShuffleCase {
    std::string name;
    std::vector<std::uint64_t> order;
    std::uint64_t outputs; // generator outputs consumed
};

class AddSitesShuffle : public ::testing::TestWithParam<ShuffleCase> {};

// Worked by hand from the first outputs of seed 5489 (3499211612, 581869302, 3890346734,
// 3586334585, 545404204, 4161255391, 3922919429, 949333985): with six entries the draws for
// d = 5 and d = 3 each reject one output.
TEST_P(AddSitesShuffle, SeedFiveFourEightNine) {
    // The expected orders follow from swapping position i with i + draw(n - 1 - i), front to back.
    // With four entries, 3499211612 & 3 = 0 leaves position 0, 581869302 & 3 = 2 swaps positions 1
    // and 3, and 3890346734 & 1 = 0 leaves position 2, which gives 0, 3, 2, 1.
    const ShuffleCase& c = GetParam();
    std::vector<std::uint64_t> order(c.order.size());
    std::iota(order.begin(), order.end(), std::uint64_t{0});
    ss::AddSitesRandom random(5489);
    ss::shuffle_order(order, random);
    EXPECT_EQ(order, c.order);
    ss::AddSitesRandom expected(5489);
    expected.discard(c.outputs);
    EXPECT_TRUE(random == expected);
}

// n entries need at least n - 1 outputs, one for each position but the last, and none for n = 0 or
// 1. Six entries take five draws plus three rejected outputs, hence 8.
INSTANTIATE_TEST_SUITE_P(Lengths, AddSitesShuffle,
                         ::testing::Values(ShuffleCase{"Empty", {}, 0}, ShuffleCase{"One", {0}, 0},
                                           ShuffleCase{"Four", {0, 3, 2, 1}, 3},
                                           ShuffleCase{"Five", {4, 3, 0, 2, 1}, 4},
                                           ShuffleCase{"Six", {4, 2, 1, 0, 5, 3}, 8}),
                         ByName{});

} // namespace
