/*
 * Folds running energy statistics together; returning early when either table is empty keeps the
 * zeros an unused table holds as extremes out of the comparisons.
 */
#include "search/enumerate/energy_table.hpp"

namespace orv {

void merge_energy_table(EnergyTableStats& merged, const EnergyTableStats& input) {
    if (input.count == 0) {
        return;
    }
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

} // namespace orv
