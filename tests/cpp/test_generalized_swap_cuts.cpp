// The generalised swap loop inside its scans: the check points every 64 priced pairs, the
// records of starts the time budget cut, and starts that depend on their seed and index alone
// although they all share one energy cache.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "model/energy_cache.hpp"
#include "search/swap_loops/generalized_swap_loop.hpp"
#include "tests/cpp/generalized_swap_fixtures.hpp"

namespace {

using namespace gswap_fixtures;
namespace ss = orv::solve_steps;

bool same_bits(Real a, Real b) {
    return std::memcmp(&a, &b, 10) == 0; // the 80 bits that carry the number
}

// 192 pairs a scan: check points after the 64th and the 128th priced pair.
constexpr int kChecksPerWideScan = 2;

TEST(GeneralizedSwapScanChecks, TheCallbackIsAskedEverySixtyFourPricedPairs) {
    GeneralizedSwapOptions o = wide_options();
    CallProbe probe;
    o.cancel_callback = probe.callback();
    const GeneralizedSwapResult r = ss::compute_generalized_swap_loop(wide_ready(), o);
    ASSERT_EQ(r.starts.size(), 1u);
    const std::int32_t moves = r.starts[0].accepted_moves;
    ASSERT_GT(moves, 0);
    ASSERT_LT(moves, o.max_steps_per_start);
    // The start, then every step (the last finds nothing) and the check points of its scan.
    EXPECT_EQ(probe.calls, 1 + (moves + 1) * (1 + kChecksPerWideScan));
    EXPECT_FALSE(r.starts[0].stopped_by_time_budget);
    EXPECT_FALSE(r.stopped_by_no_improvement);
}

struct ScanCut {
    std::string name;
    int sleep_at;          // the callback call that sleeps past the budget
    bool first_scan_whole; // the first scan priced all its pairs
};

class GeneralizedSwapScanBudget : public ::testing::TestWithParam<ScanCut> {};

// The budget runs out inside the first scan; once it has, the callback is not asked again.
TEST_P(GeneralizedSwapScanBudget, ACutStartReadsAsCutAndKeepsItsRecordTrue) {
    const ScanCut& c = GetParam();
    const GeneralizedSwapResult free_run =
        ss::compute_generalized_swap_loop(wide_ready(), wide_options());
    ASSERT_FALSE(free_run.accepted.empty());
    GeneralizedSwapOptions o = wide_options();
    o.number_starts = 3;
    o.time_budget_sec = 0.3L;
    CallProbe probe;
    probe.sleep_at = c.sleep_at;
    probe.sleep = std::chrono::milliseconds(600);
    o.cancel_callback = probe.callback();
    const GeneralizedSwapResult r = ss::compute_generalized_swap_loop(wide_ready(), o);

    EXPECT_EQ(probe.calls, c.sleep_at);
    ASSERT_EQ(r.starts.size(), 1u);
    const ss::StartRecord& s = r.starts[0];
    EXPECT_TRUE(s.stopped_by_time_budget);
    EXPECT_FALSE(r.stopped_by_no_improvement);
    ASSERT_EQ(r.log.size(), 3u);
    EXPECT_EQ(r.log[0], kDuringSearchLine);
    EXPECT_EQ(r.log[2], kBeforeStartLine);
    EXPECT_EQ(s.final_energy, r.best_energy);
    EXPECT_TRUE(same_bits(s.final_energy, full_total(r.best_structure)));

    const auto moves = moves_of(r, 0);
    ASSERT_LE(moves.size(), 1u);
    if (c.first_scan_whole) {
        ASSERT_EQ(moves.size(), 1u);
        EXPECT_EQ(moves[0].site_a, free_run.accepted[0].site_a);
        EXPECT_EQ(moves[0].site_b, free_run.accepted[0].site_b);
        EXPECT_TRUE(same_bits(moves[0].energy_after, free_run.accepted[0].energy_after));
    } else if (!moves.empty()) {
        // The best of the pairs priced before the cut, no better than the best of all.
        EXPECT_GE(moves[0].denrg, free_run.accepted[0].denrg);
        EXPECT_LT(moves[0].denrg, -o.improvement_tol);
        EXPECT_EQ(moves[0].energy_after, s.initial_energy + moves[0].denrg);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GeneralizedSwapScanBudget,
    ::testing::Values(
        // Spent at the first check point: the second stops the scan.
        ScanCut{"spent_at_the_first_check_point", 3, false},
        // Spent at the last: the scan runs whole and commits; the next step's test ends it.
        ScanCut{"spent_at_the_last_check_point", 4, true}),
    orv_test::ByName{});

// ---------------------------------------------------------------------------------------------
// One cache for all starts.

std::vector<std::int32_t> counters(const CacheStats& s) {
    return {s.full_evaluations,           s.diff_evaluations,        s.real_cache_evaluations,
            s.real_incremental_updates,   s.point_cache_evaluations, s.point_incremental_updates,
            s.recip_cache_evaluations,    s.recip_state_rebuilds,    s.recip_incremental_updates,
            s.recip_fallback_evaluations, s.real_pair_terms,         s.recip_kpoint_terms};
}

void expect_same_start(const GeneralizedSwapResult& got, std::size_t g,
                       const GeneralizedSwapResult& want, std::size_t w) {
    const ss::StartRecord& a = got.starts.at(g);
    const ss::StartRecord& b = want.starts.at(w);
    SCOPED_TRACE("start " + std::to_string(b.start_index));
    EXPECT_EQ(a.start_index, b.start_index);
    EXPECT_TRUE(same_bits(a.initial_energy, b.initial_energy));
    EXPECT_TRUE(same_bits(a.final_energy, b.final_energy));
    EXPECT_EQ(a.accepted_moves, b.accepted_moves);
    EXPECT_EQ(a.stopped_by_time_budget, b.stopped_by_time_budget);
    const auto x = moves_of(got, a.start_index);
    const auto y = moves_of(want, b.start_index);
    ASSERT_EQ(x.size(), y.size());
    for (std::size_t k = 0; k < x.size(); ++k) {
        EXPECT_EQ(x[k].site_a, y[k].site_a);
        EXPECT_EQ(x[k].site_b, y[k].site_b);
        EXPECT_TRUE(same_bits(x[k].denrg, y[k].denrg));
        EXPECT_TRUE(same_bits(x[k].energy_after, y[k].energy_after));
    }
}

struct SharedCase {
    std::string name;
    ReadyModel (*ready)();
    GeneralizedSwapOptions (*options)();
    std::uint32_t seed;
};

class GeneralizedSwapSharedCache : public ::testing::TestWithParam<SharedCase> {};

TEST_P(GeneralizedSwapSharedCache, EachStartAsIfItRanAlone) {
    const SharedCase& c = GetParam();
    const ReadyModel ready = c.ready();
    GeneralizedSwapOptions o = c.options();
    o.seed = c.seed;
    o.number_starts = 5;
    o.random_shuffle_steps = 40;
    const GeneralizedSwapResult all = ss::compute_generalized_swap_loop(ready, o);
    ASSERT_EQ(all.starts.size(), 5u);

    std::vector<std::int32_t> summed(counters(CacheStats{}).size(), 0);
    for (std::int32_t s = 0; s < 5; ++s) {
        GeneralizedSwapOptions alone = o;
        alone.start_index_offset = s;
        alone.number_starts = s + 1;
        const GeneralizedSwapResult one = ss::compute_generalized_swap_loop(ready, alone);
        ASSERT_EQ(one.starts.size(), 1u);
        expect_same_start(one, 0, all, static_cast<std::size_t>(s));
        // The closing sum is the full sum of the start's own arrangement.
        EXPECT_TRUE(same_bits(one.starts[0].final_energy, full_total(one.best_structure)));
        EXPECT_TRUE(same_bits(one.initial_energy, all.initial_energy));
        const auto v = counters(one.cache_stats);
        for (std::size_t k = 0; k < v.size(); ++k) {
            summed[k] += v[k];
        }
    }
    EXPECT_EQ(counters(all.cache_stats), summed);

    for (std::int32_t offset : {0, 1}) {
        GeneralizedSwapOptions split = o;
        split.start_index_offset = offset;
        split.start_index_stride = 2;
        const GeneralizedSwapResult part = ss::compute_generalized_swap_loop(ready, split);
        for (std::size_t k = 0; k < part.starts.size(); ++k) {
            expect_same_start(part, k, all, static_cast<std::size_t>(offset) + 2 * k);
        }
    }
}

// The prepared arrangement's full sum comes out of the cache build when a start runs, and from
// a full sum of its own when none does: the same bits.
TEST_P(GeneralizedSwapSharedCache, InitialEnergyIsTheFullSumOfThePreparedArrangement) {
    const SharedCase& c = GetParam();
    GeneralizedSwapOptions o = c.options();
    o.start_index_offset = 1; // no start
    const GeneralizedSwapResult none = ss::compute_generalized_swap_loop(c.ready(), o);
    ASSERT_TRUE(none.starts.empty());
    EXPECT_TRUE(same_bits(none.initial_energy, full_total(none.best_structure)));
    o.start_index_offset = 0;
    o.max_steps_per_start = 0;
    const GeneralizedSwapResult one = ss::compute_generalized_swap_loop(c.ready(), o);
    EXPECT_TRUE(same_bits(one.initial_energy, none.initial_energy));
    // Start 0 is the prepared arrangement itself.
    EXPECT_TRUE(same_bits(one.starts.at(0).final_energy, none.initial_energy));
}

INSTANTIATE_TEST_SUITE_P(Cases, GeneralizedSwapSharedCache,
                         ::testing::Values(SharedCase{"wide_seed_0", wide_ready, wide_options, 0},
                                           SharedCase{"wide_seed_11", wide_ready, wide_options, 11},
                                           SharedCase{"two_groups_seed_4242", clustered_ready,
                                                      charged_options, 4242}),
                         orv_test::ByName{});

} // namespace
