// Energy cache: a search's arrangements priced from the charges the cache was built with, against
// totals summed afresh, across walks that reach one arrangement by different routes, and on the
// structure-factor path the cache keeps to past its memory limit.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "model/energy_cache_potentials.hpp"
#include "tests/cpp/cache_fixtures.hpp"

namespace {

using namespace orv_test::cache;

bool same_bits(Real a, Real b) {
    return std::memcmp(&a, &b, 10) == 0; // the 80 bits that carry the number
}

// A search's next arrangement: mostly a few exchanges of charge from the last one, now and then
// a shuffle of all of them.
void next_arrangement(StructureModel& s, std::mt19937& rng, int step) {
    std::vector<Real> charges;
    for (const auto& site : s.sites) {
        charges.push_back(site.oxidation);
    }
    if (step % 50 == 49) {
        std::shuffle(charges.begin(), charges.end(), rng);
    } else {
        std::uniform_int_distribution<std::size_t> site(0, charges.size() - 1);
        std::uniform_int_distribution<int> count(1, 3);
        for (int k = count(rng); k > 0; --k) {
            std::swap(charges[site(rng)], charges[site(rng)]);
        }
    }
    for (std::size_t i = 0; i < charges.size(); ++i) {
        s.sites[i].oxidation = charges[i];
    }
}

// The cache as a search holds it: built on the first arrangement, with no total taken yet.
SwapEnergyCache search_cache(const StructureModel& s, std::size_t memory_limit) {
    SwapEnergyCache cache = ss::create_swap_energy_cache(s, kRg, kChop);
    cache.potentials.memory_limit_bytes = memory_limit;
    return cache;
}

TEST(ArrangementPricing, TenThousandArrangementsMatchTotalsSummedAfreshOnBothPaths) {
    std::mt19937 rng(4242);
    StructureModel s = mixed_64_sites(rng);
    SwapEnergyCache fast = search_cache(s, orv::solve_steps::kSitePotentialMemoryLimit);
    SwapEnergyCache slow = search_cache(s, 0);
    SwapEnergyCache fresh = search_cache(s, 0);
    for (int step = 0; step < 10000; ++step) {
        next_arrangement(s, rng, step);
        // Charges unlike the last ones: every part of `fresh` is summed anew.
        const Real want = ss::evaluate_total_with_cache(fresh, s);
        ASSERT_NEAR(static_cast<double>(ss::evaluate_total_with_incremental_update(fast, s)),
                    static_cast<double>(want), 1e-9)
            << step;
        ASSERT_NEAR(static_cast<double>(ss::evaluate_total_with_incremental_update(slow, s)),
                    static_cast<double>(want), 1e-9)
            << step;
        expect_stats(fast.stats, slow.stats);
    }
    EXPECT_TRUE(fast.reference.ready);
    EXPECT_FALSE(slow.reference.ready);
    expect_all_parts_current(fast, s);
    expect_all_parts_current(slow, s);
}

struct Walk {
    const char* name;
    unsigned seed;
    int steps; // arrangements priced before the target; 0: the target comes first
};

class ReferenceWalks : public ::testing::TestWithParam<Walk> {};

// One arrangement prices one number, in each part, whatever came before it in the walk and
// wherever the walk started: a split search's slices then agree with the whole search.
TEST_P(ReferenceWalks, ReachTheSameArrangementWithTheSameBits) {
    std::mt19937 fixed(7);
    const StructureModel built = mixed_64_sites(fixed);
    StructureModel target = built;
    for (int step = 0; step < 40; ++step) {
        next_arrangement(target, fixed, step);
    }
    // The first walk: straight to the target after the build.
    SwapEnergyCache direct = search_cache(built, orv::solve_steps::kSitePotentialMemoryLimit);
    ss::evaluate_total_with_incremental_update(direct, built);
    const Real want = ss::evaluate_total_with_incremental_update(direct, target);

    const Walk& walk = GetParam();
    std::mt19937 rng(walk.seed);
    SwapEnergyCache cache = search_cache(built, orv::solve_steps::kSitePotentialMemoryLimit);
    StructureModel s = built;
    for (int step = 0; step < walk.steps; ++step) {
        next_arrangement(s, rng, step);
        ss::evaluate_total_with_incremental_update(cache, s);
    }
    const Real got = ss::evaluate_total_with_incremental_update(cache, target);
    EXPECT_TRUE(same_bits(got, want)) << static_cast<double>(got - want);
    EXPECT_TRUE(same_bits(cache.real_energy, direct.real_energy));
    EXPECT_TRUE(same_bits(cache.recip_energy, direct.recip_energy));
    EXPECT_EQ(cache.point_energy, direct.point_energy);
    expect_rel(got, fresh_total(target), 1e-12);
}

INSTANTIATE_TEST_SUITE_P(Walks, ReferenceWalks,
                         ::testing::Values(Walk{"first_of_its_walk", 1, 0}, Walk{"after_one", 2, 1},
                                           Walk{"after_a_few_hundred", 3, 300},
                                           Walk{"after_two_thousand", 4, 2000}),
                         [](const auto& name_info) { return std::string(name_info.param.name); });

// Site 0 and the first site whose charge differs from it.
std::pair<std::uint64_t, std::uint64_t> unlike_pair(const StructureModel& s) {
    std::uint64_t b = 1;
    while (s.sites[b].oxidation == s.sites[0].oxidation) {
        ++b;
    }
    return {0, b};
}

struct Between {
    const char* name;
    std::function<void(SwapEnergyCache&, StructureModel&)> call;
};

class ReferenceAfter : public ::testing::TestWithParam<Between> {};

// A commit or a rebuild between two arrangements leaves the next one's price as it was.
TEST_P(ReferenceAfter, ACommitOrRebuildTheNextPriceIsUnchanged) {
    std::mt19937 rng(11);
    const StructureModel built = mixed_64_sites(rng);
    StructureModel s = built;
    next_arrangement(s, rng, 0);
    StructureModel target = s;
    next_arrangement(target, rng, 49);
    SwapEnergyCache plain = search_cache(built, orv::solve_steps::kSitePotentialMemoryLimit);
    const Real want = ss::evaluate_total_with_incremental_update(plain, target);

    SwapEnergyCache cache = search_cache(built, orv::solve_steps::kSitePotentialMemoryLimit);
    ss::evaluate_total_with_incremental_update(cache, built);
    ss::evaluate_total_with_incremental_update(cache, s);
    GetParam().call(cache, s);
    EXPECT_TRUE(same_bits(ss::evaluate_total_with_incremental_update(cache, target), want));
}

INSTANTIATE_TEST_SUITE_P(
    Calls, ReferenceAfter,
    ::testing::Values(
        Between{"swap_commit",
                [](SwapEnergyCache& c, StructureModel& s) {
                    const auto [a, b] = unlike_pair(s);
                    ss::commit_swap_state(c, s, a, b);
                    exchange_sites(s, a, b);
                }},
        Between{"site_update_commit",
                [](SwapEnergyCache& c, StructureModel& s) {
                    const auto [a, b] = unlike_pair(s);
                    const std::vector<std::uint64_t> sites{a, b};
                    const std::vector<Real> charges{s.sites[b].oxidation, s.sites[a].oxidation};
                    ss::commit_site_update_state(c, s, sites, {}, charges);
                }},
        Between{"rebuild",
                [](SwapEnergyCache& c, StructureModel& s) {
                    const auto [a, b] = unlike_pair(s);
                    exchange_sites(s, a, b);
                    ss::evaluate_total_with_cache(c, s);
                }}),
    [](const auto& name_info) { return std::string(name_info.param.name); });

// A reference charge that is not a number would enter every price: the cache keeps to the
// structure-factor sums instead, and prices right.
TEST(ArrangementPricing, NonFiniteReferenceChargeKeepsToTheSums) {
    const StructureModel clean = orv_test::mixed_rock_salt_structure();
    StructureModel poisoned = clean;
    poisoned.sites[2].oxidation = std::numeric_limits<Real>::quiet_NaN();
    SwapEnergyCache cache = ss::create_swap_energy_cache(poisoned, kRg, kChop);
    StructureModel s = clean;
    std::mt19937 rng(5);
    for (int step = 0; step < 20; ++step) {
        next_arrangement(s, rng, step);
        expect_rel(ss::evaluate_total_with_incremental_update(cache, s), fresh_total(s), 1e-12);
    }
    EXPECT_FALSE(cache.reference.ready);
}

// Entries of P are one number whichever row holds them and in whichever order rows are built:
// every pair prices alike in the swap loops and in the pricing of arrangements.
TEST(ArrangementPricing, RowsOfPHoldTheSameNumbersInAnyBuildOrder) {
    std::mt19937 rng(3);
    const StructureModel s = mixed_64_sites(rng);
    SwapEnergyCache forward = primed_cache(s);
    SwapEnergyCache backward = forward;
    const std::vector<std::uint64_t> sites{1, 9, 30, 31, 47, 60};
    for (std::uint64_t site : sites) {
        orv::solve_steps::cache_detail::ensure_rows(forward, std::vector<std::uint64_t>{site});
    }
    // Built in groups, which copy what earlier rows hold.
    const std::vector<std::uint64_t> reversed(sites.rbegin(), sites.rend());
    orv::solve_steps::cache_detail::ensure_rows(backward, reversed);
    for (std::uint64_t i : sites) {
        const Real* f = orv::solve_steps::cache_detail::recip_row(forward, i);
        const Real* b = orv::solve_steps::cache_detail::recip_row(backward, i);
        for (std::uint64_t j = 0; j < s.sites.size(); ++j) {
            const Real direct = orv::solve_steps::cache_detail::recip_pair(forward, j, i);
            ASSERT_TRUE(same_bits(f[j], direct)) << i << " " << j;
            ASSERT_TRUE(same_bits(b[j], direct)) << i << " " << j;
        }
    }
}

} // namespace
