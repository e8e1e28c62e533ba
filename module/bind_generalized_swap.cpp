/*
 * Connects the generalized swap search to Python dicts. Options and their nested rule and charge
 * records are parsed into C++ structures, a cancel callback is attached, and the search runs
 * through call_unlocked. The result converter then builds nested dicts and lists from the summary,
 * the per-start records and the accepted moves. The key strings are the interface Python callers
 * depend on, so renaming one breaks them even though the C++ still compiles.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "module/bindings.hpp"
#include "module/codecs.hpp"
#include "module/unlocked_call.hpp"
#include "search/swap_loops/generalized_swap_loop.hpp"

namespace orvpy {

namespace ss = orv::solve_steps;

namespace {

ss::SiteGroupRule parse_site_group(const py::dict& d) {
    ss::SiteGroupRule rule;
    rule.name = require_string(d, "name");
    rule.source_kind = require_string(d, "source_kind");
    // Item access: a rule without "allowed" raises KeyError rather than the required-key message.
    for (const auto& kind : as_list(d["allowed"])) {
        rule.allowed.push_back(kind.cast<std::string>());
    }
    // The key may be left out; that gives the same rule as an empty list, since indices are only
    // ever appended.
    if (d.contains("site_indices")) {
        for (const auto& index : as_list(d["site_indices"])) {
            // The cast to an unsigned type raises on a negative index instead of wrapping it round
            // to a huge one.
            rule.site_indices.push_back(index.cast<std::uint64_t>());
        }
    }
    return rule;
}

ss::ElementCharge parse_element_charge(const py::dict& d) {
    ss::ElementCharge entry;
    entry.kind = require_string(d, "kind");
    // Read as a long double, so the charge is not first rounded to a double on its way into the
    // search.
    entry.oxidation = require_long_double(d, "oxidation");
    return entry;
}

ss::SiteCharge parse_site_charge(const py::dict& d) {
    ss::SiteCharge entry;
    entry.kind = require_string(d, "kind");
    entry.site_group = require_string(d, "site_group");
    entry.oxidation = require_long_double(d, "oxidation");
    return entry;
}

ss::GeneralizedSwapOptions parse_generalized_swap_options(const py::dict& d) {
    ss::GeneralizedSwapOptions options;
    read_optional(d, "number_starts", options.number_starts);
    read_optional(d, "start_index_offset", options.start_index_offset);
    read_optional(d, "start_index_stride", options.start_index_stride);
    read_optional(d, "max_steps_per_start", options.max_steps_per_start);
    read_optional(d, "random_shuffle_steps", options.random_shuffle_steps);
    read_optional(d, "rg_find_factor", options.rg_find_factor);
    read_optional(d, "chop_level", options.chop_level);
    read_optional(d, "improvement_tol", options.improvement_tol);
    read_optional(d, "time_budget_sec", options.time_budget_sec);
    // The uint32 cast refuses negative values and values past 2^32 - 1.
    read_optional(d, "seed", options.seed);
    // The three record lists are parsed entry by entry with the helpers above, so an entry that a
    // helper refuses raises here, before the search has begun.
    read_optional_records(d, "site_groups", options.site_groups, parse_site_group);
    read_optional_records(d, "element_charges", options.element_charges, parse_element_charge);
    read_optional_records(d, "site_charges", options.site_charges, parse_site_charge);
    return options;
}

py::dict make_start_dict(const ss::StartRecord& record) {
    py::dict d;
    d["start_index"] = record.start_index;
    d["initial_energy"] = static_cast<double>(record.initial_energy);
    d["final_energy"] = static_cast<double>(record.final_energy);
    d["accepted_moves"] = record.accepted_moves;
    d["stopped_by_time_budget"] = record.stopped_by_time_budget;
    return d;
}

py::dict make_accepted_move_dict(const ss::AcceptedMove& move) {
    py::dict d;
    d["start_index"] = move.start_index;
    d["step"] = move.step;
    d["site_a"] = move.site_a;
    d["site_b"] = move.site_b;
    d["group_a"] = move.group_a;
    d["group_b"] = move.group_b;
    d["kind_a_before"] = move.kind_a_before;
    d["kind_b_before"] = move.kind_b_before;
    // Energies leave as doubles, each rounded on its own, so arithmetic redone on them in Python
    // can differ in the last digits from the same arithmetic in Real.
    d["denrg"] = static_cast<double>(move.denrg);
    d["energy_after"] = static_cast<double>(move.energy_after);
    return d;
}

py::dict make_generalized_swap_result_dict(const ss::GeneralizedSwapResult& result) {
    py::dict d;
    d["best_structure"] = make_structure_dict(result.best_structure);
    d["initial_energy"] = static_cast<double>(result.initial_energy);
    d["best_energy"] = static_cast<double>(result.best_energy);
    d["starts_evaluated"] = result.starts_evaluated;
    d["accepted_moves"] = result.accepted_moves;
    d["stopped_by_no_improvement"] = result.stopped_by_no_improvement;
    // Casting a standard container to a Python object relies on pybind11/stl.h; without that
    // include the code would still compile but the cast would fail at run time.
    d["group_by_site"] = py::cast(result.group_by_site);
    d["cache_stats"] = make_cache_stats_dict(result.cache_stats);
    // make_list is given the converter for one record and applies it to the whole vector, so a new
    // field of a record has to be added in that converter to reach Python.
    d["starts"] = make_list(result.starts, make_start_dict);
    d["accepted"] = make_list(result.accepted, make_accepted_move_dict);
    d["log"] = py::cast(result.log);
    return d;
}

} // namespace

py::dict compute_generalized_swap_loop(const py::dict& ready, const py::dict& options) {
    // Both dicts are parsed in full before the search starts, so a bad option costs no search
    // time.
    const orv::ReadyModel model = parse_ready_model(ready);
    ss::GeneralizedSwapOptions parsed = parse_generalized_swap_options(options);
    parsed.cancel_callback = make_python_cancel_callback();
    return call_unlocked([&] { return ss::compute_generalized_swap_loop(model, parsed); },
                         make_generalized_swap_result_dict);
}

} // namespace orvpy
