/*
 * Writes the arrangement with a given number, counted from 1, into a vector holding one kind per
 * position. decode builds any arrangement from its number, while step and restart reuse the
 * vector's content when it is the one last written. For that the decoder remembers the vector's
 * address, its index and the positions with a nonzero kind, so the caller must leave the vector
 * untouched between calls. step and restart return the first position that may differ, and
 * changed_ lists the touched positions while changed_valid_ is true.
 */
#include "search/enumerate/candidate_decoder.hpp"

#include <algorithm>
#include <utility>

#include "search/enumerate/decoding.hpp"

namespace orv::solve_steps {
inline namespace enumerate {

using namespace decode_detail;

// total_ is computed from counts_, so counts_ must be declared before it in the class. Counts of
// 2, 1 and 1 over 4 positions give 12 arrangements.
CandidateDecoder::CandidateDecoder(const ReadyRecipe& recipe)
    : recipe_(recipe), counts_(counts_of(recipe_enumeration_kinds(recipe))),
      total_(multinomial_u64(recipe.random_pickup, counts_)) {}

// Scanning upwards leaves substituted_ in ascending order, which sparse_step relies on.
void CandidateDecoder::track(const std::vector<std::int32_t>& out, std::uint64_t index) {
    substituted_.clear();
    for (std::size_t l = 0; l < out.size(); ++l) {
        if (out[l] != 0) {
            substituted_.push_back(l);
        }
    }
    tracked_ = &out;
    tracked_index_ = index;
}

// Compares address, index and length but not the content, so changes made by the caller go
// unnoticed.
bool CandidateDecoder::tracks(const std::vector<std::int32_t>& out, std::uint64_t index) const {
    return tracked_ == &out && tracked_index_ == index && out.size() == position_count(recipe_);
}

std::size_t CandidateDecoder::restart(std::vector<std::int32_t>& out) {
    changed_valid_ = false;
    // Passing the tracked index makes that part of the test hold by itself; what counts is that
    // this is the same vector, with its old length.
    if (total_ < kSaturatedCount && tracks(out, tracked_index_) && tracked_index_ >= 1 &&
        tracked_index_ <= total_) {
        sparse_first(out);
        tracked_index_ = 1;
        changed_valid_ = true;
        std::size_t from = out.size();
        for (std::size_t l : changed_) {
            from = std::min(from, l);
        }
        return from;
    }
    decode(1, out);
    return 0;
}

void CandidateDecoder::decode(std::uint64_t index, std::vector<std::int32_t>& out) {
    changed_valid_ = false;
    // Dropped first, so that an index out of range or a saturated total leaves nothing tracked for
    // a later step to build on.
    tracked_ = nullptr;
    out.assign(position_count(recipe_), 0);
    if (total_ >= kSaturatedCount) {
        walk_ld(counts_, recipe_.random_pickup, static_cast<Real>(index), used_ld_, out);
        return;
    }
    Walk walk;
    // Lends the member buffer to the walk and takes it back afterwards, so its storage is reused
    // between calls.
    walk.used.swap(used_);
    walk_u64(counts_, recipe_.random_pickup, total_, index, nullptr, walk, out);
    used_.swap(walk.used);
    if (index >= 1 && index <= total_) {
        track(out, index);
    }
}

// Candidate 1 is the kinds in ascending order, so the substituted ones fill the tail.
void CandidateDecoder::sparse_first(std::vector<std::int32_t>& out) {
    changed_.clear();
    for (std::size_t q : substituted_) {
        out[q] = 0;
        changed_.push_back(q);
    }
    const std::size_t n = out.size();
    // With 5 positions and counts 3, 1, 1 the tail starts at position 3, and the result is 0 0 0 1
    // 2.
    std::size_t l = n - substituted_.size();
    substituted_.clear();
    for (std::size_t j = 1; j < counts_.size(); ++j) {
        for (std::int32_t c = 0; c < counts_[j]; ++c, ++l) {
            out[l] = static_cast<std::int32_t>(j);
            changed_.push_back(l);
            substituted_.push_back(l);
        }
    }
}

// The next permutation, found from the substituted positions alone: the pivot is the last
// position just before a substituted one that holds a smaller kind, and reversing the run after
// it moves only the substituted positions in that run.
bool CandidateDecoder::sparse_step(std::vector<std::int32_t>& out) {
    const std::size_t n = out.size();
    const std::size_t k = substituted_.size();
    std::size_t a = k;
    std::size_t pivot = 0;
    // A pair that rises ends in a nonzero kind, so looking only at substituted positions misses no
    // pivot. For 0 0 2 1 0 the pivot is position 1.
    for (std::size_t m = k; m-- > 0;) {
        const std::size_t q = substituted_[m];
        if (q > 0 && out[q - 1] < out[q]) {
            a = m;
            pivot = q - 1;
            break;
        }
    }
    // Nothing rises, so this is the last arrangement; the vector has not been touched yet.
    if (a == k) {
        return false;
    }
    const std::int32_t held = out[pivot];
    std::size_t successor = k;
    // Kinds after the pivot never rise, so the first larger one met from the end is the smallest
    // that fits. One exists, as the position that gave the pivot qualifies.
    for (std::size_t m = k; m-- > a;) {
        if (out[substituted_[m]] > held) {
            successor = m;
            break;
        }
    }
    const std::size_t s = substituted_[successor];
    changed_.clear();
    changed_.push_back(pivot);
    changed_.push_back(s);
    std::swap(out[pivot], out[s]);
    // The substituted positions of the run after the pivot, with their kinds after the swap.
    scratch_.clear();
    scratch_kinds_.clear();
    for (std::size_t m = a; m < k; ++m) {
        const std::size_t q = substituted_[m];
        if (out[q] != 0) {
            scratch_.push_back(q);
            scratch_kinds_.push_back(out[q]);
            out[q] = 0;
            changed_.push_back(q);
        }
    }
    substituted_.resize(a);
    // A pivot that held a nonzero kind is already in the part of the list kept by the resize.
    if (held == 0) {
        substituted_.push_back(pivot);
    }
    // Position q of the run moves to n + pivot - q. Going backwards keeps the list ascending. In
    // the example, the swap gives 0 1 2 0 0, then kind 2 moves from position 2 to 5 + 1 - 2 = 4,
    // giving 0 1 0 0 2.
    for (std::size_t m = scratch_.size(); m-- > 0;) {
        const std::size_t to = n + pivot - scratch_[m];
        out[to] = scratch_kinds_[m];
        changed_.push_back(to);
        substituted_.push_back(to);
    }
    return true;
}

std::size_t CandidateDecoder::step(std::uint64_t index, std::vector<std::int32_t>& out) {
    changed_valid_ = false;
    // Only the exact walk is sure to number the arrangements in lexicographic order.
    if (total_ >= kSaturatedCount || index < 2 || index > total_) {
        decode(index, out);
        return 0;
    }
    if (tracks(out, index - 1)) {
        if (!sparse_step(out)) {
            decode(index, out); // `out` did not hold the candidate before `index`
            return 0;
        }
        tracked_index_ = index;
        changed_valid_ = true;
        std::size_t from = out.size();
        for (std::size_t l : changed_) {
            from = std::min(from, l);
        }
        return from;
    }
    // An untracked vector must already hold the arrangement numbered index - 1; the only mismatch
    // noticed is one with no rising pair.
    const std::size_t n = out.size();
    std::size_t pivot = n - 1;
    while (pivot > 0 && out[pivot - 1] >= out[pivot]) {
        --pivot;
    }
    if (pivot == 0) {
        decode(index, out); // `out` did not hold the candidate before `index`
        return 0;
    }
    --pivot;
    std::size_t successor = n - 1;
    // Stops at the latest just after the pivot, where the kind is larger.
    while (out[successor] <= out[pivot]) {
        --successor;
    }
    std::swap(out[pivot], out[successor]);
    std::reverse(out.begin() + static_cast<std::ptrdiff_t>(pivot) + 1, out.end());
    // Tracking from here lets the next step on this vector take the sparse path.
    track(out, index);
    return pivot;
}

} // namespace enumerate
} // namespace orv::solve_steps
