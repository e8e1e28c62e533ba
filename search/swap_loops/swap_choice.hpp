#pragma once

// The exchange of two sites a pair scan keeps: both swap loops scan pairs and commit the one
// they chose, so both read the same record.

#include <cstdint>

#include "model/records.hpp"

namespace orv::solve_steps {
inline namespace swap_loops {

struct SwapChoice {
    bool chosen = false;
    bool cut = false; // a check point stopped the scan before its last pair
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    // The charges the two sites take after the exchange, where the scan sets them.
    Real charge_a = 0;
    Real charge_b = 0;
    Real denrg = 0;
};

} // namespace swap_loops
} // namespace orv::solve_steps
