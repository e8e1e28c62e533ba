#pragma once

// Stepping from one candidate of a recipe to the next without decoding each one afresh.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "model/records.hpp"

namespace orv::solve_steps {
inline namespace enumerate {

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
