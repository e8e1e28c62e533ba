#pragma once

// One window of the search: built from the walk's state, priced, and merged into the running
// results (loop counters, merged extremes, energy statistics and, with memory saving, the best
// and worst snapshots).

#include <cstdint>
#include <optional>

#include "search/driver/solve_state.hpp"
#include "search/enumerate/search_space.hpp"

namespace orv::solve_steps {
inline namespace driver {

struct WindowMergeOptions {
    bool force_nested = false; // nested even without an energy cache
    std::uint64_t active_stride = 1;
    bool suppress_progress = false;
};

struct WindowRequest {
    bool single_candidate = false; // else the current chunk size
    std::uint64_t stride = 1;
};

// Asks the scheduler (dynamic mode, once the chunk in hand is walked) and builds the window at
// `offset`, which the scheduler may move, within the chunk in hand. Empty when the scheduler has
// no work or the window no candidate; the loop record then holds where the walk stopped. The call's
// first window is also kept in the search space.
std::optional<PrimarySliceWindow> next_window(SolveState& state, std::uint64_t& offset,
                                              const WindowRequest& request);

void evaluate_window_and_merge(SolveState& state, const PrimarySliceWindow& window,
                               const WindowMergeOptions& how);

} // namespace driver
} // namespace orv::solve_steps
