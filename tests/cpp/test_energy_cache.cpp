#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "model/conversions.hpp"
#include "model/energy_cache.hpp"
#include "model/ewald.hpp"
#include "tests/cpp/fixtures.hpp"

namespace {

using orv::Real;
using orv::StructureModel;
using orv::solve_steps::CacheStats;
using orv::solve_steps::SwapEnergyCache;
namespace ss = orv::solve_steps;

constexpr Real kChop = 8;
// With factor 1 the cubic test cells keep only the home cell; factor 2 adds the 26 neighbours,
// so the pair matrix gets self-image (diagonal) terms that the swap formulas must handle.
constexpr std::int32_t kRg = 2;
constexpr Real kCoulomb = 14.39964547058623L;

const char* const kSizeMessage = "structure atom count does not match SwapEnergyCache atom count";

void expect_stats(const CacheStats& got, const CacheStats& want) {
    EXPECT_EQ(got.full_evaluations, want.full_evaluations);
    EXPECT_EQ(got.diff_evaluations, want.diff_evaluations);
    EXPECT_EQ(got.real_cache_evaluations, want.real_cache_evaluations);
    EXPECT_EQ(got.real_incremental_updates, want.real_incremental_updates);
    EXPECT_EQ(got.point_cache_evaluations, want.point_cache_evaluations);
    EXPECT_EQ(got.point_incremental_updates, want.point_incremental_updates);
    EXPECT_EQ(got.recip_cache_evaluations, want.recip_cache_evaluations);
    EXPECT_EQ(got.recip_state_rebuilds, want.recip_state_rebuilds);
    EXPECT_EQ(got.recip_incremental_updates, want.recip_incremental_updates);
    EXPECT_EQ(got.recip_fallback_evaluations, want.recip_fallback_evaluations);
    EXPECT_EQ(got.diff_cache_enabled, want.diff_cache_enabled);
    EXPECT_EQ(got.real_pair_terms, want.real_pair_terms);
    EXPECT_EQ(got.recip_kpoint_terms, want.recip_kpoint_terms);
}

// The counters a total over stale parts moves: one evaluation of each part and one rebuild.
CacheStats after_full_total(CacheStats s) {
    s.real_cache_evaluations += 1;
    s.point_cache_evaluations += 1;
    s.recip_cache_evaluations += 1;
    s.recip_state_rebuilds += 1;
    return s;
}

CacheStats after_incremental_change(CacheStats s) {
    s.real_incremental_updates += 1;
    s.point_incremental_updates += 1;
    s.recip_incremental_updates += 1;
    return s;
}

struct Energies {
    Real real, point, recip;
};

Energies energies_of(const SwapEnergyCache& c) {
    return {c.real_energy, c.point_energy, c.recip_energy};
}

void expect_same_energies(const SwapEnergyCache& c, const Energies& e) {
    EXPECT_EQ(c.real_energy, e.real);
    EXPECT_EQ(c.point_energy, e.point);
    EXPECT_EQ(c.recip_energy, e.recip);
}

Real cached_sum(const SwapEnergyCache& c) {
    return (c.real_energy + c.point_energy) + c.recip_energy;
}

orv::EwaldEnergy full_sum(const StructureModel& s, std::int32_t rg = kRg, Real chop = kChop) {
    return orv::evaluate_ready_energy(ss::ready_view_from_structure(s, rg), rg, chop);
}

Real fresh_total(const StructureModel& s, std::int32_t rg = kRg) {
    SwapEnergyCache cache = ss::create_swap_energy_cache(s, rg, kChop);
    return ss::evaluate_total_with_cache(cache, s);
}

// A total cached for the structure, as the search and swap loops start.
SwapEnergyCache primed_cache(const StructureModel& s, std::int32_t rg = kRg) {
    SwapEnergyCache cache = ss::create_swap_energy_cache(s, rg, kChop);
    ss::evaluate_total_with_cache(cache, s);
    return cache;
}

// Sentinels in a copy's energies show whether a total is read from the cache: every part must
// be current for `s`, so the sentinels come back and nothing is rebuilt.
void expect_all_parts_current(const SwapEnergyCache& cache, const StructureModel& s) {
    SwapEnergyCache probe = cache;
    probe.real_energy = 1000;
    probe.point_energy = 200;
    probe.recip_energy = 30;
    EXPECT_EQ(ss::evaluate_total_with_cache(probe, s), Real(1230));
    CacheStats want = cache.stats;
    want.real_cache_evaluations += 1;
    want.point_cache_evaluations += 1;
    want.recip_cache_evaluations += 1;
    expect_stats(probe.stats, want);
}

void expect_rel(Real got, Real want, Real rel) {
    const double tol = static_cast<double>(rel * std::max<Real>(std::fabs(want), 1));
    EXPECT_NEAR(static_cast<double>(got), static_cast<double>(want), tol);
}

// Deltas are compared absolutely: about 1e-12 of the totals (some hundred eV) they change.
constexpr double kDeltaTol = 1e-10;

void exchange_sites(StructureModel& s, std::uint64_t a, std::uint64_t b) {
    std::swap(s.sites[a].kind, s.sites[b].kind);
    std::swap(s.sites[a].oxidation, s.sites[b].oxidation);
}

void expect_runtime_error(const std::function<void()>& call, const std::string& message) {
    try {
        call();
        ADD_FAILURE() << "no exception, expected: " << message;
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
}

// --- build and cached evaluation -----------------------------------------------------------

TEST(EnergyCacheBuild, RockSaltCountsAtBuild) {
    const StructureModel s = orv_test::rock_salt_structure();
    const SwapEnergyCache cache = ss::create_swap_energy_cache(s, 1, kChop);
    EXPECT_EQ(cache.n_sites, 8u);
    EXPECT_EQ(cache.rg_find_factor, 1);
    EXPECT_EQ(cache.chop_level, kChop);
    EXPECT_TRUE(cache.charge_snapshot.empty());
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
    CacheStats want = after_full_total(built);
    want.real_cache_evaluations = 2;
    want.point_cache_evaluations = 2;
    want.recip_cache_evaluations = 2;
    expect_stats(cache.stats, want);
    EXPECT_EQ(second, first);
    expect_all_parts_current(cache, s);
}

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
    cache.*c.energy = 12345;
    EXPECT_EQ(c.evaluate(cache, s), first);
    want.*c.counter = 2;
    expect_stats(cache.stats, want);

    ss::evaluate_total_with_cache(cache, s);
    cache.*c.energy = 12345;
    EXPECT_EQ(c.evaluate(cache, s), Real(12345));
}

INSTANTIATE_TEST_SUITE_P(
    Parts, EnergyCachePart,
    ::testing::Values(PartCase{"real", ss::evaluate_real_energy_from_cache,
                               &SwapEnergyCache::real_energy, &CacheStats::real_cache_evaluations},
                      PartCase{"point", ss::evaluate_point_energy_from_cache,
                               &SwapEnergyCache::point_energy,
                               &CacheStats::point_cache_evaluations}),
    orv_test::ByName{});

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
    s.sites[0] = {"Mg", s.sites[0].x, s.sites[0].y, s.sites[0].z, 2};
    cache.real_energy = cache.point_energy = cache.recip_energy = 12345;
    const Real total = ss::evaluate_total_with_cache(cache, s);
    expect_stats(cache.stats, after_full_total(primed));
    expect_rel(total, fresh_total(s, 1), 1e-12);
    expect_all_parts_current(cache, s);
}

