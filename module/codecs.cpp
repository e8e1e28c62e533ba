/*
 * Translates between Python dicts and the core's model records, in both directions, for the
 * binding functions. Larger readers are built from smaller ones: a ready model from its lattice,
 * atoms and recipes, a structure from its lattice and sites. The writers mirror this and narrow
 * reals to double. Everything here touches Python objects, so it has to run with the interpreter
 * lock held. A key fetched through the require functions fails with a message naming it, while a
 * key indexed directly raises KeyError.
 */
#include "module/codecs.hpp"

#include <stdexcept>
#include <vector>

#include <pybind11/stl.h>

#include "model/input_checks.hpp"

namespace orvpy {

namespace ss = orv::solve_steps;

namespace {

// The one failure text every required-key reader reports.
void check_required(const py::dict& d, const char* key) {
    if (!d.contains(key)) {
        throw std::runtime_error(std::string("Missing required key: ") + key);
    }
}

// "from_kind" takes precedence over "from" wherever a recipe names its replaced kind.
std::string read_from_kind(const py::dict& d) {
    // With both keys present "from_kind" is used and "from" is not looked at; with neither, the
    // error names "from".
    if (d.contains("from_kind")) {
        return d["from_kind"].cast<std::string>();
    }
    return require_string(d, "from");
}

// In exact mode the new kind must be under "to". Otherwise "kind" serves as a fallback, and "to"
// wins when both are there.
orv::RecipeModification parse_modification(const py::dict& m, RecipeKeys keys) {
    orv::RecipeModification row;
    if (keys == RecipeKeys::exact) {
        row.to = require_string(m, "to");
    } else {
        row.to = m.contains("to") ? m["to"].cast<std::string>()
                                  : py::object(m["kind"]).cast<std::string>();
    }
    row.oxidation = require_long_double(m, "oxidation");
    row.count = require_int(m, "count");
    return row;
}

// Structure sites and ready atoms share the five keys; only their order differs.
template <typename Site> py::dict make_site_dict(const Site& site, SiteKeyOrder order) {
    // The order decides where oxidation goes: kind, oxidation, x, y, z or kind, x, y, z,
    // oxidation. Callers see the difference because a Python dict keeps insertion order.
    py::dict s;
    s["kind"] = site.kind;
    if (order == SiteKeyOrder::oxidation_after_kind) {
        s["oxidation"] = static_cast<double>(site.oxidation);
    }
    s["x"] = static_cast<double>(site.x);
    s["y"] = static_cast<double>(site.y);
    s["z"] = static_cast<double>(site.z);
    if (order == SiteKeyOrder::oxidation_last) {
        s["oxidation"] = static_cast<double>(site.oxidation);
    }
    return s;
}

py::dict make_ready_recipe_dict(const orv::ReadyRecipe& recipe) {
    py::dict r;
    r["from"] = recipe.from;
    r["oxidation"] = static_cast<double>(recipe.oxidation);
    r["random_pickup"] = recipe.random_pickup;
    r["random_pickup_trial"] = recipe.random_pickup_trial;
    r["modifications"] = make_modification_list(recipe.modifications, "count");
    return r;
}

} // namespace

// A key that is present but holds a value of the wrong type, None included, passes the check and
// fails in the cast with a different error.
std::string require_string(const py::dict& d, const char* key) {
    check_required(d, key);
    return d[key].cast<std::string>();
}

// Python integers are accepted as well as floats, so an oxidation may be written as 2 or 2.0.
orv::Real require_long_double(const py::dict& d, const char* key) {
    check_required(d, key);
    return d[key].cast<orv::Real>();
}

// The cast takes no floats and nothing outside 32 bits: 2.0 and 3000000000 both raise an error and
// are not rounded or wrapped.
std::int32_t require_int(const py::dict& d, const char* key) {
    check_required(d, key);
    return d[key].cast<std::int32_t>();
}

// A real dict is shared, not copied. Another mapping, or an iterable of key and value pairs, is
// turned into a new dict, and anything else raises a Python error.
py::dict as_dict(const py::handle& value) {
    return py::dict(py::reinterpret_borrow<py::object>(value));
}

// Works like as_dict: a list is shared, while a tuple or other iterable is copied into a new list.
py::list as_list(const py::handle& value) {
    return py::list(py::reinterpret_borrow<py::object>(value));
}

// Unlike as_list this converts nothing: a set or a generator is no sequence and raises TypeError.
py::sequence as_sequence(const py::handle& value) {
    return py::sequence{py::reinterpret_borrow<py::object>(value)};
}

std::array<orv::Real, 3> parse_vec3(const py::handle& value, const char* length_message) {
    return parse_length3<orv::Real>(value, length_message);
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
    d["a"] = make_real_list(lattice.a);
    d["b"] = make_real_list(lattice.b);
    d["c"] = make_real_list(lattice.c);
    return d;
}

// Oxidation is optional here and keeps the record's default when absent, whereas the atoms of a
// ready model must state theirs.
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
    // The reads run in a fixed order, so when several fields are bad the first one in this order
    // is reported.
    structure.lattice = parse_lattice(as_dict(d["lattice"]));
    read_optional(d, "fractional_coordinates", structure.fractional_coordinates);
    append_records(d["sites"], structure.sites, parse_site);
    // Once the read order has had its say: a number that is not finite names its field.
    orv::require_finite_structure(structure);
    return structure;
}

