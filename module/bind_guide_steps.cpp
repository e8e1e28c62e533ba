/*
 * Exposes three separate guide steps to Python: growing a supercell, allocating recipes and adding
 * ions. Each one parses its arguments into C++ records before computing, so input the parsers
 * refuse raises before any work is done, and each packs its result into a dict. The expansion and
 * the ion step run through call_unlocked with a cancel callback and convert their logs with signal
 * checks in between; the allocation is a plain call.
 */
#include <array>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "guide/add_ions.hpp"
#include "guide/recipe_allocation.hpp"
#include "guide/supercell_expansion.hpp"
#include "module/bindings.hpp"
#include "module/codecs.hpp"
#include "module/unlocked_call.hpp"

namespace orvpy {

namespace {

namespace gs = orv::guide_steps;

// These texts are handed to the shared parsers as the wording for a wrong shape, so a caller
// learns which argument was at fault.
const char* const kPositionLength = "Each existing fractional position must be a length-3 sequence";
const char* const kOperationRows = "Each WYC operation must have exactly 3 rows";
const char* const kOperationColumns = "Each WYC operation row must have exactly 4 columns";

gs::PrimitiveCellIon parse_primitive_cellion(const py::dict& d) {
    gs::PrimitiveCellIon ion;
    // An ion needs its kind and its count n, while oxidation is optional.
    ion.kind = require_string(d, "kind");
    ion.n = require_int(d, "n");
    read_optional(d, "oxidation", ion.oxidation);
    return ion;
}

gs::AddIonsOptions parse_add_ions_options(const py::dict& d) {
    gs::AddIonsOptions options;
    read_optional(d, "shell_width", options.shell_width);
    read_optional(d, "wyc_identity_length", options.wyc_identity_length);
    // The weights are parsed as a whole vector, so a caller who gives them must give all three;
    // without the key the default weights stand.
    if (d.contains("abc_weights")) {
        options.abc_weights = parse_vec3(d["abc_weights"]);
    }
    read_optional(d, "n_random_seeds", options.n_random_seeds);
    read_optional(d, "random_seed", options.random_seed);
    return options;
}

py::dict make_cellion_dict(const gs::CellIonAllocation& row) {
    py::dict d;
    d["kind"] = row.kind;
    d["n_primitive"] = row.n_primitive;
    d["oxidation"] = static_cast<double>(row.oxidation);
    d["need"] = row.need;
    d["delta_need"] = row.delta_need;
    d["skipped_in_other_recipe"] = row.skipped_in_other_recipe;
    d["has_recipe"] = row.has_recipe;
    return d;
}

py::dict make_final_recipe_dict(const gs::FinalRecipe& recipe) {
    py::dict d;
    // The word from is reserved in Python, so callers can reach this entry by item access but
    // cannot pass it on as a literal keyword argument.
    d["from"] = recipe.from;
    d["oxidation"] = static_cast<double>(recipe.oxidation);
    d["random_pickup"] = recipe.random_pickup;
    d["random_pickup_trial"] = recipe.random_pickup_trial;
    d["vac"] = recipe.vac;
    d["modifications"] = make_modification_list(recipe.modifications, "number");
    return d;
}

// Millions of log lines take seconds to become Python strings: Ctrl-C is asked between.
py::list make_log_list(const std::vector<std::string>& lines) {
    py::list log;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The test also holds at index 0, so a log that is not empty gets at least one check;
        // 200000 lines get four, at 0, 65536, 131072 and 196608.
        if (i % 65536 == 0 && PyErr_CheckSignals() != 0) {
            // PyErr_CheckSignals has already set the Python exception at this point, and
            // error_already_set takes it over; the partly filled list is released as the stack
            // unwinds.
            throw py::error_already_set();
        }
        log.append(py::str(lines[i]));
    }
    return log;
}

} // namespace

