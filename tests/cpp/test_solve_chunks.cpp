/*
 * Runs orv::solve on a small model of 56 primary candidates and checks how the enumeration loop
 * cuts that range into windows when dynamic chunking is on. A ChunkScript stands in for the
 * scheduler: its decide function answers each request, and its recorded calls are compared with
 * the expected offsets, limits and strides after the run. The solver's other outputs, namely
 * candidate indices, loop record and message lines, are then checked against the same script.
 * Scheduler offsets count from 0 while candidate indices count from 1, so a chunk at offset 10
 * begins with index 11.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "adaptive_fixtures.hpp"
#include "fixtures.hpp"
#include "search/driver/solve.hpp"
#include "solve_fixtures.hpp"
#include "solve_run_fixtures.hpp"

namespace {

using namespace orv_test;

// --- dynamic chunk decisions ------------------------------------------------------------------

struct DecisionCase {
    std::string name;
    // Answer k goes to scheduler call k, each as offset, limit and a flag for more work.
    std::vector<orv::DynamicChunkDecision> decisions; // then: no more work
    std::int32_t max_chunks;
    std::uint64_t chunk_min;
    std::uint64_t chunk_max;
    // Where the loop would go on by itself at each request: 0 at first, then the end of the window
    // just walked, so a decision of offset 10 and limit 5 makes the next request say 15.
    std::vector<std::uint64_t> call_offsets;
    // The size asked for in each request: the first is the option's 32 clamped into the chunk
    // bounds, and later ones repeat the limit of the previous decision.
    std::vector<std::int32_t> call_limits;
    std::vector<std::uint64_t> indices;
    // The limit of the last decision as the loop record keeps it, even when that decision ended
    // the loop; a limit of zero or less is recorded as 1.
    std::int32_t chunk_limit;
    bool has_more;
    // End of the last window walked, or 56 when the scheduler points past the range.
    std::uint64_t next_offset;
};

// Plain TESTs below use the same suite name without this fixture. That works because the
// instantiated cases run under the prefixed name SolveScripts/SolveDynamicChunks, so the two
// groups are separate suites to GoogleTest.
class SolveDynamicChunks : public ::testing::TestWithParam<DecisionCase> {};

// Rank 1 of two: the slice is the whole primary range and the scheduler says where to go.
TEST_P(SolveDynamicChunks, FollowsTheSchedulerOncePerWindow) {
    const auto& c = GetParam();
    orv::SolveInput in = quiet_input(two_cell_model());
    in.runtime.world_size = 2;
    in.runtime.rank = 1;
    in.options.mpi_dynamic_chunking = true;
    in.options.mpi_chunk_min = c.chunk_min;
    in.options.mpi_chunk_max = c.chunk_max;
    in.options.local_enumeration_max_chunks = c.max_chunks;
    const auto script = std::make_shared<ChunkScript>();
    // The decisions are copied into the closure, and a call past their end is told that there is
    // no more work. A solver that asks too often therefore still stops, and shows up as a wrong
    // number of calls.
    script->decide = [d = c.decisions](std::size_t k, const ChunkCall&) {
        return k < d.size() ? d[k] : orv::DynamicChunkDecision{0, 0, false};
    };
    in.options.dynamic_chunk_sync_callback = scheduler(script);
    const auto log = std::make_shared<EventLog>();
    in.options.progress_callback = record_into(log);
    const orv::SolveResult r = orv::solve(in);

    // This has to be an ASSERT, because the loop below uses k to index the expected vectors, which
    // must be as long as the recorded calls.
    ASSERT_EQ(script->calls.size(), c.call_offsets.size());
    for (std::size_t k = 0; k < script->calls.size(); ++k) {
        EXPECT_EQ(script->calls[k].offset, c.call_offsets[k]) << "call " << k;
        EXPECT_EQ(script->calls[k].limit, c.call_limits[k]) << "call " << k;
        EXPECT_TRUE(script->calls[k].local_has_more) << "call " << k;
        EXPECT_EQ(script->calls[k].available, 56u) << "call " << k;
    }
    std::vector<std::uint64_t> got;
    for (const auto& e : r.window_evaluation.entries) {
        got.push_back(e.candidate_index);
    }
    EXPECT_EQ(got, c.indices);
    EXPECT_EQ(r.local_enumeration_loop.chunk_limit, c.chunk_limit);
    EXPECT_EQ(r.local_enumeration_loop.has_more, c.has_more);
    EXPECT_EQ(r.local_enumeration_loop.next_offset, c.next_offset);

    EXPECT_EQ(r.messages[0],
              "[SOLVE] mpi_dynamic_chunking=true chunk_min=" + std::to_string(c.chunk_min) +
                  " chunk_max=" + std::to_string(c.chunk_max) +
                  " heartbeat=16 (scheduler hook enabled)");
    // With a scheduler the slice stays 1:56 although this is rank 1 of two. A slice of 29:56, as
    // rank 1 gets without a scheduler, would not contain offsets such as 10 that the scripts hand
    // out.
    EXPECT_NE(position_of(r.messages, "[SOLVE] primary_slice=1:56"), -1);
    if (!c.indices.empty()) { // the option, not where the scheduler sent the first window
        EXPECT_NE(position_of(r.messages, "[SOLVE] primary_slice_offset=0"), -1);
    }
    EXPECT_EQ(r.local_reduction.rank, 1);
    EXPECT_EQ(r.local_reduction.world_size, 2);
    for (const auto& e : log->events) {
        EXPECT_EQ(e.rank, 1);
        EXPECT_EQ(e.world_size, 2);
    }
}

// In the first case the windows at offsets 10 and 30 give indices 11 to 15 and 31 to 33, and the
// zero limit then ends the loop at offset 33. In the second, the refusing answer still leaves its
// limit 7 in the record, but its offset 40 is ignored and the loop stays at 15. In the third, two
// windows use up max_chunks, so there is no third request and has_more remains true at offset 10.
// The clamp cases turn the initial 32 into 40 and 20.
INSTANTIATE_TEST_SUITE_P(
    SolveScripts, SolveDynamicChunks,
    ::testing::Values(
        DecisionCase{"OffsetsAndSizesFromTheScheduler",
                     {{10, 5, true}, {30, 3, true}, {0, 0, true}},
                     5,
                     4,
                     64,
                     {0, 15, 33},
                     {32, 5, 3},
                     joined(steps(11, 5), steps(31, 3)),
                     1,
                     false,
                     33},
        DecisionCase{"NoMoreWorkStops",
                     {{10, 5, true}, {40, 7, false}},
                     5,
                     4,
                     64,
                     {0, 15},
                     {32, 5},
                     steps(11, 5),
                     7,
                     false,
                     15},
        DecisionCase{"WindowLimitIsCheckedFirst",
                     {{0, 5, true}, {5, 5, true}},
                     2,
                     4,
                     64,
                     {0, 5},
                     {32, 5},
                     steps(1, 10),
                     5,
                     true,
                     10},
        DecisionCase{
            "InitialChunkRaisedToChunkMin", {{0, 0, true}}, 5, 40, 64, {0}, {40}, {}, 1, false, 0},
        DecisionCase{
            "InitialChunkCutToChunkMax", {{0, -3, true}}, 5, 4, 20, {0}, {20}, {}, 1, false, 0},
        DecisionCase{
            "OffsetBeyondTheRange", {{60, 5, true}}, 5, 4, 64, {0}, {32}, {}, 5, false, 56}),
    ByName{});

// A scheduler that hands out the range as rank 0 does: `limit` steps of the asking stride
// from where the last chunk ended.
std::shared_ptr<ChunkScript> handing_out(std::uint64_t available) {
    const auto script = std::make_shared<ChunkScript>();
    // The position lives in the closure and moves on with each answer, which is why the lambda is
    // mutable and why each run needs a script of its own. The offset named by the caller is not
    // consulted.
    script->decide = [available, next = std::uint64_t{0}](std::size_t,
                                                          const ChunkCall& call) mutable {
        if (next >= available) {
            return orv::DynamicChunkDecision{next, 0, false};
        }
        // Rounds up, so that a last partial step still counts; the stride must not be zero. With
        // 56 available, next at 40 and stride 3 this gives (16 + 2) / 3 = 6 steps, which a limit
        // of 4 cuts to 4.
        const std::uint64_t steps = (available - next + call.stride - 1) / call.stride;
        const auto count = std::min<std::uint64_t>(steps, static_cast<std::uint64_t>(call.limit));
        const orv::DynamicChunkDecision decision{next, static_cast<std::int32_t>(count), true};
        // The next chunk starts a whole stride after the last candidate, capped at the end of the
        // range: 40 + 4 x 3 = 52, and from there 52 + 2 x 3 = 58 becomes 56.
        next = std::min(available, next + count * call.stride);
        return decision;
    };
    return script;
}

// In the adaptive loop every chunk handed out is walked whole before the scheduler is asked
// again: the one-candidate windows of the monitoring steps take their candidates from it, a
// stride planned inside a chunk steps through the rest of it, and the next request names that
// stride. Chunks of 8 (halved to 4 by the chunk-size update after sixteen windows averaging 1),
// strides pinned to 3 at monitoring 9 and 19, 56 primary candidates.
TEST(SolveDynamicChunksAdaptive, WalksEveryHandedOutChunkWholeAtTheLoopStride) {
    orv::SolveInput in = budget_input(two_cell_model(), -10);
    in.runtime.world_size = 2;
    in.runtime.rank = 1;
    in.options.mpi_dynamic_chunking = true;
    // A low minimum lets the chunk size of 8 stand and later fall to 4; the default minimum of 512
    // would raise it at once.
    in.options.mpi_chunk_min = 1;
    in.options.local_enumeration_limit = 8;
    in.options.adaptive_stride_override_9 = 3;
    in.options.adaptive_stride_override_19 = 3;
    in.options.enumeration_exhaust_all = true;
    const auto script = handing_out(56);
    in.options.dynamic_chunk_sync_callback = scheduler(script);
    const orv::SolveResult r = orv::solve(in);

    std::vector<std::vector<std::uint64_t>> calls;
    for (const auto& call : script->calls) {
        calls.push_back({call.offset, static_cast<std::uint64_t>(call.limit), call.stride});
        EXPECT_EQ(call.available, 56u);
    }
    // Each entry is offset, limit and stride. The third request says 18 because the second chunk
    // ended on offset 15 and the stride had become 3, yet the scheduler answers with 16, the end
    // of what it has handed out. The first two chunks hold 12 candidates, so the sixteenth window
    // falls inside the third chunk and the halved limit of 4 first appears in the fourth request.
    const std::vector<std::vector<std::uint64_t>> want_calls{
        {0, 8, 1}, {8, 8, 1}, {18, 8, 3}, {40, 4, 3}, {52, 4, 3}};
    EXPECT_EQ(calls, want_calls);
    // Chunks [0, 8), [8, 16), [16, 40), [40, 52), [52, 56); 1-based candidate indices.
    const std::vector<std::uint64_t> want = joined(
        joined(steps(1, 10), {13, 16}),
        joined(steps(17, 8, 3), joined(steps(41, 4, 3), std::vector<std::uint64_t>{53, 56})));
    EXPECT_EQ(primary_indices(r), want);
    EXPECT_FALSE(r.local_enumeration_loop.has_more);
    // This counts windows, not chunks from the scheduler: 22 windows walk the 26 candidates of
    // five chunks.
    EXPECT_EQ(r.local_enumeration_loop.processed_chunks, 22);
    EXPECT_EQ(starting_with(r.messages, "[SOLVE] mpi_dynamic_chunk_update"),
              std::vector<std::string>{"[SOLVE] mpi_dynamic_chunk_update old=8 new=4 "
                                       "heartbeat=16 avg_candidates_per_chunk=1.000000"});
}

// The plain loop walks each chunk in one window at the option's stride and tells the scheduler
// that stride, so that a scheduler can hand out chunks that do not overlap.
TEST(SolveDynamicChunks, PlainLoopNamesItsStride) {
    orv::SolveInput in = quiet_input(two_cell_model());
    in.runtime.world_size = 2;
    in.options.mpi_dynamic_chunking = true;
    in.options.enumeration_exhaust_all = true;
    // Equal bounds pin every request to 4 steps. At stride 5 a chunk then spans 20 offsets, so a
    // scheduler that assumed stride 1 would start the second chunk at offset 4, inside the first.
    in.options.mpi_chunk_min = 4;
    in.options.mpi_chunk_max = 4;
    in.options.local_enumeration_stride = 5;
    const auto script = handing_out(56);
    in.options.dynamic_chunk_sync_callback = scheduler(script);
    const orv::SolveResult r = orv::solve(in);
    for (const auto& call : script->calls) {
        EXPECT_EQ(call.stride, 5u);
    }
    // Twelve steps of 5 cover the range: [0, 20), [20, 40), [40, 56) with 4, 4 and 4 steps.
    EXPECT_EQ(primary_indices(r), steps(1, 12, 5));
    EXPECT_FALSE(r.local_enumeration_loop.has_more);
}

// Chunking is active with two processes even without a scheduler: the window size is clamped
// into [chunk_min, chunk_max] while the loop record keeps the option; the slice is this rank's.
TEST(SolveDynamicChunks, ClampWithoutSchedulerKeepsTheRankSlice) {
    orv::SolveInput in = quiet_input(two_cell_model());
    in.runtime.world_size = 2;
    in.runtime.rank = 1;
    in.options.mpi_dynamic_chunking = true;
    const orv::SolveResult r = orv::solve(in);
    EXPECT_EQ(r.messages[0], "[SOLVE] mpi_dynamic_chunking=true chunk_min=512 chunk_max=20000 "
                             "heartbeat=16 (scheduler hook enabled)");
    EXPECT_NE(position_of(r.messages, "[SOLVE] primary_slice=29:56"), -1);
    // The 56 candidates are split evenly, so rank 1 owns the 28 from 29 on, and they fit in a
    // single window.
    EXPECT_EQ(primary_indices(r), steps(29, 28));
    EXPECT_EQ(r.local_enumeration_loop.chunk_limit, 32);
    EXPECT_EQ(r.search_space.primary_slice_window.candidates.size(), 28u);
}

// One process: the hook line is written, but there is neither a scheduler call nor a clamp.
TEST(SolveDynamicChunks, OneProcessNeitherAsksNorClamps) {
    orv::SolveInput in = quiet_input(two_cell_model());
    in.options.mpi_dynamic_chunking = true;
    // With a heartbeat of 1 a size update would be due after the first window, so its absence from
    // the messages shows that the adaptation is off as well.
    in.options.mpi_scheduler_heartbeat = 1;
    const auto script = std::make_shared<ChunkScript>();
    // This script refuses at once, so a solver that consulted it would find no candidates at all.
    script->decide = [](std::size_t, const ChunkCall&) {
        return orv::DynamicChunkDecision{0, 0, false};
    };
    in.options.dynamic_chunk_sync_callback = scheduler(script);
    const orv::SolveResult r = orv::solve(in);
    EXPECT_TRUE(script->calls.empty());
    // The 32 comes from the enumeration limit; a clamp to the minimum of 512 would have let the
    // window take all 56.
    EXPECT_EQ(primary_indices(r), steps(1, 32));
    EXPECT_EQ(before_solve_lines(r),
              std::vector<std::string>{"[SOLVE] mpi_dynamic_chunking=true chunk_min=512 "
                                       "chunk_max=20000 heartbeat=1 (scheduler hook enabled)"});
}

// --- chunk-size updates -----------------------------------------------------------------------

struct UpdateCase {
    std::string name;
    std::int32_t heartbeat;
    std::uint64_t chunk_min;
    std::uint64_t chunk_max;
    std::vector<std::int32_t> sizes; // window sizes handed out, one window each
    // The average has six decimals in this line, and old is the size of the last window handed
    // out, not the initial chunk size.
    std::string line;                // the update line, or empty for none
    // Seen through one extra request after the last window, since the solver reports its adapted
    // size only when it asks again.
    std::int32_t chunk_after;        // the chunk size passed to the next scheduler call
};

class SolveChunkUpdate : public ::testing::TestWithParam<UpdateCase> {};

TEST_P(SolveChunkUpdate, AdaptsToTheAverageAtTheHeartbeat) {
    const auto& c = GetParam();
    orv::SolveInput in = quiet_input(two_cell_model());
    in.runtime.world_size = 2;
    in.options.mpi_dynamic_chunking = true;
    in.options.mpi_chunk_min = c.chunk_min;
    in.options.mpi_chunk_max = c.chunk_max;
    in.options.mpi_scheduler_heartbeat = c.heartbeat;
    in.options.local_enumeration_max_chunks = 100;
    const auto script = std::make_shared<ChunkScript>();
    // Echoing the request's offset keeps the windows adjacent, so only their sizes vary and each
    // window is filled completely.
    script->decide = [sizes = c.sizes](std::size_t k, const ChunkCall& call) {
        if (k < sizes.size()) {
            return orv::DynamicChunkDecision{call.offset, sizes[k], true};
        }
        return orv::DynamicChunkDecision{0, 0, false};
    };
    in.options.dynamic_chunk_sync_callback = scheduler(script);
    const orv::SolveResult r = orv::solve(in);

    // One request for each window plus the one that is refused; that last request carries the
    // adapted size.
    ASSERT_EQ(script->calls.size(), c.sizes.size() + 1);
    EXPECT_EQ(script->calls.back().limit, c.chunk_after);
    EXPECT_EQ(r.messages[0],
              "[SOLVE] mpi_dynamic_chunking=true chunk_min=" + std::to_string(c.chunk_min) +
                  " chunk_max=" + std::to_string(c.chunk_max) +
                  " heartbeat=" + std::to_string(c.heartbeat) + " (scheduler hook enabled)");
    const auto updates = starting_with(r.messages, "[SOLVE] mpi_dynamic_chunk_update");
    if (c.line.empty()) {
        // The macro evaluates the streamed front() only if the expectation fails, which means that
        // the list has an element.
        EXPECT_TRUE(updates.empty()) << updates.front();
    } else {
        EXPECT_EQ(updates, std::vector<std::string>{c.line});
    }
}

INSTANTIATE_TEST_SUITE_P(
    SolveAverages, SolveChunkUpdate,
    ::testing::Values(
        // (9 + 10) / 2 = 9.5 = 0.95 x 10: no change.
        UpdateCase{"ExactlyNinetyFivePercent", 2, 1, 100, {9, 10}, "", 10},
        // (1 + 1 + 4) / 3 = 2 = 0.5 x 4: no change.
        UpdateCase{"ExactlyHalf", 3, 1, 100, {1, 1, 4}, "", 4},
        UpdateCase{"AboveNinetyFivePercentDoubles",
                   2,
                   1,
                   100,
                   {10, 10},
                   "[SOLVE] mpi_dynamic_chunk_update old=10 new=20 heartbeat=2 "
                   "avg_candidates_per_chunk=10.000000",
                   20},
        UpdateCase{"GrowthStopsAtChunkMax",
                   2,
                   1,
                   15,
                   {10, 10},
                   "[SOLVE] mpi_dynamic_chunk_update old=10 new=15 heartbeat=2 "
                   "avg_candidates_per_chunk=10.000000",
                   15},
        UpdateCase{"BelowHalfHalves",
                   3,
                   1,
                   100,
                   {1, 1, 5},
                   "[SOLVE] mpi_dynamic_chunk_update old=5 new=2 heartbeat=3 "
                   "avg_candidates_per_chunk=2.333333",
                   2},
        UpdateCase{"ShrinkStopsAtChunkMin",
                   3,
                   3,
                   100,
                   {1, 1, 5},
                   "[SOLVE] mpi_dynamic_chunk_update old=5 new=3 heartbeat=3 "
                   "avg_candidates_per_chunk=2.333333",
                   3},
        UpdateCase{"OnlyAtMultiplesOfTheHeartbeat", 3, 1, 100, {10, 10}, "", 10},
        UpdateCase{"HeartbeatZeroActsAsOne",
                   0,
                   1,
                   100,
                   {3},
                   "[SOLVE] mpi_dynamic_chunk_update old=3 new=6 heartbeat=1 "
                   "avg_candidates_per_chunk=3.000000",
                   6}),
    ByName{});

// With the default heartbeat the first possible change comes after the 16th window.
TEST(SolveChunkUpdate, DefaultHeartbeatFirstActsAfterSixteenWindows) {
    // No scheduler is set here, so the update must work from the solver's own windows: an average
    // of 1 is above 0.95 x 1, and the size goes from 1 to 2.
    orv::SolveInput in = quiet_input(two_cell_model());
    in.runtime.world_size = 2;
    in.options.mpi_dynamic_chunking = true;
    in.options.mpi_chunk_min = 1;
    in.options.local_enumeration_limit = 1;
    in.options.local_enumeration_max_chunks = 20;
    const orv::SolveResult r = orv::solve(in);
    const auto head = before_solve_lines(r);
    EXPECT_EQ(head, (std::vector<std::string>{
                        "[SOLVE] mpi_dynamic_chunking=true chunk_min=1 chunk_max=20000 "
                        "heartbeat=16 (scheduler hook enabled)",
                        "[SOLVE] mpi_dynamic_chunk_update old=1 new=2 heartbeat=16 "
                        "avg_candidates_per_chunk=1.000000"}));
    EXPECT_EQ(primary_indices(r), steps(1, 24)); // 16 windows of one, then 4 of two
    // Unlike the clamp, an update does reach the loop record.
    EXPECT_EQ(r.local_enumeration_loop.chunk_limit, 2);
    EXPECT_EQ(r.local_enumeration_loop.processed_chunks, 20);
}

} // namespace
