#include <cstdint>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "module/bindings.hpp"
#include "module/codecs.hpp"
#include "search/decoding.hpp"
#include "search/search_space.hpp"

namespace orvpy {

namespace {

// Stricter than the ready dict's recipe reader: a lone recipe names its keys exactly, with no
// "from_kind" or "kind" alternatives.
orv::ReadyRecipe parse_decoding_recipe(const py::dict& d) {
    orv::ReadyRecipe recipe;
    recipe.from = require_string(d, "from");
    recipe.oxidation = require_long_double(d, "oxidation");
    recipe.random_pickup = require_int(d, "random_pickup");
    recipe.random_pickup_trial = require_int(d, "random_pickup_trial");
    for (const auto& entry : as_list(d["modifications"])) {
        py::dict m = as_dict(entry);
        orv::RecipeModification row;
        row.to = require_string(m, "to");
        row.oxidation = require_long_double(m, "oxidation");
        row.count = require_int(m, "count");
        recipe.modifications.push_back(std::move(row));
    }
    return recipe;
}

py::dict make_decode_dict(const orv::ReadyRecipe& recipe,
                          const std::vector<std::int32_t>& indices) {
    py::dict d;
    d["indices"] = py::cast(indices);
    d["labels"] = py::cast(
        orv::solve_steps::decode_candidate_assignment_labels_from_indices(recipe, indices));
    return d;
}

} // namespace

py::dict analyze_search_space(const py::dict& ready) {
    const orv::SearchSpaceSummary summary =
        orv::solve_steps::analyze_search_space(parse_ready_model(ready));
    py::dict d;
    d["total_candidate_count_log10"] = static_cast<double>(summary.total_candidate_count_log10);
    d["primary_recipe_index"] = summary.primary_recipe_index;
    py::list entries;
    for (const auto& entry : summary.entries) {
        entries.append(make_search_space_entry_dict(entry));
    }
    d["entries"] = std::move(entries);
    return d;
}

py::dict decode_candidate_assignment(const py::dict& recipe, std::uint64_t index) {
    const orv::ReadyRecipe parsed = parse_decoding_recipe(recipe);
    return make_decode_dict(parsed,
                            orv::solve_steps::decode_candidate_assignment_indices(parsed, index));
}

py::dict decode_candidate_assignment_ld(const py::dict& recipe, orv::Real index) {
    const orv::ReadyRecipe parsed = parse_decoding_recipe(recipe);
    return make_decode_dict(
        parsed, orv::solve_steps::decode_candidate_assignment_indices_ld(parsed, index));
}

} // namespace orvpy
