// Candidate counting and decoding for counts near 2^63 and 2^64, checked against exact 128-bit
// counting and unranking through prime exponents, which share no code with the decoder.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "search/enumerate/candidate_decoder.hpp"
#include "search/enumerate/decoding.hpp"
#include "tests/cpp/decoding_fixtures.hpp"

namespace {

namespace ss = orv::solve_steps;
using namespace orv_test::decoding;
using orv::Real;

// The keyword keeps GCC and Clang from warning about the non-standard 128-bit type under pedantic
// settings.
__extension__ using U128 = unsigned __int128;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr U128 kTwo63 = U128{1} << 63;
// 2^64 does not fit in 64 bits, so the shift has to start from a 128-bit one.
constexpr U128 kTwo64 = U128{1} << 64;

// n! / (prod c! * (n - sum c)!) through Legendre's prime exponents; 0 when the counts exceed n.
U128 exact_multinomial(std::int32_t n, const std::vector<std::int32_t>& counts) {
    // Positions that no count claims. Counts of zero or less are skipped here and in the exponents
    // below, so {-3, 0, 2} of 5 is the same as {2} of 5.
    std::int64_t rest = n;
    for (std::int32_t c : counts) {
        if (c > 0) {
            rest -= c;
        }
    }
    if (rest < 0) {
        return 0;
    }
    // Exponent of the prime p in m!, the sum of m / p, m / p^2 and so on. For m = 10 and p = 2
    // that is 5 + 2 + 1 = 8.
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
        // What remains of p after cancelling the denominator. For n = 6 and {4, 2} the prime 2
        // gives 4 - 3 - 1 = 0, while 3 gives 2 - 1 = 1 and 5 gives 1, so the result is 3 * 5 = 15.
        std::int64_t e = exponent(n, p) - exponent(rest, p);
        for (std::int32_t c : counts) {
            if (c > 0) {
                e -= exponent(c, p);
            }
        }
        for (std::int64_t i = 0; i < e; ++i) {
            // The result is built by multiplication alone, so nothing is ever rounded. It is exact
            // as long as the coefficient fits in 128 bits.
            result *= static_cast<U128>(p);
        }
    }
    return result;
}

// Counts of 2^64 and more all become the largest 64-bit value, the convention that multinomial_u64
// is tested against.
std::uint64_t saturated(U128 value) {
    return value >= kTwo64 ? kU64Max : static_cast<std::uint64_t>(value);
}

