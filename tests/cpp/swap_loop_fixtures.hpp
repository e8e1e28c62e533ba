#pragma once

// Arrangements and checks shared by the swap-loop tests.

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "model/conversions.hpp"
#include "model/ewald.hpp"
#include "model/site_exchange.hpp"
#include "search/swap_loops/swap_loop.hpp"
#include "tests/cpp/fixtures.hpp"

namespace swap_fixtures {

using orv::ReadyModel;
using orv::Real;
using orv::StructureModel;
using orv::solve_steps::SwapLoopResult;
namespace ss = orv::solve_steps;

inline orv::ReadyRecipe recipe(const char* from, Real oxidation,
                               std::vector<orv::RecipeModification> rows) {
    orv::ReadyRecipe r;
    r.from = from;
    r.oxidation = oxidation;
    r.random_pickup = 1;
    r.random_pickup_trial = 1;
    r.modifications = std::move(rows);
    return r;
}

inline Real full_total(const StructureModel& s, std::int32_t rg = 1, Real chop = 8) {
    return orv::evaluate_ready_energy(ss::ready_view_from_structure(s, rg), rg, chop).total;
}

// Energy of the last committed exchange, or the start when nothing was committed.
inline Real incremental_total(const SwapLoopResult& r) {
    return r.committed_swaps.empty() ? r.initial_total_energy
                                     : r.committed_swaps.back().energy_after;
}

inline std::uint32_t draw(std::mt19937& rng, std::uint32_t bound) {
    return rng() % bound;
}

inline Real unit(std::mt19937& rng) {
    return static_cast<Real>(rng() >> 8) / Real(1 << 24);
}

// Two rock-salt cells as one parent cell, every atom shifted off its ideal site so that no two
// exchanges are related by symmetry (no ties between candidates). A cation pool of Na, K (equal
// charges, different kinds) and Mg, an anion pool of Cl and O; neutral overall.
inline ReadyModel perturbed_ready(std::uint32_t seed) {
    std::mt19937 rng(seed);
    ReadyModel m;
    m.lattice = orv_test::cubic_lattice(orv_test::kRockSaltA);
    m.lattice.a = {2 * orv_test::kRockSaltA, 0, 0};
    m.output_prefix = "perturbed";
    for (int cell = 0; cell < 2; ++cell) {
        for (const auto* group :
             {&orv_test::rock_salt_cation_sites(), &orv_test::rock_salt_anion_sites()}) {
            const bool cation = group == &orv_test::rock_salt_cation_sites();
            for (const auto& p : *group) {
                const Real dx = (unit(rng) - 0.5L) * 0.02L;
                const Real dy = (unit(rng) - 0.5L) * 0.04L;
                const Real dz = (unit(rng) - 0.5L) * 0.04L;
                m.atoms.push_back({cation ? "Na" : "Cl", cation ? Real(1) : Real(-1),
                                   (p[0] + cell) / 2 + dx, p[1] + dy, p[2] + dz});
            }
        }
    }
    m.recipes = {recipe("Na", 1, {{"Mg", 2, 2}, {"K", 1, 2}}), recipe("Cl", -1, {{"O", -2, 2}})};
    return m;
}

// The canonical arrangement with kinds and charges shuffled inside each pool.
inline StructureModel shuffled_start(const ss::StructureWithPools& canonical, std::uint32_t seed) {
    std::mt19937 rng(seed * 7919u + 1);
    StructureModel s = canonical.structure;
    for (const auto& pool : canonical.pools) {
        for (std::size_t i = pool.size(); i > 1; --i) {
            ss::exchange_sites(s, pool[i - 1], pool[draw(rng, static_cast<std::uint32_t>(i))]);
        }
    }
    return s;
}

inline void expect_same_sites(const StructureModel& got, const StructureModel& want) {
    ASSERT_EQ(got.sites.size(), want.sites.size());
    for (std::size_t i = 0; i < want.sites.size(); ++i) {
        SCOPED_TRACE("site " + std::to_string(i));
        EXPECT_EQ(got.sites[i].kind, want.sites[i].kind);
        EXPECT_EQ(got.sites[i].oxidation, want.sites[i].oxidation);
        EXPECT_EQ(got.sites[i].x, want.sites[i].x);
        EXPECT_EQ(got.sites[i].y, want.sites[i].y);
        EXPECT_EQ(got.sites[i].z, want.sites[i].z);
    }
}

} // namespace swap_fixtures
