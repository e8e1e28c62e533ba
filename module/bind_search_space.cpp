/*
 * Reports the size of a ready model's search space and decodes single candidates by their index.
 * Both decoders parse a lone recipe, ask the core for the site indices and share one writer for
 * the dict.
 */
#include <cstdint>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "module/bindings.hpp"
#include "module/codecs.hpp"
#include "search/enumerate/decoding.hpp"
#include "search/enumerate/search_space.hpp"

namespace orvpy {

namespace ss = orv::solve_steps;

namespace {

// The labels are derived from the same indices that are returned, so both lists describe one and
// the same candidate.
py::dict make_decode_dict(const orv::ReadyRecipe& recipe,
                          const std::vector<std::int32_t>& indices) {
    py::dict d;
    d["indices"] = py::cast(indices);
    d["labels"] = py::cast(ss::decode_candidate_assignment_labels_from_indices(recipe, indices));
    return d;
}

} // namespace

py::dict analyze_search_space(const py::dict& ready) {
    const orv::SearchSpaceSummary summary = ss::analyze_search_space(parse_ready_model(ready));
    py::dict d;
    d["total_candidate_count_log10"] = static_cast<double>(summary.total_candidate_count_log10);
    d["primary_recipe_index"] = summary.primary_recipe_index;
    d["entries"] = make_list(summary.entries, make_search_space_entry_dict);
    return d;
}

// The exact key set is required: a recipe with "from_kind" but no "from" is refused here, although
// a ready model accepts it.
py::dict decode_candidate_assignment(const py::dict& recipe, std::uint64_t index) {
    const orv::ReadyRecipe parsed = parse_ready_recipe(recipe, RecipeKeys::exact);
    return make_decode_dict(parsed, ss::decode_candidate_assignment_indices(parsed, index));
}

// Taking the index as a real admits values above 18446744073709551615, the largest that the
// integer variant can receive.
py::dict decode_candidate_assignment_ld(const py::dict& recipe, orv::Real index) {
    const orv::ReadyRecipe parsed = parse_ready_recipe(recipe, RecipeKeys::exact);
    return make_decode_dict(parsed, ss::decode_candidate_assignment_indices_ld(parsed, index));
}

} // namespace orvpy