TEST(EnergyCacheCounters, NaNChargeIsNeverCurrent) {
    StructureModel s = orv_test::rock_salt_structure();
    s.sites[3].oxidation = std::numeric_limits<Real>::quiet_NaN();
    SwapEnergyCache cache = primed_cache(s, 1);
    EXPECT_TRUE(std::isnan(ss::evaluate_total_with_cache(cache, s)));
    EXPECT_EQ(cache.stats.recip_state_rebuilds, 2);
}

struct FullSumCase {
    const char* name;
    StructureModel (*build)();
    std::int32_t rg;
};

StructureModel skewed_three_sites() {
    StructureModel s;
    s.lattice.a = {4, 0.5L, 0};
    s.lattice.b = {0.25L, 3.5L, 0};
    s.lattice.c = {0.5L, 0.75L, 5};
    s.sites = {{"A", 0.1L, 0.2L, 0.3L, 2},
               {"B", 0.6L, 0.5L, 0.4L, -1},
               {"C", 0.3L, 0.9L, 0.8L, -1}};
    return s;
}

StructureModel rock_salt() { return orv_test::rock_salt_structure(); }

class EnergyCacheFullSum : public ::testing::TestWithParam<FullSumCase> {};

// The cache splits the same Ewald sum differently; for the same charges every part agrees.
TEST_P(EnergyCacheFullSum, CachedPartsEqualFullEwaldSum) {
    const FullSumCase& c = GetParam();
    const StructureModel s = c.build();
    SwapEnergyCache cache = ss::create_swap_energy_cache(s, c.rg, kChop);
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
    const Real r0 = orv_test::kRockSaltA / 2;
    // Textbook Madelung constant of rock salt, per ion pair (four pairs in the cell).
    const Real madelung = -total / 4 * r0 / kCoulomb;
    EXPECT_NEAR(static_cast<double>(madelung / 1.747565L), 1.0, 1e-6);
}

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

