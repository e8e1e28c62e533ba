#include <stdexcept>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "guide/add_ions.hpp"
#include "guide/recipe_allocation.hpp"
#include "guide/supercell_expansion.hpp"
#include "module/bindings.hpp"
#include "module/codecs.hpp"

namespace orvpy {

namespace {

namespace gs = orv::guide_steps;

const char* const kPositionLength = "Each existing fractional position must be a length-3 sequence";
const char* const kOperationRows = "Each WYC operation must have exactly 3 rows";
const char* const kOperationColumns = "Each WYC operation row must have exactly 4 columns";

py::sequence as_sequence(const py::handle& value) {
    return py::sequence{py::reinterpret_borrow<py::object>(value)};
}

py::list real_list(const std::array<orv::Real, 3>& v) {
    py::list out;
    for (orv::Real x : v) {
        out.append(static_cast<double>(x));
    }
    return out;
}

gs::PrimitiveCellIon parse_primitive_cellion(const py::dict& d) {
    gs::PrimitiveCellIon ion;
    ion.kind = require_string(d, "kind");
    ion.n = require_int(d, "n");
    read_optional(d, "oxidation", ion.oxidation);
    return ion;
}

std::array<orv::Real, 3> parse_position(const py::handle& item) {
    py::sequence seq = as_sequence(item);
    if (seq.size() != 3) {
        throw std::runtime_error(kPositionLength);
    }
    return {seq[0].cast<orv::Real>(), seq[1].cast<orv::Real>(), seq[2].cast<orv::Real>()};
}

orv::SymmetryOperation parse_operation(const py::handle& item) {
    py::sequence rows = as_sequence(item);
    if (rows.size() != 3) {
        throw std::runtime_error(kOperationRows);
    }
    orv::SymmetryOperation op;
    for (std::size_t r = 0; r < 3; ++r) {
        py::sequence row = as_sequence(rows[r]);
        if (row.size() != 4) {
            throw std::runtime_error(kOperationColumns);
        }
        for (std::size_t c = 0; c < 4; ++c) {
            op.m[r][c] = row[c].cast<orv::Real>();
        }
    }
    return op;
}

gs::AddIonsOptions parse_add_ions_options(const py::dict& d) {
    gs::AddIonsOptions options;
    read_optional(d, "shell_width", options.shell_width);
    read_optional(d, "wyc_identity_length", options.wyc_identity_length);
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
    d["from"] = recipe.from;
    d["oxidation"] = static_cast<double>(recipe.oxidation);
    d["random_pickup"] = recipe.random_pickup;
    d["random_pickup_trial"] = recipe.random_pickup_trial;
    d["vac"] = recipe.vac;
    py::list modifications;
    for (const auto& m : recipe.modifications) {
        py::dict row;
        row["to"] = m.to;
        row["oxidation"] = static_cast<double>(m.oxidation);
        row["number"] = m.count;
        modifications.append(std::move(row));
    }
    d["modifications"] = std::move(modifications);
    return d;
}

} // namespace

py::dict compute_supercell_expansion(const py::dict& lattice, std::int32_t n_atom_config,
                                     std::int32_t n_target_sites) {
    const auto result =
        gs::compute_supercell_expansion(parse_lattice(lattice), n_atom_config, n_target_sites);
    py::dict d;
    d["expansion"] = py::cast(result.expansion);
    d["expanded_n_atom_config"] = result.expanded_n_atom_config;
    d["log"] = py::cast(result.log);
    return d;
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
        py::dict e = as_dict(item);
        orv::CompositionEntry entry;
        entry.kind = require_string(e, "kind");
        entry.count = require_int(e, "count");
        targets.push_back(std::move(entry));
    }
    std::vector<orv::RecipeSpec> specs;
    for (const auto& item : recipes) {
        specs.push_back(parse_recipe_spec(as_dict(item)));
    }
    const orv::ChargeMap charge_map = parse_charge_map(charges);
    const auto result = gs::compute_recipe_allocation(ions, targets, supercell_exp,
                                                      strict_no_added_sites, specs, charge_map);
    py::dict d;
    py::list cellions;
    for (const auto& row : result.cellions) {
        cellions.append(make_cellion_dict(row));
    }
    d["cellions"] = std::move(cellions);
    py::list finals;
    for (const auto& recipe : result.final_recipes) {
        finals.append(make_final_recipe_dict(recipe));
    }
    d["final_recipes"] = std::move(finals);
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
        existing.push_back(parse_position(item));
    }
    std::vector<orv::SymmetryOperation> operations;
    for (const auto& item : wyc_operations) {
        operations.push_back(parse_operation(item));
    }
    const gs::AddIonsOptions parsed = parse_add_ions_options(options);
    const auto result = gs::compute_add_ions(cell, existing, operations, n_to_add, parsed);
    py::dict d;
    py::list sites;
    for (const auto& site : result.added_sites) {
        py::dict s;
        s["fractional"] = real_list(site.fractional);
        s["cartesian"] = real_list(site.cartesian);
        sites.append(std::move(s));
    }
    d["added_sites"] = std::move(sites);
    py::list seeds;
    for (const auto& seed : result.chosen_random_seeds) {
        seeds.append(real_list(seed));
    }
    d["chosen_random_seeds"] = std::move(seeds);
    d["neighbor_distance_max"] = static_cast<double>(result.neighbor_distance_max);
    d["log"] = py::cast(result.log);
    return d;
}

} // namespace orvpy
