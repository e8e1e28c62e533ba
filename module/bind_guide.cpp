#include <pybind11/pybind11.h>

#include "guide/guide.hpp"
#include "module/bindings.hpp"
#include "module/codecs_guide.hpp"
#include "module/codecs_results.hpp"

namespace orvpy {

// Holds the interpreter lock throughout, as it always has: the guide is short next to a search.
py::dict guide(const py::dict& input) {
    return make_guide_result_dict(orv::guide(parse_guide_input(input)));
}

} // namespace orvpy
