#pragma once

// Bodies of the module functions; module.cpp registers them in their fixed order.

#include <cstdint>
#include <string>

#include <pybind11/pybind11.h>

#include "model/real.hpp"

namespace orvpy {

namespace py = pybind11;

// Guide entry point; positional-only, lock held.
py::dict guide(const py::dict& input);

// Single guide steps.
py::dict compute_supercell_expansion(const py::dict& lattice, std::int32_t n_atom_config,
                                     std::int32_t n_target_sites);
py::dict compute_recipe_allocation(const py::list& primitive_cellions,
                                   const py::list& target_counts, std::int32_t supercell_exp,
                                   bool strict_no_added_sites, const py::list& recipes,
                                   const py::dict& charges);
py::dict compute_add_ions(const py::dict& lattice, const py::list& existing_fractional,
                          const py::list& wyc_operations, std::int32_t n_to_add,
                          const py::dict& options);

// Text writers.
std::string write_ready_file_text(const py::dict& ready, const py::dict& options);
std::string write_poscar_text(const py::dict& ready);

// Search space and single-candidate decoding.
py::dict analyze_search_space(const py::dict& ready);
py::dict decode_candidate_assignment(const py::dict& recipe, std::uint64_t index);
py::dict decode_candidate_assignment_ld(const py::dict& recipe, orv::Real index);

} // namespace orvpy
