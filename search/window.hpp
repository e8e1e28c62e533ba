#pragma once

// Windows of decoded primary candidates, and the candidate ready models they stand for.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "model/records.hpp"
#include "search/search_space.hpp"

namespace orv::solve_steps {

// Fills `window` with up to `window_size` candidates of the primary recipe's range, starting at
// the 0-based `offset` and stepping by `stride` (0 acts as 1). The scratch lists, when given,
// keep their storage from window to window.
void build_primary_slice_window(PrimarySliceWindow& window, const std::vector<ReadyRecipe>& recipes,
                                const SearchSpaceSummary& summary, std::uint64_t offset,
                                std::int32_t window_size, std::uint64_t stride,
                                bool decode_cache_parity,
                                std::vector<std::int32_t>* scratch_a = nullptr,
                                std::vector<std::int32_t>* scratch_b = nullptr);

// The supercell written out as explicit atoms (expansion 1, 1, 1) with the window's recipe taking
// `candidate` and every other recipe its candidate 1.
ReadyModel build_candidate_ready(const ReadyModel& model, const SearchSpaceSummary& summary,
                                 const CandidateWindowEntry& candidate);

// Recipe k takes the labels of entry k, or its candidate 1 when there is no such entry or its
// labels are empty.
ReadyModel build_candidate_ready(const ReadyModel& model, const SearchSpaceSummary& summary,
                                 const std::vector<CandidateWindowEntry>& candidates);

// What the candidate ready models of one model share, prepared once so that a nested evaluation
// can relabel a single structure from leaf to leaf instead of building a ready model per leaf.
struct CandidateBlueprint {
    // The expanded supercell before any relabelling, as structure_from_ready would make it of a
    // candidate ready model: titled with the output prefix, fractional coordinates.
    StructureModel base;
    // Per recipe: the sites of its `from` kind in site order (empty when the kind is on no site).
    std::vector<std::vector<std::uint64_t>> pools;
    // Per recipe: the charge of every kind it places (the later of two rows of one kind wins).
    std::vector<std::vector<std::pair<std::string, Real>>> charges;
    // Every site some recipe may relabel, ascending.
    std::vector<std::uint64_t> pooled_sites;
};

CandidateBlueprint make_candidate_blueprint(const ReadyModel& model);

// Turns `structure`, a copy of blueprint.base relabelled by earlier calls or not at all, into
// structure_from_ready(build_candidate_ready(model, summary, candidates)). Only kinds and charges
// of pooled sites are written, so a warm structure is relabelled without allocating.
void apply_candidate_labels(const CandidateBlueprint& blueprint, const SearchSpaceSummary& summary,
                            const std::vector<CandidateWindowEntry>& candidates,
                            StructureModel& structure);

} // namespace orv::solve_steps
