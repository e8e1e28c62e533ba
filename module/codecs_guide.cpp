/*
 * Translates the guide input between its C++ record and a Python dict. Parsing reads the
 * structure, composition, charges and recipes as required parts, then the optional expansion,
 * symmetry and options, and finally checks the assembled record as a whole. Optional keys that are
 * absent leave the record's defaults in place. The writer emits the optional parts too, using None
 * for an unset expansion or rg find factor, and the parser treats that None like an absent key.
 */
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

orv::CompositionTarget parse_composition(const py::dict& d) {
    orv::CompositionTarget composition;
    composition.n_target_sites = require_int(d, "n_target_sites");
    read_optional(d, "number_fixed_at", composition.number_fixed_at);
    // The entries are required, so a missing key raises KeyError, but only after the two scalar
    // reads above have succeeded.
    append_records(d["entries"], composition.entries, parse_composition_entry);
    return composition;
}

std::array<std::int32_t, 3> parse_expansion(const py::handle& value) {
    // All three elements are converted before any sign is checked, so a wrong length or type is
    // reported ahead of a value that is not positive. {2, 2, 1} passes and {2, 0, 1} throws.
    const std::array<std::int32_t, 3> n = parse_length3<std::int32_t>(value, kExpansionLength);
    for (std::int32_t factor : n) {
        if (factor <= 0) {
            throw std::runtime_error(kExpansionPositive);
        }
    }
    return n;
}

orv::SymmetryOperation parse_wyc_operation(const py::handle& matrix) {
    return parse_symmetry_operation(matrix, kRowCount, kColumnCount);
}

orv::SymmetryModel parse_symmetry(const py::dict& d) {
    orv::SymmetryModel symmetry;
    read_optional(d, "space_group", symmetry.space_group);
    read_optional(d, "from_spglib", symmetry.from_spglib);
    if (d.contains("wyc_operations")) {
        for (const auto& entry : as_list(d["wyc_operations"])) {
            // An operation may be a dict holding its rows under "matrix" or the bare rows
            // themselves. Only real dicts take the first path; other mapping types are read as
            // rows.
            if (py::isinstance<py::dict>(entry)) {
                py::dict e = py::reinterpret_borrow<py::dict>(entry);
                if (!e.contains("matrix")) {
                    throw std::runtime_error(kMatrixMissing);
                }
                symmetry.wyc_operations.push_back(parse_wyc_operation(e["matrix"]));
            } else {
                symmetry.wyc_operations.push_back(parse_wyc_operation(entry));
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
        // Uses the default length message of parse_vec3, so a wrong length here does not name the
        // key.
        options.abc_weights = parse_vec3(d["abc_weights"]);
    }
    read_optional(d, "chop_level", options.chop_level);
    read_optional(d, "target_cpu_time_sec", options.target_cpu_time_sec);
    read_optional(d, "strict_no_added_sites", options.strict_no_added_sites);
    read_optional(d, "skip_rg_optimization", options.skip_rg_optimization);
    read_optional(d, "skip_ewald_evaluation", options.skip_ewald_evaluation);
    // None has to be tested separately, because read_optional would try to cast it to an integer
    // and throw.
    if (d.contains("fixed_rg_find_factor") && !d["fixed_rg_find_factor"].is_none()) {
        options.fixed_rg_find_factor = d["fixed_rg_find_factor"].cast<std::int32_t>();
    }
    return options;
}

// The entries are wrapped under "values" to mirror the record, instead of forming a plain mapping
// from kind to charge.
py::dict make_charges_dict(const orv::ChargeMap& charges) {
    py::dict d;
    d["values"] = make_list(charges.values, [](const orv::ChargeEntry& entry) {
        py::dict e;
        e["kind"] = entry.kind;
        e["oxidation"] = static_cast<double>(entry.oxidation);
        return e;
    });
    return d;
}

} // namespace

// When the flag is false the factor's key is left out altogether, which differs from writing it as
// None.
py::dict make_guide_options_dict(const orv::GuideOptions& o, bool with_fixed_rg_find_factor) {
    py::dict options;
    options["n_random_seeds"] = o.n_random_seeds;
    options["shell_width"] = static_cast<double>(o.shell_width);
    options["wyc_identity_length"] = static_cast<double>(o.wyc_identity_length);
    options["abc_weights"] = make_real_list(o.abc_weights);
    options["chop_level"] = static_cast<double>(o.chop_level);
    options["target_cpu_time_sec"] = o.target_cpu_time_sec;
    options["strict_no_added_sites"] = o.strict_no_added_sites;
    options["skip_rg_optimization"] = o.skip_rg_optimization;
    options["skip_ewald_evaluation"] = o.skip_ewald_evaluation;
    if (with_fixed_rg_find_factor) {
        // Values below 1 count as unset: 4 is written as 4, while 0 becomes None. Wrapping the int
        // as py::object gives both branches a common type that can hold None.
        options["fixed_rg_find_factor"] =
            o.fixed_rg_find_factor >= 1 ? py::object(py::int_(o.fixed_rg_find_factor)) : py::none();
    }
    return options;
}

orv::GuideInput parse_guide_input(const py::dict& d) {
    orv::GuideInput input;
    input.structure = parse_structure_model(as_dict(d["structure"]));
    input.composition = parse_composition(as_dict(d["composition"]));
    input.charges = parse_charge_map(as_dict(d["charges"]));
    append_records(d["recipes"], input.recipes, parse_recipe_spec);
    if (d.contains("supercell_expansion") && !d["supercell_expansion"].is_none()) {
        // The flag, not the stored values, tells make_guide_input_dict whether an expansion was
        // given.
        input.has_supercell_expansion = true;
        input.supercell_expansion = parse_expansion(d["supercell_expansion"]);
    }
    if (d.contains("symmetry")) {
        input.symmetry = parse_symmetry(as_dict(d["symmetry"]));
    }
    if (d.contains("options")) {
        input.options = parse_guide_options(as_dict(d["options"]));
    }
    // Runs on the complete record, so missing keys and failed conversions surface before anything
    // this check raises.
    orv::require_finite_guide_input(input);
    return input;
}

py::dict make_guide_input_dict(const orv::GuideInput& input) {
    py::dict d;
    d["structure"] = make_structure_dict(input.structure);

    py::dict composition;
    composition["entries"] = make_composition_list(input.composition.entries);
    composition["n_target_sites"] = input.composition.n_target_sites;
    composition["number_fixed_at"] = input.composition.number_fixed_at;
    d["composition"] = std::move(composition);

    d["charges"] = make_charges_dict(input.charges);
    d["recipes"] = make_list(input.recipes, make_recipe_spec_dict);

    py::dict symmetry;
    symmetry["space_group"] = input.symmetry.space_group;
    symmetry["wyc_operations"] = make_symmetry_operations_list(input.symmetry.wyc_operations);
    symmetry["from_spglib"] = input.symmetry.from_spglib;
    d["symmetry"] = std::move(symmetry);

    // Passing true keeps the factor's key in the dict even when no factor is set.
    d["options"] = make_guide_options_dict(input.options, true);

    if (input.has_supercell_expansion) {
        // Casting a std::array needs the pybind11/stl.h include above and yields a new Python list
        // of three ints, a form parse_expansion accepts.
        d["supercell_expansion"] = py::cast(input.supercell_expansion);
    } else {
        d["supercell_expansion"] = py::none();
    }
    return d;
}

} // namespace orvpy