py::dict compute_supercell_expansion(const py::dict& lattice, std::int32_t n_atom_config,
                                     std::int32_t n_target_sites) {
    const orv::Lattice cell = parse_lattice(lattice);
    // Made before call_unlocked and captured by the lambda, so the growth loop can be stopped from
    // Python.
    const auto cancel = make_python_cancel_callback();
    // A zero or tiny vector grows one axis alone, a log line a step: millions of them to free.
    return call_unlocked(
        [&] {
            return gs::compute_supercell_expansion(cell, n_atom_config, n_target_sites, cancel);
        },
        [](const gs::SupercellExpansionResult& result) {
            py::dict d;
            d["expansion"] = py::cast(result.expansion);
            d["expanded_n_atom_config"] = result.expanded_n_atom_config;
            d["log"] = make_log_list(result.log);
            return d;
        });
}

py::dict compute_recipe_allocation(const py::list& primitive_cellions,
                                   const py::list& target_counts, std::int32_t supercell_exp,
                                   bool strict_no_added_sites, const py::list& recipes,
                                   const py::dict& charges) {
    std::vector<gs::PrimitiveCellIon> ions;
    for (const auto& item : primitive_cellions) {
        ions.push_back(parse_primitive_cellion(as_dict(item)));
    }
    std::vector<orv::CompositionEntry> targets;
    for (const auto& item : target_counts) {
        targets.push_back(parse_composition_entry(as_dict(item)));
    }
    std::vector<orv::RecipeSpec> specs;
    for (const auto& item : recipes) {
        specs.push_back(parse_recipe_spec(as_dict(item)));
    }
    const orv::ChargeMap charge_map = parse_charge_map(charges);
    // Called directly rather than through call_unlocked, and without a cancel callback, so Python
    // code on this thread resumes only once the allocation is complete.
    const auto result = gs::compute_recipe_allocation(ions, targets, supercell_exp,
                                                      strict_no_added_sites, specs, charge_map);
    py::dict d;
    d["cellions"] = make_list(result.cellions, make_cellion_dict);
    d["final_recipes"] = make_list(result.final_recipes, make_final_recipe_dict);
    d["need_wyc"] = result.need_wyc;
    d["log"] = py::cast(result.log);
    return d;
}

py::dict compute_add_ions(const py::dict& lattice, const py::list& existing_fractional,
                          const py::list& wyc_operations, std::int32_t n_to_add,
                          const py::dict& options) {
    const orv::Lattice cell = parse_lattice(lattice);
    std::vector<std::array<orv::Real, 3>> existing;
    for (const auto& item : existing_fractional) {
        // Positions keep the order of the Python list, and one that is not of length 3 raises with
        // the message above.
        existing.push_back(parse_vec3(item, kPositionLength));
    }
    std::vector<orv::SymmetryOperation> operations;
    for (const auto& item : wyc_operations) {
        // Each operation is a 3 x 4 table, and rows and columns have their own message so that the
        // two mistakes can be told apart.
        operations.push_back(parse_symmetry_operation(item, kOperationRows, kOperationColumns));
    }
    const gs::AddIonsOptions parsed = parse_add_ions_options(options);
    const auto cancel = make_python_cancel_callback();
    return call_unlocked(
        [&] { return gs::compute_add_ions(cell, existing, operations, n_to_add, parsed, cancel); },
        [](const gs::AddIonsResult& result) {
            py::dict d;
            d["added_sites"] = make_list(result.added_sites, [](const auto& site) {
                py::dict s;
                s["fractional"] = make_real_list(site.fractional);
                s["cartesian"] = make_real_list(site.cartesian);
                return s;
            });
            // The size 3 is spelled out because a bare template name passed as an argument gives
            // the compiler nothing to deduce it from.
            d["chosen_random_seeds"] = make_list(result.chosen_random_seeds, make_real_list<3>);
            d["neighbor_distance_max"] = static_cast<double>(result.neighbor_distance_max);
            d["log"] = make_log_list(result.log);
            return d;
        });
}

} // namespace orvpy
