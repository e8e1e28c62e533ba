#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "model/conversions.hpp"
#include "model/energy_cache.hpp"
#include "search/swap_loops/generalized_swap_loop.hpp"
#include "tests/cpp/generalized_swap_fixtures.hpp"

namespace {

using namespace gswap_fixtures;
namespace ss = orv::solve_steps;

const char* const kCancelled = "generalized swap loop cancelled";

// Log numbers as a default text stream writes a double, independent of the code's own helper.
std::string best_line(std::int32_t start, Real energy, std::int32_t moves) {
    std::ostringstream out;
    out << "[GENERALIZED_SWAP] best start=" << start << " energy=" << static_cast<double>(energy)
        << " accepted_moves=" << moves;
    return out.str();
}

// ---------------------------------------------------------------------------------------------
// Searches.

TEST(GeneralizedSwapSearch, MovesFollowTheTablesAndChainTheirEnergies) {
    GeneralizedSwapOptions o = charged_options();
    // Mg may take a different charge in a second cation group; O only one charge.
    o.site_groups.push_back(rule("far", "K", {"Na", "Mg"}, {8, 9, 10, 11}));
    o.site_charges = {{"Mg", "far", 2.5L}, {"Na", "far", 0.5L}};
    o.number_starts = 1;
    const GeneralizedSwapResult r = ss::compute_generalized_swap_loop(clustered_ready(), o);
    ASSERT_EQ(r.starts.size(), 1u);
    ASSERT_GT(r.accepted.size(), 0u);
    EXPECT_EQ(r.accepted_moves, static_cast<std::int32_t>(r.accepted.size()));
    EXPECT_EQ(r.starts[0].accepted_moves, r.accepted_moves);
    EXPECT_FALSE(r.stopped_by_no_improvement);
    EXPECT_NEAR(static_cast<double>(r.starts[0].initial_energy),
                static_cast<double>(r.initial_energy), 1e-9);

    Real energy = r.starts[0].initial_energy;
    for (std::size_t k = 0; k < r.accepted.size(); ++k) {
        const ss::AcceptedMove& m = r.accepted[k];
        SCOPED_TRACE("move " + std::to_string(k));
        EXPECT_EQ(m.start_index, 0);
        EXPECT_EQ(m.step, static_cast<std::int32_t>(k + 1));
        EXPECT_LT(m.site_a, m.site_b);
        EXPECT_EQ(m.group_a, r.group_by_site[m.site_a]);
        EXPECT_EQ(m.group_b, r.group_by_site[m.site_b]);
        EXPECT_NE(m.kind_a_before, m.kind_b_before);
        EXPECT_LT(m.denrg, -o.improvement_tol);
        EXPECT_EQ(m.energy_after, energy + m.denrg);
        energy = m.energy_after;
    }
    EXPECT_NEAR(static_cast<double>(r.starts[0].final_energy), static_cast<double>(energy), 1e-9);
    EXPECT_EQ(r.best_energy, r.starts[0].final_energy);

    const std::map<std::string, Real> charge{{"Na@cation", 1}, {"Mg@cation", 2}, {"Na@far", 0.5L},
                                             {"Mg@far", 2.5L}, {"Cl@anion", -1}, {"O@anion", -2}};
    for (std::size_t i = 0; i < r.best_structure.sites.size(); ++i) {
        const auto& site = r.best_structure.sites[i];
        EXPECT_EQ(site.oxidation, charge.at(site.kind + "@" + r.group_by_site[i])) << i;
    }
    EXPECT_EQ(r.log, std::vector<std::string>{best_line(0, r.best_energy, r.accepted_moves)});
}

TEST(GeneralizedSwapSearch, WithoutChargeTablesNothingMoves) {
    GeneralizedSwapOptions o = charged_options();
    o.element_charges.clear();
    o.number_starts = 3;
    const GeneralizedSwapResult r = ss::compute_generalized_swap_loop(clustered_ready(), o);
    EXPECT_TRUE(r.stopped_by_no_improvement);
    EXPECT_EQ(r.accepted_moves, 0);
    EXPECT_TRUE(r.accepted.empty());
    ASSERT_EQ(r.starts.size(), 3u);
    // Exchanges move kinds but no charge: every start prices the same charges.
    for (const auto& s : r.starts) {
        EXPECT_EQ(s.accepted_moves, 0);
        EXPECT_EQ(s.final_energy, r.initial_energy);
    }
    EXPECT_EQ(r.log, std::vector<std::string>{best_line(0, r.initial_energy, 0)});
}

// With a tolerance below zero an exchange that changes nothing qualifies, and among equal
// changes the first pair in scan order is kept.
TEST(GeneralizedSwapSearch, EqualChangesKeepTheFirstPair) {
    GeneralizedSwapOptions o = charged_options();
    o.element_charges.clear();
    o.improvement_tol = -1;
    o.max_steps_per_start = 2;
    const GeneralizedSwapResult r = ss::compute_generalized_swap_loop(clustered_ready(), o);
    ASSERT_EQ(r.accepted.size(), 2u);
    // Sites 0 and 1 hold Mg, 2 and 3 Na: first (0, 2), then Na on 0 and Mg on 1: (0, 1).
    EXPECT_EQ(std::make_pair(r.accepted[0].site_a, r.accepted[0].site_b),
              std::make_pair(std::uint64_t{0}, std::uint64_t{2}));
    EXPECT_EQ(std::make_pair(r.accepted[1].site_a, r.accepted[1].site_b),
              std::make_pair(std::uint64_t{0}, std::uint64_t{1}));
    EXPECT_EQ(r.accepted[1].kind_a_before, "Na");
    for (const auto& m : r.accepted) {
        EXPECT_EQ(m.denrg, 0);
    }
    EXPECT_FALSE(r.stopped_by_no_improvement);
}

struct AllowedCase {
    std::string name;
    std::vector<std::string> cation_allowed;
    std::vector<std::string> anion_allowed;
    bool same_as_explicit; // the same run as with every kind of the group listed
};

class GeneralizedSwapAllowed : public ::testing::TestWithParam<AllowedCase> {};

TEST_P(GeneralizedSwapAllowed, GroupWithoutAllowedKindsAdmitsTheKindsOnItsSites) {
    GeneralizedSwapOptions explicit_kinds = charged_options();
    explicit_kinds.number_starts = 4;
    explicit_kinds.random_shuffle_steps = 5;
    explicit_kinds.seed = 3;
    GeneralizedSwapOptions o = explicit_kinds;
    o.site_groups = {rule("cation", "Na", GetParam().cation_allowed),
                     rule("anion", "Cl", GetParam().anion_allowed)};
    const GeneralizedSwapResult want =
        ss::compute_generalized_swap_loop(clustered_ready(), explicit_kinds);
    const GeneralizedSwapResult r = ss::compute_generalized_swap_loop(clustered_ready(), o);
    ASSERT_FALSE(want.accepted.empty());
    if (!GetParam().same_as_explicit) {
        // Only Na admitted on cation sites: Mg can move nowhere, O still can.
        for (const auto& m : r.accepted) {
            EXPECT_EQ(m.group_a, "anion");
        }
        EXPECT_FALSE(r.accepted.empty());
        return;
    }
    ASSERT_EQ(r.accepted.size(), want.accepted.size());
    for (std::size_t k = 0; k < want.accepted.size(); ++k) {
        EXPECT_EQ(r.accepted[k].start_index, want.accepted[k].start_index);
        EXPECT_EQ(r.accepted[k].site_a, want.accepted[k].site_a);
        EXPECT_EQ(r.accepted[k].site_b, want.accepted[k].site_b);
        EXPECT_EQ(r.accepted[k].energy_after, want.accepted[k].energy_after);
    }
    EXPECT_EQ(r.best_energy, want.best_energy);
}

INSTANTIATE_TEST_SUITE_P(Cases, GeneralizedSwapAllowed,
                         ::testing::Values(AllowedCase{"both_empty", {}, {}, true},
                                           AllowedCase{"empty_strings_only", {""}, {"", ""}, true},
                                           AllowedCase{"kinds_not_on_the_sites_are_harmless",
                                                       {"Mg", "Na", "K"},
                                                       {"F", "O", "Cl"},
                                                       true},
                                           AllowedCase{
                                               "cation_group_without_mg", {"Na"}, {}, false}),
                         orv_test::ByName{});

// ---------------------------------------------------------------------------------------------
// The step limit and the check points.

// Several shuffled starts that each find a few moves before they settle.
GeneralizedSwapOptions several_starts() {
    GeneralizedSwapOptions o = charged_options();
    o.number_starts = 4;
    o.random_shuffle_steps = 5;
    o.seed = 3;
    return o;
}

class GeneralizedSwapStepLimit : public ::testing::TestWithParam<std::int32_t> {};

TEST_P(GeneralizedSwapStepLimit, EachStartStopsAtTheLimitOnThePathOfAnUnlimitedOne) {
    const std::int32_t limit = GetParam();
    const GeneralizedSwapResult free_run =
        ss::compute_generalized_swap_loop(clustered_ready(), several_starts());
    GeneralizedSwapOptions o = several_starts();
    o.max_steps_per_start = limit;
    CallProbe probe;
    o.cancel_callback = probe.callback();
    const GeneralizedSwapResult r = ss::compute_generalized_swap_loop(clustered_ready(), o);

    ASSERT_EQ(r.starts.size(), free_run.starts.size());
    int calls = 0;
    for (std::size_t k = 0; k < r.starts.size(); ++k) {
        const ss::StartRecord& s = r.starts[k];
        const std::int32_t m = s.accepted_moves;
        SCOPED_TRACE("start " + std::to_string(s.start_index));
        EXPECT_EQ(s.initial_energy, free_run.starts[k].initial_energy);
        EXPECT_EQ(m, std::min(std::max(limit, 0), free_run.starts[k].accepted_moves));
        const auto got = moves_of(r, s.start_index);
        const auto full = moves_of(free_run, s.start_index);
        ASSERT_EQ(got.size(), static_cast<std::size_t>(m));
        for (std::size_t j = 0; j < got.size(); ++j) {
            EXPECT_EQ(got[j].site_a, full[j].site_a);
            EXPECT_EQ(got[j].site_b, full[j].site_b);
            EXPECT_EQ(got[j].energy_after, full[j].energy_after);
        }
        // One call per start and per local-search step; a start that settles below the limit
        // takes one more step that finds nothing.
        calls += 1 + (limit > 0 ? m + (m < limit ? 1 : 0) : 0);
        if (m == 0) {
            EXPECT_NEAR(static_cast<double>(s.final_energy), static_cast<double>(s.initial_energy),
                        1e-9);
        }
    }
    EXPECT_EQ(probe.calls, calls);
    EXPECT_EQ(r.stopped_by_no_improvement, r.accepted_moves == 0);
    EXPECT_EQ(r.stopped_by_no_improvement, limit <= 0);
}

INSTANTIATE_TEST_SUITE_P(Limits, GeneralizedSwapStepLimit, ::testing::Values(-1, 0, 1, 2, 100));

struct BudgetCase {
    std::string name;
    std::chrono::duration<double> budget;
    int sleep_at;                   // callback call that sleeps past the budget (0: none)
    std::vector<std::string> lines; // "best" stands for start 0's best line
    std::int32_t start_0_moves;     // -1: start 0 does not complete
    bool start_0_cut;               // the budget ended start 0's local search
};

class GeneralizedSwapBudget : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(GeneralizedSwapBudget, StopsAtTheCheckPointsWithTheirLines) {
    const BudgetCase& p = GetParam();
    GeneralizedSwapOptions o = charged_options();
    o.number_starts = 3;
    o.time_budget_sec = p.budget.count();
    CallProbe probe;
    probe.sleep_at = p.sleep_at;
    probe.sleep = std::chrono::duration_cast<std::chrono::milliseconds>(p.budget * 2);
    o.cancel_callback = probe.callback();
    const GeneralizedSwapResult r = ss::compute_generalized_swap_loop(clustered_ready(), o);