// Lexicographic unranking with exact counts of the completions of every prefix.
std::vector<std::int32_t> exact_unrank(std::vector<std::int32_t> counts, U128 index) {
    // Counts must not be negative, and index must lie between 1 and the number of arrangements.
    // Past that number some position would find no kind and the list would come out short.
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
            // Kind j is placed on trial. If index falls within the completions it stays; otherwise
            // they are skipped and the kind is put back. With {4, 2} and index 11, a leading 0 has
            // C(5, 2) = 10 completions, so index becomes 1 and a leading 1 is chosen.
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

// Counts on either side of 2^63, found by an exhaustive search over two and three kinds.
struct LargeCase {
    std::string name;
    ReadyRecipe recipe;
    // True when the count is 2^63 or more, where decoding is expected to follow the
    // extended-precision path.
    bool extended;
};

void PrintTo(const LargeCase& c, std::ostream* os) {
    *os << c.name;
}

class LargeRecipe : public ::testing::TestWithParam<LargeCase> {};

TEST_P(LargeRecipe, DecodesExactlyBelowTwoTo63AndInExtendedPrecisionFromIt) {
    const ReadyRecipe& recipe = GetParam().recipe;
    const Kinds kinds = kinds_of(recipe);
    const U128 count = exact_multinomial(recipe.random_pickup, kinds.counts);
    // Guards the table of cases: a wrong flag would pick the wrong reference decoder below.
    ASSERT_EQ(count >= kTwo63, GetParam().extended) << "case is on the wrong side of 2^63";
    EXPECT_EQ(ss::multinomial_u64(recipe.random_pickup, kinds.counts), saturated(count));

    // For a saturated count this is the largest 64-bit value and not the real number of
    // candidates, so the indices drawn from it still have valid arrangements.
    const std::uint64_t last = saturated(count);
    std::vector<std::uint64_t> indices = {1, 2, 3, last / 2, last - 1, last};
    std::mt19937_64 rng(last);
    for (int i = 0; i < 200; ++i) {
        indices.push_back(std::uniform_int_distribution<std::uint64_t>(1, last)(rng));
    }
    std::vector<std::int32_t> out;
    for (std::uint64_t index : indices) {
        const auto decoded = ss::decode_candidate_assignment_indices(recipe, index);
        // From 2^63 on the reference is the extended-precision decoder rather than exact
        // unranking, so this branch checks that the entry points agree with each other, not that
        // the numbering is exact.
        if (GetParam().extended) {
            const auto ld =
                ss::decode_candidate_assignment_indices_ld(recipe, static_cast<Real>(index));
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
    // A window of 301 consecutive indices. For the extended cases the cache is not valid, and
    // decoding through it must still give what the full decoder gives.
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

// Stepping runs of 300 candidates from a few starts, the top of the count included, as the
// single-index decoder numbers them (in extended precision at and above 2^63).
TEST_P(LargeRecipe, ReusedDecoderStepsLikeSingleDecodes) {
    const ReadyRecipe& recipe = GetParam().recipe;
    ss::CandidateDecoder decoder(recipe);
    const std::uint64_t count = decoder.total();
    std::vector<std::int32_t> out;
    // Starting at count - 299 makes the 300th candidate the last one, so x reaches the total but
    // does not pass it.
    for (std::uint64_t first : {std::uint64_t{1}, count / 3, count - 299}) {
        decoder.decode(first, out);
        ASSERT_EQ(out, ss::decode_candidate_assignment_indices(recipe, first)) << first;
        for (std::uint64_t step = 1; step < 300; ++step) {
            const std::uint64_t x = first + step;
            // Each step continues from the list the previous one left, so a single wrong step
            // would carry on into the rest of the run.
            decoder.step(x, out);
            ASSERT_EQ(out, ss::decode_candidate_assignment_indices(recipe, x)) << "index " << x;
        }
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
    // Counts the coefficients that land in [2^63, 2^64), where the top bit is set but nothing
    // saturates yet.
    int checked_near_top = 0;
    for (std::int32_t n = 60; n <= 70; ++n) {
        for (std::int32_t k = 0; k <= n; ++k) {
            const std::vector<std::int32_t> counts = {n - k, k};
            const U128 exact = exact_multinomial(n, counts);
            ASSERT_EQ(ss::multinomial_u64(n, counts), saturated(exact)) << n << " " << k;
            // The counts add up to n, so the exact value is at least 1 and the division is
            // defined. The bound of 1e-16 is tighter than the rounding error a double can have, so
            // Real needs more precision than that.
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
    // The largest 64-bit value stands for a saturated count.
    std::uint64_t expected;
};

void PrintTo(const MultinomialCase& c, std::ostream* os) {
    *os << c.name;
}

class MultinomialWalk : public ::testing::TestWithParam<MultinomialCase> {};

TEST_P(MultinomialWalk, FollowsTheFactorRules) {
    const auto& c = GetParam();
    EXPECT_EQ(ss::multinomial_u64(c.n, c.counts), c.expected);
    // A saturated value is only a ceiling, so there is no exact number to hold the floating-point
    // result to.
    if (c.expected != kU64Max) {
        EXPECT_EQ(ss::multinomial_ld(c.n, c.counts), static_cast<Real>(c.expected));
    }
}

// The expected values follow from taking one binomial per count out of the positions still free.
// For {98, 1, 1} of 100 that is C(100, 98) * C(2, 1) * C(1, 1) = 4950 * 2 = 9900. A zero factor
// has to win even after the product has saturated.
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