INSTANTIATE_TEST_SUITE_P(Cells, ZeroVolumeCell,
                         ::testing::Values(orv::Lattice{},
                                           lattice({3, 0, 0}, {0, 4, 0}, {3, 4, 0}),
                                           lattice({0, 0, 0}, {0, 4, 0}, {0, 0, 5})));

// --- structures of another size ------------------------------------------------------------

struct SizeCall {
    const char* name;
    std::function<void(SwapEnergyCache&, StructureModel&)> call;
};

const std::vector<std::uint64_t> kSite0{0};
const std::vector<Real> kCharge2{2};
const std::vector<std::string> kKindMg{"Mg"};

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
        {"incremental",
         [](auto& c, auto& s) { ss::evaluate_total_with_incremental_update(c, s); }},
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
    const Energies before = energies_of(cache);
    expect_runtime_error([&] { c.call(cache, other); }, kSizeMessage);
    expect_same_energies(cache, before);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, OtherSize,
    ::testing::Combine(::testing::ValuesIn(size_calls()), ::testing::Values(-1, 1)),
    [](const ::testing::TestParamInfo<std::tuple<SizeCall, int>>& name_info) {
        return std::string(std::get<0>(name_info.param).name) +
               (std::get<1>(name_info.param) < 0 ? "_one_fewer" : "_one_more");
    });

// --- swap deltas and commits ---------------------------------------------------------------
// Mixed arrangement, 16 sites: charges 1 2 0 1 | -1 -2 0 -1 | 2 1 0 1 | -2 -1 -1 0.

struct SwapCase {
    const char* name;
    std::uint64_t a, b;
};

class SwapEarlyReturn : public ::testing::TestWithParam<SwapCase> {};

// On a fresh cache: nothing is made current before these returns, so only the difference
// counter moves.
TEST_P(SwapEarlyReturn, ZeroAndOneDifferenceEvaluationEach) {
    const SwapCase& c = GetParam();
    const StructureModel s = orv_test::mixed_rock_salt_structure();
    SwapEnergyCache cache = ss::create_swap_energy_cache(s, kRg, kChop);
    CacheStats want = cache.stats;

    EXPECT_EQ(ss::evaluate_swap_real_delta_from_cache(cache, s, c.a, c.b), Real(0));
    want.diff_evaluations = 1;
    expect_stats(cache.stats, want);
    EXPECT_EQ(ss::evaluate_swap_point_delta_from_cache(cache, s, c.a, c.b), Real(0));
    expect_stats(cache.stats, want);
    EXPECT_EQ(ss::evaluate_swap_recip_delta_from_cache(cache, s, c.a, c.b), Real(0));
    want.diff_evaluations = 2;
    expect_stats(cache.stats, want);
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, SwapEarlyReturn,
    ::testing::Values(SwapCase{"same_site", 5, 5}, SwapCase{"first_is_n", 16, 2},
                      SwapCase{"second_is_n", 2, 16},
                      SwapCase{"far_out_of_range", std::numeric_limits<std::uint64_t>::max(), 0},
                      SwapCase{"equal_charges", 0, 3},
                      SwapCase{"equal_charges_other_kinds", 2, 6}),
    orv_test::ByName{});

class SwapDelta : public ::testing::TestWithParam<SwapCase> {};

