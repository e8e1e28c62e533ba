#pragma once

// Checks shared by the energy cache tests: counters compared field by field, the counter moves
// of a full total and of an incremental change, fresh caches and full sums to compare with, and
// a mixed 64-site arrangement.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

#include "model/conversions.hpp"
#include "model/energy_cache.hpp"
#include "model/ewald.hpp"
#include "model/site_exchange.hpp"
#include "tests/cpp/fixtures.hpp"

namespace orv_test::cache {

using orv::Real;
using orv::StructureModel;
using orv::solve_steps::CacheStats;
using orv::solve_steps::SwapEnergyCache;
namespace ss = orv::solve_steps;

inline constexpr Real kChop = 8;
// With factor 1 the cubic test cells keep only the home cell; factor 2 adds the 26 neighbours,
// so the pair matrix gets self-image (diagonal) terms that the swap formulas must handle.
inline constexpr std::int32_t kRg = 2;

inline const char* const kSizeMessage =
    "structure atom count does not match SwapEnergyCache atom count";

inline void expect_stats(const CacheStats& got, const CacheStats& want) {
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
inline CacheStats after_full_total(CacheStats s) {
    s.real_cache_evaluations += 1;
    s.point_cache_evaluations += 1;
    s.recip_cache_evaluations += 1;
    s.recip_state_rebuilds += 1;
    return s;
}

inline CacheStats after_incremental_change(CacheStats s) {
    s.real_incremental_updates += 1;
    s.point_incremental_updates += 1;
    s.recip_incremental_updates += 1;
    return s;
}

struct Energies {
    Real real, point, recip;
};

inline Energies energies_of(const SwapEnergyCache& c) {
    return {c.real_energy, c.point_energy, c.recip_energy};
}

inline void expect_same_energies(const SwapEnergyCache& c, const Energies& e) {
    EXPECT_EQ(c.real_energy, e.real);
    EXPECT_EQ(c.point_energy, e.point);
    EXPECT_EQ(c.recip_energy, e.recip);
}

inline Real cached_sum(const SwapEnergyCache& c) {
    return (c.real_energy + c.point_energy) + c.recip_energy;
}

inline orv::EwaldEnergy full_sum(const StructureModel& s, std::int32_t rg = kRg,
                                 Real chop = kChop) {
    return orv::evaluate_ready_energy(ss::ready_view_from_structure(s, rg), rg, chop);
}

inline Real fresh_total(const StructureModel& s, std::int32_t rg = kRg) {
    SwapEnergyCache cache = ss::create_swap_energy_cache(s, rg, kChop);
    return ss::evaluate_total_with_cache(cache, s);
}

// A total cached for the structure, as the search and swap loops start.
inline SwapEnergyCache primed_cache(const StructureModel& s, std::int32_t rg = kRg) {
    SwapEnergyCache cache = ss::create_swap_energy_cache(s, rg, kChop);
    ss::evaluate_total_with_cache(cache, s);
    return cache;
}

// 64 sites: eight rock-salt cells with a mixed arrangement drawn from a fixed seed.
inline StructureModel mixed_64_sites(std::mt19937& rng) {
    orv::ReadyModel m = orv_test::rock_salt_model();
    m.supercell_expansion = {2, 2, 2};
    StructureModel s = ss::materialize_canonical_structure(m);
    std::uniform_int_distribution<int> pick(0, 2);
    const orv_test::Species cations[3] = {{"Na", 1}, {"Mg", 2}, {"Xc", 0}};
    const orv_test::Species anions[3] = {{"Cl", -1}, {"O", -2}, {"Xa", 0}};
    for (auto& site : s.sites) {
        const orv_test::Species& sp = site.oxidation > 0 ? cations[pick(rng)] : anions[pick(rng)];
        site.kind = sp.kind;
        site.oxidation = sp.oxidation;
    }
    return s;
}

// Sentinels in a copy's energies show whether a total is read from the cache: every part must
// be current for `s`, so the sentinels come back and nothing is rebuilt.
inline void expect_all_parts_current(const SwapEnergyCache& cache, const StructureModel& s) {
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

inline void expect_rel(Real got, Real want, Real rel) {
    const double tol = static_cast<double>(rel * std::max<Real>(std::fabs(want), 1));
    EXPECT_NEAR(static_cast<double>(got), static_cast<double>(want), tol);
}

// Deltas are compared absolutely: about 1e-12 of the totals (some hundred eV) they change.
inline constexpr double kDeltaTol = 1e-10;

using orv::solve_steps::exchange_sites;

inline void expect_runtime_error(const std::function<void()>& call, const std::string& message) {
    try {
        call();
        ADD_FAILURE() << "no exception, expected: " << message;
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
}

// A delta taken on a fresh cache first brings its parts up to date: it counts one rebuild and
// one difference evaluation and gives what it gives on a primed cache.
inline void expect_fresh_cache_delta(const StructureModel& s,
                                     const std::function<Real(SwapEnergyCache&)>& delta,
                                     Real want) {
    SwapEnergyCache fresh = ss::create_swap_energy_cache(s, kRg, kChop);
    CacheStats fresh_want = fresh.stats;
    EXPECT_NEAR(static_cast<double>(delta(fresh)), static_cast<double>(want), kDeltaTol);
    fresh_want.diff_evaluations = 1;
    fresh_want.recip_state_rebuilds = 1;
    expect_stats(fresh.stats, fresh_want);
}

} // namespace orv_test::cache
