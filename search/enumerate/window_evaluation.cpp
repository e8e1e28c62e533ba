/*
 * Prices the arrangements that one window of primary candidates stands for and folds their
 * energies into a single evaluation record. The plain path builds one ready model per candidate,
 * while the nested path walks the other recipes depth first under each primary candidate and
 * prices at the leaves. A leaf is either summed in full from a fresh model or, when a cache is
 * given, priced from one structure that is relabelled in place. Both paths feed the same recorder,
 * whose closing step must come after the last arrangement.
 */
#include "search/enumerate/window_evaluation.hpp"

#include <limits>
#include <optional>
#include <stdexcept>

#include "model/conversions.hpp"
#include "model/ewald.hpp"
#include "search/enumerate/candidate_decoder.hpp"
#include "search/enumerate/decoding.hpp"
#include "search/enumerate/window.hpp"

namespace orv::solve_steps {
inline namespace enumerate {

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

std::string unknown_window_recipe_message(std::int32_t recipe_index, std::size_t recipe_count) {
    return "window recipe index " + std::to_string(recipe_index) +
           " is not a recipe of the model (it has " + std::to_string(recipe_count) + " recipes)";
}

// Folds every priced arrangement into the evaluation record.
class Recorder {
public:
    Recorder(PrimarySliceWindowEvaluation& out, bool save_memory, EntryKeeper& keeper)
        : out_(out), save_memory_(save_memory), keeper_(keeper) {
        // Opposite infinities let the first finite energy become both the lowest and the highest.
        // For energies -3, -5, -4 the minimum goes to -3 and then to -5, while the maximum stays
        // at -3.
        out_.local_e_min = std::numeric_limits<Real>::infinity();
        out_.local_e_max = -std::numeric_limits<Real>::infinity();
    }

    // `structure()` gives the arrangement's structure; it is asked for only when the record
    // keeps it: a new lowest or highest energy, or an entry.
    template <typename Structure>
    void record(const CandidateWindowEntry& primary, const std::string& label, Real energy,
                Structure&& structure) {
        add_energy(out_.statistics, energy);
        out_.local_count_total += 1;
        // The comparison is strict, so among arrangements of equal energy the first one priced
        // keeps its index, label and snapshot.
        if (energy < out_.local_e_min) {
            out_.local_e_min = energy;
            out_.local_best_candidate_index = primary.candidate_index;
            take(out_.best, structure(), energy, label);
            out_.best_present = true;
        }
        // Tested independently of the minimum, because the first arrangement has to fill the worst
        // snapshot as well as the best.
        if (energy > out_.local_e_max) {
            out_.local_e_max = energy;
            out_.local_worst_candidate_index = primary.candidate_index;
            take(out_.worst, structure(), energy, label);
            out_.worst_present = true;
        }
        // With memory saving on, the short circuit skips the keeper altogether, so nothing counts
        // as left out and no structure is requested for an entry.
        if (!save_memory_ && !keeper_.keep(out_.entries, primary, label, energy, structure())) {
            out_.entries_left_out += 1;
        }
    }

    void finish() {
        // When nothing was priced the extremes still hold the constructor's infinities; they are
        // replaced by zeros, and the two presence flags stay false.
        if (out_.local_count_total == 0) {
            out_.local_e_min = 0;
            out_.local_e_max = 0;
        }
    }

private:
    // Assigning into the held snapshot reuses its storage.
    static void take(CandidateSnapshot& snapshot, const StructureModel& structure, Real energy,
                     const std::string& label) {
        snapshot.structure = structure;
        snapshot.energy = energy;
        snapshot.label = label;
    }

    PrimarySliceWindowEvaluation& out_;
    bool save_memory_;
    EntryKeeper& keeper_;
};

// Depth-first enumeration of every secondary recipe under one primary candidate at a time.
// Secondary candidates are decoded into lists kept from leaf to leaf, each from the one before.
// With a cache and a pool per recipe, only the sites whose kind changed are relabelled.
class NestedWalk {
public:
    // Chooses the pricing mode for the whole walk. Without a cache neither the blueprint nor the
    // leaf structure is built. With one, the leaf starts as a copy of the blueprint's base, and
    // the relabeller is used only if each secondary recipe has positions and a summary entry and
    // no pool is shared; otherwise every leaf has its pooled sites rewritten.
    NestedWalk(const ReadyModel& model, const SearchSpaceSummary& summary,
               std::int32_t rg_find_factor, Real chop_level, SwapEnergyCache* cache,
               const NestedCallback& callback, CancelPoll& cancel, Recorder& recorder)
        : model_(model), summary_(summary), rg_find_factor_(rg_find_factor),
          chop_level_(chop_level), cache_(cache), callback_(callback), cancel_(cancel),
          recorder_(recorder), candidates_(model.recipes.size()) {
        const std::int32_t primary = summary.primary_slice_window.recipe_index;
        // A secondary without positions would fall back to the summary's labels at every leaf.
        bool secondaries_have_positions = summary.entries.size() >= model.recipes.size();
        decoders_.reserve(model.recipes.size());
        for (std::size_t k = 0; k < model.recipes.size(); ++k) {
            decoders_.emplace_back(model.recipes[k]);
            kinds_.push_back(kind_labels(model.recipes[k]));
            if (static_cast<std::int32_t>(k) != primary) {
                secondary_.push_back(static_cast<std::int32_t>(k));
                secondaries_have_positions =
                    secondaries_have_positions && model.recipes[k].random_pickup > 0;
            }
        }
        if (cache_ != nullptr) {
            blueprint_ = make_candidate_blueprint(model);
            leaf_ = blueprint_.base;
            if (secondaries_have_positions && LeafRelabeller::covers(blueprint_)) {
                // The relabeller keeps references to this object's own blueprint and to the model,
                // so the walk must not be copied or moved after construction, and the blueprint
                // must not be replaced.
                relabeller_.emplace(blueprint_, model);
            }
        }
    }

    void run() {
        const PrimarySliceWindow& window = summary_.primary_slice_window;
        // Used as an index into the candidate list, so the caller must already have checked that
        // the recipe index is neither negative nor past the model's recipes.
        const auto position = static_cast<std::size_t>(window.recipe_index);
        for (const CandidateWindowEntry& candidate : window.candidates) {
            if (stop_) {
                break;
            }
            // With the relabeller the primary's labels go straight into the leaf structure, and
            // its place in the candidate list stays empty. Otherwise the candidate is copied into
            // the list, from which the leaf is built or relabelled.
            if (relabeller_) {
                relabeller_->take_labels(position, primary_labels(candidate, position), leaf_);
            } else {
                candidates_[position] = candidate;
            }
            primary_ = &candidate;
            label_ = candidate_label(model_, candidate.candidate_index);
            descend(0);
        }
    }

private:
    // Position in the result is the kind index that decoded candidates use, so the order of the
    // enumeration kinds must be kept.
    static std::vector<std::string> kind_labels(const ReadyRecipe& recipe) {
        std::vector<std::string> labels;
        for (auto& kind : recipe_enumeration_kinds(recipe)) {
            labels.push_back(std::move(kind.kind));
        }
        return labels;
    }

    // What candidate_labels_for gives the primary recipe when `candidate` stands at its place.
    const std::vector<std::string>* primary_labels(const CandidateWindowEntry& candidate,
                                                   std::size_t position) const {
        if (!candidate.candidate_labels.empty()) {
            return &candidate.candidate_labels;
        }
        return position < summary_.entries.size()
                   ? &summary_.entries[position].first_candidate_labels
                   : nullptr;
    }

    // Each level fixes one secondary recipe and recurses for the next, so the last recipe in the
    // list varies fastest. Without secondaries the first call prices a single leaf per primary
    // candidate.
    void descend(std::size_t depth) {
        if (stop_) {
            return;
        }
        if (depth == secondary_.size()) {
            price_leaf();
            return;
        }
        const std::int32_t recipe_index = secondary_[depth];
        const auto j = static_cast<std::size_t>(recipe_index);
        // A recipe without a summary entry has no candidate count to loop over. Its level is
        // passed through and its list entry stays empty, which the leaf builders read as candidate
        // 1. The relabeller is not in use then, since it requires an entry for each recipe.
        if (j >= model_.recipes.size() || j >= summary_.entries.size()) {
            descend(depth + 1);
            return;
        }
        const std::uint64_t count =
            summary_.entries[j].jobsize_u64 == 0 ? 1 : summary_.entries[j].jobsize_u64;
        // Candidate index 0 announces the level before its first candidate. A refusal here, as
        // after any candidate, ends the whole walk, including the primary candidates still to
        // come.
        if (callback_ && !callback_(recipe_index, 0, count, nested_count_)) {
            stop_ = true;
            return;
        }
        CandidateWindowEntry& entry = candidates_[j];
        for (std::uint64_t m = 1; m <= count; ++m) {
            if (stop_) {
                return;
            }
            entry.candidate_index = m;
            take_secondary(j, m, entry);
            descend(depth + 1);
            if (stop_) {
                return;
            }
            // Counts finished candidates at every depth, not leaves, and runs on across primary
            // candidates. Two secondaries with 2 and 3 candidates add 2 * (3 + 1) = 8 per primary
            // candidate, although only 6 leaves are priced.
            nested_count_ += 1;
            // The last 64-bit index also ends the walk, so m never wraps.
            if ((callback_ && !callback_(recipe_index, m, count, nested_count_)) || m == kU64Max) {
                stop_ = true;
                return;
            }
        }
    }

    // Candidate m of secondary recipe j, stepped from candidate m - 1 that the list holds.
    void take_secondary(std::size_t j, std::uint64_t m, CandidateWindowEntry& entry) {
        std::vector<std::int32_t>& indices = entry.candidate_indices;
        CandidateDecoder& decoder = decoders_[j];
        // A level is entered again for each candidate of the level above, when its list still
        // holds the last candidate of the previous pass. The first candidate therefore restarts
        // the decoder instead of stepping it.
        const std::size_t from = m == 1 ? decoder.restart(indices) : decoder.step(m, indices);
        const std::vector<std::size_t>* changed = decoder.changed();
        if (relabeller_) {
            if (changed != nullptr) {
                // The relabeller holds on to this index list until the recipe's next call. That
                // works because the candidate list gets its size in the constructor and is not
                // resized, and because each decoder step is followed at once by a call that takes
                // it.
                relabeller_->take_changes(j, indices, *changed, leaf_);
            } else {
                relabeller_->take_indices(j, indices, from, leaf_);
            }
            return;
        }
        const std::vector<std::string>& kinds = kinds_[j];
        // Patching single labels needs a label list that is already filled. On the first candidate
        // it is still empty, so the code falls through to the resize. There, a step from indices
        // 0,0,1 to 0,1,0 with a first changed position of 1 rewrites labels 1 and 2 and keeps
        // label 0.
        if (changed != nullptr && entry.candidate_labels.size() == indices.size()) {
            for (std::size_t l : *changed) {
                entry.candidate_labels[l] = kinds[static_cast<std::size_t>(indices[l])];
            }
            return;
        }
        entry.candidate_labels.resize(indices.size());
        for (std::size_t l = from; l < indices.size(); ++l) {
            entry.candidate_labels[l] = kinds[static_cast<std::size_t>(indices[l])];
        }
    }

    void price_leaf() {
        if (cache_ != nullptr) {
            if (!relabeller_) {
                apply_candidate_labels(blueprint_, summary_, candidates_, leaf_);
            }
            // Pricing reads charges only; the kinds are written when the structure is kept.
            const Real energy = price_through_cache();
            // The recorder may ask for the structure up to three times for one leaf, or not at
            // all. The callback hands out the shared leaf by reference, so whatever is kept must
            // be copied before the next relabelling.
            recorder_.record(*primary_, label_, energy, [this]() -> const StructureModel& {
                return relabeller_ ? relabeller_->labelled(leaf_) : leaf_;
            });
            cancel_.tick();
            return;
        }
        const ReadyModel ready = build_candidate_ready(model_, summary_, candidates_);
        const Real energy = evaluate_ready_energy(ready, rg_find_factor_, chop_level_).total;
        const StructureModel structure = structure_from_ready(ready);
        recorder_.record(*primary_, label_, energy,
                         [&structure]() -> const StructureModel& { return structure; });
        cancel_.poll();
    }

    // After the walk's first price the snapshot holds the leaf's charges, so that from then on
    // only the sites the relabeller wrote can differ from it.
    Real price_through_cache() {
        // The flag belongs to the walk, not to the cache: a cache that served an earlier window
        // may hold other charges, so each walk's first price compares the whole structure. Without
        // the relabeller nobody lists the written sites, and every leaf takes this route.
        if (!relabeller_ || !priced_) {
            priced_ = true;
            if (relabeller_) {
                relabeller_->clear_written_sites();
            }
            return evaluate_total_with_incremental_update(*cache_, leaf_);
        }
        const Real energy =
            evaluate_total_with_incremental_update(*cache_, leaf_, relabeller_->written_sites());
        // The span passed to the pricing call views the relabeller's own list, so the list can be
        // emptied only afterwards. Skipping this would let it grow from leaf to leaf.
        relabeller_->clear_written_sites();
        return energy;
    }

    const ReadyModel& model_;
    const SearchSpaceSummary& summary_;
    std::int32_t rg_find_factor_;
    Real chop_level_;
    SwapEnergyCache* cache_;
    const NestedCallback& callback_;
    CancelPoll& cancel_;
    Recorder& recorder_;
    std::vector<CandidateWindowEntry> candidates_; // position k: the candidate of recipe k
    // Recipe indices in ascending order without the primary; the depth of the walk indexes this
    // list.
    std::vector<std::int32_t> secondary_;
    std::vector<CandidateDecoder> decoders_;      // per recipe
    std::vector<std::vector<std::string>> kinds_; // per recipe: the label of each kind index
    std::uint64_t nested_count_ = 0;
    bool stop_ = false;
    // Points into the summary's window, which must outlive the walk.
    const CandidateWindowEntry* primary_ = nullptr;
    std::string label_;
    CandidateBlueprint blueprint_;
    StructureModel leaf_; // relabelled in place from leaf to leaf when a cache prices them
    std::optional<LeafRelabeller> relabeller_;
    bool priced_ = false;
};

} // namespace

std::string candidate_label(const ReadyModel& model, std::uint64_t candidate_index) {
    return model.output_prefix + "::candidate_" + std::to_string(candidate_index);
}

PrimarySliceWindowEvaluation
evaluate_primary_slice_window(const ReadyModel& model, const SearchSpaceSummary& summary,
                              std::int32_t rg_find_factor, Real chop_level, bool save_memory,
                              CancelPoll* cancel, EntryKeeper* keeper) {
    PrimarySliceWindowEvaluation out;
    const PrimarySliceWindow& window = summary.primary_slice_window;
    out.recipe_index = window.recipe_index;
    // A negative index stands for no window. The record goes back with its default zeros, before a
    // recorder has set the extremes to infinity.
    if (window.recipe_index < 0) {
        return out;
    }
    CancelPoll never;
    CancelPoll& poll = cancel != nullptr ? *cancel : never;
    EntryKeeper own_keeper(model);
    Recorder recorder(out, save_memory, keeper != nullptr ? *keeper : own_keeper);
    for (const CandidateWindowEntry& candidate : window.candidates) {
        const ReadyModel ready = build_candidate_ready(model, summary, candidate);
        const Real energy = evaluate_ready_energy(ready, rg_find_factor, chop_level).total;
        const StructureModel structure = structure_from_ready(ready);
        recorder.record(candidate, candidate_label(model, candidate.candidate_index), energy,
                        [&structure]() -> const StructureModel& { return structure; });
        poll.poll();
    }
    recorder.finish();
    return out;
}

PrimarySliceWindowEvaluation evaluate_nested_primary_slice_window(
    const ReadyModel& model, const SearchSpaceSummary& summary, std::int32_t rg_find_factor,
    Real chop_level, SwapEnergyCache* cache, bool save_memory, const NestedCallback& callback,
    CancelPoll* cancel, EntryKeeper* keeper) {
    PrimarySliceWindowEvaluation out;
    const PrimarySliceWindow& window = summary.primary_slice_window;
    out.recipe_index = window.recipe_index;
    if (window.recipe_index < 0) {
        return out;
    }
    // Checked before the walk is built, because the walk uses the index unchecked to place the
    // primary candidate.
    if (static_cast<std::size_t>(window.recipe_index) >= model.recipes.size()) {
        throw std::runtime_error(
            unknown_window_recipe_message(window.recipe_index, model.recipes.size()));
    }
    CancelPoll never;
    // Declared before the recorder and the walk, which hold references to what the caller did not
    // supply.
    EntryKeeper own_keeper(model);
    Recorder recorder(out, save_memory, keeper != nullptr ? *keeper : own_keeper);
    NestedWalk walk(model, summary, rg_find_factor, chop_level, cache, callback,
                    cancel != nullptr ? *cancel : never, recorder);
    walk.run();
    recorder.finish();
    return out;
}

} // namespace enumerate
} // namespace orv::solve_steps
