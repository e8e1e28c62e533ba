/*
 * Checks the Ewald energy of point charges in a periodic cell against closed forms, symmetries and
 * degenerate input. Tests build a small crystal, pass it to evaluate_ready_energy with a factor
 * and a chop level, and compare the real, reciprocal, point and total parts it returns. Where the
 * reach of the sums is the subject, make_parameters feeds the collectors of lattice images and
 * reciprocal vectors directly. Exact comparisons mark results that must match bit for bit; the
 * others carry a tolerance for rounding.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <set>
#include <stdexcept>

#include "fixtures.hpp"
#include "model/ewald.hpp"
#include "model/ewald_geometry.hpp"

namespace {

using orv_test::kCoulomb;
using orv_test::kMadelungCaesiumChloride;
using orv_test::kMadelungRockSalt;

using orv::Real;

// Holds a lattice but no ions, so a caller that wants an energy must fill atoms itself.
orv::ReadyModel cubic_model(Real a) {
    orv::ReadyModel m;
    m.lattice = orv_test::cubic_lattice(a);
    return m;
}

// Has the signature that MadelungCase::build points to.
orv::ReadyModel rock_salt(Real a) {
    return orv_test::rock_salt_model(a);
}

// One ion sits on the corner and the other at the body centre, so the nearest distance is
// sqrt(3)/2 of the edge, the fraction the Madelung cases pass.
orv::ReadyModel caesium_chloride(Real a) {
    orv::ReadyModel m = cubic_model(a);
    m.atoms = {{"Cs", 1, 0, 0, 0}, {"Cl", -1, .5L, .5L, .5L}};
    return m;
}

struct MadelungCase {
    const char* name;
    orv::ReadyModel (*build)(Real);
    Real nearest_neighbour_fraction; // r0 / a
    // Cation and anion count as one pair, so the unexpanded cell holds twice this many ions: 4
    // pairs are 8 ions for rock salt.
    int ion_pairs_per_cell;
    // Applied along all three axes, so the number of pairs grows with its cube.
    int expansion;
    Real madelung; // textbook values: rock salt 1.747565, caesium chloride 1.762675
};

class Madelung : public ::testing::TestWithParam<MadelungCase> {};

// The energy of one ion pair is -M * kCoulomb / r0, so solving for M gives a pure number that does
// not depend on the edge a. Rock salt at 2x2x2 has 4 * 8 = 32 pairs, 64 sites and r0 = 2.82.
TEST_P(Madelung, TotalPerIonPairIsMadelungConstant) {
    const auto& c = GetParam();
    const Real a = 5.64L;
    orv::ReadyModel m = c.build(a);
    m.supercell_expansion = {c.expansion, c.expansion, c.expansion};
    // Factor 4 is well past the point where these totals settle.
    const orv::EwaldEnergy e = orv::evaluate_ready_energy(m, 4, 8.0L);
    const Real pairs =
        static_cast<Real>(c.ion_pairs_per_cell * c.expansion * c.expansion * c.expansion);
    const Real r0 = c.nearest_neighbour_fraction * a;
    const Real madelung = -e.total / pairs * r0 / kCoulomb;
    EXPECT_NEAR(static_cast<double>(madelung / c.madelung), 1.0, 1e-6) << c.name;
    EXPECT_EQ(e.n_sites, static_cast<std::uint64_t>(2 * pairs));
    EXPECT_EQ(e.rg_find_factor, 4);
    // Compared exactly, so the grouping matters: floating-point addition is not associative, and
    // adding the parts in another order may change the last bits.
    EXPECT_EQ(e.total, e.recip + (e.point + e.real));
}

// The 2x2x2 cells describe the same infinite crystals as the single cells, so they must give the
// same constant although the cell and the ion count differ.
INSTANTIATE_TEST_SUITE_P(
    Crystals, Madelung,
    ::testing::Values(MadelungCase{"rock salt", rock_salt, 0.5L, 4, 1, kMadelungRockSalt},
                      MadelungCase{"rock salt 2x2x2", rock_salt, 0.5L, 4, 2, kMadelungRockSalt},
                      MadelungCase{"CsCl", caesium_chloride, std::sqrt(3.0L) / 2, 1, 1,
                                   kMadelungCaesiumChloride},
                      MadelungCase{"CsCl 2x2x2", caesium_chloride, std::sqrt(3.0L) / 2, 1, 2,
                                   kMadelungCaesiumChloride}),
    [](const auto& param_info) {
        // GoogleTest needs unique names without spaces, so the case names cannot be used. The pair
        // count tells the crystals apart, giving for example RockSalt2; a further crystal without
        // 4 pairs would also be called CsCl and could clash.
        return std::string(param_info.param.ion_pairs_per_cell == 4 ? "RockSalt" : "CsCl") +
               std::to_string(param_info.param.expansion);
    });

// Each part is a sum of products of two charges, so a common factor s comes out squared: s = -1
// changes nothing, 0.5 gives a quarter and 3 gives nine times the energy.
TEST(Ewald, ScalingChargesScalesEveryEnergyBySquare) {
    orv::ReadyModel m = rock_salt(5.64L);
    m.atoms[1].oxidation = 2; // break the symmetry so every part is non-trivial
    m.atoms[6].oxidation = -2;
    const orv::EwaldEnergy base = orv::evaluate_ready_energy(m, 2, 8.0L);
    for (Real s : {-1.0L, 0.5L, 3.0L}) {
        orv::ReadyModel scaled = m;
        for (auto& atom : scaled.atoms) {
            atom.oxidation *= s;
        }
        const orv::EwaldEnergy e = orv::evaluate_ready_energy(scaled, 2, 8.0L);
        for (auto [got, want] : {std::pair{e.total, base.total},
                                 {e.real, base.real},
                                 {e.point, base.point},
                                 {e.recip, base.recip}}) {
            // The bound is relative, with a small absolute term so that it does not shrink to zero
            // when the expected part is zero.
            EXPECT_NEAR(static_cast<double>(got), static_cast<double>(want * s * s),
                        1e-12 * std::fabs(static_cast<double>(want * s * s)) + 1e-15);
        }
    }
}

// For one ion the self-interaction has a closed form, -kCoulomb * sqrt(eta / pi) * q^2. Charge 3
// supplies the factor 9, and the ion's position does not enter.
TEST(Ewald, SingleIonPointTerm) {
    orv::ReadyModel m = cubic_model(4.0L);
    m.atoms = {{"X", 3, 0.25L, 0.25L, 0.25L}};
    const orv::EwaldEnergy e = orv::evaluate_ready_energy(m, 1, 8.0L);
    // eta = pi * (N / sqrt 2 / V^2)^(1/3) for N = 1, V = 64.
    const Real pi = std::numbers::pi_v<Real>;
    // This is the square root of eta, about 0.418 for these values.
    const Real se = std::sqrt(pi * std::cbrt((1 / std::sqrt(2.0L)) / (64.0L * 64.0L)));
    const Real expected = (se * -kCoulomb) / std::sqrt(pi) * 9;
    EXPECT_NEAR(static_cast<double>(e.point), static_cast<double>(expected), 1e-15);
}

// The chop level n sets the distance 10^-n at or below which two ions count as one place. The same
// three ions are evaluated on both sides of that limit, and only the real part is compared, as it
// holds the 1/d term.
TEST(Ewald, IonsCloserThanTheChopLevelCountAsCoincident) {
    orv::ReadyModel m = cubic_model(6.0L);
    m.atoms = {{"A", 1, 0, 0, 0}, {"B", -1, 0.5L, 0.5L, 0.5L}, {"C", 1, 1e-11L, 0, 0}};
    // 6e-11 angstrom apart: below 1e-8 the pair is dropped, above 1e-12 it is a huge term.
    const auto dropped = orv::evaluate_ready_energy(m, 1, 8.0L);
    const auto counted = orv::evaluate_ready_energy(m, 1, 12.0L);
    EXPECT_TRUE(std::isfinite(dropped.real));
    EXPECT_LT(std::fabs(dropped.real), 100);
    // The close pair alone contributes about 1 / 6e-11, or 1.7e10, before the Coulomb factor.
    EXPECT_GT(counted.real, 1e9);
    // With C exactly on A the distance is zero, which even a threshold of 1e-20 drops. The result
    // must then agree with the first one, since moving C by 6e-11 hardly alters its other
    // distances.
    m.atoms[2].x = 0;
    EXPECT_NEAR(static_cast<double>(orv::evaluate_ready_energy(m, 1, 20.0L).real),
                static_cast<double>(dropped.real), 1e-9);
}

// Equality instead of a tolerance means the order of summation may not vary between calls, since
// another order could round differently.
TEST(Ewald, RepeatedEvaluationIsBitIdentical) {
    orv::ReadyModel m = rock_salt(5.64L);
    m.supercell_expansion = {2, 1, 1};
    const auto a = orv::evaluate_ready_energy(m, 2, 8.0L);
    const auto b = orv::evaluate_ready_energy(m, 2, 8.0L);
    EXPECT_EQ(a.total, b.total);
    EXPECT_EQ(a.real, b.real);
    EXPECT_EQ(a.recip, b.recip);
}

// The factor and chop level come from the arguments alone; changing the fields of the same names
// on the model must not move the total.
TEST(Ewald, ModelFieldsForFactorAndChopAreNotRead) {
    orv::ReadyModel m = rock_salt(5.64L);
    const auto a = orv::evaluate_ready_energy(m, 2, 8.0L);
    m.rg_find_factor = 7;
    m.chop_level = 1;
    const auto b = orv::evaluate_ready_energy(m, 2, 8.0L);
    EXPECT_EQ(a.total, b.total);
}

TEST(Ewald, FactorZeroOrBelowKeepsOnlyHomeCellAndNoReciprocalPart) {
    const orv::ReadyModel m = rock_salt(5.64L);
    // The parameters do not depend on the factor, so one set serves both values below.
    const auto p = orv::ewald::make_parameters(m.lattice, m.atoms.size(), 8.0L);
    for (std::int32_t rg : {0, -3}) {
        const auto images = orv::ewald::collect_lattice_images(m.lattice, p, rg);
        ASSERT_EQ(images.size(), 1u);
        EXPECT_EQ(images[0], (std::array<std::int32_t, 3>{0, 0, 0}));
        EXPECT_TRUE(orv::ewald::collect_reciprocal_vectors(m.lattice, p, rg).empty());
        const auto e = orv::evaluate_ready_energy(m, rg, 8.0L);
        EXPECT_EQ(e.recip, 0);
        // The bare screened pairs of one cell: 12 unlike neighbours at a/2 per Na (all inside the
        // cutoff), counted from both ends.
        Real sum = 0;
        // Ions are taken at their listed positions without wrapping, which matches a sum over the
        // home cell alone. Both (i, j) and (j, i) are visited, hence the division by 2 in the
        // comparison.
        for (const auto& i : m.atoms) {
            for (const auto& j : m.atoms) {
                const Real dx = (i.x - j.x) * 5.64L, dy = (i.y - j.y) * 5.64L,
                           dz = (i.z - j.z) * 5.64L;
                const Real d = std::sqrt(dx * dx + dy * dy + dz * dz);
                // Skips an ion paired with itself, where d is 0 and the term would divide by zero.
                if (d > 1e-8L) {
                    sum += std::erfc(p.se * d) * i.oxidation * j.oxidation / d;
                }
            }
        }
        EXPECT_NEAR(static_cast<double>(e.real), static_cast<double>(sum * kCoulomb / 2), 1e-12);
    }
}

// Each factor is compared with the one before it, so inclusion carries through from 1 to 4. A
// search that lost an outer image when its range grew would fail here even if the counts still
// rose.
TEST(Ewald, RaisingTheFactorNeverDropsAnImageOrVector) {
    orv::ReadyModel m = rock_salt(5.64L);
    m.lattice.b = {1.0L, 5.0L, 0.3L}; // a skewed cell, so the corner test matters
    const auto p = orv::ewald::make_parameters(m.lattice, m.atoms.size(), 8.0L);
    auto previous_images = orv::ewald::collect_lattice_images(m.lattice, p, 1);
    auto previous_vectors = orv::ewald::collect_reciprocal_vectors(m.lattice, p, 1);
    for (std::int32_t rg = 2; rg <= 4; ++rg) {
        const auto images = orv::ewald::collect_lattice_images(m.lattice, p, rg);
        const auto vectors = orv::ewald::collect_reciprocal_vectors(m.lattice, p, rg);
        for (const auto& t : previous_images) {
            EXPECT_NE(std::find(images.begin(), images.end(), t), images.end());
        }
        for (const auto& g : previous_vectors) {
            // Components are compared exactly, so a vector must come out with the same bits
            // whichever factor it was collected with.
            const auto same = [&](const auto& h) {
                return h.gx == g.gx && h.gy == g.gy && h.gz == g.gz;
            };
            EXPECT_NE(std::find_if(vectors.begin(), vectors.end(), same), vectors.end());
        }
        EXPECT_GE(images.size(), previous_images.size());
        previous_images = images;
        previous_vectors = vectors;
    }
    // Every image is taken once, home cell first.
    std::set<std::array<std::int32_t, 3>> unique(previous_images.begin(), previous_images.end());
    EXPECT_EQ(unique.size(), previous_images.size());
    EXPECT_EQ(previous_images.front(), (std::array<std::int32_t, 3>{0, 0, 0}));
}

TEST(Ewald, LeftHandedCellPricesLikeItsRightHandedTwin) {
    orv::ReadyModel right = rock_salt(5.64L);
    right.atoms[0].oxidation = 2;
    right.atoms[5].oxidation = -2;
    // The tilt makes a and b differ in more than direction, and the changed charges lower the
    // symmetry, so the exchange below gives a really different input.
    right.lattice.b = {0.4L, 5.64L, 0};
    // Exchanging the a and b vectors (and every site's x and y) describes the same crystal with
    // a negative triple product.
    orv::ReadyModel left = right;
    // Lattice vectors and coordinates must be swapped together: x * a + y * b then stays the same
    // point. Swapping only one of them would describe another crystal.
    std::swap(left.lattice.a, left.lattice.b);
    for (auto& atom : left.atoms) {
        std::swap(atom.x, atom.y);
    }
    const auto r = orv::evaluate_ready_energy(right, 2, 8.0L);
    const auto l = orv::evaluate_ready_energy(left, 2, 8.0L);
    // A tolerance is needed because the exchange changes the order in which terms are added.
    EXPECT_NEAR(static_cast<double>(l.total), static_cast<double>(r.total), 1e-10);
    EXPECT_NEAR(static_cast<double>(l.recip), static_cast<double>(r.recip), 1e-10);
}

TEST(Ewald, EmptyModelPricesToZero) {
    orv::ReadyModel m = rock_salt(5.64L);
    // One zero is enough to empty the supercell: 0 * 2 * 2 copies leave no sites.
    m.supercell_expansion = {0, 2, 2};
    const auto e = orv::evaluate_ready_energy(m, 2, 8.0L);
    EXPECT_EQ(e.n_sites, 0u);
    EXPECT_EQ(e.total, 0);
    EXPECT_EQ(e.real, 0);
    EXPECT_EQ(e.point, 0);
    EXPECT_EQ(e.recip, 0);
    orv::ReadyModel none = cubic_model(0); // no ions: even a degenerate cell is fine
    EXPECT_EQ(orv::evaluate_ready_energy(none, 1, 8.0L).total, 0);
}

// Unlike the empty model above, these cells hold ions, so a zero or non-finite volume must raise
// an error before it can reach the energy as a division by zero or a NaN.
TEST(Ewald, CellWithoutFiniteVolumeIsRejected) {
    orv::ReadyModel flat = rock_salt(5.64L);
    flat.lattice.c = {0, 0, 0};
    EXPECT_THROW(orv::evaluate_ready_energy(flat, 1, 8.0L), std::runtime_error);
    orv::ReadyModel infinite = rock_salt(5.64L);
    infinite.lattice.a[0] = std::numeric_limits<Real>::infinity();
    EXPECT_THROW(orv::evaluate_ready_energy(infinite, 1, 8.0L), std::runtime_error);
}

struct LogLineCase {
    std::int32_t rg;
    Real total;
    std::uint64_t n_sites;
    // Appended as it stands, so a separating space has to be part of it.
    const char* suffix;
    const char* expected;
};

class EwaldLogLine : public ::testing::TestWithParam<LogLineCase> {};

TEST_P(EwaldLogLine, Format) {
    const auto& c = GetParam();
    EXPECT_EQ(orv::format_ewald_log_line(c.rg, c.total, c.n_sites, c.suffix), c.expected);
}

// Energies carry ten decimals and the per-atom value is total / n_sites: -123.5 / 4 gives
// -30.8750000000, and 2 / 3 rounds up to 0.6666666667.
INSTANTIATE_TEST_SUITE_P(
    Lines, EwaldLogLine,
    ::testing::Values(
        LogLineCase{2, -123.5L, 4, " *",
                    "RGFindFactor= 2: total_e= -123.5000000000 eV (-30.8750000000 eV/atom, "
                    "Nsite= 4) *"},
        LogLineCase{1, 0, 1, "",
                    "RGFindFactor= 1: total_e= 0.0000000000 eV (0.0000000000 eV/atom, Nsite= 1)"},
        LogLineCase{3, 2, 3, " x",
                    "RGFindFactor= 3: total_e= 2.0000000000 eV (0.6666666667 eV/atom, Nsite= 3) x"},
        // An empty model has no per-atom energy: written as zero, not NaN.
        LogLineCase{1, 0, 0, "",
                    "RGFindFactor= 1: total_e= 0.0000000000 eV (0.0000000000 eV/atom, Nsite= 0)"}));

// A checkpoint is called inside the sum, between the ions of both of its sums and between the
// planes of its walks (so more often the larger the factor), and leaves every part unchanged
// bit for bit; throwing from it stops the sum.
class EwaldCheckpoint : public ::testing::TestWithParam<std::int32_t> {};

TEST_P(EwaldCheckpoint, CalledBetweenIonsAndChangesNothing) {
    const std::int32_t rg = GetParam();
    orv::ReadyModel m = rock_salt(5.64L);
    m.supercell_expansion = {2, 2, 2};
    const orv::EwaldEnergy plain = orv::evaluate_ready_energy(m, rg, 8.0L);
    std::size_t calls = 0;
    const orv::EwaldEnergy checked = orv::evaluate_ready_energy(m, rg, 8.0L, [&calls] { ++calls; });
    EXPECT_EQ(checked.real, plain.real);
    EXPECT_EQ(checked.point, plain.point);
    EXPECT_EQ(checked.recip, plain.recip);
    EXPECT_EQ(checked.total, plain.total);
    // A lower bound, not an exact count: with 64 sites and factor 4 at least 2 * 64 + 2 * 4 = 136
    // calls are due.
    EXPECT_GE(calls, 2 * plain.n_sites + 2 * static_cast<std::size_t>(rg));

    // A type local to this test, so no error raised by the library itself can satisfy the
    // expectation.
    struct Stop {};
    std::size_t until = 0;
    // Takes the earlier count by value and throws on exactly that call. This relies on a repeated
    // evaluation making the same number of calls, and shows that even the last checkpoint can stop
    // the sum.
    const auto stop_at_last = [&until, calls] {
        if (++until == calls) {
            throw Stop{};
        }
    };
    EXPECT_THROW(orv::evaluate_ready_energy(m, rg, 8.0L, stop_at_last), Stop);
}

INSTANTIATE_TEST_SUITE_P(Factors, EwaldCheckpoint, ::testing::Values(1, 2, 4));

} // namespace
