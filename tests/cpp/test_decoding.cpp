// Candidate counting and decoding, checked against paths that share no code with the decoder:
// std::next_permutation for small recipes, and exact 128-bit counting and unranking (through
// prime exponents) for counts near 2^63 and 2^64.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "search/decoding.hpp"

namespace {

namespace ss = orv::solve_steps;
using orv::ReadyRecipe;
using orv::Real;

__extension__ using U128 = unsigned __int128;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr U128 kTwo63 = U128{1} << 63;
constexpr U128 kTwo64 = U128{1} << 64;

ReadyRecipe make_recipe(std::int32_t pickup, std::vector<orv::RecipeModification> rows) {
    ReadyRecipe recipe;
    recipe.from = "A";
    recipe.oxidation = 1;
    recipe.random_pickup = pickup;
    recipe.random_pickup_trial = pickup;
    recipe.modifications = std::move(rows);
    return recipe;
}

orv::RecipeModification row(const std::string& to, std::int32_t count) {
    return {to, 2, count};
}

// The kinds as the data model describes them: own kind first, then every positive non-vacancy
// row in order.
struct Kinds {
    std::vector<std::string> names;
    std::vector<std::int32_t> counts;
};

Kinds kinds_of(const ReadyRecipe& recipe) {
    Kinds kinds{{recipe.from}, {recipe.random_pickup}};
    for (const auto& r : recipe.modifications) {
        if (r.count > 0 && r.to != "vac") {
            kinds.names.push_back(r.to);
            kinds.counts.push_back(r.count);
            kinds.counts[0] -= r.count;
        }
    }
    return kinds;
}

// n! / (prod c! * (n - sum c)!) through Legendre's prime exponents; 0 when the counts exceed n.
U128 exact_multinomial(std::int32_t n, const std::vector<std::int32_t>& counts) {
    std::int64_t rest = n;
    for (std::int32_t c : counts) {
        if (c > 0) {
            rest -= c;
        }
    }
    if (rest < 0) {
        return 0;
    }
    auto exponent = [](std::int64_t m, std::int64_t p) {
        std::int64_t e = 0;
        for (std::int64_t q = p; q <= m; q *= p) {
            e += m / q;
        }
        return e;
    };
    U128 result = 1;
    for (std::int64_t p = 2; p <= n; ++p) {
        bool prime = true;
        for (std::int64_t d = 2; d * d <= p; ++d) {
            prime = prime && p % d != 0;
        }
        if (!prime) {
            continue;
        }
        std::int64_t e = exponent(n, p) - exponent(rest, p);
        for (std::int32_t c : counts) {
            if (c > 0) {
                e -= exponent(c, p);
            }
        }
        for (std::int64_t i = 0; i < e; ++i) {
            result *= static_cast<U128>(p);
        }
    }
    return result;
}

std::uint64_t saturated(U128 value) {
    return value >= kTwo64 ? kU64Max : static_cast<std::uint64_t>(value);
}

// Lexicographic unranking with exact counts of the completions of every prefix.
std::vector<std::int32_t> exact_unrank(std::vector<std::int32_t> counts, U128 index) {
    std::int32_t n = 0;
    for (std::int32_t c : counts) {
        n += c;
    }
    std::vector<std::int32_t> out;
    for (std::int32_t position = 0; position < n; ++position) {
        for (std::size_t j = 0; j < counts.size(); ++j) {
            if (counts[j] == 0) {
                continue;
            }
            --counts[j];
            const U128 completions = exact_multinomial(n - position - 1, counts);
            if (index <= completions) {
                out.push_back(static_cast<std::int32_t>(j));
                break;
            }
            index -= completions;
            ++counts[j];
        }
    }
    return out;
}

std::vector<std::int32_t> zeros(std::int32_t n) {
    return std::vector<std::int32_t>(static_cast<std::size_t>(n), 0);
}

// ---- Every arrangement of small recipes, against next_permutation ----

struct SmallCase {
    std::string name;
    ReadyRecipe recipe;
};

std::vector<SmallCase> small_cases() {
    std::vector<SmallCase> cases = {
        {"VacancyRowStaysOwnKind", make_recipe(6, {row("vac", 2), row("B", 2)})},
        {"TwoRowsOfOneKind", make_recipe(5, {row("B", 1), row("B", 2)})},
        {"ThreeKinds", make_recipe(8, {row("B", 3), row("C", 3)})},
        {"NoOwnPositionLeft", make_recipe(4, {row("B", 2), row("C", 2)})},
        {"ZeroCountRowIsNoKind", make_recipe(5, {row("B", 0), row("C", 2)})},
    };
    std::mt19937 rng(20240611);
    const std::vector<std::string> names = {"B", "C", "B", "vac"};
    for (int c = 0; c < 30; ++c) {
        const std::int32_t pickup = std::uniform_int_distribution<std::int32_t>(0, 8)(rng);
        const int row_count = std::uniform_int_distribution<int>(1, 3)(rng);
        std::vector<orv::RecipeModification> rows;
        std::int32_t left = pickup;
        for (int r = 0; r < row_count; ++r) {
            const std::string& to = names[std::uniform_int_distribution<std::size_t>(0, 3)(rng)];
            const std::int32_t count = std::uniform_int_distribution<std::int32_t>(0, left)(rng);
            if (to != "vac") {
                left -= count;
            }
            rows.push_back(row(to, count));
        }
        cases.push_back({"Random" + std::to_string(c), make_recipe(pickup, std::move(rows))});
    }
    return cases;
}

void PrintTo(const SmallCase& c, std::ostream* os) { *os << c.name; }

class SmallRecipe : public ::testing::TestWithParam<SmallCase> {};

TEST_P(SmallRecipe, EveryIndexDecodesToTheNextArrangementInOrder) {
    const ReadyRecipe& recipe = GetParam().recipe;
    const Kinds kinds = kinds_of(recipe);
    std::vector<std::int32_t> arrangement;
    for (std::size_t j = 0; j < kinds.counts.size(); ++j) {
        arrangement.insert(arrangement.end(), static_cast<std::size_t>(kinds.counts[j]),
                           static_cast<std::int32_t>(j));
    }
    std::uint64_t index = 0;
    do {
        ++index;
        ASSERT_EQ(ss::decode_candidate_assignment_indices(recipe, index), arrangement)
            << "index " << index;
        EXPECT_EQ(ss::decode_candidate_assignment_indices_ld(recipe, static_cast<Real>(index)),
                  arrangement)
            << "index " << index;
        std::vector<std::string> labels;
        for (std::int32_t j : arrangement) {
            labels.push_back(kinds.names[static_cast<std::size_t>(j)]);
        }
        EXPECT_EQ(ss::decode_candidate_assignment_labels(recipe, index), labels);
    } while (std::next_permutation(arrangement.begin(), arrangement.end()));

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
    std::mt19937_64 rng(count * 7919 + static_cast<std::uint64_t>(recipe.random_pickup));
    std::vector<std::int32_t> out;
    for (int w = 0; w < 25; ++w) {
        const std::uint64_t first = std::uniform_int_distribution<std::uint64_t>(1, count)(rng);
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

INSTANTIATE_TEST_SUITE_P(Decoding, SmallRecipe, ::testing::ValuesIn(small_cases()),
                         [](const auto& param_info) { return param_info.param.name; });

// ---- Edge cases ----

TEST(Decoding, OnlyOwnKindHasOneCandidateOfZeros) {
    for (const ReadyRecipe& recipe : {make_recipe(5, {}), make_recipe(5, {row("vac", 3)})}) {
        const auto kinds = ss::recipe_enumeration_kinds(recipe);
        ASSERT_EQ(kinds.size(), 1u);
        EXPECT_EQ(kinds[0].kind, "A");
        EXPECT_EQ(kinds[0].count, 5);
        EXPECT_EQ(ss::multinomial_u64(5, {kinds[0].count}), 1u);
        EXPECT_EQ(ss::decode_candidate_assignment_indices(recipe, 1), zeros(5));
        EXPECT_EQ(ss::decode_first_candidate_labels(recipe),
                  std::vector<std::string>(5, "A"));
    }
}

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

TEST(Decoding, ZeroPickupHasOneEmptyCandidate) {
    const ReadyRecipe recipe = make_recipe(0, {});
    EXPECT_EQ(ss::multinomial_u64(0, {0}), 1u);
    EXPECT_EQ(ss::multinomial_ld(0, {0}), 1.0L);
    EXPECT_TRUE(ss::decode_candidate_assignment_indices(recipe, 1).empty());
    EXPECT_TRUE(ss::decode_first_candidate_labels(recipe).empty());
}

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

        std::vector<std::int32_t> kept = {7, 7, 7, 7, 7, 7};
        ss::decode_candidate_assignment_indices_legacy_into(recipe, index, kept);
        EXPECT_EQ(kept, std::vector<std::int32_t>(6, 7));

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
    for (std::int32_t bad : {2, 17, -1}) {
        try {
            ss::decode_candidate_assignment_labels_from_indices(recipe, {0, bad, 1});
            FAIL() << "no error for index " << bad;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(std::to_string(bad)), std::string::npos)
                << e.what();
        }
    }
}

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

// ---- Common-prefix cache ----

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
    ss::decode_candidate_assignment_indices_legacy_with_common_into(recipe, 9, cache, out);
    EXPECT_EQ(out, cache.common_prefix);
}

