/*
 * Decides how many candidates a process takes at a time and, in dynamic mode, where it takes them.
 * A chunk granted by the scheduler is remembered through its end offset; windows are cut to fit
 * inside it, and a new one is asked for when the walk passes that end. Separately, the chunk size
 * is halved or doubled at heartbeats according to how full the windows were, and the new size goes
 * into the next request. ChunkingState holds all of this between calls, and its available count
 * must be filled in before the first request.
 */
#include "search/driver/chunk_scheduling.hpp"

#include <algorithm>

#include "search/driver/solve_messages.hpp"

namespace orv::solve_steps {
inline namespace driver {

ChunkingState plan_chunking(const SolveOptions& options, const ParallelRuntimeOptions& runtime) {
    ChunkingState chunking;
    // Dynamic mode needs the scheduler callback as well as two processes. Without the callback
    // chunking can still be active: the size then adapts, but no offsets are handed out.
    chunking.dynamic_mode = options.mpi_dynamic_chunking &&
                            static_cast<bool>(options.dynamic_chunk_sync_callback) &&
                            runtime.world_size >= 2;
    chunking.active = options.mpi_dynamic_chunking && runtime.world_size >= 2;
    chunking.min = std::max<std::uint64_t>(1, options.mpi_chunk_min);
    // A maximum below the minimum is raised to it, so the clamp below has a valid range.
    chunking.max = std::max(chunking.min, options.mpi_chunk_max);
    chunking.heartbeat = std::max<std::int32_t>(1, options.mpi_scheduler_heartbeat);
    chunking.size = std::max<std::int32_t>(1, options.local_enumeration_limit);
    if (chunking.active) {
        // With a limit of 500 and bounds of 10 and 100, the size starts at 100.
        const std::uint64_t clamped = std::min(
            std::max(static_cast<std::uint64_t>(chunking.size), chunking.min), chunking.max);
        chunking.size = static_cast<std::int32_t>(clamped);
    }
    return chunking;
}

std::uint64_t available_primary_candidates(const WorkSlice& slice) {
    const std::int32_t primary = slice.primary_recipe_index;
    if (primary < 0 || static_cast<std::size_t>(primary) >= slice.recipe_ranges.size()) {
        return 0;
    }
    const RecipeRange& range = slice.recipe_ranges[static_cast<std::size_t>(primary)];
    // Both ends of the range belong to it: 5 to 9 holds 5 candidates. An end before the start
    // means an empty range.
    return range.end >= range.start ? range.end - range.start + 1 : 0;
}

std::uint64_t steps_to_cover(std::uint64_t span, std::uint64_t stride) {
    stride = std::max<std::uint64_t>(1, stride);
    // The remainder test rounds up without forming span + stride - 1, which could wrap: a span of
    // 10 at stride 3 gives 3 + 1 = 4.
    return span / stride + (span % stride != 0 ? 1 : 0);
}

std::uint64_t steps_end(std::uint64_t offset, std::uint64_t count, std::uint64_t stride,
                        std::uint64_t limit) {
    std::uint64_t span = 0;
    std::uint64_t end = 0;
    // Both the product and the sum are checked, since a wrapped end would lie before the offset's
    // chunk and cut it short.
    if (__builtin_mul_overflow(count, stride, &span) ||
        __builtin_add_overflow(offset, span, &end)) {
        return limit;
    }
    return std::min(end, limit);
}

bool take_chunk_decision(SolveState& state, std::uint64_t& offset, std::uint64_t stride) {
    ChunkingState& chunking = state.chunking;
    if (!chunking.dynamic_mode) {
        return true;
    }
    // What is left of the chunk in hand is walked before more is asked for, so that nothing a
    // process was given is dropped.
    if (offset < chunking.handout_end) {
        return true;
    }
    // Cleared before asking, so a refusal leaves no chunk in hand and a later call would ask
    // again.
    chunking.handout_end = 0;
    LocalEnumerationLoop& loop = state.result.local_enumeration_loop;
    stride = std::max<std::uint64_t>(1, stride);
    const DynamicChunkDecision decision = state.options.dynamic_chunk_sync_callback(
        offset, chunking.size, true, chunking.available, stride);
    // The scheduler's offset replaces the caller's, even when the answer is that no work is left.
    offset = decision.offset;
    chunking.size = std::max<std::int32_t>(1, decision.chunk_limit);
    loop.chunk_limit = chunking.size;
    // Tests the limit as it was answered, because the stored size has already been raised to at
    // least 1.
    if (!decision.has_more || decision.chunk_limit <= 0) {
        loop.has_more = false;
        return false;
    }
    // A grant of 8 candidates from offset 100 at stride 4 ends at 132. The end is exclusive and
    // never lies beyond the available count.
    chunking.handout_end = steps_end(offset, static_cast<std::uint64_t>(decision.chunk_limit),
                                     stride, chunking.available);
    return true;
}

std::int32_t window_size_in_handout(const ChunkingState& chunking, std::uint64_t offset,
                                    std::uint64_t stride, std::int32_t size) {
    if (!chunking.dynamic_mode || offset >= chunking.handout_end) {
        return size;
    }
    // With the chunk ending at 132, offset 124 and stride 4, two positions remain, so a size of 8
    // is cut to 2.
    const std::uint64_t positions = steps_to_cover(chunking.handout_end - offset, stride);
    return static_cast<std::int32_t>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max(1, size)), positions));
}

void update_dynamic_chunk_limit(SolveState& state, std::uint64_t decoded_count, bool has_more) {
    ChunkingState& chunking = state.chunking;
    LocalEnumerationLoop& loop = state.result.local_enumeration_loop;
    // Acts only on windows whose number is a multiple of the heartbeat, and not on an empty or
    // last window.
    if (decoded_count == 0 || !has_more || !chunking.active || loop.processed_chunks <= 0 ||
        loop.processed_chunks % chunking.heartbeat != 0) {
        return;
    }
    const Real avg =
        static_cast<Real>(loop.processed_candidates) / static_cast<Real>(loop.processed_chunks);
    const std::int32_t e = chunking.size;
    // The bounds take part as their low 32 bits read as signed values.
    const auto low = static_cast<std::int32_t>(static_cast<std::uint32_t>(chunking.min));
    const auto high = static_cast<std::int32_t>(static_cast<std::uint32_t>(chunking.max));
    std::int32_t next = e;
    // For a size of 100, an average of 40 shrinks it to 50 and an average of 97 grows it to 200,
    // each held by its bound. From 50 to 95 it stays, which keeps it from changing at each
    // heartbeat.
    if (avg < 0.5L * e) {
        next = std::max<std::int32_t>(e / 2, low);
    } else if (avg > 0.95L * e) {
        // Doubled in 64 bits, so a large size cannot overflow before the upper bound is applied.
        const std::int64_t grown = std::max<std::int64_t>(2 * std::int64_t{e}, e + 1LL);
        next = static_cast<std::int32_t>(std::min<std::int64_t>(grown, high));
    }
    if (next != e) {
        state.result.messages.push_back(chunk_update_line(e, next, chunking.heartbeat, avg));
        chunking.size = next;
        loop.chunk_limit = next;
    }
}

} // namespace driver
} // namespace orv::solve_steps
