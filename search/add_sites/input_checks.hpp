#pragma once

// The add-sites Monte Carlo refuses numbers that are not finite, in the wording of
// model/input_checks.hpp, after the checks its own documentation puts first.

#include "model/records.hpp"
#include "search/add_sites/add_sites_monte_carlo.hpp"

namespace orv::solve_steps {
inline namespace add_sites {

void require_finite_add_sites_input(const StructureModel& structure,
                                    const AddSitesMonteCarloSpec& spec,
                                    const AddSitesMonteCarloOptions& options);

} // namespace add_sites
} // namespace orv::solve_steps
