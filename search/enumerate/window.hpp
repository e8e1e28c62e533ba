#pragma once

// Windows of decoded primary candidates, and the candidate ready models they stand for.

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "model/records.hpp"
#include "search/enumerate/search_space.hpp"

namespace orv::solve_steps {
inline namespace enumerate {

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

// The labels apply_candidate_labels gives recipe k: those of entry k, else its candidate 1 from
// the summary; null when there are none.
const std::vector<std::string>*
candidate_labels_for(const SearchSpaceSummary& summary,
                     const std::vector<CandidateWindowEntry>& candidates, std::size_t recipe);

// Keeps a structure relabelled from leaf to leaf of a nested walk by writing only the positions
// that changed, where apply_candidate_labels rewrites every pooled site. It stands for it only
// when no two recipes share a pool (see `covers`): each site then has one recipe writing it.
// Charges are written at once; the kinds of decoded candidates, which pricing does not read,
// only when `labelled` asks for the whole structure.
class LeafRelabeller {
public:
    // Every recipe has a pool of its own.
    static bool covers(const CandidateBlueprint& blueprint);

    // Keeps references to both; `blueprint` must be one that covers.
    LeafRelabeller(const CandidateBlueprint& blueprint, const ReadyModel& model);

    // Recipe k takes `labels` (none: its pool as in the base), as apply_candidate_labels would.
    void take_labels(std::size_t recipe, const std::vector<std::string>* labels,
                     StructureModel& structure);

    // Recipe k takes the charges of its candidate decoded into `indices`, which must stay as
    // they are until the next call for this recipe; the positions before `from` hold what the
    // previous call for this recipe wrote there.
    void take_indices(std::size_t recipe, const std::vector<std::int32_t>& indices,
                      std::size_t from, StructureModel& structure);

    // As take_indices, when only the positions in `changed` differ from the indices the previous
    // call for this recipe took (the same list, stepped by its decoder).
    void take_changes(std::size_t recipe, const std::vector<std::int32_t>& indices,
                      const std::vector<std::size_t>& changed, StructureModel& structure);

    // The structure with the kinds of every candidate taken so far written out too.
    const StructureModel& labelled(StructureModel& structure);

    // The sites whose charges the calls since the last clear_written_sites wrote, in no order and
    // perhaps more than once: where the structure may now differ from what it was then.
    std::span<const std::uint64_t> written_sites() const { return written_sites_; }
    void clear_written_sites() { written_sites_.clear(); }

private:
    void restore_base_after(std::size_t recipe, std::size_t n, StructureModel& structure);

    const CandidateBlueprint& blueprint_;
    // Per recipe, per enumeration kind: its label and charge.
    std::vector<std::vector<std::pair<std::string, Real>>> kinds_;
    // Per recipe: how many of its pool's first sites differ from the base, at most.
    std::vector<std::size_t> written_;
    // Per recipe: the kind indices whose charges are written, the indices last taken, and the
    // first position whose kind is not written yet (npos: none).
    std::vector<std::vector<std::int32_t>> applied_;
    std::vector<const std::vector<std::int32_t>*> indices_;
    std::vector<std::size_t> kinds_from_;
    // Per recipe: positions before kinds_from_ whose kinds are not written yet.
    std::vector<std::vector<std::size_t>> kinds_pending_;
    std::vector<std::uint64_t> written_sites_;
};

} // namespace enumerate
} // namespace orv::solve_steps
