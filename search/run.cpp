#include "search/run.hpp"

#include <utility>

namespace orv {

RunResult run(const RunInput& input) {
    RunResult result;
    result.guide = guide(input.guide);
    SolveInput search;
    search.ready = result.guide.ready;
    search.options = input.solve;
    search.runtime = input.runtime;
    result.solve = solve(search);
    result.solve.messages.push_back("run() core stub reached");
    return result;
}

} // namespace orv
