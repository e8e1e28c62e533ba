/*
 * Measures the search and divides it among processes. analyze_search_space sizes the recipes and
 * picks the one with the most arrangements as primary; analyze_work_slice cuts the primary's
 * offsets into contiguous shares by rank; analyze_first_enumeration decodes the first candidate of
 * this rank's share. They run in that order, and because the last one reads summary.work_slice,
 * the caller must store the slice in the summary first. A model without recipes keeps the primary
 * index at -1 throughout.
 */
#include "search/enumerate/search_space.hpp"

#include <math.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "search/enumerate/decoding.hpp"

namespace orv::solve_steps {
inline namespace enumerate {

namespace {

// std::lgamma writes the sign of the result to the process-wide signgam, a data race between
// searches on several threads; the reentrant form hands the sign back instead.
Real log_gamma(Real x) {
    int sign = 0;
    return lgammal_r(x, &sign);
}

RecipeSearchSummary summarize_recipe(const ReadyRecipe& recipe) {
    RecipeSearchSummary entry;
    entry.from = recipe.from;
    entry.random_pickup = recipe.random_pickup;
    entry.random_pickup_trial = recipe.random_pickup_trial;
    // Decoding first also rejects a negative pickup before anything is counted.
    entry.first_candidate_indices = decode_candidate_assignment_indices(recipe, 1);
    entry.first_candidate_labels =
        decode_candidate_assignment_labels_from_indices(recipe, entry.first_candidate_indices);

    entry.unchanged_count = recipe.random_pickup;
    for (const auto& row : recipe.modifications) {
        if (row.count > 0 && !is_vacancy_row(row)) {
            entry.assigned_counts.push_back({row.to, row.count});
            entry.unchanged_count -= row.count;
        }
    }
    // The own kind goes last here, although the enumeration kinds put it first; the count below
    // does not depend on the order.
    if (entry.unchanged_count > 0) {
        entry.assigned_counts.push_back({recipe.from, entry.unchanged_count});
    }
    // With no kind to place, the job sizes and the logarithm stay 0.
    if (entry.assigned_counts.empty()) {
        return entry;
    }

    std::vector<std::int32_t> counts;
    counts.reserve(entry.assigned_counts.size());
    // lgamma(n + 1) is ln(n!), so the size stays finite where the factorials themselves would
    // overflow. A pickup of 4 split 2 and 2 gives ln 24 - 2 ln 2 = ln 6, about 0.778 in base 10,
    // and a jobsize_u64 of 6.
    Real log_arrangements = log_gamma(static_cast<Real>(recipe.random_pickup) + 1);
    for (const auto& assigned : entry.assigned_counts) {
        counts.push_back(assigned.count);
        log_arrangements -= log_gamma(static_cast<Real>(assigned.count) + 1);
    }
    entry.candidate_count_log10 = log_arrangements / std::log(Real{10});
    entry.jobsize_u64 = multinomial_u64(recipe.random_pickup, counts);
    entry.jobsize_ld = multinomial_ld(recipe.random_pickup, counts);
    entry.jobsize_saturated = entry.jobsize_u64 >= kSaturatedCount;
    return entry;
}

// The inclusive offsets of one rank. A rank left without a share repeats the last candidate
// (or candidate 1 when there is none) so that every rank has something to walk.
RecipeRange rank_range(std::uint64_t n, std::uint64_t world_size, std::uint64_t rank) {
    // The first rem ranks take one extra. For n = 10 over 4 ranks, base and rem are both 2, giving
    // offsets 0-2, 3-5, 6-7 and 8-9. For n = 3 over 5 ranks, ranks 3 and 4 both repeat offset 2.
    const std::uint64_t base = n / world_size;
    const std::uint64_t rem = n % world_size;
    const std::uint64_t share = base + (rank < rem ? 1 : 0);
    if (share == 0) {
        const std::uint64_t last = n == 0 ? 0 : n - 1;
        return {0, last, last};
    }
    const std::uint64_t start =
        rank < rem ? rank * (base + 1) : rem * (base + 1) + (rank - rem) * base;
    return {0, start, start + share - 1};
}

} // namespace

SearchSpaceSummary analyze_search_space(const ReadyModel& model) {
    SearchSpaceSummary summary;
    summary.entries.reserve(model.recipes.size());
    // Starts below 0 so that a recipe with a single arrangement, logarithm 0, can still be
    // primary; the strict comparison keeps the earlier recipe on a tie.
    Real best = -1;
    for (std::size_t k = 0; k < model.recipes.size(); ++k) {
        RecipeSearchSummary entry = summarize_recipe(model.recipes[k]);
        summary.total_candidate_count_log10 += entry.candidate_count_log10;
        if (entry.candidate_count_log10 > best) {
            best = entry.candidate_count_log10;
            summary.primary_recipe_index = static_cast<std::int32_t>(k);
        }
        summary.entries.push_back(std::move(entry));
    }
    return summary;
}

WorkSlice analyze_work_slice(const SearchSpaceSummary& summary,
                             const ParallelRuntimeOptions& runtime) {
    WorkSlice slice;
    slice.integer_job = true;
    slice.primary_recipe_index = summary.primary_recipe_index;
    slice.world_size = runtime.world_size >= 2 ? runtime.world_size : 1;
    // Clamped to 0..world_size - 1, so a rank of 7 among 4 becomes 3 and rank_range gets a rank it
    // can place.
    slice.rank = std::max(std::min(runtime.rank, slice.world_size - 1), 0);

    std::uint64_t n = 0;
    for (const auto& entry : summary.entries) {
        n = std::max(n, entry.jobsize_u64);
        slice.has_saturated_jobsize = slice.has_saturated_jobsize || entry.jobsize_saturated;
    }
    const RecipeRange own = rank_range(n, static_cast<std::uint64_t>(slice.world_size),
                                       static_cast<std::uint64_t>(slice.rank));

    slice.recipe_ranges.reserve(summary.entries.size());
    for (std::size_t k = 0; k < summary.entries.size(); ++k) {
        const auto index = static_cast<std::int32_t>(k);
        if (index == slice.primary_recipe_index) {
            slice.recipe_ranges.push_back({index, own.start, own.end});
        } else {
            // Recipes other than the primary are not split: each rank gets their full range.
            const std::uint64_t count = summary.entries[k].jobsize_u64;
            slice.recipe_ranges.push_back({index, 0, count == 0 ? 0 : count - 1});
        }
    }
    return slice;
}

FirstEnumeration analyze_first_enumeration(const ReadyModel& model,
                                           const SearchSpaceSummary& summary) {
    FirstEnumeration first;
    const WorkSlice& slice = summary.work_slice;
    first.recipe_index = slice.primary_recipe_index;
    if (first.recipe_index < 0) {
        return first;
    }
    const auto k = static_cast<std::size_t>(first.recipe_index);
    // Returning here leaves candidate_index at 0, which names no candidate because numbering
    // starts at 1.
    if (k >= model.recipes.size() || k >= slice.recipe_ranges.size()) {
        return first;
    }
    const ReadyRecipe& recipe = model.recipes[k];
    first.candidate_index = slice.recipe_ranges[k].start + 1;
    first.candidate_indices = decode_candidate_assignment_indices(recipe, first.candidate_index);
    first.candidate_labels =
        decode_candidate_assignment_labels_from_indices(recipe, first.candidate_indices);
    return first;
}

} // namespace enumerate
} // namespace orv::solve_steps