py::dict make_structure_dict(const orv::StructureModel& structure, SiteKeyOrder order) {
    py::dict d;
    d["title"] = structure.title;
    d["lattice"] = make_lattice_dict(structure.lattice);
    // The requested key order is handed down to each site; the outer keys stay the same for both
    // orders.
    d["sites"] = make_list(structure.sites, [order](const orv::StructureSite& site) {
        return make_site_dict(site, order);
    });
    d["fractional_coordinates"] = structure.fractional_coordinates;
    return d;
}

orv::CompositionEntry parse_composition_entry(const py::dict& d) {
    orv::CompositionEntry entry;
    entry.kind = require_string(d, "kind");
    entry.count = require_int(d, "count");
    return entry;
}

// The result is a list and not a dict keyed by kind, so the order of the entries and any repeated
// kind survive.
py::list make_composition_list(const std::vector<orv::CompositionEntry>& entries) {
    return make_list(entries, [](const orv::CompositionEntry& entry) {
        py::dict e;
        e["kind"] = entry.kind;
        e["count"] = entry.count;
        return e;
    });
}

orv::ReadyRecipe parse_ready_recipe(const py::dict& d, RecipeKeys keys) {
    orv::ReadyRecipe recipe;
    recipe.from = keys == RecipeKeys::exact ? require_string(d, "from") : read_from_kind(d);
    recipe.oxidation = require_long_double(d, "oxidation");
    recipe.random_pickup = require_int(d, "random_pickup");
    recipe.random_pickup_trial = require_int(d, "random_pickup_trial");
    for (const auto& entry : as_list(d["modifications"])) {
        // The mode is passed on, so a recipe is read strictly or leniently as a whole, its
        // modifications included.
        recipe.modifications.push_back(parse_modification(as_dict(entry), keys));
    }
    return recipe;
}

// The name of the count key is left to the caller; ready recipes use "count", which is also what
// parse_modification reads.
py::list make_modification_list(const std::vector<orv::RecipeModification>& rows,
                                const char* count_key) {
    return make_list(rows, [count_key](const orv::RecipeModification& row) {
        py::dict m;
        m["to"] = row.to;
        m["oxidation"] = static_cast<double>(row.oxidation);
        m[count_key] = row.count;
        return m;
    });
}

// Reads a complete ready model. Only chop_level and poscar_species_counts may be missing: the
// first then keeps its default and the second stays as the new record has it. The remaining fields
// raise an error when absent.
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
        append_records(d["poscar_species_counts"], model.poscar_species_counts,
                       parse_composition_entry);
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
        // Recipes inside a model may use "from_kind" and "kind", unlike those given alone to the
        // candidate decoders.
        model.recipes.push_back(parse_ready_recipe(as_dict(entry), RecipeKeys::with_alternatives));
    }
    // Runs last because it takes the whole model, with the atoms and recipes already filled in.
    orv::require_finite_ready_model(model);
    return model;
}

