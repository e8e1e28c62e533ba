/*
 * Carries an add-sites Monte Carlo run from Python to C++ and back. The dicts are parsed into C++
 * records first, the search then works on those records inside call_unlocked, and its result is
 * turned into a dict at the end.
 */
#include <cstdint>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "module/bindings.hpp"
#include "module/codecs.hpp"
#include "module/codecs_add_sites.hpp"
#include "module/unlocked_call.hpp"
#include "search/add_sites/add_sites_monte_carlo.hpp"

namespace orvpy {

namespace ss = orv::solve_steps;

namespace {

ss::AddSitesMonteCarloOptions parse_add_sites_options(const py::dict& d) {
    ss::AddSitesMonteCarloOptions options;
    read_optional(d, "random_seed", options.random_seed);
    read_optional(d, "rg_find_factor", options.rg_find_factor);
    read_optional(d, "chop_level", options.chop_level);
    return options;
}

py::dict make_add_sites_result_dict(const ss::AddSitesMonteCarloResult& result) {
    py::dict d;
    d["success"] = result.success;
    d["best_structure"] = make_structure_dict(result.best_structure);
    // The energy is narrowed from Real because a Python float holds a double.
    d["best_energy"] = static_cast<double>(result.best_energy);
    d["accepted_trials"] = result.accepted_trials;
    d["attempted_trials"] = result.attempted_trials;
    d["log"] = py::cast(result.log);
    return d;
}

} // namespace

py::dict run_add_sites_monte_carlo(const py::dict& structure, const py::dict& spec,
                                   const py::dict& options) {
    const orv::StructureModel model = parse_structure_model(structure);
    const ss::AddSitesMonteCarloSpec records = parse_add_sites_spec(spec);
    ss::AddSitesMonteCarloOptions parsed = parse_add_sites_options(options);
    // The cancel callback is not read from the options dict but attached here, after parsing and
    // before the search sees the options.
    parsed.cancel_callback = make_python_cancel_callback();
    // The lambda captures this function's locals by reference, so they have to stay alive until
    // the search returns.
    return call_unlocked([&] { return ss::run_add_sites_monte_carlo(model, records, parsed); },
                         make_add_sites_result_dict);
}

} // namespace orvpy
