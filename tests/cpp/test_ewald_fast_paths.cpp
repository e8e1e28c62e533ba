// The fast paths of the Ewald sum and the cache build against the plain formulas: erfc from the
// Taylor table, the pair walk with its coarse tests, the phases from per-axis factors, and the
// whole sum against a direct evaluation with the library's erfc, cos and sin over the same pairs
// and reciprocal vectors.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <tuple>
#include <vector>

#include "fixtures.hpp"
#include "model/energy_cache.hpp"
#include "model/erfc_table.hpp"
#include "model/ewald.hpp"
#include "model/ewald_geometry.hpp"
#include "model/supercell.hpp"

namespace {

using orv::Real;
using orv::Vec3;
using orv_test::kCoulomb;

// Both sides of a comparison must use the same chop level, because the distance thresholds and the
// other Ewald parameters are derived from it.
constexpr Real kChop = 8.0L;

struct ErfcReference {
    std::int64_t numerator; // x = numerator / 2^20, exact in any precision
    Real erfc;
};

class ErfcTableReference : public ::testing::TestWithParam<ErfcReference> {};

TEST_P(ErfcTableReference, WithinFourUnitsInTheLastPlace) {
    const ErfcReference& c = GetParam();
    // Scaling by a power of two is exact, so the argument is the very number the reference was
    // computed for: 1049 / 2^20 is about 0.0010004.
    const Real x = std::ldexp(static_cast<Real>(c.numerator), -20);
    const Real got = orv::ewald::ErfcTable::get()(x);
    // The references lie below 1, so stepping towards 1 gives the gap to the next larger
    // representable value, the unit the error is measured in.
    const Real ulp = std::nextafter(c.erfc, Real(1)) - c.erfc;
    EXPECT_LE(std::fabs(got - c.erfc), 4 * ulp) << static_cast<double>(x);
}

// erfc of x = numerator / 2^20 to 25 digits, computed with mpmath at 50 digits. The last three
// lie just short of halfway between two nodes of the table, where its expansions reach furthest.
const ErfcReference kErfcReferences[] = {
    {1049, 9.988711649404453463629872e-1L},     {314573, 6.713730438434752240086128e-1L},
    {807404, 2.761781005371658326027624e-1L},   {1311497, 7.692477069305353258848631e-2L},
    {1992294, 7.209582409015357031994557e-3L},  {2726298, 2.360339175483493061525766e-4L},
    {3460301, 3.057705783911229272166926e-6L},  {4299162, 6.700006105228981259024082e-9L},
    {5033165, 1.135212236519062181194499e-11L}, {5505801, 1.122111713970104799238162e-13L},
    {615423, 4.065272054729106477735954e-1L},   {3073023, 3.404318715981568167990055e-5L},
    {5325823, 6.823156046251543781095625e-13L},
};

// Test names cannot contain a decimal point, so the numerator identifies the case, as in
// x1049_over_2pow20.
INSTANTIATE_TEST_SUITE_P(Mpmath, ErfcTableReference, ::testing::ValuesIn(kErfcReferences),
                         [](const auto& param_info) {
                             return "x" + std::to_string(param_info.param.numerator) +
                                    "_over_2pow20";
                         });

TEST(ErfcTable, AgreesWithExtendedErfcAcrossTheRange) {
    const orv::ewald::ErfcTable& table = orv::ewald::ErfcTable::get();
    std::mt19937_64 rng(2024);
    // The table ends at 5.5, so the samples stay where the expansions are used.
    std::uniform_real_distribution<double> spread(0.0, 5.5);
    for (int trial = 0; trial < 200000; ++trial) {
        // A double fills only the upper bits of an extended Real. The second draw, scaled to at
        // most 5.5e-17, sets lower bits too, so arguments are not limited to values a double can
        // hold.
        const Real x = static_cast<Real>(spread(rng)) + static_cast<Real>(spread(rng)) * 1e-17L;
        const Real want = std::erfc(x);
        // The bound is relative, 2^-60 or about 8.7e-19 of the value, so it stays strict where
        // erfc becomes tiny. ASSERT ends the test at the first miss instead of reporting
        // thousands.
        ASSERT_LE(std::fabs(table(x) - want), std::ldexp(want, -60)) << static_cast<double>(x);
    }
}

TEST(ErfcTable, NodesAndOutsideTheTableAreTheLibraryValue) {
    const orv::ewald::ErfcTable& table = orv::ewald::ErfcTable::get();
    // Nodes are 1/512 apart. Index 2815 is the last one below the end of the table, as 2816 / 512
    // = 5.5.
    for (int m : {0, 1, 333, 1331, 2815}) {
        const Real x = static_cast<Real>(m) / 512;
        EXPECT_EQ(table(x), std::erfc(x)) << m;
    }
    const Real inf = std::numeric_limits<Real>::infinity();
    // The end point 5.5 already counts as outside. Negative and infinite arguments must also get
    // the library's result, for example 2 for minus infinity.
    for (Real x : {5.5L, 6.0L, 27.0L, -0.5L, -3.0L, inf, -inf}) {
        EXPECT_EQ(table(x), std::erfc(x)) << static_cast<double>(x);
    }
    // NaN compares unequal to itself, so it cannot go into the list above.
    EXPECT_TRUE(std::isnan(table(std::numeric_limits<Real>::quiet_NaN())));
}

// Ten ions of mixed charges (net zero) in a triclinic cell, some outside [0, 1).
orv::ReadyModel triclinic() {
    orv::ReadyModel m;
    // Only the lower triangle is filled, so the triple product is 5.3 * 6.1 * 7.2, about 232.8,
    // and positive. The exchanged cell below depends on that sign.
    m.lattice.a = {5.3L, 0, 0};
    m.lattice.b = {1.2L, 6.1L, 0};
    m.lattice.c = {-0.9L, 1.4L, 7.2L};
    m.atoms = {{"A", 3, 0.05L, 0.11L, 0.17L},  {"B", -2, 0.61L, 0.23L, 0.41L},
               {"C", 1, 0.33L, 0.87L, 0.09L},  {"D", -1, 0.92L, 0.64L, 0.77L},
               {"E", 2, -0.13L, 0.47L, 1.21L}, {"F", -2, 0.48L, 0.02L, 0.93L},
               {"G", 1, 0.71L, 0.39L, 0.58L},  {"H", -3, 0.27L, 0.71L, 0.51L},
               {"I", 2, 0.84L, 1.06L, 0.29L},  {"J", -1, 0.16L, 0.35L, -0.38L}};
    return m;
}

// The same crystal with a and b exchanged: a negative triple product.
orv::ReadyModel left_handed_triclinic() {
    orv::ReadyModel m = triclinic();
    // Exchanging the vectors turns the triple product into about -232.8; exchanging x and y as
    // well keeps each ion at the same Cartesian point.
    std::swap(m.lattice.a, m.lattice.b);
    for (auto& atom : m.atoms) {
        std::swap(atom.x, atom.y);
    }
    return m;
}

// Two copies along a give 20 ions.
orv::ReadyModel triclinic_pair() {
    orv::ReadyModel m = triclinic();
    m.supercell_expansion = {2, 1, 1};
    return m;
}

// Eight ions per cell times 2 * 2 * 2 copies give 64.
orv::ReadyModel rock_salt_64() {
    orv::ReadyModel m = orv_test::rock_salt_model();
    m.supercell_expansion = {2, 2, 2};
    return m;
}

// Eight ions per cell times 3 * 3 * 3 copies give 216.
orv::ReadyModel rock_salt_216() {
    orv::ReadyModel m = orv_test::rock_salt_model();
    m.supercell_expansion = {3, 3, 3};
    return m;
}

// An expanded supercell split into the separate arrays the geometry functions take. Entry i of
// fractional and entry i of charges belong to the same ion, and the coordinates are fractions of
// the expanded cell, not of the original one.
struct Expanded {
    orv::Lattice cell;
    std::vector<Vec3> fractional;
    std::vector<Real> charges;
};

Expanded expanded(const orv::ReadyModel& m) {
    const orv::ExpandedSupercell sc = orv::expand_supercell(m);
    Expanded out{sc.lattice, {}, {}};
    for (const auto& site : sc.sites) {
        out.fractional.push_back({site.x, site.y, site.z});
        out.charges.push_back(site.oxidation);
    }
    return out;
}

// Uses the same expansion as expanded() and keeps its site order, so ion i of a cache built from
// this structure is ion i in the reference arrays.
orv::StructureModel structure_of(const orv::ReadyModel& m) {
    const orv::ExpandedSupercell sc = orv::expand_supercell(m);
    orv::StructureModel s;
    s.lattice = sc.lattice;
    s.sites = sc.sites;
    return s;
}

using Pair = std::tuple<std::size_t, std::size_t, Real, Real>;

class PairWalk : public ::testing::TestWithParam<std::int32_t> {};

// The coarse tests may only skip work: the calls, their order, the distances and the screening
// factors are those of the plain triple loop. The ions are shuffled, so that runs of consecutive
// ions spread over the cell, and 20 of them leave the last run short.
TEST_P(PairWalk, CallsAreThoseOfThePlainTripleLoop) {
    const std::int32_t rg = GetParam();
    Expanded e = expanded(triclinic_pair());
    // Only the positions are shuffled, so charges no longer match them. That is harmless here
    // because the pair walk takes no charges. The fixed seed keeps the generated numbers the same
    // in each run.
    std::shuffle(e.fractional.begin(), e.fractional.end(), std::mt19937(7));
    const auto p = orv::ewald::make_parameters(e.cell, e.fractional.size(), kChop);
    const auto images = orv::ewald::make_real_space_images(e.cell, e.fractional, p, rg);
    std::vector<Pair> walked;
    std::size_t next_ion = 0;
    // The callback gets one ion with parallel arrays of partners, distances and screening factors,
    // of which the first count entries are read. They are copied into a flat list for comparison.
    orv::ewald::for_each_pair_in_range(
        images, p, [&](std::size_t i, const orv::ewald::PairsOfIon& pairs) {
            // Ions must arrive in ascending order with none left out, even one without partners.
            // Together with the check after the walk, this proves one call per ion.
            EXPECT_EQ(i, next_ion++);
            for (std::size_t c = 0; c < pairs.count; ++c) {
                walked.emplace_back(i, pairs.ion[c], pairs.distance[c], pairs.screening[c]);
            }
        });
    EXPECT_EQ(next_ion, images.n);
    std::vector<Pair> plain;
    const std::size_t n = images.n;
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t cell = 0; cell < images.n_images; ++cell) {
            for (std::size_t j = 0; j < n; ++j) {
                // Points are stored image by image, n ions each: with n = 20, ion 3 of image 2 is
                // points[43].
                const Real d = orv::distance(images.points[cell * n + j], images.home[i]);
                // Both limits are exclusive. The lower one removes an ion's own home copy and
                // coincident ions, the upper one applies the real-space cutoff.
                if (p.zero_threshold < d && d < p.rmax) {
                    // Takes the screening factor from the same table as the walk; the library's
                    // erfc could differ in the last bits and break the exact comparison.
                    plain.emplace_back(i, j, d, orv::ewald::ErfcTable::get()(p.se * d));
                }
            }
        }
    }
    // Guards against a test that passes because both lists are empty or nearly so.
    ASSERT_GT(plain.size(), 100u);
    EXPECT_EQ(walked, plain);
}

