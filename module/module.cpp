/*
 * Registers functions of the orvpy namespace as the Python extension module _orvpy; the work
 * itself is done in the functions bound here. pybind11 converts arguments and results according to
 * the C++ signatures, and the py::arg entries add keyword names and defaults.
 */
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "module/bindings.hpp"

namespace py = pybind11;

// The module name must match the name of the extension file, since Python looks for PyInit__orvpy
// on import. With multiple interpreters not supported, an import from a subinterpreter fails with
// ImportError.
PYBIND11_MODULE(_orvpy, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Python bindings for orv core";
    // Bound without py::arg, as are the next four, so these take positional arguments only.
    m.def("guide", &orvpy::guide);
    m.def("solve", &orvpy::solve);
    m.def("run", &orvpy::run);
    m.def("parse_guider_text_file", &orvpy::parse_guider_text_file);
    m.def("parse_add_sites_monte_carlo_spec", &orvpy::parse_add_sites_monte_carlo_spec);
    // Default objects are created once, at import, and the same dict is passed on every call that
    // omits options, so a bound function must only read it.
    m.def("run_add_sites_monte_carlo", &orvpy::run_add_sites_monte_carlo, py::arg("structure"),
          py::arg("spec"), py::arg("options") = py::dict());
    m.def("parse_guider_text_to_guide_input", &orvpy::parse_guider_text_to_guide_input,
          py::arg("guider_path"), py::arg("base_dir") = std::string());
    m.def("parse_guider_text_to_run_input", &orvpy::parse_guider_text_to_run_input,
          py::arg("guider_path"), py::arg("base_dir") = std::string());
    m.def("compute_supercell_expansion", &orvpy::compute_supercell_expansion, py::arg("lattice"),
          py::arg("n_atom_config"), py::arg("n_target_sites"));
    // Names attach by position and are not checked against the C++ parameters: swapping two
    // entries would still compile and send keyword arguments to the wrong parameter.
    m.def("compute_recipe_allocation", &orvpy::compute_recipe_allocation,
          py::arg("primitive_cellions"), py::arg("target_counts"), py::arg("supercell_exp"),
          py::arg("strict_no_added_sites"), py::arg("recipes"), py::arg("charges"));
    m.def("write_ready_file_text", &orvpy::write_ready_file_text, py::arg("ready"),
          py::arg("options") = py::dict());
    m.def("write_poscar_text", &orvpy::write_poscar_text, py::arg("ready"));
    m.def("decode_candidate_assignment", &orvpy::decode_candidate_assignment, py::arg("recipe"),
          py::arg("index"));
    m.def("decode_candidate_assignment_ld", &orvpy::decode_candidate_assignment_ld,
          py::arg("recipe"), py::arg("index"));
    m.def("parse_wyc_file", &orvpy::parse_wyc_file, py::arg("path"));
    m.def("compute_add_ions", &orvpy::compute_add_ions, py::arg("lattice"),
          py::arg("existing_fractional"), py::arg("wyc_operations"), py::arg("n_to_add"),
          py::arg("options") = py::dict());
    m.def("parse_wyc_file_to_symmetry_model", &orvpy::parse_wyc_file_to_symmetry_model,
          py::arg("path"), py::arg("space_group"));
    m.def("combine_local_reductions", &orvpy::combine_local_reductions, py::arg("inputs"));
    m.def("extract_local_reduction_scalars", &orvpy::extract_local_reduction_scalars,
          py::arg("summary"));
    m.def("combine_local_reduction_scalars", &orvpy::combine_local_reduction_scalars,
          py::arg("inputs"));
    m.def("probe_swap_real_delta", &orvpy::probe_swap_real_delta, py::arg("ready"),
          py::arg("site_a"), py::arg("site_b"), py::arg("rg_find_factor") = 1,
          py::arg("chop_level") = 8.0);
    // A call with just ready, changed_indices and new_oxidations passes an empty list, 1 and 8.0
    // for the rest.
    m.def("probe_site_update_delta", &orvpy::probe_site_update_delta, py::arg("ready"),
          py::arg("changed_indices"), py::arg("new_oxidations"), py::arg("new_kinds") = py::list(),
          py::arg("rg_find_factor") = 1, py::arg("chop_level") = 8.0);
    m.def("analyze_search_space", &orvpy::analyze_search_space, py::arg("ready"));
    m.def("compute_generalized_swap_loop", &orvpy::compute_generalized_swap_loop, py::arg("ready"),
          py::arg("options") = py::dict());
    m.def("compute_swap_loop", &orvpy::compute_swap_loop, py::arg("ready"),
          py::arg("options") = py::dict());
}
