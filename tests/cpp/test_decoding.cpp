// Candidate counting and decoding of small recipes, checked against std::next_permutation,
// which shares no code with the decoder, and the edge cases of the decoders.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "search/enumerate/candidate_decoder.hpp"
#include "search/enumerate/decoding.hpp"
#include "tests/cpp/decoding_fixtures.hpp"

namespace {

namespace ss = orv::solve_steps;
using namespace orv_test::decoding;
using orv::Real;

// Top of the index type, used below as the index farthest out of range.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// ---- Every arrangement of small recipes, against next_permutation ----

struct SmallCase {
    std::string name;
    ReadyRecipe recipe;
};

// Five hand-picked recipes, then thirty random ones. Each recipe keeps the sum of its rows that
// are not "vac" within the pickup, so each has at least one candidate. The tests below rely on
// that when they draw windows from [1, count].
std::vector<SmallCase> small_cases() {
    std::vector<SmallCase> cases = {
        {"VacancyRowStaysOwnKind", make_recipe(6, {row("vac", 2), row("B", 2)})},
        {"TwoRowsOfOneKind", make_recipe(5, {row("B", 1), row("B", 2)})},
        {"ThreeKinds", make_recipe(8, {row("B", 3), row("C", 3)})},
        {"NoOwnPositionLeft", make_recipe(4, {row("B", 2), row("C", 2)})},
        {"ZeroCountRowIsNoKind", make_recipe(5, {row("B", 0), row("C", 2)})},
    };
    // The fixed seed repeats the same recipes on every run with a given standard library, so a
    // failing "Random12" can be run again by name.
    std::mt19937 rng(20240611);
    // "B" is listed twice and so is drawn half the time, which makes recipes with several rows of
    // one kind common.
    const std::vector<std::string> names = {"B", "C", "B", "vac"};
    for (int c = 0; c < 30; ++c) {
        const std::int32_t pickup = std::uniform_int_distribution<std::int32_t>(0, 8)(rng);
        const int row_count = std::uniform_int_distribution<int>(1, 3)(rng);
        std::vector<orv::RecipeModification> rows;
        std::int32_t left = pickup;
        for (int r = 0; r < row_count; ++r) {
            const std::string& to = names[std::uniform_int_distribution<std::size_t>(0, 3)(rng)];
            const std::int32_t count = std::uniform_int_distribution<std::int32_t>(0, left)(rng);
            // A "vac" row uses up no positions, since such positions stay with the own kind. Any
            // other row lowers what the next one may take: with a pickup of 8 and a first row of 3
            // "B", the second row draws from 0 to 5.
            if (to != "vac") {
                left -= count;
            }
            rows.push_back(row(to, count));
        }
        // The number keeps the names unique, which GoogleTest requires of the parameter names in
        // one suite.
        cases.push_back({"Random" + std::to_string(c), make_recipe(pickup, std::move(rows))});
    }
    return cases;
}

// GoogleTest finds this overload by argument-dependent lookup and prints the name in its messages
// instead of a byte dump of the struct.
void PrintTo(const SmallCase& c, std::ostream* os) {
    *os << c.name;
}

class SmallRecipe : public ::testing::TestWithParam<SmallCase> {};

// The expected list starts with the kind indices in ascending order, the lexicographically
// smallest arrangement, and std::next_permutation then visits each distinct arrangement once.
// Counts {4, 2} start at 0 0 0 0 1 1 and end after 15 rounds at 1 1 0 0 0 0.
TEST_P(SmallRecipe, EveryIndexDecodesToTheNextArrangementInOrder) {
    const ReadyRecipe& recipe = GetParam().recipe;
    const Kinds kinds = kinds_of(recipe);
    std::vector<std::int32_t> arrangement;
    for (std::size_t j = 0; j < kinds.counts.size(); ++j) {
        arrangement.insert(arrangement.end(), static_cast<std::size_t>(kinds.counts[j]),
                           static_cast<std::int32_t>(j));
    }
    std::uint64_t index = 0;
    // The body runs before the first permutation, so a pickup of 0 still checks its one empty
    // arrangement as index 1.
    do {
        // Candidates are numbered from 1, so the index moves up before the first comparison.
        ++index;
        ASSERT_EQ(ss::decode_candidate_assignment_indices(recipe, index), arrangement)
            << "index " << index;
        EXPECT_EQ(ss::decode_candidate_assignment_indices_ld(recipe, static_cast<Real>(index)),
                  arrangement)
            << "index " << index;
        // Labels are the kind names looked up position by position. Two kinds may share a name, so
        // the labels are compared only after the indices, which tell such kinds apart.
        std::vector<std::string> labels;
        for (std::int32_t j : arrangement) {
            labels.push_back(kinds.names[static_cast<std::size_t>(j)]);
        }
        EXPECT_EQ(ss::decode_candidate_assignment_labels(recipe, index), labels);
    } while (std::next_permutation(arrangement.begin(), arrangement.end()));

    // When next_permutation wraps round, index holds the number of arrangements visited, which is
    // the multinomial coefficient itself.
    EXPECT_EQ(ss::multinomial_u64(recipe.random_pickup, kinds.counts), index);
    EXPECT_EQ(ss::multinomial_ld(recipe.random_pickup, kinds.counts), static_cast<Real>(index));
    // One past the last candidate assigns nothing.
    EXPECT_EQ(ss::decode_candidate_assignment_indices(recipe, index + 1),
              zeros(recipe.random_pickup));
    EXPECT_EQ(ss::decode_candidate_assignment_indices_ld(recipe, static_cast<Real>(index + 1)),
              zeros(recipe.random_pickup));
}

TEST_P(SmallRecipe, CachedDecodingOfAWindowMatchesFullDecoding) {
    const ReadyRecipe& recipe = GetParam().recipe;
    const std::uint64_t count = ss::multinomial_u64(recipe.random_pickup, kinds_of(recipe).counts);
    // Seeding from the count and the pickup gives each recipe windows of its own that stay the
    // same from run to run.
    std::mt19937_64 rng(count * 7919 + static_cast<std::uint64_t>(recipe.random_pickup));
    std::vector<std::int32_t> out;
    for (int w = 0; w < 25; ++w) {
        const std::uint64_t first = std::uniform_int_distribution<std::uint64_t>(1, count)(rng);
        // Drawing from [first, count] keeps the window non-empty and inside the valid indices. It
        // may shrink to a single candidate or span them all.
        const std::uint64_t last = std::uniform_int_distribution<std::uint64_t>(first, count)(rng);
        const ss::LegacyCommonDecodeCache cache =
            ss::build_legacy_common_decode_cache(recipe, first, last);
        for (std::uint64_t x = first; x <= last; ++x) {
            // Stale entries must not survive: every position is rewritten.
            out.assign(static_cast<std::size_t>(recipe.random_pickup), 99);
            ss::decode_candidate_assignment_indices_legacy_with_common_into(recipe, x, cache, out);
            ASSERT_EQ(out, ss::decode_candidate_assignment_indices(recipe, x))
                << "window [" << first << ", " << last << "], index " << x;
        }
    }
}

// Stepping from each candidate to the next, and decoding at random into a list left stale by
// another candidate, give what the decoder of a single index gives.
TEST_P(SmallRecipe, ReusedDecoderStepsLikeSingleDecodes) {
    const ReadyRecipe& recipe = GetParam().recipe;
    ss::CandidateDecoder decoder(recipe);
    const std::uint64_t count = ss::multinomial_u64(recipe.random_pickup, kinds_of(recipe).counts);
    EXPECT_EQ(decoder.total(), count);
    std::vector<std::int32_t> stepped;
    // The two extra rounds step past the last candidate, first from a real arrangement to index
    // count + 1 and then from one index out of range to the next. Both must still match the single
    // decode.
    for (std::uint64_t m = 1; m <= count + 2; ++m) {
        const std::vector<std::int32_t> before = stepped;
        // The comma expression decodes the first candidate in full and yields 0. From then on step
        // returns a position, and everything before it must be unchanged, which is checked below
        // against the copy in before.
        const std::size_t from =
            m == 1 ? (decoder.decode(1, stepped), 0) : decoder.step(m, stepped);
        const auto want = ss::decode_candidate_assignment_indices(recipe, m);
        ASSERT_EQ(stepped, want) << "index " << m;
        // In the first round before is still empty, so for a positive pickup there is no earlier
        // candidate to compare with.
        if (before.size() == stepped.size()) {
            EXPECT_TRUE(std::equal(before.begin(), before.begin() + static_cast<long>(from),
                                   stepped.begin()))
                << "a position before " << from << " changed at index " << m;
        }
    }
    std::mt19937_64 rng(count + 17);
    std::vector<std::int32_t> jumped;
    for (int t = 0; t < 40; ++t) {
        // The range includes 0 and count + 1, the nearest indices outside the valid ones on either
        // side.
        const std::uint64_t m = std::uniform_int_distribution<std::uint64_t>(0, count + 1)(rng);
        // No small recipe has more than three rows, so 9 is not a kind index here and any position
        // left unwritten shows up in the comparison.
        jumped.assign(static_cast<std::size_t>(recipe.random_pickup), 9);
        decoder.decode(m, jumped);
        ASSERT_EQ(jumped, ss::decode_candidate_assignment_indices(recipe, m)) << "index " << m;
    }
}

// The positions a step or a restart names as changed cover every one that did change, over
// whole sweeps of the candidates and from the last one back to the first.
void expect_changes_covered(const std::vector<std::int32_t>& before,
                            const std::vector<std::int32_t>& after,
                            const std::vector<std::size_t>* changed, std::uint64_t index) {
    // A null pointer means that the decoder names no positions because it decoded in full, so it
    // fails here. ASSERT leaves only this helper; the caller's loop goes on.
    ASSERT_NE(changed, nullptr) << "index " << index;
    ASSERT_EQ(before.size(), after.size());
    for (std::size_t l = 0; l < after.size(); ++l) {
        if (before[l] != after[l]) {
            // Only a missing position is a failure. The decoder may name positions whose value
            // stayed the same, so callers can treat the list as a superset of the changes.
            EXPECT_NE(std::find(changed->begin(), changed->end(), l), changed->end())
                << "position " << l << " changed unnamed at index " << index;
        }
    }
}

// Shared by the small recipes and the long lists. It needs a recipe with at least one candidate,
// because it starts by decoding index 1.
void sweep_with_changes(const ReadyRecipe& recipe) {
    ss::CandidateDecoder decoder(recipe);
    const std::uint64_t count = decoder.total();
    std::vector<std::int32_t> list;
    decoder.decode(1, list);
    // The second sweep starts from the state that restart left behind rather than from a full
    // decode, so a restart that spoilt the decoder's own bookkeeping would show up there.
    for (int sweep = 0; sweep < 2; ++sweep) {
        for (std::uint64_t m = 2; m <= count; ++m) {
            const std::vector<std::int32_t> before = list;
            decoder.step(m, list);
            ASSERT_EQ(list, ss::decode_candidate_assignment_indices(recipe, m)) << "index " << m;
            expect_changes_covered(before, list, decoder.changed(), m);
        }
        const std::vector<std::int32_t> before = list;
        // Here the list holds the last candidate. With a single candidate the loop above does not
        // run, and restart goes from the first to itself; it must still name its changes through a
        // non-null list.
        decoder.restart(list);
        ASSERT_EQ(list, ss::decode_candidate_assignment_indices(recipe, 1));
        expect_changes_covered(before, list, decoder.changed(), 1);
    }
    // A list the decoder did not leave is decoded in full, and says so.
    if (count >= 3) {
        // The list is the right predecessor of candidate 3, but the decoder last left candidate 1
        // in another list. The values must still come out right, only without a list of changes.
        // Three candidates are needed for index 3 to exist.
        std::vector<std::int32_t> other = ss::decode_candidate_assignment_indices(recipe, 2);
        decoder.step(3, other);
        EXPECT_EQ(other, ss::decode_candidate_assignment_indices(recipe, 3));
        EXPECT_EQ(decoder.changed(), nullptr);
        // With three or more candidates at least two kinds have positions, so no candidate is all
        // zeros and this list cannot pass for one.
        std::vector<std::int32_t> stale(list.size(), 0);
        decoder.restart(stale);
        EXPECT_EQ(stale, ss::decode_candidate_assignment_indices(recipe, 1));
        EXPECT_EQ(decoder.changed(), nullptr);
    }
}

TEST_P(SmallRecipe, StepsAndRestartsNameEveryChangedPosition) {
    sweep_with_changes(GetParam().recipe);
}

// Few substituted positions among many, as the searches run them.
TEST(Decoding, SparseStepsOverLongListsNameEveryChangedPosition) {
    // The counts stay small enough for two full sweeps: 40 * 39 * 38 / 2 = 29640, C(64, 2) = 2016
    // and 30 * C(29, 2) = 12180. The "vac" row of the last recipe adds no factor.
    for (const ReadyRecipe& recipe :
         {make_recipe(40, {row("B", 2), row("C", 1)}), make_recipe(64, {row("B", 2)}),
          make_recipe(30, {row("B", 1), row("vac", 4), row("C", 2)})}) {
        sweep_with_changes(recipe);
    }
}

INSTANTIATE_TEST_SUITE_P(Decoding, SmallRecipe, ::testing::ValuesIn(small_cases()),
                         [](const auto& param_info) { return param_info.param.name; });

// ---- Edge cases ----

TEST(Decoding, OnlyOwnKindHasOneCandidateOfZeros) {
    // A recipe without rows and one with only a "vac" row must look the same: one kind "A" that
    // holds all five positions.
    for (const ReadyRecipe& recipe : {make_recipe(5, {}), make_recipe(5, {row("vac", 3)})}) {
        const auto kinds = ss::recipe_enumeration_kinds(recipe);
        ASSERT_EQ(kinds.size(), 1u);
        EXPECT_EQ(kinds[0].kind, "A");
        EXPECT_EQ(kinds[0].count, 5);
        EXPECT_EQ(ss::multinomial_u64(5, {kinds[0].count}), 1u);
        EXPECT_EQ(ss::decode_candidate_assignment_indices(recipe, 1), zeros(5));
        EXPECT_EQ(ss::decode_first_candidate_labels(recipe), std::vector<std::string>(5, "A"));
    }
}

// Index 15 can be worked out by hand. C(5, 2) = 10 candidates start with 0, so 11 to 15 start with
// 1; four of those continue with 0, which leaves 1 1 0 0 0 0 as the last.
TEST(Decoding, FourOwnAndTwoModifiedInLexicographicOrder) {
    const ReadyRecipe recipe = make_recipe(6, {row("B", 2)});
    EXPECT_EQ(ss::multinomial_u64(6, {4, 2}), 15u); // C(6, 2)
    using V = std::vector<std::int32_t>;
    EXPECT_EQ(ss::decode_candidate_assignment_indices(recipe, 1), (V{0, 0, 0, 0, 1, 1}));
    EXPECT_EQ(ss::decode_candidate_assignment_indices(recipe, 2), (V{0, 0, 0, 1, 0, 1}));
    EXPECT_EQ(ss::decode_candidate_assignment_indices(recipe, 15), (V{1, 1, 0, 0, 0, 0}));
    EXPECT_EQ(ss::decode_first_candidate_labels(recipe),
              (std::vector<std::string>{"A", "A", "A", "A", "B", "B"}));
}

// Nothing to place still counts as one way of placing it, so index 1 is valid and decodes to an
// empty list.
TEST(Decoding, ZeroPickupHasOneEmptyCandidate) {
    const ReadyRecipe recipe = make_recipe(0, {});
    EXPECT_EQ(ss::multinomial_u64(0, {0}), 1u);
    EXPECT_EQ(ss::multinomial_ld(0, {0}), 1.0L);
    EXPECT_TRUE(ss::decode_candidate_assignment_indices(recipe, 1).empty());
    EXPECT_TRUE(ss::decode_first_candidate_labels(recipe).empty());
}

// The own kind gets what the rows leave, here 3 - 2 - 2 = -1. The count is then 0, which puts even
// index 1 out of range, and it decodes to zeros.
TEST(Decoding, RowsAboveThePickupLeaveNoCandidate) {
    const ReadyRecipe recipe = make_recipe(3, {row("B", 2), row("C", 2)});
    const auto kinds = ss::recipe_enumeration_kinds(recipe);
    ASSERT_EQ(kinds.size(), 3u);
    EXPECT_EQ(kinds[0].count, -1);
    EXPECT_EQ(ss::multinomial_u64(3, {-1, 2, 2}), 0u);
    EXPECT_EQ(ss::multinomial_ld(3, {-1, 2, 2}), 0.0L);
    EXPECT_EQ(ss::decode_candidate_assignment_indices(recipe, 1), zeros(3));
}

TEST(Decoding, IndexOutsideTheCountAssignsNothing) {
    const ReadyRecipe recipe = make_recipe(6, {row("B", 2)});
    for (std::uint64_t index : {std::uint64_t{0}, std::uint64_t{16}, kU64Max}) {
        EXPECT_EQ(ss::decode_candidate_assignment_indices(recipe, index), zeros(6));
        EXPECT_EQ(ss::decode_candidate_assignment_indices_ld(recipe, static_cast<Real>(index)),
                  zeros(6));

        // A list that already has the right length is left untouched for an index out of range,
        // unlike the returning decoders, which give zeros. A caller that reuses its list would
        // therefore keep the old values.
        std::vector<std::int32_t> kept = {7, 7, 7, 7, 7, 7};
        ss::decode_candidate_assignment_indices_legacy_into(recipe, index, kept);
        EXPECT_EQ(kept, std::vector<std::int32_t>(6, 7));

        // With another length the list is rebuilt, so the old sevens go too and all six positions
        // are zero.
        std::vector<std::int32_t> resized = {7, 7, 7};
        ss::decode_candidate_assignment_indices_legacy_into(recipe, index, resized);
        EXPECT_EQ(resized, zeros(6));
    }
}

TEST(Decoding, IntoVariantResizesAListOfAnotherLength) {
    const ReadyRecipe recipe = make_recipe(6, {row("B", 2)});
    std::vector<std::int32_t> out = {5, 5, 5, 5, 5, 5, 5, 5};
    ss::decode_candidate_assignment_indices_legacy_into(recipe, 15, out);
    EXPECT_EQ(out, (std::vector<std::int32_t>{1, 1, 0, 0, 0, 0}));
}

// Rows are not merged by name: each row is a kind with its own index, so 1 2 and 2 1 are two
// candidates although both read "B" "B". Labels therefore do not identify a candidate.
TEST(Decoding, RowsOfOneKindGiveDistinctCandidatesWithEqualLabels) {
    const ReadyRecipe recipe = make_recipe(2, {row("B", 1), row("B", 1)});
    EXPECT_EQ(ss::decode_candidate_assignment_indices(recipe, 1),
              (std::vector<std::int32_t>{1, 2}));
    EXPECT_EQ(ss::decode_candidate_assignment_indices(recipe, 2),
              (std::vector<std::int32_t>{2, 1}));
    EXPECT_EQ(ss::decode_candidate_assignment_labels(recipe, 1),
              ss::decode_candidate_assignment_labels(recipe, 2));
    EXPECT_EQ(ss::decode_candidate_assignment_labels(recipe, 1),
              (std::vector<std::string>{"B", "B"}));
}

TEST(Decoding, LabelOfAnIndexThatNamesNoKindThrowsNamingIt) {
    const ReadyRecipe recipe = make_recipe(3, {row("B", 1)});
    // The valid indices are 0 for the own kind and 1 for "B". The bad ones are the first past the
    // end, one far beyond it and a negative one.
    for (std::int32_t bad : {2, 17, -1}) {
        // A try block is used instead of EXPECT_THROW because the message has to be read: it must
        // contain the offending number.
        try {
            ss::decode_candidate_assignment_labels_from_indices(recipe, {0, bad, 1});
            FAIL() << "no error for index " << bad;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(std::to_string(bad)), std::string::npos)
                << e.what();
        }
    }
}

// Converted to std::size_t, -1 is longer than any vector can be, and std::length_error is the
// standard library's type for that. The test holds five entry points to that one type.
TEST(Decoding, NegativePickupFailsWithLengthError) {
    const ReadyRecipe recipe = make_recipe(-1, {});
    std::vector<std::int32_t> out;
    EXPECT_THROW(ss::decode_candidate_assignment_indices(recipe, 1), std::length_error);
    EXPECT_THROW(ss::decode_candidate_assignment_indices_legacy_into(recipe, 1, out),
                 std::length_error);
    EXPECT_THROW(ss::decode_candidate_assignment_indices_legacy_with_common_into(
                     recipe, 1, ss::LegacyCommonDecodeCache{}, out),
                 std::length_error);
    EXPECT_THROW(ss::decode_candidate_assignment_indices_ld(recipe, 1), std::length_error);
    EXPECT_THROW(ss::decode_first_candidate_labels(recipe), std::length_error);
}

} // namespace
