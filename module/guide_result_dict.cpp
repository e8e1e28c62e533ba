/*
 * Writes a guide result as a dict of two parts: ready, delegated to make_ready_dict, and
 * diagnostics, built here from the result's own members with the resolved assignments as a list of
 * dicts.
 */
#include "module/guide_result_dict.hpp"

#include <pybind11/stl.h>

#include "module/codecs.hpp"

namespace orvpy {

namespace {

py::dict make_resolved_assignment_dict(const orv::ResolvedAssignment& assignment) {
    py::dict d;
    d["from"] = assignment.from;
    py::list counts;
    for (const auto& entry : assignment.assigned_counts) {
        // A new dict for each entry: the list stores references, so one reused dict would make all
        // rows show the last entry.
        py::dict c;
        c["kind"] = entry.kind;
        c["count"] = entry.count;
        counts.append(std::move(c));
    }
    d["assigned_counts"] = std::move(counts);
    return d;
}

py::dict make_diagnostics_dict(const orv::GuideResult& result) {
    py::dict d;
    d["n_atom_config"] = result.n_atom_config;
    d["supercell_expansion"] = py::cast(result.supercell_expansion);
    d["rg_find_factor"] = result.rg_find_factor;
    py::list assignments;
    for (const auto& assignment : result.resolved_assignments) {
        assignments.append(make_resolved_assignment_dict(assignment));
    }
    d["resolved_assignments"] = std::move(assignments);
    d["messages"] = py::cast(result.messages);
    return d;
}

} // namespace

py::dict make_guide_result_dict(const orv::GuideResult& result) {
    py::dict d;
    d["ready"] = make_ready_dict(result.ready);
    d["diagnostics"] = make_diagnostics_dict(result);
    return d;
}

} // namespace orvpy
