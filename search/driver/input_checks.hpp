#pragma once

// The solve driver refuses numbers that are not finite, in the wording of
// model/input_checks.hpp, after the checks its own documentation puts first.

#include "model/records.hpp"
#include "search/driver/solve.hpp"

namespace orv {

// The swap stage takes only the kind and the charge of each starting site.
void require_finite_solve_options(const SolveOptions& options);

} // namespace orv