    if (p.start_0_moves < 0) {
        EXPECT_EQ(r.starts_evaluated, 0);
        // The budget test comes before the callback, and the cache build after both.
        EXPECT_EQ(probe.calls, p.sleep_at);
        EXPECT_EQ(r.best_energy, std::numeric_limits<Real>::infinity());
        // Without a start, a full sum of the prepared arrangement.
        EXPECT_EQ(r.initial_energy, full_total(r.best_structure));
    } else {
        ASSERT_EQ(r.starts.size(), 1u);
        EXPECT_EQ(r.starts[0].accepted_moves, p.start_0_moves);
        EXPECT_EQ(r.starts[0].stopped_by_time_budget, p.start_0_cut);
        EXPECT_EQ(r.best_energy, r.starts[0].final_energy);
        // A start the budget cut reads as unfinished even when it committed nothing.
        EXPECT_EQ(r.stopped_by_no_improvement, p.start_0_moves == 0 && !p.start_0_cut);
    }
    std::vector<std::string> want;
    for (const auto& line : p.lines) {
        want.push_back(line == "best" ? best_line(0, r.starts.at(0).final_energy, p.start_0_moves)
                                      : line);
    }
    EXPECT_EQ(r.log, want);
}

using std::chrono::duration;

INSTANTIATE_TEST_SUITE_P(
    Cases, GeneralizedSwapBudget,
    ::testing::Values(
        BudgetCase{"spent_before_the_first_start",
                   duration<double>(1e-9),
                   0,
                   {kBeforeStartLine},
                   -1,
                   false},
        // Spent inside the start's own check: the cache build that comes next finds it, and
        // the start never begins.
        BudgetCase{
            "spent_at_the_start_check", duration<double>(0.3), 1, {kBeforeStartLine}, -1, false},
        // Spent in the first step's own check: its scan, too short for a check point of its
        // own, runs whole and commits, and the second step's test ends the start as cut.
        BudgetCase{"spent_at_the_first_step_check",
                   duration<double>(0.3),
                   2,
                   {kDuringSearchLine, "best", kBeforeStartLine},
                   1,
                   true},
        // Spent in the second step's check: its whole scan finds nothing, so the start did
        // converge.
        BudgetCase{"spent_at_the_second_step_check",
                   duration<double>(0.3),
                   3,
                   {"best", kBeforeStartLine},
                   1,
                   false}),
    orv_test::ByName{});

struct CancelCase {
    std::string name;
    ReadyModel (*ready)();
    GeneralizedSwapOptions (*options)();
    int cancel_at; // the first callback call that answers true
};

class GeneralizedSwapCancel : public ::testing::TestWithParam<CancelCase> {};

TEST_P(GeneralizedSwapCancel, TrueAtAnyCheckPointFailsTheCall) {
    const CancelCase& c = GetParam();
    GeneralizedSwapOptions o = c.options();
    CallProbe probe;
    probe.cancel_at = c.cancel_at;
    o.cancel_callback = probe.callback();
    try {
        ss::compute_generalized_swap_loop(c.ready(), o);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), kCancelled);
    }
    EXPECT_EQ(probe.calls, c.cancel_at);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, GeneralizedSwapCancel,
    ::testing::Values(
        // Several starts: call 1 opens start 0, calls 2 and 3 open its first local-search
        // steps; call 6 is in a later start.
        CancelCase{"opening_start_0", clustered_ready, several_starts, 1},
        CancelCase{"opening_the_first_step", clustered_ready, several_starts, 2},
        CancelCase{"opening_the_second_step", clustered_ready, several_starts, 3},
        CancelCase{"in_a_later_start", clustered_ready, several_starts, 6},
        // One wide start: calls 3 and 4 are the first scan's check points, 6 and 7 the second's.
        CancelCase{"first_scan_first_check", wide_ready, wide_options, 3},
        CancelCase{"first_scan_second_check", wide_ready, wide_options, 4},
        CancelCase{"second_scan_first_check", wide_ready, wide_options, 6},
        CancelCase{"second_scan_second_check", wide_ready, wide_options, 7}),
    orv_test::ByName{});

