#pragma once

// The last step of a search: the pairwise swap loop improves one arrangement (the caller's
// sites, the worst or the best found, or the canonical one), and its result may replace the
// best arrangement and widens the statistics.

#include "search/driver/solve_state.hpp"

namespace orv::solve_steps {
inline namespace driver {

void swap_stage(SolveState& state);

} // namespace driver
} // namespace orv::solve_steps
