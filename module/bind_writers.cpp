/*
 * Renders a ready model as ready-file or POSCAR text. Both functions return the text to Python as
 * a string and open no file themselves; the caller decides where it goes.
 */
#include <pybind11/pybind11.h>

#include "guide/writers.hpp"
#include "module/bindings.hpp"
#include "module/codecs.hpp"

namespace orvpy {

namespace {

// Absent keys keep the record's defaults, and a key not listed here is ignored without an error.
// The chop_level read here is separate from the one that parse_ready_model stores in the model.
orv::guide_steps::ReadyFileWriteOptions parse_ready_file_write_options(const py::dict& d) {
    orv::guide_steps::ReadyFileWriteOptions options;
    read_optional(d, "target_cpu_time_sec", options.target_cpu_time_sec);
    read_optional(d, "running_index_delta", options.running_index_delta);
    read_optional(d, "chop_level", options.chop_level);
    read_optional(d, "verbose", options.verbose);
    read_optional(d, "create_recipe_strict_mode", options.create_recipe_strict_mode);
    read_optional(d, "print_stablest_unstablest", options.print_stablest_unstablest);
    read_optional(d, "running_index_monitor", options.running_index_monitor);
    read_optional(d, "swap", options.swap);
    read_optional(d, "max_swap", options.max_swap);
    read_optional(d, "restart_recipe_filename", options.restart_recipe_filename);
    read_optional(d, "n_energy_table_line", options.n_energy_table_line);
    read_optional(d, "energy_table_default_line", options.energy_table_default_line);
    read_optional(d, "output_prefix_suffix", options.output_prefix_suffix);
    return options;
}

} // namespace

std::string write_ready_file_text(const py::dict& ready, const py::dict& options) {
    const orv::ReadyModel model = parse_ready_model(ready);
    // The model is parsed before the options, so if both are malformed the error is about the
    // model.
    return orv::guide_steps::write_ready_file_text(model, parse_ready_file_write_options(options));
}

std::string write_poscar_text(const py::dict& ready) {
    return orv::guide_steps::write_poscar_text(parse_ready_model(ready));
}

} // namespace orvpy