struct Stop {};

TEST(GeneralizedSwapCancelError, CallbackExceptionPassesThrough) {
    GeneralizedSwapOptions o = several_starts();
    o.cancel_callback = []() -> bool { throw Stop{}; };
    EXPECT_THROW(ss::compute_generalized_swap_loop(clustered_ready(), o), Stop);
}

TEST(GeneralizedSwapCancelError, SpentBudgetStopsBeforeTheCallbackIsAsked) {
    GeneralizedSwapOptions o = several_starts();
    o.time_budget_sec = 1e-9L;
    CallProbe probe;
    probe.cancel_at = 1;
    o.cancel_callback = probe.callback();
    const GeneralizedSwapResult r = ss::compute_generalized_swap_loop(clustered_ready(), o);
    EXPECT_EQ(r.log, std::vector<std::string>{kBeforeStartLine});
    EXPECT_EQ(probe.calls, 0);
}

// ---------------------------------------------------------------------------------------------
// Best start and summed counters.

class GeneralizedSwapBestLines : public ::testing::TestWithParam<std::int32_t> {};

TEST_P(GeneralizedSwapBestLines, OnlyStrictlyLowerStartsAreLogged) {
    GeneralizedSwapOptions o = several_starts();
    o.number_starts = 10;
    o.random_shuffle_steps = 40;
    o.max_steps_per_start = GetParam();
    const GeneralizedSwapResult r = ss::compute_generalized_swap_loop(clustered_ready(), o);
    ASSERT_EQ(r.starts.size(), 10u);
    std::vector<std::string> want;
    Real best = std::numeric_limits<Real>::infinity();
    std::int32_t best_start = -1;
    for (const auto& s : r.starts) {
        if (s.final_energy < best) {
            best = s.final_energy;
            best_start = s.start_index;
            want.push_back(best_line(s.start_index, s.final_energy, s.accepted_moves));
        }
    }
    EXPECT_EQ(r.log, want);
    EXPECT_EQ(r.best_energy, best);
    EXPECT_EQ(full_total(r.best_structure), best) << "best start " << best_start;
}

