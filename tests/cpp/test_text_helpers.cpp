/*
 * Checks the text helpers that cut raw bytes into trimmed text, words and lines, mostly through
 * tables of named cases that pair an input with its exact result. Trimming and word splitting use
 * different blank sets: vertical tab and form feed separate words but survive a trim. The byte
 * loop compares word splitting with stream extraction, and the last test runs line splitting
 * through a real file.
 */
#include <gtest/gtest.h>

#include <locale>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "readers/text.hpp"
#include "tests/cpp/fixtures.hpp"
#include "tests/cpp/reader_fixtures.hpp"

namespace {

using orv::adapter::split_lines;
using orv::adapter::split_whitespace;
using orv::adapter::trim_whitespace;
using Strings = std::vector<std::string>;

struct TrimCase {
    std::string name;
    std::string text;
    std::string expected;
};

// GoogleTest finds this overload by argument-dependent lookup, so a failure shows the case name
// instead of a dump of the struct's bytes.
void PrintTo(const TrimCase& c, std::ostream* os) {
    *os << c.name;
}

class Trim : public ::testing::TestWithParam<TrimCase> {};

TEST_P(Trim, RemovesOnlySpaceTabLineFeedAndCarriageReturn) {
    EXPECT_EQ(trim_whitespace(GetParam().text), GetParam().expected);
}

// A hex escape runs on through every following hex digit, so a byte such as \xa0 must be followed
// by a character outside 0-9 and a-f, as x and the space are here.
INSTANTIATE_TEST_SUITE_P(
    Cases, Trim,
    ::testing::Values(TrimCase{"both_ends", " \t\r\nab  c\r\n \t", "ab  c"},
                      TrimCase{"vertical_tab_and_form_feed_kept", "\v x \f", "\v x \f"},
                      TrimCase{"high_bytes_kept", "\xa0x\xa0", "\xa0x\xa0"},
                      TrimCase{"only_the_four", " \t\r\n\r", ""}, TrimCase{"empty", "", ""}),
    orv_test::ByName{});

struct SplitCase {
    std::string name;
    std::string text;
    Strings expected;
};

void PrintTo(const SplitCase& c, std::ostream* os) {
    *os << c.name;
}

class Split : public ::testing::TestWithParam<SplitCase> {};

TEST_P(Split, TokensBetweenRunsOfWhiteSpace) {
    EXPECT_EQ(split_whitespace(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Split,
    ::testing::Values(SplitCase{"runs", "  a \t\tb\r\n c ", {"a", "b", "c"}},
                      SplitCase{"vertical_tab_and_form_feed", "a\vb\fc", {"a", "b", "c"}},
                      SplitCase{"blank", " \v\f\r\n\t ", {}}, SplitCase{"empty", "", {}},
                      SplitCase{"no_break_space_is_not_blank", "a\xa0 b", {"a\xa0", "b"}}),
    orv_test::ByName{});

// Word extraction from a stream in the classic locale is the reference for every byte value.
TEST(Split, AgreesWithClassicStreamExtractionForEveryByte) {
    // The counter is an int because a char could not reach 256 to end the loop. Each byte stands
    // inside, before and after letters: a space gives x, y, z, while the letter q gives xqy and
    // qzq.
    for (int b = 0; b < 256; ++b) {
        const std::string text = std::string("x") + static_cast<char>(b) + "y " +
                                 static_cast<char>(b) + "z" + static_cast<char>(b);
        std::istringstream in(text);
        // Fixes which bytes count as blank, whatever global locale the test process has.
        in.imbue(std::locale::classic());
        Strings expected;
        for (std::string word; in >> word;) {
            expected.push_back(word);
        }
        EXPECT_EQ(split_whitespace(text), expected) << "byte " << b;
    }
}

struct LinesCase {
    std::string name;
    std::string text;
    Strings expected;
};

void PrintTo(const LinesCase& c, std::ostream* os) {
    *os << c.name;
}

class Lines : public ::testing::TestWithParam<LinesCase> {};

TEST_P(Lines, SplitAtLineFeedsOnly) {
    EXPECT_EQ(split_lines(GetParam().text), GetParam().expected);
}

// A line feed ends a line rather than separating two, so two feeds give two empty lines, not
// three, and an empty text gives none.
INSTANTIATE_TEST_SUITE_P(
    Cases, Lines,
    ::testing::Values(LinesCase{"last_line_without_feed", "a\nb", {"a", "b"}},
                      LinesCase{"final_feed_opens_no_line", "a\nb\n", {"a", "b"}},
                      LinesCase{"carriage_return_kept", "a\r\n\r\n", {"a\r", "\r"}},
                      LinesCase{"lone_carriage_return_is_no_break", "a\rb", {"a\rb"}},
                      LinesCase{"empty_lines", "\n\n", {"", ""}}, LinesCase{"empty", "", {}}),
    orv_test::ByName{});

TEST(ReadFileLines, WholeFileOrNothing) {
    const std::string path = orv_test::write_scratch_file("two.txt", "a\r\nb");
    EXPECT_EQ(orv::adapter::read_file_lines(path), (Strings{"a\r", "b"}));
    // Failure is an empty optional, distinct from the empty list that an empty text splits into; a
    // directory counts as a failure too.
    EXPECT_FALSE(orv::adapter::read_file_lines(path + ".missing").has_value());
    EXPECT_FALSE(orv::adapter::read_file_lines(orv_test::scratch_dir().string()).has_value());
}

} // namespace