TEST_P(SwapDelta, EqualsDifferenceOfTwoFullSums) {
    const SwapCase& c = GetParam();
    const StructureModel s = orv_test::mixed_rock_salt_structure();
    StructureModel swapped = s;
    exchange_sites(swapped, c.a, c.b);
    const orv::EwaldEnergy before = full_sum(s);
    const orv::EwaldEnergy after = full_sum(swapped);

    SwapEnergyCache cache = primed_cache(s);
    const Energies primed = energies_of(cache);
    CacheStats want = cache.stats;
    const Real real = ss::evaluate_swap_real_delta_from_cache(cache, s, c.a, c.b);
    const Real point = ss::evaluate_swap_point_delta_from_cache(cache, s, c.a, c.b);
    const Real recip = ss::evaluate_swap_recip_delta_from_cache(cache, s, c.a, c.b);
    want.diff_evaluations += 2;
    expect_stats(cache.stats, want);
    expect_same_energies(cache, primed);

    EXPECT_NEAR(static_cast<double>(real), static_cast<double>(after.real - before.real),
                kDeltaTol);
    EXPECT_NEAR(static_cast<double>(recip), static_cast<double>(after.recip - before.recip),
                kDeltaTol);
    EXPECT_EQ(point, Real(0));
    EXPECT_NEAR(static_cast<double>(real + recip), static_cast<double>(after.total - before.total),
                kDeltaTol);

    // Without a primed cache the reciprocal delta brings its state up first.
    SwapEnergyCache fresh = ss::create_swap_energy_cache(s, kRg, kChop);
    CacheStats fresh_want = fresh.stats;
    EXPECT_NEAR(static_cast<double>(ss::evaluate_swap_recip_delta_from_cache(fresh, s, c.a, c.b)),
                static_cast<double>(recip), kDeltaTol);
    fresh_want.diff_evaluations = 1;
    fresh_want.recip_state_rebuilds = 1;
    expect_stats(fresh.stats, fresh_want);
}

TEST_P(SwapDelta, CommitThenExchangeLeavesEveryPartCurrent) {
    const SwapCase& c = GetParam();
    StructureModel s = orv_test::mixed_rock_salt_structure();
    SwapEnergyCache cache = primed_cache(s);
    const Real start = cached_sum(cache);
    const Real point_before = cache.point_energy;
    const CacheStats primed = cache.stats;

    ss::commit_swap_state(cache, s, c.a, c.b);
    expect_stats(cache.stats, after_incremental_change(primed));
    EXPECT_EQ(cache.point_energy, point_before);

    exchange_sites(s, c.a, c.b);
    const Real committed = cached_sum(cache);
    const Real total = ss::evaluate_total_with_cache(cache, s);
    EXPECT_EQ(total, committed);
    CacheStats want = after_incremental_change(primed);
    want.real_cache_evaluations += 1;
    want.point_cache_evaluations += 1;
    want.recip_cache_evaluations += 1;
    expect_stats(cache.stats, want); // no further rebuild
    expect_all_parts_current(cache, s);
    expect_rel(total, fresh_total(s), 1e-12);
    const Real full_change =
        full_sum(s).total - full_sum(orv_test::mixed_rock_salt_structure()).total;
    EXPECT_NEAR(static_cast<double>(total - start), static_cast<double>(full_change), kDeltaTol);
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, SwapDelta,
    ::testing::Values(SwapCase{"na_mg", 0, 1}, SwapCase{"na_empty", 0, 2},
                      SwapCase{"mg_oxide", 1, 5}, SwapCase{"empty_mg_across_cells", 2, 8},
                      SwapCase{"mg_na_across_cells", 1, 9}, SwapCase{"reversed_order", 9, 1},
                      SwapCase{"chloride_empty_anion", 4, 15}, SwapCase{"oxide_chloride", 12, 14},
                      SwapCase{"na_chloride", 3, 13}),
    orv_test::ByName{});

struct NoOpCommit {
    const char* name;
    std::uint64_t a, b;
    std::int32_t fresh_rebuilds; // a fresh cache is only made current when both indices hold
};

class SwapCommitNoChange : public ::testing::TestWithParam<NoOpCommit> {};

TEST_P(SwapCommitNoChange, NoEnergyAndNoCounterMoves) {
    const NoOpCommit& c = GetParam();
    const StructureModel s = orv_test::mixed_rock_salt_structure();

    SwapEnergyCache cache = primed_cache(s);
    const Energies primed = energies_of(cache);
    const CacheStats primed_stats = cache.stats;
    ss::commit_swap_state(cache, s, c.a, c.b);
    expect_stats(cache.stats, primed_stats);
    expect_same_energies(cache, primed);
    expect_all_parts_current(cache, s);

    SwapEnergyCache fresh = ss::create_swap_energy_cache(s, kRg, kChop);
    CacheStats want = fresh.stats;
    ss::commit_swap_state(fresh, s, c.a, c.b);
    want.recip_state_rebuilds = c.fresh_rebuilds;
    expect_stats(fresh.stats, want);
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, SwapCommitNoChange,
    ::testing::Values(NoOpCommit{"same_site", 1, 1, 0}, NoOpCommit{"index_n", 16, 0, 0},
                      NoOpCommit{"equal_charges", 0, 3, 1},
                      NoOpCommit{"equal_charges_other_kinds", 2, 6, 1}),
    orv_test::ByName{});

