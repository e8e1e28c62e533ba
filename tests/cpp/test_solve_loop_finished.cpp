/*
 * Checks that the solver calls loop_finished_callback exactly once per run, whether the search
 * ends normally, fails, or is never reached because an earlier step of a combined run failed. The
 * callback's argument says whether this process is failing, and its return value tells the solver
 * whether another process failed. Normal runs are checked by order, with the callback and the
 * progress events writing to one shared log. Failing runs are checked by the recorded arguments
 * and by which exception reaches the caller.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "search/driver/run.hpp"
#include "search/driver/solve.hpp"
#include "solve_fixtures.hpp"
#include "solve_run_fixtures.hpp"

namespace {

using namespace orv_test;

// Must differ from the solver's own stage names, because the test finds the callback's place in
// the log by this text.
constexpr const char* kHook = "hook";

struct HookCase {
    std::string name;
    // A factory rather than a finished input, so each case builds its input when its test runs.
    std::function<orv::SolveInput()> input;
};

class SolveLoopFinished : public ::testing::TestWithParam<HookCase> {};

// The hook marks its call in the progress log, so the log shows what ran before and after it.
TEST_P(SolveLoopFinished, CalledOnceBetweenTheLoopAndTheSwapStage) {
    orv::SolveInput in = GetParam().input();
    const auto log = std::make_shared<EventLog>();
    in.options.progress_callback = record_into(log);
    // Shares the log with the progress callback, so both append to one sequence in call order.
    // Returning false reports that no other process failed.
    in.options.loop_finished_callback = [log](bool failing) {
        EXPECT_FALSE(failing);
        orv::SolveProgressEvent marker;
        marker.stage = kHook;
        log->events.push_back(marker);
        return false;
    };
    orv::solve(in);

    const std::vector<std::string> stages = log->stages();
    // This must be an ASSERT: without a marker, find would return end() and the hook + 1 below
    // would step past it.
    ASSERT_EQ(std::count(stages.begin(), stages.end(), kHook), 1);
    const auto hook = std::find(stages.begin(), stages.end(), kHook);
    for (auto it = hook + 1; it != stages.end(); ++it) {
        // rfind with position 0 can match only at the start, so this is a prefix test that accepts
        // any stage beginning with solve.swap.
        EXPECT_EQ(it->rfind("solve.swap", 0), 0u) << *it;
    }
    for (auto it = stages.begin(); it != hook; ++it) {
        EXPECT_NE(it->rfind("solve.swap", 0), 0u) << *it;
    }
}

// Turns the swap stage on so that the solver has something to run after the hook. The input is
// taken by value, so the caller's copy is untouched.
orv::SolveInput with_swap(orv::SolveInput in) {
    in.options.swap_loop_enabled = true;
    return in;
}

// The cases cover different ways to leave the loop: the window limit, an exhausted range, a time
// budget, a scheduler's refusal, and no recipes to search at all. None of them is an error, so the
// hook must be told false each time.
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
                                   // The scheduler is asked only when there is more than one
                                   // process; with one, this case would end like the plain window
                                   // limit.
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

// A search that fails, inside its loop or before it, still ends its coordination once, told
// that it is failing, and the caller sees the search's own error, not one of the hook's.
struct FailingCase {
    std::string name;
    // Applied after the common options and before the hook is installed, so a case can override
    // the former but not the latter.
    std::function<void(orv::SolveInput&)> spoil;
    std::string message;
};

class SolveLoopFinishedOnError : public ::testing::TestWithParam<FailingCase> {};

TEST_P(SolveLoopFinishedOnError, CalledOnceAsFailingAndTheErrorPasses) {
    orv::SolveInput in = quiet_input(two_cell_model());
    in.options.enumeration_exhaust_all = true;
    GetParam().spoil(in);
    const auto calls = std::make_shared<std::vector<bool>>();
    // The argument is recorded before the throw, so the call is counted although it fails. The
    // return type has to be written out, since a body that only throws would be deduced as void.
    in.options.loop_finished_callback = [calls](bool failing) -> bool {
        calls->push_back(failing);
        throw std::runtime_error("the hook's own failure");
    };
    // The hook throws the same type as the search, so only the message can tell which error came
    // through; EXPECT_THROW would accept either.
    try {
        orv::solve(in);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), GetParam().message);
    }
    // Comparing the whole vector checks both things at once: a second call or a false argument
    // would make it differ.
    EXPECT_EQ(*calls, std::vector<bool>{true});
}

INSTANTIATE_TEST_SUITE_P(
    Failures, SolveLoopFinishedOnError,
    ::testing::Values(FailingCase{"CancelledInTheLoop",
                                  [](orv::SolveInput& in) {
                                      // The counter is on the heap so that copies of the callback
                                      // share it. The first three polls let the search go on and
                                      // the fourth cancels it.
                                      const auto polls = std::make_shared<int>(0);
                                      in.options.cancel_callback = [polls] { return ++*polls > 3; };
                                  },
                                  "solve cancelled"},
                      FailingCase{"ProgressCallbackThrows",
                                  [](orv::SolveInput& in) {
                                      in.options.progress_callback =
                                          [](const orv::SolveProgressEvent&) {
                                              throw std::runtime_error("progress failed");
                                          };
                                  },
                                  "progress failed"},
                      FailingCase{"SchedulerThrows",
                                  [](orv::SolveInput& in) {
                                      in.runtime.world_size = 2;
                                      in.options.mpi_dynamic_chunking = true;
                                      in.options.dynamic_chunk_sync_callback =
                                          [](std::uint64_t, std::int32_t, bool, std::uint64_t,
                                             std::uint64_t) -> orv::DynamicChunkDecision {
                                          throw std::runtime_error("scheduler failed");
                                      };
                                  },
                                  "scheduler failed"}),
    [](const auto& param_info) { return param_info.param.name; });

// When the hook reports that some process of the job failed, the search that ran to its end
// says there is more: the failed process's work is missing from the job's results.
TEST(SolveLoopFinishedPeerFailed, AWalkedRangeStillHasMore) {
    // The false pass is the control: the exhausted range has no more by itself, so a true in the
    // other pass can only come from the hook. The total of 56 is the same in both, as the local
    // walk is complete either way.
    for (const bool peer_failed : {false, true}) {
        orv::SolveInput in = quiet_input(two_cell_model());
        in.options.enumeration_exhaust_all = true;
        in.options.loop_finished_callback = [peer_failed](bool) { return peer_failed; };
        const orv::SolveResult r = orv::solve(in);
        EXPECT_EQ(r.local_enumeration_loop.has_more, peer_failed);
        EXPECT_EQ(r.local_reduction.has_more, peer_failed);
        EXPECT_EQ(r.global_count_total, 56u);
    }
}

} // namespace

namespace {

// A combined run whose guide fails never reaches its search, and still ends the coordination.
TEST(RunLoopFinishedOnError, AGuideThatFailsEndsTheCoordination) {
    orv::RunInput in; // a guide input without a parent structure
    const auto calls = std::make_shared<std::vector<bool>>();
    // In a combined run the callback is set on the solve part of the input, yet it must fire
    // although the failure comes before that part starts.
    in.solve.loop_finished_callback = [calls](bool failing) {
        calls->push_back(failing);
        return false;
    };
    // The hook returns normally here, so the exception can only be the run's own.
    EXPECT_THROW(orv::run(in), std::runtime_error);
    EXPECT_EQ(*calls, std::vector<bool>{true});
}

} // namespace
