#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "module/bindings.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_orvpy, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Python bindings for orv core";
    m.def("guide", &orvpy::guide);
    m.def("compute_supercell_expansion", &orvpy::compute_supercell_expansion, py::arg("lattice"),
          py::arg("n_atom_config"), py::arg("n_target_sites"));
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
    m.def("compute_add_ions", &orvpy::compute_add_ions, py::arg("lattice"),
          py::arg("existing_fractional"), py::arg("wyc_operations"), py::arg("n_to_add"),
          py::arg("options") = py::dict());
    m.def("analyze_search_space", &orvpy::analyze_search_space, py::arg("ready"));
}
