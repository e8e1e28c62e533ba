// The progress events a search sends, in order and with their counts, and the cancel polls
// between them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "model/ewald.hpp"
#include "search/driver/solve.hpp"
#include "solve_fixtures.hpp"
#include "solve_run_fixtures.hpp"

namespace {

using orv::Real;
using namespace orv_test;

// --- progress events ------------------------------------------------------------------------

// Three windows at stride 2, then the swap stage; the input runtime's world size 0 is reported
// as given.
TEST(SolveProgress, PlainSearchSendsTheStagesInOrder) {
    const orv::ReadyModel m = two_cell_model();
    orv::SolveInput in;
    in.ready = m;
    in.runtime.world_size = 0;
    in.options.enumeration_exhaust_all = true;
    // The limit counts priced candidates, not the span they cover, so at stride 2 a full window of
    // 10 moves the offset by 20. The 56 candidates split into 1 to 19, 21 to 39 and 41 to 55,
    // taking odd numbers, which prices 10, 10 and 8.
    in.options.local_enumeration_limit = 10;
    in.options.local_enumeration_stride = 2;
    in.options.max_swap = 1;
    const auto log = std::make_shared<EventLog>();
    in.options.progress_callback = record_into(log);
    const orv::SolveResult r = orv::solve(in);

    EXPECT_EQ(log->stages(),
              (std::vector<std::string>{"solve.chunk.started", "solve.chunk", "solve.chunk.started",
                                        "solve.chunk", "solve.chunk.started", "solve.chunk",
                                        "solve.swap.started", "solve.swap.done"}));
    // The loops below index events 0 to 7 directly, so a wrong count must end the test here
    // instead of reading past the vector.
    ASSERT_EQ(log->events.size(), 8u);
    const auto& leaves = two_cell_leaves();
    // The leaves are indexed from 0 while candidates count from 1, so candidate 2k + 1 sits at
    // leaves[2 * k]. The largest count, 28, reaches leaves[54], which is candidate 55.
    auto extremes = [&](std::uint64_t count) { // over candidates 1, 3, 5, ... (stride 2)
        Real lo = leaves[0].energy, hi = leaves[0].energy;
        for (std::uint64_t k = 0; k < count; ++k) {
            lo = std::min(lo, leaves[2 * k].energy);
            hi = std::max(hi, leaves[2 * k].energy);
        }
        return std::pair<Real, Real>{lo, hi};
    };
    // Running totals after each window, and the offset each one leaves behind. The offset grows by
    // priced candidates times stride, so the short last window gives 40 + 8 * 2 = 56.
    const std::uint64_t after[3] = {10, 20, 28};
    const std::uint64_t next[3] = {20, 40, 56};
    for (std::size_t w = 0; w < 3; ++w) {
        // Each window owns two neighbouring events. The started one carries the totals of the
        // windows before it and the done one includes its own: for w = 1 that is 1 chunk and 10
        // candidates, then 2 chunks and 20 candidates.
        const auto& started = log->events[2 * w];
        const auto& done = log->events[2 * w + 1];
        EXPECT_EQ(started.processed_chunks, w);
        EXPECT_EQ(started.processed_candidates, w == 0 ? 0 : after[w - 1]);
        EXPECT_EQ(done.processed_chunks, w + 1);
        EXPECT_EQ(done.processed_candidates, after[w]);
        for (const auto* e : {&started, &done}) {
            // The started event already names the offset that follows its own window, so both
            // events of a pair agree on it and on has_more.
            EXPECT_EQ(e->next_offset, next[w]);
            EXPECT_EQ(e->has_more, w < 2);
            EXPECT_EQ(e->available_count, 56u);
            EXPECT_EQ(e->active_stride, 2u);
            EXPECT_EQ(e->monitoring_index, -1);
            EXPECT_EQ(e->adaptive_stride, 0u);
            EXPECT_EQ(e->secondary_recipe_index, -1);
            EXPECT_EQ(e->secondary_index, 0u);
            EXPECT_EQ(e->secondary_jobsize, 0u);
            EXPECT_EQ(e->rank, 0);
            EXPECT_EQ(e->world_size, 0);
            EXPECT_FALSE(e->best_structure_present);
        }
        const auto [lo, hi] = extremes(after[w]);
        // The done event covers all windows so far, not just the last one. Cached energies and
        // full sums round differently, hence the tolerance.
        EXPECT_NEAR(static_cast<double>(done.local_e_min), static_cast<double>(lo), 1e-9);
        EXPECT_NEAR(static_cast<double>(done.local_e_max), static_cast<double>(hi), 1e-9);
    }
    // Before the first energy the running extremes are still the infinities.
    EXPECT_EQ(log->events[0].local_e_min, std::numeric_limits<Real>::infinity());
    EXPECT_EQ(log->events[0].local_e_max, -std::numeric_limits<Real>::infinity());
    // No energy is merged between a done event and the next started one, so the minimum must carry
    // over bit for bit.
    EXPECT_EQ(log->events[2].local_e_min, log->events[1].local_e_min);

    // The swap events describe no window: availability drops to 0 and the stride to 1, while the
    // totals of the three windows stay as they were.
    for (std::size_t k = 6; k < 8; ++k) {
        const auto& e = log->events[k];
        EXPECT_EQ(e.available_count, 0u);
        EXPECT_EQ(e.active_stride, 1u);
        EXPECT_EQ(e.processed_chunks, 3u);
        EXPECT_EQ(e.processed_candidates, 28u);
        EXPECT_FALSE(e.has_more);
    }
    for (std::size_t k = 1; k < log->events.size(); ++k) {
        EXPECT_GE(log->events[k].elapsed_sec, log->events[k - 1].elapsed_sec);
    }
    EXPECT_GE(log->events[0].elapsed_sec, 0);
    // The events echo the given world size 0, but the reduction and its message line count this
    // process as a world of 1.
    EXPECT_EQ(r.local_reduction.world_size, 1);
    EXPECT_NE(position_of(r.messages, "[SOLVE] local_reduce_world_size=1"), -1);
}

// Six primary candidates with six secondary ones each: reports at nested counts 0 and 1 and
// whenever a secondary walk completes (6, 12, ..., 36).
TEST(SolveProgress, NestedReportsInsideAWindow) {
    orv::SolveInput in = quiet_input(two_recipe_model());
    const auto log = std::make_shared<EventLog>();
    in.options.progress_callback = record_into(log);
    orv::solve(in);

    const auto stages = log->stages();
    // One started event, eight nested reports and one done event; no swap stage follows with this
    // input.
    ASSERT_EQ(stages.size(), 10u);
    EXPECT_EQ(stages.front(), "solve.chunk.started");
    EXPECT_EQ(stages.back(), "solve.chunk");
    // The index restarts with each secondary walk while the count runs on through the window.
    // Completing the third walk therefore reports index 6 with count 18.
    const std::uint64_t index[8] = {0, 1, 6, 6, 6, 6, 6, 6};
    const std::uint64_t count[8] = {0, 1, 6, 12, 18, 24, 30, 36};
    for (std::size_t k = 0; k < 8; ++k) {
        const auto& e = log->events[k + 1];
        EXPECT_EQ(e.stage, "solve.nested");
        EXPECT_EQ(e.secondary_recipe_index, 1);
        EXPECT_EQ(e.secondary_index, index[k]) << k;
        EXPECT_EQ(e.secondary_jobsize, 6u);
        EXPECT_EQ(e.processed_candidates, count[k]) << k;
        // The window is still open, so no chunk is counted yet. The available count covers the six
        // primary candidates, not the 36 arrangements they lead to.
        EXPECT_EQ(e.processed_chunks, 0u);
        EXPECT_EQ(e.available_count, 6u);
        EXPECT_EQ(e.active_stride, 1u);
        EXPECT_EQ(e.monitoring_index, -1);
        // Energies of an open window do not show in the running extremes: even the report at count
        // 36 still carries infinity.
        EXPECT_EQ(e.local_e_min, std::numeric_limits<Real>::infinity());
    }
}

// The two options under test and whether a done event should then carry a structure, which needs
// both of them on.
struct BestInEventsCase {
    std::string name;
    bool save_memory;
    bool include;
    bool present;
};

class SolveProgressBest : public ::testing::TestWithParam<BestInEventsCase> {};

TEST_P(SolveProgressBest, BestStructureOnlyWhenKeptWhileMerging) {
    const auto& c = GetParam();
    orv::SolveInput in = quiet_input(two_cell_model());
    in.options.enumeration_exhaust_all = true;
    in.options.local_enumeration_limit = 20;
    in.options.enumeration_save_memory = c.save_memory;
    in.options.progress_include_best_structure = c.include;
    const auto log = std::make_shared<EventLog>();
    in.options.progress_callback = record_into(log);
    const orv::SolveResult r = orv::solve(in);

    // Windows of 20, 20 and 16 candidates with two events each, and no swap events.
    ASSERT_EQ(log->events.size(), 6u);
    const auto& leaves = two_cell_leaves();
    for (std::size_t w = 0; w < 3; ++w) {
        const auto& started = log->events[2 * w];
        const auto& done = log->events[2 * w + 1];
        EXPECT_FALSE(started.best_structure_present);
        EXPECT_TRUE(started.best_structure.sites.empty());
        EXPECT_EQ(done.best_structure_present, c.present);
        if (!c.present) {
            EXPECT_TRUE(done.best_structure.sites.empty());
            continue;
        }
        // The best structure is the best of everything priced so far, so the reference range grows
        // from 20 to 40 and then to 56 leaves; the cap keeps the last step inside the table.
        const std::size_t seen = std::min<std::size_t>(20 * (w + 1), 56);
        const auto lo =
            std::min_element(leaves.begin(), leaves.begin() + static_cast<std::ptrdiff_t>(seen),
                             [](const Leaf& a, const Leaf& b) { return a.energy < b.energy; });
        EXPECT_EQ(kinds_of(done.best_structure), kinds_of(lo->structure)) << "window " << w;
        EXPECT_EQ(done.best_structure.title, "P");
    }
    // After the last window nothing can still change the best, so the final event and the result
    // must agree site by site.
    if (c.present) {
        expect_same_sites(log->events.back().best_structure, r.best.structure);
    }
}

INSTANTIATE_TEST_SUITE_P(
    SolveEventOptions, SolveProgressBest,
    ::testing::Values(BestInEventsCase{"SaveMemoryAndInclude", true, true, true},
                      BestInEventsCase{"IncludeWithoutSaveMemory", false, true, false},
                      BestInEventsCase{"SaveMemoryWithoutInclude", true, false, false}),
    ByName{});

// --- cancellation ---------------------------------------------------------------------------

struct CancelCase {
    std::string name;
    // Selects the search path: the cases with 10000 send window events, while those with -10 take
    // the adaptive path and expect no events, even after an evaluation.
    std::int64_t delta;
    int true_at; // the poll that first answers true
    std::string message;
    std::vector<std::string> stages;
};

class SolveCancel : public ::testing::TestWithParam<CancelCase> {};

TEST_P(SolveCancel, StopsWithAnErrorAtThePoll) {
    const auto& c = GetParam();
    orv::SolveInput in;
    in.ready = two_cell_model();
    in.options.running_index_delta = c.delta;
    in.options.max_swap = 1;
    auto polls = std::make_shared<int>(0);
    // The counter is held by pointer because the callback is copied into the options; the copy and
    // the test then count on the same integer. From poll true_at on, the answer stays true.
    in.options.cancel_callback = [polls, at = c.true_at] { return ++*polls >= at; };
    const auto log = std::make_shared<EventLog>();
    in.options.progress_callback = record_into(log);
    try {
        orv::solve(in);
        // Reached only if solve returns normally, which would mean that the cancel answer was
        // ignored.
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
    }
    // An exact match shows two things: the search got as far as the intended poll, and it did not
    // ask again after the first true answer.
    EXPECT_EQ(*polls, c.true_at);
    // A cancelled swap stage leaves its started event without a done event.
    EXPECT_EQ(log->stages(), c.stages);
}

INSTANTIATE_TEST_SUITE_P(
    SolvePolls, SolveCancel,
    ::testing::Values(CancelCase{"BeforeTheFirstWindow", 10000, 1, "solve cancelled", {}},
                      CancelCase{"AfterTheFirstEvaluation",
                                 10000,
                                 2,
                                 "solve cancelled",
                                 {"solve.chunk.started", "solve.chunk"}},
                      CancelCase{"BeforeTheWindowLimitCheck",
                                 10000,
                                 3,
                                 "solve cancelled",
                                 {"solve.chunk.started", "solve.chunk"}},
                      CancelCase{"InTheSwapStage",
                                 10000,
                                 4,
                                 "swap loop cancelled",
                                 {"solve.chunk.started", "solve.chunk", "solve.swap.started"}},
                      CancelCase{"AdaptiveBeforeTheFirstWindow", -10, 1, "solve cancelled", {}},
                      CancelCase{"AdaptiveAfterTheFirstEvaluation", -10, 2, "solve cancelled", {}}),
    ByName{});

} // namespace
