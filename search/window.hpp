#pragma once

// Windows of decoded primary candidates, and the candidate ready models they stand for.

#include <cstdint>
#include <vector>

#include "model/records.hpp"
#include "search/search_space.hpp"

namespace orv::solve_steps {

// Fills `window` with up to `window_size` candidates of the primary recipe's range, starting at
// the 0-based `offset` and stepping by `stride` (0 acts as 1). The scratch lists, when given,
// keep their storage from window to window.
void build_primary_slice_window(PrimarySliceWindow& window, const std::vector<ReadyRecipe>& recipes,
                                const SearchSpaceSummary& summary, std::uint64_t offset,
                                std::int32_t window_size, std::uint64_t stride,
                                bool decode_cache_parity,
                                std::vector<std::int32_t>* scratch_a = nullptr,
                                std::vector<std::int32_t>* scratch_b = nullptr);

// The supercell written out as explicit atoms (expansion 1, 1, 1) with the window's recipe taking
// `candidate` and every other recipe its candidate 1.
ReadyModel build_candidate_ready(const ReadyModel& model, const SearchSpaceSummary& summary,
                                 const CandidateWindowEntry& candidate);

// Recipe k takes the labels of entry k, or its candidate 1 when there is no such entry or its
// labels are empty.
ReadyModel build_candidate_ready(const ReadyModel& model, const SearchSpaceSummary& summary,
                                 const std::vector<CandidateWindowEntry>& candidates);

} // namespace orv::solve_steps
