// Energy cache: swap deltas and swap commits against full Ewald sums.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <utility>

#include "tests/cpp/cache_fixtures.hpp"

namespace {

using namespace orv_test::cache;

// --- swap deltas and commits ---------------------------------------------------------------
// Mixed arrangement, 16 sites: charges 1 2 0 1 | -1 -2 0 -1 | 2 1 0 1 | -2 -1 -1 0.

struct SwapCase {
    const char* name;
    // Both are site indices into the 16-site structure, so 16 is the first one out of range.
    std::uint64_t a, b;
};

class SwapEarlyReturn : public ::testing::TestWithParam<SwapCase> {};

// On a fresh cache: nothing is made current before these returns, so only the difference
// counter moves.
TEST_P(SwapEarlyReturn, ZeroAndOneDifferenceEvaluationEach) {
    const SwapCase& c = GetParam();
    const StructureModel s = orv_test::mixed_rock_salt_structure();
    SwapEnergyCache cache = ss::create_swap_energy_cache(s, kRg, kChop);
    // Taken before any delta call, so the expected counters below are changes from the freshly
    // built cache.
    CacheStats want = cache.stats;

    EXPECT_EQ(ss::evaluate_swap_real_delta_from_cache(cache, s, c.a, c.b), Real(0));
    // The real and reciprocal deltas count an evaluation even when they return early, while the
    // point delta adds none, so the expected count runs 1, 1, 2.
    want.diff_evaluations = 1;
    expect_stats(cache.stats, want);
    EXPECT_EQ(ss::evaluate_swap_point_delta_from_cache(cache, s, c.a, c.b), Real(0));
    expect_stats(cache.stats, want);
    EXPECT_EQ(ss::evaluate_swap_recip_delta_from_cache(cache, s, c.a, c.b), Real(0));
    want.diff_evaluations = 2;
    expect_stats(cache.stats, want);
}

// Sites 0 and 3 both carry charge 1. Sites 2 and 6 both carry 0, one among the cations and one
// among the anions, so equal charges must give zero whatever the kinds. The largest 64-bit index
// would expose a range check that wraps round, such as one on a + 1.
INSTANTIATE_TEST_SUITE_P(
    Pairs, SwapEarlyReturn,
    ::testing::Values(SwapCase{"same_site", 5, 5}, SwapCase{"first_is_n", 16, 2},
                      SwapCase{"second_is_n", 2, 16},
                      SwapCase{"far_out_of_range", std::numeric_limits<std::uint64_t>::max(), 0},
                      SwapCase{"equal_charges", 0, 3}, SwapCase{"equal_charges_other_kinds", 2, 6}),
    orv_test::ByName{});

class SwapDelta : public ::testing::TestWithParam<SwapCase> {};

// The reference is the difference of two full Ewald sums, one for each arrangement, so an error in
// the cache's own state cannot cancel out of the comparison.
TEST_P(SwapDelta, EqualsDifferenceOfTwoFullSums) {
    const SwapCase& c = GetParam();
    const StructureModel s = orv_test::mixed_rock_salt_structure();
    StructureModel swapped = s;
    // Used for the reference sum alone. The delta calls get the unexchanged s, because they price
    // an exchange that has not been made yet.
    exchange_sites(swapped, c.a, c.b);
    const orv::EwaldEnergy before = full_sum(s);
    const orv::EwaldEnergy after = full_sum(swapped);

    SwapEnergyCache cache = primed_cache(s);
    const Energies primed = energies_of(cache);
    CacheStats want = cache.stats;
    const Real real = ss::evaluate_swap_real_delta_from_cache(cache, s, c.a, c.b);
    const Real point = ss::evaluate_swap_point_delta_from_cache(cache, s, c.a, c.b);
    const Real recip = ss::evaluate_swap_recip_delta_from_cache(cache, s, c.a, c.b);
    // One count from the real delta and one from the reciprocal delta. Pricing must also leave the
    // stored energies alone, since a caller may reject the swap.
    want.diff_evaluations += 2;
    expect_stats(cache.stats, want);
    expect_same_energies(cache, primed);

    EXPECT_NEAR(static_cast<double>(real), static_cast<double>(after.real - before.real),
                kDeltaTol);
    EXPECT_NEAR(static_cast<double>(recip), static_cast<double>(after.recip - before.recip),
                kDeltaTol);
    // The point part depends on the squares of the charges, and an exchange only reorders those:
    // for sites 0 and 1 the sum is 1 + 4 before and 4 + 1 after. Hence exactly zero, with no
    // tolerance.
    EXPECT_EQ(point, Real(0));
    EXPECT_NEAR(static_cast<double>(real + recip), static_cast<double>(after.total - before.total),
                kDeltaTol);

    // Without a primed cache the reciprocal delta brings its state up first.
    expect_fresh_cache_delta(
        s,
        [&](SwapEnergyCache& fresh) {
            return ss::evaluate_swap_recip_delta_from_cache(fresh, s, c.a, c.b);
        },
        recip);
}

// A committed swap takes two steps in this order: the cache is moved while s still holds the old
// charges, then the caller exchanges the sites in s. Exchanging first would hand the commit
// charges that no longer match the cache's snapshot.
TEST_P(SwapDelta, CommitThenExchangeLeavesEveryPartCurrent) {
    const SwapCase& c = GetParam();
    StructureModel s = orv_test::mixed_rock_salt_structure();
    SwapEnergyCache cache = primed_cache(s);
    const Real start = cached_sum(cache);
    const Real point_before = cache.point_energy;
    const CacheStats primed = cache.stats;

    ss::commit_swap_state(cache, s, c.a, c.b);
    expect_stats(cache.stats, after_incremental_change(primed));
    EXPECT_EQ(cache.point_energy, point_before);

    exchange_sites(s, c.a, c.b);
    // Read before the next evaluation, so that the exact equality below shows the total comes from
    // the committed parts and not from a new computation.
    const Real committed = cached_sum(cache);
    const Real total = ss::evaluate_total_with_cache(cache, s);
    EXPECT_EQ(total, committed);
    CacheStats want = after_incremental_change(primed);
    want.real_cache_evaluations += 1;
    want.point_cache_evaluations += 1;
    want.recip_cache_evaluations += 1;
    expect_stats(cache.stats, want); // no further rebuild
    expect_all_parts_current(cache, s);
    expect_rel(total, fresh_total(s), 1e-12);
    // An independent check of the change itself: the full sums know nothing of the primed cache or
    // the commit.
    const Real full_change =
        full_sum(s).total - full_sum(orv_test::mixed_rock_salt_structure()).total;
    EXPECT_NEAR(static_cast<double>(total - start), static_cast<double>(full_change), kDeltaTol);
}

// The pairs cover cation with cation, anion with anion and cation with anion, with empty sites
// (charge 0) in some. The case reversed_order repeats sites 1 and 9 with the arguments turned
// round.
INSTANTIATE_TEST_SUITE_P(
    Pairs, SwapDelta,
    ::testing::Values(SwapCase{"na_mg", 0, 1}, SwapCase{"na_empty", 0, 2},
                      SwapCase{"mg_oxide", 1, 5}, SwapCase{"empty_mg_across_cells", 2, 8},
                      SwapCase{"mg_na_across_cells", 1, 9}, SwapCase{"reversed_order", 9, 1},
                      SwapCase{"chloride_empty_anion", 4, 15}, SwapCase{"oxide_chloride", 12, 14},
                      SwapCase{"na_chloride", 3, 13}),
    orv_test::ByName{});

struct NoOpCommit {
    const char* name;
    std::uint64_t a, b;
    std::int32_t fresh_rebuilds; // a fresh cache is only made current when both indices hold
};

class SwapCommitNoChange : public ::testing::TestWithParam<NoOpCommit> {};

// Runs the same commit twice, on a primed cache that must stay exactly as it was and on a fresh
// one, where the rebuild counter tells whether the call returned before or after bringing the
// cache up to date.
TEST_P(SwapCommitNoChange, NoEnergyAndNoCounterMoves) {
    const NoOpCommit& c = GetParam();
    const StructureModel s = orv_test::mixed_rock_salt_structure();

    SwapEnergyCache cache = primed_cache(s);
    const Energies primed = energies_of(cache);
    const CacheStats primed_stats = cache.stats;
    ss::commit_swap_state(cache, s, c.a, c.b);
    expect_stats(cache.stats, primed_stats);
    expect_same_energies(cache, primed);
    expect_all_parts_current(cache, s);

    SwapEnergyCache fresh = ss::create_swap_energy_cache(s, kRg, kChop);
    CacheStats want = fresh.stats;
    ss::commit_swap_state(fresh, s, c.a, c.b);
    want.recip_state_rebuilds = c.fresh_rebuilds;
    expect_stats(fresh.stats, want);
}

// Sites 0 and 3 hold charge 1 and sites 2 and 6 hold 0. Their indices are valid and distinct, so a
// fresh cache is rebuilt once before the commit finds nothing to change.
INSTANTIATE_TEST_SUITE_P(Pairs, SwapCommitNoChange,
                         ::testing::Values(NoOpCommit{"same_site", 1, 1, 0},
                                           NoOpCommit{"index_n", 16, 0, 0},
                                           NoOpCommit{"equal_charges", 0, 3, 1},
                                           NoOpCommit{"equal_charges_other_kinds", 2, 6, 1}),
                         orv_test::ByName{});

TEST(SwapCommit, OnFreshCacheMakesPartsCurrentFirst) {
    StructureModel s = orv_test::mixed_rock_salt_structure();
    SwapEnergyCache cache = ss::create_swap_energy_cache(s, kRg, kChop);
    CacheStats want = cache.stats;
    ss::commit_swap_state(cache, s, 1, 12);
    // Two separate counts are expected: one rebuild for the charges before the swap (2 at site 1,
    // -2 at site 12), then one incremental change on top of it.
    want.recip_state_rebuilds = 1;
    expect_stats(cache.stats, after_incremental_change(want));
    exchange_sites(s, 1, 12);
    expect_all_parts_current(cache, s);
    expect_rel(cached_sum(cache), fresh_total(s), 1e-12);
}

TEST(SwapCommit, ChainOfSwapsTracksAFreshCache) {
    StructureModel s = orv_test::mixed_rock_salt_structure();
    SwapEnergyCache cache = primed_cache(s);
    // Later swaps reuse sites moved by earlier ones. Site 0 goes from 1 to 2 in the first swap,
    // site 5 from -2 to 0 in the third, so the last one exchanges 2 and 0, not the starting 1 and
    // -2.
    const std::pair<std::uint64_t, std::uint64_t> swaps[] = {{0, 1},  {2, 8},  {5, 15},
                                                             {1, 10}, {12, 4}, {0, 5}};
    for (const auto& [a, b] : swaps) {
        ss::commit_swap_state(cache, s, a, b);
        exchange_sites(s, a, b);
        expect_rel(cached_sum(cache), fresh_total(s), 1e-12);
    }
    // The single rebuild comes from priming. Each of the six swaps meets two different charges, so
    // each adds one incremental update.
    EXPECT_EQ(cache.stats.recip_state_rebuilds, 1);
    EXPECT_EQ(cache.stats.real_incremental_updates, 6);
    expect_all_parts_current(cache, s);
}

} // namespace
