// The cancel poll: how often it reads the clock and asks, and that a window stops inside itself
// when the callback says so, in the evaluators and through the solve driver.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.hpp"
#include "search/cancel_poll.hpp"
#include "search/driver/solve.hpp"
#include "search/enumerate/window.hpp"
#include "search/enumerate/window_evaluation.hpp"
#include "search_fixtures.hpp"
#include "solve_fixtures.hpp"
#include "solve_run_fixtures.hpp"

namespace {

using namespace orv_test;
namespace ss = orv::solve_steps;
using namespace std::chrono_literals;
using Poll = ss::CancelPoll;

struct Stop {};

// Counts its calls; from the `true_at`-th on it answers true (never when 0), or throws Stop.
struct Script {
    int true_at = 0;
    bool throws = false;
    int calls = 0;
    std::function<bool()> callback() {
        return [this] {
            ++calls;
            if (true_at > 0 && calls >= true_at) {
                if (throws) {
                    throw Stop{};
                }
                return true;
            }
            return false;
        };
    }
};

// --- the poll alone ---------------------------------------------------------------------------

struct TickCase {
    std::string name;
    Poll::Clock::duration interval;
    int ticks;
    int asks;
};

void PrintTo(const TickCase& c, std::ostream* os) {
    *os << c.name;
}

class CancelPollTicks : public ::testing::TestWithParam<TickCase> {};

TEST_P(CancelPollTicks, AsksAtClockReadsOnceTheIntervalHasPassed) {
    const auto& c = GetParam();
    Script script;
    const auto callback = script.callback();
    Poll poll(callback, "stopped", c.interval);
    for (int i = 0; i < c.ticks; ++i) {
        poll.tick();
    }
    EXPECT_EQ(script.calls, c.asks);
}

INSTANTIATE_TEST_SUITE_P(Poll, CancelPollTicks,
                         ::testing::Values(TickCase{"NoClockReadBeforeTheBatch", 0ns, 255, 0},
                                           TickCase{"OneAskPerBatch", 0ns, 4 * 256 + 255, 4},
                                           TickCase{"IntervalNotPassed", std::chrono::hours(1),
                                                    64 * 256, 0}),
                         ByName{});

TEST(CancelPoll, PollReadsTheClockEveryTimeAndAskAlwaysAsks) {
    Script script;
    const auto callback = script.callback();
    Poll never_due(callback, "stopped", std::chrono::hours(1));
    never_due.poll();
    never_due.poll();
    EXPECT_EQ(script.calls, 0);
    never_due.ask();
    never_due.ask();
    EXPECT_EQ(script.calls, 2);
    Poll always_due(callback, "stopped", 0ns);
    always_due.poll();
    always_due.poll();
    EXPECT_EQ(script.calls, 4);
}

// What a sum gets: nothing to call without a callback, else the poll itself.
TEST(CancelPoll, CheckpointIsEmptyWithoutACallbackAndPollsWithOne) {
    EXPECT_FALSE(Poll().checkpoint());
    const std::function<bool()> none;
    EXPECT_FALSE(Poll(none, "stopped").checkpoint());
    Script script{.true_at = 2};
    const auto callback = script.callback();
    Poll never_due(callback, "stopped", std::chrono::hours(1));
    const std::function<void()> quiet = never_due.checkpoint();
    ASSERT_TRUE(quiet);
    quiet();
    EXPECT_EQ(script.calls, 0);
    Poll always_due(callback, "stopped", 0ns);
    const std::function<void()> asking = always_due.checkpoint();
    asking();
    EXPECT_EQ(script.calls, 1);
    try {
        asking();
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "stopped");
    }
}

