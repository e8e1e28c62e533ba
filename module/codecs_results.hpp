#pragma once

// Dictionary forms of the guide and search results, and of the per-process summary that the
// reduction functions read back.

#include <type_traits>

#include <pybind11/pybind11.h>

#include "guide/guide.hpp"
#include "model/records.hpp"
#include "module/codecs.hpp"
#include "search/driver/reductions.hpp"
#include "search/driver/run.hpp"
#include "search/driver/solve.hpp"
#include "search/enumerate/energy_table.hpp"
#include "search/enumerate/window_evaluation.hpp"

namespace orvpy {

namespace py = pybind11;
namespace ss = orv::solve_steps;

// One field of a result record as the Python value a writer stores.
template <typename T> py::object result_value(const T& value) {
    if constexpr (std::is_same_v<T, orv::StructureModel>) {
        return make_structure_dict(value);
    } else if constexpr (std::is_same_v<T, orv::EnergyTableStats>) {
        return make_energy_table_dict(value);
    } else if constexpr (std::is_floating_point_v<T>) {
        return py::float_(static_cast<double>(value));
    } else {
        return py::cast(value);
    }
}

// {"ready", "diagnostics"}; the diagnostics carry the result's own expansion and factor beside
// the ready model's fields of the same names.
py::dict make_guide_result_dict(const orv::GuideResult& result);

py::dict make_candidate_snapshot_dict(const ss::CandidateSnapshot& snapshot);
py::dict make_solve_result_dict(const orv::SolveResult& result);
py::dict make_run_result_dict(const orv::RunResult& result);

// The local reduction dict holds both structures; the scalars dict is the same without them.
py::dict make_local_reduction_dict(const orv::LocalReductionSummary& summary);
py::dict make_local_reduction_scalars_dict(const ss::LocalReductionScalars& scalars);

// Every key is optional. The structure keys are read only when `with_structures` is set; absent
// or None they leave the empty structure, and they never set the presence flags.
orv::LocalReductionSummary parse_local_reduction(const py::dict& d, bool with_structures);
ss::LocalReductionScalars parse_local_reduction_scalars(const py::dict& d);

} // namespace orvpy
