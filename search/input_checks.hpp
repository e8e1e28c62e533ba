#pragma once

// The search's entry points refuse numbers that are not finite, in the wording of
// model/input_checks.hpp, each after the checks its own documentation puts first.

#include "model/records.hpp"
#include "search/add_sites_monte_carlo.hpp"
#include "search/generalized_swap_loop.hpp"
#include "search/solve.hpp"

namespace orv {

// The swap stage takes only the kind and the charge of each starting site.
void require_finite_solve_options(const SolveOptions& options);

namespace solve_steps {

void require_finite_generalized_swap_input(const ReadyModel& model,
                                           const GeneralizedSwapOptions& options);

void require_finite_add_sites_input(const StructureModel& structure,
                                    const AddSitesMonteCarloSpec& spec,
                                    const AddSitesMonteCarloOptions& options);

} // namespace solve_steps

} // namespace orv
