#pragma once

#include <cstdint>
#include <functional>

#include "model/records.hpp"

namespace orv::solve_steps {

// The full Ewald sum of an explicit structure (expansion 1, 1, 1), as evaluate_ready_energy
// prices it; `checkpoint` is passed through unchanged.
EwaldEnergy evaluate_structure_energy(const StructureModel& structure, std::int32_t rg_find_factor,
                                      Real chop_level,
                                      const std::function<void()>& checkpoint = {});

} // namespace orv::solve_steps
