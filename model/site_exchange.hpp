#pragma once

#include <cstdint>

#include "model/records.hpp"

namespace orv::solve_steps {

// Sites a and b trade kinds and charges; coordinates stay. Both indices must be below the site
// count; a == b leaves the structure as it is.
void exchange_sites(StructureModel& structure, std::uint64_t site_a, std::uint64_t site_b);

} // namespace orv::solve_steps
