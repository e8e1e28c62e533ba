#pragma once

// Bodies of the module functions; module.cpp registers them in their fixed order.

#include <cstdint>
#include <string>

#include <pybind11/pybind11.h>

#include "model/real.hpp"

namespace orvpy {

namespace py = pybind11;

// Text writers.
std::string write_ready_file_text(const py::dict& ready, const py::dict& options);
std::string write_poscar_text(const py::dict& ready);

// Search space and single-candidate decoding.
py::dict analyze_search_space(const py::dict& ready);
py::dict decode_candidate_assignment(const py::dict& recipe, std::uint64_t index);
py::dict decode_candidate_assignment_ld(const py::dict& recipe, orv::Real index);

// Merges of the per-process summaries of an MPI job.
py::dict combine_local_reductions(const py::list& inputs);
py::dict extract_local_reduction_scalars(const py::dict& summary);
py::dict combine_local_reduction_scalars(const py::list& inputs);

} // namespace orvpy
