#pragma once

// Bodies of the module functions; module.cpp registers them in their fixed order.

#include <string>

#include <pybind11/pybind11.h>

namespace orvpy {

namespace py = pybind11;

// Text writers.
std::string write_ready_file_text(const py::dict& ready, const py::dict& options);
std::string write_poscar_text(const py::dict& ready);

} // namespace orvpy
