/*
 * Turns the records of a guide or search call into nested Python dictionaries, with a small writer
 * per record, and reads the per-process reduction summary back from such a dictionary. The larger
 * writers mostly assemble the dicts of the smaller ones, so a run result goes down through guide
 * and solve to the single fields. The two local reduction records take another path: one field
 * list drives both writing and reading, and the type of a field picks its conversion at compile
 * time. The code creates and reads Python objects throughout, so the caller must hold the
 * interpreter lock.
 */
#include "module/codecs_results.hpp"

#include <pybind11/stl.h>

#include "module/codecs_entries.hpp"

namespace orvpy {

namespace ss = orv::solve_steps;

namespace {

// The keys shared by both local records, in dict order; only the full summary has structures.
// `field` is called with each key and the matching member, so the readers and the writers
// cannot disagree on names or order.
template <typename Record, typename Field>
void for_each_local_reduction_field(Record& r, Field&& field) {
    // Record is deduced const for a writer and plain for a reader, so the same calls hand out
    // read-only or assignable members. A line added here adds its key to the dicts and to both
    // parsers at once.
    field("rank", r.rank);
    field("world_size", r.world_size);
    field("primary_recipe_index", r.primary_recipe_index);
    field("processed_chunks", r.processed_chunks);
    field("processed_candidates", r.processed_candidates);
    field("initial_offset", r.initial_offset);
    field("next_offset", r.next_offset);
    field("has_more", r.has_more);
    field("exhaust_all", r.exhaust_all);
    field("has_samples", r.has_samples);
    field("local_e_min", r.local_e_min);
    field("local_e_max", r.local_e_max);
    field("local_best_candidate_index", r.local_best_candidate_index);
    field("local_worst_candidate_index", r.local_worst_candidate_index);
    field("local_de_min_swap", r.local_de_min_swap);
    field("local_swap_count", r.local_swap_count);
    // Decided at compile time for each record type: where the member does not exist the branch is
    // discarded, which lets the scalars record compile without structures.
    if constexpr (requires { r.local_best_structure; }) {
        field("local_best_structure", r.local_best_structure);
        field("local_worst_structure", r.local_worst_structure);
    }
    // The flags belong to both records, so a scalars dict can report a structure as present while
    // carrying none.
    field("local_best_structure_present", r.local_best_structure_present);
    field("local_worst_structure_present", r.local_worst_structure_present);
    field("local_energy_table", r.local_energy_table);
}

// result_value picks the conversion by member type: a floating-point member of any width becomes a
// Python float, a structure or energy table a nested dict.
template <typename Record> py::dict write_local_reduction(const Record& r) {
    py::dict d;
    for_each_local_reduction_field(
        r, [&d](const char* key, const auto& value) { d[key] = result_value(value); });
    return d;
}

// Fills the record in place. An absent key leaves its member as the caller initialised it, so r
// must arrive with usable defaults.
template <typename Record>
void read_local_reduction(const py::dict& d, Record& r, bool with_structures) {
    for_each_local_reduction_field(r, [&](const char* key, auto& field) {
        using Field = std::remove_reference_t<decltype(field)>;
        if constexpr (std::is_same_v<Field, orv::StructureModel>) {
            // The flag is tested first, so a caller that wants no structures skips parsing them
            // even when the keys are there. With it false, a dict holding local_best_structure and
            // a true local_best_structure_present gives a true flag beside an untouched structure.
            if (with_structures && d.contains(key)) {
                py::object value = d[key];
                if (!value.is_none()) {
                    field = parse_structure_model(as_dict(value));
                }
            }
        } else if constexpr (std::is_same_v<Field, orv::EnergyTableStats>) {
            // None is not skipped here as it is for a structure: a key that is present goes to
            // as_dict whatever its value.
            if (d.contains(key)) {
                field = parse_energy_table(as_dict(d[key]));
            }
        } else {
            read_optional(d, key, field);
        }
    });
}

py::dict make_resolved_assignment_dict(const orv::ResolvedAssignment& assignment) {
    py::dict d;
    d["from"] = assignment.from;
    d["assigned_counts"] = make_composition_list(assignment.assigned_counts);
    return d;
}

// Takes the whole guide result because the diagnostics are its own members; make_guide_result_dict
// writes the ready model separately.
py::dict make_diagnostics_dict(const orv::GuideResult& result) {
    py::dict d;
    d["n_atom_config"] = result.n_atom_config;
    // Casts of standard containers in this file rely on the converters of pybind11/stl.h; without
    // them py::cast finds no conversion and throws at run time.
    d["supercell_expansion"] = py::cast(result.supercell_expansion);
    d["rg_find_factor"] = result.rg_find_factor;
    d["resolved_assignments"] =
        make_list(result.resolved_assignments, make_resolved_assignment_dict);
    d["messages"] = py::cast(result.messages);
    return d;
}

py::dict make_summary_dict(const orv::SolveResult& result) {
    py::dict d;
    // Narrowed to double, the width of a Python float, so digits that a wider type holds beyond
    // that do not reach Python. The same goes for the other casts to double in this file.
    d["global_e_min"] = static_cast<double>(result.global_e_min);
    d["global_e_max"] = static_cast<double>(result.global_e_max);
    d["total_cpu_time"] = static_cast<double>(result.total_cpu_time);
    d["global_count_total"] = result.global_count_total;
    return d;
}

py::dict make_work_slice_dict(const orv::WorkSlice& slice) {
    py::dict d;
    d["integer_job"] = slice.integer_job;
    d["primary_recipe_index"] = slice.primary_recipe_index;
    d["world_size"] = slice.world_size;
    d["rank"] = slice.rank;
    d["has_saturated_jobsize"] = slice.has_saturated_jobsize;
    // The bounds are copied as they stand, so whatever convention the core uses for start and end
    // reaches Python unchanged.
    d["recipe_ranges"] = make_list(slice.recipe_ranges, [](const auto& range) {
        py::dict r;
        r["recipe_index"] = range.recipe_index;
        r["start"] = range.start;
        r["end"] = range.end;
        return r;
    });
    return d;
}

py::dict make_first_enumeration_dict(const orv::FirstEnumeration& first) {
    py::dict d;
    d["recipe_index"] = first.recipe_index;
    d["candidate_index"] = first.candidate_index;
    d["candidate_indices"] = py::cast(first.candidate_indices);
    d["candidate_labels"] = py::cast(first.candidate_labels);
    return d;
}

// The counts and offsets are copied as stored, not derived from the candidates list, so nothing
// here compares them with its length.
py::dict make_primary_slice_window_dict(const orv::PrimarySliceWindow& window) {
    py::dict d;
    d["recipe_index"] = window.recipe_index;
    d["start_index"] = window.start_index;
    d["end_index"] = window.end_index;
    d["available_count"] = window.available_count;
    d["decoded_count"] = window.decoded_count;
    d["requested_offset"] = window.requested_offset;
    d["next_offset"] = window.next_offset;
    d["has_more"] = window.has_more;
    d["candidates"] = make_list(window.candidates, [](const auto& candidate) {
        py::dict c;
        c["candidate_index"] = candidate.candidate_index;
        c["candidate_indices"] = py::cast(candidate.candidate_indices);
        c["candidate_labels"] = py::cast(candidate.candidate_labels);
        return c;
    });
    return d;
}

// The primary recipe index appears here from the summary and again inside work_slice from the
// slice; each comes from its own record.
py::dict make_search_space_dict(const orv::SearchSpaceSummary& space) {
    py::dict d;
    d["entries"] = make_list(space.entries, make_search_space_entry_dict);
    d["primary_recipe_index"] = space.primary_recipe_index;
    d["total_candidate_count_log10"] = static_cast<double>(space.total_candidate_count_log10);
    d["work_slice"] = make_work_slice_dict(space.work_slice);
    d["first_enumeration"] = make_first_enumeration_dict(space.first_enumeration);
    d["primary_slice_window"] = make_primary_slice_window_dict(space.primary_slice_window);
    return d;
}

py::dict make_window_evaluation_dict(const ss::PrimarySliceWindowEvaluation& evaluation) {
    py::dict d;
    d["recipe_index"] = evaluation.recipe_index;
    d["local_e_min"] = static_cast<double>(evaluation.local_e_min);
    d["local_e_max"] = static_cast<double>(evaluation.local_e_max);
    d["local_best_candidate_index"] = evaluation.local_best_candidate_index;
    d["local_worst_candidate_index"] = evaluation.local_worst_candidate_index;
    d["local_count_total"] = evaluation.local_count_total;
    d["entries"] = make_entry_dicts(evaluation.entries);
    return d;
}

// Several of these keys, such as next_offset and has_more, also occur in the local reduction dict.
// There they come from a different record, so changing one set of keys leaves the other as it was.
py::dict make_local_enumeration_loop_dict(const orv::LocalEnumerationLoop& loop) {
    py::dict d;
    d["initial_offset"] = loop.initial_offset;
    d["chunk_limit"] = loop.chunk_limit;
    d["max_chunks"] = loop.max_chunks;
    d["exhaust_all"] = loop.exhaust_all;
    d["processed_chunks"] = loop.processed_chunks;
    d["processed_candidates"] = loop.processed_candidates;
    d["next_offset"] = loop.next_offset;
    d["has_more"] = loop.has_more;
    return d;
}

} // namespace

py::dict make_guide_result_dict(const orv::GuideResult& result) {
    py::dict d;
    d["ready"] = make_ready_dict(result.ready);
    d["diagnostics"] = make_diagnostics_dict(result);
    return d;
}

py::dict make_candidate_snapshot_dict(const ss::CandidateSnapshot& snapshot) {
    py::dict d;
    d["structure"] = make_structure_dict(snapshot.structure);
    d["energy"] = static_cast<double>(snapshot.energy);
    d["label"] = snapshot.label;
    return d;
}

py::dict make_solve_result_dict(const orv::SolveResult& result) {
    py::dict d;
    d["summary"] = make_summary_dict(result);
    d["energy_table"] = make_energy_table_dict(result.energy_table);
    d["search_space"] = make_search_space_dict(result.search_space);
    d["window_evaluation"] = make_window_evaluation_dict(result.window_evaluation);
    d["local_enumeration_loop"] = make_local_enumeration_loop_dict(result.local_enumeration_loop);
    // Uses the full variant, so the nested dict holds both structures and has the keys that
    // parse_local_reduction looks up.
    d["local_reduction"] = make_local_reduction_dict(result.local_reduction);
    d["best"] = make_candidate_snapshot_dict(result.best);
    d["worst"] = make_candidate_snapshot_dict(result.worst);
    d["messages"] = py::cast(result.messages);
    return d;
}

// Both parts have the shape their writers give when called alone, so Python code that reads a
// guide or solve result also works on the matching part of a run.
py::dict make_run_result_dict(const orv::RunResult& result) {
    py::dict d;
    d["guide"] = make_guide_result_dict(result.guide);
    d["solve"] = make_solve_result_dict(result.solve);
    return d;
}

py::dict make_local_reduction_dict(const orv::LocalReductionSummary& summary) {
    return write_local_reduction(summary);
}

py::dict make_local_reduction_scalars_dict(const ss::LocalReductionScalars& scalars) {
    return write_local_reduction(scalars);
}

// Starts from a default-constructed summary, so an empty dict returns exactly those defaults. Keys
// outside the field list are ignored. If converting a field throws, the exception leaves and no
// half-filled summary is returned.
orv::LocalReductionSummary parse_local_reduction(const py::dict& d, bool with_structures) {
    orv::LocalReductionSummary summary;
    read_local_reduction(d, summary, with_structures);
    return summary;
}

// The false is never consulted: this record has no structure member, so the branch that tests it
// is not instantiated for any field.
ss::LocalReductionScalars parse_local_reduction_scalars(const py::dict& d) {
    ss::LocalReductionScalars scalars;
    read_local_reduction(d, scalars, false);
    return scalars;
}

} // namespace orvpy