// A slow answer (2 ms here, as when the interpreter lock is busy) puts the next ask 50 times as
// far off, but never beyond a quarter of a second; a quick answer brings the interval back.
TEST(CancelPoll, SlowCallbackIsAskedLessOften) {
    int calls = 0;
    const std::function<bool()> slow_once = [&calls] {
        if (++calls == 1) {
            std::this_thread::sleep_for(2ms);
        }
        return false;
    };
    Poll poll(slow_once, "stopped", 0ns);
    poll.ask();
    poll.poll();
    EXPECT_EQ(calls, 1);
    std::this_thread::sleep_for(Poll::kMaxInterval + 50ms);
    poll.poll();
    poll.poll();
    EXPECT_EQ(calls, 3);
}

TEST(CancelPoll, TrueThrowsTheMessageAndThrownErrorsPassThrough) {
    Script yes{.true_at = 1};
    const auto say_yes = yes.callback();
    Poll poll(say_yes, "stopped", 0ns);
    try {
        poll.poll();
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "stopped");
    }
    Script thrower{.true_at = 1, .throws = true};
    const auto throw_stop = thrower.callback();
    Poll passing(throw_stop, "stopped", 0ns);
    for (int i = 0; i < 255; ++i) {
        passing.tick();
    }
    EXPECT_THROW(passing.tick(), Stop);
}

TEST(CancelPoll, WithoutCallbackNothingHappens) {
    const std::function<bool()> empty;
    for (Poll poll : {Poll{}, Poll(empty, "stopped", 0ns)}) {
        for (int i = 0; i < 1024; ++i) {
            poll.tick();
        }
        poll.poll();
        poll.ask();
    }
}

// --- inside one window ------------------------------------------------------------------------

// 32 sites (16 Na, 8 Cl, 8 F); Na 16 -> Mg 1 (16 candidates), Cl 8 -> O 3 (56): one window of
// every primary candidate prices 16 arrangements plainly, 896 nested.
orv::ReadyModel long_window_model() {
    orv::ReadyModel m = split_rock_salt();
    m.supercell_expansion = {2, 2, 1};
    m.output_prefix = "W";
    m.recipes = {recipe("Na", 1, 16, {{"Mg", 2, 1}}), recipe("Cl", -1, 8, {{"O", -2, 3}})};
    return m;
}

orv::SearchSpaceSummary every_primary(const orv::ReadyModel& m) {
    orv::SearchSpaceSummary s = summary_of(m, 0);
    s.primary_slice_window.recipe_index = 0;
    for (std::uint64_t p = 1; p <= 16; ++p) {
        s.primary_slice_window.candidates.push_back(entry_of(m.recipes[0], p));
    }
    s.primary_slice_window.decoded_count = 16;
    return s;
}

enum class Pricing { Plain, NestedFull, NestedCached };

struct WindowCase {
    std::string name;
    Pricing how;
    std::uint64_t priced; // arrangements priced when the third ask says stop
    std::uint64_t window; // arrangements of the whole window
};

void PrintTo(const WindowCase& c, std::ostream* os) {
    *os << c.name;
}

struct Outcome {
    std::string error;          // empty when the window ran to its end
    std::uint64_t reported = 0; // the nested count of the walk's last report
};

// The poll asks whenever it reads the clock (interval 0): after every full sum, and after every
// 256 arrangements priced through the cache.
Outcome evaluate_until_stopped(Pricing how, const std::function<bool()>& callback) {
    const orv::ReadyModel m = long_window_model();
    const orv::SearchSpaceSummary s = every_primary(m);
    Poll poll(callback, "solve cancelled", 0ns);
    Outcome out;
    const ss::NestedCallback watch = [&out](std::int32_t, std::uint64_t, std::uint64_t,
                                            std::uint64_t nested) {
        out.reported = nested;
        return true;
    };
    try {
        if (how == Pricing::Plain) {
            ss::evaluate_primary_slice_window(m, s, 1, 8.0L, true, &poll);
        } else if (how == Pricing::NestedFull) {
            ss::evaluate_nested_primary_slice_window(m, s, 1, 8.0L, nullptr, true, watch, &poll);
        } else {
            const auto first =
                ss::build_candidate_ready(m, s, s.primary_slice_window.candidates[0]);
            auto cache = ss::create_swap_energy_cache(ss::structure_from_ready(first), 1, 8.0L);
            ss::evaluate_nested_primary_slice_window(m, s, 1, 8.0L, &cache, true, watch, &poll);
        }
    } catch (const std::runtime_error& e) {
        out.error = e.what();
    }
    return out;
}

