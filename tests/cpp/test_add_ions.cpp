// Ion addition on Wyckoff orbits. Draws are predicted from the C library's generator itself
// (seeded as the call seeds it), scores from hand geometry: constant operations (zero rotation)
// put every draw on the same point, so a trial's score is a fixed distance average.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "guide/add_ions.hpp"

namespace {

namespace gs = orv::guide_steps;
using orv::Real;
using orv::SymmetryOperation;
using Vec3 = std::array<Real, 3>;

SymmetryOperation translation(const Vec3& t) {
    SymmetryOperation op;
    for (int r = 0; r < 3; ++r) {
        op.m[r][3] = t[r];
    }
    return op;
}

// Zero rotation: every draw lands on t.
SymmetryOperation constant(const Vec3& t) {
    SymmetryOperation op;
    op.m = {{{0, 0, 0, t[0]}, {0, 0, 0, t[1]}, {0, 0, 0, t[2]}}};
    return op;
}

// The first n draws of the platform generator after srand(seed), as fractions in [0, 1).
std::vector<Vec3> predicted_draws(unsigned seed, std::size_t n) {
    std::srand(seed);
    std::vector<Vec3> out;
    for (std::size_t i = 0; i < n; ++i) {
        Vec3 v;
        for (auto& x : v) {
            x = static_cast<Real>(std::rand()) / 2147483647.0L;
            if (x >= 1) {
                x -= 1;
            }
        }
        out.push_back(v);
    }
    return out;
}

// Brute force over the 27 neighbouring cells of a cubic cell of edge a.
Real min_image_distance(const Vec3& p, const Vec3& q, Real a) {
    Real best = std::numeric_limits<Real>::infinity();
    for (int i = -1; i <= 1; ++i) {
        for (int j = -1; j <= 1; ++j) {
            for (int k = -1; k <= 1; ++k) {
                const Real dx = (p[0] - q[0] - i) * a;
                const Real dy = (p[1] - q[1] - j) * a;
                const Real dz = (p[2] - q[2] - k) * a;
                best = std::min(best, std::sqrt(dx * dx + dy * dy + dz * dz));
            }
        }
    }
    return best;
}

gs::AddIonsOptions options(std::int32_t trials, unsigned seed) {
    gs::AddIonsOptions o;
    o.n_random_seeds = trials;
    o.random_seed = seed;
    return o;
}

TEST(AddIons, NothingToAddNeedsNoOperation) {
    for (std::int32_t n : {0, -2}) {
        const auto r = gs::compute_add_ions(orv_test::cubic_lattice(4), {}, {}, n, {});
        EXPECT_TRUE(r.added_sites.empty());
        EXPECT_TRUE(r.chosen_random_seeds.empty());
        EXPECT_TRUE(r.log.empty());
        EXPECT_EQ(r.neighbor_distance_max, 0);
    }
}

TEST(AddIons, PointsWithoutOperationFail) {
    try {
        gs::compute_add_ions(orv_test::cubic_lattice(4), {}, {}, 1, {});
        FAIL() << "expected a runtime error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "compute_add_ions requires at least one WYC operation");
    }
}

TEST(AddIons, NoTrialKeepsNothing) {
    const auto r = gs::compute_add_ions(orv_test::cubic_lattice(4), {{0, 0, 0}},
                                        {SymmetryOperation{}}, 2, options(0, 1));
    EXPECT_TRUE(r.added_sites.empty());
    EXPECT_TRUE(r.log.empty());
    EXPECT_EQ(r.neighbor_distance_max, -1e18L);
}

// One point per trial, the origin as the only neighbour, no shell: the score is the distance to
// the nearest lattice point, 4 * |(min(x, 1 - x), ...)| in a cubic cell of edge 4.
TEST(AddIons, DrawsFollowTheSeededGeneratorAndOnlyImprovementsAreLogged) {
    const unsigned seed = 11;
    const int trials = 12;
    auto o = options(trials, seed);
    o.shell_width = 0;
    o.abc_weights = {1, 1, 1};
    const auto r =
        gs::compute_add_ions(orv_test::cubic_lattice(4), {{0, 0, 0}}, {SymmetryOperation{}}, 1, o);
    const auto draws = predicted_draws(seed, trials);
    Real best = -1e18L;
    std::size_t best_trial = 0;
    std::vector<int> improving;
    std::vector<Real> scores;
    for (int t = 0; t < trials; ++t) {
        Real sq = 0;
        for (Real x : draws[t]) {
            sq += std::min(x, 1 - x) * std::min(x, 1 - x);
        }
        const Real score = 4 * std::sqrt(sq);
        if (score > best) {
            best = score;
            best_trial = t;
            improving.push_back(t);
            scores.push_back(score);
        }
    }
    ASSERT_GE(improving.size(), 2u) << "pick a seed whose trials improve more than once";
    ASSERT_EQ(r.log.size(), improving.size());
    for (std::size_t i = 0; i < improving.size(); ++i) {
        std::istringstream line(r.log[i]);
        int t = -1, total = -1;
        char slash = 0;
        double score = 0;
        line >> t >> slash >> total >> score;
        EXPECT_EQ(t, improving[i]);
        EXPECT_EQ(slash, '/');
        EXPECT_EQ(total, trials);
        EXPECT_NEAR(score, static_cast<double>(scores[i]), 1e-5 * static_cast<double>(scores[i]));
    }
    EXPECT_NEAR(static_cast<double>(r.neighbor_distance_max), static_cast<double>(best), 1e-15);
    ASSERT_EQ(r.chosen_random_seeds.size(), 1u);
    EXPECT_EQ(r.chosen_random_seeds[0], draws[best_trial]);
    ASSERT_EQ(r.added_sites.size(), 1u);
    EXPECT_EQ(r.added_sites[0].fractional, draws[best_trial]);
    for (int axis = 0; axis < 3; ++axis) {
        EXPECT_NEAR(static_cast<double>(r.added_sites[0].cartesian[axis]),
                    static_cast<double>(4 * draws[best_trial][axis]), 1e-15);
    }
}

// Every trial lands on the cell centre: eight corners at sqrt(3) * a / 2, each with weighted
// length sqrt(2^2 + 2^2 + 1^2) = 3 for a = 2. Later trials tie and are not taken.
TEST(AddIons, EqualScoreDoesNotReplaceTheBest) {
    const unsigned seed = 5;
    const auto r = gs::compute_add_ions(orv_test::cubic_lattice(2), {{0, 0, 0}},
                                        {constant({.5L, .5L, .5L})}, 1, options(5, seed));
    EXPECT_EQ(r.log, std::vector<std::string>{"0/5 3"});
    EXPECT_EQ(r.neighbor_distance_max, 3);
    ASSERT_EQ(r.chosen_random_seeds.size(), 1u);
    EXPECT_EQ(r.chosen_random_seeds[0], predicted_draws(seed, 1)[0]);
}

// The call draws from a generator of its own: the C library's sequence goes on untouched.
TEST(AddIons, LeavesTheCLibraryGeneratorAlone) {
    std::srand(7);
    const int expected = std::rand();
    std::srand(7);
    const auto r = gs::compute_add_ions(orv_test::cubic_lattice(4), {{0, 0, 0}},
                                        {SymmetryOperation{}}, 2, options(3, 11));
    EXPECT_EQ(r.added_sites.size(), 2u);
    EXPECT_EQ(std::rand(), expected);
}

struct ScoreCase {
    std::string name;
    Real edge;
    std::vector<Vec3> existing;
    std::vector<Vec3> points; // one constant operation per point
    Vec3 weights;
    Real shell;
    Real score;
};

void PrintTo(const ScoreCase& c, std::ostream* os) {
    *os << c.name;
}

class AddIonsScore : public ::testing::TestWithParam<ScoreCase> {};

TEST_P(AddIonsScore, WeightedFirstShellAverage) {
    const auto& c = GetParam();
    std::vector<SymmetryOperation> ops;
    for (const auto& p : c.points) {
        ops.push_back(constant(p));
    }
    gs::AddIonsOptions o = options(1, 0);
    o.abc_weights = c.weights;
    o.shell_width = c.shell;
    o.wyc_identity_length = 0; // let constant orbits keep all their points
    const auto r = gs::compute_add_ions(orv_test::cubic_lattice(c.edge), c.existing, ops,
                                        static_cast<std::int32_t>(c.points.size()), o);
    ASSERT_EQ(r.added_sites.size(), c.points.size());
    EXPECT_NEAR(static_cast<double>(r.neighbor_distance_max), static_cast<double>(c.score), 1e-15);
}

INSTANTIATE_TEST_SUITE_P(
    Guide, AddIonsScore,
    ::testing::Values(
        // neighbours at 1 and 1.5 A; the shell 1 + 1 takes both
        ScoreCase{
            "ShellTakesBoth", 10, {{.1L, 0, 0}, {0, .15L, 0}}, {{0, 0, 0}}, {1, 1, 1}, 1, 1.25L},
        ScoreCase{"ShellTakesNearestOnly",
                  10,
                  {{.1L, 0, 0}, {0, .15L, 0}},
                  {{0, 0, 0}},
                  {1, 1, 1},
                  .4L,
                  1},
        // along z weight 1 (length 1), along x weight 2 (length 3): (1 + 3) / 2
        ScoreCase{"AxisWeights", 10, {{0, 0, .1L}, {.15L, 0, 0}}, {{0, 0, 0}}, {2, 2, 1}, 1, 2},
        // a negative shell keeps no pair: the score is the empty sum
        ScoreCase{"NegativeShell", 10, {{.1L, 0, 0}}, {{0, 0, 0}}, {1, 1, 1}, -1, 0},
        ScoreCase{"NoNeighbours", 10, {}, {{0, 0, 0}}, {1, 1, 1}, 1, 0},
        // (2, 0, 0) is used as given: its nearest image is at x = 1, 0.75 from x = 0.25
        ScoreCase{"ExistingNotWrapped", 1, {{2, 0, 0}}, {{.25L, 0, 0}}, {1, 1, 1}, 0, .75L},
        // two new points 1 A apart see each other (never themselves): weighted length 2
        ScoreCase{"NewPointsSeeEachOther", 10, {}, {{0, 0, 0}, {.1L, 0, 0}}, {2, 2, 1}, 1, 2}),
    orv_test::ByName{});

// Four operations, six points: the first draw gives its whole orbit, the second only two images.
TEST(AddIons, OrbitIsCutAtTheRequestedCount) {
    const unsigned seed = 3;
    const std::vector<Vec3> shifts{{0, 0, 0}, {.5L, 0, 0}, {0, .5L, 0}, {0, 0, .5L}};
    std::vector<SymmetryOperation> ops;
    for (const auto& s : shifts) {
        ops.push_back(translation(s));
    }
    auto o = options(1, seed);
    o.wyc_identity_length = 0.01L;
    const auto r = gs::compute_add_ions(orv_test::cubic_lattice(6), {}, ops, 6, o);
    ASSERT_EQ(r.added_sites.size(), 6u);
    ASSERT_EQ(r.chosen_random_seeds.size(), 2u);
    EXPECT_EQ(r.chosen_random_seeds[0], predicted_draws(seed, 1)[0]);
    auto image = [](const Vec3& seed_point, const Vec3& shift) {
        Vec3 p;
        for (int axis = 0; axis < 3; ++axis) {
            p[axis] = seed_point[axis] + shift[axis];
            if (p[axis] >= 1) {
                p[axis] -= 1;
            }
        }
        return p;
    };
    for (std::size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(r.added_sites[k].fractional, image(r.chosen_random_seeds[0], shifts[k])) << k;
    }
    for (std::size_t k = 0; k < 2; ++k) {
        EXPECT_EQ(r.added_sites[4 + k].fractional, image(r.chosen_random_seeds[1], shifts[k])) << k;
    }
}

TEST(AddIons, IdentityOrbitKeepsPointsApart) {
    const Real edge = 5;
    auto o = options(4, 9);
    o.wyc_identity_length = 1.5L;
    const auto r =
        gs::compute_add_ions(orv_test::cubic_lattice(edge), {}, {SymmetryOperation{}}, 3, o);
    ASSERT_EQ(r.added_sites.size(), 3u);
    ASSERT_EQ(r.chosen_random_seeds.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(r.added_sites[i].fractional, r.chosen_random_seeds[i]);
        for (std::size_t j = 0; j < i; ++j) {
            EXPECT_GE(
                min_image_distance(r.added_sites[i].fractional, r.added_sites[j].fractional, edge),
                o.wyc_identity_length);
        }
    }
}

// With the identity length between the distances of draws 1 and 2 from draw 0, draw 1 is
// thrown away whole: the trial holds draws 0 and 2, and three generator values were spent.
TEST(AddIons, DiscardedDrawConsumesItsThreeValues) {
    const Real edge = 4;
    for (unsigned seed = 1; seed < 50; ++seed) {
        const auto d = predicted_draws(seed, 3);
        const Real d01 = min_image_distance(d[0], d[1], edge);
        const Real d02 = min_image_distance(d[0], d[2], edge);
        if (!(d01 < d02)) {
            continue;
        }
        auto o = options(1, seed);
        o.wyc_identity_length = (d01 + d02) / 2;
        const auto r =
            gs::compute_add_ions(orv_test::cubic_lattice(edge), {}, {SymmetryOperation{}}, 2, o);
        ASSERT_EQ(r.chosen_random_seeds.size(), 2u);
        EXPECT_EQ(r.chosen_random_seeds[0], d[0]);
        EXPECT_EQ(r.chosen_random_seeds[1], d[2]);
        ASSERT_EQ(r.added_sites.size(), 2u);
        EXPECT_EQ(r.added_sites[1].fractional, d[2]);
        return;
    }
    FAIL() << "no seed below 50 gives draw 1 closer to draw 0 than draw 2";
}

TEST(AddIons, SameSeedReproducesTheCall) {
    const std::vector<Vec3> existing{{0, 0, 0}, {.5L, .5L, .5L}, {-.25L, 1.5L, 0}};
    const std::vector<SymmetryOperation> ops{SymmetryOperation{}, translation({.5L, 0, .5L})};
    auto o = options(20, 42);
    const auto first = gs::compute_add_ions(orv_test::cubic_lattice(5), existing, ops, 3, o);
    auto other = o;
    other.random_seed = 43;
    const auto different =
        gs::compute_add_ions(orv_test::cubic_lattice(5), existing, ops, 3, other);
    const auto again = gs::compute_add_ions(orv_test::cubic_lattice(5), existing, ops, 3, o);
    ASSERT_EQ(first.added_sites.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(again.added_sites[i].fractional, first.added_sites[i].fractional);
        EXPECT_EQ(again.added_sites[i].cartesian, first.added_sites[i].cartesian);
    }
    EXPECT_EQ(again.chosen_random_seeds, first.chosen_random_seeds);
    EXPECT_EQ(again.neighbor_distance_max, first.neighbor_distance_max);
    EXPECT_EQ(again.log, first.log);
    EXPECT_NE(different.chosen_random_seeds, first.chosen_random_seeds);
    // The logged scores strictly increase and end on the kept one.
    double previous = -1e300;
    for (const auto& line : first.log) {
        const double score = std::stod(line.substr(line.find(' ') + 1));
        EXPECT_GT(score, previous);
        previous = score;
    }
    std::ostringstream kept;
    kept << first.neighbor_distance_max;
    EXPECT_EQ(first.log.back().substr(first.log.back().find(' ') + 1), kept.str());
}

// A cell far smaller than the identity length has room for one point only.
TEST(AddIons, FullCellFailsInsteadOfDrawingForever) {
    auto o = options(1, 0);
    o.wyc_identity_length = 0.2L;
    try {
        gs::compute_add_ions(orv_test::cubic_lattice(0.1L), {}, {SymmetryOperation{}}, 2, o);
        FAIL() << "expected a runtime error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(
                      "no position at least wyc_identity_length from the trial's points is left"),
                  std::string::npos)
            << e.what();
    }
}

// Far beyond 2^64 adding or subtracting 1 changes nothing; such values still wrap, to +0.
TEST(AddIons, HugeTranslationsWrapIntoTheCell) {
    const auto r = gs::compute_add_ions(orv_test::cubic_lattice(3), {},
                                        {constant({1e20L, -1e20L, 2.5L})}, 1, options(1, 0));
    ASSERT_EQ(r.added_sites.size(), 1u);
    const Vec3 expected{0, 0, .5L};
    EXPECT_EQ(r.added_sites[0].fractional, expected);
    for (Real x : r.added_sites[0].fractional) {
        EXPECT_FALSE(std::signbit(x));
    }
}

} // namespace
