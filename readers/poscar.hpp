#pragma once

#include <array>
#include <string>

#include "model/records.hpp"
#include "readers/text.hpp"

namespace orv::adapter {

// The first three tokens of a lattice line, unscaled.
std::array<Real, 3> read_lattice_vector(const std::string& line, const std::string& label);

// A POSCAR file in the VASP 5 layout. Cartesian coordinates are converted to fractional ones
// of the scaled lattice, and a negative scale is read as the cell volume, as VASP does.
StructureModel parse_poscar_file(const std::string& path, const ReadPoll& poll = {});

} // namespace orv::adapter
