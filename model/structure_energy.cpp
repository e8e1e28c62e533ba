/*
 * Prices an explicit structure by building a ready view of it and handing that to the ready-model
 * evaluator; the same rg_find_factor must reach both calls.
 */
#include "model/structure_energy.hpp"

#include "model/conversions.hpp"
#include "model/ewald.hpp"

namespace orv::solve_steps {

EwaldEnergy evaluate_structure_energy(const StructureModel& structure, std::int32_t rg_find_factor,
                                      Real chop_level, const std::function<void()>& checkpoint) {
    return evaluate_ready_energy(ready_view_from_structure(structure, rg_find_factor),
                                 rg_find_factor, chop_level, checkpoint);
}

} // namespace orv::solve_steps
