#pragma once

// Bodies of the module functions; module.cpp registers them in their fixed order.

#include <cstdint>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "model/real.hpp"

namespace orvpy {

namespace py = pybind11;

// Entry points; positional-only. These, and every other function whose core call can pass a
// second, run it without the interpreter lock and answer Ctrl-C (module/unlocked_call.hpp).
py::dict guide(const py::dict& input);
py::dict solve(const py::dict& input);
py::dict run(const py::dict& input);

// Readers of the job files.
py::dict parse_guider_text_file(const std::string& path);
py::dict parse_add_sites_monte_carlo_spec(const std::string& path);
py::dict parse_guider_text_to_guide_input(const std::string& guider_path,
                                          const std::string& base_dir);
py::dict parse_guider_text_to_run_input(const std::string& guider_path,
                                        const std::string& base_dir);
py::dict parse_wyc_file(const std::string& path);
py::dict parse_wyc_file_to_symmetry_model(const std::string& path, std::int32_t space_group);

// The add-sites Monte Carlo on a spec dict, as the file reader writes it.
py::dict run_add_sites_monte_carlo(const py::dict& structure, const py::dict& spec,
                                   const py::dict& options);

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

// Energy probes on the parent cell.
py::dict probe_swap_real_delta(const py::dict& ready, std::uint64_t site_a, std::uint64_t site_b,
                               std::int32_t rg_find_factor, orv::Real chop_level);
py::dict probe_site_update_delta(const py::dict& ready,
                                 const std::vector<std::uint64_t>& changed_indices,
                                 const std::vector<orv::Real>& new_oxidations,
                                 const std::vector<std::string>& new_kinds,
                                 std::int32_t rg_find_factor, orv::Real chop_level);

// Swap loops.
py::dict compute_generalized_swap_loop(const py::dict& ready, const py::dict& options);
py::dict compute_swap_loop(const py::dict& ready, const py::dict& options);

// Search space and single-candidate decoding.
py::dict analyze_search_space(const py::dict& ready);
py::dict decode_candidate_assignment(const py::dict& recipe, std::uint64_t index);
py::dict decode_candidate_assignment_ld(const py::dict& recipe, orv::Real index);

// Merges of the per-process summaries of an MPI job.
py::dict combine_local_reductions(const py::list& inputs);
py::dict extract_local_reduction_scalars(const py::dict& summary);
py::dict combine_local_reduction_scalars(const py::list& inputs);

} // namespace orvpy
