#pragma once

// The guide input dictionary: the argument of guide, the "guide" part of a run input and the
// result of the guider-text readers.

#include <pybind11/pybind11.h>

#include "guide/guide_input.hpp"

namespace orvpy {

namespace py = pybind11;

orv::GuideInput parse_guide_input(const py::dict& d);
py::dict make_guide_input_dict(const orv::GuideInput& input);

// The guide options piece, which the guider-text dict also writes, there without the factor.
py::dict make_guide_options_dict(const orv::GuideOptions& options, bool with_fixed_rg_find_factor);

} // namespace orvpy
