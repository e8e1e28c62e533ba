/*
 * Checks the POSCAR reader on files from the test data folder and on short texts written to a
 * scratch file. Each result is compared with a lattice and sites worked out by hand, always as
 * fractional coordinates, whichever mode the file uses. Two tests go on to an electrostatic
 * energy, which would expose a wrong geometry independently of the site comparison. The
 * table-driven tests cover accepted layouts, negative scales that state a cell volume, and
 * failures with their exception type and message.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/conversions.hpp"
#include "model/ewald.hpp"
#include "readers/poscar.hpp"
#include "tests/cpp/fixtures.hpp"
#include "tests/cpp/reader_fixtures.hpp"

namespace {

using orv_test::kCoulomb;
using orv_test::kMadelungRockSalt;

using orv::Real;
using orv::StructureModel;
using orv::adapter::parse_poscar_file;
using Vec3 = std::array<Real, 3>;

// Title, scale 1 and a cube of edge 3: the first five lines of most files below.
const std::string kHead = "t\n1\n3 0 0\n0 3 0\n0 0 3\n";

// The reader takes a path, so the text goes through a real file.
StructureModel read_text(const std::string& text) {
    return parse_poscar_file(orv_test::write_scratch_file("POSCAR", text));
}

// An expected site, with its position in fractions of the lattice vectors.
struct Site {
    const char* kind;
    Real x, y, z;
};

// A tolerance of 0 asks for equality after conversion to double, which suits fractions copied
// straight from the text. The ASSERT on the size leaves only this helper, not the calling test,
// but it keeps the loop from indexing past the end.
void expect_sites(const StructureModel& s, const std::vector<Site>& expected, Real tolerance) {
    ASSERT_EQ(s.sites.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("site " + std::to_string(i));
        EXPECT_EQ(s.sites[i].kind, expected[i].kind);
        EXPECT_NEAR(static_cast<double>(s.sites[i].x), static_cast<double>(expected[i].x),
                    static_cast<double>(tolerance));
        EXPECT_NEAR(static_cast<double>(s.sites[i].y), static_cast<double>(expected[i].y),
                    static_cast<double>(tolerance));
        EXPECT_NEAR(static_cast<double>(s.sites[i].z), static_cast<double>(expected[i].z),
                    static_cast<double>(tolerance));
        // A POSCAR carries no charges, so the reader must leave them at zero for later steps to
        // fill.
        EXPECT_EQ(s.sites[i].oxidation, 0);
    }
}

// Works on its own copy, so the charges set here do not reach the caller's structure. Sites of the
// first site's kind get charge_a and all others charge_b, which fits structures of two kinds; the
// list must not be empty.
Real total_energy(StructureModel s, Real charge_a, Real charge_b) {
    for (auto& site : s.sites) {
        site.oxidation = site.kind == s.sites.front().kind ? charge_a : charge_b;
    }
    return orv::evaluate_ready_energy(orv::solve_steps::ready_view_from_structure(s, 4), 4, 8.0L)
        .total;
}

// The triple product a · (b × c). It keeps its sign, so a left-handed cell gives a negative
// volume.
Real volume_of(const orv::Lattice& l) {
    return l.a[0] * (l.b[1] * l.c[2] - l.b[2] * l.c[1]) -
           l.a[1] * (l.b[0] * l.c[2] - l.b[2] * l.c[0]) +
           l.a[2] * (l.b[0] * l.c[1] - l.b[1] * l.c[0]);
}

TEST(Poscar, DirectFileWithScaleTwo) {
    const StructureModel s = parse_poscar_file(orv_test::data_path("poscar/skewed_direct.vasp"));
    EXPECT_EQ(s.title, "skewed cell, fractional");
    EXPECT_EQ(s.lattice.a, (Vec3{8, 0, 0}));
    EXPECT_EQ(s.lattice.b, (Vec3{2, 6, 0}));
    EXPECT_EQ(s.lattice.c, (Vec3{1, 1, 10}));
    EXPECT_TRUE(s.fractional_coordinates);
    // The scale applies to the lattice only: the fractions stay as written.
    expect_sites(s, {{"A", 0.25L, 0.5L, 0.75L}, {"B", 0.5L, 0, 0.5L}, {"B", 0.125L, 0.875L, 0.25L}},
                 0);
}

// The Cartesian file holds r = f · (unscaled cell), as VASP expects with scale 2; read back it
// must be the cell of the Direct file.
TEST(Poscar, CartesianFileGivesTheSameStructureAsItsDirectTwin) {
    const StructureModel direct =
        parse_poscar_file(orv_test::data_path("poscar/skewed_direct.vasp"));
    const StructureModel cartesian =
        parse_poscar_file(orv_test::data_path("poscar/skewed_cartesian.vasp"));
    // The reader turns Cartesian positions into fractions, so the flag is true for this file as
    // well.
    EXPECT_TRUE(cartesian.fractional_coordinates);
    EXPECT_EQ(cartesian.lattice.a, direct.lattice.a);
    EXPECT_EQ(cartesian.lattice.b, direct.lattice.b);
    EXPECT_EQ(cartesian.lattice.c, direct.lattice.c);
    // Dividing by the cell leaves rounding errors, hence a small tolerance where the Direct file
    // is compared with 0.
    expect_sites(cartesian,
                 {{"A", 0.25L, 0.5L, 0.75L}, {"B", 0.5L, 0, 0.5L}, {"B", 0.125L, 0.875L, 0.25L}},
                 1e-12L);
    // One A of charge 2 and two B of charge -1 make a neutral cell: 2 - 2 = 0.
    const Real e_direct = total_energy(direct, 2, -1);
    const Real e_cartesian = total_energy(cartesian, 2, -1);
    // The ratio makes this a relative error, independent of the size of the energy.
    EXPECT_NEAR(static_cast<double>(e_cartesian / e_direct), 1.0, 1e-12);
}

// Physics check: the primitive rock-salt cell given in Cartesian angstrom prices at the rock-salt
// Madelung constant 1.747565 per ion pair with r0 = a / 2.
TEST(Poscar, CartesianRockSaltPrimitiveCellGivesTheMadelungConstant) {
    const StructureModel s =
        parse_poscar_file(orv_test::data_path("poscar/rock_salt_primitive_cartesian.vasp"));
    expect_sites(s, {{"Na", 0, 0, 0}, {"Cl", 0.5L, 0.5L, 0.5L}}, 1e-15L);
    // With charges of 1 and -1 and one ion pair per cell, E = -M * kCoulomb / r0. Solving for M
    // with r0 = 2.82 gives this line.
    const Real madelung = -total_energy(s, 1, -1) * 2.82L / kCoulomb;
    EXPECT_NEAR(static_cast<double>(madelung / kMadelungRockSalt), 1.0, 1e-6);
}

// The extra line before the coordinate mode and the flags behind the numbers must not shift or
// change the sites.
TEST(Poscar, SelectiveDynamicsFlagsAreIgnored) {
    const StructureModel s = parse_poscar_file(orv_test::data_path("poscar/selective.vasp"));
    EXPECT_TRUE(s.fractional_coordinates);
    expect_sites(s, {{"Li", 0, 0, 0}, {"O", 0.5L, 0.5L, 0.5L}}, 0);
}

// A file text that must be accepted and the sites it yields, compared without tolerance.
struct ReadCase {
    std::string name;
    std::string text;
    std::vector<Site> sites;
};

void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.name;
}

class PoscarReads : public ::testing::TestWithParam<ReadCase> {};

TEST_P(PoscarReads, Sites) {
    expect_sites(read_text(GetParam().text), GetParam().sites, 0);
}

// These layouts mark what the reader tolerates. A count of zero uses up no coordinate line, so in
// "1 0 1" the second line belongs to C. Eight lines are enough when no site is expected, even
// without a final line end. The mode may be lower case or indented, text after the three numbers
// is ignored, and so are lines beyond the counted sites.
INSTANTIATE_TEST_SUITE_P(
    Cases, PoscarReads,
    ::testing::Values(ReadCase{"counts_two_and_zero",
                               kHead + "A B\n2 0\nDirect\n0 0 0\n0.5 0.5 0.5\n",
                               {{"A", 0, 0, 0}, {"A", 0.5L, 0.5L, 0.5L}}},
                      ReadCase{"eight_lines_all_counts_zero", kHead + "A B\n0 0\nDirect", {}},
                      ReadCase{"zero_count_between",
                               kHead + "A B C\n1 0 1\nd\n0 0 0\n0.5 0 0\n",
                               {{"A", 0, 0, 0}, {"C", 0.5L, 0, 0}}},
                      ReadCase{"later_lines_not_read",
                               kHead + "A\n1\n  D\n0.25 0 0 A-site\nnot a site\n",
                               {{"A", 0.25L, 0, 0}}},
                      ReadCase{"windows_line_ends",
                               "t\r\n1\r\n3 0 0\r\n0 3 0\r\n0 0 3\r\nA\r\n1\r\nDirect\r\n"
                               "0.5 0 0\r\n",
                               {{"A", 0.5L, 0, 0}}}),
    orv_test::ByName{});

// Only the ends of the title are trimmed; the double blank inside stays. The scale line counts by
// its first word, so a becomes 2 * (1, 2, 3) = (2, 4, 6) and the fourth number is dropped.
TEST(Poscar, TitleIsTrimmedAndLatticeLineWithFourNumbersUsesThree) {
    const StructureModel s =
        read_text(" \ttitle  text \r\n2 extra\n1 2 3 4\n0 1 0\n0 0 1\nA\n0\nD\n");
    EXPECT_EQ(s.title, "title  text");
    EXPECT_EQ(s.lattice.a, (Vec3{2, 4, 6}));
    EXPECT_EQ(s.lattice.b, (Vec3{0, 2, 0}));
}

// The vectors a, b and c are the expected lattice after scaling, not the numbers in the text.
struct ScaleCase {
    std::string name;
    std::string text;
    Vec3 a, b, c;
    std::vector<Site> sites;
};

void PrintTo(const ScaleCase& c, std::ostream* os) {
    *os << c.name;
}

class VolumeScale : public ::testing::TestWithParam<ScaleCase> {};

// Multiplying all vectors by k multiplies the volume by k cubed, so k is the cube root of wanted
// volume over present volume, the latter without its sign. The small tolerance leaves room for the
// rounding of that root.
TEST_P(VolumeScale, NegativeScaleIsTheCellVolume) {
    const ScaleCase& c = GetParam();
    const StructureModel s = read_text(c.text);
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(static_cast<double>(s.lattice.a[k]), static_cast<double>(c.a[k]), 1e-15);
        EXPECT_NEAR(static_cast<double>(s.lattice.b[k]), static_cast<double>(c.b[k]), 1e-15);
        EXPECT_NEAR(static_cast<double>(s.lattice.c[k]), static_cast<double>(c.c[k]), 1e-15);
    }
    EXPECT_TRUE(s.fractional_coordinates);
    // The factor cancels for Cartesian positions, because it applies to them and to the cell
    // alike: in the box, (0.5, 1, 1) over edges 1, 2, 4 gives (0.5, 0.5, 0.25). In the left-handed
    // cell a points along y and b along x, so (0.5, 0.25, 0) reads back as (0.25, 0.5, 0).
    expect_sites(s, c.sites, 1e-15L);
}

// Factors by hand: cube of edge 2 (volume 8) to volume 27 is 3/2; the 1 x 2 x 4 box (volume 8)
// to volume 64 is 2; the left-handed unit cell (volume -1) to volume 8 is 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, VolumeScale,
    ::testing::Values(ScaleCase{"cube_direct",
                                "t\n-27\n2 0 0\n0 2 0\n0 0 2\nA\n1\nDirect\n0.5 0.25 0\n",
                                {3, 0, 0},
                                {0, 3, 0},
                                {0, 0, 3},
                                {{"A", 0.5L, 0.25L, 0}}},
                      ScaleCase{"box_cartesian",
                                "t\n-64\n1 0 0\n0 2 0\n0 0 4\nA\n1\nCartesian\n0.5 1 1\n",
                                {2, 0, 0},
                                {0, 4, 0},
                                {0, 0, 8},
                                {{"A", 0.5L, 0.5L, 0.25L}}},
                      ScaleCase{"left_handed",
                                "t\n-8\n0 1 0\n1 0 0\n0 0 1\nA\n1\nC\n0.5 0.25 0\n",
                                {0, 2, 0},
                                {2, 0, 0},
                                {0, 0, 2},
                                {{"A", 0.25L, 0.5L, 0}}}),
    orv_test::ByName{});

// The written cell has volume 4 * 3 * 5 = 60, so a target of 10 needs k cubed = 1/6, which is no
// round number.
TEST(Poscar, NegativeScaleOfASkewedCellKeepsItsShape) {
    const StructureModel s = read_text("t\n-10\n4 0 0\n1 3 0\n0.5 0.5 5\nA\n0\nDirect\n");
    EXPECT_NEAR(static_cast<double>(volume_of(s.lattice)), 10.0, 1e-14);
    // Takes k from the first vector and checks that the other components shrank by the same
    // factor, giving back the written 1, 3 and 5.
    const Real k = s.lattice.a[0] / 4;
    EXPECT_NEAR(static_cast<double>(s.lattice.b[0] / k), 1.0, 1e-15);
    EXPECT_NEAR(static_cast<double>(s.lattice.b[1] / k), 3.0, 1e-15);
    EXPECT_NEAR(static_cast<double>(s.lattice.c[2] / k), 5.0, 1e-15);
}

// The last two are the types the standard text-to-number functions throw. They derive from
// std::logic_error, not std::runtime_error, so each needs its own expectation.
enum class Failure { runtime, invalid_argument, out_of_range };

struct ErrorCase {
    std::string name;
    std::string text;
    Failure failure;
    // Left empty for the other two kinds, where only the exception type is checked.
    std::string message; // runtime errors; "{path}" stands for the file's path
};

void PrintTo(const ErrorCase& c, std::ostream* os) {
    *os << c.name;
}

class PoscarErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(PoscarErrors, FailsWithItsMessage) {
    const ErrorCase& c = GetParam();
    // The path is known only once the file is written, which is why the expected message carries a
    // marker that is filled in below.
    const std::string path = orv_test::write_scratch_file("POSCAR", c.text);
    switch (c.failure) {
    case Failure::invalid_argument:
        EXPECT_THROW(parse_poscar_file(path), std::invalid_argument);
        break;
    // The case behind this, 99999999999, is a well-formed number that exceeds the 32-bit limit of
    // 2147483647.
    case Failure::out_of_range:
        EXPECT_THROW(parse_poscar_file(path), std::out_of_range);
        break;
    case Failure::runtime: {
        std::string message = c.message;
        // Messages without the marker, such as the one for an unknown coordinate mode, are
        // compared as they stand.
        if (const auto at = message.find("{path}"); at != std::string::npos) {
            message.replace(at, 6, path);
        }
        orv_test::expect_runtime_error([&] { parse_poscar_file(path); }, message);
        break;
    }
    }
}

// The species line and the count line for a single A; after kHead they complete the first seven
// lines of a file.
const std::string kOneA = "A\n1\n";

// Some cases fix the order or the scope of the checks. "A B" over "x 1 2" must report the
// mismatch, so the words are counted before they are converted. Counts of 3 and -2 add up to 1,
// which matches the single coordinate line, so the sign has to be checked for each species. The
// file ending in the selective line has eight lines and passes the length check, yet lacks a mode
// line. The flat cells have c = a + b and thus no volume.
INSTANTIATE_TEST_SUITE_P(
    Cases, PoscarErrors,
    ::testing::Values(
        ErrorCase{"seven_lines", kHead + "A\n1", Failure::runtime, "POSCAR is too short: {path}"},
        ErrorCase{"blank_scale", "t\n \t\n3 0 0\n0 3 0\n0 0 3\n" + kOneA + "D\n0 0 0\n",
                  Failure::runtime, "POSCAR scale line is empty: {path}"},
        ErrorCase{"scale_not_a_number", "t\nx\n3 0 0\n0 3 0\n0 0 3\n" + kOneA + "D\n0 0 0\n",
                  Failure::invalid_argument, ""},
        ErrorCase{"short_vector_b", "t\n1\n3 0 0\n0 3\n0 0 3\n" + kOneA + "D\n0 0 0\n",
                  Failure::runtime, "POSCAR vec_b must have at least 3 numeric values"},
        ErrorCase{"mismatch_before_count_conversion", kHead + "A B\nx 1 2\nD\n", Failure::runtime,
                  "Species/count mismatch in POSCAR: {path}"},
        ErrorCase{"count_not_a_number", kHead + "A\nx\nD\n", Failure::invalid_argument, ""},
        ErrorCase{"count_out_of_range", kHead + "A\n99999999999\nD\n", Failure::out_of_range, ""},
        ErrorCase{"negative_count", kHead + "A B\n3 -2\nD\n0 0 0\n", Failure::runtime,
                  "POSCAR has a negative species count: {path}"},
        ErrorCase{"selective_line_last", kHead + "A\n0\nSelective dynamics", Failure::runtime,
                  "POSCAR ended after Selective dynamics line: {path}"},
        ErrorCase{"mode_k", kHead + kOneA + "  Kartesian \t\n0 0 0\n", Failure::runtime,
                  "Unknown coordinate mode in POSCAR: Kartesian"},
        ErrorCase{"blank_mode_line", kHead + kOneA + " \n0 0 0\n", Failure::runtime,
                  "Unknown coordinate mode in POSCAR: "},
        ErrorCase{"blank_mode_after_selective", kHead + kOneA + "s\n\n0 0 0\n", Failure::runtime,
                  "Unknown coordinate mode in POSCAR: "},
        ErrorCase{"too_few_coordinate_lines", kHead + "A\n2\nD\n0 0 0\n", Failure::runtime,
                  "POSCAR has fewer coordinate lines than expected: {path}"},
        ErrorCase{"coordinate_line_with_two_numbers", kHead + kOneA + "D\n0 0\n", Failure::runtime,
                  "Malformed coordinate line in POSCAR: {path}"},
        ErrorCase{"coordinate_not_a_number", kHead + kOneA + "D\n0 y 0\n",
                  Failure::invalid_argument, ""},
        ErrorCase{"zero_scale", "t\n0\n3 0 0\n0 3 0\n0 0 3\n" + kOneA + "D\n0 0 0\n",
                  Failure::runtime, "POSCAR scale is zero: {path}"},
        ErrorCase{"negative_scale_flat_cell", "t\n-8\n1 0 0\n0 1 0\n1 1 0\n" + kOneA + "D\n0 0 0\n",
                  Failure::runtime,
                  "POSCAR negative scale (a cell volume) needs a lattice with a finite, non-zero "
                  "volume: {path}"},
        ErrorCase{"cartesian_flat_cell", "t\n1\n1 0 0\n0 1 0\n1 1 0\n" + kOneA + "C\n0 0 0\n",
                  Failure::runtime,
                  "POSCAR Cartesian coordinates need a lattice with a finite, non-zero volume: "
                  "{path}"}),
    orv_test::ByName{});

// The second path is a folder. Some platforms let a stream open one although no line can be read
// from it, and the message must be the same as for an absent file.
TEST(Poscar, UnopenableFileNamesThePath) {
    for (const auto& path :
         {(orv_test::scratch_dir() / "absent").string(), orv_test::scratch_dir().string()}) {
        orv_test::expect_runtime_error([&] { parse_poscar_file(path); },
                                       "Could not open POSCAR file: " + path);
    }
}

// Blanks and tabs both separate numbers, and exponents are understood: 3e1 is 30. The trailing "x"
// shows that nothing past the third number makes the call fail. No scale is applied here, and the
// second argument serves to name the vector in the error.
TEST(Poscar, ReadLatticeVectorTakesTheFirstThreeNumbersUnscaled) {
    EXPECT_EQ(orv::adapter::read_lattice_vector(" 1.5\t-2 3e1 7 x", "vec_a"), (Vec3{1.5L, -2, 30}));
    orv_test::expect_runtime_error([] { orv::adapter::read_lattice_vector("1 2", "vec_c"); },
                                   "POSCAR vec_c must have at least 3 numeric values");
}

} // namespace
