#pragma once

// The progress events of a search: the six stage names and the one function that fills an
// event from the call's state and hands it to the progress callback.

#include <cstdint>

#include "model/records.hpp"
#include "search/driver/solve.hpp"
#include "search/driver/solve_state.hpp"

namespace orv::solve_steps {
inline namespace driver {

inline constexpr const char* kStageChunkStarted = "solve.chunk.started";
inline constexpr const char* kStageChunk = "solve.chunk";
inline constexpr const char* kStageNested = "solve.nested";
inline constexpr const char* kStageAdaptiveStride = "solve.adaptive_stride";
inline constexpr const char* kStageSwapStarted = "solve.swap.started";
inline constexpr const char* kStageSwapDone = "solve.swap.done";

// The event fields a stage sets itself; the rest come from the loop record and the call.
struct ProgressDetails {
    const StructureModel* best_structure = nullptr; // sent only when asked for and not empty
    std::uint64_t available_count = 0;
    std::int32_t monitoring_index = -1;
    std::uint64_t adaptive_stride = 0;
    std::uint64_t active_stride = 1; // 0 is reported as 1
    std::int32_t secondary_recipe_index = -1;
    std::uint64_t secondary_index = 0;
    std::uint64_t secondary_jobsize = 0;
};

// Does nothing, not even read the clock, without a progress callback.
void emit_solve_progress_event(const SolveState& state, const char* stage,
                               const LocalEnumerationLoop& loop,
                               const ProgressDetails& details = {});

} // namespace driver
} // namespace orv::solve_steps
