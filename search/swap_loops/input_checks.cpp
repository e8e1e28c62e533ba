/*
 * Hands the model, the three scalar options and both charge lists in turn to the shared finiteness
 * checks, each option with its own label.
 */
#include "search/swap_loops/input_checks.hpp"

#include "model/input_checks.hpp"

namespace orv::solve_steps {
inline namespace swap_loops {

// The order decides what is reported: with chop_level and improvement_tol both NaN, the refusal is
// for chop_level.
void require_finite_generalized_swap_input(const ReadyModel& model,
                                           const GeneralizedSwapOptions& options) {
    require_finite_ready_model(model);
    require_finite(options.chop_level, "chop_level");
    require_finite(options.improvement_tol, "improvement_tol");
    require_finite(options.time_budget_sec, "time_budget_sec");
    require_finite_oxidations(options.element_charges, "element_charges entry");
    require_finite_oxidations(options.site_charges, "site_charges entry");
}

} // namespace swap_loops
} // namespace orv::solve_steps
