/*
 * Exposes orv::guide to Python: the input dict becomes a C++ record first, then call_unlocked runs
 * the computation and the converter builds the result dict.
 */
#include <pybind11/pybind11.h>

#include "guide/guide.hpp"
#include "module/bindings.hpp"
#include "module/codecs_guide.hpp"
#include "module/codecs_results.hpp"
#include "module/unlocked_call.hpp"

namespace orvpy {

py::dict guide(const py::dict& input) {
    const orv::GuideInput parsed = parse_guide_input(input);
    const orv::GuideCancelCallback cancel = make_python_cancel_callback();
    return call_unlocked([&] { return orv::guide(parsed, cancel); }, make_guide_result_dict);
}

} // namespace orvpy
