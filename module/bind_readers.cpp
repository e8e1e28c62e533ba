#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "module/bindings.hpp"
#include "module/codecs.hpp"
#include "module/codecs_add_sites.hpp"
#include "module/codecs_guide.hpp"
#include "module/mpi_coordination.hpp"
#include "module/unlocked_call.hpp"
#include "readers/add_sites_monte_carlo_file.hpp"
#include "readers/guider_text.hpp"
#include "readers/normalize.hpp"
#include "readers/wyc.hpp"

namespace orvpy {

namespace {

// A read runs without the lock, since it may wait on a stream for as long as its writer takes.
// It polls after every piece and every wait that a signal cut short, and each poll asks: a read
// that waits next may not poll again for a long time, so the rate limit of the cancel callback
// could leave a signal unanswered for the whole wait. An ask per piece of up to 1 MiB is one
// take of the lock: nothing beside the read, or a few milliseconds while another thread keeps
// the lock busy.
const orv::adapter::ReadPoll kSignalCheck = check_signals_unlocked;

// A later pair of the same kind replaces the value; the key keeps its first position.
py::dict pairs_dict(const std::vector<std::pair<std::string, orv::Real>>& pairs) {
    py::dict d;
    for (const auto& [kind, value] : pairs) {
        d[py::str(kind)] = static_cast<double>(value);
    }
    return d;
}

py::dict make_recipe_line_dict(const orv::adapter::GuiderRecipeLine& line) {
    py::dict d;
    d["poscar_filename"] = line.poscar_filename;
    d["output_prefix"] = line.output_prefix;
    d["space_group"] = line.space_group;
    d["declared_n_recipe"] = line.declared_n_recipe;
    d["recipes"] = make_list(line.recipes, make_recipe_spec_dict);
    d["raw_line"] = line.raw_line;
    return d;
}

py::dict make_guider_text_dict(const orv::adapter::GuiderTextIntermediate& record) {
    py::dict d;
    d["target_fractions"] = pairs_dict(record.target_fractions);
    d["number_fixed_at"] = record.number_fixed_at;
    d["n_target_sites"] = record.n_target_sites;
    d["options"] = make_guide_options_dict(record.options, false);
    d["ion_list"] = pairs_dict(record.ion_list);
    d["recipe_lines"] = make_list(record.recipe_lines, make_recipe_line_dict);
    d["sections"] = make_list(record.sections, [](const auto& section) {
        py::dict s;
        s["header"] = section.header;
        s["lines"] = py::cast(section.lines);
        return s;
    });
    d["scalar_fields"] = make_list(record.scalar_fields, [](const auto& field) {
        py::dict f;
        f["key"] = field.first;
        f["value"] = field.second;
        return f;
    });
    d["sh_header_for_orv"] = py::cast(record.sh_header_for_orv);
    d["sh_header_for_vasp"] = py::cast(record.sh_header_for_vasp);
    d["unknown_lines"] = py::cast(record.unknown_lines);
    return d;
}

py::dict make_run_input_dict(const orv::RunInput& input) {
    py::dict d;
    d["guide"] = make_guide_input_dict(input.guide);
    // The record holds the default search options, which are what an empty dict reads as.
    d["solve"] = py::dict();
    py::dict runtime;
    runtime["use_mpi"] = input.runtime.use_mpi;
    runtime["world_size"] = input.runtime.world_size;
    runtime["rank"] = input.runtime.rank;
    d["runtime"] = std::move(runtime);
    return d;
}

py::dict make_wyc_file_dict(const orv::adapter::WycFile& file) {
    py::dict d;
    d["header_key"] = file.header_key;
    d["declared_n_wyc"] = file.declared_n_wyc;
    d["entries"] = make_list(file.entries, [](const auto& entry) {
        py::dict e;
        e["label"] = entry.label;
        e["matrix"] = make_symmetry_operation_rows(entry.matrix);
        return e;
    });
    return d;
}

py::dict make_symmetry_model_dict(const orv::SymmetryModel& model) {
    py::dict d;
    d["space_group"] = model.space_group;
    d["from_spglib"] = model.from_spglib;
    d["wyc_operations"] = make_symmetry_operations_list(model.wyc_operations);
    return d;
}

} // namespace

py::dict parse_guider_text_file(const std::string& path) {
    return call_unlocked([&] { return orv::adapter::parse_guider_text_file(path, kSignalCheck); },
                         make_guider_text_dict);
}

py::dict parse_add_sites_monte_carlo_spec(const std::string& path) {
    return call_unlocked(
        [&] { return orv::adapter::parse_add_sites_monte_carlo_spec(path, kSignalCheck); },
        make_add_sites_spec_dict);
}

py::dict parse_guider_text_to_guide_input(const std::string& guider_path,
                                          const std::string& base_dir) {
    return call_unlocked(
        [&] {
            return orv::adapter::parse_guider_text_to_guide_input(guider_path, base_dir,
                                                                  kSignalCheck);
        },
        make_guide_input_dict);
}

py::dict parse_guider_text_to_run_input(const std::string& guider_path,
                                        const std::string& base_dir) {
    return call_unlocked(
        [&] {
            return orv::adapter::parse_guider_text_to_run_input(guider_path, base_dir,
                                                                kSignalCheck);
        },
        make_run_input_dict);
}

py::dict parse_wyc_file(const std::string& path) {
    return call_unlocked([&] { return orv::adapter::parse_wyc_file(path, kSignalCheck); },
                         make_wyc_file_dict);
}

py::dict parse_wyc_file_to_symmetry_model(const std::string& path, std::int32_t space_group) {
    return call_unlocked(
        [&] {
            return orv::adapter::parse_wyc_file_to_symmetry_model(path, space_group, kSignalCheck);
        },
        make_symmetry_model_dict);
}

} // namespace orvpy
