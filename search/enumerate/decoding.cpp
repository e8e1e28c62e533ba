/*
 * Turns the 1-based number of an arrangement into the kind index or label at each position, and
 * counts how many arrangements a recipe has. The recipe first becomes a list of kinds with counts,
 * the multinomial functions turn those counts into a total, and a walk splits that total position
 * by position until the number picks out one kind at each. Totals below kSaturatedCount take an
 * exact integer walk, larger ones a floating-point walk that rounds. A cache built from the first
 * and last number of a range lets later decodes for the same recipe skip the leading positions
 * that range shares.
 */
#include "search/enumerate/decoding.hpp"

#include <algorithm>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>

#include "model/input_checks.hpp"

namespace orv::solve_steps {
inline namespace enumerate {

using namespace decode_detail;

namespace {

// Doubles as the answer of multinomial_u64 for a count too large for 64 bits, so a total is
// compared with kSaturatedCount before it is used as exact.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kI64Max =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// __extension__ keeps pedantic builds from warning about __int128, which is not standard C++.
__extension__ using U128 = unsigned __int128;

// C(m, k) in 64 bits, k = min(c, m - c), or nullopt-like saturation when it does not fit.
// Each divisor 2..k is cancelled against the numerators by gcd, so no large product is divided.
std::uint64_t binomial_u64(std::int64_t m, std::int64_t c, bool& saturated) {
    // C(m, c) equals C(m, m - c), so the smaller side needs the fewest factors. The caller passes
    // 0 < c < m, which keeps k at 1 or more.
    const std::int64_t k = std::min(c, m - c);
    // For m >= 2k, C(m, k) >= 2^k: from k = 64 on it cannot fit.
    if (k >= 64) {
        // The 0 returned with the flag is no count; the caller must look at the flag first.
        saturated = true;
        return 0;
    }
    std::uint64_t numerators[64];
    for (std::int64_t i = 0; i < k; ++i) {
        numerators[i] = static_cast<std::uint64_t>(m - k + 1 + i);
    }
    // The numerators multiply to k! times the result, so each divisor cancels completely, if need
    // be spread over several of them. For C(6, 2) they are 5 and 6: d = 2 leaves the 5 alone and
    // turns the 6 into 3, and the product is 15.
    for (std::uint64_t d = 2; d <= static_cast<std::uint64_t>(k); ++d) {
        std::uint64_t rest = d;
        for (std::int64_t i = 0; i < k && rest != 1; ++i) {
            const std::uint64_t g = std::gcd(numerators[i], rest);
            if (g > 1) {
                numerators[i] /= g;
                rest /= g;
            }
        }
    }
    // With nothing left to divide, the partial products never exceed the result, so an overflow
    // means that the result itself does not fit.
    std::uint64_t product = 1;
    for (std::int64_t i = 0; i < k; ++i) {
        if (__builtin_mul_overflow(product, numerators[i], &product)) {
            saturated = true;
            return 0;
        }
    }
    return product;
}

Real binomial_ld(std::int64_t m, std::int64_t c) {
    const std::int64_t k = std::min(c, m - c);
    Real b = 1;
    for (std::int64_t i = 1; i <= k; ++i) {
        // After step i, b is C(m - k + i, i), a whole number, so multiplying before dividing stays
        // exact while the values fit the mantissa. C(5, 2) runs through 4 and then 4 * 5 / 2 = 10.
        b = b * static_cast<Real>(m - k + i) / static_cast<Real>(i);
    }
    return b;
}

} // namespace

namespace decode_detail {

std::vector<std::int32_t> counts_of(const std::vector<CompositionEntry>& kinds) {
    std::vector<std::int32_t> counts;
    counts.reserve(kinds.size());
    for (const auto& kind : kinds) {
        counts.push_back(kind.count);
    }
    return counts;
}

std::size_t position_count(const ReadyRecipe& recipe) {
    // A negative pickup becomes a huge size, so sizing a list fails with the standard length
    // error instead of decoding garbage.
    return static_cast<std::size_t>(static_cast<std::ptrdiff_t>(recipe.random_pickup));
}

} // namespace decode_detail

namespace {

// Lists of one item per position are refused before they are made when they would not fit the
// memory limit (a recipe's pickup is an int32 from outside: 2^31 positions would end in
// std::bad_alloc after a long wait). Small lists skip the system query.
void require_position_lists_fit(const ReadyRecipe& recipe, std::int64_t positions,
                                std::size_t bytes_per_position) {
    constexpr Real kAlwaysFits = 64.0L * 1024 * 1024;
    const Real bytes = static_cast<Real>(positions) * static_cast<Real>(bytes_per_position);
    // A negative count passes here and is left to the length error that sizing the list raises.
    // For 4-byte items the limit check starts above 16777216 positions.
    if (positions <= 0 || bytes <= kAlwaysFits) {
        return;
    }
    require_memory_within(bytes, [&] {
        return "decoding an arrangement of the recipe for " + recipe.from + " (" +
               std::to_string(positions) + " positions)";
    });
}

void require_position_lists_fit(const ReadyRecipe& recipe, std::size_t bytes_per_position) {
    require_position_lists_fit(recipe, recipe.random_pickup, bytes_per_position);
}

// u = t * f / r, exact. Once t * f passes 2^63 an extended-precision quotient can land just
// below the integer and truncate to one less, so the shares of a position stop adding up to f
// and indices decode to the wrong arrangement; the wide integer keeps the quotient exact.
std::int64_t share(std::int64_t t, std::uint64_t f, std::int64_t r) {
    // A product that fits a signed 64-bit integer needs only an ordinary division; the 128-bit one
    // is kept for the rest, and its quotient is clamped because walk.v and the sums of shares are
    // signed.
    std::uint64_t product = 0;
    if (!__builtin_mul_overflow(static_cast<std::uint64_t>(t), f, &product) && product <= kI64Max) {
        return static_cast<std::int64_t>(product / static_cast<std::uint64_t>(r));
    }
    const U128 u = U128{static_cast<std::uint64_t>(t)} * f / static_cast<std::uint64_t>(r);
    return static_cast<std::int64_t>(std::min<U128>(u, kI64Max));
}

// Fills positions first..last, counted from 1. At each one, f arrangements remain, and kind j owns
// a run of u = t * f / r of them, with t of its items left and r positions open; the run
// containing walk.v decides the kind. With counts {2, 1} and v = 2, position 1 splits 3 into 2 and
// 1 and takes kind 0, position 2 splits 2 into 1 and 1 and takes kind 1, and position 3 takes kind
// 0, giving 0, 1, 0.
void walk_positions(const std::vector<std::int32_t>& counts, std::int32_t random_pickup,
                    std::size_t first, std::size_t last, std::uint64_t first_f, Walk& walk,
                    std::vector<std::int32_t>& out) {
    bool chosen_any = false;
    for (std::size_t i = first; i <= last; ++i) {
        // If the first position matched no kind, f drops to 0 and so do all later shares. A number
        // of 0 or above the total therefore writes nothing.
        const std::uint64_t f = i == first ? first_f : (chosen_any ? walk.last_u : 0);
        const std::int64_t r =
            static_cast<std::int64_t>(random_pickup) - static_cast<std::int64_t>(i) + 1;
        std::int64_t s = 0;
        for (std::size_t j = 0; j < counts.size(); ++j) {
            // A kind's count can be negative when the modifications ask for more than the pickup,
            // so what is left is held at 0.
            const std::int64_t t = std::max<std::int64_t>(
                0, static_cast<std::int64_t>(counts[j]) - static_cast<std::int64_t>(walk.used[j]));
            const std::int64_t u = share(t, f, r);
            if (s < walk.v && walk.v <= s + u) {
                walk.used[j] += 1;
                out[i - 1] = static_cast<std::int32_t>(j);
                // walk.v becomes the 1-based rank inside the chosen run, and last_u the size of
                // that run, which the next position splits in turn.
                walk.v -= s;
                walk.last_u = static_cast<std::uint64_t>(u);
                chosen_any = true;
                break;
            }
            s += u;
        }
    }
}

} // namespace

namespace decode_detail {

// The exact 64-bit walk of a recipe with `total` arrangements below kSaturatedCount, into `out`
// of the recipe's length; positions the walk does not reach keep what `out` held.
void walk_u64(const std::vector<std::int32_t>& counts, std::int32_t random_pickup,
              std::uint64_t total, std::uint64_t index, const LegacyCommonDecodeCache* cache,
              Walk& walk, std::vector<std::int32_t>& out) {
    const std::size_t n = out.size();
    walk.used.assign(counts.size(), 0);
    walk.v = static_cast<std::int64_t>(index);
    walk.last_u = 0;
    std::size_t first = 1;
    std::uint64_t first_f = total;
    if (cache != nullptr && !cache->common_prefix.empty()) {
        // Every number in the cached block starts with this prefix, so the walk resumes behind it
        // with the items already used, the rank within the block and the block's size. The index
        // must lie in that block, since the prefix is copied without a check.
        const std::size_t prefix = std::min(n, cache->common_prefix.size());
        std::copy_n(cache->common_prefix.begin(), prefix, out.begin());
        for (std::size_t j = 0; j < walk.used.size() && j < cache->used_counts.size(); ++j) {
            walk.used[j] = cache->used_counts[j];
        }
        walk.v = static_cast<std::int64_t>(index - cache->index_offset);
        first = prefix + 1;
        first_f = cache->remaining_total;
    }
    walk_positions(counts, random_pickup, first, n, first_f, walk, out);
}

// The extended-precision walk for saturated counts, into `out` of n zeros.
void walk_ld(const std::vector<std::int32_t>& counts, std::int32_t random_pickup, Real index,
             std::vector<std::int32_t>& used, std::vector<std::int32_t>& out) {
    const std::size_t n = out.size();
    used.assign(counts.size(), 0);
    // Same search as walk_positions, but the shares are rounded rather than whole, so the pick
    // near the edge of a run can depend on rounding.
    const Real total = multinomial_ld(random_pickup, counts);
    Real x = index;
    Real last_u = 0;
    for (std::size_t i = 1; i <= n; ++i) {
        const Real e = i == 1 ? total : last_u;
        const Real g =
            static_cast<Real>(static_cast<std::int64_t>(n) - static_cast<std::int64_t>(i) + 1);
        Real l = 0;
        for (std::size_t j = 0; j < counts.size(); ++j) {
            const std::int32_t t = std::max(0, counts[j] - used[j]);
            Real u = static_cast<Real>(t) * e;
            if (u > 0) {
                u /= g;
            }
            // A position where no run contains x is not written, which is why the list has to
            // start as zeros.
            if (l < x && x <= l + u) {
                used[j] += 1;
                out[i - 1] = static_cast<std::int32_t>(j);
                x -= l;
                last_u = u;
                break;
            }
            l += u;
        }
    }
}

} // namespace decode_detail

namespace {

// Chooses the walk by the size of the total. The floating-point walk starts from the full index
// and ignores the cache.
void decode_assignment_indices_u64(const ReadyRecipe& recipe, std::uint64_t index,
                                   const LegacyCommonDecodeCache* cache,
                                   std::vector<std::int32_t>& out) {
    const auto counts = counts_of(recipe_enumeration_kinds(recipe));
    const std::uint64_t total = multinomial_u64(recipe.random_pickup, counts);
    if (total >= kSaturatedCount) {
        out = decode_candidate_assignment_indices_ld(recipe, static_cast<Real>(index));
        return;
    }
    const std::size_t n = position_count(recipe);
    // A list of the right length is not cleared, because a valid index overwrites each position.
    // An index outside 1..total leaves the old contents behind the cached prefix, or the whole old
    // list without a cache.
    if (out.size() != n) {
        out.assign(n, 0);
    }
    Walk walk;
    walk_u64(counts, recipe.random_pickup, total, index, cache, walk, out);
}

} // namespace

// Kind 0 is what the recipe starts from, with the count the modifications leave over, so the
// counts add up to random_pickup. The other indices number the kept rows in order, not the rows of
// the recipe: rows without a count and vacancy rows are skipped. Decoded indices and labels both
// depend on this order.
std::vector<CompositionEntry> recipe_enumeration_kinds(const ReadyRecipe& recipe) {
    std::vector<CompositionEntry> kinds;
    kinds.push_back({recipe.from, recipe.random_pickup});
    for (const auto& row : recipe.modifications) {
        if (row.count > 0 && !is_vacancy_row(row)) {
            kinds[0].count -= row.count;
            kinds.push_back({row.to, row.count});
        }
    }
    return kinds;
}

// Multiplies the ways to place each kind among the positions still free. For n = 4 and counts {2,
// 1, 1} that is C(4, 2) = 6, then C(2, 1) = 2, then a last kind that fills the rest, so 12. Counts
// that ask for more than n give 0.
std::uint64_t multinomial_u64(std::int32_t n, const std::vector<std::int32_t>& counts) {
    std::int64_t m = n;
    std::uint64_t product = 1;
    bool saturated = false;
    for (std::int32_t c : counts) {
        if (c <= 0) {
            continue;
        }
        if (m < c) {
            return 0; // a zero factor beats any saturation
        }
        if (m == c) {
            m = 0;
            continue;
        }
        bool factor_saturated = false;
        const std::uint64_t factor = binomial_u64(m, c, factor_saturated);
        m -= c;
        if (factor_saturated || __builtin_mul_overflow(product, factor, &product)) {
            // The loop goes on after saturating, since a later kind that does not fit still makes
            // the count 0.
            saturated = true;
        }
    }
    return saturated ? kU64Max : product;
}

// Uses the same factors as multinomial_u64 in floating point, so a total beyond 64 bits keeps its
// rounded size instead of collapsing to kU64Max.
Real multinomial_ld(std::int32_t n, const std::vector<std::int32_t>& counts) {
    std::int64_t m = n;
    Real product = 1;
    for (std::int32_t c : counts) {
        if (c <= 0) {
            continue;
        }
        if (m < c) {
            product *= 0;
            m -= c;
        } else if (m == c) {
            m = 0;
        } else {
            product *= binomial_ld(m, c);
            m -= c;
        }
    }
    return product;
}

// The list starts as zeros, so below saturation an index outside 1..total comes back as all zeros,
// not as an error.
std::vector<std::int32_t> decode_candidate_assignment_indices(const ReadyRecipe& recipe,
                                                              std::uint64_t index) {
    require_position_lists_fit(recipe, sizeof(std::int32_t));
    std::vector<std::int32_t> out(position_count(recipe), 0);
    decode_assignment_indices_u64(recipe, index, nullptr, out);
    return out;
}

// Reuses the caller's list and resizes it only when its length differs from the pickup.
void decode_candidate_assignment_indices_legacy_into(const ReadyRecipe& recipe, std::uint64_t index,
                                                     std::vector<std::int32_t>& out) {
    decode_assignment_indices_u64(recipe, index, nullptr, out);
}

void decode_candidate_assignment_indices_legacy_with_common_into(
    const ReadyRecipe& recipe, std::uint64_t index, const LegacyCommonDecodeCache& cache,
    std::vector<std::int32_t>& out) {
    decode_assignment_indices_u64(recipe, index, cache.valid ? &cache : nullptr, out);
}

std::vector<std::int32_t> decode_candidate_assignment_indices_ld(const ReadyRecipe& recipe,
                                                                 Real index) {
    require_position_lists_fit(recipe, sizeof(std::int32_t));
    std::vector<std::int32_t> out(position_count(recipe), 0);
    std::vector<std::int32_t> used;
    walk_ld(counts_of(recipe_enumeration_kinds(recipe)), recipe.random_pickup, index, used, out);
    return out;
}

std::vector<std::string>
decode_candidate_assignment_labels_from_indices(const ReadyRecipe& recipe,
                                                const std::vector<std::int32_t>& indices) {
    // The list's own length counts here, as the caller may pass one that does not match the
    // pickup.
    require_position_lists_fit(recipe, static_cast<std::int64_t>(indices.size()),
                               sizeof(std::string));
    const auto kinds = recipe_enumeration_kinds(recipe);
    std::vector<std::string> labels;
    labels.reserve(indices.size());
    for (std::int32_t index : indices) {
        if (index < 0 || static_cast<std::size_t>(index) >= kinds.size()) {
            throw std::runtime_error("kind index " + std::to_string(index) +
                                     " names no kind of the recipe for " + recipe.from +
                                     " (it has " + std::to_string(kinds.size()) + ")");
        }
        labels.push_back(kinds[static_cast<std::size_t>(index)].kind);
    }
    return labels;
}

std::vector<std::string> decode_candidate_assignment_labels(const ReadyRecipe& recipe,
                                                            std::uint64_t index) {
    // The indices stay alive while the labels are built, so both lists are checked together; the
    // calls below check only their own.
    require_position_lists_fit(recipe, sizeof(std::int32_t) + sizeof(std::string));
    return decode_candidate_assignment_labels_from_indices(
        recipe, decode_candidate_assignment_indices(recipe, index));
}

std::vector<std::string> decode_first_candidate_labels(const ReadyRecipe& recipe) {
    return decode_candidate_assignment_labels(recipe, 1);
}

// Candidates follow in lexicographic order, so a prefix shared by first and last is shared by all
// numbers between them. Both have to be within the total, because the prefix is found by decoding
// them.
LegacyCommonDecodeCache build_legacy_common_decode_cache(const ReadyRecipe& recipe,
                                                         std::uint64_t first, std::uint64_t last) {
    if (!(1 <= first && first <= last)) {
        return {};
    }
    const auto a = decode_candidate_assignment_indices(recipe, first);
    const auto b = decode_candidate_assignment_indices(recipe, last);
    std::size_t prefix = 0;
    while (prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) {
        ++prefix;
    }
    if (prefix == 0) {
        return {};
    }
    const auto kinds = recipe_enumeration_kinds(recipe);
    const auto counts = counts_of(kinds);
    const std::uint64_t total = multinomial_u64(recipe.random_pickup, counts);
    // A saturated total has no exact block sizes to store, and its decode would not read the cache
    // anyway.
    if (total >= kSaturatedCount) {
        return {};
    }
    Walk walk;
    walk.used.assign(counts.size(), 0);
    walk.v = static_cast<std::int64_t>(first);
    std::vector<std::int32_t> scratch(position_count(recipe), 0);
    // Walks only the shared prefix to learn the used counts, the block size and the rank of first
    // in the block. The kinds written to scratch are dropped, as a already holds them.
    walk_positions(counts, recipe.random_pickup, 1, prefix, total, walk, scratch);

    LegacyCommonDecodeCache cache;
    cache.valid = true;
    cache.common_prefix.assign(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(prefix));
    cache.used_counts = walk.used;
    cache.remaining_total = walk.last_u;
    cache.remaining_positions = position_count(recipe) - prefix;
    // The number of candidates before the block. With counts {1, 2}, numbers 2 and 3 decode to 1,
    // 0, 1 and 1, 1, 0 and share one position; number 2 has rank 1 in a block of 2, so the offset
    // is 1 and number 3 later resumes at rank 2.
    cache.index_offset = first - static_cast<std::uint64_t>(walk.v);
    return cache;
}

} // namespace enumerate
} // namespace orv::solve_steps