// Writes all the keys that parse_ready_model requires, so the dict can be handed back to the
// functions that take a ready model. Reals pass through double on the way, so digits beyond that
// precision do not survive the trip.
py::dict make_ready_dict(const orv::ReadyModel& model) {
    py::dict d;
    d["lattice"] = make_lattice_dict(model.lattice);
    d["atoms"] = make_list(model.atoms, [](const orv::ReadyAtom& atom) {
        return make_site_dict(atom, SiteKeyOrder::oxidation_after_kind);
    });
    d["poscar_species_counts"] = make_composition_list(model.poscar_species_counts);
    d["supercell_expansion"] = py::cast(model.supercell_expansion);
    d["rg_find_factor"] = model.rg_find_factor;
    d["chop_level"] = static_cast<double>(model.chop_level);
    d["output_prefix"] = model.output_prefix;
    d["recipes"] = make_list(model.recipes, make_ready_recipe_dict);
    return d;
}

// No key is required: an empty dict gives a table with its default values. The names match those
// that make_energy_table_dict writes.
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

py::dict make_cache_stats_dict(const ss::CacheStats& stats, CacheStatsKeys keys) {
    const bool all = keys == CacheStatsKeys::all;
    py::dict d;
    d["full_evaluations"] = stats.full_evaluations;
    d["diff_evaluations"] = stats.diff_evaluations;
    d["real_cache_evaluations"] = stats.real_cache_evaluations;
    // The two optional counters are tested in place and not appended at the end, so the remaining
    // keys keep the same relative order in both variants.
    if (all) {
        d["real_incremental_updates"] = stats.real_incremental_updates;
    }
    d["point_cache_evaluations"] = stats.point_cache_evaluations;
    if (all) {
        d["point_incremental_updates"] = stats.point_incremental_updates;
    }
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
    d["assigned_counts"] = make_composition_list(entry.assigned_counts);
    // The job size goes out as an integer and as a float. The integer stays exact in Python, while
    // a double holds whole numbers exactly only up to 2^53: 9007199254740993 would come out as
    // 9007199254740992.
    d["jobsize_u64"] = entry.jobsize_u64;
    d["jobsize_ld"] = static_cast<double>(entry.jobsize_ld);
    d["jobsize_saturated"] = entry.jobsize_saturated;
    d["first_candidate_indices"] = py::cast(entry.first_candidate_indices);
    d["first_candidate_labels"] = py::cast(entry.first_candidate_labels);
    d["candidate_count_log10"] = static_cast<double>(entry.candidate_count_log10);
    return d;
}

// Expects the entries as a list under "values". Their order is kept and a repeated kind is not
// merged, so both reach the core as given.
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
    // Here "to" is a list of kinds, unlike the single string in a modification. A bare string such
    // as "Na" is refused by the cast and not split into letters.
    spec.to = d["to"].cast<std::vector<std::string>>();
    return spec;
}

py::dict make_recipe_spec_dict(const orv::RecipeSpec& spec) {
    py::dict r;
    r["from"] = spec.from;
    r["to"] = py::cast(spec.to);
    return r;
}

// The caller supplies both messages, so an error can speak of that caller's own input.
orv::SymmetryOperation parse_symmetry_operation(const py::handle& matrix,
                                                const char* row_count_message,
                                                const char* column_count_message) {
    py::sequence rows = as_sequence(matrix);
    // The shape must be exactly 3 rows of 4 numbers. Surplus rows or columns raise an error, in
    // contrast to supercell_expansion, where they are ignored.
    if (rows.size() != 3) {
        throw std::runtime_error(row_count_message);
    }
    orv::SymmetryOperation op;
    for (std::size_t r = 0; r < 3; ++r) {
        py::sequence row = as_sequence(rows[r]);
        if (row.size() != 4) {
            throw std::runtime_error(column_count_message);
        }
        for (std::size_t c = 0; c < 4; ++c) {
            op.m[r][c] = row[c].cast<orv::Real>();
        }
    }
    return op;
}

py::list make_symmetry_operation_rows(const orv::SymmetryOperation& operation) {
    // The length is spelled out because a function template passed as an argument cannot have it
    // deduced. The result is 3 lists of 4 floats, the shape that parse_symmetry_operation accepts.
    return make_list(operation.m, make_real_list<4>);
}

py::list make_symmetry_operations_list(const std::vector<orv::SymmetryOperation>& operations) {
    return make_list(operations, make_symmetry_operation_rows);
}

} // namespace orvpy
