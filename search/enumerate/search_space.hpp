#pragma once

// How big the search of a ready model is, which recipe is walked in windows, which share of it
// this process takes, and the window currently being walked.

#include <cstdint>
#include <string>
#include <vector>

#include "model/records.hpp"

namespace orv {

struct ParallelRuntimeOptions {
    bool use_mpi = false; // carried; the search does not read it
    std::int32_t world_size = 1;
    std::int32_t rank = 0;
};

struct CandidateWindowEntry {
    std::uint64_t candidate_index = 0; // 1-based within its recipe
    std::vector<std::int32_t> candidate_indices;
    std::vector<std::string> candidate_labels;
};

struct PrimarySliceWindow {
    std::int32_t recipe_index = -1;
    std::uint64_t start_index = 0;
    std::uint64_t end_index = 0;
    std::uint64_t available_count = 0;
    std::uint64_t decoded_count = 0;
    std::uint64_t requested_offset = 0;
    std::uint64_t next_offset = 0;
    bool has_more = false;
    // Whether the next candidate decodes through the common-prefix cache; never written out.
    bool decode_cache_parity = true;
    std::vector<CandidateWindowEntry> candidates;
};

struct RecipeSearchSummary {
    std::string from;
    std::int32_t random_pickup = 0;
    std::int32_t random_pickup_trial = 0;
    std::int32_t unchanged_count = 0;
    std::vector<CompositionEntry> assigned_counts;
    std::uint64_t jobsize_u64 = 0;
    Real jobsize_ld = 0;
    bool jobsize_saturated = false;
    std::vector<std::int32_t> first_candidate_indices;
    std::vector<std::string> first_candidate_labels;
    Real candidate_count_log10 = 0;
};

// Inclusive 0-based candidate offsets: offset k is candidate k + 1.
struct RecipeRange {
    std::int32_t recipe_index = 0;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};

struct WorkSlice {
    bool integer_job = true;
    std::int32_t primary_recipe_index = -1;
    std::int32_t world_size = 1;
    std::int32_t rank = 0;
    bool has_saturated_jobsize = false;
    std::vector<RecipeRange> recipe_ranges;
};

struct FirstEnumeration {
    std::int32_t recipe_index = -1;
    std::uint64_t candidate_index = 0;
    std::vector<std::int32_t> candidate_indices;
    std::vector<std::string> candidate_labels;
};

struct SearchSpaceSummary {
    std::vector<RecipeSearchSummary> entries;
    std::int32_t primary_recipe_index = -1;
    Real total_candidate_count_log10 = 0;
    WorkSlice work_slice;
    FirstEnumeration first_enumeration;
    PrimarySliceWindow primary_slice_window;
};

namespace solve_steps {
inline namespace enumerate {

SearchSpaceSummary analyze_search_space(const ReadyModel& model);
WorkSlice analyze_work_slice(const SearchSpaceSummary& summary,
                             const ParallelRuntimeOptions& runtime);
FirstEnumeration analyze_first_enumeration(const ReadyModel& model,
                                           const SearchSpaceSummary& summary);

} // namespace enumerate
} // namespace solve_steps

} // namespace orv
