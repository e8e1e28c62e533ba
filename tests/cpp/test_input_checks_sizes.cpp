// Sizes whose work or memory is absurd, refused at once with what they would need, before
// anything large is allocated. The counts are worked out by hand from the inputs; the memory
// limit is the machine's, so those cases check the start and the end of the message.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>

#include "fixtures.hpp"
#include "guide/add_ions.hpp"
#include "guide/guide.hpp"
#include "guide/supercell_expansion.hpp"
#include "input_check_fixtures.hpp"
#include "model/conversions.hpp"
#include "model/energy_cache.hpp"
#include "model/ewald.hpp"
#include "model/input_checks.hpp"
#include "search/driver/solve.hpp"

namespace {

using namespace input_checks_test;

// The limits of model/input_checks.hpp: 2^31 cells or vectors for a walk, a quarter of the
// memory for an allocation.
std::string over_memory(const std::string& what) {
    return what + " would need ";
}

std::string memory_suffix() {
    return ", more than the limit of " + std::to_string(orv::memory_limit_bytes()) + " bytes";
}

struct SizeCase {
    std::string name;
    std::function<void()> call;
    std::string message; // exact, or the start of a memory refusal
    bool memory = false;
};

std::ostream& operator<<(std::ostream& out, const SizeCase& c) {
    return out << c.name;
}

class AbsurdSize : public ::testing::TestWithParam<SizeCase> {};

// Every refusal comes before anything is allocated or walked: at once.
TEST_P(AbsurdSize, IsRefusedAtOnceWithWhatItWouldNeed) {
    const SizeCase& c = GetParam();
    const auto start = std::chrono::steady_clock::now();
    try {
        c.call();
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        if (c.memory) {
            EXPECT_EQ(what.substr(0, c.message.size()), c.message) << what;
            EXPECT_TRUE(what.ends_with(memory_suffix())) << what;
        } else {
            EXPECT_EQ(what, c.message);
        }
    }
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.0);
}

// Rock salt at factor 10^6: bound 10^6 x 1 per axis, (2 * 10^6 - 1)^3 cells.
const char* const kWalkMessage =
    "the Ewald image walk at image-range factor 1000000 (1000000 per axis; this cell takes 1 per "
    "factor) would need 7999988000005999999 cells, more than the limit of 2147483648 cells";

orv::ReadyModel expanded(std::int32_t n) {
    return with(model(), [n](auto& m) { m.supercell_expansion = {n, n, n}; });
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, AbsurdSize,
    ::testing::Values(
        SizeCase{"EwaldFactor", [] { orv::evaluate_ready_energy(model(), 1000000, 8); },
                 kWalkMessage},
        SizeCase{"CacheFactor",
                 [] { ss::create_swap_energy_cache(orv_test::rock_salt_structure(), 1000000, 8); },
                 kWalkMessage},
        SizeCase{"SolveFactor",
                 [] {
                     orv::solve(
                         solve_input(with(model(), [](auto& m) { m.rg_find_factor = 1000000; })));
                 },
                 kWalkMessage},
        SizeCase{"GuideFixedFactor",
                 [] {
                     orv::guide(
                         with(job(), [](auto& g) { g.options.fixed_rg_find_factor = 1000000; }));
                 },
                 kWalkMessage},
        // |a| = 1e30 A: the shortest reciprocal vector is ~6e-30 of a cut-off ~8e-10, so the
        // per-factor bound saturates at 2^31 - 1 and the cube holds (2^32 - 1)^3 vectors.
        SizeCase{"ReciprocalCubeOfAHugeCell",
                 [] {
                     orv::evaluate_ready_energy(with(model(),
                                                     [](auto& m) {
                                                         m.lattice.a = {1e30L, 0, 0};
                                                     }),
                                                1, 8);
                 },
                 "the Ewald reciprocal cube at image-range factor 1 (2147483647 per axis; this "
                 "cell takes 2147483647 per factor) would need 7.92e+28 vectors, more than the "
                 "limit of 2147483648 vectors"},
        SizeCase{"SolveExpansion", [] { orv::solve(solve_input(expanded(2000))); },
                 over_memory("the supercell expansion 2000 x 2000 x 2000 of 8 atoms "
                             "(64000000000 sites)"),
                 true},
        SizeCase{"CanonicalExpansion",
                 [] { ss::materialize_canonical_structure(expanded(1 << 20)); },
                 over_memory("the supercell expansion 1048576 x 1048576 x 1048576 of 8 atoms "
                             "(9223372036854775808 sites)"),
                 true},
        SizeCase{"CacheOfManySites",
                 [] {
                     orv::StructureModel s = orv_test::rock_salt_structure(1000);
                     s.sites.assign(400000, s.sites[0]);
                     ss::create_swap_energy_cache(s, 1, 8);
                 },
                 over_memory("the energy cache of 400000 sites"), true},
        SizeCase{"AddIonsCount",
                 [] { gs::compute_add_ions(orv_test::cubic_lattice(4), {}, {{}}, 2147483647, {}); },
                 over_memory("compute_add_ions with n_to_add 2147483647"), true},
        // A zero c vector grows c alone: n_c from 1 to 2^31, one line per step plus two.
        SizeCase{"ExpansionLogOfAZeroVector",
                 [] {
                     orv::Lattice cell = orv_test::cubic_lattice(4);
                     cell.c = {0, 0, 0};
                     gs::compute_supercell_expansion(cell, 1, 2147483647);
                 },
                 over_memory("the supercell expansion log of 2147483649 lines (n_target_sites "
                             "2147483647)"),
                 true},
        // The product passes the int64 range: it can match no target.
        SizeCase{"ExplicitExpansionOverflow",
                 [] {
                     orv::guide(with(job(), [](auto& g) {
                         g.has_supercell_expansion = true;
                         g.supercell_expansion = {2147483647, 2147483647, 2147483647};
                     }));
                 },
                 "explicit supercell expansion does not match n_target_sites"}),
    orv_test::ByName{});

// A long but finite growth along one axis is still made, line by line.
TEST(AbsurdSize, ATinyVectorThatFitsStillExpands) {
    orv::Lattice cell = orv_test::cubic_lattice(4);
    cell.c = {0, 0, 0};
    const auto r = gs::compute_supercell_expansion(cell, 1, 1000);
    // n_c = 1 ... 1001: 1000 growth lines, the first line and the final line.
    EXPECT_EQ(r.log.size(), 1002u);
    EXPECT_EQ(r.expansion, (std::array<std::int32_t, 3>{1, 1, 1000}));
}

TEST(InputChecks, MemoryLimitIsAQuarterOfWhatTheProcessMayHave) {
    const std::uint64_t physical = orv::physical_memory_bytes();
    ASSERT_GT(physical, 0u);
    EXPECT_LE(orv::memory_limit_bytes(), physical / 4);
    if (const std::uint64_t limit = orv::address_space_limit_bytes(); limit != 0) {
        EXPECT_LE(orv::memory_limit_bytes(), limit / 4);
    }
}

} // namespace
