#pragma once

// Counting and decoding of the arrangements of one recipe. Candidates are numbered from 1 in
// lexicographic order of their sequence of kind indices; kind 0 is the recipe's own kind.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "model/records.hpp"

namespace orv::solve_steps {
inline namespace enumerate {

// Top bit set: a 64-bit count at or above this is treated as saturated.
inline constexpr std::uint64_t kSaturatedCount = std::uint64_t{1} << 63;

// The prefix shared by every candidate of an index range, so that a window of neighbouring
// candidates skips the positions they have in common.
struct LegacyCommonDecodeCache {
    bool valid = false;
    std::vector<std::int32_t> common_prefix;
    std::vector<std::uint64_t> used_counts;
    std::uint64_t remaining_total = 0;
    std::uint64_t remaining_positions = 0;
    std::uint64_t index_offset = 0;
};

// Own kind first (random_pickup minus the non-vacancy rows with a positive count), then one
// entry per such row, in row order. Vacancy rows are never kinds.
std::vector<CompositionEntry> recipe_enumeration_kinds(const ReadyRecipe& recipe);

// Exact below 2^64, 2^64 - 1 above.
std::uint64_t multinomial_u64(std::int32_t n, const std::vector<std::int32_t>& counts);
Real multinomial_ld(std::int32_t n, const std::vector<std::int32_t>& counts);

std::vector<std::int32_t> decode_candidate_assignment_indices(const ReadyRecipe& recipe,
                                                              std::uint64_t index);
void decode_candidate_assignment_indices_legacy_into(const ReadyRecipe& recipe, std::uint64_t index,
                                                     std::vector<std::int32_t>& out);
void decode_candidate_assignment_indices_legacy_with_common_into(
    const ReadyRecipe& recipe, std::uint64_t index, const LegacyCommonDecodeCache& cache,
    std::vector<std::int32_t>& out);
std::vector<std::int32_t> decode_candidate_assignment_indices_ld(const ReadyRecipe& recipe,
                                                                 Real index);
std::vector<std::string> decode_candidate_assignment_labels(const ReadyRecipe& recipe,
                                                            std::uint64_t index);
// Test hook: no production path calls it; the tests use it to read the labels of candidate 1.
std::vector<std::string> decode_first_candidate_labels(const ReadyRecipe& recipe);
// Throws when an index names no enumeration kind of the recipe.
std::vector<std::string>
decode_candidate_assignment_labels_from_indices(const ReadyRecipe& recipe,
                                                const std::vector<std::int32_t>& indices);

LegacyCommonDecodeCache build_legacy_common_decode_cache(const ReadyRecipe& recipe,
                                                         std::uint64_t first, std::uint64_t last);

// The walks that turn an index into a candidate, shared with the candidate decoder.
namespace decode_detail {

std::vector<std::int32_t> counts_of(const std::vector<CompositionEntry>& kinds);
std::size_t position_count(const ReadyRecipe& recipe);

// The sequential 64-bit walk over positions first..last (1-based). At the first position the
// share base is `first_f`; at every later one it is the share chosen last in this walk, or 0
// when nothing was chosen yet, so an index outside 1..count assigns nothing at all.
struct Walk {
    std::vector<std::uint64_t> used;
    std::int64_t v = 0;
    std::uint64_t last_u = 0;
};

// The exact 64-bit walk of a recipe with `total` arrangements below kSaturatedCount, into `out`
// of the recipe's length; positions the walk does not reach keep what `out` held.
void walk_u64(const std::vector<std::int32_t>& counts, std::int32_t random_pickup,
              std::uint64_t total, std::uint64_t index, const LegacyCommonDecodeCache* cache,
              Walk& walk, std::vector<std::int32_t>& out);

// The extended-precision walk for saturated counts, into `out` of n zeros.
void walk_ld(const std::vector<std::int32_t>& counts, std::int32_t random_pickup, Real index,
             std::vector<std::int32_t>& used, std::vector<std::int32_t>& out);

} // namespace decode_detail

} // namespace enumerate
} // namespace orv::solve_steps