struct WindowCase {
    std::uint64_t first;
    std::uint64_t last;
    std::vector<std::int32_t> prefix;
    std::vector<std::uint64_t> used;
    std::uint64_t remaining_total;
    std::uint64_t index_offset;
};

void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.first << ".." << c.last; }

class DecodeCacheWindow : public ::testing::TestWithParam<WindowCase> {};

TEST_P(DecodeCacheWindow, RecordsThePrefixAndTheRankOffset) {
    const ReadyRecipe recipe = make_recipe(6, {row("B", 2)});
    const auto& c = GetParam();
    const auto cache = ss::build_legacy_common_decode_cache(recipe, c.first, c.last);
    ASSERT_TRUE(cache.valid);
    EXPECT_EQ(cache.common_prefix, c.prefix);
    EXPECT_EQ(cache.used_counts, c.used);
    EXPECT_EQ(cache.remaining_total, c.remaining_total);
    EXPECT_EQ(cache.remaining_positions, 6 - c.prefix.size());
    EXPECT_EQ(cache.index_offset, c.index_offset);
}

// The 15 candidates of C(6, 2) by hand: 1..6 begin 0 0, 7..10 begin 0 1 (7 = 010001,
// 10 = 011000), 11..14 begin 1 0 (12 = 100010, 14 = 101000), 15 = 110000.
INSTANTIATE_TEST_SUITE_P(
    Decoding, DecodeCacheWindow,
    ::testing::Values(WindowCase{2, 10, {0}, {1, 0}, 10, 0},  // C(5, 2) left, rank 2
                      WindowCase{7, 10, {0, 1}, {1, 1}, 4, 6}, // C(4, 1) left, rank 1
                      WindowCase{12, 14, {1, 0}, {1, 1}, 4, 10}));

