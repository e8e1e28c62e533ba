// Pair rows that hold the columns of some sites only, for a caller that changes those sites'
// charges alone: every price, commit and counter the bits of full rows, folds of the moved sites
// included, and a change elsewhere refused.

#include <gtest/gtest.h>

#include <algorithm>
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

struct Walk : ExchangeWalk {
    bool folded = false; // the potentials took the moved sites in
};

// A local search of exchanges among `sites` only, the best pair committed at each step; every
// committed total is checked against the full sum, which no shortcut of the cache shares.
Walk walk(SwapEnergyCache& cache, StructureModel s, const std::vector<std::uint64_t>& sites,
          int steps) {
    std::vector<Real> start_charges;
    for (const auto& site : s.sites) {
        start_charges.push_back(site.oxidation);
    }
    Walk w;
    static_cast<ExchangeWalk&>(w) =
        exchange_walk(cache, s, sites, steps, true, [&](int step, Real total) {
            EXPECT_NEAR(static_cast<double>(total),
                        static_cast<double>(full_sum(s, cache.rg_find_factor).total), 1e-9)
                << "step " << step;
        });
    // The base charges move only when the moved sites are folded in.
    for (std::size_t i = 0; i < start_charges.size(); ++i) {
        w.folded = w.folded || !same_bits(cache.potentials.base[i], start_charges[i]);
    }
    return w;
}

// Sites 0, 3, 6, ... of the cations (oxidation above 0 in the built structure) or all of them.
std::vector<std::uint64_t> cation_sites(const StructureModel& s, std::uint64_t every) {
    std::vector<std::uint64_t> out;
    std::uint64_t seen = 0;
    for (std::uint64_t i = 0; i < s.sites.size(); ++i) {
        if (s.sites[i].oxidation > 0 || s.sites[i].kind == "Xc") {
            if (seen++ % every == 0) {
                out.push_back(i);
            }
        }
    }
    return out;
}

struct ColumnsCase {
    std::string name;
    std::int32_t rg;
    std::uint64_t every; // which cations the columns hold
    bool reused;         // the restricted cache walked another arrangement first and was reset
};

class RowColumns : public ::testing::TestWithParam<ColumnsCase> {};

TEST_P(RowColumns, PriceAndCommitAsFullRows) {
    const ColumnsCase& c = GetParam();
    std::mt19937 rng(29);
    const StructureModel first = mixed_64_sites(rng);
    const StructureModel second = mixed_64_sites(rng);
    const std::vector<std::uint64_t> sites = cation_sites(first, c.every);
    ASSERT_GE(sites.size(), 10u);
    const SwapEnergyCache built = ss::create_swap_energy_cache(first, c.rg, kChop);

    SwapEnergyCache full = built;
    const Walk want = walk(full, second, sites, 12);
    ASSERT_GT(want.totals.size(), 4u);

    SwapEnergyCache restricted = built;
    ss::restrict_pair_rows(restricted, sites);
    if (c.reused) {
        walk(restricted, first, sites, 12);
        ss::reset_keeping_pair_rows(restricted);
        ASSERT_FALSE(restricted.potentials.row_columns.empty());
    }
    const Walk got = walk(restricted, second, sites, 12);
    expect_same_walk(got, want);
    EXPECT_EQ(got.folded, want.folded);
    // Every entry a row holds is the number of the full rows.
    for (std::uint64_t i : sites) {
        if (restricted.potentials.row_slot[i] == std::numeric_limits<std::size_t>::max()) {
            continue;
        }
        const Real* row = detail::recip_row(restricted, i);
        for (std::uint64_t j : sites) {
            ASSERT_TRUE(same_bits(row[j], detail::recip_pair(restricted, i, j))) << i << " " << j;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RowColumns,
                         ::testing::Values(ColumnsCase{"all_cations", 2, 1, false},
                                           ColumnsCase{"a_third_of_them_rg1", 1, 3, false},
                                           ColumnsCase{"reused_rg3", 3, 1, true},
                                           ColumnsCase{"reused_half_of_them", 2, 2, true}),
                         orv_test::ByName{});

// The walks fold: the restricted potentials are exact where they are read after a fold too.
TEST(RowColumns, TheWalksFoldTheMovedSites) {
    std::mt19937 rng(29);
    mixed_64_sites(rng);
    const StructureModel second = mixed_64_sites(rng);
    SwapEnergyCache cache = ss::create_swap_energy_cache(second, 2, kChop);
    const std::vector<std::uint64_t> sites = cation_sites(second, 1);
    ss::restrict_pair_rows(cache, sites);
    EXPECT_TRUE(walk(cache, second, sites, 12).folded);
}

TEST(RowColumns, AChangeOutsideTheColumnsAndALateRestrictionAreRefused) {
    std::mt19937 rng(31);
    const StructureModel s = mixed_64_sites(rng);
    const std::vector<std::uint64_t> sites = cation_sites(s, 1);
    std::uint64_t outside = 0;
    while (std::find(sites.begin(), sites.end(), outside) != sites.end()) {
        ++outside;
    }
    std::uint64_t other = outside + 1;
    while (std::find(sites.begin(), sites.end(), other) != sites.end() ||
           s.sites[other].oxidation == s.sites[outside].oxidation) {
        ++other;
    }
    SwapEnergyCache cache = primed_cache(s);
    ss::restrict_pair_rows(cache, sites);
    const std::array<std::uint64_t, 2> changed{outside, other};
    const std::array<Real, 2> charges{s.sites[other].oxidation, s.sites[outside].oxidation};
    EXPECT_THROW(ss::evaluate_site_update_delta_from_cache(cache, s, changed, charges),
                 std::logic_error);
    const std::array<std::uint64_t, 1> one{outside};
    EXPECT_THROW(ss::build_pair_rows(cache, one), std::logic_error);

    SwapEnergyCache late = primed_cache(s);
    ss::build_pair_rows(late, std::vector<std::uint64_t>{sites[0]});
    EXPECT_THROW(ss::restrict_pair_rows(late, sites), std::logic_error);
    SwapEnergyCache fresh = primed_cache(s);
    EXPECT_THROW(ss::restrict_pair_rows(fresh, std::vector<std::uint64_t>{s.sites.size()}),
                 std::runtime_error);
    ss::reset_to_built(cache);
    EXPECT_TRUE(cache.potentials.row_columns.empty());
}

} // namespace