INSTANTIATE_TEST_SUITE_P(Factors, PairWalk, ::testing::Values(1, 2, 3));

// The sum written out plainly, in the same order, with the library's erfc, cos and sin of the
// Cartesian phase.
orv::EwaldEnergy plain_ewald(const orv::ReadyModel& m, std::int32_t rg) {
    // Works on the same images, reciprocal vectors and parameters as the fast code, so a
    // difference comes from how terms are evaluated and added, not from which terms are chosen.
    const Expanded e = expanded(m);
    const std::size_t n = e.charges.size();
    const auto p = orv::ewald::make_parameters(e.cell, n, kChop);
    const auto images = orv::ewald::make_real_space_images(e.cell, e.fractional, p, rg);
    const auto& q = e.charges;
    orv::EwaldEnergy out;
    Real real = 0;
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t cell = 0; cell < images.n_images; ++cell) {
            for (std::size_t j = 0; j < n; ++j) {
                const Real d = orv::distance(images.points[cell * n + j], images.home[i]);
                if (p.zero_threshold < d && d < p.rmax) {
                    // Each pair is met from both ends, as (i, j) and (j, i), which the factor
                    // kCoulomb / 2 makes up for.
                    real += ((std::erfc(p.se * d) * q[j]) * q[i]) / d;
                }
            }
        }
    }
    out.real = real * (kCoulomb / 2);
    Real q2 = 0;
    for (Real charge : q) {
        q2 += charge * charge;
    }
    // Keep this order of operations: the point part is compared with the fast sum exactly, and
    // regrouping the factors could change its last bit.
    out.point = (p.se * -kCoulomb) / std::sqrt(std::numbers::pi_v<Real>) * q2;
    Real recip = 0;
    for (const auto& g : orv::ewald::collect_reciprocal_vectors(e.cell, p, rg)) {
        // These two sums are the real and imaginary parts of the structure factor for one
        // reciprocal vector; its squared magnitude enters the energy.
        Real s_cos = 0;
        Real s_sin = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const Vec3& r = images.home[i];
            const Real phase = (r[0] * g.gx + r[1] * g.gy) + r[2] * g.gz;
            s_cos += q[i] * std::cos(phase);
            s_sin += q[i] * std::sin(phase);
        }
        // Divides by g2, so the collected vectors must not include the zero vector.
        recip += ((s_sin * s_sin + s_cos * s_cos) * std::exp(-g.g2 / (4 * p.eta))) / g.g2;
    }
    out.recip = ((2 * std::numbers::pi_v<Real> / p.volume) * kCoulomb) * recip;
    out.total = out.recip + (out.point + out.real);
    return out;
}

