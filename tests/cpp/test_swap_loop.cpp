#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "model/conversions.hpp"
#include "model/ewald.hpp"
#include "search/swap_loop.hpp"
#include "tests/cpp/fixtures.hpp"

namespace {

using orv::ReadyModel;
using orv::Real;
using orv::StructureModel;
using orv::solve_steps::CacheStats;
using orv::solve_steps::SwapLoopOptions;
using orv::solve_steps::SwapLoopResult;
using orv::solve_steps::SwapRecord;
namespace ss = orv::solve_steps;

constexpr Real kCoulomb = 14.39964547058623L;
// A brute-force pair changes the energy by at least this much or counts as no change: equal
// charges give exactly 0 in the cache but a rounding residue in two full sums.
constexpr Real kNoChange = 1e-9L;

const char* const kModeMessage =
    "compute_swap_loop: mode must be 1 (best improvement) or 2 (first improvement)";
const char* const kSizeMessage = "compute_swap_loop: starting_sites size does not match the "
                                 "canonical supercell expansion of the input ReadyModel";
const char* const kOverrideLine = "[SWAP] using caller-provided starting_sites override";
const char* const kNoOpLine =
    "[SWAP] canonical state has no swappable recipe pools; loop is a no-op";
const char* const kMaxSwapLine = "[SWAP] reached max_swap; stopping";
const char* const kNoImprovementLine = "[SWAP] no improving swap in this round; stopping";

// Log numbers as a default text stream writes a double, independent of the code's own helper.
std::string g6(Real value) {
    std::ostringstream out;
    out << static_cast<double>(value);
    return out.str();
}

std::string round_line(const SwapRecord& r) {
    std::ostringstream out;
    out << "[SWAP] round=" << r.round << " recipe_index=" << r.recipe_index << " sites=("
        << r.site_a_supercell_index << "," << r.site_b_supercell_index << ") " << r.kind_a_before
        << "<->" << r.kind_b_before << " denrg=" << g6(r.denrg)
        << " e_after=" << g6(r.energy_after);
    return out.str();
}

std::string cache_line(const CacheStats& s) {
    std::ostringstream out;
    out << "[SWAP] cache diff_enabled=" << (s.diff_cache_enabled ? "true" : "false")
        << " full_evaluations=" << s.full_evaluations
        << " diff_evaluations=" << s.diff_evaluations
        << " real_incremental_updates=" << s.real_incremental_updates
        << " point_incremental_updates=" << s.point_incremental_updates
        << " recip_incremental_updates=" << s.recip_incremental_updates
        << " real_cache_evals=" << s.real_cache_evaluations
        << " point_cache_evals=" << s.point_cache_evaluations
        << " recip_cache_evals=" << s.recip_cache_evaluations;
    return out.str();
}

orv::ReadyRecipe recipe(const char* from, Real oxidation,
                        std::vector<orv::RecipeModification> rows) {
    orv::ReadyRecipe r;
    r.from = from;
    r.oxidation = oxidation;
    r.random_pickup = 1;
    r.random_pickup_trial = 1;
    r.modifications = std::move(rows);
    return r;
}

Real full_total(const StructureModel& s, std::int32_t rg = 1, Real chop = 8) {
    return orv::evaluate_ready_energy(ss::ready_view_from_structure(s, rg), rg, chop).total;
}

void exchange(StructureModel& s, std::uint64_t a, std::uint64_t b) {
    std::swap(s.sites[a].kind, s.sites[b].kind);
    std::swap(s.sites[a].oxidation, s.sites[b].oxidation);
}

// Energy of the last committed exchange, or the start when nothing was committed.
Real incremental_total(const SwapLoopResult& r) {
    return r.committed_swaps.empty() ? r.initial_total_energy
                                     : r.committed_swaps.back().energy_after;
}

// Rock salt doubled along a (16 sites) with Mg2+ on two neighbouring cation sites and O2- on two
// neighbouring anion sites in the canonical arrangement: both pools have improving exchanges.
ReadyModel clustered_ready() {
    ReadyModel m = orv_test::rock_salt_model();
    m.supercell_expansion = {2, 1, 1};
    m.recipes = {recipe("Na", 1, {{"Mg", 2, 2}}), recipe("Cl", -1, {{"O", -2, 2}})};
    return m;
}

std::uint32_t draw(std::mt19937& rng, std::uint32_t bound) { return rng() % bound; }

Real unit(std::mt19937& rng) { return static_cast<Real>(rng() >> 8) / Real(1 << 24); }

// Two rock-salt cells as one parent cell, every atom shifted off its ideal site so that no two
// exchanges are related by symmetry (no ties between candidates). A cation pool of Na, K (equal
// charges, different kinds) and Mg, an anion pool of Cl and O; neutral overall.
ReadyModel perturbed_ready(std::uint32_t seed) {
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
StructureModel shuffled_start(const ss::StructureWithPools& canonical, std::uint32_t seed) {
    std::mt19937 rng(seed * 7919u + 1);
    StructureModel s = canonical.structure;
    for (const auto& pool : canonical.pools) {
        for (std::size_t i = pool.size(); i > 1; --i) {
            exchange(s, pool[i - 1], pool[draw(rng, static_cast<std::uint32_t>(i))]);
        }
    }
    return s;
}

// The loop re-done by brute force: every candidate priced as the difference of two full Ewald
// sums, nothing shared with the cache.
struct ReferenceRun {
    std::vector<SwapRecord> swaps;
    std::int32_t swap_count = 0;
};

ReferenceRun reference_loop(StructureModel s, const std::vector<std::vector<std::uint64_t>>& pools,
                            std::int32_t mode, std::int32_t max_swap, std::int32_t rg,
                            Real chop) {
    ReferenceRun run;
    Real energy = full_total(s, rg, chop);
    while (max_swap <= 0 || run.swap_count < max_swap) {
        bool committed = false;
        for (std::size_t e = 0; e < pools.size(); ++e) {
            const auto& pool = pools[e];
            bool chosen = false;
            std::uint64_t a = 0, b = 0;
            Real best = -kNoChange;
            for (std::size_t i = 0; i < pool.size() && !(chosen && mode == 2); ++i) {
                for (std::size_t j = i + 1; j < pool.size(); ++j) {
                    if (s.sites[pool[i]].kind == s.sites[pool[j]].kind) {
                        continue;
                    }
                    StructureModel t = s;
                    exchange(t, pool[i], pool[j]);
                    const Real d = full_total(t, rg, chop) - energy;
                    if (d < best) {
                        chosen = true;
                        best = d;
                        a = pool[i];
                        b = pool[j];
                        if (mode == 2) {
                            break;
                        }
                    }
                }
            }
            if (chosen) {
                SwapRecord r;
                r.round = run.swap_count + 1;
                r.recipe_index = static_cast<std::int32_t>(e);
                r.site_a_supercell_index = a;
                r.site_b_supercell_index = b;
                r.kind_a_before = s.sites[a].kind;
                r.kind_b_before = s.sites[b].kind;
                r.denrg = best;
                exchange(s, a, b);
                energy = full_total(s, rg, chop);
                r.energy_after = energy;
                run.swaps.push_back(r);
                committed = true;
            }
        }
        if (!committed) {
            break;
        }
        ++run.swap_count;
    }
    return run;
}

void expect_same_sites(const StructureModel& got, const StructureModel& want) {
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

// Counts its calls and cancels from the `cancel_at`-th call on (never when 0).
struct CancelProbe {
    int calls = 0;
    int cancel_at = 0;
    std::function<bool()> callback() {
        return [this] { return ++calls == cancel_at || (cancel_at > 0 && calls > cancel_at); };
    }
};

// ---------------------------------------------------------------------------------------------
// Failures before any work.

class SwapLoopBadMode : public ::testing::TestWithParam<std::int32_t> {};

TEST_P(SwapLoopBadMode, RejectedBeforeAnythingElse) {
    SwapLoopOptions options;
    options.mode = static_cast<ss::SwapLoopMode>(GetParam());
    // Both of these would fail or be called later: the mode check must come first.
    options.starting_sites.resize(1);
    CancelProbe probe;
    options.cancel_callback = probe.callback();
    try {
        ss::compute_swap_loop(clustered_ready(), options);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), kModeMessage);
    }
    EXPECT_EQ(probe.calls, 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, SwapLoopBadMode, ::testing::Values(0, 3, -1, INT32_MIN));

class SwapLoopStartingSitesSize : public ::testing::TestWithParam<int> {};

TEST_P(SwapLoopStartingSitesSize, OffByOneIsRejectedBeforeAnyRound) {
    const ReadyModel model = clustered_ready();
    SwapLoopOptions options;
    const StructureModel canonical = ss::materialize_canonical_structure(model);
    options.starting_sites = canonical.sites;
    if (GetParam() < 0) {
        options.starting_sites.pop_back();
    } else {
        options.starting_sites.push_back(canonical.sites.front());
    }
    CancelProbe probe;
    options.cancel_callback = probe.callback();
    try {
        ss::compute_swap_loop(model, options);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), kSizeMessage);
    }
    EXPECT_EQ(probe.calls, 0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, SwapLoopStartingSitesSize, ::testing::Values(-1, 1));

TEST(SwapLoopStartingSites, OverrideTakesKindAndChargeButNotCoordinates) {
    const ReadyModel model = clustered_ready();
    const StructureModel canonical = ss::materialize_canonical_structure(model);
    // Mg moves from site 1 to site 9, O from site 5 to site 13; coordinates given are nonsense.
    StructureModel start = canonical;
    exchange(start, 1, 9);
    exchange(start, 5, 13);
    SwapLoopOptions options;
    options.max_swap = 1;
    options.starting_sites = start.sites;
    for (auto& site : options.starting_sites) {
        site.x = site.y = site.z = 0.123L;
    }
    const SwapLoopResult r = ss::compute_swap_loop(model, options);

    ASSERT_GE(r.log.size(), 2u);
    EXPECT_EQ(r.log[0], kOverrideLine);
    EXPECT_EQ(r.log[1], "[SWAP] mode=1 max_swap=1 initial_total_e=" + g6(r.initial_total_energy));
    EXPECT_NEAR(static_cast<double>(r.initial_total_energy),
                static_cast<double>(full_total(start)), 1e-9);
    EXPECT_EQ(r.final_structure.title, canonical.title);
    EXPECT_EQ(r.final_structure.lattice.a, canonical.lattice.a);
    for (std::size_t i = 0; i < canonical.sites.size(); ++i) {
        EXPECT_EQ(r.final_structure.sites[i].x, canonical.sites[i].x);
        EXPECT_EQ(r.final_structure.sites[i].y, canonical.sites[i].y);
        EXPECT_EQ(r.final_structure.sites[i].z, canonical.sites[i].z);
    }
}

// ---------------------------------------------------------------------------------------------
// The no-op case.

ReadyModel rock_salt_without_recipes() { return orv_test::rock_salt_model(); }

ReadyModel empty_with_recipe() {
    ReadyModel m = orv_test::rock_salt_model();
    m.atoms.clear();
    m.recipes = {recipe("Na", 1, {{"Mg", 2, 1}})};
    return m;
}

// Rock salt with every charge doubled: by the square law four times the Madelung energy.
std::vector<orv::StructureSite> doubled_rock_salt_sites() {
    StructureModel s = orv_test::rock_salt_structure();
    for (auto& site : s.sites) {
        site.kind += "2";
        site.oxidation *= 2;
    }
    return s.sites;
}

struct NoOpCase {
    std::string name;
    ReadyModel (*model)();
    std::vector<orv::StructureSite> (*starting_sites)();
    Real madelung_multiple; // expected total in units of the rock-salt Madelung energy
};

class SwapLoopNoOp : public ::testing::TestWithParam<NoOpCase> {};

TEST_P(SwapLoopNoOp, CachedTotalOnlyAndOneLine) {
    const NoOpCase& c = GetParam();
    SwapLoopOptions options;
    // Factor 4 settles the rock-salt sum far below the precision of the Madelung constant.
    options.rg_find_factor = 4;
    if (c.starting_sites != nullptr) {
        options.starting_sites = c.starting_sites();
    }
    CancelProbe probe;
    options.cancel_callback = probe.callback();
    const SwapLoopResult r = ss::compute_swap_loop(c.model(), options);

    // Textbook Madelung constant of rock salt: four ion pairs at r0 = a / 2.
    const Real madelung_energy = -4 * 1.747565L * kCoulomb / (orv_test::kRockSaltA / 2);
    const Real want = c.madelung_multiple * madelung_energy;
    EXPECT_NEAR(static_cast<double>(r.initial_total_energy), static_cast<double>(want),
                1e-6 * std::fabs(static_cast<double>(want)));
    EXPECT_EQ(r.final_total_energy, r.initial_total_energy);
    EXPECT_EQ(r.de_min_swap, 0);
    EXPECT_EQ(r.swap_count, 0);
    EXPECT_TRUE(r.stopped_by_no_improvement);
    EXPECT_FALSE(r.stopped_by_max_swap);
    EXPECT_TRUE(r.committed_swaps.empty());
    EXPECT_EQ(probe.calls, 0);
    std::vector<std::string> log;
    if (c.starting_sites != nullptr) {
        log.emplace_back(kOverrideLine);
    }
    log.emplace_back(kNoOpLine);
    EXPECT_EQ(r.log, log);

    const CacheStats& s = r.cache_stats;
    EXPECT_EQ(s.real_cache_evaluations, 1);
    EXPECT_EQ(s.point_cache_evaluations, 1);
    EXPECT_EQ(s.recip_cache_evaluations, 1);
    EXPECT_EQ(s.recip_state_rebuilds, 1);
    EXPECT_EQ(s.full_evaluations, 0);
    EXPECT_EQ(s.diff_evaluations, 0);
    EXPECT_EQ(s.real_incremental_updates + s.point_incremental_updates +
                  s.recip_incremental_updates + s.recip_fallback_evaluations,
              0);
    EXPECT_TRUE(s.diff_cache_enabled);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SwapLoopNoOp,
    ::testing::Values(NoOpCase{"no_recipes", rock_salt_without_recipes, nullptr, 1},
                      NoOpCase{"no_recipes_override", rock_salt_without_recipes,
                               doubled_rock_salt_sites, 4},
                      NoOpCase{"no_sites", empty_with_recipe, nullptr, 0}),
    orv_test::ByName{});

TEST(SwapLoopNoOpEmpty, FinalStructureIsTheEmptyCanonicalCell) {
    const SwapLoopResult r = ss::compute_swap_loop(empty_with_recipe(), {});
    EXPECT_TRUE(r.final_structure.sites.empty());
    EXPECT_EQ(r.final_structure.title, "NaCl::canonical");
    EXPECT_EQ(r.cache_stats.real_pair_terms, 0);
    EXPECT_EQ(r.cache_stats.recip_kpoint_terms, 0);
}

// ---------------------------------------------------------------------------------------------
// Rounds that commit nothing.

ReadyModel single_site_pools() {
    ReadyModel m = orv_test::rock_salt_model();
    m.atoms[0].kind = "K";
    m.atoms[4].kind = "F";
    m.recipes = {recipe("K", 1, {{"Rb", 1, 1}}), recipe("F", -1, {})};
    return m;
}

ReadyModel one_kind_pool() {
    ReadyModel m = orv_test::rock_salt_model();
    m.recipes = {recipe("Na", 1, {})};
    return m;
}

ReadyModel equal_charges_pool() {
    ReadyModel m = orv_test::rock_salt_model();
    m.supercell_expansion = {2, 1, 1};
    m.recipes = {recipe("Na", 1, {{"K", 1, 2}})};
    return m;
}

struct QuietCase {
    std::string name;
    ReadyModel (*model)();
    int cancel_calls;     // round start, plus one per position of every pool of two or more
    int diff_evaluations; // real and reciprocal delta of every pair of different kinds
};

class SwapLoopQuiet : public ::testing::TestWithParam<QuietCase> {};

TEST_P(SwapLoopQuiet, OneRoundThenNoImprovement) {
    const QuietCase& c = GetParam();
    const ReadyModel model = c.model();
    CancelProbe probe;
    SwapLoopOptions options;
    options.cancel_callback = probe.callback();
    const SwapLoopResult r = ss::compute_swap_loop(model, options);

    EXPECT_EQ(r.swap_count, 0);
    EXPECT_TRUE(r.committed_swaps.empty());
    EXPECT_TRUE(r.stopped_by_no_improvement);
    EXPECT_FALSE(r.stopped_by_max_swap);
    EXPECT_EQ(probe.calls, c.cancel_calls);
    EXPECT_EQ(r.cache_stats.diff_evaluations, c.diff_evaluations);
    expect_same_sites(r.final_structure, ss::materialize_canonical_structure(model));
    ASSERT_EQ(r.log.size(), 4u);
    EXPECT_EQ(r.log[0],
              "[SWAP] mode=1 max_swap=100 initial_total_e=" + g6(r.initial_total_energy));
    EXPECT_EQ(r.log[1], kNoImprovementLine);
    EXPECT_EQ(r.log[2].rfind("[SWAP] verify rg=1 chop=8 incremental=", 0), 0u) << r.log[2];
    EXPECT_EQ(r.log[3], cache_line(r.cache_stats));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SwapLoopQuiet,
    ::testing::Values(QuietCase{"single_site_pools", single_site_pools, 1, 0},
                      QuietCase{"one_kind_pool", one_kind_pool, 1 + 4, 0},
                      // Two K among eight cation sites: 2 * 6 pairs of Na and K.
                      QuietCase{"equal_charges", equal_charges_pool, 1 + 8, 2 * 2 * 6}),
    orv_test::ByName{});

// ---------------------------------------------------------------------------------------------
// Rounds, limits and the closing lines.

TEST(SwapLoopRounds, MaxSwapOneCommitsOneRoundAcrossBothPools) {
    const ReadyModel model = perturbed_ready(4);
    const StructureModel start =
        shuffled_start(ss::materialize_canonical_structure_with_pools(model), 4);
    CancelProbe probe;
    SwapLoopOptions options;
    options.max_swap = 1;
    options.starting_sites = start.sites;
    options.cancel_callback = probe.callback();
    const SwapLoopResult r = ss::compute_swap_loop(model, options);

    EXPECT_EQ(r.swap_count, 1);
    EXPECT_TRUE(r.stopped_by_max_swap);
    EXPECT_FALSE(r.stopped_by_no_improvement);
    ASSERT_EQ(r.committed_swaps.size(), 2u);
    for (std::int32_t e = 0; e < 2; ++e) {
        const SwapRecord& c = r.committed_swaps[e];
        EXPECT_EQ(c.round, 1);
        EXPECT_EQ(c.recipe_index, e);
        EXPECT_LT(c.denrg, 0);
        EXPECT_EQ(c.kind_a_before, start.sites[c.site_a_supercell_index].kind);
        EXPECT_EQ(c.kind_b_before, start.sites[c.site_b_supercell_index].kind);
    }
    EXPECT_EQ(r.committed_swaps[1].energy_after,
              r.committed_swaps[0].energy_after + r.committed_swaps[1].denrg);
    // Round 1: its start and the eight positions of each pool; round 2: its start only.
    EXPECT_EQ(probe.calls, 1 + 8 + 8 + 1);
    ASSERT_EQ(r.log.size(), 7u);
    EXPECT_EQ(r.log[2], round_line(r.committed_swaps[0]));
    EXPECT_EQ(r.log[3], round_line(r.committed_swaps[1]));
    EXPECT_EQ(r.log[4], kMaxSwapLine);
}

TEST(SwapLoopRounds, VerifyLineAndEnergiesComeFromOneFullSum) {
    SwapLoopOptions options;
    options.rg_find_factor = 2;
    options.chop_level = 7.5L;
    const SwapLoopResult r = ss::compute_swap_loop(clustered_ready(), options);

    ASSERT_FALSE(r.committed_swaps.empty());
    const Real e = incremental_total(r);
    const Real f = full_total(r.final_structure, 2, 7.5L);
    EXPECT_EQ(r.final_total_energy, f);
    EXPECT_EQ(r.de_min_swap, f - r.initial_total_energy);
    ASSERT_GE(r.log.size(), 2u);
    EXPECT_EQ(r.log[r.log.size() - 2], "[SWAP] verify rg=2 chop=7.5 incremental=" + g6(e) +
                                           " full_ewald=" + g6(f) + " drift=" + g6(e - f));
    EXPECT_EQ(r.log.back(), cache_line(r.cache_stats));
    // The rounds price by deltas only; the verifying sum is not one of the cache's.
    EXPECT_EQ(r.cache_stats.full_evaluations, 0);
    EXPECT_EQ(r.cache_stats.recip_state_rebuilds, 1);
    EXPECT_EQ(r.cache_stats.recip_incremental_updates,
              static_cast<std::int32_t>(r.committed_swaps.size()));
}

class SwapLoopUnlimited : public ::testing::TestWithParam<std::int32_t> {};

TEST_P(SwapLoopUnlimited, RunsUntilARoundCommitsNothing) {
    const ReadyModel model = perturbed_ready(3);
    SwapLoopOptions options;
    options.starting_sites =
        shuffled_start(ss::materialize_canonical_structure_with_pools(model), 3).sites;
    options.max_swap = 1000;
    const SwapLoopResult reference = ss::compute_swap_loop(model, options);
    ASSERT_GE(reference.swap_count, 2);

    options.max_swap = GetParam();
    const SwapLoopResult r = ss::compute_swap_loop(model, options);
    EXPECT_EQ(r.swap_count, reference.swap_count);
    EXPECT_EQ(r.committed_swaps.size(), reference.committed_swaps.size());
    EXPECT_TRUE(r.stopped_by_no_improvement);
    EXPECT_FALSE(r.stopped_by_max_swap);
    EXPECT_EQ(r.log[1].rfind("[SWAP] mode=1 max_swap=" + std::to_string(GetParam()) + " ", 0),
              0u);
}

INSTANTIATE_TEST_SUITE_P(Limits, SwapLoopUnlimited, ::testing::Values(0, -1));

TEST(SwapLoopModes, FirstImprovementTakesTheFirstQualifyingPairBestTakesTheLowest) {
    const ReadyModel model = perturbed_ready(4);
    const ss::StructureWithPools canonical = ss::materialize_canonical_structure_with_pools(model);
    const StructureModel start = shuffled_start(canonical, 4);
    const Real e0 = full_total(start);

    // Every pair of the cation pool in scan order, priced by two full sums.
    struct Pair {
        std::uint64_t a, b;
        Real d;
    };
    std::vector<Pair> pairs;
    const auto& pool = canonical.pools[0];
    for (std::size_t i = 0; i < pool.size(); ++i) {
        for (std::size_t j = i + 1; j < pool.size(); ++j) {
            if (start.sites[pool[i]].kind != start.sites[pool[j]].kind) {
                StructureModel t = start;
                exchange(t, pool[i], pool[j]);
                pairs.push_back({pool[i], pool[j], full_total(t) - e0});
            }
        }
    }
    const Pair* first = nullptr;
    const Pair* lowest = &pairs.front();
    for (const Pair& p : pairs) {
        if (first == nullptr && p.d < -kNoChange) {
            first = &p;
        }
        if (p.d < lowest->d) {
            lowest = &p;
        }
    }
    // The fixture must separate the two modes, with no near tie for the lowest.
    ASSERT_NE(first, nullptr);
    ASSERT_GT(first->d - lowest->d, 1e-6L);
    for (const Pair& p : pairs) {
        ASSERT_TRUE(&p == lowest || p.d - lowest->d > 1e-6L);
    }

    for (std::int32_t mode : {1, 2}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        SwapLoopOptions options;
        options.mode = static_cast<ss::SwapLoopMode>(mode);
        options.max_swap = 1;
        options.starting_sites = start.sites;
        const SwapLoopResult r = ss::compute_swap_loop(model, options);
        ASSERT_FALSE(r.committed_swaps.empty());
        const SwapRecord& c = r.committed_swaps.front();
        const Pair& want = mode == 1 ? *lowest : *first;
        EXPECT_EQ(c.recipe_index, 0);
        EXPECT_EQ(c.site_a_supercell_index, want.a);
        EXPECT_EQ(c.site_b_supercell_index, want.b);
        EXPECT_NEAR(static_cast<double>(c.denrg), static_cast<double>(want.d), 1e-9);
    }
}

// ---------------------------------------------------------------------------------------------
// Cancellation.

struct CancelCase {
    std::string name;
    int cancel_at;
};

class SwapLoopCancel : public ::testing::TestWithParam<CancelCase> {};

TEST_P(SwapLoopCancel, FailsAtTheCheckPoint) {
    CancelProbe probe;
    probe.cancel_at = GetParam().cancel_at;
    SwapLoopOptions options;
    options.cancel_callback = probe.callback();
    try {
        ss::compute_swap_loop(clustered_ready(), options);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "swap loop cancelled");
    }
    EXPECT_EQ(probe.calls, GetParam().cancel_at);
}

