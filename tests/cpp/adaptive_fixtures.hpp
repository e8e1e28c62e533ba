#pragma once

// Helpers shared by the tests of the adaptive loop and of the chunk scheduling.

#include <cstdint>
#include <string>
#include <vector>

#include "search/driver/solve.hpp"
#include "solve_fixtures.hpp"
#include "solve_run_fixtures.hpp"

namespace orv_test {

// The lines written before the summary that starts after the loop: setup, loop and chunk lines.
inline std::vector<std::string> before_solve_lines(const orv::SolveResult& r) {
    const auto at =
        position_of(r.messages, "[SOLVE] single-configuration shared-Ewald path reached");
    return {r.messages.begin(), r.messages.begin() + (at < 0 ? 0 : at)};
}

// A search without its swap stage under a budget of -delta seconds (delta < 0).
inline orv::SolveInput budget_input(const orv::ReadyModel& m, std::int64_t delta) {
    orv::SolveInput in = quiet_input(m);
    in.options.running_index_delta = delta;
    return in;
}

} // namespace orv_test
