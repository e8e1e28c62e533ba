#include "module/codecs.hpp"

#include <stdexcept>
#include <vector>

#include <pybind11/stl.h>

namespace orvpy {

namespace {

// The one failure text every required-key reader reports.
void check_required(const py::dict& d, const char* key) {
    if (!d.contains(key)) {
        throw std::runtime_error(std::string("Missing required key: ") + key);
    }
}

py::list vec3_list(const std::array<orv::Real, 3>& v) {
    py::list out;
    for (orv::Real component : v) {
        out.append(static_cast<double>(component));
    }
    return out;
}

// "from_kind" takes precedence over "from" wherever a recipe names its replaced kind.
std::string read_from_kind(const py::dict& d) {
    if (d.contains("from_kind")) {
        return d["from_kind"].cast<std::string>();
    }
    return require_string(d, "from");
}

} // namespace

std::string require_string(const py::dict& d, const char* key) {
    check_required(d, key);
    return d[key].cast<std::string>();
}

orv::Real require_long_double(const py::dict& d, const char* key) {
    check_required(d, key);
    return d[key].cast<orv::Real>();
}

std::int32_t require_int(const py::dict& d, const char* key) {
    check_required(d, key);
    return d[key].cast<std::int32_t>();
}

py::dict as_dict(const py::handle& value) {
    return py::dict(py::reinterpret_borrow<py::object>(value));
}

py::list as_list(const py::handle& value) {
    return py::list(py::reinterpret_borrow<py::object>(value));
}

std::array<orv::Real, 3> parse_vec3(const py::handle& value) {
    py::sequence seq{py::reinterpret_borrow<py::object>(value)};
    if (seq.size() != 3) {
        throw std::runtime_error("Expected length-3 sequence");
    }
    return {seq[0].cast<orv::Real>(), seq[1].cast<orv::Real>(), seq[2].cast<orv::Real>()};
}

orv::Lattice parse_lattice(const py::dict& d) {
    orv::Lattice lattice;
    lattice.a = parse_vec3(d["a"]);
    lattice.b = parse_vec3(d["b"]);
    lattice.c = parse_vec3(d["c"]);
    return lattice;
}

py::dict make_lattice_dict(const orv::Lattice& lattice) {
    py::dict d;
    d["a"] = vec3_list(lattice.a);
    d["b"] = vec3_list(lattice.b);
    d["c"] = vec3_list(lattice.c);
    return d;
}

orv::StructureSite parse_site(const py::dict& d) {
    orv::StructureSite site;
    site.kind = require_string(d, "kind");
    site.x = require_long_double(d, "x");
    site.y = require_long_double(d, "y");
    site.z = require_long_double(d, "z");
    read_optional(d, "oxidation", site.oxidation);
    return site;
}

orv::StructureModel parse_structure_model(const py::dict& d) {
    orv::StructureModel structure;
    structure.title = require_string(d, "title");
    structure.lattice = parse_lattice(as_dict(d["lattice"]));
    read_optional(d, "fractional_coordinates", structure.fractional_coordinates);
    for (const auto& entry : as_list(d["sites"])) {
        structure.sites.push_back(parse_site(as_dict(entry)));
    }
    return structure;
}

py::dict make_structure_dict(const orv::StructureModel& structure) {
    py::dict d;
    d["title"] = structure.title;
    d["lattice"] = make_lattice_dict(structure.lattice);
    py::list sites;
    for (const auto& site : structure.sites) {
        py::dict s;
        s["kind"] = site.kind;
        s["x"] = static_cast<double>(site.x);
        s["y"] = static_cast<double>(site.y);
        s["z"] = static_cast<double>(site.z);
        s["oxidation"] = static_cast<double>(site.oxidation);
        sites.append(std::move(s));
    }
    d["sites"] = std::move(sites);
    d["fractional_coordinates"] = structure.fractional_coordinates;
    return d;
}

orv::ReadyModel parse_ready_model(const py::dict& d) {
    orv::ReadyModel model;
    model.lattice = parse_lattice(as_dict(d["lattice"]));
    // Each multiplier is fetched on its own: extra elements are ignored, missing ones raise
    // IndexError from the sequence itself.
    for (std::size_t axis = 0; axis < 3; ++axis) {
        py::sequence expansion{py::object(d["supercell_expansion"])};
        model.supercell_expansion[axis] = expansion[axis].cast<std::int32_t>();
    }
    model.rg_find_factor = require_int(d, "rg_find_factor");
    read_optional(d, "chop_level", model.chop_level);
    model.output_prefix = require_string(d, "output_prefix");
    if (d.contains("poscar_species_counts")) {
        for (const auto& entry : as_list(d["poscar_species_counts"])) {
            py::dict e = as_dict(entry);
            orv::CompositionEntry species;
            species.kind = require_string(e, "kind");
            species.count = require_int(e, "count");
            model.poscar_species_counts.push_back(std::move(species));
        }
    }
    for (const auto& entry : as_list(d["atoms"])) {
        py::dict a = as_dict(entry);
        orv::ReadyAtom atom;
        atom.kind = require_string(a, "kind");
        atom.oxidation = require_long_double(a, "oxidation");
        atom.x = require_long_double(a, "x");
        atom.y = require_long_double(a, "y");
        atom.z = require_long_double(a, "z");
        model.atoms.push_back(std::move(atom));
    }
    for (const auto& entry : as_list(d["recipes"])) {
        py::dict r = as_dict(entry);
        orv::ReadyRecipe recipe;
        recipe.from = read_from_kind(r);
        recipe.oxidation = require_long_double(r, "oxidation");
        recipe.random_pickup = require_int(r, "random_pickup");
        recipe.random_pickup_trial = require_int(r, "random_pickup_trial");
        for (const auto& row_entry : as_list(r["modifications"])) {
            py::dict m = as_dict(row_entry);
            orv::RecipeModification row;
            row.to = m.contains("to") ? m["to"].cast<std::string>()
                                      : py::object(m["kind"]).cast<std::string>();
            row.oxidation = require_long_double(m, "oxidation");
            row.count = require_int(m, "count");
            recipe.modifications.push_back(std::move(row));
        }
        model.recipes.push_back(std::move(recipe));
    }
    return model;
}

py::dict make_ready_dict(const orv::ReadyModel& model) {
    py::dict d;
    d["lattice"] = make_lattice_dict(model.lattice);
    py::list atoms;
    for (const auto& atom : model.atoms) {
        py::dict a;
        a["kind"] = atom.kind;
        a["oxidation"] = static_cast<double>(atom.oxidation);
        a["x"] = static_cast<double>(atom.x);
        a["y"] = static_cast<double>(atom.y);
        a["z"] = static_cast<double>(atom.z);
        atoms.append(std::move(a));
    }
    d["atoms"] = std::move(atoms);
    py::list species;
    for (const auto& entry : model.poscar_species_counts) {
        py::dict e;
        e["kind"] = entry.kind;
        e["count"] = entry.count;
        species.append(std::move(e));
    }
    d["poscar_species_counts"] = std::move(species);
    py::list expansion;
    for (std::int32_t factor : model.supercell_expansion) {
        expansion.append(factor);
    }
    d["supercell_expansion"] = std::move(expansion);
    d["rg_find_factor"] = model.rg_find_factor;
    d["chop_level"] = static_cast<double>(model.chop_level);
    d["output_prefix"] = model.output_prefix;
    py::list recipes;
    for (const auto& recipe : model.recipes) {
        py::dict r;
        r["from"] = recipe.from;
        r["oxidation"] = static_cast<double>(recipe.oxidation);
        r["random_pickup"] = recipe.random_pickup;
        r["random_pickup_trial"] = recipe.random_pickup_trial;
        py::list rows;
        for (const auto& row : recipe.modifications) {
            py::dict m;
            m["to"] = row.to;
            m["oxidation"] = static_cast<double>(row.oxidation);
            m["count"] = row.count;
            rows.append(std::move(m));
        }
        r["modifications"] = std::move(rows);
        recipes.append(std::move(r));
    }
    d["recipes"] = std::move(recipes);
    return d;
}

orv::EnergyTableStats parse_energy_table(const py::dict& d) {
    orv::EnergyTableStats table;
    read_optional(d, "count", table.count);
    read_optional(d, "sum_e", table.sum_e);
    read_optional(d, "sum_e2", table.sum_e2);
    read_optional(d, "min_e", table.min_e);
    read_optional(d, "max_e", table.max_e);
    return table;
}

py::dict make_energy_table_dict(const orv::EnergyTableStats& table) {
    py::dict d;
    d["count"] = table.count;
    d["sum_e"] = static_cast<double>(table.sum_e);
    d["sum_e2"] = static_cast<double>(table.sum_e2);
    d["min_e"] = static_cast<double>(table.min_e);
    d["max_e"] = static_cast<double>(table.max_e);
    return d;
}

py::dict make_cache_stats_dict(const orv::solve_steps::CacheStats& stats) {
    py::dict d;
    d["full_evaluations"] = stats.full_evaluations;
    d["diff_evaluations"] = stats.diff_evaluations;
    d["real_cache_evaluations"] = stats.real_cache_evaluations;
    d["real_incremental_updates"] = stats.real_incremental_updates;
    d["point_cache_evaluations"] = stats.point_cache_evaluations;
    d["point_incremental_updates"] = stats.point_incremental_updates;
    d["recip_cache_evaluations"] = stats.recip_cache_evaluations;
    d["recip_state_rebuilds"] = stats.recip_state_rebuilds;
    d["recip_incremental_updates"] = stats.recip_incremental_updates;
    d["recip_fallback_evaluations"] = stats.recip_fallback_evaluations;
    d["diff_cache_enabled"] = stats.diff_cache_enabled;
    d["real_pair_terms"] = stats.real_pair_terms;
    d["recip_kpoint_terms"] = stats.recip_kpoint_terms;
    return d;
}

py::dict make_search_space_entry_dict(const orv::RecipeSearchSummary& entry) {
    py::dict d;
    d["from"] = entry.from;
    d["random_pickup"] = entry.random_pickup;
    d["random_pickup_trial"] = entry.random_pickup_trial;
    d["unchanged_count"] = entry.unchanged_count;
    py::list assigned;
    for (const auto& count : entry.assigned_counts) {
        py::dict c;
        c["kind"] = count.kind;
        c["count"] = count.count;
        assigned.append(std::move(c));
    }
    d["assigned_counts"] = std::move(assigned);
    d["jobsize_u64"] = entry.jobsize_u64;
    d["jobsize_ld"] = static_cast<double>(entry.jobsize_ld);
    d["jobsize_saturated"] = entry.jobsize_saturated;
    d["first_candidate_indices"] = py::cast(entry.first_candidate_indices);
    d["first_candidate_labels"] = py::cast(entry.first_candidate_labels);
    d["candidate_count_log10"] = static_cast<double>(entry.candidate_count_log10);
    return d;
}

orv::ChargeMap parse_charge_map(const py::dict& d) {
    orv::ChargeMap charges;
    for (const auto& entry : as_list(d["values"])) {
        py::dict e = as_dict(entry);
        orv::ChargeEntry charge;
        charge.kind = require_string(e, "kind");
        charge.oxidation = require_long_double(e, "oxidation");
        charges.values.push_back(std::move(charge));
    }
    return charges;
}

orv::RecipeSpec parse_recipe_spec(const py::dict& d) {
    orv::RecipeSpec spec;
    spec.from = read_from_kind(d);
    check_required(d, "to");
    spec.to = d["to"].cast<std::vector<std::string>>();
    return spec;
}

} // namespace orvpy
