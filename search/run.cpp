#include "search/run.hpp"

#include <utility>

#include "search/input_checks.hpp"

namespace orv {

RunResult run(const RunInput& input) {
    // Before the guide: a bad option should not wait for the guide's Ewald sums to be refused.
    require_finite_solve_options(input.solve);
    RunResult result;
    // The guide's factor search is a string of full Ewald sums: it answers the search's cancel
    // callback between them.
    result.guide = guide(input.guide, input.solve.cancel_callback);
    SolveInput search;
    search.ready = result.guide.ready;
    search.options = input.solve;
    search.runtime = input.runtime;
    result.solve = solve(search);
    result.solve.messages.push_back("run() core stub reached");
    return result;
}

} // namespace orv
