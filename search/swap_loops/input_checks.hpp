#pragma once

// The generalised swap loop refuses numbers that are not finite, in the wording of
// model/input_checks.hpp, after the checks its own documentation puts first.

#include "model/records.hpp"
#include "search/swap_loops/generalized_swap_loop.hpp"

namespace orv::solve_steps {
inline namespace swap_loops {

void require_finite_generalized_swap_input(const ReadyModel& model,
                                           const GeneralizedSwapOptions& options);

} // namespace swap_loops
} // namespace orv::solve_steps
