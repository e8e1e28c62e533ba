/*
 * Rebuilds the loop's decisions from full Ewald sums and compares them with what compute_swap_loop
 * commits, exchange by exchange. Both sides start from the same seeded, shuffled arrangement and
 * use the same pools, so site indices can be compared and not only energies. One test separates
 * the two modes on a single round; the random cases follow whole runs to their end and replay the
 * committed exchanges on a copy of the start. Energies are compared within small tolerances where
 * the loop adds deltas and reference_loop sums afresh.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "model/conversions.hpp"
#include "search/swap_loops/swap_loop.hpp"
#include "tests/cpp/swap_loop_fixtures.hpp"

// The swap loop against a brute-force loop that prices every exchange by two full Ewald sums.

namespace {

using orv::ReadyModel;
using orv::Real;
using orv::StructureModel;
using orv::solve_steps::SwapLoopOptions;
using orv::solve_steps::SwapLoopResult;
using orv::solve_steps::SwapRecord;
using namespace swap_fixtures;
namespace ss = orv::solve_steps;

// A brute-force pair changes the energy by at least this much or counts as no change: equal
// charges give exactly 0 in the cache but a rounding residue in two full sums.
constexpr Real kNoChange = 1e-9L;

// The loop re-done by brute force: every candidate priced as the difference of two full Ewald
// sums, nothing shared with the cache.
struct ReferenceRun {
    std::vector<SwapRecord> swaps;
    // Counts rounds with at least one commit, not exchanges: two pools that both commit in round 1
    // give 1 here and two entries in swaps.
    std::int32_t swap_count = 0;
};

// Takes the structure by value and works on that copy. Within a round the pools are handled in
// order, each commits at most one exchange, and a later pool is priced on the arrangement the
// earlier one left.
ReferenceRun reference_loop(StructureModel s, const std::vector<std::vector<std::uint64_t>>& pools,
                            std::int32_t mode, std::int32_t max_swap, std::int32_t rg, Real chop) {
    ReferenceRun run;
    Real energy = full_total(s, rg, chop);
    while (max_swap <= 0 || run.swap_count < max_swap) {
        bool committed = false;
        for (std::size_t e = 0; e < pools.size(); ++e) {
            const auto& pool = pools[e];
            bool chosen = false;
            std::uint64_t a = 0, b = 0;
            // Starting at -1e-9 makes a rounding residue fail the comparison below. As that
            // comparison is strict, the first of several equal pairs is kept.
            Real best = -kNoChange;
            // The break further in leaves only the inner loop, so the outer one needs its own stop
            // for mode 2.
            for (std::size_t i = 0; i < pool.size() && !(chosen && mode == 2); ++i) {
                for (std::size_t j = i + 1; j < pool.size(); ++j) {
                    if (s.sites[pool[i]].kind == s.sites[pool[j]].kind) {
                        continue;
                    }
                    StructureModel t = s;
                    ss::exchange_sites(t, pool[i], pool[j]);
                    const Real d = full_total(t, rg, chop) - energy;
                    if (d < best) {
                        chosen = true;
                        best = d;
                        a = pool[i];
                        b = pool[j];
                        if (mode == 2) {
                            break;
                        }
                    }
                }
            }
            if (chosen) {
                SwapRecord r;
                r.round = run.swap_count + 1;
                r.recipe_index = static_cast<std::int32_t>(e);
                r.site_a_supercell_index = a;
                r.site_b_supercell_index = b;
                r.kind_a_before = s.sites[a].kind;
                r.kind_b_before = s.sites[b].kind;
                r.denrg = best;
                ss::exchange_sites(s, a, b);
                // Summed afresh and not as energy + best, so no rounding error builds up over a
                // long run.
                energy = full_total(s, rg, chop);
                r.energy_after = energy;
                run.swaps.push_back(r);
                committed = true;
            }
        }
        // A round without a commit ends the run uncounted, so swap_count stays at the last round
        // that changed something.
        if (!committed) {
            break;
        }
        ++run.swap_count;
    }
    return run;
}

TEST(SwapLoopModes, FirstImprovementTakesTheFirstQualifyingPairBestTakesTheLowest) {
    const ReadyModel model = perturbed_ready(4);
    const ss::StructureWithPools canonical = ss::materialize_canonical_structure_with_pools(model);
    const StructureModel start = shuffled_start(canonical, 4);
    const Real e0 = full_total(start);

    // Every pair of the cation pool in scan order, priced by two full sums.
    struct Pair {
        std::uint64_t a, b;
        Real d;
    };
    std::vector<Pair> pairs;
    // Pool 0 belongs to the first recipe, hence the recipe_index of 0 expected below. It has to
    // hold two kinds, or there is no pair to choose from.
    const auto& pool = canonical.pools[0];
    for (std::size_t i = 0; i < pool.size(); ++i) {
        for (std::size_t j = i + 1; j < pool.size(); ++j) {
            if (start.sites[pool[i]].kind != start.sites[pool[j]].kind) {
                StructureModel t = start;
                ss::exchange_sites(t, pool[i], pool[j]);
                pairs.push_back({pool[i], pool[j], full_total(t) - e0});
            }
        }
    }
    const Pair* first = nullptr;
    const Pair* lowest = &pairs.front();
    for (const Pair& p : pairs) {
        if (first == nullptr && p.d < -kNoChange) {
            first = &p;
        }
        if (p.d < lowest->d) {
            lowest = &p;
        }
    }
    // The fixture must separate the two modes, with no near tie for the lowest.
    ASSERT_NE(first, nullptr);
    // The gap of 1e-6 is a thousand times the 1e-9 tolerance, so rounding cannot decide which pair
    // a mode picks. It also rules out that first and lowest are the same pair.
    ASSERT_GT(first->d - lowest->d, 1e-6L);
    for (const Pair& p : pairs) {
        ASSERT_TRUE(&p == lowest || p.d - lowest->d > 1e-6L);
    }

    for (std::int32_t mode : {1, 2}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        SwapLoopOptions options;
        options.mode = static_cast<ss::SwapLoopMode>(mode);
        // One round is enough: its first record is priced on the start arrangement, as the pairs
        // above are.
        options.max_swap = 1;
        options.starting_sites = start.sites;
        const SwapLoopResult r = ss::compute_swap_loop(model, options);
        ASSERT_FALSE(r.committed_swaps.empty());
        const SwapRecord& c = r.committed_swaps.front();
        const Pair& want = mode == 1 ? *lowest : *first;
        EXPECT_EQ(c.recipe_index, 0);
        EXPECT_EQ(c.site_a_supercell_index, want.a);
        EXPECT_EQ(c.site_b_supercell_index, want.b);
        EXPECT_NEAR(static_cast<double>(c.denrg), static_cast<double>(want.d), 1e-9);
    }
}

// ---------------------------------------------------------------------------------------------
// Properties on shuffled, symmetry-free arrangements, checked against the brute-force loop.

struct RandomCase {
    std::string name;
    // Drives both the perturbed model and the shuffle of its start.
    std::uint32_t seed;
    std::int32_t mode;
    std::int32_t rg;
    Real chop;
};

class SwapLoopRandom : public ::testing::TestWithParam<RandomCase> {};

TEST_P(SwapLoopRandom, MatchesBruteForceAndReplays) {
    const RandomCase& c = GetParam();
    const ReadyModel model = perturbed_ready(c.seed);
    const ss::StructureWithPools canonical = ss::materialize_canonical_structure_with_pools(model);
    const StructureModel start = shuffled_start(canonical, c.seed);
    SwapLoopOptions options;
    options.mode = static_cast<ss::SwapLoopMode>(c.mode);
    options.max_swap = 0;
    options.rg_find_factor = c.rg;
    options.chop_level = c.chop;
    options.starting_sites = start.sites;
    const SwapLoopResult r = ss::compute_swap_loop(model, options);
    const ReferenceRun ref = reference_loop(start, canonical.pools, c.mode, 0, c.rg, c.chop);

    // Stops the test on a different count, as the loop below uses one index for both lists.
    ASSERT_EQ(r.committed_swaps.size(), ref.swaps.size());
    EXPECT_EQ(r.swap_count, ref.swap_count);
    EXPECT_TRUE(r.stopped_by_no_improvement);
    EXPECT_NEAR(static_cast<double>(r.initial_total_energy),
                static_cast<double>(full_total(start, c.rg, c.chop)), 1e-9);

    StructureModel replay = start;
    for (std::size_t k = 0; k < ref.swaps.size(); ++k) {
        SCOPED_TRACE("swap " + std::to_string(k));
        const SwapRecord& got = r.committed_swaps[k];
        const SwapRecord& want = ref.swaps[k];
        EXPECT_EQ(got.round, want.round);
        EXPECT_EQ(got.recipe_index, want.recipe_index);
        EXPECT_EQ(got.site_a_supercell_index, want.site_a_supercell_index);
        EXPECT_EQ(got.site_b_supercell_index, want.site_b_supercell_index);
        EXPECT_LT(got.site_a_supercell_index, got.site_b_supercell_index);
        EXPECT_EQ(got.kind_a_before, replay.sites[got.site_a_supercell_index].kind);
        EXPECT_EQ(got.kind_b_before, replay.sites[got.site_b_supercell_index].kind);
        EXPECT_NE(got.kind_a_before, got.kind_b_before);
        // Each predicted change is the difference of two full Ewald sums.
        EXPECT_NEAR(static_cast<double>(got.denrg), static_cast<double>(want.denrg), 1e-9);
        // Ten times wider than for denrg, because the running energy carries the error of each
        // delta added so far.
        EXPECT_NEAR(static_cast<double>(got.energy_after), static_cast<double>(want.energy_after),
                    1e-8);
        // Done last, so that the kinds above are read as they stood before this exchange.
        ss::exchange_sites(replay, got.site_a_supercell_index, got.site_b_supercell_index);
    }
    expect_same_sites(r.final_structure, replay);

    const Real drift = incremental_total(r) - r.final_total_energy;
    EXPECT_LT(std::fabs(static_cast<double>(drift)), 1e-8);
    // Committed deltas are negative, so the running total is not above the initial energy; the
    // full sum can exceed that total by no more than the drift.
    EXPECT_LE(r.final_total_energy, r.initial_total_energy + std::fabs(drift));
    EXPECT_EQ(r.final_total_energy, full_total(r.final_structure, c.rg, c.chop));
    EXPECT_EQ(r.de_min_swap, r.final_total_energy - r.initial_total_energy);
    // Override, mode, one line per exchange, stop, verify, cache.
    EXPECT_EQ(r.log.size(), r.committed_swaps.size() + 5);
}

// Seeds 1, 2, 3 and 12 run in both modes; seed 6 also lowers the chop level to 7, together with a
// factor of 2.
INSTANTIATE_TEST_SUITE_P(
    Seeds, SwapLoopRandom,
    ::testing::Values(RandomCase{"seed1_best", 1, 1, 1, 8}, RandomCase{"seed1_first", 1, 2, 1, 8},
                      RandomCase{"seed2_best", 2, 1, 1, 8}, RandomCase{"seed2_first", 2, 2, 1, 8},
                      RandomCase{"seed3_best", 3, 1, 1, 8}, RandomCase{"seed3_first", 3, 2, 1, 8},
                      RandomCase{"seed4_best", 4, 1, 1, 8}, RandomCase{"seed5_first", 5, 2, 1, 8},
                      RandomCase{"seed6_best_rg2", 6, 1, 2, 7},
                      RandomCase{"seed7_first_rg2", 7, 2, 2, 8},
                      RandomCase{"seed12_best", 12, 1, 1, 8},
                      RandomCase{"seed12_first", 12, 2, 1, 8}),
    orv_test::ByName{});

} // namespace