TEST(DecodeCache, EmptyOrReversedRangeGivesTheDefaultRecord) {
    const ReadyRecipe recipe = make_recipe(6, {row("B", 2)});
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
    ss::LegacyCommonDecodeCache junk;
    junk.common_prefix = {1, 1};
    junk.used_counts = {0, 2};
    junk.index_offset = 3;
    std::vector<std::int32_t> out;
    ss::decode_candidate_assignment_indices_legacy_with_common_into(recipe, 2, junk, out);
    EXPECT_EQ(out, (std::vector<std::int32_t>{0, 0, 0, 1, 0, 1}));
}

// ---- Large counts ----

// Counts on either side of 2^63, found by an exhaustive search over two and three kinds.
struct LargeCase {
    std::string name;
    ReadyRecipe recipe;
    bool extended;
};

void PrintTo(const LargeCase& c, std::ostream* os) { *os << c.name; }

class LargeRecipe : public ::testing::TestWithParam<LargeCase> {};

TEST_P(LargeRecipe, DecodesExactlyBelowTwoTo63AndInExtendedPrecisionFromIt) {
    const ReadyRecipe& recipe = GetParam().recipe;
    const Kinds kinds = kinds_of(recipe);
    const U128 count = exact_multinomial(recipe.random_pickup, kinds.counts);
    ASSERT_EQ(count >= kTwo63, GetParam().extended) << "case is on the wrong side of 2^63";
    EXPECT_EQ(ss::multinomial_u64(recipe.random_pickup, kinds.counts), saturated(count));

    const std::uint64_t last = saturated(count);
    std::vector<std::uint64_t> indices = {1, 2, 3, last / 2, last - 1, last};
    std::mt19937_64 rng(last);
    for (int i = 0; i < 200; ++i) {
        indices.push_back(std::uniform_int_distribution<std::uint64_t>(1, last)(rng));
    }
    std::vector<std::int32_t> out;
    for (std::uint64_t index : indices) {
        const auto decoded = ss::decode_candidate_assignment_indices(recipe, index);
        if (GetParam().extended) {
            const auto ld = ss::decode_candidate_assignment_indices_ld(recipe,
                                                                       static_cast<Real>(index));
            ASSERT_EQ(decoded, ld) << "index " << index;
            ss::decode_candidate_assignment_indices_legacy_into(recipe, index, out);
            ASSERT_EQ(out, ld) << "index " << index;
        } else {
            ASSERT_EQ(decoded, exact_unrank(kinds.counts, index)) << "index " << index;
        }
    }
}

