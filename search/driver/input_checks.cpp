/*
 * Checks the swap loop's starting sites for finite charges, leaving their other values to the
 * caller.
 */
#include "search/driver/input_checks.hpp"

#include "model/input_checks.hpp"

namespace orv {

void require_finite_solve_options(const SolveOptions& options) {
    require_finite_sites(options.swap_loop_starting_sites, "swap_loop_starting_sites entry",
                         SiteValues::oxidation);
}

} // namespace orv
