#pragma once

#include <pybind11/pybind11.h>

#include "guide/guide.hpp"

namespace orvpy {

namespace py = pybind11;

// {"ready", "diagnostics"}; the diagnostics carry the result's own expansion and factor beside
// the ready model's fields of the same names.
py::dict make_guide_result_dict(const orv::GuideResult& result);

} // namespace orvpy
