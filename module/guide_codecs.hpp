#pragma once

// The guide input dictionary: the argument of guide, the "guide" part of a run input and the
// result of the guider-text readers.

#include <pybind11/pybind11.h>

#include "guide/guide_input.hpp"

namespace orvpy {

namespace py = pybind11;

orv::GuideInput parse_guide_input(const py::dict& d);
py::dict make_guide_input_dict(const orv::GuideInput& input);

} // namespace orvpy
