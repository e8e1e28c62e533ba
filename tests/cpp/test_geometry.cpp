// Lattice helpers and the seeded generator of the ion addition.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>

#include "fixtures.hpp"
#include "guide/glibc_random.hpp"
#include "model/geometry.hpp"

namespace {

using orv::Lattice;
using orv::Real;
using orv::Vec3;
using orv::guide_steps::GlibcRandom;

Lattice cell_of(const Vec3& a, const Vec3& b, const Vec3& c) {
    Lattice cell;
    cell.a = a;
    cell.b = b;
    cell.c = c;
    return cell;
}

struct VolumeCase {
    const char* name;
    Lattice cell;
    Real volume; // by hand: the determinant of the rows a, b, c
};

class Volume : public ::testing::TestWithParam<VolumeCase> {};

// Both forms are compared exactly, sign included: the small whole-number rows used below need no
// rounding.
TEST_P(Volume, BothFormsOfTheTripleProductGiveTheDeterminant) {
    const VolumeCase& c = GetParam();
    EXPECT_EQ(orv::signed_volume(c.cell), c.volume);
    EXPECT_EQ(orv::triple_product(c.cell), c.volume);
}

// Skewed expands along a: 8·(6·10 − 0·1) = 480. LeftHanded has the same rows with b and c swapped,
// which turns only the sign. Flat has c = a + b, so its rows span no volume.
INSTANTIATE_TEST_SUITE_P(
    Cells, Volume,
    ::testing::Values(VolumeCase{"Cubic", orv_test::cubic_lattice(4), 64},
                      VolumeCase{"Skewed", cell_of({8, 0, 0}, {2, 6, 0}, {1, 1, 10}), 480},
                      VolumeCase{"LeftHanded", cell_of({8, 0, 0}, {1, 1, 10}, {2, 6, 0}), -480},
                      VolumeCase{"Flat", cell_of({1, 0, 0}, {0, 1, 0}, {1, 1, 0}), 0}),
    orv_test::ByName{});

TEST(Geometry, CrossProductAndDistanceByHand) {
    EXPECT_EQ(orv::cross({1, 0, 0}, {0, 1, 0}), (Vec3{0, 0, 1}));
    EXPECT_EQ(orv::cross({1, 2, 3}, {4, 5, 6}), (Vec3{-3, 6, -3}));
    EXPECT_EQ(orv::distance({1, 2, 3}, {4, 6, 15}), 13); // 3² + 4² + 12² = 13²
}

TEST(Geometry, FractionalAndCartesianAreInverse) {
    const Lattice cell = cell_of({8, 0, 0}, {2, 6, 0}, {1, 1, 10});
    // Two fractions lie outside 0 to 1, so a conversion that wrapped points into the cell would
    // fail. Quarters and halves are exact in binary, which allows the exact comparison of the
    // forward result.
    const Vec3 f{.25L, -.5L, 1.75L};
    // 0.25·(8, 0, 0) − 0.5·(2, 6, 0) + 1.75·(1, 1, 10)
    const Vec3 r{2.75L, -1.25L, 17.5L};
    EXPECT_EQ(orv::to_cartesian(cell, f), r);
    // Inverting this cell brings in factors of 1/3, which binary cannot hold, so the way back
    // needs a tolerance.
    const Vec3 back = orv::to_fractional(cell, r);
    for (int axis = 0; axis < 3; ++axis) {
        EXPECT_NEAR(back[axis], f[axis], 1e-18L) << axis;
    }
}

// 1 + 1e20 rounds to 1e20 in extended precision, so (1 + 1e20) − 1e20 is 0 while
// 1 + (1e20 − 1e20) is 1: these pin the documented left-to-right grouping.
TEST(Geometry, SumsGroupFromTheLeft) {
    EXPECT_EQ(orv::dot({1, 1e20L, -1e20L}, {1, 1, 1}), 0);
    EXPECT_EQ(orv::dot({1e20L, -1e20L, 1}, {1, 1, 1}), 1);
    // The rows carry 1, 1e20 and −1e20 in x, so fractions of 1 repeat the sum of the first dot
    // product.
    const Lattice cell = cell_of({1, 0, 0}, {1e20L, 0, 0}, {-1e20L, 0, 0});
    EXPECT_EQ(orv::to_cartesian(cell, {1, 1, 1})[0], 0);
}

TEST(GlibcRandom, FirstOutputsOfTheDefaultSeed) {
    // The widely quoted first values of glibc's rand() without srand, that is with seed 1.
    GlibcRandom random(1);
    EXPECT_EQ(random.next(), 1804289383);
    EXPECT_EQ(random.next(), 846930886);
    EXPECT_EQ(random.next(), 1681692777);
}

TEST(GlibcRandom, SeedZeroActsAsSeedOne) {
    GlibcRandom zero(0);
    GlibcRandom one(1);
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(zero.next(), one.next()) << i;
    }
}

class GlibcRandomSeed : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(GlibcRandomSeed, MatchesTheCLibrary) {
#ifndef __GLIBC__
    GTEST_SKIP() << "the C library here is not glibc";
#endif
    const std::uint32_t seed = GetParam();
    // std::rand has one state for the whole process, so nothing else may call it between this
    // seeding and the end of the loop.
    std::srand(seed);
    GlibcRandom random(seed);
    for (int i = 0; i < 5000; ++i) {
        ASSERT_EQ(random.next(), std::rand()) << "output " << i;
    }
}

// The last two seeds are the largest signed and unsigned 32-bit values, where a signed reading of
// the seed would differ from an unsigned one.
INSTANTIATE_TEST_SUITE_P(Seeds, GlibcRandomSeed,
                         ::testing::Values(0u, 1u, 42u, 2147483647u, 4294967295u));

} // namespace