TEST(SwapCommit, OnFreshCacheMakesPartsCurrentFirst) {
    StructureModel s = orv_test::mixed_rock_salt_structure();
    SwapEnergyCache cache = ss::create_swap_energy_cache(s, kRg, kChop);
    CacheStats want = cache.stats;
    ss::commit_swap_state(cache, s, 1, 12);
    want.recip_state_rebuilds = 1;
    expect_stats(cache.stats, after_incremental_change(want));
    exchange_sites(s, 1, 12);
    expect_all_parts_current(cache, s);
    expect_rel(cached_sum(cache), fresh_total(s), 1e-12);
}

TEST(SwapCommit, ChainOfSwapsTracksAFreshCache) {
    StructureModel s = orv_test::mixed_rock_salt_structure();
    SwapEnergyCache cache = primed_cache(s);
    const std::pair<std::uint64_t, std::uint64_t> swaps[] = {{0, 1}, {2, 8}, {5, 15},
                                                             {1, 10}, {12, 4}, {0, 5}};
    for (const auto& [a, b] : swaps) {
        ss::commit_swap_state(cache, s, a, b);
        exchange_sites(s, a, b);
        expect_rel(cached_sum(cache), fresh_total(s), 1e-12);
    }
    EXPECT_EQ(cache.stats.recip_state_rebuilds, 1);
    EXPECT_EQ(cache.stats.real_incremental_updates, 6);
    expect_all_parts_current(cache, s);
}

// --- site updates --------------------------------------------------------------------------

struct SiteErrorCase {
    const char* name;
    bool commit;
    bool one_site_fewer;
    std::vector<std::uint64_t> indices;
    std::vector<std::string> kinds;
    std::vector<Real> oxidations;
    const char* message;
};

const char* const kLengths = "changed_indices and new_oxidations must have the same length";
const char* const kKinds = "new_kinds must be empty or have the same length as changed_indices";
const char* const kRange = "changed site index is out of range";
const char* const kUnique = "changed site indices must be unique";

class SiteUpdateError : public ::testing::TestWithParam<SiteErrorCase> {};

TEST_P(SiteUpdateError, MessageInCheckOrderAndNothingApplied) {
    const SiteErrorCase& c = GetParam();
    const StructureModel s = orv_test::mixed_rock_salt_structure();
    SwapEnergyCache cache = primed_cache(s);
    const Energies primed = energies_of(cache);
    const CacheStats primed_stats = cache.stats;
    StructureModel arg = s;
    if (c.one_site_fewer) {
        arg.sites.pop_back();
    }
    const StructureModel arg_before = arg;
    if (c.commit) {
        expect_runtime_error(
            [&] { ss::commit_site_update_state(cache, arg, c.indices, c.kinds, c.oxidations); },
            c.message);
    } else {
        expect_runtime_error(
            [&] {
                ss::evaluate_site_update_delta_from_cache(cache, arg, c.indices, c.oxidations);
            },
            c.message);
    }
    expect_stats(cache.stats, primed_stats); // a failed delta is not counted
    expect_same_energies(cache, primed);
    ASSERT_EQ(arg.sites.size(), arg_before.sites.size());
    for (std::size_t i = 0; i < arg.sites.size(); ++i) {
        EXPECT_EQ(arg.sites[i].kind, arg_before.sites[i].kind) << i;
        EXPECT_EQ(arg.sites[i].oxidation, arg_before.sites[i].oxidation) << i;
    }
    expect_all_parts_current(cache, s);
}

using Idx = std::vector<std::uint64_t>;
using Kinds = std::vector<std::string>;
using Ox = std::vector<Real>;