// Pairs a crystal builder with a factor. The full-sum tests and the cache tests share it.
struct CrystalCase {
    const char* name;
    orv::ReadyModel (*build)();
    std::int32_t rg;
};

class FastFullSum : public ::testing::TestWithParam<CrystalCase> {};

TEST_P(FastFullSum, AgreesWithThePlainSum) {
    const CrystalCase& c = GetParam();
    const orv::ReadyModel m = c.build();
    const orv::EwaldEnergy fast = orv::evaluate_ready_energy(m, c.rg, kChop);
    const orv::EwaldEnergy plain = plain_ewald(m, c.rg);
    // Every part is measured against the size of the sum's own parts.
    const Real scale = std::fabs(plain.real) + std::fabs(plain.point) + std::fabs(plain.recip);
    // The total is held to a relative error of 1e-15 of itself, while the parts are allowed the
    // same fraction of their combined size. A part that is small next to the others is therefore
    // not held to its own tiny magnitude.
    EXPECT_LE(std::fabs(fast.total - plain.total), 1e-15L * std::fabs(plain.total));
    EXPECT_LE(std::fabs(fast.real - plain.real), 1e-15L * scale);
    EXPECT_LE(std::fabs(fast.recip - plain.recip), 1e-15L * scale);
    EXPECT_EQ(fast.point, plain.point);
}

