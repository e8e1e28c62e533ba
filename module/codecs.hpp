#pragma once

// Dictionary forms of the records that many module functions share. Readers follow a fixed read
// order (it decides which failure a caller sees first); writers insert keys in a fixed order.

#include <array>
#include <cstdint>
#include <string>

#include <pybind11/pybind11.h>

#include "guide/guide_input.hpp"
#include "model/energy_cache.hpp"
#include "model/records.hpp"
#include "search/energy_table.hpp"
#include "search/search_space.hpp"

namespace orvpy {

namespace py = pybind11;

std::string require_string(const py::dict& d, const char* key);
orv::Real require_long_double(const py::dict& d, const char* key);
std::int32_t require_int(const py::dict& d, const char* key);

// Reads an optional key into `target`, converting to the target's type; absent keys keep it.
template <typename T> void read_optional(const py::dict& d, const char* key, T& target) {
    if (d.contains(key)) {
        target = d[key].template cast<T>();
    }
}

// Nested values: a dict is used as it is, anything else goes through dict() / list().
py::dict as_dict(const py::handle& value);
py::list as_list(const py::handle& value);

std::array<orv::Real, 3> parse_vec3(const py::handle& value);

orv::Lattice parse_lattice(const py::dict& d);
py::dict make_lattice_dict(const orv::Lattice& lattice);

orv::StructureSite parse_site(const py::dict& d);
orv::StructureModel parse_structure_model(const py::dict& d);
py::dict make_structure_dict(const orv::StructureModel& structure);

orv::ReadyModel parse_ready_model(const py::dict& d);
py::dict make_ready_dict(const orv::ReadyModel& model);

orv::EnergyTableStats parse_energy_table(const py::dict& d);
py::dict make_energy_table_dict(const orv::EnergyTableStats& table);

// All thirteen counters, in the record's field order.
py::dict make_cache_stats_dict(const orv::solve_steps::CacheStats& stats);

// One recipe's entry of a search space, as both the analysis and the solve result write it.
py::dict make_search_space_entry_dict(const orv::RecipeSearchSummary& entry);

orv::ChargeMap parse_charge_map(const py::dict& d);
orv::RecipeSpec parse_recipe_spec(const py::dict& d);

} // namespace orvpy
