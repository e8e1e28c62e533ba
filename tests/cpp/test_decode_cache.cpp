// The common-prefix cache that a window of candidates shares, worked out by hand.

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <utility>
#include <vector>

#include "search/enumerate/decoding.hpp"
#include "tests/cpp/decoding_fixtures.hpp"

namespace {

namespace ss = orv::solve_steps;
using namespace orv_test::decoding;

// With first equal to last, the common prefix is the whole assignment. Candidate 9 is 010100: four
// sites with code 0, two with code 1, and 8 candidates before it since counting starts at 1.
TEST(DecodeCache, SingleIndexRangeCoversEveryPosition) {
    const ReadyRecipe recipe = make_recipe(6, {row("B", 2)});
    const auto cache = ss::build_legacy_common_decode_cache(recipe, 9, 9);
    ASSERT_TRUE(cache.valid);
    EXPECT_EQ(cache.common_prefix, ss::decode_candidate_assignment_indices(recipe, 9));
    EXPECT_EQ(cache.used_counts, (std::vector<std::uint64_t>{4, 2}));
    EXPECT_EQ(cache.remaining_positions, 0u);
    EXPECT_EQ(cache.index_offset, 8u);

    // Nothing is left to assign after the prefix, whatever the index says.
    std::vector<std::int32_t> out(6, 3);
    // out was filled with 3, a code this recipe does not have, so a position left unwritten would
    // show.
    ss::decode_candidate_assignment_indices_legacy_with_common_into(recipe, 9, cache, out);
    EXPECT_EQ(out, cache.common_prefix);
}

// first and last are both inside the window and count from 1. index_offset is the number of
// candidates before the block that shares the prefix, not before the window: for 12..14 the block
// 1 0 starts at 11, so the offset is 10 and candidate 12 has rank 2 in it.
struct WindowCase {
    std::uint64_t first;
    std::uint64_t last;
    std::vector<std::int32_t> prefix;
    std::vector<std::uint64_t> used;
    std::uint64_t remaining_total;
    std::uint64_t index_offset;
};

void PrintTo(const WindowCase& c, std::ostream* os) {
    *os << c.first << ".." << c.last;
}

class DecodeCacheWindow : public ::testing::TestWithParam<WindowCase> {};

TEST_P(DecodeCacheWindow, RecordsThePrefixAndTheRankOffset) {
    const ReadyRecipe recipe = make_recipe(6, {row("B", 2)});
    const auto& c = GetParam();
    const auto cache = ss::build_legacy_common_decode_cache(recipe, c.first, c.last);
    ASSERT_TRUE(cache.valid);
    EXPECT_EQ(cache.common_prefix, c.prefix);
    EXPECT_EQ(cache.used_counts, c.used);
    EXPECT_EQ(cache.remaining_total, c.remaining_total);
    // Prefix and remainder together cover all six positions.
    EXPECT_EQ(cache.remaining_positions, 6 - c.prefix.size());
    EXPECT_EQ(cache.index_offset, c.index_offset);
}

// The 15 candidates of C(6, 2) by hand: 1..6 begin 0 0, 7..10 begin 0 1 (7 = 010001,
// 10 = 011000), 11..14 begin 1 0 (12 = 100010, 14 = 101000), 15 = 110000.
INSTANTIATE_TEST_SUITE_P(
    Decoding, DecodeCacheWindow,
    ::testing::Values(WindowCase{2, 10, {0}, {1, 0}, 10, 0},   // C(5, 2) left, rank 2
                      WindowCase{7, 10, {0, 1}, {1, 1}, 4, 6}, // C(4, 1) left, rank 1
                      WindowCase{12, 14, {1, 0}, {1, 1}, 4, 10}));

TEST(DecodeCache, EmptyOrReversedRangeGivesTheDefaultRecord) {
    const ReadyRecipe recipe = make_recipe(6, {row("B", 2)});
    // Index 0 lies before the first candidate, and 6..5 runs backwards; both give a record marked
    // invalid, not an error.
    for (auto [first, last] : {std::pair<std::uint64_t, std::uint64_t>{0, 5}, {6, 5}, {0, 0}}) {
        const auto cache = ss::build_legacy_common_decode_cache(recipe, first, last);
        EXPECT_FALSE(cache.valid);
        EXPECT_TRUE(cache.common_prefix.empty());
        EXPECT_TRUE(cache.used_counts.empty());
        EXPECT_EQ(cache.remaining_total, 0u);
        EXPECT_EQ(cache.remaining_positions, 0u);
        EXPECT_EQ(cache.index_offset, 0u);
    }
}

TEST(DecodeCache, InvalidRecordIsIgnored) {
    const ReadyRecipe recipe = make_recipe(6, {row("B", 2)});
    // valid keeps its default here, and the other fields contradict candidate 2: a prefix of 1 1
    // would force 110000. The decoder must work from the index alone and give 000101.
    ss::LegacyCommonDecodeCache junk;
    junk.common_prefix = {1, 1};
    junk.used_counts = {0, 2};
    junk.index_offset = 3;
    // Starts empty, so the decoder has to size it as well as fill it.
    std::vector<std::int32_t> out;
    ss::decode_candidate_assignment_indices_legacy_with_common_into(recipe, 2, junk, out);
    EXPECT_EQ(out, (std::vector<std::int32_t>{0, 0, 0, 1, 0, 1}));
}

} // namespace