// Covers cubic and skewed cells, ions outside the unit cell, a negative triple product and several
// factors, which change how many images and vectors take part.
INSTANTIATE_TEST_SUITE_P(Crystals, FastFullSum,
                         ::testing::Values(CrystalCase{"rock_salt_64_rg1", rock_salt_64, 1},
                                           CrystalCase{"rock_salt_64_rg2", rock_salt_64, 2},
                                           CrystalCase{"rock_salt_64_rg3", rock_salt_64, 3},
                                           CrystalCase{"rock_salt_216_rg1", rock_salt_216, 1},
                                           CrystalCase{"rock_salt_216_rg2", rock_salt_216, 2},
                                           CrystalCase{"rock_salt_216_rg3", rock_salt_216, 3},
                                           CrystalCase{"triclinic_rg1", triclinic, 1},
                                           CrystalCase{"triclinic_rg2", triclinic, 2},
                                           CrystalCase{"triclinic_rg3", triclinic, 3},
                                           CrystalCase{"triclinic_pair_rg2", triclinic_pair, 2},
                                           CrystalCase{"left_handed_triclinic_rg2",
                                                       left_handed_triclinic, 2}),
                         orv_test::ByName{});

class FastCacheBuild : public ::testing::TestWithParam<CrystalCase> {};

