#pragma once

// A local search of site exchanges through the energy cache, recorded price by price, for the
// tests that compare two caches' walks bit for bit.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/cpp/cache_fixtures.hpp"

namespace orv_test::cache {

inline bool same_bits(Real a, Real b) {
    return std::memcmp(&a, &b, 10) == 0; // the 80 bits that carry the number
}

// What the search sees: the price of every pair of unlike charges among the sites, in scan
// order, and after each step the committed total; the best pair is committed, for a few steps.
struct ExchangeWalk {
    std::vector<Real> prices;
    std::vector<Real> totals;
    CacheStats stats;
};

// `sites` in scan order; `trusted`: the prices are told the structure's charges are the
// snapshot's, as the generalised swap loop tells them. `after_commit(step, total)` is called with
// each committed step's total.
template <class AfterCommit>
ExchangeWalk exchange_walk(SwapEnergyCache& cache, StructureModel& s,
                           const std::vector<std::uint64_t>& sites, int steps, bool trusted,
                           AfterCommit&& after_commit) {
    ExchangeWalk w;
    w.totals.push_back(ss::evaluate_total_with_cache(cache, s));
    for (int step = 0; step < steps; ++step) {
        Real best = 0;
        std::array<std::uint64_t, 2> chosen{0, 0};
        for (std::size_t a = 0; a < sites.size(); ++a) {
            for (std::size_t b = a + 1; b < sites.size(); ++b) {
                const std::uint64_t i = sites[a];
                const std::uint64_t j = sites[b];
                if (s.sites[i].oxidation == s.sites[j].oxidation) {
                    continue;
                }
                const std::array<std::uint64_t, 2> changed{i, j};
                const std::array<Real, 2> charges{s.sites[j].oxidation, s.sites[i].oxidation};
                const Real de =
                    ss::evaluate_site_update_delta_from_cache(cache, s, changed, charges, trusted);
                w.prices.push_back(de);
                if (de < best) {
                    best = de;
                    chosen = changed;
                }
            }
        }
        if (best == 0) {
            break;
        }
        const std::array<std::string, 2> kinds{s.sites[chosen[1]].kind, s.sites[chosen[0]].kind};
        const std::array<Real, 2> charges{s.sites[chosen[1]].oxidation,
                                          s.sites[chosen[0]].oxidation};
        ss::commit_site_update_state(cache, s, chosen, kinds, charges);
        w.totals.push_back(ss::evaluate_total_with_cache(cache, s));
        after_commit(step, w.totals.back());
    }
    w.stats = cache.stats;
    return w;
}

inline void expect_same_walk(const ExchangeWalk& got, const ExchangeWalk& want) {
    ASSERT_EQ(got.prices.size(), want.prices.size());
    for (std::size_t p = 0; p < got.prices.size(); ++p) {
        ASSERT_TRUE(same_bits(got.prices[p], want.prices[p])) << "price " << p;
    }
    ASSERT_EQ(got.totals.size(), want.totals.size());
    for (std::size_t t = 0; t < got.totals.size(); ++t) {
        EXPECT_TRUE(same_bits(got.totals[t], want.totals[t])) << "total " << t;
    }
    expect_stats(got.stats, want.stats);
}

} // namespace orv_test::cache