INSTANTIATE_TEST_SUITE_P(
    Cases, SiteUpdateError,
    ::testing::Values(
        SiteErrorCase{"lengths", false, false, Idx{0, 1}, {}, Ox{2}, kLengths},
        SiteErrorCase{"lengths_before_size", false, true, Idx{0, 1}, {}, Ox{2}, kLengths},
        SiteErrorCase{"size", false, true, Idx{0}, {}, Ox{2}, kSizeMessage},
        SiteErrorCase{"size_before_entries", false, true, Idx{16, 3, 3}, {}, Ox{1, 1, 1},
                      kSizeMessage},
        SiteErrorCase{"repeated", false, false, Idx{3, 3}, {}, Ox{1, 2}, kUnique},
        SiteErrorCase{"index_n", false, false, Idx{16}, {}, Ox{1}, kRange},
        SiteErrorCase{"repeat_seen_before_range", false, false, Idx{3, 5, 3, 16}, {},
                      Ox{2, 1, 2, 0}, kUnique},
        SiteErrorCase{"range_seen_before_repeat", false, false, Idx{3, 16, 3}, {}, Ox{2, 1, 2},
                      kRange},
        SiteErrorCase{"commit_kinds_first", true, true, Idx{0, 1}, Kinds{"Mg"}, Ox{2}, kKinds},
        SiteErrorCase{"commit_lengths", true, false, Idx{0, 1}, {}, Ox{2}, kLengths},
        SiteErrorCase{"commit_size", true, true, Idx{0}, Kinds{"Mg"}, Ox{2}, kSizeMessage},
        SiteErrorCase{"commit_repeated", true, false, Idx{3, 3}, Kinds{"Mg", "Mg"}, Ox{2, 2},
                      kUnique},
        // The valid first entry must not be applied when a later one fails.
        SiteErrorCase{"commit_index_n", true, false, Idx{0, 16}, Kinds{"Mg", "K"}, Ox{2, 1},
                      kRange}),
    orv_test::ByName{});

TEST(SiteUpdate, EntryErrorStillLeavesPartsMadeCurrent) {
    const StructureModel s = orv_test::mixed_rock_salt_structure();
    SwapEnergyCache cache = ss::create_swap_energy_cache(s, kRg, kChop);
    CacheStats want = cache.stats;
    const Idx indices{3, 3};
    const Ox charges{1, 1};
    expect_runtime_error(
        [&] { ss::evaluate_site_update_delta_from_cache(cache, s, indices, charges); }, kUnique);
    want.recip_state_rebuilds = 1;
    expect_stats(cache.stats, want);
    expect_all_parts_current(cache, s);
}

struct UpdateCase {
    const char* name;
    Idx indices;
    Kinds kinds; // empty: kinds stay
    Ox oxidations;
};

StructureModel updated(StructureModel s, const UpdateCase& c) {
    for (std::size_t p = 0; p < c.indices.size(); ++p) {
        s.sites[c.indices[p]].oxidation = c.oxidations[p];
        if (!c.kinds.empty()) {
            s.sites[c.indices[p]].kind = c.kinds[p];
        }
    }
    return s;
}

class SiteUpdate : public ::testing::TestWithParam<UpdateCase> {};

TEST_P(SiteUpdate, DeltaEqualsDifferenceOfFreshTotals) {
    const UpdateCase& c = GetParam();
    const StructureModel s = orv_test::mixed_rock_salt_structure();
    const Real expected = fresh_total(updated(s, c)) - fresh_total(s);

    SwapEnergyCache cache = primed_cache(s);
    const Energies primed = energies_of(cache);
    CacheStats want = cache.stats;
    const Real delta =
        ss::evaluate_site_update_delta_from_cache(cache, s, c.indices, c.oxidations);
    EXPECT_NEAR(static_cast<double>(delta), static_cast<double>(expected), kDeltaTol);
    want.diff_evaluations += 1;
    expect_stats(cache.stats, want);
    expect_same_energies(cache, primed);

    // A fresh cache is brought up to date first, without counting evaluations.
    SwapEnergyCache fresh = ss::create_swap_energy_cache(s, kRg, kChop);
    CacheStats fresh_want = fresh.stats;
    EXPECT_NEAR(static_cast<double>(
                    ss::evaluate_site_update_delta_from_cache(fresh, s, c.indices, c.oxidations)),
                static_cast<double>(expected), kDeltaTol);
    fresh_want.diff_evaluations = 1;
    fresh_want.recip_state_rebuilds = 1;
    expect_stats(fresh.stats, fresh_want);
}

TEST_P(SiteUpdate, CommitAppliesUpdateToCacheAndStructure) {
    const UpdateCase& c = GetParam();
    StructureModel s = orv_test::mixed_rock_salt_structure();
    const StructureModel expected = updated(s, c);
    SwapEnergyCache cache = primed_cache(s);
    const CacheStats primed = cache.stats;

    ss::commit_site_update_state(cache, s, c.indices, c.kinds, c.oxidations);
    expect_stats(cache.stats, after_incremental_change(primed));
    for (std::size_t i = 0; i < s.sites.size(); ++i) {
        EXPECT_EQ(s.sites[i].kind, expected.sites[i].kind) << i;
        EXPECT_EQ(s.sites[i].oxidation, expected.sites[i].oxidation) << i;
    }
    expect_all_parts_current(cache, s);
    expect_rel(cached_sum(cache), fresh_total(expected), 1e-12);
    const Real committed = cached_sum(cache);
    EXPECT_EQ(ss::evaluate_total_with_cache(cache, s), committed);
    EXPECT_EQ(cache.stats.recip_state_rebuilds, primed.recip_state_rebuilds);
}

