/*
 * Exchanges two sites of a mixed rock-salt structure and compares the result, site by site, with
 * an untouched copy. The cases cover both argument orders, sites of different sublattices, the two
 * ends of the list and a site paired with itself.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "model/site_exchange.hpp"
#include "tests/cpp/fixtures.hpp"

namespace {

using orv::StructureModel;

struct ExchangeCase {
    std::string name;
    std::uint64_t a;
    std::uint64_t b;
};

class SiteExchange : public ::testing::TestWithParam<ExchangeCase> {};

// Every site but the two keeps all it had; the two trade kind and charge and keep their place.
TEST_P(SiteExchange, TradesKindAndChargeOnly) {
    const ExchangeCase& c = GetParam();
    StructureModel before = orv_test::mixed_rock_salt_structure();
    // The nudge takes site a off its regular place, so coordinates rebuilt from the lattice
    // instead of kept would fail the x check.
    before.sites[c.a].x += 0.01L;
    StructureModel s = before;
    orv::solve_steps::exchange_sites(s, c.a, c.b);

    ASSERT_EQ(s.sites.size(), before.sites.size());
    for (std::uint64_t i = 0; i < s.sites.size(); ++i) {
        SCOPED_TRACE("site " + std::to_string(i));
        // The site whose kind and charge must now be here: for a = 0 and b = 15, site 0 looks to
        // 15 and 15 to 0. When a equals b it is the site itself.
        const std::uint64_t from = i == c.a ? c.b : i == c.b ? c.a : i;
        EXPECT_EQ(s.sites[i].kind, before.sites[from].kind);
        EXPECT_EQ(s.sites[i].oxidation, before.sites[from].oxidation);
        EXPECT_EQ(s.sites[i].x, before.sites[i].x);
        EXPECT_EQ(s.sites[i].y, before.sites[i].y);
        EXPECT_EQ(s.sites[i].z, before.sites[i].z);
    }
    EXPECT_EQ(s.title, before.title);
    EXPECT_EQ(s.lattice.a, before.lattice.a);
}

// Sites 0 Na+, 1 Mg2+, 2 empty, 4 Cl-, 5 O2-, 15 empty anion.
INSTANTIATE_TEST_SUITE_P(Pairs, SiteExchange,
                         ::testing::Values(ExchangeCase{"cation_pair", 0, 1},
                                           ExchangeCase{"reversed_order", 1, 0},
                                           ExchangeCase{"across_sublattices", 2, 5},
                                           ExchangeCase{"first_and_last", 0, 15},
                                           ExchangeCase{"same_site", 4, 4}),
                         orv_test::ByName{});

} // namespace
