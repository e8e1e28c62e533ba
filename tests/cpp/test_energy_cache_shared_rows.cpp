// Pair rows built ahead of the prices, and one cache serving arrangement after arrangement: every
// price and commit the same bits, and every counter the same, as on a fresh copy of the build.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/energy_cache_potentials.hpp"
#include "tests/cpp/cache_fixtures.hpp"
#include "tests/cpp/exchange_walk_fixtures.hpp"

namespace {

using namespace orv_test::cache;
namespace detail = orv::solve_steps::cache_detail;

using Walk = ExchangeWalk;

// Every site in site order.
Walk walk(SwapEnergyCache& cache, StructureModel s, int steps, bool trusted = false) {
    std::vector<std::uint64_t> sites(s.sites.size());
    for (std::size_t i = 0; i < sites.size(); ++i) {
        sites[i] = i;
    }
    return exchange_walk(cache, s, sites, steps, trusted, [](int, Real) {});
}

std::vector<std::uint64_t> sites_where(const StructureModel& s, bool (*keep)(Real)) {
    std::vector<std::uint64_t> out;
    for (std::uint64_t i = 0; i < s.sites.size(); ++i) {
        if (keep(s.sites[i].oxidation)) {
            out.push_back(i);
        }
    }
    return out;
}

enum class Rows { none, all, one_kind };

struct SharedCase {
    std::string name;
    std::int32_t rg;
    bool used_before; // the cache walked another arrangement first and was reset
    Rows rows;        // rows built before the walk
    bool trusted;     // its prices skip the comparison of the charges
};

class SharedCache : public ::testing::TestWithParam<SharedCase> {};

// The old way prices each arrangement on a fresh copy of the build, building rows as the pairs
// first meet their sites; the shared cache has served another arrangement, keeps its rows and
// may have more built in a batch.
TEST_P(SharedCache, PricesEveryPairAsAFreshCopyOfTheBuild) {
    const SharedCase& c = GetParam();
    std::mt19937 rng(17);
    const StructureModel first = mixed_64_sites(rng);
    const StructureModel second = mixed_64_sites(rng);
    const SwapEnergyCache built = ss::create_swap_energy_cache(first, c.rg, kChop);

    SwapEnergyCache fresh = built;
    const Walk want = walk(fresh, second, 4);
    ASSERT_GT(want.prices.size(), 100u);
    ASSERT_GT(want.totals.size(), 2u);

    SwapEnergyCache shared = built;
    if (c.used_before) {
        walk(shared, first, 3);
        ss::reset_keeping_pair_rows(shared);
        EXPECT_FALSE(shared.potentials.recip_rows.empty());
    }
    if (c.rows == Rows::all) {
        std::vector<std::uint64_t> every(second.sites.size());
        for (std::uint64_t i = 0; i < every.size(); ++i) {
            every[i] = i;
        }
        ss::build_pair_rows(shared, every);
    } else if (c.rows == Rows::one_kind) {
        // The Mg sites only: pairs of two other sites build their rows as they come.
        ss::build_pair_rows(shared, sites_where(second, [](Real q) { return q == 2; }));
    }
    expect_same_walk(walk(shared, second, 4, c.trusted), want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SharedCache,
    ::testing::Values(SharedCase{"fresh_rows_in_a_batch", 2, false, Rows::all, false},
                      SharedCase{"fresh_rows_of_one_kind", 2, false, Rows::one_kind, false},
                      SharedCase{"fresh_trusted", 2, false, Rows::none, true},
                      SharedCase{"reused", 2, true, Rows::none, false},
                      SharedCase{"reused_rows_of_one_kind_trusted", 2, true, Rows::one_kind, true},
                      SharedCase{"reused_rows_in_a_batch_rg1", 1, true, Rows::all, false},
                      SharedCase{"reused_rg3_trusted", 3, true, Rows::none, true}),
    orv_test::ByName{});

// A charge that is not a number is never current: told the charges are known, a price still
// rebuilds and counts as the plain call does.
TEST(SiteUpdateOnTrust, ANaNChargeIsComparedAnyway) {
    std::mt19937 rng(21);
    StructureModel s = mixed_64_sites(rng);
    s.sites[5].oxidation = std::numeric_limits<Real>::quiet_NaN();
    const std::array<std::uint64_t, 2> changed{1, 2};
    const std::array<Real, 2> charges{s.sites[2].oxidation, s.sites[1].oxidation};
    SwapEnergyCache plain = primed_cache(s);
    SwapEnergyCache trusted = plain;
    for (int k = 0; k < 3; ++k) {
        ss::evaluate_site_update_delta_from_cache(plain, s, changed, charges);
        ss::evaluate_site_update_delta_from_cache(trusted, s, changed, charges, true);
    }
    expect_stats(trusted.stats, plain.stats);
    EXPECT_GT(trusted.stats.recip_state_rebuilds, 3);
}

// A batch holds the numbers a price would compute for the pair, repeats and sites that already
// have a row included, and counts nothing.
TEST(PairRows, BatchHoldsEveryEntryOfPAndCountsNothing) {
    std::mt19937 rng(5);
    const StructureModel s = mixed_64_sites(rng);
    SwapEnergyCache cache = primed_cache(s);
    const std::array<std::uint64_t, 1> early{7};
    ss::build_pair_rows(cache, early);
    const CacheStats before = cache.stats;
    const std::vector<std::uint64_t> batch{3, 7, 9, 3, 10, 11, 12, 40, 41, 63};
    EXPECT_EQ(ss::build_pair_rows(cache, batch), 8u);
    EXPECT_EQ(ss::build_pair_rows(cache, batch), 0u);
    expect_stats(cache.stats, before);
    EXPECT_EQ(cache.potentials.recip_rows.size(), 9 * s.sites.size()); // one row per site
    for (std::uint64_t i : batch) {
        const Real* row = detail::recip_row(cache, i);
        for (std::uint64_t j = 0; j < s.sites.size(); ++j) {
            ASSERT_TRUE(same_bits(row[j], detail::recip_pair(cache, j, i))) << i << " " << j;
        }
    }
}

TEST(PairRows, NoneWhereNoPriceReadsThemAndAnOutOfRangeSiteIsRefused) {
    std::mt19937 rng(5);
    const StructureModel s = mixed_64_sites(rng);
    SwapEnergyCache cache = primed_cache(s);
    const std::vector<std::uint64_t> sites{1, 2};
    cache.potentials.memory_limit_bytes = 16; // the prices keep to the structure-factor sums
    EXPECT_EQ(ss::build_pair_rows(cache, sites), 0u);
    EXPECT_TRUE(cache.potentials.recip_rows.empty());
    cache.potentials.memory_limit_bytes = orv::solve_steps::kSitePotentialMemoryLimit;
    const std::vector<std::uint64_t> outside{1, s.sites.size()};
    try {
        ss::build_pair_rows(cache, outside);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "pair row site index is out of range");
    }
    EXPECT_TRUE(cache.potentials.recip_rows.empty());
}

// The reset forgets every charge and counter a walk left, as reset_to_built does, and keeps the
// rows and the diagonal of P.
TEST(PairRows, ResetKeepsTheGeometrysNumbersOnly) {
    std::mt19937 rng(9);
    const StructureModel s = mixed_64_sites(rng);
    const SwapEnergyCache built = ss::create_swap_energy_cache(s, kRg, kChop);
    SwapEnergyCache cache = built;
    walk(cache, s, 2);
    const std::vector<Real> rows = cache.potentials.recip_rows;
    const std::vector<std::size_t> slots = cache.potentials.row_slot;
    const std::vector<Real> diagonal = cache.potentials.recip_diagonal;
    ASSERT_FALSE(rows.empty());
    ss::reset_keeping_pair_rows(cache);
    expect_stats(cache.stats, built.stats);
    EXPECT_TRUE(cache.charge_snapshot.empty());
    EXPECT_FALSE(cache.real_valid || cache.point_valid || cache.recip_valid);
    EXPECT_FALSE(cache.potentials.valid);
    EXPECT_TRUE(cache.potentials.moved.empty());
    EXPECT_EQ(cache.potentials.recip_rows, rows);
    EXPECT_EQ(cache.potentials.row_slot, slots);
    EXPECT_EQ(cache.potentials.recip_diagonal, diagonal);
    EXPECT_TRUE(same_bits(ss::evaluate_total_with_cache(cache, s), fresh_total(s)));
}

} // namespace
