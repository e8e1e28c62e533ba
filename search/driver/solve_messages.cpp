/*
 * Turns the numbers of a search into the text lines of its message list, chiefly as [SOLVE]
 * key=value pairs. Some functions return one line for the caller to add, while the append
 * functions push several in a fixed order, so the order of the driver's calls is the order in the
 * list. No energies or counts are worked out here: they are read from the result, the options and
 * small report records. The summary therefore has to be written after the loop's totals, the
 * reduction and the energy table are filled in.
 */
#include "search/driver/solve_messages.hpp"

#include <utility>

#include "model/text_format.hpp"

namespace orv::solve_steps {
// Being inline, this namespace lets callers write solve_steps::append_cache_lines without naming
// driver.
inline namespace driver {

namespace {

using std::to_string;

// A bool passed to to_string would be promoted to int and print as 1 or 0, so flags go through
// format_flag.
std::string flag(bool b) {
    return format_flag(b);
}

// The mode is logged by its enumerator value, not by name, so renumbering the enumerators changes
// the log.
std::string number(SwapLoopMode mode) {
    return to_string(static_cast<std::int32_t>(mode));
}
// Prints the numbers given in SwapSeedSource: a start from the best arrangement shows as 1, an
// external one as 3.
std::string number(SwapSeedSource source) {
    return to_string(static_cast<std::int32_t>(source));
}

// Only a primary recipe that names a range has a slice to report.
const RecipeRange* primary_range(const WorkSlice& slice) {
    // The result points into the slice and is valid only as long as the slice is. A negative index
    // is refused before the cast to an unsigned type; with two ranges, index 2 is refused by the
    // size test.
    if (slice.recipe_ranges.empty() || slice.primary_recipe_index < 0 ||
        static_cast<std::size_t>(slice.primary_recipe_index) >= slice.recipe_ranges.size()) {
        return nullptr;
    }
    return &slice.recipe_ranges[static_cast<std::size_t>(slice.primary_recipe_index)];
}

// The primary_slice lines describe the stored window and the local lines the whole loop, so their
// counts may differ after several windows. The starting offset and the exhaust flag are taken from
// the options.
void append_window_lines(std::vector<std::string>& messages, const SolveResult& result,
                         const SolveOptions& options) {
    const PrimarySliceWindow& stored = result.search_space.primary_slice_window;
    const LocalEnumerationLoop& loop = result.local_enumeration_loop;
    // The array order is the output order. Values are formatted into owned strings here, while the
    // keys are literals.
    const std::pair<const char*, std::string> lines[] = {
        {"[SOLVE] primary_slice_window_size=",
         to_string(static_cast<std::uint64_t>(stored.candidates.size()))},
        {"[SOLVE] primary_slice_available=", to_string(stored.available_count)},
        {"[SOLVE] primary_slice_decoded=", to_string(stored.decoded_count)},
        {"[SOLVE] primary_slice_offset=", to_string(options.local_enumeration_offset)},
        {"[SOLVE] primary_slice_next_offset=", to_string(stored.next_offset)},
        {"[SOLVE] primary_slice_has_more=", flag(stored.has_more)},
        {"[SOLVE] local_loop_exhaust_all=", flag(options.enumeration_exhaust_all)},
        {"[SOLVE] local_chunks_processed=", to_string(loop.processed_chunks)},
        {"[SOLVE] local_candidates_processed=", to_string(loop.processed_candidates)},
        {"[SOLVE] local_loop_next_offset=", to_string(loop.next_offset)},
        {"[SOLVE] local_loop_has_more=", flag(loop.has_more)},
        {"[SOLVE] local_reduce_rank=", to_string(result.local_reduction.rank)},
        {"[SOLVE] local_reduce_world_size=", to_string(result.local_reduction.world_size)},
    };
    for (const auto& [key, value] : lines) {
        messages.push_back(key + value);
    }
}

} // namespace

// The word true is fixed text, because setup adds this line only when mpi_dynamic_chunking is set.
std::string dynamic_chunking_line(const SolveOptions& options) {
    return "[SOLVE] mpi_dynamic_chunking=true chunk_min=" + to_string(options.mpi_chunk_min) +
           " chunk_max=" + to_string(options.mpi_chunk_max) +
           " heartbeat=" + to_string(options.mpi_scheduler_heartbeat) + " (scheduler hook enabled)";
}

// Sizes of 512 and 1024 with a heartbeat of 16 read as old=512 new=1024 heartbeat=16, followed by
// the average.
std::string chunk_update_line(std::int32_t old_size, std::int32_t new_size, std::int32_t heartbeat,
                              Real average) {
    return "[SOLVE] mpi_dynamic_chunk_update old=" + to_string(old_size) +
           " new=" + to_string(new_size) + " heartbeat=" + to_string(heartbeat) +
           " avg_candidates_per_chunk=" + format_fixed6(average);
}

std::string adaptive_start_line(Real target_sec) {
    return "[SOLVE] legacy_adaptive_running_index=true target_sec=" + format_fixed6(target_sec);
}

// The target of 3600 seconds is part of the text and not an argument, so a different target for
// this mode would need a change here too.
std::string auto_adaptive_line(std::uint64_t initial_stride) {
    return "[SOLVE] legacy_long_double_auto_adaptive=true target_sec=3600.000000 "
           "initial_stride=" +
           to_string(initial_stride);
}

std::string time_budget_reached_line(Real elapsed_sec, Real target_sec) {
    return "[SOLVE] adaptive_time_budget_reached elapsed_sec=" + format_fixed6(elapsed_sec) +
           " target_sec=" + format_fixed6(target_sec);
}

// Writes one to three lines: the update itself, then a sync line and an override line if their
// flags are set. A local stride of 8 synced to 12 gives stride=12 first, then local_stride=8
// synced_stride=12. When both flags are set, both extra lines show the same final stride, since
// each reads report.stride.
void append_stride_update_lines(std::vector<std::string>& messages,
                                const StrideUpdateReport& report) {
    const std::string m = to_string(report.monitoring_index);
    messages.push_back("[SOLVE] adaptive_running_index_update monitoring=" + m +
                       " stride=" + to_string(report.stride) +
                       " elapsed_sec=" + format_fixed6(report.elapsed_sec) + " target_sec=" +
                       format_fixed6(report.target_sec) + " cost_model=" + report.cost_model);
    if (report.synced) {
        messages.push_back("[SOLVE] adaptive_running_index_sync monitoring=" + m +
                           " local_stride=" + to_string(report.local_stride) +
                           " synced_stride=" + to_string(report.stride));
    }
    if (report.overridden) {
        messages.push_back("[SOLVE] adaptive_running_index_override monitoring=" + m +
                           " local_stride=" + to_string(report.local_stride) +
                           " override_stride=" + to_string(report.stride));
    }
}

// Lines whose subject is absent are left out instead of being printed with a placeholder, so a
// reader of the messages cannot count on fixed positions.
void append_summary_lines(SolveResult& result, const EwaldEnergy& reference,
                          const SolveOptions& options) {
    auto& messages = result.messages;
    const SearchSpaceSummary& space = result.search_space;
    messages.push_back("[SOLVE] single-configuration shared-Ewald path reached");
    messages.push_back(format_ewald_log_line(reference.rg_find_factor, reference.total,
                                             reference.n_sites, " *single_config"));
    // A negative index means that there is no primary recipe to name.
    if (space.primary_recipe_index >= 0) {
        messages.push_back("[SOLVE] primary_recipe_index=" + to_string(space.primary_recipe_index));
    }
    if (const RecipeRange* range = primary_range(space.work_slice)) {
        // Both ends are printed one higher than they are stored: a range from 0 to 9 shows as
        // 1:10.
        messages.push_back("[SOLVE] primary_slice=" + to_string(range->start + 1) + ":" +
                           to_string(range->end + 1));
    }
    if (space.first_enumeration.recipe_index >= 0) {
        messages.push_back("[SOLVE] first_enumeration_index=" +
                           to_string(space.first_enumeration.candidate_index));
    }
    // Either condition is enough, because the loop may have processed candidates while the stored
    // window holds none.
    if (!space.primary_slice_window.candidates.empty() ||
        result.local_enumeration_loop.processed_candidates > 0) {
        append_window_lines(messages, result, options);
    }
    const EnergyTableStats& table = result.energy_table;
    // An empty table has no lowest or highest energy to report, so all three lines are skipped
    // together.
    if (table.count > 0) {
        messages.push_back("[SOLVE] enumeration_local_min=" + format_fixed6(table.min_e));
        messages.push_back("[SOLVE] enumeration_local_max=" + format_fixed6(table.max_e));
        messages.push_back("[SOLVE] enumeration_local_count=" + to_string(table.count));
    }
}

// The bound is the one returned by trim_entries_to_the_budget: the keeper's own, or a smaller one
// set by the time left. The left-out count covers entries refused earlier as well as those cut at
// the end.
std::string entries_left_out_line(std::uint64_t kept, std::uint64_t left_out,
                                  std::uint64_t bound_bytes) {
    return "[SOLVE] enumeration_entries_kept=" + to_string(kept) +
           " left_out=" + to_string(left_out) + " memory_bound_bytes=" + to_string(bound_bytes);
}

// Copies the counters as they stand at the call, so work done through the cache afterwards does
// not show.
void append_cache_lines(std::vector<std::string>& messages, const CacheStats& stats) {
    messages.push_back("[SOLVE] enumeration_incremental_mEwald=true");
    messages.push_back("[SOLVE] enumeration_mEwald_diff_evaluations=" +
                       to_string(stats.diff_evaluations));
    messages.push_back("[SOLVE] enumeration_mEwald_real_updates=" +
                       to_string(stats.real_incremental_updates));
    messages.push_back("[SOLVE] enumeration_mEwald_recip_updates=" +
                       to_string(stats.recip_incremental_updates));
}

// The report says how the stage was started and the swap result what it reached; both must be
// complete before the call.
void append_swap_lines(std::vector<std::string>& messages, const SwapStageReport& report,
                       const SwapLoopResult& swap) {
    messages.push_back("[SOLVE] swap_loop_enabled=true mode=" + number(report.mode) +
                       " max_swap=" + to_string(report.max_swap));
    messages.push_back("[SOLVE] swap_seeded_from_window=" + flag(report.from_window));
    messages.push_back("[SOLVE] swap_seeded_from_external=" + flag(report.from_external));
    messages.push_back("[SOLVE] swap_seed_source=" + number(report.source));
    messages.push_back("[SOLVE] swap_initial_e=" + format_fixed6(swap.initial_total_energy));
    messages.push_back("[SOLVE] swap_final_e=" + format_fixed6(swap.final_total_energy));
    messages.push_back("[SOLVE] de_min_swap=" + format_fixed6(swap.de_min_swap));
    messages.push_back("[SOLVE] swap_count=" + to_string(swap.swap_count));
    for (const auto& line : swap.log) {
        // rfind with position 0 can match only at the start of the line, which makes it a prefix
        // test. Other lines of the swap log are not passed on.
        if (line.rfind("[SWAP] verify", 0) == 0) {
            messages.push_back(line);
        }
    }
    // The two stop reasons are separate flags and both are printed, whatever their values.
    messages.push_back("[SOLVE] swap_stopped_by_max_swap=" + flag(swap.stopped_by_max_swap));
    messages.push_back("[SOLVE] swap_stopped_by_no_improvement=" +
                       flag(swap.stopped_by_no_improvement));
}

} // namespace driver
} // namespace orv::solve_steps
