#pragma once

// The adaptive window loop, which replaces the plain loop under a time budget (a negative
// running_index_delta) or when the work slice has a saturated recipe: twenty one-candidate
// windows measure the cost of a candidate and re-plan the stride at the tenth and the
// twentieth, then windows of the chunk size walk at the planned stride until the budget, the
// window limit or the slice runs out.

#include <cstdint>

#include "search/driver/solve_state.hpp"

namespace orv::solve_steps {
inline namespace driver {

void adaptive_loop(SolveState& state, std::uint64_t offset);

} // namespace driver
} // namespace orv::solve_steps
