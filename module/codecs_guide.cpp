#include "module/codecs_guide.hpp"

#include <stdexcept>
#include <string>

#include <pybind11/stl.h>

#include "module/codecs.hpp"

namespace orvpy {

namespace {

const char* const kExpansionLength = "supercell_expansion must be a length-3 sequence";
const char* const kExpansionPositive = "supercell_expansion values must be positive";
const char* const kMatrixMissing = "wyc_operations dict entry must contain `matrix`";
const char* const kRowCount = "wyc_operations entry must have exactly 3 rows";
const char* const kColumnCount = "wyc_operations row must have exactly 4 columns";

// Raises the binding library's TypeError when the object is not a sequence.
py::sequence as_sequence(const py::handle& value) {
    return py::sequence{py::reinterpret_borrow<py::object>(value)};
}

orv::CompositionTarget parse_composition(const py::dict& d) {
    orv::CompositionTarget composition;
    composition.n_target_sites = require_int(d, "n_target_sites");
    read_optional(d, "number_fixed_at", composition.number_fixed_at);
    for (const auto& entry : as_list(d["entries"])) {
        py::dict e = as_dict(entry);
        orv::CompositionEntry target;
        target.kind = require_string(e, "kind");
        target.count = require_int(e, "count");
        composition.entries.push_back(std::move(target));
    }
    return composition;
}

std::array<std::int32_t, 3> parse_expansion(const py::handle& value) {
    py::sequence seq = as_sequence(value);
    if (seq.size() != 3) {
        throw std::runtime_error(kExpansionLength);
    }
    std::array<std::int32_t, 3> n{};
    for (std::size_t axis = 0; axis < 3; ++axis) {
        n[axis] = seq[axis].cast<std::int32_t>();
    }
    for (std::int32_t factor : n) {
        if (factor <= 0) {
            throw std::runtime_error(kExpansionPositive);
        }
    }
    return n;
}

orv::SymmetryOperation parse_symmetry_operation(const py::handle& matrix) {
    py::sequence rows = as_sequence(matrix);
    if (rows.size() != 3) {
        throw std::runtime_error(kRowCount);
    }
    orv::SymmetryOperation op;
    for (std::size_t r = 0; r < 3; ++r) {
        py::sequence row = as_sequence(rows[r]);
        if (row.size() != 4) {
            throw std::runtime_error(kColumnCount);
        }
        for (std::size_t c = 0; c < 4; ++c) {
            op.m[r][c] = row[c].cast<orv::Real>();
        }
    }
    return op;
}

orv::SymmetryModel parse_symmetry(const py::dict& d) {
    orv::SymmetryModel symmetry;
    read_optional(d, "space_group", symmetry.space_group);
    read_optional(d, "from_spglib", symmetry.from_spglib);
    if (d.contains("wyc_operations")) {
        for (const auto& entry : as_list(d["wyc_operations"])) {
            if (py::isinstance<py::dict>(entry)) {
                py::dict e = py::reinterpret_borrow<py::dict>(entry);
                if (!e.contains("matrix")) {
                    throw std::runtime_error(kMatrixMissing);
                }
                symmetry.wyc_operations.push_back(parse_symmetry_operation(e["matrix"]));
            } else {
                symmetry.wyc_operations.push_back(parse_symmetry_operation(entry));
            }
        }
    }
    return symmetry;
}

orv::GuideOptions parse_guide_options(const py::dict& d) {
    orv::GuideOptions options;
    read_optional(d, "n_random_seeds", options.n_random_seeds);
    read_optional(d, "shell_width", options.shell_width);
    read_optional(d, "wyc_identity_length", options.wyc_identity_length);
    if (d.contains("abc_weights")) {
        options.abc_weights = parse_vec3(d["abc_weights"]);
    }
    read_optional(d, "chop_level", options.chop_level);
    read_optional(d, "target_cpu_time_sec", options.target_cpu_time_sec);
    read_optional(d, "strict_no_added_sites", options.strict_no_added_sites);
    read_optional(d, "skip_rg_optimization", options.skip_rg_optimization);
    read_optional(d, "skip_ewald_evaluation", options.skip_ewald_evaluation);
    if (d.contains("fixed_rg_find_factor") && !d["fixed_rg_find_factor"].is_none()) {
        options.fixed_rg_find_factor = d["fixed_rg_find_factor"].cast<std::int32_t>();
    }
    return options;
}

py::list real_list(const std::array<orv::Real, 3>& v) {
    py::list out;
    for (orv::Real x : v) {
        out.append(static_cast<double>(x));
    }
    return out;
}

} // namespace

py::list make_symmetry_operation_rows(const orv::SymmetryOperation& operation) {
    py::list rows;
    for (const auto& row : operation.m) {
        py::list values;
        for (orv::Real x : row) {
            values.append(static_cast<double>(x));
        }
        rows.append(std::move(values));
    }
    return rows;
}

py::list make_symmetry_operations_list(const std::vector<orv::SymmetryOperation>& operations) {
    py::list out;
    for (const auto& operation : operations) {
        out.append(make_symmetry_operation_rows(operation));
    }
    return out;
}

py::dict make_guide_options_dict(const orv::GuideOptions& o, bool with_fixed_rg_find_factor) {
    py::dict options;
    options["n_random_seeds"] = o.n_random_seeds;
    options["shell_width"] = static_cast<double>(o.shell_width);
    options["wyc_identity_length"] = static_cast<double>(o.wyc_identity_length);
    options["abc_weights"] = real_list(o.abc_weights);
    options["chop_level"] = static_cast<double>(o.chop_level);
    options["target_cpu_time_sec"] = o.target_cpu_time_sec;
    options["strict_no_added_sites"] = o.strict_no_added_sites;
    options["skip_rg_optimization"] = o.skip_rg_optimization;
    options["skip_ewald_evaluation"] = o.skip_ewald_evaluation;
    if (with_fixed_rg_find_factor) {
        options["fixed_rg_find_factor"] = o.fixed_rg_find_factor >= 1
                                              ? py::object(py::int_(o.fixed_rg_find_factor))
                                              : py::none();
    }
    return options;
}

orv::GuideInput parse_guide_input(const py::dict& d) {
    orv::GuideInput input;
    input.structure = parse_structure_model(as_dict(d["structure"]));
    input.composition = parse_composition(as_dict(d["composition"]));
    input.charges = parse_charge_map(as_dict(d["charges"]));
    for (const auto& entry : as_list(d["recipes"])) {
        input.recipes.push_back(parse_recipe_spec(as_dict(entry)));
    }
    if (d.contains("supercell_expansion") && !d["supercell_expansion"].is_none()) {
        input.has_supercell_expansion = true;
        input.supercell_expansion = parse_expansion(d["supercell_expansion"]);
    }
    if (d.contains("symmetry")) {
        input.symmetry = parse_symmetry(as_dict(d["symmetry"]));
    }
    if (d.contains("options")) {
        input.options = parse_guide_options(as_dict(d["options"]));
    }
    return input;
}

py::dict make_guide_input_dict(const orv::GuideInput& input) {
    py::dict d;
    d["structure"] = make_structure_dict(input.structure);

    py::dict composition;
    py::list entries;
    for (const auto& entry : input.composition.entries) {
        py::dict e;
        e["kind"] = entry.kind;
        e["count"] = entry.count;
        entries.append(std::move(e));
    }
    composition["entries"] = std::move(entries);
    composition["n_target_sites"] = input.composition.n_target_sites;
    composition["number_fixed_at"] = input.composition.number_fixed_at;
    d["composition"] = std::move(composition);

    py::dict charges;
    py::list values;
    for (const auto& entry : input.charges.values) {
        py::dict e;
        e["kind"] = entry.kind;
        e["oxidation"] = static_cast<double>(entry.oxidation);
        values.append(std::move(e));
    }
    charges["values"] = std::move(values);
    d["charges"] = std::move(charges);

    py::list recipes;
    for (const auto& spec : input.recipes) {
        py::dict r;
        r["from"] = spec.from;
        r["to"] = py::cast(spec.to);
        recipes.append(std::move(r));
    }
    d["recipes"] = std::move(recipes);

    py::dict symmetry;
    symmetry["space_group"] = input.symmetry.space_group;
    symmetry["wyc_operations"] = make_symmetry_operations_list(input.symmetry.wyc_operations);
    symmetry["from_spglib"] = input.symmetry.from_spglib;
    d["symmetry"] = std::move(symmetry);

    d["options"] = make_guide_options_dict(input.options, true);

    if (input.has_supercell_expansion) {
        d["supercell_expansion"] = py::cast(input.supercell_expansion);
    } else {
        d["supercell_expansion"] = py::none();
    }
    return d;
}

} // namespace orvpy
