#pragma once

// The kept entries of a window evaluation as result dicts. A search may keep hundreds of
// thousands, so they are written through the interpreter's C API: keys made once per call, the
// immutable objects that entries share (site coordinates, kinds, charges, lattice numbers, a
// primary candidate's indices and labels) made once, and every dict and list new, so that callers
// may change any of them.

#include <vector>

#include <pybind11/pybind11.h>

#include "search/enumerate/candidate_entries.hpp"

namespace orvpy {

namespace py = pybind11;
namespace ss = orv::solve_steps;

// One window evaluation entry dict per entry, in order.
py::list make_entry_dicts(const std::vector<ss::CandidateEnergyEntry>& entries);

} // namespace orvpy