// Each table entry against its own direct formula: cos and sin of the Cartesian phase, and the
// pair sum over images with the library's erfc.
TEST_P(FastCacheBuild, TablesMatchDirectFormulas) {
    const CrystalCase& c = GetParam();
    // The cache and the reference are built from separate calls of the same builder and meet only
    // through the ion index, so both expansions must list sites in the same order.
    const orv::StructureModel s = structure_of(c.build());
    const auto cache = orv::solve_steps::create_swap_energy_cache(s, c.rg, kChop);
    const Expanded e = expanded(c.build());
    const std::size_t n = e.charges.size();
    const auto p = orv::ewald::make_parameters(e.cell, n, kChop);
    const auto images = orv::ewald::make_real_space_images(e.cell, e.fractional, p, c.rg);
    const auto g = orv::ewald::collect_reciprocal_vectors(e.cell, p, c.rg);
    // The loops below index the cache rows by position in g, so the counts must agree before an
    // entry is read.
    ASSERT_EQ(cache.n_kpoints(), g.size());
    // Without vectors the loop over phases would check nothing and still pass.
    ASSERT_FALSE(g.empty());
    for (std::size_t i = 0; i < n; ++i) {
        const Vec3& r = images.home[i];
        for (std::size_t k = 0; k < g.size(); ++k) {
            const Real phase = (g[k].gx * r[0] + g[k].gy * r[1]) + g[k].gz * r[2];
            // The tolerance is absolute because a cosine or sine may lie near zero, where a
            // relative bound would demand too much.
            ASSERT_LE(std::fabs(cache.cos_row(i)[k] - std::cos(phase)), 1e-16L) << i << " " << k;
            ASSERT_LE(std::fabs(cache.sin_row(i)[k] - std::sin(phase)), 1e-16L) << i << " " << k;
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        // Runs over both orders of a pair and over the diagonal, where the entry holds an ion's
        // interaction with its own periodic images.
        for (std::size_t j = 0; j < n; ++j) {
            Real entry = 0;
            for (std::size_t cell = 0; cell < images.n_images; ++cell) {
                const Real d = orv::distance(images.points[cell * n + j], images.home[i]);
                if (p.zero_threshold < d && d < p.rmax) {
                    // No charges, Coulomb factor or halving appear here: an entry depends on
                    // geometry alone.
                    entry = std::erfc(p.se * d) / d + entry;
                }
            }
            // The bound scales with the entry, so a pair with no image in range must be stored as
            // exactly zero.
            ASSERT_LE(std::fabs(cache.pair(i, j) - entry), 1e-17L * entry) << i << " " << j;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Crystals, FastCacheBuild,
                         ::testing::Values(CrystalCase{"rock_salt_64_rg2", rock_salt_64, 2},
                                           CrystalCase{"triclinic_rg2", triclinic, 2},
                                           CrystalCase{"triclinic_pair_rg3", triclinic_pair, 3},
                                           CrystalCase{"left_handed_triclinic_rg2",
                                                       left_handed_triclinic, 2}),
                         orv_test::ByName{});

} // namespace
