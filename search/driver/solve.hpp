#pragma once

// The search of one ready model: reference energy, search space, windows of primary candidates
// priced through one energy cache, merged statistics, reductions and the closing swap stage.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "model/records.hpp"
#include "search/driver/reductions.hpp"
#include "search/enumerate/energy_table.hpp"
#include "search/enumerate/search_space.hpp"
#include "search/enumerate/window_evaluation.hpp"
#include "search/swap_loops/swap_loop.hpp"

namespace orv {

// A chunk of `chunk_limit` candidates from `offset` at the stride the process asked with: the
// offsets [offset, offset + chunk_limit x stride) are this process's to walk.
struct DynamicChunkDecision {
    std::uint64_t offset = 0;
    std::int32_t chunk_limit = 0; // 0 or less: nothing more for this process
    bool has_more = false;
};

struct SolveProgressEvent {
    std::string stage;
    std::int32_t rank = 0;
    std::int32_t world_size = 1;
    std::uint64_t processed_chunks = 0;
    std::uint64_t processed_candidates = 0;
    std::uint64_t next_offset = 0;
    std::uint64_t available_count = 0;
    bool has_more = false;
    Real local_e_min = 0;
    Real local_e_max = 0;
    std::int32_t monitoring_index = -1;
    std::uint64_t adaptive_stride = 0;
    std::uint64_t active_stride = 1;
    std::int32_t secondary_recipe_index = -1;
    std::uint64_t secondary_index = 0;
    std::uint64_t secondary_jobsize = 0;
    Real elapsed_sec = 0;
    StructureModel best_structure;
    bool best_structure_present = false;
};

using CancelCallback = std::function<bool()>;
using AdaptiveStrideSyncCallback = std::function<std::uint64_t(std::int32_t, std::uint64_t)>;
// (current offset, chunk size, local has more, available count, the stride of the next window):
// the scheduler needs the stride to hand out chunks that do not overlap.
using DynamicChunkSyncCallback = std::function<DynamicChunkDecision(
    std::uint64_t, std::int32_t, bool, std::uint64_t, std::uint64_t)>;
using ProgressCallback = std::function<void(const SolveProgressEvent&)>;
// Told whether the search is failing: the process then still answers the others' rounds, but
// the failure is what reaches the caller. Returns true when some process of the job failed, so
// that the work it held is missing from the job's results.
using LoopFinishedCallback = std::function<bool(bool failing)>;

// Where the swap stage starts from; the numbers are the ones its messages report.
enum class SwapSeedSource : std::int32_t {
    none = 0, // the canonical arrangement
    best = 1,
    worst = 2,
    external = 3, // swap_loop_starting_sites
};

// Fields marked "carried" are kept for callers (writers, bindings); the search never reads them.
struct SolveOptions {
    bool verbose = false;                   // carried
    bool create_recipe_strict_mode = false; // carried
    bool print_stablest_unstablest = false; // carried
    // Negative: time budget of |value| seconds. With a saturated slice: auto-adaptive.
    std::int64_t running_index_delta = 10000;
    std::int32_t running_index_monitor = 10000; // carried
    std::uint64_t local_enumeration_offset = 0;
    std::int32_t local_enumeration_limit = 32;
    std::int32_t local_enumeration_max_chunks = 1;
    std::uint64_t local_enumeration_stride = 1;
    bool swap = true; // carried; the dictionary reader defaults swap_loop_enabled to it
    std::int32_t max_swap = 2;
    std::string restart_recipe_filename; // carried
    bool enumeration_exhaust_all = false;
    bool enumeration_save_memory = false;
    // Bytes the kept entries may take, with their result dicts; past it the search keeps no more
    // entries and says how many it left out. 0: the search's part of process_entry_memory(),
    // shared with the searches running at the same time; any other value is the search's own.
    // Not a dict key.
    std::uint64_t entry_memory_bound_bytes = 0;
    bool mpi_adaptive_stride_sync = false; // carried; the module installs the stride callback
    bool mpi_dynamic_chunking = false;
    std::uint64_t mpi_chunk_min = 512;
    std::uint64_t mpi_chunk_max = 20000;
    std::int32_t mpi_scheduler_heartbeat = 16;
    std::uint64_t adaptive_stride_override_9 = 0;
    std::uint64_t adaptive_stride_override_19 = 0;
    bool adaptive_stride_scale_secondary = true;
    bool swap_loop_enabled = true;
    // Any value but first improvement runs best improvement.
    solve_steps::SwapLoopMode swap_loop_mode = solve_steps::SwapLoopMode::best_improvement;
    // Any other value starts from the canonical arrangement.
    SwapSeedSource swap_loop_seed_source = SwapSeedSource::best;
    std::vector<StructureSite> swap_loop_starting_sites;
    CancelCallback cancel_callback;
    AdaptiveStrideSyncCallback adaptive_stride_sync_callback;
    DynamicChunkSyncCallback dynamic_chunk_sync_callback;
    // Called once when the window loop has ended, before the statistics are summed up, or when
    // the search fails before that: a process that stops early or fails keeps answering the
    // others' collective calls until every process has left its loop.
    LoopFinishedCallback loop_finished_callback;
    bool progress_include_best_structure = false;
    ProgressCallback progress_callback;
};

struct SolveInput {
    ReadyModel ready;
    SolveOptions options;
    ParallelRuntimeOptions runtime;
};

struct LocalEnumerationLoop {
    std::uint64_t initial_offset = 0;
    std::int32_t chunk_limit = 0;
    std::int32_t max_chunks = 1;
    bool exhaust_all = false;
    std::int32_t processed_chunks = 0;
    std::uint64_t processed_candidates = 0;
    std::uint64_t next_offset = 0;
    bool has_more = false;
};

struct SolveResult {
    Real global_e_min = 0;
    Real global_e_max = 0;
    // Seconds from the start of the search to the end of the reference evaluation.
    Real total_cpu_time = 0;
    std::uint64_t global_count_total = 0;
    SearchSpaceSummary search_space;
    solve_steps::PrimarySliceWindowEvaluation window_evaluation;
    LocalEnumerationLoop local_enumeration_loop;
    LocalReductionSummary local_reduction;
    solve_steps::CandidateSnapshot best;
    solve_steps::CandidateSnapshot worst;
    EnergyTableStats energy_table;
    std::vector<std::string> messages;
};

// Refuses, before any work, a ready model or options with a number that is not finite.
SolveResult solve(const SolveInput& input);

namespace solve_steps {
inline namespace driver {

// Tells the loop-finished hook that a search is failing, so that the process still answers the
// other processes' collective calls; a failure of the hook itself is dropped.
void end_coordination_of_failed_search(const SolveOptions& options) noexcept;

} // namespace driver
} // namespace solve_steps

} // namespace orv
