#pragma once

// Every "[SOLVE] " line the search writes, grouped by the step that writes it. Callers rely on
// the wording; it is built here and nowhere else.

#include <cstdint>
#include <string>
#include <vector>

#include "model/energy_cache.hpp"
#include "model/ewald.hpp"
#include "search/driver/solve.hpp"
#include "search/swap_loops/swap_loop.hpp"

namespace orv::solve_steps {
inline namespace driver {

// --- setup and chunk scheduling ---------------------------------------------------------------

// Carries the option values as given, before any clamping.
std::string dynamic_chunking_line(const SolveOptions& options);
std::string chunk_update_line(std::int32_t old_size, std::int32_t new_size, std::int32_t heartbeat,
                              Real average);

// --- adaptive loop ----------------------------------------------------------------------------

inline constexpr const char* kCostModelMeasured = "measured_window";
inline constexpr const char* kCostModelFixed10 = "legacy_secondary_fixed10";
inline constexpr const char* kCostModelScaled = "legacy_secondary_scaled";
inline constexpr const char* kNestedBudgetLine =
    "[SOLVE] adaptive_time_budget_reached_in_nested=true";

std::string adaptive_start_line(Real target_sec);
std::string auto_adaptive_line(std::uint64_t initial_stride);
std::string time_budget_reached_line(Real elapsed_sec, Real target_sec);

struct StrideUpdateReport {
    int monitoring_index = 0;
    std::uint64_t local_stride = 1;
    std::uint64_t stride = 1; // after sync and override
    Real elapsed_sec = 0;
    Real target_sec = 0;
    const char* cost_model = kCostModelMeasured;
    bool synced = false;
    bool overridden = false;
};

void append_stride_update_lines(std::vector<std::string>& messages,
                                const StrideUpdateReport& report);

// --- after the loop ---------------------------------------------------------------------------

// The lines from the shared-Ewald line to the local energy count, each under its condition.
void append_summary_lines(SolveResult& result, const EwaldEnergy& reference,
                          const SolveOptions& options);
// Written right after the local energy count when the entries' memory bound cut them short.
std::string entries_left_out_line(std::uint64_t kept, std::uint64_t left_out,
                                  std::uint64_t bound_bytes);
void append_cache_lines(std::vector<std::string>& messages, const CacheStats& stats);

// --- swap stage -------------------------------------------------------------------------------

inline constexpr const char* kSwapDisabledLine = "[SOLVE] swap_disabled_by_adaptive_stride=true";

struct SwapStageReport {
    SwapLoopMode mode = SwapLoopMode::best_improvement;
    std::int32_t max_swap = 0;
    bool from_window = false;
    bool from_external = false;
    SwapSeedSource source = SwapSeedSource::none;
};

// The stage's lines, with the swap loop's own verification lines copied in between.
void append_swap_lines(std::vector<std::string>& messages, const SwapStageReport& report,
                       const SwapLoopResult& swap);

} // namespace driver
} // namespace orv::solve_steps
