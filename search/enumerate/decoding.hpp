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

// Decodes the candidates of one recipe into the caller's list, allocating nothing once the list
// and the decoder have grown, and steps from one candidate to the next in amortised constant
// time: candidates follow in lexicographic order, so the next one is the next permutation.
class CandidateDecoder {
public:
    // Keeps a reference to `recipe`, which must outlive the decoder.
    explicit CandidateDecoder(const ReadyRecipe& recipe);

    // out = decode_candidate_assignment_indices(recipe, index).
    void decode(std::uint64_t index, std::vector<std::int32_t>& out);

    // With `out` holding candidate index - 1 as this decoder left it, makes it candidate
    // `index`, as decode would. Returns the first position that may have changed.
    std::size_t step(std::uint64_t index, std::vector<std::int32_t>& out);

    // With `out` holding a candidate as this decoder left it, makes it candidate 1 and returns
    // the first position that may have changed; any other list is decoded in full.
    std::size_t restart(std::vector<std::int32_t>& out);

    // After a step, or a restart of the list the decoder last left: the only
    // positions that may have changed, in no order and perhaps twice. Null after any other
    // call, when everything from the returned position on may have changed.
    const std::vector<std::size_t>* changed() const { return changed_valid_ ? &changed_ : nullptr; }

    std::uint64_t total() const { return total_; }

private:
    // Ascending positions of `out` that hold a kind other than 0, for the list last left.
    void track(const std::vector<std::int32_t>& out, std::uint64_t index);
    bool tracks(const std::vector<std::int32_t>& out, std::uint64_t index) const;
    bool sparse_step(std::vector<std::int32_t>& out);
    void sparse_first(std::vector<std::int32_t>& out);

    const ReadyRecipe& recipe_;
    std::vector<std::int32_t> counts_;
    std::uint64_t total_ = 0;
    std::vector<std::uint64_t> used_;
    std::vector<std::int32_t> used_ld_;
    // The walk follows the substituted positions only: a step of a list of n positions with k
    // of them substituted costs O(k), not the O(n) of the run behind the pivot.
    std::vector<std::size_t> substituted_;
    std::vector<std::size_t> scratch_;
    std::vector<std::int32_t> scratch_kinds_;
    std::vector<std::size_t> changed_;
    bool changed_valid_ = false;
    const std::vector<std::int32_t>* tracked_ = nullptr;
    std::uint64_t tracked_index_ = 0;
};

} // namespace enumerate
} // namespace orv::solve_steps