// Without moves the shuffled starts differ; with them several settle at the same minimum.
INSTANTIATE_TEST_SUITE_P(Limits, GeneralizedSwapBestLines, ::testing::Values(0, 100));

std::vector<std::int32_t> counters(const CacheStats& s) {
    return {s.full_evaluations,           s.diff_evaluations,        s.real_cache_evaluations,
            s.real_incremental_updates,   s.point_cache_evaluations, s.point_incremental_updates,
            s.recip_cache_evaluations,    s.recip_state_rebuilds,    s.recip_incremental_updates,
            s.recip_fallback_evaluations, s.real_pair_terms,         s.recip_kpoint_terms};
}

class GeneralizedSwapCounters : public ::testing::TestWithParam<std::int32_t> {};

TEST_P(GeneralizedSwapCounters, TwoEqualStartsCountTwiceOne) {
    GeneralizedSwapOptions o = charged_options();
    o.random_shuffle_steps = 0; // start 1 repeats start 0
    o.max_steps_per_start = GetParam();
    const GeneralizedSwapResult one = ss::compute_generalized_swap_loop(clustered_ready(), o);
    o.number_starts = 2;
    const GeneralizedSwapResult two = ss::compute_generalized_swap_loop(clustered_ready(), o);

    std::vector<std::int32_t> doubled = counters(one.cache_stats);
    for (auto& v : doubled) {
        v *= 2;
    }
    EXPECT_EQ(counters(two.cache_stats), doubled);
    EXPECT_TRUE(two.cache_stats.diff_cache_enabled);

    // The term counts of one cache on the same supercell, built here directly.
    const ss::SwapEnergyCache cache =
        ss::create_swap_energy_cache(ss::materialize_canonical_structure(clustered_ready()), 1, 8);
    EXPECT_EQ(two.cache_stats.real_pair_terms, 2 * cache.stats.real_pair_terms);
    EXPECT_EQ(two.cache_stats.recip_kpoint_terms, 2 * cache.stats.recip_kpoint_terms);
    EXPECT_GT(cache.stats.real_pair_terms, 0);
}

INSTANTIATE_TEST_SUITE_P(Limits, GeneralizedSwapCounters, ::testing::Values(0, 100));

} // namespace
