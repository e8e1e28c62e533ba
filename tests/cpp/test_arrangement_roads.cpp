// The price of an arrangement through the energy cache's reference is one number however the
// cache reached it: a walk from another start, a restart, swap and site-update commits between
// prices, or a long walk of small steps. And it is the full Ewald sum of that arrangement, on
// rock salt and on a spinel, with whole and with fractional charge changes.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "model/structure_energy.hpp"
#include "readers/poscar.hpp"
#include "tests/cpp/cache_fixtures.hpp"

namespace {

using namespace orv_test::cache;

bool same_bits(Real a, Real b) {
    return std::memcmp(&a, &b, 10) == 0; // the 80 bits that carry the number
}

std::string hex_bits(Real e) {
    unsigned char bytes[10];
    std::memcpy(bytes, &e, 10);
    std::string out;
    const char* digits = "0123456789abcdef";
    for (int i = 9; i >= 0; --i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

struct Crystal {
    const char* name;
    bool spinel;   // else rock salt 2x2x2
    Real fraction; // added to every cation charge: 0 keeps the changes whole numbers
};

void PrintTo(const Crystal& c, std::ostream* os) {
    *os << c.name;
}

// 64 rock-salt sites, or a 2x2x1 supercell of the primitive spinel MgAl2O4 (56 sites, a
// rhombohedral cell), with a few cations replaced by a charge of their own.
StructureModel start_of(const Crystal& crystal) {
    orv::ReadyModel m;
    if (crystal.spinel) {
        const StructureModel cell =
            orv::adapter::parse_poscar_file(std::string(ORV_TEST_DATA_DIR) + "/jobs/spinel.vasp");
        m.lattice = cell.lattice;
        for (const auto& site : cell.sites) {
            const Real q = site.kind == "Mg" ? 2 : site.kind == "Al" ? 3 : -2;
            m.atoms.push_back({site.kind, q, site.x, site.y, site.z});
        }
        m.supercell_expansion = {2, 2, 1};
    } else {
        m = orv_test::rock_salt_model();
        m.supercell_expansion = {2, 2, 2};
    }
    StructureModel s = ss::materialize_canonical_structure(m);
    std::mt19937 rng(5);
    std::uniform_int_distribution<std::size_t> pick(0, s.sites.size() - 1);
    for (int k = 0; k < 6; ++k) {
        auto& site = s.sites[pick(rng)];
        if (site.oxidation > 0) {
            site.kind = "Xc";
            site.oxidation = 1;
        }
    }
    for (auto& site : s.sites) {
        if (site.oxidation > 0) {
            site.oxidation += crystal.fraction;
        }
    }
    return s;
}

// A step of a search: a few exchanges of charges between sites; returns the sites written.
std::vector<std::uint64_t> step(StructureModel& s, std::mt19937& rng) {
    std::uniform_int_distribution<std::uint64_t> site(0, s.sites.size() - 1);
    std::uniform_int_distribution<int> count(1, 3);
    std::vector<std::uint64_t> written;
    for (int k = count(rng); k > 0; --k) {
        const std::uint64_t a = site(rng);
        const std::uint64_t b = site(rng);
        ss::exchange_sites(s, a, b);
        written.push_back(a);
        written.push_back(b);
    }
    return written;
}

// Walks `steps` steps from `s`, pricing each through the written sites; returns the last price.
Real walk(SwapEnergyCache& cache, StructureModel& s, std::mt19937& rng, int steps) {
    Real e = ss::evaluate_total_with_incremental_update(cache, s);
    for (int k = 0; k < steps; ++k) {
        const std::vector<std::uint64_t> written = step(s, rng);
        e = ss::evaluate_total_with_incremental_update(cache, s, written);
    }
    return e;
}

class Roads : public ::testing::TestWithParam<Crystal> {};

// One cache walks to a target; caches built on the same start reach it by other roads and
// must price it with the same bits, which also agree with the full sum.
TEST_P(Roads, EveryRoadGivesTheSameBits) {
    const StructureModel start = start_of(GetParam());
    const SwapEnergyCache built = ss::create_swap_energy_cache(start, kRg, kChop);

    for (std::uint32_t seed : {1u, 2u, 3u}) {
        std::mt19937 rng(seed);
        StructureModel target = start;
        SwapEnergyCache walker = built;
        const Real walked = walk(walker, target, rng, 400);

        // Straight there: the first price of a fresh copy scans the whole structure.
        SwapEnergyCache direct = built;
        EXPECT_EQ(hex_bits(ss::evaluate_total_with_incremental_update(direct, target)),
                  hex_bits(walked));

        // Another walk from the same start that ends by jumping onto the target.
        SwapEnergyCache other = built;
        StructureModel elsewhere = start;
        std::mt19937 other_rng(seed + 100);
        walk(other, elsewhere, other_rng, 300);
        std::vector<std::uint64_t> differ;
        for (std::uint64_t i = 0; i < start.sites.size(); ++i) {
            if (elsewhere.sites[i].oxidation != target.sites[i].oxidation) {
                differ.push_back(i);
            }
        }
        EXPECT_TRUE(
            same_bits(ss::evaluate_total_with_incremental_update(other, target, differ), walked));

        // The walker, moved on by swap commits, a site update, and back by the walk's road.
        StructureModel moved = target;
        std::mt19937 swap_rng(seed + 200);
        for (int k = 0; k < 20; ++k) {
            const std::uint64_t a = swap_rng() % moved.sites.size();
            const std::uint64_t b = swap_rng() % moved.sites.size();
            ss::evaluate_swap_delta_from_cache(walker, moved, a, b);
            ss::commit_swap_state(walker, moved, a, b);
            ss::exchange_sites(moved, a, b);
        }
        const std::vector<std::uint64_t> updated{0, 1};
        const std::vector<std::string> kinds;
        // An exchange written as a site update, so that the charges stay a rearrangement.
        const std::vector<Real> charges{moved.sites[1].oxidation, moved.sites[0].oxidation};
        ss::commit_site_update_state(walker, moved, updated, kinds, charges);
        ss::evaluate_total_with_incremental_update(walker, moved);
        EXPECT_TRUE(same_bits(ss::evaluate_total_with_incremental_update(walker, target), walked));

        // A restart of the walker.
        ss::reset_to_built(walker);
        EXPECT_TRUE(same_bits(ss::evaluate_total_with_incremental_update(walker, target), walked));

        const Real full = ss::evaluate_structure_energy(target, kRg, kChop).total;
        EXPECT_NEAR(static_cast<double>(walked - full), 0.0, 1e-9) << seed;
    }
}

// Every arrangement a walk meets is its full Ewald sum within 1e-9 eV.
TEST_P(Roads, EveryPriceIsTheFullSum) {
    StructureModel s = start_of(GetParam());
    SwapEnergyCache cache = ss::create_swap_energy_cache(s, kRg, kChop);
    std::mt19937 rng(11);
    ss::evaluate_total_with_incremental_update(cache, s);
    for (int k = 0; k < 30; ++k) {
        const Real e = walk(cache, s, rng, 7);
        const Real full = ss::evaluate_structure_energy(s, kRg, kChop).total;
        ASSERT_NEAR(static_cast<double>(e - full), 0.0, 1e-9) << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Crystals, Roads,
                         ::testing::Values(Crystal{"RockSalt", false, 0},
                                           Crystal{"Spinel", true, 0},
                                           Crystal{"RockSaltFractional", false, 0.25L},
                                           Crystal{"SpinelFractional", true, 0.375L}),
                         orv_test::ByName{});

// Millions of small steps move the price by the changed sites alone; at the end it is still
// the price a fresh cache gives the arrangement, bit for bit, and the full sum.
TEST(LongWalk, NoDriftAfterMillionsOfSteps) {
    orv::ReadyModel m = orv_test::rock_salt_model();
    m.supercell_expansion = {2, 1, 1};
    StructureModel s = ss::materialize_canonical_structure(m);
    for (std::size_t i = 0; i < s.sites.size(); i += 3) {
        s.sites[i].oxidation *= 2;
    }
    const SwapEnergyCache built = ss::create_swap_energy_cache(s, kRg, kChop);
    SwapEnergyCache cache = built;
    const std::size_t n = s.sites.size();
    std::mt19937 rng(17);
    Real e = ss::evaluate_total_with_incremental_update(cache, s);
    std::uint64_t written[2];
    for (int k = 0; k < 2'000'000; ++k) {
        written[0] = rng() % n;
        written[1] = rng() % n;
        std::swap(s.sites[written[0]].oxidation, s.sites[written[1]].oxidation);
        e = ss::evaluate_total_with_incremental_update(cache, s, written);
    }
    SwapEnergyCache fresh = built;
    EXPECT_EQ(hex_bits(e), hex_bits(ss::evaluate_total_with_incremental_update(fresh, s)));
    const Real full = ss::evaluate_structure_energy(s, kRg, kChop).total;
    EXPECT_NEAR(static_cast<double>(e - full), 0.0, 1e-9);
}

} // namespace
