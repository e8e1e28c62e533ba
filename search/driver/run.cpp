#include "search/driver/run.hpp"

#include <utility>

#include "search/driver/input_checks.hpp"

namespace orv {

RunResult run(const RunInput& input) {
    RunResult result;
    // A run that fails before its search still ends the search's coordination, so that the
    // other processes of a job are not left waiting for this one.
    try {
        // Before the guide: a bad option should not wait for the guide's Ewald sums to be
        // refused.
        require_finite_solve_options(input.solve);
        // The guide's factor search is a string of full Ewald sums: it answers the search's
        // cancel callback between them.
        result.guide = guide(input.guide, input.solve.cancel_callback);
    } catch (...) {
        solve_steps::end_coordination_of_failed_search(input.solve);
        throw;
    }
    SolveInput search;
    search.ready = result.guide.ready;
    search.options = input.solve;
    search.runtime = input.runtime;
    result.solve = solve(search);
    result.solve.messages.push_back("run() core stub reached");
    return result;
}

} // namespace orv
