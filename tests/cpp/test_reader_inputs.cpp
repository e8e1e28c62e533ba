// The whole-file read under every reader: its size limit, its poll and a leading byte-order mark.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>

#include "readers/poscar.hpp"
#include "readers/text.hpp"
#include "tests/cpp/add_sites_fixtures.hpp"
#include "tests/cpp/fixtures.hpp"
#include "tests/cpp/reader_fixtures.hpp"

namespace {

using orv::adapter::kMaxInputFileBytes;
using orv::adapter::read_file_text;

// Three bytes long, so a text that loses this mark comes back 3 bytes shorter.
const std::string kByteOrderMark = "\xEF\xBB\xBF";
const std::string kPartialMark = "\xEF\xBB";
const std::string kUtf16Mark = "\xFF\xFE";
// 268435456 bytes are 256 MiB, or 256 pieces of 1 MiB, which is where the lower bound on the poll
// counts below comes from. The tests append the path as they passed it.
const std::string kTooLarge = "Input file is larger than the limit of 268435456 bytes: ";

// `head`, then zeros up to `size` bytes that take no disk space.
std::string sparse_file(const std::string& name, const std::string& head, std::uint64_t size) {
    const std::string path = orv_test::write_scratch_file(name, head);
    std::filesystem::resize_file(path, size);
    return path;
}

// Linux lists one entry per open descriptor here. The iteration's own descriptor is counted too,
// so a result means something just in comparison with another call.
std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++n;
    }
    return n;
}

struct MarkCase {
    std::string name;
    std::string text;
    std::string expected;
};

// GoogleTest finds this through the argument's namespace and prints the name in place of the raw
// mark bytes.
void PrintTo(const MarkCase& c, std::ostream* os) {
    *os << c.name;
}

class ByteOrderMark : public ::testing::TestWithParam<MarkCase> {};

TEST_P(ByteOrderMark, OnlyOneAtTheVeryStartIsSkipped) {
    const std::string path = orv_test::write_scratch_file("marked.txt", GetParam().text);
    EXPECT_EQ(read_file_text(path), GetParam().expected);
}

// In second_one_kept, 3 + 3 + 1 bytes go in and 4 come out: the skip happens once and is not
// repeated on what follows.
INSTANTIATE_TEST_SUITE_P(
    Cases, ByteOrderMark,
    ::testing::Values(MarkCase{"leading", kByteOrderMark + "a\nb", "a\nb"},
                      MarkCase{"alone", kByteOrderMark, ""},
                      MarkCase{"second_one_kept", kByteOrderMark + kByteOrderMark + "a",
                               kByteOrderMark + "a"},
                      MarkCase{"after_a_blank_kept", " " + kByteOrderMark, " " + kByteOrderMark},
                      MarkCase{"on_a_later_line_kept", "a\n" + kByteOrderMark + "b",
                               "a\n" + kByteOrderMark + "b"},
                      MarkCase{"partial_kept", kPartialMark + "a", kPartialMark + "a"},
                      MarkCase{"utf16_mark_kept", kUtf16Mark + "a", kUtf16Mark + "a"}),
    orv_test::ByName{});

class PoscarWithByteOrderMark : public ::testing::TestWithParam<std::string> {};

// The mark sits on the title line, the one line whose text the POSCAR reader keeps whole.
TEST_P(PoscarWithByteOrderMark, ReadsAsTheOriginal) {
    const std::string original = orv_test::data_path("poscar/" + GetParam());
    // read_file_text already drops a leading mark, so the copy written below starts with exactly
    // one.
    const std::string text = *read_file_text(original);
    const std::string marked = orv_test::write_scratch_file("POSCAR", kByteOrderMark + text);
    orv_test::add_sites::expect_same_structure(orv::adapter::parse_poscar_file(marked),
                                               orv::adapter::parse_poscar_file(original));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, PoscarWithByteOrderMark,
                         ::testing::Values("rock_salt_primitive_cartesian.vasp", "selective.vasp",
                                           "skewed_cartesian.vasp", "skewed_direct.vasp"),
                         [](const auto& fixture) {
                             // The extension must go because a GoogleTest parameter name cannot
                             // hold a dot: selective.vasp becomes selective.
                             return std::filesystem::path(fixture.param).stem().string();
                         });

TEST(InputFileLimit, OneByteAboveIsRefusedBeforeAnyRead) {
    const std::string path = sparse_file("above.txt", "a\n", kMaxInputFileBytes + 1);
    int polls = 0;
    orv_test::expect_runtime_error([&] { read_file_text(path, [&] { ++polls; }); },
                                   kTooLarge + path);
    // Zero polls show that the size was checked up front: reading would have polled after the
    // first piece.
    EXPECT_EQ(polls, 0);
}

TEST(InputFileLimit, AFileOfExactlyTheLimitIsReadWhole) {
    // The mark counts towards the limit: 268435456 bytes are accepted and 268435453 come back.
    const std::string path = sparse_file("at.txt", kByteOrderMark + "a\n", kMaxInputFileBytes);
    int polls = 0;
    const std::optional<std::string> text = read_file_text(path, [&] { ++polls; });
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->size(), kMaxInputFileBytes - kByteOrderMark.size());
    // The explicit length keeps the zero byte, at which a plain literal would end.
    EXPECT_EQ(text->substr(0, 3), std::string("a\n\0", 3));
    // Pieces of at most 1 MiB, each followed by a poll.
    EXPECT_GE(polls, 256);
}

// The device has no file size that could be checked beforehand, so the limit has to act on the
// bytes counted while reading; 256 full pieces fit before it is passed.
TEST(InputFileLimit, AnEndlessStreamIsRefusedAtTheLimit) {
    int polls = 0;
    orv_test::expect_runtime_error([&] { read_file_text("/dev/zero", [&] { ++polls; }); },
                                   kTooLarge + "/dev/zero");
    EXPECT_GE(polls, 256);
}

TEST(ReadPoll, AThrowingPollAbandonsTheReadAndClosesTheFile) {
    const std::size_t before = open_descriptors();
    int polls = 0;
    const auto third_call_throws = [&] {
        // The count rises before the throw, so it stays at 3 if no poll follows the failed one.
        if (++polls == 3) {
            throw std::logic_error("stop");
        }
    };
    EXPECT_THROW(read_file_text("/dev/zero", third_call_throws), std::logic_error);
    EXPECT_EQ(polls, 3);
    EXPECT_EQ(open_descriptors(), before);
}

TEST(ReadFileText, UnreadableIsNothing) {
    EXPECT_FALSE(read_file_text(orv_test::scratch_dir().string()).has_value());
    EXPECT_FALSE(read_file_text((orv_test::scratch_dir() / "absent").string()).has_value());
    // An empty file gives a value, the empty string, and so differs from the missing value of a
    // directory or an absent path.
    EXPECT_EQ(read_file_text("/dev/null"), "");
}

} // namespace
