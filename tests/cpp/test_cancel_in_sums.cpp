// Cancels inside the long sums of the loops: at 512 sites and a large image-range factor one
// cache build or full Ewald sum takes seconds, and the swap loops and the solve ask their cancel
// callback inside it, so that a cancel ends the call within half a second.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>

#include "search/driver/solve.hpp"
#include "search/swap_loops/generalized_swap_loop.hpp"
#include "search/swap_loops/swap_loop.hpp"
#include "tests/cpp/fixtures.hpp"
#include "tests/cpp/swap_loop_fixtures.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace ss = orv::solve_steps;

// A cache build at this factor takes seconds at 512 sites.
constexpr std::int32_t kLargeFactor = 30;
// The callback answers true from this far into the call on: inside its first build or sum.
constexpr auto kTrueAfter = 200ms;
constexpr auto kLatency = 500ms;

// Rock salt 4 x 4 x 4: 12 Mg among the 256 Na and 12 O among the 256 Cl.
orv::ReadyModel rock_salt_512() {
    orv::ReadyModel m = orv_test::rock_salt_model();
    m.supercell_expansion = {4, 4, 4};
    m.recipes = {swap_fixtures::recipe("Na", 1, {{"Mg", 2, 12}}),
                 swap_fixtures::recipe("Cl", -1, {{"O", -2, 12}})};
    m.rg_find_factor = kLargeFactor;
    return m;
}

ss::GeneralizedSwapOptions cation_groups() {
    ss::GeneralizedSwapOptions o;
    o.site_groups = {{"cation", "Na", {"Na", "Mg"}, {}}};
    o.element_charges = {{"Na", 1}, {"Mg", 2}};
    o.number_starts = 1;
    o.rg_find_factor = kLargeFactor;
    return o;
}

struct LongCall {
    std::string name;
    const char* message; // what the call fails with once the callback answers true
    std::function<void(const std::function<bool()>&)> run;
};

void PrintTo(const LongCall& c, std::ostream* os) {
    *os << c.name;
}

class CancelInsideALongSum : public ::testing::TestWithParam<LongCall> {};

TEST_P(CancelInsideALongSum, EndsTheCallWithinHalfASecond) {
    const LongCall& c = GetParam();
    const Clock::time_point began = Clock::now();
    const std::function<bool()> callback = [began] { return Clock::now() - began >= kTrueAfter; };
    try {
        c.run(callback);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), c.message);
    }
    const auto took = Clock::now() - began;
    EXPECT_LT(took, kTrueAfter + kLatency)
        << std::chrono::duration<double>(took).count() << " s after the call began";
}

INSTANTIATE_TEST_SUITE_P(
    Calls, CancelInsideALongSum,
    ::testing::Values(LongCall{"swap_loop_cache_build", "swap loop cancelled",
                               [](const std::function<bool()>& cancel) {
                                   ss::SwapLoopOptions o;
                                   o.rg_find_factor = kLargeFactor;
                                   o.cancel_callback = cancel;
                                   ss::compute_swap_loop(rock_salt_512(), o);
                               }},
                      LongCall{"generalized_swap_cache_build", "generalized swap loop cancelled",
                               [](const std::function<bool()>& cancel) {
                                   ss::GeneralizedSwapOptions o = cation_groups();
                                   o.cancel_callback = cancel;
                                   ss::compute_generalized_swap_loop(rock_salt_512(), o);
                               }},
                      // No start in its range: the prepared arrangement's full sum alone.
                      LongCall{"generalized_swap_full_sum", "generalized swap loop cancelled",
                               [](const std::function<bool()>& cancel) {
                                   ss::GeneralizedSwapOptions o = cation_groups();
                                   o.start_index_offset = 1;
                                   o.cancel_callback = cancel;
                                   ss::compute_generalized_swap_loop(rock_salt_512(), o);
                               }},
                      LongCall{"solve_reference_and_cache_build", "solve cancelled",
                               [](const std::function<bool()>& cancel) {
                                   orv::SolveInput in;
                                   in.ready = rock_salt_512();
                                   in.options.enumeration_save_memory = true;
                                   in.options.cancel_callback = cancel;
                                   orv::solve(in);
                               }}),
    orv_test::ByName{});

} // namespace
