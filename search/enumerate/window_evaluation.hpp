#pragma once

// Pricing of one window of primary candidates: plainly (candidate 1 for every other recipe) or
// nested (every other recipe enumerated in full, depth first), by full Ewald sums or through the
// energy cache.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "model/energy_cache.hpp"
#include "model/records.hpp"
#include "search/cancel_poll.hpp"
#include "search/enumerate/candidate_entries.hpp"
#include "search/enumerate/energy_table.hpp"
#include "search/enumerate/search_space.hpp"

namespace orv::solve_steps {
inline namespace enumerate {

struct PrimarySliceWindowEvaluation {
    std::int32_t recipe_index = 0;
    Real local_e_min = 0;
    Real local_e_max = 0;
    std::uint64_t local_best_candidate_index = 0;
    std::uint64_t local_worst_candidate_index = 0;
    std::uint64_t local_count_total = 0;
    EnergyTableStats statistics;
    CandidateSnapshot best;
    CandidateSnapshot worst;
    bool best_present = false;
    bool worst_present = false;
    // What `entries` hold of the entry bound that the searches running at once share; given back
    // when the last copy of the record goes, once the entries are freed (it is declared first).
    std::shared_ptr<EntryMemoryShare> entries_memory;
    std::vector<CandidateEnergyEntry> entries; // empty when memory saving is on
    // Arrangements priced after the keeper's memory bound was reached.
    std::uint64_t entries_left_out = 0;
};

// (secondary recipe index, candidate index, candidate count, nested count) -> keep going.
using NestedCallback =
    std::function<bool(std::int32_t, std::uint64_t, std::uint64_t, std::uint64_t)>;

// "<output_prefix>::candidate_<index>"
std::string candidate_label(const ReadyModel& model, std::uint64_t candidate_index);

// `cancel`, when given, is polled after every full Ewald sum.
// Without a keeper, entries are kept without a bound (unless memory saving is on); a search hands
// its own so that the bound and the shared layout hold across windows.
PrimarySliceWindowEvaluation
evaluate_primary_slice_window(const ReadyModel& model, const SearchSpaceSummary& summary,
                              std::int32_t rg_find_factor, Real chop_level, bool save_memory,
                              CancelPoll* cancel = nullptr, EntryKeeper* keeper = nullptr);

// Throws when the window names a recipe the model does not have. `cancel`, when given, is
// ticked after every arrangement priced through the cache and polled after every full sum.
PrimarySliceWindowEvaluation evaluate_nested_primary_slice_window(
    const ReadyModel& model, const SearchSpaceSummary& summary, std::int32_t rg_find_factor,
    Real chop_level, SwapEnergyCache* cache, bool save_memory, const NestedCallback& callback,
    CancelPoll* cancel = nullptr, EntryKeeper* keeper = nullptr);

} // namespace enumerate
} // namespace orv::solve_steps
