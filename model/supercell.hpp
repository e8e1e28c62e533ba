#pragma once

#include <cstdint>
#include <vector>

#include "model/records.hpp"

namespace orv {

// The one supercell order every site index of the system refers to: first expansion factor
// outermost, then the second and third, the parent-cell atoms innermost.
struct ExpandedSupercell {
    Lattice lattice;
    std::vector<StructureSite> sites;
};

// Throws, before allocating, when the sites would pass the memory limit of
// model/input_checks.hpp.
ExpandedSupercell expand_supercell(const ReadyModel& model);

// Number of supercell sites; 0 when any factor is below 1.
std::uint64_t supercell_site_count(const ReadyModel& model);

} // namespace orv
