// Energy cache: the three swap deltas priced in one call against the three calls in their
// order, from every state a swap loop or a caller can leave the cache in: the same bits, the
// same counters and the same cache afterwards.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tests/cpp/cache_fixtures.hpp"

namespace {

using namespace orv_test::cache;

bool same_bits(Real a, Real b) {
    return std::memcmp(&a, &b, 10) == 0; // the 80 bits that carry the number
}

// Bit for bit, so that NaN entries compare too.
bool same_values(const std::vector<Real>& a, const std::vector<Real>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same_bits(a[i], b[i])) {
            return false;
        }
    }
    return true;
}

void expect_same_cache(const SwapEnergyCache& got, const SwapEnergyCache& want) {
    expect_stats(got.stats, want.stats);
    EXPECT_TRUE(same_values(got.charge_snapshot, want.charge_snapshot));
    EXPECT_EQ(got.recip_valid, want.recip_valid);
    EXPECT_EQ(got.potentials.valid, want.potentials.valid);
    EXPECT_TRUE(same_bits(got.recip_energy, want.recip_energy));
    EXPECT_TRUE(same_values(got.recip_sum_cos, want.recip_sum_cos));
}

struct Start {
    const char* name;
    std::size_t memory_limit; // 0: the structure-factor sums
    int pairs;
    // Brings the cache and the structure to the state the pairs are priced in.
    std::function<void(SwapEnergyCache&, StructureModel&)> prepare;
};

class OneCallSwapDelta : public ::testing::TestWithParam<Start> {};

TEST_P(OneCallSwapDelta, MatchesTheThreeCallsInOrder) {
    const Start& start = GetParam();
    std::mt19937 rng(21);
    StructureModel s = mixed_64_sites(rng);
    SwapEnergyCache one = ss::create_swap_energy_cache(s, kRg, kChop);
    one.potentials.memory_limit_bytes = start.memory_limit;
    start.prepare(one, s);
    SwapEnergyCache three = one;
    std::uniform_int_distribution<std::uint64_t> site(0, s.sites.size());
    for (int k = 0; k < start.pairs; ++k) {
        const std::uint64_t a = site(rng);
        const std::uint64_t b = k % 7 == 0 ? a : site(rng);
        const ss::SwapDelta got = ss::evaluate_swap_delta_from_cache(one, s, a, b);
        const Real real = ss::evaluate_swap_real_delta_from_cache(three, s, a, b);
        const Real point = ss::evaluate_swap_point_delta_from_cache(three, s, a, b);
        const Real recip = ss::evaluate_swap_recip_delta_from_cache(three, s, a, b);
        ASSERT_TRUE(same_bits(got.real, real)) << k;
        ASSERT_TRUE(same_bits(got.point, point)) << k;
        ASSERT_TRUE(same_bits(got.recip, recip)) << k;
        expect_stats(one.stats, three.stats);
        if (k % 50 == 25 && a < s.sites.size() && b < s.sites.size()) {
            // A commit moves the snapshot, and the next pairs are priced from there.
            ss::commit_swap_state(one, s, a, b);
            ss::commit_swap_state(three, s, a, b);
            exchange_sites(s, a, b);
        }
    }
    expect_same_cache(one, three);
}

void nothing(SwapEnergyCache&, StructureModel&) {}

void primed(SwapEnergyCache& c, StructureModel& s) {
    ss::evaluate_total_with_cache(c, s);
}

// The structure moves on without telling the cache: every pair finds it stale.
void behind(SwapEnergyCache& c, StructureModel& s) {
    ss::evaluate_total_with_cache(c, s);
    std::swap(s.sites[0].oxidation, s.sites[1].oxidation);
    std::swap(s.sites[2].oxidation, s.sites[40].oxidation);
}

// The snapshot holds a NaN, which no charge equals.
void poisoned(SwapEnergyCache& c, StructureModel& s) {
    s.sites[3].oxidation = std::numeric_limits<Real>::quiet_NaN();
    ss::evaluate_total_with_cache(c, s);
}

INSTANTIATE_TEST_SUITE_P(
    States, OneCallSwapDelta,
    ::testing::Values(Start{"fresh", ss::kSitePotentialMemoryLimit, 300, nothing},
                      Start{"primed", ss::kSitePotentialMemoryLimit, 300, primed},
                      Start{"primed_sums", 0, 300, primed},
                      Start{"structure_moved_on", ss::kSitePotentialMemoryLimit, 300, behind},
                      Start{"structure_moved_on_sums", 0, 300, behind},
                      Start{"nan_in_snapshot", ss::kSitePotentialMemoryLimit, 6, poisoned}),
    [](const auto& name_info) { return std::string(name_info.param.name); });

} // namespace
