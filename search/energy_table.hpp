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

// Folds one table into another: an empty table takes the other whole; otherwise a strictly lower
// minimum and a strictly higher maximum are taken and the sums and counts added.
void merge_energy_table(EnergyTableStats& merged, const EnergyTableStats& input);

// Takes one energy as one more sample: the first sets both extremes, a later one a strictly
// lower minimum or a strictly higher maximum; the sums and the count grow.
void add_energy(EnergyTableStats& table, Real energy);

} // namespace orv
