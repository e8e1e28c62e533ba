#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "search/swap_loops/generalized_swap_loop.hpp"
#include "tests/cpp/swap_loop_fixtures.hpp"

// The contract of the generalised loop's starts, seen from its records alone: a start depends on
// the seed and its own index only, never on which other starts run or in which call.

namespace {

using orv::Real;
namespace ss = orv::solve_steps;

ss::GeneralizedSwapOptions options(std::uint32_t seed) {
    ss::GeneralizedSwapOptions o;
    o.number_starts = 6;
    o.random_shuffle_steps = 24;
    o.seed = seed;
    o.site_groups = {{"cat", "Na", {"Na", "Mg", "K"}, {}}, {"an", "Cl", {"Cl", "O"}, {}}};
    o.element_charges = {{"Na", 1}, {"Mg", 2}, {"K", 1}, {"Cl", -1}, {"O", -2}};
    return o;
}

// Start index -> its opening energy, which names the shuffled arrangement.
std::vector<Real> initial_energies(const ss::GeneralizedSwapOptions& o) {
    const ss::GeneralizedSwapResult r =
        ss::compute_generalized_swap_loop(swap_fixtures::perturbed_ready(11), o);
    std::vector<Real> energies(static_cast<std::size_t>(o.start_index_offset) +
                               static_cast<std::size_t>(o.number_starts) *
                                   static_cast<std::size_t>(o.start_index_stride));
    for (const ss::StartRecord& start : r.starts) {
        energies.at(static_cast<std::size_t>(start.start_index)) = start.initial_energy;
    }
    return energies;
}

class StartContract : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(StartContract, AStartDependsOnlyOnTheSeedAndItsIndex) {
    const std::uint32_t seed = GetParam();
    const std::vector<Real> whole = initial_energies(options(seed));
    for (std::int32_t start = 1; start < 6; ++start) {
        EXPECT_NE(whole[start], whole[0]) << "start " << start << " must be shuffled";
    }
    EXPECT_EQ(initial_energies(options(seed)), whole) << "a second call";

    for (std::int32_t offset = 0; offset < 3; ++offset) {
        ss::GeneralizedSwapOptions o = options(seed);
        o.start_index_offset = offset;
        o.start_index_stride = 3;
        o.max_steps_per_start = offset; // the local search does not reach back into the start
        o.improvement_tol = 1e-6L;
        const std::vector<Real> part = initial_energies(o);
        for (std::int32_t start = offset; start < 6; start += 3) {
            EXPECT_EQ(part[start], whole[start]) << "offset " << offset << ", start " << start;
        }
    }

    const std::vector<Real> other = initial_energies(options(seed + 1));
    EXPECT_EQ(other[0], whole[0]) << "start 0 is never shuffled";
    std::int32_t differing = 0;
    for (std::int32_t start = 1; start < 6; ++start) {
        differing += other[start] != whole[start] ? 1 : 0;
    }
    EXPECT_GT(differing, 0) << "another seed must shuffle otherwise";
}

INSTANTIATE_TEST_SUITE_P(Seeds, StartContract, ::testing::Values(0u, 2024u, 4000000000u));

} // namespace
