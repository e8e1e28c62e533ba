#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "search/solve.hpp"
#include "solve_fixtures.hpp"

namespace {

using namespace orv_test;

constexpr const char* kHook = "hook";

struct HookCase {
    std::string name;
    std::function<orv::SolveInput()> input;
};

class SolveLoopFinished : public ::testing::TestWithParam<HookCase> {};

// The hook marks its call in the progress log, so the log shows what ran before and after it.
TEST_P(SolveLoopFinished, CalledOnceBetweenTheLoopAndTheSwapStage) {
    orv::SolveInput in = GetParam().input();
    const auto log = std::make_shared<EventLog>();
    in.options.progress_callback = record_into(log);
    in.options.loop_finished_callback = [log] {
        orv::SolveProgressEvent marker;
        marker.stage = kHook;
        log->events.push_back(marker);
    };
    orv::solve(in);

    const std::vector<std::string> stages = log->stages();
    ASSERT_EQ(std::count(stages.begin(), stages.end(), kHook), 1);
    const auto hook = std::find(stages.begin(), stages.end(), kHook);
    for (auto it = hook + 1; it != stages.end(); ++it) {
        EXPECT_EQ(it->rfind("solve.swap", 0), 0u) << *it;
    }
    for (auto it = stages.begin(); it != hook; ++it) {
        EXPECT_NE(it->rfind("solve.swap", 0), 0u) << *it;
    }
}

orv::SolveInput with_swap(orv::SolveInput in) {
    in.options.swap_loop_enabled = true;
    return in;
}

INSTANTIATE_TEST_SUITE_P(
    Loops, SolveLoopFinished,
    ::testing::Values(HookCase{"PlainWindowLimit",
                               [] { return with_swap(quiet_input(two_cell_model())); }},
                      HookCase{"PlainExhausted",
                               [] {
                                   orv::SolveInput in = with_swap(quiet_input(two_cell_model()));
                                   in.options.enumeration_exhaust_all = true;
                                   return in;
                               }},
                      HookCase{"AdaptiveTimeBudget",
                               [] {
                                   orv::SolveInput in = with_swap(quiet_input(two_cell_model()));
                                   in.options.running_index_delta = -30;
                                   return in;
                               }},
                      HookCase{"SchedulerSaysStop",
                               [] {
                                   orv::SolveInput in = with_swap(quiet_input(two_cell_model()));
                                   in.runtime.world_size = 2;
                                   in.options.mpi_dynamic_chunking = true;
                                   const auto script = std::make_shared<ChunkScript>();
                                   script->decide = [](std::size_t, const ChunkCall&) {
                                       return orv::DynamicChunkDecision{0, 0, false};
                                   };
                                   in.options.dynamic_chunk_sync_callback = scheduler(script);
                                   return in;
                               }},
                      HookCase{"NoRecipes",
                               [] {
                                   orv::SolveInput in = quiet_input(two_cell_model());
                                   in.ready.recipes.clear();
                                   return in;
                               }}),
    [](const auto& param_info) { return param_info.param.name; });

// A search that fails inside its loop never reports the loop as finished.
TEST(SolveLoopFinishedOnError, NotCalledWhenTheLoopThrows) {
    orv::SolveInput in = quiet_input(two_cell_model());
    in.options.enumeration_exhaust_all = true;
    const auto polls = std::make_shared<int>(0);
    in.options.cancel_callback = [polls] { return ++*polls > 3; };
    const auto calls = std::make_shared<int>(0);
    in.options.loop_finished_callback = [calls] { ++*calls; };
    EXPECT_THROW(orv::solve(in), std::runtime_error);
    EXPECT_EQ(*calls, 0);
}

} // namespace
