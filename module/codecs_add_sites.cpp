/*
 * Converts an add-sites Monte Carlo specification between C++ records and nested Python dicts,
 * with one helper per level in each direction: the spec, its added kinds, and each kind's neighbor
 * rules. Both directions use the same key names, so a dict made by the writer can be read back by
 * the parser. The writer takes the whole file record because two of its values sit beside the
 * spec, not inside it. The parser fills a bare spec from required keys alone.
 */
#include "module/codecs_add_sites.hpp"

#include "module/codecs.hpp"

namespace orvpy {

namespace ss = orv::solve_steps;

namespace {

py::dict make_neighbor_kind_dict(const ss::NeighborKind& rule) {
    py::dict d;
    d["kind"] = rule.kind;
    // A Python float is a double, so any precision beyond that ends here and a rule read back
    // holds the rounded values.
    d["doxidation"] = static_cast<double>(rule.doxidation);
    d["dist_min"] = static_cast<double>(rule.dist_min);
    d["dist_max"] = static_cast<double>(rule.dist_max);
    return d;
}

py::dict make_added_kind_dict(const ss::AddedKind& added) {
    py::dict d;
    d["kind"] = added.kind;
    d["n_added"] = added.n_added;
    d["oxidation"] = static_cast<double>(added.oxidation);
    d["neighbor_kinds"] = make_list(added.neighbor_kinds, make_neighbor_kind_dict);
    return d;
}

ss::NeighborKind parse_neighbor_kind(const py::dict& d) {
    ss::NeighborKind rule;
    rule.kind = require_string(d, "kind");
    rule.doxidation = require_long_double(d, "doxidation");
    rule.dist_min = require_long_double(d, "dist_min");
    rule.dist_max = require_long_double(d, "dist_max");
    return rule;
}

ss::AddedKind parse_added_kind(const py::dict& d) {
    ss::AddedKind added;
    added.kind = require_string(d, "kind");
    added.n_added = require_int(d, "n_added");
    added.oxidation = require_long_double(d, "oxidation");
    // An absent key raises KeyError at this lookup, while an empty list just leaves the vector
    // empty.
    append_records(d["neighbor_kinds"], added.neighbor_kinds, parse_neighbor_kind);
    return added;
}

} // namespace

py::dict make_add_sites_spec_dict(const orv::adapter::AddSitesMonteCarloSpecFile& file) {
    py::dict d;
    d["present"] = file.present;
    d["n_add_kind"] = file.n_add_kind;
    d["add_meshes"] = make_real_list(file.spec.add_meshes);
    d["min_distance_between_added_sites"] =
        static_cast<double>(file.spec.min_distance_between_added_sites);
    d["n_monte_carlo"] = file.spec.n_monte_carlo;
    d["monte_carlo_monitor_index"] = file.spec.monte_carlo_monitor_index;
    d["added_kinds"] = make_list(file.spec.added_kinds, make_added_kind_dict);
    return d;
}

ss::AddSitesMonteCarloSpec parse_add_sites_spec(const py::dict& d) {
    ss::AddSitesMonteCarloSpec spec;
    // The three list keys are fetched by item access, so an absent one raises KeyError.
    spec.add_meshes = parse_vec3(d["add_meshes"]);
    spec.min_distance_between_added_sites =
        require_long_double(d, "min_distance_between_added_sites");
    spec.n_monte_carlo = require_int(d, "n_monte_carlo");
    spec.monte_carlo_monitor_index = require_int(d, "monte_carlo_monitor_index");
    // Parsing nests here: one bad neighbor rule inside one added kind throws through both levels,
    // and no partial spec is returned.
    append_records(d["added_kinds"], spec.added_kinds, parse_added_kind);
    return spec;
}

} // namespace orvpy
