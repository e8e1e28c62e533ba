#pragma once

// Dynamic chunking: rank 0's scheduler may say before each window where a process goes on and
// how many candidates it takes, and every heartbeat windows the chunk size follows the number
// of configurations the windows actually priced.

#include <cstdint>

#include "search/driver/solve.hpp"
#include "search/driver/solve_state.hpp"
#include "search/enumerate/search_space.hpp"

namespace orv::solve_steps {
inline namespace driver {

// The chunk size and its bounds, clamped when chunking is active; `available` is left at 0.
ChunkingState plan_chunking(const SolveOptions& options, const ParallelRuntimeOptions& runtime);

// How many steps of `stride` (0 acts as 1) it takes to pass `span` offsets: span / stride
// rounded up.
std::uint64_t steps_to_cover(std::uint64_t span, std::uint64_t stride);

// The end of `count` steps of `stride` from `offset`, held at `limit` (also on overflow).
std::uint64_t steps_end(std::uint64_t offset, std::uint64_t count, std::uint64_t stride,
                        std::uint64_t limit);

// Size of the primary recipe's range in the slice, 0 without one.
std::uint64_t available_primary_candidates(const WorkSlice& slice);

// Asks the scheduler where to go on (dynamic mode only) once the chunk in hand is walked, telling
// it the stride the next window steps by; false when this process has no more work.
bool take_chunk_decision(SolveState& state, std::uint64_t& offset, std::uint64_t stride);

// `size`, cut to the candidates at `stride` left in the chunk in hand (dynamic mode only).
std::int32_t window_size_in_handout(const ChunkingState& chunking, std::uint64_t offset,
                                    std::uint64_t stride, std::int32_t size);

void update_dynamic_chunk_limit(SolveState& state, std::uint64_t decoded_count, bool has_more);

} // namespace driver
} // namespace orv::solve_steps
