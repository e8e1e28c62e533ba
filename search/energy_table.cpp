/*
 * Keeps count, sums and extremes of energies, sample by sample or table by table, without storing
 * the energies.
 */
#include "search/energy_table.hpp"

namespace orv {

void merge_energy_table(EnergyTableStats& merged, const EnergyTableStats& input) {
    if (input.count == 0) {
        return;
    }
    // The zero extremes of an empty table are no samples: compared with energies 5 and 7, they
    // would leave a minimum of 0.
    if (merged.count == 0) {
        merged = input;
        return;
    }
    if (input.min_e < merged.min_e) {
        merged.min_e = input.min_e;
    }
    if (input.max_e > merged.max_e) {
        merged.max_e = input.max_e;
    }
    merged.sum_e += input.sum_e;
    merged.sum_e2 += input.sum_e2;
    merged.count += input.count;
}

void add_energy(EnergyTableStats& table, Real energy) {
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
