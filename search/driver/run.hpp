#pragma once

// The one-call road from a guide job to ranked arrangements: guide, then search.

#include "guide/guide.hpp"
#include "guide/guide_input.hpp"
#include "search/driver/solve.hpp"

namespace orv {

struct RunInput {
    GuideInput guide;
    SolveOptions solve;
    ParallelRuntimeOptions runtime;
};

struct RunResult {
    GuideResult guide;
    SolveResult solve; // its messages end with "run() core stub reached"
};

RunResult run(const RunInput& input);

} // namespace orv
