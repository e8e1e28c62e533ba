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
// lower minimum or a strictly higher maximum; the sums and the count grow. Inline: a search
// calls it once per arrangement.
inline void add_energy(EnergyTableStats& table, Real energy) {
    if (table.count == 0) {
        table.min_e = energy;
        table.max_e = energy;
    } else {
        if (energy < table.min_e) {
            table.min_e = energy;
        }
        if (energy > table.max_e) {
            table.max_e = energy;
        }
    }
    table.sum_e += energy;
    table.sum_e2 += energy * energy;
    table.count += 1;
}

} // namespace orv
