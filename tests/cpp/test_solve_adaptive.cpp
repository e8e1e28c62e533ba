#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "adaptive_fixtures.hpp"
#include "fixtures.hpp"
#include "search/driver/solve.hpp"
#include "solve_fixtures.hpp"
#include "solve_run_fixtures.hpp"

namespace {

using orv::Real;
using namespace orv_test;

std::string update_pattern(int m, const std::string& stride, const std::string& target,
                           const std::string& model) {
    return "\\[SOLVE\\] adaptive_running_index_update monitoring=" + std::to_string(m) +
           " stride=" + stride + " elapsed_sec=[0-9]+\\.[0-9]{6} target_sec=" + target +
           " cost_model=" + model;
}

// An update line of the ten-second budget with secondary scaling on.
std::string budget_update(int m, const std::string& stride) {
    return update_pattern(m, stride, "10\\.000000", "legacy_secondary_scaled");
}

bool matches(const std::string& line, const std::string& pattern) {
    return std::regex_match(line, std::regex(pattern));
}

// One expected message line: its text, or a regular expression it must match.
struct Line {
    std::string text;
    bool pattern = false;
};

Line like(const std::string& pattern) {
    return {pattern, true};
}

// The lines after the adaptive loop's opening line, in order.
void expect_after_opening(const std::vector<std::string>& head, const std::vector<Line>& want) {
    ASSERT_EQ(head.size(), want.size() + 1);
    for (std::size_t k = 0; k < want.size(); ++k) {
        const std::string& got = head[k + 1];
        if (want[k].pattern) {
            EXPECT_TRUE(matches(got, want[k].text)) << got;
        } else {
            EXPECT_EQ(got, want[k].text);
        }
    }
}

// --- time-budget mode -------------------------------------------------------------------------

struct BudgetWindowsCase {
    std::string name;
    std::int32_t max_chunks;
    bool exhaust_all;
    std::int32_t chunks;
    std::uint64_t candidates; // 1 ... candidates, in order
    bool has_more;
};

class SolveTimeBudget : public ::testing::TestWithParam<BudgetWindowsCase> {};

// Twenty one-candidate windows (strides re-planned at 9 and 19; on a fast model both stay 1),
// then windows of the chunk size of which only these count toward max_chunks.
TEST_P(SolveTimeBudget, TwentySingleCandidatesThenChunks) {
    const auto& c = GetParam();
    orv::SolveInput in = budget_input(two_cell_model(), -10);
    in.options.local_enumeration_max_chunks = c.max_chunks;
    in.options.enumeration_exhaust_all = c.exhaust_all;
    const auto log = std::make_shared<EventLog>();
    in.options.progress_callback = record_into(log);
    const orv::SolveResult r = orv::solve(in);

    const auto head = before_solve_lines(r);
    ASSERT_EQ(head.size(), 3u);
    EXPECT_EQ(head[0], "[SOLVE] legacy_adaptive_running_index=true target_sec=10.000000");
    EXPECT_TRUE(matches(head[1], budget_update(9, "1"))) << head[1];
    EXPECT_TRUE(matches(head[2], budget_update(19, "1"))) << head[2];

    EXPECT_EQ(primary_indices(r), steps(1, c.candidates));
    const auto& loop = r.local_enumeration_loop;
    EXPECT_EQ(loop.processed_chunks, c.chunks);
    EXPECT_EQ(loop.processed_candidates, c.candidates);
    EXPECT_EQ(loop.next_offset, c.candidates);
    EXPECT_EQ(loop.has_more, c.has_more);
    EXPECT_EQ(loop.chunk_limit, 32);

    const auto& first = r.search_space.primary_slice_window;
    EXPECT_EQ(first.candidates.size(), 1u);
    EXPECT_EQ(first.next_offset, 1u);
    EXPECT_TRUE(first.has_more);
    EXPECT_NE(position_of(r.messages, "[SOLVE] primary_slice_window_size=1"), -1);

    // The first twenty windows send no chunk events.
    const auto stages = log->stages();
    ASSERT_GE(stages.size(), 4u);
    EXPECT_EQ(stages[0], "solve.adaptive_stride");
    EXPECT_EQ(stages[1], "solve.adaptive_stride");
    for (std::size_t k = 2; k < stages.size(); k += 2) {
        EXPECT_EQ(stages[k], "solve.chunk.started");
        EXPECT_EQ(stages[k + 1], "solve.chunk");
    }
    EXPECT_EQ(stages.size(), 2u + 2u * static_cast<std::size_t>(c.chunks - 20));
    for (int k = 0; k < 2; ++k) {
        const auto& e = log->events[static_cast<std::size_t>(k)];
        EXPECT_EQ(e.monitoring_index, k == 0 ? 9 : 19);
        EXPECT_EQ(e.adaptive_stride, 1u);
        EXPECT_EQ(e.active_stride, 1u);
        EXPECT_EQ(e.available_count, 56u);
        EXPECT_EQ(e.processed_chunks, k == 0 ? 10u : 20u);
    }
}

INSTANTIATE_TEST_SUITE_P(SolveCountedWindows, SolveTimeBudget,
                         ::testing::Values(BudgetWindowsCase{"OneCounted", 1, false, 21, 52, true},
                                           BudgetWindowsCase{"TwoCounted", 2, false, 22, 56, false},
                                           BudgetWindowsCase{"ExhaustAll", 1, true, 22, 56, false}),
                         ByName{});

struct CostModelCase {
    std::string name;
    bool saturated;
    std::int64_t delta;
    bool scale_secondary;
    std::string model;
};

class SolveCostModel : public ::testing::TestWithParam<CostModelCase> {};

TEST_P(SolveCostModel, NamedByModeAndScaling) {
    const auto& c = GetParam();
    orv::SolveInput in =
        budget_input(c.saturated ? saturated_cube_model() : two_cell_model(), c.delta);
    in.options.adaptive_stride_scale_secondary = c.scale_secondary;
    const orv::SolveResult r = orv::solve(in);
    const auto updates = starting_with(r.messages, "[SOLVE] adaptive_running_index_update");
    ASSERT_EQ(updates.size(), 2u);
    for (const auto& line : updates) {
        EXPECT_TRUE(line.ends_with(" cost_model=" + c.model)) << line;
    }
    const std::string target = c.delta < 0 ? "10.000000" : "3600.000000";
    EXPECT_EQ(r.messages[0], "[SOLVE] legacy_adaptive_running_index=true target_sec=" + target);
    EXPECT_EQ(starting_with(r.messages, "[SOLVE] legacy_long_double_auto_adaptive").size(),
              c.delta < 0 ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    SolveModes, SolveCostModel,
    ::testing::Values(
        CostModelCase{"BudgetScaled", false, -10, true, "legacy_secondary_scaled"},
        CostModelCase{"BudgetUnscaled", false, -10, false, "measured_window"},
        CostModelCase{"SaturatedBudgetScaled", true, -10, true, "legacy_secondary_fixed10"},
        CostModelCase{"SaturatedBudgetUnscaled", true, -10, false, "measured_window"},
        CostModelCase{"AutoAdaptiveAlwaysScales", true, 0, false, "legacy_secondary_fixed10"}),
    ByName{});

// --- auto-adaptive mode ------------------------------------------------------------------------

// A saturated primary recipe with a 32-candidate secondary one, running_index_delta 0: the
// 3600-second plan, the initial stride for the first ten windows, the planned strides after,
// and a nested monitor that reports progress but never stops a window (a budget of 0 seconds
// would stop every one).
TEST(SolveAutoAdaptive, SaturatedRecipeRunsTheAdaptiveLoopWithoutABudget) {
    orv::ReadyModel m = saturated_cube_model();
    m.recipes.push_back(recipe("Cl", -1, 32, {{"F", -1, 1}}));
    orv::SolveInput in = budget_input(m, 0);
    in.options.local_enumeration_stride = 3;
    in.options.local_enumeration_limit = 2;
    const auto log = std::make_shared<EventLog>();
    in.options.progress_callback = record_into(log);
    const orv::SolveResult r = orv::solve(in);

    ASSERT_TRUE(r.search_space.work_slice.has_saturated_jobsize);
    const auto head = before_solve_lines(r);
    ASSERT_EQ(head.size(), 4u);
    EXPECT_EQ(head[0], "[SOLVE] legacy_adaptive_running_index=true target_sec=3600.000000");
    EXPECT_EQ(head[1], "[SOLVE] legacy_long_double_auto_adaptive=true target_sec=3600.000000 "
                       "initial_stride=3");
    EXPECT_TRUE(
        matches(head[2], update_pattern(9, "[0-9]+", "3600\\.000000", "legacy_secondary_fixed10")))
        << head[2];
    EXPECT_TRUE(
        matches(head[3], update_pattern(19, "[0-9]+", "3600\\.000000", "legacy_secondary_fixed10")))
        << head[3];
    const std::uint64_t s9 = field_u64(head[2], " stride=");
    const std::uint64_t s19 = field_u64(head[3], " stride=");
    EXPECT_GT(s9, 1u); // 2^64 - 1 candidates cannot be walked one by one in an hour

    const std::uint64_t last_single = 28 + 10 * s9;
    const std::vector<std::uint64_t> want =
        joined(joined(steps(1, 10, 3), steps(28 + s9, 10, s9)), steps(last_single + s19, 2, s19));
    EXPECT_EQ(primary_indices(r), want);
    EXPECT_EQ(r.local_enumeration_loop.processed_chunks, 21);
    EXPECT_EQ(r.local_enumeration_loop.processed_candidates, 22u * 32u);
    EXPECT_TRUE(starting_with(r.messages, "[SOLVE] adaptive_time_budget_reached").empty());

    std::size_t nested = 0;
    for (const auto& e : log->events) {
        if (e.stage == "solve.nested") {
            ++nested;
            EXPECT_EQ(e.processed_chunks, 20u); // only the unsuppressed last window reports
            EXPECT_EQ(e.secondary_recipe_index, 1);
            EXPECT_EQ(e.secondary_jobsize, 32u);
            EXPECT_EQ(e.active_stride, s19);
        }
    }
    EXPECT_GT(nested, 0u);
}

// --- stride overrides and the stride callback --------------------------------------------------

// The window after m = 9 and m = 19 starts at that window's own offset plus the new stride, not
// at the builder's next offset (which used the old stride).
TEST(SolveAdaptiveStride, OverridesReplanFromTheCurrentWindowOffset) {
    orv::SolveInput in = budget_input(two_cell_model(), -10);
    in.options.local_enumeration_stride = 5; // the time-budget mode starts at stride 1 anyway
    in.options.adaptive_stride_override_9 = 3;
    in.options.adaptive_stride_override_19 = 2;
    const auto log = std::make_shared<EventLog>();
    in.options.progress_callback = record_into(log);
    const orv::SolveResult r = orv::solve(in);

    // 0 ... 9, then 12, 15, ..., 39, then 41, 43, ..., 55 (the step past 55 ends the range).
    EXPECT_EQ(primary_indices(r), joined(joined(steps(1, 10), steps(13, 10, 3)), steps(42, 8, 2)));
    EXPECT_FALSE(r.local_enumeration_loop.has_more);
    EXPECT_EQ(r.local_enumeration_loop.next_offset, 56u);

    expect_after_opening(
        before_solve_lines(r),
        {like(budget_update(9, "3")),
         {"[SOLVE] adaptive_running_index_override monitoring=9 local_stride=1 override_stride=3"},
         like(budget_update(19, "2")),
         {"[SOLVE] adaptive_running_index_override monitoring=19 local_stride=1 "
          "override_stride=2"}});

    ASSERT_GE(log->events.size(), 2u);
    EXPECT_EQ(log->events[0].stage, "solve.adaptive_stride");
    EXPECT_EQ(log->events[0].adaptive_stride, 3u);
    EXPECT_EQ(log->events[0].active_stride, 3u);
    EXPECT_EQ(log->events[1].adaptive_stride, 2u);
    // The chunk windows report the stride they walk at.
    for (std::size_t k = 2; k < log->events.size(); ++k) {
        EXPECT_EQ(log->events[k].active_stride, 2u) << log->events[k].stage;
    }
}

struct SwapDisableCase {
    std::string name;
    std::int32_t world_size;
    std::uint64_t override_19;
    bool disabled;
};

class SolveSwapDisabling : public ::testing::TestWithParam<SwapDisableCase> {};

TEST_P(SolveSwapDisabling, OverrideOfOneAtNineteenAcrossProcesses) {
    const auto& c = GetParam();
    orv::SolveInput in = budget_input(two_cell_model(), -10);
    in.options.swap_loop_enabled = true;
    in.options.max_swap = 1;
    in.options.adaptive_stride_override_19 = c.override_19;
    in.runtime.world_size = c.world_size;
    const auto log = std::make_shared<EventLog>();
    in.options.progress_callback = record_into(log);
    const orv::SolveResult r = orv::solve(in);

    const auto swap_lines = starting_with(r.messages, "[SOLVE] swap_");
    const auto stages = log->stages();
    const bool swap_events =
        std::find(stages.begin(), stages.end(), "solve.swap.started") != stages.end();
    if (c.disabled) {
        ASSERT_EQ(swap_lines.size(), 1u);
        EXPECT_EQ(r.messages.back(), "[SOLVE] swap_disabled_by_adaptive_stride=true");
        EXPECT_FALSE(swap_events);
        EXPECT_EQ(r.best.label, "P::best");
    } else {
        EXPECT_EQ(position_of(r.messages, "[SOLVE] swap_disabled_by_adaptive_stride=true"), -1);
        EXPECT_NE(position_of(r.messages, "[SOLVE] swap_loop_enabled=true mode=1 max_swap=1"), -1);
        EXPECT_TRUE(swap_events);
    }
}

INSTANTIATE_TEST_SUITE_P(SolveProcesses, SolveSwapDisabling,
                         ::testing::Values(SwapDisableCase{"TwoProcessesOverrideOne", 2, 1, true},
                                           SwapDisableCase{"OneProcessOverrideOne", 1, 1, false},
                                           SwapDisableCase{"TwoProcessesOverrideTwo", 2, 2, false},
                                           SwapDisableCase{"TwoProcessesNoOverride", 2, 0, false}),
                         ByName{});

TEST(SolveAdaptiveStride, SyncCallbackResultIsUsedAndZeroBecomesOne) {
    orv::SolveInput in = budget_input(two_cell_model(), -10);
    auto calls = std::make_shared<std::vector<std::pair<std::int32_t, std::uint64_t>>>();
    in.options.adaptive_stride_sync_callback = [calls](std::int32_t m, std::uint64_t local) {
        calls->emplace_back(m, local);
        return m == 9 ? std::uint64_t{0} : std::uint64_t{4};
    };
    const orv::SolveResult r = orv::solve(in);

    EXPECT_EQ(*calls, (std::vector<std::pair<std::int32_t, std::uint64_t>>{{9, 1}, {19, 1}}));
    expect_after_opening(
        before_solve_lines(r),
        {like(budget_update(9, "1")),
         {"[SOLVE] adaptive_running_index_sync monitoring=9 local_stride=1 synced_stride=1"},
         like(budget_update(19, "4")),
         {"[SOLVE] adaptive_running_index_sync monitoring=19 local_stride=1 synced_stride=4"}});
    // 0 ... 19 one by one, then from 19 + 4 at stride 4 up to 55.
    EXPECT_EQ(primary_indices(r), joined(steps(1, 20), steps(24, 9, 4)));
}

// An override replaces the synchronised stride, and the sync line reports the final value.
TEST(SolveAdaptiveStride, OverrideWinsOverTheSyncedStride) {
    orv::SolveInput in = budget_input(two_cell_model(), -10);
    in.options.adaptive_stride_sync_callback = [](std::int32_t, std::uint64_t) {
        return std::uint64_t{5};
    };
    in.options.adaptive_stride_override_9 = 2;
    const orv::SolveResult r = orv::solve(in);
    expect_after_opening(
        before_solve_lines(r),
        {like(budget_update(9, "2")),
         {"[SOLVE] adaptive_running_index_sync monitoring=9 local_stride=1 synced_stride=2"},
         {"[SOLVE] adaptive_running_index_override monitoring=9 local_stride=1 override_stride=2"},
         like(budget_update(19, "5")),
         {"[SOLVE] adaptive_running_index_sync monitoring=19 local_stride=1 synced_stride=5"}});
}

// --- the time budget running out ------------------------------------------------------------

// The cancel callback's first poll spends the whole one-second budget before the first window:
// the nested monitor stops that window at once, the window priced nothing, so its average of 0
// halves chunk 1 to 0, which the floor chunk_min' = 3 lifts; then the loop's own budget check
// ends the search.
TEST(SolveTimeBudgetReached, NestedStopShrinkFromOneAndBudgetLine) {
    orv::SolveInput in = budget_input(nested_two_cell_model(), -1);
    in.runtime.world_size = 2;
    in.options.mpi_dynamic_chunking = true;
    in.options.mpi_chunk_min = 3;
    in.options.mpi_scheduler_heartbeat = 1;
    const auto script = std::make_shared<ChunkScript>();
    script->decide = [](std::size_t, const ChunkCall& call) {
        return orv::DynamicChunkDecision{call.offset, 1, true};
    };
    in.options.dynamic_chunk_sync_callback = scheduler(script);
    auto polls = std::make_shared<int>(0);
    in.options.cancel_callback = [polls] {
        if ((*polls)++ == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        }
        return false;
    };
    const orv::SolveResult r = orv::solve(in);

    const auto head = before_solve_lines(r);
    ASSERT_EQ(head.size(), 5u);
    EXPECT_EQ(head[0], "[SOLVE] mpi_dynamic_chunking=true chunk_min=3 chunk_max=20000 "
                       "heartbeat=1 (scheduler hook enabled)");
    EXPECT_EQ(head[1], "[SOLVE] legacy_adaptive_running_index=true target_sec=1.000000");
    EXPECT_EQ(head[2], "[SOLVE] adaptive_time_budget_reached_in_nested=true");
    EXPECT_EQ(head[3], "[SOLVE] mpi_dynamic_chunk_update old=1 new=3 heartbeat=1 "
                       "avg_candidates_per_chunk=0.000000");
    EXPECT_TRUE(matches(head[4], "\\[SOLVE\\] adaptive_time_budget_reached elapsed_sec=[0-9]+\\."
                                 "[0-9]{6} target_sec=1\\.000000"))
        << head[4];
    EXPECT_GT(field_real(head[4], "elapsed_sec="), 1.0L);

    EXPECT_EQ(script->calls.size(), 1u);
    EXPECT_EQ(*polls, 2);
    const auto& loop = r.local_enumeration_loop;
    EXPECT_EQ(loop.processed_chunks, 1);
    EXPECT_EQ(loop.processed_candidates, 0u);
    EXPECT_EQ(loop.chunk_limit, 3);
    EXPECT_TRUE(loop.has_more);
    EXPECT_EQ(loop.next_offset, 1u);
    EXPECT_FALSE(r.local_reduction.has_samples);
    EXPECT_EQ(r.global_count_total, 0u);
    EXPECT_NE(position_of(r.messages, "[SOLVE] local_candidates_processed=0"), -1);
}

// A real walk that cannot finish (2^64 - 1 candidates at stride 1 after m = 19) under a
// one-second budget ends after the window that crosses it; two seconds of slack for a loaded
// machine.
TEST(SolveTimeBudgetReached, EndsWithinTheBudgetPlusOneWindow) {
    orv::SolveInput in = budget_input(saturated_cube_model(), -1);
    in.options.enumeration_exhaust_all = true;
    in.options.enumeration_save_memory = true;
    in.options.adaptive_stride_override_19 = 1;
    const auto t0 = std::chrono::steady_clock::now();
    const orv::SolveResult r = orv::solve(in);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(wall, 3.0);
    EXPECT_LT(r.total_cpu_time, 0.5L); // the reference evaluation only, not the search

    const auto head = before_solve_lines(r);
    ASSERT_FALSE(head.empty());
    const std::string& last = head.back();
    EXPECT_TRUE(matches(last, "\\[SOLVE\\] adaptive_time_budget_reached elapsed_sec=[0-9]+\\."
                              "[0-9]{6} target_sec=1\\.000000"))
        << last;
    const Real elapsed = field_real(last, "elapsed_sec=");
    EXPECT_GT(elapsed, 1.0L);
    EXPECT_LT(elapsed, 3.0L);
    EXPECT_TRUE(r.local_enumeration_loop.has_more);
    EXPECT_GT(r.local_enumeration_loop.processed_chunks, 20);
}

} // namespace

namespace {

// A budget that stops the range's last window inside its nested walk leaves part of that
// candidate unpriced: the loop says there is more. Strides 1 and 36 bring the window after
// monitoring 19 onto the last of the 56 primary candidates; the progress callback spends the
// one-second budget at that window's first nested event.
TEST(SolveTimeBudgetReached, ALastWindowStoppedInsideSaysThereIsMore) {
    orv::SolveInput in = budget_input(nested_two_cell_model(), -1);
    in.options.enumeration_exhaust_all = true;
    in.options.adaptive_stride_override_9 = 1;
    in.options.adaptive_stride_override_19 = 36;
    auto slept = std::make_shared<bool>(false);
    in.options.progress_callback = [slept](const orv::SolveProgressEvent& e) {
        if (e.stage == "solve.nested" && !*slept) {
            *slept = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        }
    };
    const orv::SolveResult r = orv::solve(in);
    ASSERT_TRUE(*slept);
    EXPECT_NE(position_of(r.messages, "[SOLVE] adaptive_time_budget_reached_in_nested=true"), -1);
    EXPECT_EQ(r.local_enumeration_loop.next_offset, 56u);
    EXPECT_LT(r.global_count_total, 21u * 10u);
    EXPECT_TRUE(r.local_enumeration_loop.has_more);
    EXPECT_TRUE(r.local_reduction.has_more);
}

} // namespace
