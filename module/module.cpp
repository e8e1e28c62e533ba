#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "module/bindings.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_orvpy, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Python bindings for orv core";
    m.def("write_ready_file_text", &orvpy::write_ready_file_text, py::arg("ready"),
          py::arg("options") = py::dict());
    m.def("write_poscar_text", &orvpy::write_poscar_text, py::arg("ready"));
    m.def("decode_candidate_assignment", &orvpy::decode_candidate_assignment, py::arg("recipe"),
          py::arg("index"));
    m.def("decode_candidate_assignment_ld", &orvpy::decode_candidate_assignment_ld,
          py::arg("recipe"), py::arg("index"));
    m.def("combine_local_reductions", &orvpy::combine_local_reductions, py::arg("inputs"));
    m.def("extract_local_reduction_scalars", &orvpy::extract_local_reduction_scalars,
          py::arg("summary"));
    m.def("combine_local_reduction_scalars", &orvpy::combine_local_reduction_scalars,
          py::arg("inputs"));
    m.def("analyze_search_space", &orvpy::analyze_search_space, py::arg("ready"));
}