INSTANTIATE_TEST_SUITE_P(Points, SwapLoopCancel,
                         ::testing::Values(CancelCase{"before_any_round", 1},
                                           CancelCase{"first_pool_position", 2},
                                           CancelCase{"second_pool_last_position", 17},
                                           CancelCase{"second_round", 18}),
                         orv_test::ByName{});

TEST(SwapLoopCancelThrow, CallbackExceptionPassesThrough) {
    struct Stop {};
    SwapLoopOptions options;
    options.cancel_callback = []() -> bool { throw Stop{}; };
    EXPECT_THROW(ss::compute_swap_loop(clustered_ready(), options), Stop);
}

// ---------------------------------------------------------------------------------------------
// Properties on shuffled, symmetry-free arrangements, checked against the brute-force loop.

struct RandomCase {
    std::string name;
    std::uint32_t seed;
    std::int32_t mode;
    std::int32_t rg;
    Real chop;
};

class SwapLoopRandom : public ::testing::TestWithParam<RandomCase> {};

TEST_P(SwapLoopRandom, MatchesBruteForceAndReplays) {
    const RandomCase& c = GetParam();
    const ReadyModel model = perturbed_ready(c.seed);
    const ss::StructureWithPools canonical = ss::materialize_canonical_structure_with_pools(model);
    const StructureModel start = shuffled_start(canonical, c.seed);
    SwapLoopOptions options;
    options.mode = static_cast<ss::SwapLoopMode>(c.mode);
    options.max_swap = 0;
    options.rg_find_factor = c.rg;
    options.chop_level = c.chop;
    options.starting_sites = start.sites;
    const SwapLoopResult r = ss::compute_swap_loop(model, options);
    const ReferenceRun ref = reference_loop(start, canonical.pools, c.mode, 0, c.rg, c.chop);

    ASSERT_EQ(r.committed_swaps.size(), ref.swaps.size());
    EXPECT_EQ(r.swap_count, ref.swap_count);
    EXPECT_TRUE(r.stopped_by_no_improvement);
    EXPECT_NEAR(static_cast<double>(r.initial_total_energy),
                static_cast<double>(full_total(start, c.rg, c.chop)), 1e-9);

    StructureModel replay = start;
    for (std::size_t k = 0; k < ref.swaps.size(); ++k) {
        SCOPED_TRACE("swap " + std::to_string(k));
        const SwapRecord& got = r.committed_swaps[k];
        const SwapRecord& want = ref.swaps[k];
        EXPECT_EQ(got.round, want.round);
        EXPECT_EQ(got.recipe_index, want.recipe_index);
        EXPECT_EQ(got.site_a_supercell_index, want.site_a_supercell_index);
        EXPECT_EQ(got.site_b_supercell_index, want.site_b_supercell_index);
        EXPECT_LT(got.site_a_supercell_index, got.site_b_supercell_index);
        EXPECT_EQ(got.kind_a_before, replay.sites[got.site_a_supercell_index].kind);
        EXPECT_EQ(got.kind_b_before, replay.sites[got.site_b_supercell_index].kind);
        EXPECT_NE(got.kind_a_before, got.kind_b_before);
        // Each predicted change is the difference of two full Ewald sums.
        EXPECT_NEAR(static_cast<double>(got.denrg), static_cast<double>(want.denrg), 1e-9);
        EXPECT_NEAR(static_cast<double>(got.energy_after), static_cast<double>(want.energy_after),
                    1e-8);
        exchange(replay, got.site_a_supercell_index, got.site_b_supercell_index);
    }
    expect_same_sites(r.final_structure, replay);

    const Real drift = incremental_total(r) - r.final_total_energy;
    EXPECT_LT(std::fabs(static_cast<double>(drift)), 1e-8);
    EXPECT_LE(r.final_total_energy, r.initial_total_energy + std::fabs(drift));
    EXPECT_EQ(r.final_total_energy, full_total(r.final_structure, c.rg, c.chop));
    EXPECT_EQ(r.de_min_swap, r.final_total_energy - r.initial_total_energy);
    // Override, mode, one line per exchange, stop, verify, cache.
    EXPECT_EQ(r.log.size(), r.committed_swaps.size() + 5);
}

INSTANTIATE_TEST_SUITE_P(Seeds, SwapLoopRandom,
                         ::testing::Values(RandomCase{"seed1_best", 1, 1, 1, 8},
                                           RandomCase{"seed1_first", 1, 2, 1, 8},
                                           RandomCase{"seed2_best", 2, 1, 1, 8},
                                           RandomCase{"seed2_first", 2, 2, 1, 8},
                                           RandomCase{"seed3_best", 3, 1, 1, 8},
                                           RandomCase{"seed3_first", 3, 2, 1, 8},
                                           RandomCase{"seed4_best", 4, 1, 1, 8},
                                           RandomCase{"seed5_first", 5, 2, 1, 8},
                                           RandomCase{"seed6_best_rg2", 6, 1, 2, 7},
                                           RandomCase{"seed7_first_rg2", 7, 2, 2, 8},
                                           RandomCase{"seed12_best", 12, 1, 1, 8},
                                           RandomCase{"seed12_first", 12, 2, 1, 8}),
                         orv_test::ByName{});

} // namespace
