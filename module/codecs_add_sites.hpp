#pragma once

// The add-sites spec dictionary: written by the Monte Carlo file reader's function, read back by
// run_add_sites_monte_carlo, which ignores the file's two extra keys.

#include <pybind11/pybind11.h>

#include "readers/add_sites_monte_carlo_file.hpp"
#include "search/add_sites/add_sites_monte_carlo.hpp"

namespace orvpy {

namespace py = pybind11;
namespace ss = orv::solve_steps;

py::dict make_add_sites_spec_dict(const orv::adapter::AddSitesMonteCarloSpecFile& file);
ss::AddSitesMonteCarloSpec parse_add_sites_spec(const py::dict& d);

} // namespace orvpy
