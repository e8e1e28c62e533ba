// Energy cache: build, cached evaluation of the three parts, and the size check.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "tests/cpp/cache_fixtures.hpp"

namespace {

using orv_test::kCoulomb;
using orv_test::kMadelungRockSalt;

using namespace orv_test::cache;

// --- build and cached evaluation -----------------------------------------------------------

TEST(EnergyCacheBuild, RockSaltCountsAtBuild) {
    const StructureModel s = orv_test::rock_salt_structure();
    const SwapEnergyCache cache = ss::create_swap_energy_cache(s, 1, kChop);
    EXPECT_EQ(cache.n_sites, 8u);
    EXPECT_EQ(cache.rg_find_factor, 1);
    EXPECT_EQ(cache.chop_level, kChop);
    // Building prices nothing: the snapshot of charges is filled later, and until then no stored
    // energy counts as current.
    EXPECT_TRUE(cache.charge_snapshot.empty());
    // Counters not set here keep their defaults, so the comparison also shows that the build
    // touched no others.
    CacheStats want;
    want.diff_cache_enabled = true;
    // rmax / body diagonal = 12.53 / 9.77 truncates to 1, so factor 1 walks the home cell only:
    // every ordered pair of distinct sites of the home cell (all closer than 4.9 A), 8 * 7.
    want.real_pair_terms = 56;
    // gmax * a / 2pi = 3.9587, so the kept G are the integer points 0 < i^2 + j^2 + k^2 <= 15
    // (the cube bound 3 cuts none of them): 251 points of the ball minus the origin.
    want.recip_kpoint_terms = 250;
    expect_stats(cache.stats, want);
}

TEST(EnergyCacheCounters, SecondTotalCountsEvaluationsButNoRebuild) {
    const StructureModel s = orv_test::rock_salt_structure();
    SwapEnergyCache cache = ss::create_swap_energy_cache(s, 1, kChop);
    const CacheStats built = cache.stats;
    const Real first = ss::evaluate_total_with_cache(cache, s);
    expect_stats(cache.stats, after_full_total(built));
    const Real second = ss::evaluate_total_with_cache(cache, s);
    // Only the three evaluation counters move to 2. All the rest, the rebuild count included, must
    // stay where the first total left them.
    CacheStats want = after_full_total(built);
    want.real_cache_evaluations = 2;
    want.point_cache_evaluations = 2;
    want.recip_cache_evaluations = 2;
    expect_stats(cache.stats, want);
    // Exact equality is meant: the second total has to come from the same stored parts, not from a
    // new sum that could round differently.
    EXPECT_EQ(second, first);
    expect_all_parts_current(cache, s);
}

// Member pointers let one test body serve both parts: the function to call, the field it stores
// its energy in and the counter it raises.
struct PartCase {
    const char* name;
    Real (*evaluate)(SwapEnergyCache&, const StructureModel&);
    Real SwapEnergyCache::*energy;
    std::int32_t CacheStats::*counter;
};

class EnergyCachePart : public ::testing::TestWithParam<PartCase> {};

// The real and point parts never write the snapshot, so on a fresh cache they stay stale; once
// a total has filled the snapshot they are read back.
TEST_P(EnergyCachePart, RecomputedUntilATotalFillsTheSnapshot) {
    const PartCase& c = GetParam();
    const StructureModel s = orv_test::rock_salt_structure();
    SwapEnergyCache cache = ss::create_swap_energy_cache(s, 1, kChop);
    CacheStats want = cache.stats;
    const Real first = c.evaluate(cache, s);
    // A planted value tells reading from computing. If the next call returned 12345, it would have
    // read the stored field; getting the first result again shows that it computed the part anew.
    cache.*c.energy = 12345;
    EXPECT_EQ(c.evaluate(cache, s), first);
    // Both calls count, whether or not they could reuse anything, and no other counter may move.
    want.*c.counter = 2;
    expect_stats(cache.stats, want);

    ss::evaluate_total_with_cache(cache, s);
    // The total has just overwritten the field, so the value is planted again. This time it must
    // come back, because the snapshot now matches the charges.
    cache.*c.energy = 12345;
    EXPECT_EQ(c.evaluate(cache, s), Real(12345));
}

INSTANTIATE_TEST_SUITE_P(Parts, EnergyCachePart,
                         ::testing::Values(PartCase{"real", ss::evaluate_real_energy_from_cache,
                                                    &SwapEnergyCache::real_energy,
                                                    &CacheStats::real_cache_evaluations},
                                           PartCase{"point", ss::evaluate_point_energy_from_cache,
                                                    &SwapEnergyCache::point_energy,
                                                    &CacheStats::point_cache_evaluations}),
                         orv_test::ByName{});

// Unlike the other two parts, this one keeps a state of its own: the first call builds it and the
// second reuses it, so two evaluations go with a single rebuild.
TEST(EnergyCacheCounters, ReciprocalEvaluationRebuildsOnce) {
    const StructureModel s = orv_test::rock_salt_structure();
    SwapEnergyCache cache = ss::create_swap_energy_cache(s, 1, kChop);
    CacheStats want = cache.stats;
    const Real first = ss::evaluate_recip_energy_from_cache(cache, s);
    EXPECT_EQ(ss::evaluate_recip_energy_from_cache(cache, s), first);
    want.recip_cache_evaluations = 2;
    want.recip_state_rebuilds = 1;
    expect_stats(cache.stats, want);
}

TEST(EnergyCacheCounters, ChangedChargeRecomputesAllThreeParts) {
    StructureModel s = orv_test::rock_salt_structure();
    SwapEnergyCache cache = primed_cache(s, 1);
    const CacheStats primed = cache.stats;
    // Only the kind and the charge change. The coordinates are carried over, so the geometry the
    // tables were built from still holds.
    s.sites[0] = {"Mg", s.sites[0].x, s.sites[0].y, s.sites[0].z, 2};
    // A part that was wrongly taken as current would bring 12345 into the total and fail the
    // comparison with a fresh cache.
    cache.real_energy = cache.point_energy = cache.recip_energy = 12345;
    const Real total = ss::evaluate_total_with_cache(cache, s);
    expect_stats(cache.stats, after_full_total(primed));
    expect_rel(total, fresh_total(s, 1), 1e-12);
    expect_all_parts_current(cache, s);
}

TEST(EnergyCacheCounters, NaNChargeIsNeverCurrent) {
    StructureModel s = orv_test::rock_salt_structure();
    // NaN compares unequal even to itself, so a snapshot holding it can never match the structure.
    s.sites[3].oxidation = std::numeric_limits<Real>::quiet_NaN();
    SwapEnergyCache cache = primed_cache(s, 1);
    EXPECT_TRUE(std::isnan(ss::evaluate_total_with_cache(cache, s)));
    // One rebuild comes from priming and one from the total above, although the charges did not
    // change in between.
    EXPECT_EQ(cache.stats.recip_state_rebuilds, 2);
}

struct FullSumCase {
    const char* name;
    // A plain function pointer, so the structure is built when the test runs and not when the
    // cases are listed.
    StructureModel (*build)();
    std::int32_t rg;
};

// None of the cell's angles is a right angle, so a mix-up of axes or of rows and columns that a
// cubic cell would hide changes the energies. The charges 2, -1 and -1 leave the cell neutral.
StructureModel skewed_three_sites() {
    StructureModel s;
    s.lattice.a = {4, 0.5L, 0};
    s.lattice.b = {0.25L, 3.5L, 0};
    s.lattice.c = {0.5L, 0.75L, 5};
    s.sites = {
        {"A", 0.1L, 0.2L, 0.3L, 2}, {"B", 0.6L, 0.5L, 0.4L, -1}, {"C", 0.3L, 0.9L, 0.8L, -1}};
    return s;
}

StructureModel rock_salt() {
    return orv_test::rock_salt_structure();
}

class EnergyCacheFullSum : public ::testing::TestWithParam<FullSumCase> {};

// The cache splits the same Ewald sum differently; for the same charges every part agrees.
TEST_P(EnergyCacheFullSum, CachedPartsEqualFullEwaldSum) {
    const FullSumCase& c = GetParam();
    const StructureModel s = c.build();
    SwapEnergyCache cache = ss::create_swap_energy_cache(s, c.rg, kChop);
    // The total has to run first: it fills the three energy fields that are compared below.
    const Real total = ss::evaluate_total_with_cache(cache, s);
    const orv::EwaldEnergy full = full_sum(s, c.rg);
    expect_rel(total, full.total, 1e-12);
    expect_rel(cache.real_energy, full.real, 1e-12);
    expect_rel(cache.point_energy, full.point, 1e-12);
    expect_rel(cache.recip_energy, full.recip, 1e-12);
}

INSTANTIATE_TEST_SUITE_P(
    Structures, EnergyCacheFullSum,
    ::testing::Values(FullSumCase{"rock_salt_rg1", rock_salt, 1},
                      FullSumCase{"rock_salt_rg2", rock_salt, 2},
                      FullSumCase{"mixed_rg1", orv_test::mixed_rock_salt_structure, 1},
                      FullSumCase{"mixed_rg2", orv_test::mixed_rock_salt_structure, 2},
                      FullSumCase{"skewed_rg2", skewed_three_sites, 2}),
    orv_test::ByName{});

TEST(EnergyCacheTotal, RockSaltGivesMadelungConstant) {
    const StructureModel s = orv_test::rock_salt_structure();
    // Factor 4 lets the real-space sum settle far below the precision of the constant.
    const Real total = fresh_total(s, 4);
    // Distance between nearest neighbours, half the edge of the cubic cell.
    const Real r0 = orv_test::kRockSaltA / 2;
    // Textbook Madelung constant of rock salt, per ion pair (four pairs in the cell).
    const Real madelung = -total / 4 * r0 / kCoulomb;
    EXPECT_NEAR(static_cast<double>(madelung / kMadelungRockSalt), 1.0, 1e-6);
}

// Each term of the energy is a product of two charges, so a factor of 3 on every charge gives 3 *
// 3 = 9 on the total.
TEST(EnergyCacheTotal, ScalingChargesScalesTotalBySquare) {
    StructureModel s = orv_test::mixed_rock_salt_structure();
    const Real base = fresh_total(s);
    for (auto& site : s.sites) {
        site.oxidation *= 3;
    }
    expect_rel(fresh_total(s), 9 * base, 1e-12);
}

TEST(EnergyCacheTotal, FractionalFlagIsNotRead) {
    StructureModel s = orv_test::mixed_rock_salt_structure();
    const Real base = fresh_total(s);
    s.fractional_coordinates = false;
    // The totals must match bit for bit, since the coordinates are to be taken the same way
    // whatever the flag says.
    EXPECT_EQ(fresh_total(s), base);
}

TEST(EnergyCacheTotal, EmptyStructurePricesZero) {
    const StructureModel empty; // zero lattice as well: nothing to price, nothing to reject
    SwapEnergyCache cache = ss::create_swap_energy_cache(empty, 1, kChop);
    EXPECT_EQ(cache.n_sites, 0u);
    EXPECT_EQ(ss::evaluate_total_with_cache(cache, empty), Real(0));
    EXPECT_EQ(ss::evaluate_real_energy_from_cache(cache, empty), Real(0));
    EXPECT_EQ(ss::evaluate_point_energy_from_cache(cache, empty), Real(0));
    EXPECT_EQ(ss::evaluate_recip_energy_from_cache(cache, empty), Real(0));
    EXPECT_EQ(ss::evaluate_total_with_incremental_update(cache, empty), Real(0));
}

class ZeroVolumeCell : public ::testing::TestWithParam<orv::Lattice> {};

TEST_P(ZeroVolumeCell, RejectedWhenTheCacheIsBuilt) {
    StructureModel s;
    s.lattice = GetParam();
    // One site is needed, because a structure without sites is accepted even with a zero lattice,
    // as the test above shows.
    s.sites = {{"Na", 0.25L, 0.25L, 0.25L, 1}};
    EXPECT_THROW(ss::create_swap_energy_cache(s, 1, kChop), std::runtime_error);
}

orv::Lattice lattice(std::array<Real, 3> a, std::array<Real, 3> b, std::array<Real, 3> c) {
    orv::Lattice l;
    l.a = a;
    l.b = b;
    l.c = c;
    return l;
}

// Three ways to lose the volume: no vectors at all, three non-zero vectors in one plane, where {3,
// 4, 0} is the sum of the other two, and a single zero vector.
INSTANTIATE_TEST_SUITE_P(Cells, ZeroVolumeCell,
                         ::testing::Values(orv::Lattice{}, lattice({3, 0, 0}, {0, 4, 0}, {3, 4, 0}),
                                           lattice({0, 0, 0}, {0, 4, 0}, {0, 0, 5})));

// --- check points inside the build -----------------------------------------------------------

struct BuildCheckCase {
    std::string name;
    std::int32_t rg;
    bool with_reference; // the build that prices its reference charges in the same pass
};

// One build, with or without the reference sum, and the number of check point calls it made.
SwapEnergyCache build_checked(const StructureModel& s, const BuildCheckCase& c,
                              orv::EwaldEnergy& reference,
                              const std::function<void()>& checkpoint) {
    // On this path the reference is left as the caller passed it, so two default ones still
    // compare equal.
    if (!c.with_reference) {
        return ss::create_swap_energy_cache(s, c.rg, kChop, checkpoint);
    }
    // The reference is priced with the structure's own charges, which lets the test compare it
    // with a full sum over the same structure.
    std::vector<Real> charges;
    for (const auto& site : s.sites) {
        charges.push_back(site.oxidation);
    }
    return ss::create_swap_energy_cache(s, c.rg, kChop, charges, reference, checkpoint);
}

class EnergyCacheBuildCheckpoint : public ::testing::TestWithParam<BuildCheckCase> {};

// At a large factor a build takes seconds: it calls its check point between the ions of the
// pair terms and of the phase tables (and of the reference's sums) as a full sum does, and the
// tables and the reference are the same numbers as without one.
TEST_P(EnergyCacheBuildCheckpoint, CalledBetweenIonsAndChangesNothing) {
    const BuildCheckCase& c = GetParam();
    std::mt19937 rng(11);
    const StructureModel s = mixed_64_sites(rng);
    orv::EwaldEnergy plain_reference;
    // The empty function means a build without check points, the baseline for the comparisons
    // below.
    const SwapEnergyCache plain = build_checked(s, c, plain_reference, {});
    std::size_t calls = 0;
    orv::EwaldEnergy checked_reference;
    const SwapEnergyCache checked = build_checked(s, c, checked_reference, [&calls] { ++calls; });
    // The tables are compared exactly, because a check point may interrupt the work but must not
    // change the order of the sums.
    EXPECT_EQ(checked.real_pair_matrix, plain.real_pair_matrix);
    EXPECT_EQ(checked.recip_coefficients, plain.recip_coefficients);
    EXPECT_EQ(checked.recip_cos, plain.recip_cos);
    EXPECT_EQ(checked.recip_sin, plain.recip_sin);
    expect_stats(checked.stats, plain.stats);
    EXPECT_EQ(checked_reference.total, plain_reference.total);
    // One pass over the ions for the pair terms, one for the phase tables and, when priced, one
    // for the reference. The check is a lower bound: for 64 sites and factor 4 it asks for at
    // least 3 * 64 + 8 = 200 calls.
    const std::size_t ion_passes = c.with_reference ? 3 : 2;
    EXPECT_GE(calls, ion_passes * s.sites.size() + 2 * static_cast<std::size_t>(c.rg));
    if (c.with_reference) {
        EXPECT_EQ(checked_reference.total, full_sum(s, c.rg).total);
    }

    // A type of its own, so that catching it proves the exception from the check point came
    // through the build unchanged and was not replaced by another error.
    struct Stop {};
    std::size_t until = 0;
    const auto stop_at_last = [&until, calls] {
        // Throws on the very last call, using the number counted above. This relies on the build
        // making the same number of calls each time for the same input.
        if (++until == calls) {
            throw Stop{};
        }
    };
    orv::EwaldEnergy stopped;
    EXPECT_THROW(build_checked(s, c, stopped, stop_at_last), Stop);
}

INSTANTIATE_TEST_SUITE_P(Builds, EnergyCacheBuildCheckpoint,
                         ::testing::Values(BuildCheckCase{"plain_factor_1", 1, false},
                                           BuildCheckCase{"plain_factor_2", 2, false},
                                           BuildCheckCase{"priced_factor_1", 1, true},
                                           BuildCheckCase{"priced_factor_4", 4, true}),
                         orv_test::ByName{});

// --- structures of another size ------------------------------------------------------------

struct SizeCall {
    const char* name;
    // The wrapped calls take different arguments, so each is bound into one common signature.
    std::function<void(SwapEnergyCache&, StructureModel&)> call;
};

// The update used by the site calls below: site 0 becomes "Mg" with charge 2. They live at
// namespace scope so that the lambdas can use them without a capture.
const std::vector<std::uint64_t> kSite0{0};
const std::vector<Real> kCharge2{2};
const std::vector<std::string> kKindMg{"Mg"};

// Sites 0 and 4 exist in the structure of eight sites and also with one fewer or one more. The
// indices are therefore valid in each case, and the size is all there is to reject.
std::vector<SizeCall> size_calls() {
    return {
        {"total", [](auto& c, auto& s) { ss::evaluate_total_with_cache(c, s); }},
        {"real", [](auto& c, auto& s) { ss::evaluate_real_energy_from_cache(c, s); }},
        {"point", [](auto& c, auto& s) { ss::evaluate_point_energy_from_cache(c, s); }},
        {"recip", [](auto& c, auto& s) { ss::evaluate_recip_energy_from_cache(c, s); }},
        {"swap_real",
         [](auto& c, auto& s) { ss::evaluate_swap_real_delta_from_cache(c, s, 0, 4); }},
        {"swap_point",
         [](auto& c, auto& s) { ss::evaluate_swap_point_delta_from_cache(c, s, 0, 4); }},
        {"swap_recip",
         [](auto& c, auto& s) { ss::evaluate_swap_recip_delta_from_cache(c, s, 0, 4); }},
        {"commit_swap", [](auto& c, auto& s) { ss::commit_swap_state(c, s, 0, 4); }},
        {"incremental", [](auto& c, auto& s) { ss::evaluate_total_with_incremental_update(c, s); }},
        {"site_delta",
         [](auto& c, auto& s) {
             ss::evaluate_site_update_delta_from_cache(c, s, kSite0, kCharge2);
         }},
        {"site_commit",
         [](auto& c, auto& s) { ss::commit_site_update_state(c, s, kSite0, kKindMg, kCharge2); }},
    };
}

class OtherSize : public ::testing::TestWithParam<std::tuple<SizeCall, int>> {};

TEST_P(OtherSize, Rejected) {
    const auto& [c, extra] = GetParam();
    const StructureModel s = orv_test::rock_salt_structure();
    SwapEnergyCache cache = primed_cache(s, 1);
    StructureModel other = s;
    if (extra < 0) {
        other.sites.pop_back();
    } else {
        other.sites.push_back({"Na", 0.25L, 0.25L, 0.25L, 1});
    }
    // Taken before the call, to show that a rejected call leaves the stored energies as they were,
    // including the calls that would normally commit a change.
    const Energies before = energies_of(cache);
    expect_runtime_error([&] { c.call(cache, other); }, kSizeMessage);
    expect_same_energies(cache, before);
}

// Each of the eleven calls runs with one site fewer and with one more, 22 tests in all.
INSTANTIATE_TEST_SUITE_P(Calls, OtherSize,
                         ::testing::Combine(::testing::ValuesIn(size_calls()),
                                            ::testing::Values(-1, 1)),
                         [](const ::testing::TestParamInfo<std::tuple<SizeCall, int>>& name_info) {
                             // The suffix keeps the two sizes of one call apart, as in
                             // "total_one_fewer" and "total_one_more".
                             return std::string(std::get<0>(name_info.param).name) +
                                    (std::get<1>(name_info.param) < 0 ? "_one_fewer" : "_one_more");
                         });

} // namespace