class CancelInsideWindow : public ::testing::TestWithParam<WindowCase> {};

TEST_P(CancelInsideWindow, StopsAfterABoundedNumberOfArrangements) {
    const auto& c = GetParam();
    Script script{.true_at = 3};
    const Outcome out = evaluate_until_stopped(c.how, script.callback());
    EXPECT_EQ(out.error, "solve cancelled");
    EXPECT_EQ(script.calls, 3);
    EXPECT_LT(c.priced, c.window);
    if (c.how != Pricing::Plain) {
        // The walk reports after every arrangement but the one the poll stopped at; the plain
        // evaluation's three asks came after its first three sums.
        EXPECT_EQ(out.reported + 1, c.priced);
    }
}

TEST_P(CancelInsideWindow, ErrorOfTheCallbackPassesThrough) {
    Script script{.true_at = 1, .throws = true};
    EXPECT_THROW(evaluate_until_stopped(GetParam().how, script.callback()), Stop);
    EXPECT_EQ(script.calls, 1);
}

INSTANTIATE_TEST_SUITE_P(Window, CancelInsideWindow,
                         ::testing::Values(WindowCase{"Plain", Pricing::Plain, 3, 16},
                                           WindowCase{"NestedFull", Pricing::NestedFull, 3, 896},
                                           WindowCase{"NestedCached", Pricing::NestedCached,
                                                      3 * Poll::kTicksPerClockRead, 896}),
                         ByName{});

// --- through the solve driver -----------------------------------------------------------------

struct SolveStopCase {
    std::string name;
    bool throws;
};

void PrintTo(const SolveStopCase& c, std::ostream* os) {
    *os << c.name;
}

class CancelInsideSolveWindow : public ::testing::TestWithParam<SolveStopCase> {};

// The progress callback dawdles past the solve's interval (20 ms) at the window's first nested
// report, so the poll asks at its next clock read, 256 arrangements later: the second ask (the
// first came before the window) stops the search inside its only window.
TEST_P(CancelInsideSolveWindow, StopsBeforeTheWindowEnds) {
    const auto& c = GetParam();
    orv::SolveInput in = quiet_input(long_window_model());
    Script script{.true_at = 2, .throws = c.throws};
    in.options.cancel_callback = script.callback();
    const auto log = std::make_shared<EventLog>();
    in.options.progress_callback = [log](const orv::SolveProgressEvent& e) {
        if (e.stage == "solve.nested" && log->events.size() == 1) {
            std::this_thread::sleep_for(30ms);
        }
        log->events.push_back(e);
    };
    try {
        orv::solve(in);
        ADD_FAILURE() << "the search ran to its end";
    } catch (const std::runtime_error& e) {
        EXPECT_FALSE(c.throws);
        EXPECT_STREQ(e.what(), "solve cancelled");
    } catch (const Stop&) {
        EXPECT_TRUE(c.throws);
    }
    EXPECT_EQ(script.calls, 2);
    const auto stages = log->stages();
    ASSERT_GE(stages.size(), 2u);
    EXPECT_EQ(stages[0], "solve.chunk.started");
    EXPECT_EQ(stages[1], "solve.nested");
    EXPECT_EQ(std::count(stages.begin(), stages.end(), "solve.chunk"), 0);
    EXPECT_LE(log->events.back().processed_candidates, Poll::kTicksPerClockRead);
}

INSTANTIATE_TEST_SUITE_P(Solve, CancelInsideSolveWindow,
                         ::testing::Values(SolveStopCase{"TrueAnswer", false},
                                           SolveStopCase{"ThrownError", true}),
                         ByName{});

} // namespace
