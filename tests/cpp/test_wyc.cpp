/*
 * Checks the reader of wyc files, which hold a key, a count and then a label with twelve numbers
 * per entry. Texts are written to a scratch file and parsed, and the result is compared with
 * matrices of three rows and four columns. The reader works on tokens and not on lines, so the
 * count and the fixed twelve numbers decide where an entry ends. The wrapper that returns a
 * symmetry model must give the same matrices and the same errors.
 */
#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <string>
#include <vector>

#include "readers/wyc.hpp"
#include "tests/cpp/fixtures.hpp"
#include "tests/cpp/reader_fixtures.hpp"

namespace {

using orv::Real;
using orv::adapter::parse_wyc_file;
using orv::adapter::parse_wyc_file_to_symmetry_model;
using orv::adapter::WycFile;
using Matrix = std::array<std::array<Real, 4>, 3>;

const Matrix kIdentity{{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}};
// Halves and quarters have exact binary forms, so the parsed matrix can be compared without a
// tolerance.
const Matrix kScrewZ{{{-1, 0, 0, 0.5L}, {0, -1, 0, 0}, {0, 0, 1, 0.25L}}};

// The blanks at both ends keep the first and last number apart from whatever label a test joins to
// it.
const std::string kIdentityText = " 1 0 0 0 0 1 0 0 0 0 1 0 ";

// Parses the file at once and returns the result, because the next call writes under the same name
// again.
WycFile read_text(const std::string& text) {
    return parse_wyc_file(orv_test::write_scratch_file("ops.wyc", text));
}

class WycLayout : public ::testing::TestWithParam<const char*> {};

// Both files have to yield identical entries, whether their tokens stand on one line or on many.
TEST_P(WycLayout, LineBreaksDoNotMatter) {
    const WycFile f = parse_wyc_file(orv_test::data_path(GetParam()));
    EXPECT_EQ(f.header_key, "WYC");
    EXPECT_EQ(f.declared_n_wyc, 2);
    ASSERT_EQ(f.entries.size(), 2u);
    EXPECT_EQ(f.entries[0].label, "identity");
    EXPECT_EQ(f.entries[0].matrix.m, kIdentity);
    EXPECT_EQ(f.entries[1].label, "screw_z");
    EXPECT_EQ(f.entries[1].matrix.m, kScrewZ);
}

INSTANTIATE_TEST_SUITE_P(Files, WycLayout,
                         ::testing::Values("wyc/two_ops_many_lines.wyc",
                                           "wyc/two_ops_one_line.wyc"));

// The declared count is reported as written, even -3, while the entry list stays empty. The text
// after a count of 0 is left unread.
TEST(Wyc, ZeroOrNegativeCountReadsNoEntry) {
    const WycFile none = read_text("K 0 identity" + kIdentityText);
    EXPECT_EQ(none.declared_n_wyc, 0);
    EXPECT_TRUE(none.entries.empty());
    const WycFile negative = read_text("K -3");
    EXPECT_EQ(negative.declared_n_wyc, -3);
    EXPECT_TRUE(negative.entries.empty());
}

TEST(Wyc, CountRunningIntoALetterStartsTheFirstLabel) {
    // Reading the integer stops at the x, which stays in the input and becomes the label of entry
    // 0.
    const WycFile f = read_text("K 1x" + kIdentityText);
    EXPECT_EQ(f.declared_n_wyc, 1);
    ASSERT_EQ(f.entries.size(), 1u);
    EXPECT_EQ(f.entries[0].label, "x");
    EXPECT_EQ(f.entries[0].matrix.m, kIdentity);
}

TEST(Wyc, ThirteenthNumberBecomesTheNextLabel) {
    // Twelve numbers fill the first matrix, so the 9 that follows is taken as a label even though
    // it is numeric. The final 7 comes after the last declared entry and is ignored.
    const WycFile f = read_text("K 2 a" + kIdentityText + "9 1 0 0 0 0 1 0 0 0 0 1 0 7\n");
    ASSERT_EQ(f.entries.size(), 2u);
    EXPECT_EQ(f.entries[1].label, "9");
    EXPECT_EQ(f.entries[1].matrix.m, kIdentity);
}

TEST(Wyc, TokensAfterTheLastEntryAreIgnored) {
    const WycFile f = read_text("K 1 a" + kIdentityText + "b not numbers at all\n");
    ASSERT_EQ(f.entries.size(), 1u);
    EXPECT_EQ(f.entries[0].matrix.m, kIdentity);
}

TEST(Wyc, SymmetryModelTakesTheGivenSpaceGroup) {
    const orv::SymmetryModel s =
        parse_wyc_file_to_symmetry_model(orv_test::data_path("wyc/two_ops_one_line.wyc"), 225);
    // The number comes from the caller's argument, as the file has no field for it.
    EXPECT_EQ(s.space_group, 225);
    EXPECT_FALSE(s.from_spglib);
    ASSERT_EQ(s.wyc_operations.size(), 2u);
    EXPECT_EQ(s.wyc_operations[0].m, kIdentity);
    EXPECT_EQ(s.wyc_operations[1].m, kScrewZ);
}

struct ErrorCase {
    std::string name;
    std::string text;
    std::string message; // the path follows
};

void PrintTo(const ErrorCase& c, std::ostream* os) {
    *os << c.name;
}

class WycErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(WycErrors, MessageNamesThePath) {
    const std::string path = orv_test::write_scratch_file("ops.wyc", GetParam().text);
    // The full message is the case's text followed by the path, and both entry points must produce
    // it.
    orv_test::expect_runtime_error([&] { parse_wyc_file(path); }, GetParam().message + path);
    orv_test::expect_runtime_error([&] { parse_wyc_file_to_symmetry_model(path, 1); },
                                   GetParam().message + path);
}

// Entries, rows and columns are counted from 0. Eleven numbers leave index 11 open, which is 2 x 4
// + 3, so row 2, col 3. In "1/2" the 1 is read as the fourth value and the slash then fails as the
// fifth, at row 1, col 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, WycErrors,
    ::testing::Values(ErrorCase{"empty_file", "", "Malformed wyc header in: "},
                      ErrorCase{"no_count", "K\n", "Malformed wyc header in: "},
                      ErrorCase{"count_not_a_number", "K two", "Malformed wyc header in: "},
                      ErrorCase{"count_out_of_range", "K 99999999999", "Malformed wyc header in: "},
                      ErrorCase{"second_entry_missing", "K 2 a" + kIdentityText,
                                "Missing label for wyc entry 1 in: "},
                      ErrorCase{"eleven_numbers", "K 2 a 1 0 0 0 0 1 0 0 0 0 1 b" + kIdentityText,
                                "Missing matrix value for wyc entry 0 (row 2, col 3) in: "},
                      ErrorCase{"ends_inside_a_matrix", "K 1 a 1 0 0 0 0",
                                "Missing matrix value for wyc entry 0 (row 1, col 1) in: "},
                      ErrorCase{"no_fraction_form", "K 1 a 1 0 0 1/2 0 1 0 0 0 0 1 0",
                                "Missing matrix value for wyc entry 0 (row 1, col 0) in: "}),
    orv_test::ByName{});

// Tries a missing file and a directory. On Linux a stream may open a directory and fail only on
// reading, yet the same message is expected for both.
TEST(Wyc, UnopenableFileNamesThePath) {
    for (const auto& path :
         {(orv_test::scratch_dir() / "absent.wyc").string(), orv_test::scratch_dir().string()}) {
        orv_test::expect_runtime_error([&] { parse_wyc_file(path); },
                                       "Could not open wyc file: " + path);
    }
}

} // namespace
