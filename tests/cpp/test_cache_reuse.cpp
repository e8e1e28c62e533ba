// A search prices its reference energy in the pass that builds its cache, and its swap stage
// takes that cache over instead of building another. Both must give what the separate steps
// give, bit for bit: the full Ewald sum, and a swap loop on a freshly built cache.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "model/conversions.hpp"
#include "model/energy_cache.hpp"
#include "model/ewald.hpp"
#include "model/text_format.hpp"
#include "search/driver/solve.hpp"
#include "search/swap_loops/swap_loop.hpp"
#include "tests/cpp/cache_fixtures.hpp"
#include "tests/cpp/swap_loop_fixtures.hpp"

namespace {

using orv::Real;
using orv::StructureModel;
namespace ss = orv::solve_steps;

// Parameters of one comparison. The reference charges are matched to sites by index, so the list
// must be as long as structure.sites, and rg goes to both sides of a comparison, since exact
// equality makes sense for one factor at a time.
struct ReferenceCase {
    const char* name;
    StructureModel structure; // the sites the cache is built on, with their own charges
    std::vector<Real> reference;
    std::int32_t rg;
};

// googletest finds this through argument-dependent lookup and prints the name in failure messages
// instead of the object's raw bytes.
void PrintTo(const ReferenceCase& c, std::ostream* os) {
    *os << c.name;
}

// A skewed cell: every ion off its ideal site, charges of both signs and a neutral one.
StructureModel triclinic() {
    StructureModel s;
    s.lattice.a = {6.1L, 0, 0};
    s.lattice.b = {1.3L, 5.7L, 0};
    s.lattice.c = {-0.8L, 1.1L, 6.4L};
    // The charges add up to zero, so the cell as a whole is neutral: 2 - 1 + 1 - 2 + 0 + 1 - 1 + 3
    // - 2 - 1 = 0. The length of this list also sets the number of sites.
    const Real charges[] = {2, -1, 1, -2, 0, 1, -1, 3, -2, -1};
    // The standard fixes the output of mt19937 for a given seed, so the sites come out the same on
    // each run and platform.
    std::mt19937 rng(7);
    for (std::size_t i = 0; i < std::size(charges); ++i) {
        // Coordinates lie in [0, 1) in steps of 0.00001; a draw of 1234567, for example, becomes
        // 34567 / 100000 = 0.34567.
        const auto u = [&] { return static_cast<Real>(rng() % 100000) / 100000; };
        // Items in braces are evaluated from left to right, so x, y and z take three successive
        // draws in that order.
        s.sites.push_back({"X" + std::to_string(i), u(), u(), u(), charges[i]});
    }
    return s;
}

std::vector<Real> charges_of(const StructureModel& s) {
    std::vector<Real> q;
    for (const auto& site : s.sites) {
        q.push_back(site.oxidation);
    }
    return q;
}

std::vector<ReferenceCase> reference_cases() {
    orv::ReadyModel rock = orv_test::rock_salt_model();
    rock.supercell_expansion = {2, 2, 2};
    const StructureModel rock64 = ss::materialize_canonical_structure(rock);
    std::vector<Real> doped = charges_of(rock64);
    doped[3] = 2; // the structure the cache is built on differs from the reference
    doped[40] = -2;
    std::vector<ReferenceCase> cases;
    for (std::int32_t rg : {1, 2, 3}) {
        cases.push_back({"RockSalt64", rock64, charges_of(rock64), rg});
    }
    // The mirror image of the doped reference: the cache's own sites carry the changed charges and
    // the reference keeps the plain ones. Pricing the reference with the site charges by mistake
    // would show here.
    StructureModel built = rock64;
    built.sites[5].oxidation = 2;
    built.sites[33].oxidation = -2;
    cases.push_back({"RockSalt64OtherCharges", built, charges_of(rock64), 2});
    cases.push_back({"RockSalt64DopedReference", rock64, doped, 2});
    const StructureModel skew = triclinic();
    // Reversing moves the charges to other sites but keeps their sum at zero. Site 0 goes from 2
    // to -1, and site 4, neutral in the structure, gets 1 while site 5 drops to 0, so a pass that
    // skipped sites by the structure's charges would miss a term.
    std::vector<Real> reversed = charges_of(skew);
    std::reverse(reversed.begin(), reversed.end());
    for (std::int32_t rg : {1, 2, 3}) {
        cases.push_back({"Triclinic", skew, reversed, rg});
    }
    return cases;
}

class BuildWithReference : public ::testing::TestWithParam<ReferenceCase> {};

// The reference is the full sum of the reference charges on the structure's sites.
TEST_P(BuildWithReference, ReferenceIsTheFullSumBitForBit) {
    const ReferenceCase& c = GetParam();
    // Lattice and positions stay and the charges alone are replaced, which gives the plain
    // evaluator the same problem that the cache build receives as a structure plus a charge list.
    StructureModel charged = c.structure;
    for (std::size_t i = 0; i < charged.sites.size(); ++i) {
        charged.sites[i].oxidation = c.reference[i];
    }
    const orv::EwaldEnergy want =
        orv::evaluate_ready_energy(ss::ready_view_from_structure(charged, c.rg), c.rg, 8.0L);
    orv::EwaldEnergy got;
    ss::create_swap_energy_cache(c.structure, c.rg, 8.0L, c.reference, got);
    EXPECT_EQ(got.rg_find_factor, want.rg_find_factor);
    EXPECT_EQ(got.n_sites, want.n_sites);
    // Exact equality, not a tolerance, so a change in the order of summation that alters the
    // rounding fails here. Comparing the parts as well as the total catches errors that cancel in
    // the sum.
    EXPECT_EQ(got.real, want.real);
    EXPECT_EQ(got.point, want.point);
    EXPECT_EQ(got.recip, want.recip);
    EXPECT_EQ(got.total, want.total);
}

// The cache built alongside is the plain build's.
TEST_P(BuildWithReference, CacheIsThePlainBuild) {
    const ReferenceCase& c = GetParam();
    orv::EwaldEnergy reference;
    const ss::SwapEnergyCache got =
        ss::create_swap_energy_cache(c.structure, c.rg, 8.0L, c.reference, reference);
    const ss::SwapEnergyCache want = ss::create_swap_energy_cache(c.structure, c.rg, 8.0L);
    EXPECT_EQ(got.n_sites, want.n_sites);
    EXPECT_EQ(got.point_prefactor, want.point_prefactor);
    EXPECT_EQ(got.real_pair_matrix, want.real_pair_matrix);
    EXPECT_EQ(got.recip_coefficients, want.recip_coefficients);
    EXPECT_EQ(got.recip_cos, want.recip_cos);
    EXPECT_EQ(got.recip_sin, want.recip_sin);
    // Pricing the reference must not prime the cache: with no snapshot and no valid flag, a later
    // evaluation cannot take the reference charges for the cache's current state.
    EXPECT_TRUE(got.charge_snapshot.empty());
    EXPECT_FALSE(got.real_valid || got.point_valid || got.recip_valid);
    orv_test::cache::expect_stats(got.stats, want.stats);
}

INSTANTIATE_TEST_SUITE_P(Structures, BuildWithReference, ::testing::ValuesIn(reference_cases()),
                         [](const auto& param_info) {
                             // googletest needs unique test names, and the index provides that
                             // whatever the name and rg are. The first case becomes
                             // RockSalt64Rg1_0 and the first triclinic one TriclinicRg1_5.
                             return std::string(param_info.param.name) + "Rg" +
                                    std::to_string(param_info.param.rg) + "_" +
                                    std::to_string(param_info.index);
                         });

// A plain TEST can share the fixture's name because the parameterised tests are registered under
// the prefix Structures/.
TEST(BuildWithReference, ChargesOfAnotherCountAreRefused) {
    const StructureModel s = orv_test::rock_salt_structure();
    orv::EwaldEnergy reference;
    // Parentheses matter here: they ask for size - 1 copies of 1, one charge too few, where braces
    // would list two elements.
    const std::vector<Real> short_list(s.sites.size() - 1, 1);
    EXPECT_THROW(ss::create_swap_energy_cache(s, 1, 8.0L, short_list, reference),
                 std::runtime_error);
}

// Puts a cache through what a search does to it: totals, an incremental walk and commits.
void use(ss::SwapEnergyCache& cache, StructureModel s, std::uint32_t seed) {
    std::mt19937 rng(seed);
    // The full total comes first, so the incremental calls below start from a cache that already
    // holds the state of a structure.
    ss::evaluate_total_with_cache(cache, s);
    for (int t = 0; t < 30; ++t) {
        // The two draws may name the same site or two sites of equal charge. The walk then
        // includes updates in which no charge changed.
        const auto a = rng() % s.sites.size();
        const auto b = rng() % s.sites.size();
        std::swap(s.sites[a].oxidation, s.sites[b].oxidation);
        ss::evaluate_total_with_incremental_update(cache, s);
    }
    // Swap prices over every pair, latest sites first: whatever a cache keeps from pricing them
    // is kept in another order than a loop on a fresh cache would make it.
    for (std::size_t a = s.sites.size(); a-- > 0;) {
        for (std::size_t b = 0; b < a; ++b) {
            ss::evaluate_swap_real_delta_from_cache(cache, s, a, b);
            ss::evaluate_swap_recip_delta_from_cache(cache, s, a, b);
        }
    }
    const auto a = rng() % s.sites.size();
    // Taking the next index, wrapped to 0 after the last site, keeps b different from a.
    const auto b = (a + 1) % s.sites.size();
    ss::commit_swap_state(cache, s, a, b);
}

TEST(ResetToBuilt, PricesLikeAFreshBuild) {
    const StructureModel s = orv_test::mixed_rock_salt_structure();
    ss::SwapEnergyCache used = ss::create_swap_energy_cache(s, 2, 8.0L);
    use(used, s, 3);
    ss::reset_to_built(used);
    ss::SwapEnergyCache fresh = ss::create_swap_energy_cache(s, 2, 8.0L);
    // Counters and flags are compared before anything is priced, because the evaluations below
    // change them.
    orv_test::cache::expect_stats(used.stats, fresh.stats);
    EXPECT_TRUE(used.charge_snapshot.empty());
    EXPECT_FALSE(used.real_valid || used.point_valid || used.recip_valid);
    // Both caches go through the same calls in the same order from here on, which is what lets
    // their counters be compared again at the end.
    EXPECT_EQ(ss::evaluate_total_with_cache(used, s), ss::evaluate_total_with_cache(fresh, s));
    StructureModel moved = s;
    std::swap(moved.sites[1].oxidation, moved.sites[4].oxidation);
    EXPECT_EQ(ss::evaluate_total_with_incremental_update(used, moved),
              ss::evaluate_total_with_incremental_update(fresh, moved));
    orv_test::cache::expect_stats(used.stats, fresh.stats);
}

// Compares two loop results exactly, down to the log lines and the cache counters. A failed ASSERT
// returns from this helper alone, so the calling test carries on after it; the size checks keep
// the indexed loops in range.
void expect_same_loop(const ss::SwapLoopResult& got, const ss::SwapLoopResult& want) {
    EXPECT_EQ(got.log, want.log);
    EXPECT_EQ(got.initial_total_energy, want.initial_total_energy);
    EXPECT_EQ(got.final_total_energy, want.final_total_energy);
    EXPECT_EQ(got.de_min_swap, want.de_min_swap);
    EXPECT_EQ(got.swap_count, want.swap_count);
    EXPECT_EQ(got.stopped_by_max_swap, want.stopped_by_max_swap);
    EXPECT_EQ(got.stopped_by_no_improvement, want.stopped_by_no_improvement);
    orv_test::cache::expect_stats(got.cache_stats, want.cache_stats);
    ASSERT_EQ(got.committed_swaps.size(), want.committed_swaps.size());
    for (std::size_t k = 0; k < got.committed_swaps.size(); ++k) {
        EXPECT_EQ(got.committed_swaps[k].site_a_supercell_index,
                  want.committed_swaps[k].site_a_supercell_index);
        EXPECT_EQ(got.committed_swaps[k].site_b_supercell_index,
                  want.committed_swaps[k].site_b_supercell_index);
        EXPECT_EQ(got.committed_swaps[k].energy_after, want.committed_swaps[k].energy_after);
        EXPECT_EQ(got.committed_swaps[k].denrg, want.committed_swaps[k].denrg);
    }
    ASSERT_EQ(got.final_structure.sites.size(), want.final_structure.sites.size());
    for (std::size_t i = 0; i < got.final_structure.sites.size(); ++i) {
        EXPECT_EQ(got.final_structure.sites[i].kind, want.final_structure.sites[i].kind) << i;
        EXPECT_EQ(got.final_structure.sites[i].oxidation, want.final_structure.sites[i].oxidation);
    }
}

struct TakeOverCase {
    std::uint32_t seed;
    ss::SwapLoopMode mode;
    std::int32_t max_swap;
};

class SwapLoopTakeOver : public ::testing::TestWithParam<TakeOverCase> {};

// A cache a search has used, taken over by the loop, gives what a fresh build gives.
TEST_P(SwapLoopTakeOver, UsedCacheGivesTheFreshResult) {
    const TakeOverCase& c = GetParam();
    const orv::ReadyModel m = swap_fixtures::perturbed_ready(c.seed);
    ss::SwapLoopOptions options;
    options.mode = c.mode;
    options.max_swap = c.max_swap;
    // Must equal the factor of the cache built below. A cache with another factor is left alone,
    // and the comparison would then hold without any takeover.
    options.rg_find_factor = 2;
    const ss::SwapLoopResult want = ss::compute_swap_loop(m, options);
    // With no committed swap, the two results could agree without the taken-over cache having been
    // updated once.
    ASSERT_GT(want.swap_count, 0);

    const StructureModel canonical = ss::materialize_canonical_structure(m);
    ss::SwapEnergyCache cache = ss::create_swap_energy_cache(canonical, 2, 8.0L);
    // The structure is passed by value, so the swaps made in there leave canonical as it was and
    // the cache comes back holding charges other than those the loop starts from.
    use(cache, canonical, c.seed);
    expect_same_loop(ss::compute_swap_loop(m, options, &cache), want);
    // Taken over, the cache ends where the loop left it: current for the final structure.
    const std::int32_t rebuilds = cache.stats.recip_state_rebuilds;
    EXPECT_NEAR(static_cast<double>(ss::evaluate_total_with_cache(cache, want.final_structure)),
                static_cast<double>(want.final_total_energy), 1e-9);
    EXPECT_EQ(cache.stats.recip_state_rebuilds, rebuilds);
}

INSTANTIATE_TEST_SUITE_P(
    Seeds, SwapLoopTakeOver,
    ::testing::Values(TakeOverCase{11, ss::SwapLoopMode::best_improvement, 100},
                      TakeOverCase{12, ss::SwapLoopMode::first_improvement, 100},
                      TakeOverCase{13, ss::SwapLoopMode::best_improvement, 1}));

// A cache of another factor, chop level or size is no cache of these sites: left alone.
TEST(SwapLoopTakeOver, CacheOfOtherSettingsIsLeftAlone) {
    const orv::ReadyModel m = swap_fixtures::perturbed_ready(5);
    ss::SwapLoopOptions options;
    options.rg_find_factor = 2;
    const ss::SwapLoopResult want = ss::compute_swap_loop(m, options);
    const StructureModel canonical = ss::materialize_canonical_structure(m);
    StructureModel fewer = canonical;
    fewer.sites.pop_back();
    // The elements of an initializer list are const, so the loop variable is a copy that can be
    // evaluated and handed over as a mutable cache.
    for (auto cache : {ss::create_swap_energy_cache(canonical, 1, 8.0L),
                       ss::create_swap_energy_cache(canonical, 2, 7.0L),
                       ss::create_swap_energy_cache(fewer, 2, 8.0L)}) {
        // Priming the cache first gives it counters and state worth preserving. The cache built on
        // one site fewer has to be evaluated with the structure of its own size.
        ss::evaluate_total_with_cache(cache,
                                      cache.n_sites == canonical.sites.size() ? canonical : fewer);
        const ss::CacheStats before = cache.stats;
        expect_same_loop(ss::compute_swap_loop(m, options, &cache), want);
        orv_test::cache::expect_stats(cache.stats, before);
    }
}

// The swap stage of a search runs on the search's cache and reports what a loop on a fresh
// cache reports for the same seed.
TEST(SearchSwapStage, RunsOnTheSearchCacheWithTheFreshResult) {
    orv::ReadyModel m = swap_fixtures::perturbed_ready(21);
    m.supercell_expansion = {1, 2, 1};
    m.rg_find_factor = 2;
    for (auto& r : m.recipes) {
        r.random_pickup = 8;
    }
    orv::SolveInput input;
    input.ready = m;
    input.options.max_swap = 3;
    input.options.swap_loop_seed_source = orv::SwapSeedSource::worst;
    // Copied after the options are set, so the two searches differ in the swap stage alone.
    orv::SolveInput without_swap = input;
    without_swap.options.swap_loop_enabled = false;
    const orv::SolveResult searched = orv::solve(without_swap);
    const orv::SolveResult got = orv::solve(input);

    ss::SwapLoopOptions options;
    options.max_swap = 3;
    options.rg_find_factor = 2;
    // The worst structure of the search without swaps is the seed that the full search picks for
    // itself, so the separate loop starts from the same arrangement.
    options.starting_sites = searched.worst.structure.sites;
    const ss::SwapLoopResult want = ss::compute_swap_loop(m, options);
    ASSERT_GT(want.swap_count, 0);
    EXPECT_EQ(got.local_reduction.local_de_min_swap, want.de_min_swap);
    EXPECT_EQ(got.local_reduction.local_swap_count, want.swap_count);
    // Equal maxima indicate that both searches met the same worst energy, which the choice of seed
    // rests on.
    EXPECT_EQ(got.global_e_max, searched.global_e_max);
    const auto verify = std::find_if(want.log.begin(), want.log.end(), [](const std::string& l) {
        return l.rfind("[SWAP] verify", 0) == 0;
    });
    // The iterator is dereferenced next, so a log without a verify line has to end the test here.
    ASSERT_NE(verify, want.log.end());
    EXPECT_NE(std::find(got.messages.begin(), got.messages.end(), *verify), got.messages.end());
    // These energies are compared as printed text, hence to the six decimals of the format, unlike
    // the exact checks above.
    const auto line = [](const char* key, Real value) {
        return std::string("[SOLVE] ") + key + "=" + orv::format_fixed6(value);
    };
    for (const std::string& l :
         {line("swap_initial_e", want.initial_total_energy),
          line("swap_final_e", want.final_total_energy), line("de_min_swap", want.de_min_swap)}) {
        EXPECT_NE(std::find(got.messages.begin(), got.messages.end(), l), got.messages.end()) << l;
    }
}

} // namespace