TEST_P(LargeRecipe, CacheAgreesWithFullDecodingNearTheTop) {
    const ReadyRecipe& recipe = GetParam().recipe;
    const std::uint64_t count = ss::multinomial_u64(recipe.random_pickup, kinds_of(recipe).counts);
    const std::uint64_t first = count / 3;
    const std::uint64_t last = first + 300;
    const auto cache = ss::build_legacy_common_decode_cache(recipe, first, last);
    // No cache is kept for a count the 64-bit path cannot hold.
    EXPECT_EQ(cache.valid, !GetParam().extended);
    std::vector<std::int32_t> out;
    for (std::uint64_t x = first; x <= last; ++x) {
        ss::decode_candidate_assignment_indices_legacy_with_common_into(recipe, x, cache, out);
        ASSERT_EQ(out, ss::decode_candidate_assignment_indices(recipe, x)) << "index " << x;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Decoding, LargeRecipe,
    ::testing::Values(
        // C(66, 33) = 7219428434016265740
        LargeCase{"TwoKindsBelow", make_recipe(66, {row("B", 33)}), false},
        // 46! / (19! 8! 19!) = 9222739180251597000, 2^63 - 632856603178808
        LargeCase{"ThreeKindsJustBelow", make_recipe(46, {row("B", 8), row("C", 19)}), false},
        // 54! / (35! 12! 7!) = 9253752351496576560, the smallest count of up to three kinds
        // and 71 positions at or above 2^63
        LargeCase{"ThreeKindsJustAbove", make_recipe(54, {row("B", 12), row("C", 7)}), true},
        // C(67, 30) = 9989690752182277136
        LargeCase{"TwoKindsAbove", make_recipe(67, {row("B", 30)}), true},
        // C(70, 35) > 2^64
        LargeCase{"TwoKindsSaturated", make_recipe(70, {row("B", 35)}), true}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(Multinomial, ExactUpTo2To64AndSaturatedAbove) {
    int checked_near_top = 0;
    for (std::int32_t n = 60; n <= 70; ++n) {
        for (std::int32_t k = 0; k <= n; ++k) {
            const std::vector<std::int32_t> counts = {n - k, k};
            const U128 exact = exact_multinomial(n, counts);
            ASSERT_EQ(ss::multinomial_u64(n, counts), saturated(exact)) << n << " " << k;
            const Real relative =
                std::fabs(ss::multinomial_ld(n, counts) / static_cast<Real>(exact) - 1);
            ASSERT_LT(relative, 1e-16L) << n << " " << k;
            checked_near_top += exact >= kTwo63 && exact < kTwo64;
        }
    }
    for (std::int32_t n = 40; n <= 47; ++n) {
        for (std::int32_t a = 0; a <= n; ++a) {
            for (std::int32_t b = 0; a + b <= n; ++b) {
                const std::vector<std::int32_t> counts = {a, b, n - a - b};
                const U128 exact = exact_multinomial(n, counts);
                ASSERT_EQ(ss::multinomial_u64(n, counts), saturated(exact))
                    << n << " " << a << " " << b;
                const Real relative =
                    std::fabs(ss::multinomial_ld(n, counts) / static_cast<Real>(exact) - 1);
                ASSERT_LT(relative, 1e-16L) << n << " " << a << " " << b;
                checked_near_top += exact >= kTwo63 && exact < kTwo64;
            }
        }
    }
    EXPECT_GT(checked_near_top, 50); // the sweep really does reach the top bit
}

struct MultinomialCase {
    std::string name;
    std::int32_t n;
    std::vector<std::int32_t> counts;
    std::uint64_t expected;
};

void PrintTo(const MultinomialCase& c, std::ostream* os) { *os << c.name; }

class MultinomialWalk : public ::testing::TestWithParam<MultinomialCase> {};

TEST_P(MultinomialWalk, FollowsTheFactorRules) {
    const auto& c = GetParam();
    EXPECT_EQ(ss::multinomial_u64(c.n, c.counts), c.expected);
    if (c.expected != kU64Max) {
        EXPECT_EQ(ss::multinomial_ld(c.n, c.counts), static_cast<Real>(c.expected));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Decoding, MultinomialWalk,
    ::testing::Values(MultinomialCase{"EmptyList", 7, {}, 1},
                      MultinomialCase{"NonPositiveCountsSkipped", 5, {-3, 0, 2}, 10},
                      MultinomialCase{"LeftoverPositionsUnassigned", 5, {2}, 10},
                      MultinomialCase{"WholeRemainderIsOne", 5, {2, 3}, 10},
                      MultinomialCase{"NegativeN", -1, {1}, 0},
                      // C(68, 34) > 2^64, then 34 positions cannot hold 40
                      MultinomialCase{"ZeroFactorBeatsSaturation", 68, {34, 40}, 0},
                      MultinomialCase{"SaturatedProduct", 68, {34, 34}, kU64Max},
                      // 100! / (98! 1! 1!) = 9900
                      MultinomialCase{"ManyOfOneKind", 100, {98, 1, 1}, 9900}),
    [](const auto& param_info) { return param_info.param.name; });

} // namespace