INSTANTIATE_TEST_SUITE_P(
    Updates, SiteUpdate,
    ::testing::Values(
        UpdateCase{"fill_empty_cation", Idx{2}, Kinds{"Mg"}, Ox{2}},
        UpdateCase{"two_sites", Idx{0, 12}, {}, Ox{2, -1}},
        UpdateCase{"unchanged_site_listed", Idx{1, 4, 10}, Kinds{"Mg", "O", "Na"}, Ox{2, -2, 1}},
        UpdateCase{"listed_out_of_site_order", Idx{12, 0}, Kinds{"Cl", "Mg"}, Ox{-1, 2}},
        UpdateCase{"empty_every_cation_of_a_cell", Idx{0, 1, 2, 3}, {}, Ox{0, 0, 0, 0}},
        UpdateCase{"anions_across_cells", Idx{5, 13, 15}, Kinds{"Cl", "O", "Cl"},
                   Ox{-1, -2, -1}}),
    orv_test::ByName{});

TEST(SiteUpdate, CurrentChargesGiveZeroAndCommitOnlyRelabels) {
    StructureModel s = orv_test::mixed_rock_salt_structure();
    SwapEnergyCache cache = primed_cache(s);
    const Energies primed = energies_of(cache);
    CacheStats want = cache.stats;
    const Idx indices{0, 4, 8};
    const Ox same{1, -1, 2};
    EXPECT_EQ(ss::evaluate_site_update_delta_from_cache(cache, s, indices, same), Real(0));
    want.diff_evaluations += 1;
    expect_stats(cache.stats, want);

    const Kinds kinds{"K", "Br", "Ca"};
    ss::commit_site_update_state(cache, s, indices, kinds, same);
    expect_stats(cache.stats, want);
    expect_same_energies(cache, primed);
    EXPECT_EQ(s.sites[0].kind, "K");
    EXPECT_EQ(s.sites[4].kind, "Br");
    EXPECT_EQ(s.sites[8].kind, "Ca");
    EXPECT_EQ(s.sites[0].oxidation, Real(1));
    EXPECT_EQ(s.sites[4].oxidation, Real(-1));
    EXPECT_EQ(s.sites[8].oxidation, Real(2));
    expect_all_parts_current(cache, s);
}

TEST(SiteUpdate, NaNChargeCountsAsAChange) {
    const StructureModel s = orv_test::mixed_rock_salt_structure();
    SwapEnergyCache cache = primed_cache(s);
    CacheStats want = cache.stats;
    const Idx indices{3};
    const Ox charges{std::numeric_limits<Real>::quiet_NaN()};
    EXPECT_TRUE(std::isnan(ss::evaluate_site_update_delta_from_cache(cache, s, indices, charges)));
    want.diff_evaluations += 1;
    expect_stats(cache.stats, want);
}

// --- incremental total ---------------------------------------------------------------------

class IncrementalTotal : public ::testing::TestWithParam<std::pair<const char*, Idx>> {};

// The permutation gives, for each site, the site whose kind and charge it takes.
TEST_P(IncrementalTotal, PermutedChargesMatchAFreshCache) {
    const Idx& from = GetParam().second;
    const StructureModel s = orv_test::mixed_rock_salt_structure();
    StructureModel permuted = s;
    for (std::size_t i = 0; i < from.size(); ++i) {
        permuted.sites[i].kind = s.sites[from[i]].kind;
        permuted.sites[i].oxidation = s.sites[from[i]].oxidation;
    }
    SwapEnergyCache cache = primed_cache(s);
    const CacheStats primed = cache.stats;
    const Real total = ss::evaluate_total_with_incremental_update(cache, permuted);
    CacheStats want = after_incremental_change(primed);
    want.diff_evaluations += 1;
    expect_stats(cache.stats, want);
    expect_rel(total, fresh_total(permuted), 1e-12);
    expect_all_parts_current(cache, permuted);

    // Unchanged charges since the last call: the cached total, nothing counted.
    EXPECT_EQ(ss::evaluate_total_with_incremental_update(cache, permuted), total);
    expect_stats(cache.stats, want);
}

Idx identity_with(std::vector<std::pair<std::uint64_t, std::uint64_t>> moves) {
    Idx from(16);
    for (std::uint64_t i = 0; i < 16; ++i) {
        from[i] = i;
    }
    for (const auto& [to, source] : moves) {
        from[to] = source;
    }
    return from;
}

