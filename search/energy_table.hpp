#pragma once

#include <cstdint>

#include "model/real.hpp"

namespace orv {

// Running statistics of the energies seen by a search.
struct EnergyTableStats {
    std::uint64_t count = 0;
    Real sum_e = 0;
    Real sum_e2 = 0;
    Real min_e = 0;
    Real max_e = 0;
};

} // namespace orv
