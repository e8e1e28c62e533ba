/*
 * Merges the summaries of several ranks into one global record, either whole or reduced to
 * scalars. On the full route, combine_local_reductions takes the summary dicts directly; on the
 * scalar route, a summary is first cut down by extract_local_reduction_scalars and the results are
 * merged by combine_local_reduction_scalars. Both merges finish in the same template, so their
 * dicts agree key for key apart from the structures.
 */
#include <vector>

#include <pybind11/pybind11.h>

#include "module/bindings.hpp"
#include "module/codecs.hpp"
#include "module/codecs_results.hpp"
#include "search/driver/reductions.hpp"

namespace orvpy {

namespace ss = orv::solve_steps;

namespace {

// Both global records in dict order; the structures, which only the full merge has, sit between
// the swap totals and the presence flags.
template <typename Record> py::dict write_global_reduction(const Record& r) {
    py::dict d;
    d["world_size"] = r.world_size;
    d["contributing_ranks"] = r.contributing_ranks;
    d["total_processed_candidates"] = r.total_processed_candidates;
    d["total_processed_chunks"] = r.total_processed_chunks;
    d["any_has_more"] = r.any_has_more;
    d["any_exhaust_all"] = r.any_exhaust_all;
    d["has_samples"] = r.has_samples;
    d["global_e_min"] = static_cast<double>(r.global_e_min);
    d["global_e_max"] = static_cast<double>(r.global_e_max);
    d["which_rank_global_e_min"] = r.which_rank_global_e_min;
    d["which_rank_global_e_max"] = r.which_rank_global_e_max;
    d["global_e_min_candidate_index"] = r.global_e_min_candidate_index;
    d["global_e_max_candidate_index"] = r.global_e_max_candidate_index;
    d["global_de_min_swap"] = static_cast<double>(r.global_de_min_swap);
    d["global_swap_count"] = r.global_swap_count;
    d["total_de_min_swap"] = static_cast<double>(r.total_de_min_swap);
    d["total_swap_count"] = r.total_swap_count;
    // The test is made at compile time: for a record type without this member the block is dropped
    // and never instantiated, so one template serves both merges.
    if constexpr (requires { r.global_best_structure; }) {
        d["global_best_structure"] = make_structure_dict(r.global_best_structure);
        d["global_worst_structure"] = make_structure_dict(r.global_worst_structure);
    }
    // The presence flags stand outside the block above, so they are written even when the
    // structures themselves are not part of the record.
    d["global_best_structure_present"] = r.global_best_structure_present;
    d["global_worst_structure_present"] = r.global_worst_structure_present;
    d["primary_recipe_index"] = r.primary_recipe_index;
    d["primary_recipe_consistent"] = r.primary_recipe_consistent;
    d["global_energy_table"] = make_energy_table_dict(r.global_energy_table);
    return d;
}

} // namespace

py::dict combine_local_reductions(const py::list& inputs) {
    std::vector<orv::LocalReductionSummary> records;
    records.reserve(inputs.size());
    for (const auto& input : inputs) {
        // The records keep the order of the input list. The flag is true here and false in
        // extract_local_reduction_scalars, so a change to the shared parser has to be checked
        // against both callers.
        records.push_back(parse_local_reduction(as_dict(input), true));
    }
    return write_global_reduction(ss::combine_local_reductions(records));
}

py::dict extract_local_reduction_scalars(const py::dict& summary) {
    return make_local_reduction_scalars_dict(
        ss::extract_local_reduction_scalars(parse_local_reduction(summary, false)));
}

py::dict combine_local_reduction_scalars(const py::list& inputs) {
    std::vector<ss::LocalReductionScalars> records;
    records.reserve(inputs.size());
    for (const auto& input : inputs) {
        records.push_back(parse_local_reduction_scalars(as_dict(input)));
    }
    return write_global_reduction(ss::combine_local_reduction_scalars(records));
}

} // namespace orvpy