INSTANTIATE_TEST_SUITE_P(
    Permutations, IncrementalTotal,
    ::testing::Values(
        std::make_pair("one_exchange", identity_with({{0, 1}, {1, 0}})),
        std::make_pair("three_cycle", identity_with({{0, 2}, {2, 8}, {8, 0}})),
        std::make_pair("across_sublattices", identity_with({{1, 12}, {12, 1}, {6, 9}, {9, 6}})),
        std::make_pair("reversed", Idx{15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0})),
    [](const auto& name_info) { return std::string(name_info.param.first); });

TEST(IncrementalTotalEdge, UnchangedChargesReturnCachedTotalWithoutCounting) {
    StructureModel s = orv_test::mixed_rock_salt_structure();
    SwapEnergyCache cache = primed_cache(s);
    const CacheStats primed = cache.stats;
    const Real total = cached_sum(cache);
    s.sites[0].kind = "K"; // kinds do not enter the energy
    EXPECT_EQ(ss::evaluate_total_with_incremental_update(cache, s), total);
    expect_stats(cache.stats, primed);
}

TEST(IncrementalTotalEdge, StaleCacheTakesTheCachedEvaluation) {
    const StructureModel s = orv_test::mixed_rock_salt_structure();
    SwapEnergyCache cache = ss::create_swap_energy_cache(s, kRg, kChop);
    const CacheStats built = cache.stats;
    const Real total = ss::evaluate_total_with_incremental_update(cache, s);
    expect_stats(cache.stats, after_full_total(built));
    expect_rel(total, full_sum(s).total, 1e-12);
}

// --- reciprocal fallback -------------------------------------------------------------------

TEST(ReciprocalFallback, MatchesCachedPartAndLeavesCacheAlone) {
    const StructureModel s = orv_test::mixed_rock_salt_structure();
    SwapEnergyCache cache = primed_cache(s);
    const Real real = ss::evaluate_real_energy_from_cache(cache, s);
    const Real point = ss::evaluate_point_energy_from_cache(cache, s);
    const Energies before = energies_of(cache);
    const std::vector<Real> snapshot = cache.charge_snapshot;
    CacheStats want = cache.stats;

    Real total = 12345;
    const Real recip = ss::evaluate_recip_energy_via_fallback(cache, s, real, point, &total);
    want.full_evaluations += 1;
    want.recip_fallback_evaluations += 1;
    expect_stats(cache.stats, want);
    const orv::EwaldEnergy full = full_sum(s);
    EXPECT_EQ(total, full.total);
    EXPECT_NEAR(static_cast<double>(recip), static_cast<double>(cache.recip_energy), kDeltaTol);
    expect_same_energies(cache, before);
    EXPECT_EQ(cache.charge_snapshot, snapshot);

    const Real again = ss::evaluate_recip_energy_via_fallback(cache, s, real, point);
    EXPECT_EQ(again, recip);
    want.full_evaluations += 1;
    want.recip_fallback_evaluations += 1;
    expect_stats(cache.stats, want);
    expect_all_parts_current(cache, s);
}

class FallbackChopLevel : public ::testing::TestWithParam<Real> {};

// Two ions 5.6e-8 A apart count as coincident at chop level 6 and as a huge pair term at 8, so
// the cache and the fallback must both honour the chop level the cache was built with (the
// ready view itself always says 8).
TEST_P(FallbackChopLevel, UsesTheCachesChopLevel) {
    const Real chop = GetParam();
    StructureModel s = orv_test::rock_salt_structure();
    s.sites[4].x = 1e-8L; // the first Cl moves next to the Na at the origin
    s.sites[4].y = 0;
    const orv::EwaldEnergy full = full_sum(s, 1, chop);
    const orv::EwaldEnergy other = full_sum(s, 1, chop == 6 ? 8 : 6);
    ASSERT_GT(std::fabs(static_cast<double>(full.total - other.total)), 1e5);

    SwapEnergyCache cache = ss::create_swap_energy_cache(s, 1, chop);
    const Real cached = ss::evaluate_total_with_cache(cache, s);
    expect_rel(cached, full.total, 1e-12);
    Real total = 0;
    const Real recip = ss::evaluate_recip_energy_via_fallback(cache, s, cache.real_energy,
                                                              cache.point_energy, &total);
    EXPECT_EQ(total, full.total);
    expect_rel(recip, cache.recip_energy, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Levels, FallbackChopLevel, ::testing::Values(Real(6), Real(8)));

} // namespace
