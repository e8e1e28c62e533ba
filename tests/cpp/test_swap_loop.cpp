/*
 * Runs compute_swap_loop on small rock-salt models and pins what a caller can observe: error
 * texts, log lines, stop flags, evaluation counters and the number of cancel checks. The tests go
 * from option errors and the no-op exit through rounds that commit nothing to round limits, the
 * verifying sum and cancellation. Expected exchange and cache lines are rebuilt from the result's
 * own records, so formatting is tested apart from the numbers. CancelProbe counts callback calls,
 * which shows how far a run got.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/conversions.hpp"
#include "search/swap_loops/swap_loop.hpp"
#include "tests/cpp/swap_loop_fixtures.hpp"

namespace {

using orv_test::kCoulomb;

using orv::ReadyModel;
using orv::Real;
using orv::StructureModel;
using orv::solve_steps::CacheStats;
using orv::solve_steps::SwapLoopOptions;
using orv::solve_steps::SwapLoopResult;
using orv::solve_steps::SwapRecord;
using namespace swap_fixtures;
namespace ss = orv::solve_steps;

const char* const kModeMessage =
    "compute_swap_loop: mode must be 1 (best improvement) or 2 (first improvement)";
const char* const kSizeMessage = "compute_swap_loop: starting_sites size does not match the "
                                 "canonical supercell expansion of the input ReadyModel";
const char* const kOverrideLine = "[SWAP] using caller-provided starting_sites override";
const char* const kNoOpLine =
    "[SWAP] canonical state has no swappable recipe pools; loop is a no-op";
const char* const kMaxSwapLine = "[SWAP] reached max_swap; stopping";
const char* const kNoImprovementLine = "[SWAP] no improving swap in this round; stopping";

// Log numbers as a default text stream writes a double, independent of the code's own helper.
std::string g6(Real value) {
    // A default stream keeps six significant digits: -1234.5678 becomes -1234.57 and 8 stays 8.
    // Energies that differ only beyond that give the same text, so a matching log line is no proof
    // of equal values.
    std::ostringstream out;
    out << static_cast<double>(value);
    return out.str();
}

// Built from the record under test, so it checks that log and record agree, not that the record is
// right. Sites 1 and 9 of pool 0 give "round=1 recipe_index=0 sites=(1,9) Mg<->Na" in round 1.
std::string round_line(const SwapRecord& r) {
    std::ostringstream out;
    out << "[SWAP] round=" << r.round << " recipe_index=" << r.recipe_index << " sites=("
        << r.site_a_supercell_index << "," << r.site_b_supercell_index << ") " << r.kind_a_before
        << "<->" << r.kind_b_before << " denrg=" << g6(r.denrg)
        << " e_after=" << g6(r.energy_after);
    return out.str();
}

// Some labels are shorter than the fields: real_cache_evals prints real_cache_evaluations. The
// rebuild, fallback and term counters are not in the line, so tests that need them read the
// struct.
std::string cache_line(const CacheStats& s) {
    std::ostringstream out;
    out << "[SWAP] cache diff_enabled=" << (s.diff_cache_enabled ? "true" : "false")
        << " full_evaluations=" << s.full_evaluations << " diff_evaluations=" << s.diff_evaluations
        << " real_incremental_updates=" << s.real_incremental_updates
        << " point_incremental_updates=" << s.point_incremental_updates
        << " recip_incremental_updates=" << s.recip_incremental_updates
        << " real_cache_evals=" << s.real_cache_evaluations
        << " point_cache_evals=" << s.point_cache_evaluations
        << " recip_cache_evals=" << s.recip_cache_evaluations;
    return out.str();
}

// Rock salt doubled along a (16 sites) with Mg2+ on two neighbouring cation sites and O2- on two
// neighbouring anion sites in the canonical arrangement: both pools have improving exchanges.
ReadyModel clustered_ready() {
    // Charges stay balanced: the cation sites carry 6 * 1 + 2 * 2 = 10, the anion sites 6 * -1 + 2
    // * -2 = -10. Each of the two recipes gives a pool of eight positions, on which the expected
    // cancel calls below rest.
    ReadyModel m = orv_test::rock_salt_model();
    m.supercell_expansion = {2, 1, 1};
    m.recipes = {recipe("Na", 1, {{"Mg", 2, 2}}), recipe("Cl", -1, {{"O", -2, 2}})};
    return m;
}

// Counts its calls and cancels from the `cancel_at`-th call on (never when 0).
struct CancelProbe {
    int calls = 0;
    int cancel_at = 0;
    // The returned function holds a pointer to this probe, so the probe has to outlive the run and
    // stay at the same address.
    std::function<bool()> callback() {
        // The counter is raised first, so the first call is number 1 and cannot equal a cancel_at
        // of 0. Once the chosen call has passed, later calls keep answering true.
        return [this] { return ++calls == cancel_at || (cancel_at > 0 && calls > cancel_at); };
    }
};

// ---------------------------------------------------------------------------------------------
// Failures before any work.

class SwapLoopBadMode : public ::testing::TestWithParam<std::int32_t> {};

TEST_P(SwapLoopBadMode, RejectedBeforeAnythingElse) {
    SwapLoopOptions options;
    options.mode = static_cast<ss::SwapLoopMode>(GetParam());
    // Both of these would fail or be called later: the mode check must come first.
    options.starting_sites.resize(1);
    CancelProbe probe;
    options.cancel_callback = probe.callback();
    try {
        ss::compute_swap_loop(clustered_ready(), options);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), kModeMessage);
    }
    EXPECT_EQ(probe.calls, 0);
}

// 0 and 3 lie just outside the valid values 1 and 2; the negative ones catch a check of the upper
// bound alone.
INSTANTIATE_TEST_SUITE_P(Modes, SwapLoopBadMode, ::testing::Values(0, 3, -1, INT32_MIN));

class SwapLoopStartingSitesSize : public ::testing::TestWithParam<int> {};

// The model has 16 sites, so the two parameters give overrides of 15 and 17. A check for only too
// few or only too many sites would let one of them through.
TEST_P(SwapLoopStartingSitesSize, OffByOneIsRejectedBeforeAnyRound) {
    const ReadyModel model = clustered_ready();
    SwapLoopOptions options;
    const StructureModel canonical = ss::materialize_canonical_structure(model);
    options.starting_sites = canonical.sites;
    if (GetParam() < 0) {
        options.starting_sites.pop_back();
    } else {
        options.starting_sites.push_back(canonical.sites.front());
    }
    CancelProbe probe;
    options.cancel_callback = probe.callback();
    try {
        ss::compute_swap_loop(model, options);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), kSizeMessage);
    }
    EXPECT_EQ(probe.calls, 0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, SwapLoopStartingSitesSize, ::testing::Values(-1, 1));

TEST(SwapLoopStartingSites, OverrideTakesKindAndChargeButNotCoordinates) {
    const ReadyModel model = clustered_ready();
    const StructureModel canonical = ss::materialize_canonical_structure(model);
    // Mg moves from site 1 to site 9, O from site 5 to site 13; coordinates given are nonsense.
    StructureModel start = canonical;
    // Both partners of an exchange belong to the same sublattice, so the override keeps the
    // composition of each pool.
    ss::exchange_sites(start, 1, 9);
    ss::exchange_sites(start, 5, 13);
    SwapLoopOptions options;
    options.max_swap = 1;
    options.starting_sites = start.sites;
    for (auto& site : options.starting_sites) {
        // With every site on one point, an energy computed from these coordinates could not match
        // full_total(start), which uses the canonical ones.
        site.x = site.y = site.z = 0.123L;
    }
    const SwapLoopResult r = ss::compute_swap_loop(model, options);

    ASSERT_GE(r.log.size(), 2u);
    EXPECT_EQ(r.log[0], kOverrideLine);
    EXPECT_EQ(r.log[1], "[SWAP] mode=1 max_swap=1 initial_total_e=" + g6(r.initial_total_energy));
    EXPECT_NEAR(static_cast<double>(r.initial_total_energy), static_cast<double>(full_total(start)),
                1e-9);
    EXPECT_EQ(r.final_structure.title, canonical.title);
    EXPECT_EQ(r.final_structure.lattice.a, canonical.lattice.a);
    for (std::size_t i = 0; i < canonical.sites.size(); ++i) {
        EXPECT_EQ(r.final_structure.sites[i].x, canonical.sites[i].x);
        EXPECT_EQ(r.final_structure.sites[i].y, canonical.sites[i].y);
        EXPECT_EQ(r.final_structure.sites[i].z, canonical.sites[i].z);
    }
}

// ---------------------------------------------------------------------------------------------
// The no-op case.

ReadyModel rock_salt_without_recipes() {
    return orv_test::rock_salt_model();
}

ReadyModel empty_with_recipe() {
    ReadyModel m = orv_test::rock_salt_model();
    m.atoms.clear();
    // The recipe is kept although there are no sites for it, so this case reaches the no-op exit
    // through empty pools and not through an empty recipe list.
    m.recipes = {recipe("Na", 1, {{"Mg", 2, 1}})};
    return m;
}

// Rock salt with every charge doubled: by the square law four times the Madelung energy.
std::vector<orv::StructureSite> doubled_rock_salt_sites() {
    StructureModel s = orv_test::rock_salt_structure();
    for (auto& site : s.sites) {
        site.kind += "2";
        site.oxidation *= 2;
    }
    return s.sites;
}

// One way of having nothing to exchange. Function pointers delay building the models and sites
// until the test runs; a null starting_sites means no override.
struct NoOpCase {
    std::string name;
    ReadyModel (*model)();
    std::vector<orv::StructureSite> (*starting_sites)();
    Real madelung_multiple; // expected total in units of the rock-salt Madelung energy
};

class SwapLoopNoOp : public ::testing::TestWithParam<NoOpCase> {};

TEST_P(SwapLoopNoOp, CachedTotalOnlyAndOneLine) {
    const NoOpCase& c = GetParam();
    SwapLoopOptions options;
    // Factor 4 settles the rock-salt sum far below the precision of the Madelung constant.
    options.rg_find_factor = 4;
    if (c.starting_sites != nullptr) {
        options.starting_sites = c.starting_sites();
    }
    CancelProbe probe;
    options.cancel_callback = probe.callback();
    const SwapLoopResult r = ss::compute_swap_loop(c.model(), options);

    // Textbook Madelung constant of rock salt: four ion pairs at r0 = a / 2.
    const Real madelung_energy = -4 * 1.747565L * kCoulomb / (orv_test::kRockSaltA / 2);
    // For no_sites the multiple is 0, so both the wanted energy and the tolerance below are 0 and
    // the total has to be exactly 0.
    const Real want = c.madelung_multiple * madelung_energy;
    EXPECT_NEAR(static_cast<double>(r.initial_total_energy), static_cast<double>(want),
                1e-6 * std::fabs(static_cast<double>(want)));
    EXPECT_EQ(r.final_total_energy, r.initial_total_energy);
    EXPECT_EQ(r.de_min_swap, 0);
    EXPECT_EQ(r.swap_count, 0);
    // A no-op sets the same flag as a round that finds nothing to improve.
    EXPECT_TRUE(r.stopped_by_no_improvement);
    EXPECT_FALSE(r.stopped_by_max_swap);
    EXPECT_TRUE(r.committed_swaps.empty());
    EXPECT_EQ(probe.calls, 0);
    std::vector<std::string> log;
    if (c.starting_sites != nullptr) {
        log.emplace_back(kOverrideLine);
    }
    log.emplace_back(kNoOpLine);
    EXPECT_EQ(r.log, log);

    const CacheStats& s = r.cache_stats;
    // The starting energy needs one real, one point and one reciprocal evaluation, and the
    // reciprocal state is built once for it. Further work would show in the counters below.
    EXPECT_EQ(s.real_cache_evaluations, 1);
    EXPECT_EQ(s.point_cache_evaluations, 1);
    EXPECT_EQ(s.recip_cache_evaluations, 1);
    EXPECT_EQ(s.recip_state_rebuilds, 1);
    EXPECT_EQ(s.full_evaluations, 0);
    EXPECT_EQ(s.diff_evaluations, 0);
    EXPECT_EQ(s.real_incremental_updates + s.point_incremental_updates +
                  s.recip_incremental_updates + s.recip_fallback_evaluations,
              0);
    EXPECT_TRUE(s.diff_cache_enabled);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SwapLoopNoOp,
    ::testing::Values(NoOpCase{"no_recipes", rock_salt_without_recipes, nullptr, 1},
                      NoOpCase{"no_recipes_override", rock_salt_without_recipes,
                               doubled_rock_salt_sites, 4},
                      NoOpCase{"no_sites", empty_with_recipe, nullptr, 0}),
    orv_test::ByName{});

TEST(SwapLoopNoOpEmpty, FinalStructureIsTheEmptyCanonicalCell) {
    const SwapLoopResult r = ss::compute_swap_loop(empty_with_recipe(), {});
    EXPECT_TRUE(r.final_structure.sites.empty());
    EXPECT_EQ(r.final_structure.title, "NaCl::canonical");
    EXPECT_EQ(r.cache_stats.real_pair_terms, 0);
    EXPECT_EQ(r.cache_stats.recip_kpoint_terms, 0);
}

// ---------------------------------------------------------------------------------------------
// Rounds that commit nothing.

ReadyModel single_site_pools() {
    ReadyModel m = orv_test::rock_salt_model();
    // Renaming one atom on each sublattice leaves a K and an F pool of one position apiece. The
    // pools exist, so a round is run, but a single position has no partner and the callback is
    // asked only at the round start.
    m.atoms[0].kind = "K";
    m.atoms[4].kind = "F";
    m.recipes = {recipe("K", 1, {{"Rb", 1, 1}}), recipe("F", -1, {})};
    return m;
}

ReadyModel one_kind_pool() {
    ReadyModel m = orv_test::rock_salt_model();
    // Four Na positions and no substitute: the callback is asked at each, yet no pair has
    // different kinds, so nothing is priced.
    m.recipes = {recipe("Na", 1, {})};
    return m;
}

ReadyModel equal_charges_pool() {
    ReadyModel m = orv_test::rock_salt_model();
    m.supercell_expansion = {2, 1, 1};
    // K carries the charge of Na, so an exchange changes the energy by exactly 0. It is priced but
    // must not count as an improvement, or the loop could swap the same pair back and forth.
    m.recipes = {recipe("Na", 1, {{"K", 1, 2}})};
    return m;
}

struct QuietCase {
    std::string name;
    ReadyModel (*model)();
    int cancel_calls;     // round start, plus one per position of every pool of two or more
    int diff_evaluations; // real and reciprocal delta of every pair of different kinds
};

class SwapLoopQuiet : public ::testing::TestWithParam<QuietCase> {};

// Unlike in the no-op case, these models have pools, so one round runs and the mode, stop, verify
// and cache lines are logged even without a commit.
TEST_P(SwapLoopQuiet, OneRoundThenNoImprovement) {
    const QuietCase& c = GetParam();
    const ReadyModel model = c.model();
    CancelProbe probe;
    SwapLoopOptions options;
    options.cancel_callback = probe.callback();
    const SwapLoopResult r = ss::compute_swap_loop(model, options);

    EXPECT_EQ(r.swap_count, 0);
    EXPECT_TRUE(r.committed_swaps.empty());
    EXPECT_TRUE(r.stopped_by_no_improvement);
    EXPECT_FALSE(r.stopped_by_max_swap);
    EXPECT_EQ(probe.calls, c.cancel_calls);
    EXPECT_EQ(r.cache_stats.diff_evaluations, c.diff_evaluations);
    expect_same_sites(r.final_structure, ss::materialize_canonical_structure(model));
    ASSERT_EQ(r.log.size(), 4u);
    EXPECT_EQ(r.log[0], "[SWAP] mode=1 max_swap=100 initial_total_e=" + g6(r.initial_total_energy));
    EXPECT_EQ(r.log[1], kNoImprovementLine);
    EXPECT_EQ(r.log[2].rfind("[SWAP] verify rg=1 chop=8 incremental=", 0), 0u) << r.log[2];
    EXPECT_EQ(r.log[3], cache_line(r.cache_stats));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SwapLoopQuiet,
    ::testing::Values(QuietCase{"single_site_pools", single_site_pools, 1, 0},
                      QuietCase{"one_kind_pool", one_kind_pool, 1 + 4, 0},
                      // Two K among eight cation sites: 2 * 6 pairs of Na and K.
                      QuietCase{"equal_charges", equal_charges_pool, 1 + 8, 2 * 2 * 6}),
    orv_test::ByName{});

// ---------------------------------------------------------------------------------------------
// Rounds, limits and the closing lines.

TEST(SwapLoopRounds, MaxSwapOneCommitsOneRoundAcrossBothPools) {
    const ReadyModel model = perturbed_ready(4);
    const StructureModel start =
        shuffled_start(ss::materialize_canonical_structure_with_pools(model), 4);
    CancelProbe probe;
    SwapLoopOptions options;
    // The limit applies to rounds, not exchanges: a round may commit one exchange per pool, so a
    // limit of 1 gives two records here.
    options.max_swap = 1;
    options.starting_sites = start.sites;
    options.cancel_callback = probe.callback();
    const SwapLoopResult r = ss::compute_swap_loop(model, options);

    EXPECT_EQ(r.swap_count, 1);
    EXPECT_TRUE(r.stopped_by_max_swap);
    EXPECT_FALSE(r.stopped_by_no_improvement);
    ASSERT_EQ(r.committed_swaps.size(), 2u);
    for (std::int32_t e = 0; e < 2; ++e) {
        const SwapRecord& c = r.committed_swaps[e];
        EXPECT_EQ(c.round, 1);
        EXPECT_EQ(c.recipe_index, e);
        EXPECT_LT(c.denrg, 0);
        // Both records can be compared with the start because the two pools share no site, so the
        // first exchange leaves the second pool's kinds as they were.
        EXPECT_EQ(c.kind_a_before, start.sites[c.site_a_supercell_index].kind);
        EXPECT_EQ(c.kind_b_before, start.sites[c.site_b_supercell_index].kind);
    }
    // The second record adds its delta to the energy the first one left. The comparison is exact
    // because it repeats that single addition.
    EXPECT_EQ(r.committed_swaps[1].energy_after,
              r.committed_swaps[0].energy_after + r.committed_swaps[1].denrg);
    // Round 1: its start and the eight positions of each pool; round 2: its start only.
    EXPECT_EQ(probe.calls, 1 + 8 + 8 + 1);
    // Override, mode, two exchanges, stop, verify and cache. The limit is noticed only after the
    // cancel check that opens round 2.
    ASSERT_EQ(r.log.size(), 7u);
    EXPECT_EQ(r.log[2], round_line(r.committed_swaps[0]));
    EXPECT_EQ(r.log[3], round_line(r.committed_swaps[1]));
    EXPECT_EQ(r.log[4], kMaxSwapLine);
}

TEST(SwapLoopRounds, VerifyLineAndEnergiesComeFromOneFullSum) {
    SwapLoopOptions options;
    options.rg_find_factor = 2;
    options.chop_level = 7.5L;
    const SwapLoopResult r = ss::compute_swap_loop(clustered_ready(), options);

    ASSERT_FALSE(r.committed_swaps.empty());
    const Real e = incremental_total(r);
    const Real f = full_total(r.final_structure, 2, 7.5L);
    // The reported final energy is the fresh full sum, not the running total, and the same inputs
    // must give the same value exactly.
    EXPECT_EQ(r.final_total_energy, f);
    EXPECT_EQ(r.de_min_swap, f - r.initial_total_energy);
    ASSERT_GE(r.log.size(), 2u);
    // Drift is the running total minus the full sum: -10.5 against a full sum of -10.25 would read
    // drift=-0.25.
    EXPECT_EQ(r.log[r.log.size() - 2], "[SWAP] verify rg=2 chop=7.5 incremental=" + g6(e) +
                                           " full_ewald=" + g6(f) + " drift=" + g6(e - f));
    EXPECT_EQ(r.log.back(), cache_line(r.cache_stats));
    // The rounds price by deltas only; the verifying sum is not one of the cache's.
    EXPECT_EQ(r.cache_stats.full_evaluations, 0);
    // The reciprocal state is built once for the start and then updated once per committed
    // exchange, not rebuilt.
    EXPECT_EQ(r.cache_stats.recip_state_rebuilds, 1);
    EXPECT_EQ(r.cache_stats.recip_incremental_updates,
              static_cast<std::int32_t>(r.committed_swaps.size()));
}

class SwapLoopUnlimited : public ::testing::TestWithParam<std::int32_t> {};

TEST_P(SwapLoopUnlimited, RunsUntilARoundCommitsNothing) {
    const ReadyModel model = perturbed_ready(3);
    SwapLoopOptions options;
    options.starting_sites =
        shuffled_start(ss::materialize_canonical_structure_with_pools(model), 3).sites;
    options.max_swap = 1000;
    const SwapLoopResult reference = ss::compute_swap_loop(model, options);
    // With at least two rounds in the reference, a parameter wrongly taken as a limit of 0 or 1
    // rounds would give a different count.
    ASSERT_GE(reference.swap_count, 2);

    options.max_swap = GetParam();
    const SwapLoopResult r = ss::compute_swap_loop(model, options);
    EXPECT_EQ(r.swap_count, reference.swap_count);
    EXPECT_EQ(r.committed_swaps.size(), reference.committed_swaps.size());
    EXPECT_TRUE(r.stopped_by_no_improvement);
    EXPECT_FALSE(r.stopped_by_max_swap);
    // Index 1, since the override line comes first. The closing space makes the number match in
    // full, not as the start of a longer one.
    EXPECT_EQ(r.log[1].rfind("[SWAP] mode=1 max_swap=" + std::to_string(GetParam()) + " ", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(Limits, SwapLoopUnlimited, ::testing::Values(0, -1));

// ---------------------------------------------------------------------------------------------
// Cancellation.

struct CancelCase {
    std::string name;
    int cancel_at;
};

class SwapLoopCancel : public ::testing::TestWithParam<CancelCase> {};

TEST_P(SwapLoopCancel, FailsAtTheCheckPoint) {
    CancelProbe probe;
    probe.cancel_at = GetParam().cancel_at;
    SwapLoopOptions options;
    options.cancel_callback = probe.callback();
    try {
        ss::compute_swap_loop(clustered_ready(), options);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "swap loop cancelled");
    }
    EXPECT_EQ(probe.calls, GetParam().cancel_at);
}

// In round 1, call 1 is the round start, calls 2 to 9 are the first pool and 10 to 17 the second.
// Call 18 opens round 2, which is reached only because round 1 commits an exchange.
INSTANTIATE_TEST_SUITE_P(Points, SwapLoopCancel,
                         ::testing::Values(CancelCase{"before_any_round", 1},
                                           CancelCase{"first_pool_position", 2},
                                           CancelCase{"second_pool_last_position", 17},
                                           CancelCase{"second_round", 18}),
                         orv_test::ByName{});

TEST(SwapLoopCancelThrow, CallbackExceptionPassesThrough) {
    // Not derived from std::exception, so the test fails if the loop turns the callback's own
    // exception into its cancelled error.
    struct Stop {};
    SwapLoopOptions options;
    options.cancel_callback = []() -> bool { throw Stop{}; };
    EXPECT_THROW(ss::compute_swap_loop(clustered_ready(), options), Stop);
}

} // namespace
