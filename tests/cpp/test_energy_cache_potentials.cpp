// Energy cache: deltas and commits priced through the site potentials, against full Ewald sums,
// fresh caches and the structure-factor path the cache keeps to past its memory limit.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tests/cpp/cache_fixtures.hpp"

namespace {

using namespace orv_test::cache;

// Checks energies held in a swap-energy cache against sums worked out independently, with the site
// potentials in use and again with a memory limit of zero that holds the cache to its
// structure-factor sums. A test primes a cache on a structure, prices a change, commits it and
// compares the parts with full Ewald sums or with a cache built afresh. Cache and structure are
// separate objects that must stay in step: a swap is committed against the old structure and then
// applied to it by the caller, while a site update commit writes the structure itself. The later
// tests run long mixed sequences, compare both paths call by call, and probe the memory limit and
// NaN charges.
enum class Path { potentials, sums };

const char* path_name(Path p) {
    return p == Path::potentials ? "potentials" : "sums";
}

SwapEnergyCache cache_on(const StructureModel& s, Path path) {
    SwapEnergyCache cache = ss::create_swap_energy_cache(s, kRg, kChop);
    // A limit of zero bytes is below the size of a matrix for any structure with sites. It is set
    // before the first pricing call, so the potentials are not built on this path.
    if (path == Path::sums) {
        cache.potentials.memory_limit_bytes = 0;
    }
    return cache;
}

SwapEnergyCache primed_on(const StructureModel& s, Path path) {
    SwapEnergyCache cache = cache_on(s, path);
    // The total is taken for its side effect: it fills the cached energies that later deltas and
    // commits start from.
    ss::evaluate_total_with_cache(cache, s);
    return cache;
}

using Idx = std::vector<std::uint64_t>;
using Kinds = std::vector<std::string>;
using Ox = std::vector<Real>;

// Commits that leave a few sites away from the charges the cache was primed with, so that the
// prices after them include the share of moved sites.
void warm_up(SwapEnergyCache& cache, StructureModel& s) {
    // The commit needs the structure as it was before the swap, so the exchange comes second.
    // Sites 0 and 5 go from 1 and -2 to -2 and 1.
    ss::commit_swap_state(cache, s, 0, 5);
    exchange_sites(s, 0, 5);
    const Idx sites{2, 13};
    const Kinds kinds{"Na", "O"};
    const Ox charges{1, -2};
    // This commit writes the new kinds and charges into the structure too, so no separate step
    // follows. Site 2 goes from 0 to 1 and site 13 from -1 to -2, which keeps the net charge at
    // zero.
    ss::commit_site_update_state(cache, s, sites, kinds, charges);
}

// Mixed arrangement, 16 sites: charges 1 2 0 1 | -1 -2 0 -1 | 2 1 0 1 | -2 -1 -1 0.
struct SwapCase {
    const char* name;
    std::uint64_t a, b;
    bool warm; // after warm_up
};

class PotentialSwap : public ::testing::TestWithParam<std::tuple<SwapCase, Path>> {};

TEST_P(PotentialSwap, PartsEqualDifferencesOfFullSums) {
    const auto& [c, path] = GetParam();
    StructureModel s = orv_test::mixed_rock_salt_structure();
    SwapEnergyCache cache = primed_on(s, path);
    if (c.warm) {
        warm_up(cache, s);
    }
    // Copied after the warm-up, so both full sums describe the state the cache holds at this point
    // and the one just after the swap.
    StructureModel swapped = s;
    exchange_sites(swapped, c.a, c.b);
    const orv::EwaldEnergy before = full_sum(s);
    const orv::EwaldEnergy after = full_sum(swapped);

    // Both deltas are priced before the commit, while the cache and the structure still describe
    // the arrangement before the swap.
    const Real real = ss::evaluate_swap_real_delta_from_cache(cache, s, c.a, c.b);
    const Real recip = ss::evaluate_swap_recip_delta_from_cache(cache, s, c.a, c.b);
    EXPECT_NEAR(static_cast<double>(real), static_cast<double>(after.real - before.real),
                kDeltaTol);
    EXPECT_NEAR(static_cast<double>(recip), static_cast<double>(after.recip - before.recip),
                kDeltaTol);
    // Two parts make up the whole change here: the point term depends on the squares of the
    // charges, and an exchange leaves their sum as it was.
    EXPECT_NEAR(static_cast<double>(real + recip),
                static_cast<double>(fresh_total(swapped) - fresh_total(s)), kDeltaTol);

    // The starting sum has to be read before the commit, which updates the cached energies in
    // place.
    const Real start = cached_sum(cache);
    ss::commit_swap_state(cache, s, c.a, c.b);
    exchange_sites(s, c.a, c.b);
    EXPECT_NEAR(static_cast<double>(cached_sum(cache) - start),
                static_cast<double>(after.total - before.total), kDeltaTol);
    expect_all_parts_current(cache, s);
}

// Six swaps on two paths give twelve tests. In "moved_sites" the warm-up has left -2 and 1 on
// sites 0 and 5, so the swap brings back their primed charges, 1 and -2; sites 12 and 14 still
// hold their primed -2 and -1.
INSTANTIATE_TEST_SUITE_P(
    Pairs, PotentialSwap,
    ::testing::Combine(::testing::Values(SwapCase{"na_mg", 0, 1, false},
                                         SwapCase{"mg_oxide", 1, 5, false},
                                         SwapCase{"empty_mg_across_cells", 2, 8, false},
                                         SwapCase{"moved_sites", 0, 5, true},
                                         SwapCase{"one_moved_site", 2, 9, true},
                                         SwapCase{"unmoved_sites", 12, 14, true}),
                       ::testing::Values(Path::potentials, Path::sums)),
    [](const auto& name_info) {
        // GoogleTest needs unique names made of letters, digits and underscores, so the path is
        // appended to the case name, as in "na_mg_sums".
        return std::string(std::get<0>(name_info.param).name) + "_" +
               path_name(std::get<1>(name_info.param));
    });

struct UpdateCase {
    const char* name;
    // The three lists run in parallel: entry p of each describes the same site, so they must have
    // equal lengths.
    Idx indices;
    Kinds kinds;
    Ox oxidations;
    bool warm;
};

// Takes the structure by value, so the caller's copy keeps its old charges and can still be used
// for the "before" sums.
StructureModel updated(StructureModel s, const UpdateCase& c) {
    for (std::size_t p = 0; p < c.indices.size(); ++p) {
        s.sites[c.indices[p]].oxidation = c.oxidations[p];
        s.sites[c.indices[p]].kind = c.kinds[p];
    }
    return s;
}

class PotentialSiteUpdate : public ::testing::TestWithParam<std::tuple<UpdateCase, Path>> {};

TEST_P(PotentialSiteUpdate, DeltaAndCommitMatchFreshCaches) {
    const auto& [c, path] = GetParam();
    StructureModel s = orv_test::mixed_rock_salt_structure();
    SwapEnergyCache cache = primed_on(s, path);
    if (c.warm) {
        warm_up(cache, s);
    }
    const StructureModel target = updated(s, c);
    const orv::EwaldEnergy before = full_sum(s);
    const orv::EwaldEnergy after = full_sum(target);

    // Unlike the swap deltas, this one covers the point term as well, since an update can change
    // the squares of the charges: site 2 going from 0 to 2 adds 4 to their sum.
    const Real delta = ss::evaluate_site_update_delta_from_cache(cache, s, c.indices, c.oxidations);
    EXPECT_NEAR(static_cast<double>(delta), static_cast<double>(after.total - before.total),
                kDeltaTol);
    EXPECT_NEAR(static_cast<double>(delta),
                static_cast<double>(fresh_total(target) - fresh_total(s)), kDeltaTol);

    ss::commit_site_update_state(cache, s, c.indices, c.kinds, c.oxidations);
    // Built from the target and not from the committed structure, so the reference does not depend
    // on what the commit wrote. Comparing part by part also shows errors that would cancel in the
    // total.
    SwapEnergyCache fresh = primed_cache(target);
    EXPECT_NEAR(static_cast<double>(cache.real_energy), static_cast<double>(fresh.real_energy),
                kDeltaTol);
    EXPECT_NEAR(static_cast<double>(cache.point_energy), static_cast<double>(fresh.point_energy),
                kDeltaTol);
    EXPECT_NEAR(static_cast<double>(cache.recip_energy), static_cast<double>(fresh.recip_energy),
                kDeltaTol);
    // Nothing but the commit has touched the kinds in this structure since the update was priced,
    // so a match shows that the commit wrote them.
    for (std::size_t i = 0; i < s.sites.size(); ++i) {
        EXPECT_EQ(s.sites[i].kind, target.sites[i].kind) << i;
    }
    expect_all_parts_current(cache, s);
}

// The updates need not keep the cell neutral: "two_sites" takes site 0 from 1 to 2 and site 12
// from -2 to -1, a net gain of 2. "moved_back" returns sites 0 and 5 to their primed charges after
// the warm-up.
INSTANTIATE_TEST_SUITE_P(
    Updates, PotentialSiteUpdate,
    ::testing::Combine(
        ::testing::Values(UpdateCase{"one_site", Idx{2}, Kinds{"Mg"}, Ox{2}, false},
                          UpdateCase{"two_sites", Idx{0, 12}, Kinds{"Mg", "Cl"}, Ox{2, -1}, false},
                          UpdateCase{"three_sites", Idx{5, 9, 15}, Kinds{"Xa", "Mg", "O"},
                                     Ox{0, 2, -2}, false},
                          UpdateCase{"one_moved_site", Idx{13}, Kinds{"Xa"}, Ox{0}, true},
                          UpdateCase{"moved_back", Idx{0, 5}, Kinds{"Na", "O"}, Ox{1, -2}, true},
                          UpdateCase{"three_after_moves", Idx{1, 2, 4}, Kinds{"Na", "Xc", "O"},
                                     Ox{1, 0, -2}, true}),
        ::testing::Values(Path::potentials, Path::sums)),
    [](const auto& name_info) {
        return std::string(std::get<0>(name_info.param).name) + "_" +
               path_name(std::get<1>(name_info.param));
    });

// One random commit of each kind in turn: a swap, an update of one to three sites, and a
// permutation of a few charges priced by the incremental total.
void random_commit(SwapEnergyCache& cache, StructureModel& s, std::mt19937& rng, int step) {
    const std::uint64_t n = s.sites.size();
    // Both ends of the distribution are included, hence n - 1.
    std::uniform_int_distribution<std::uint64_t> site(0, n - 1);
    if (step % 3 == 0) {
        const std::uint64_t a = site(rng);
        // The second site may equal the first, so swaps of a site with itself are among the
        // commits.
        const std::uint64_t b = site(rng);
        ss::commit_swap_state(cache, s, a, b);
        exchange_sites(s, a, b);
    } else if (step % 3 == 1) {
        std::uniform_int_distribution<int> count(1, 3);
        std::uniform_int_distribution<int> charge(-2, 2);
        Idx sites;
        Ox charges;
        Kinds kinds;
        // The count is drawn once, in the loop's initialiser. The loop then draws until that many
        // distinct sites are found, so the structure must have at least three sites for it to be
        // sure to end.
        for (int m = count(rng); static_cast<int>(sites.size()) < m;) {
            const std::uint64_t i = site(rng);
            if (std::find(sites.begin(), sites.end(), i) == sites.end()) {
                sites.push_back(i);
                charges.push_back(charge(rng));
                // The label follows the charge, such as "K-2" or "K1", and is pushed together with
                // it so that the lists stay aligned.
                kinds.push_back("K" + std::to_string(static_cast<int>(charges.back())));
            }
        }
        ss::commit_site_update_state(cache, s, sites, kinds, charges);
    } else {
        const std::uint64_t a = site(rng);
        const std::uint64_t b = site(rng);
        const std::uint64_t c = site(rng);
        // For three distinct sites with charges p, q and r, the two exchanges leave q, r and p.
        // Kinds stay where they are.
        std::swap(s.sites[a].oxidation, s.sites[b].oxidation);
        std::swap(s.sites[b].oxidation, s.sites[c].oxidation);
        // The structure is changed first and no site list is passed: the cache has to find the
        // changed charges by itself.
        ss::evaluate_total_with_incremental_update(cache, s);
    }
}

class PotentialDrift : public ::testing::TestWithParam<Path> {};

TEST_P(PotentialDrift, TenThousandCommitsStayWithinANanoElectronVoltOfAFreshCache) {
    // A fixed seed makes the walk repeatable with a given standard library; the distributions may
    // draw differently in another.
    std::mt19937 rng(20240611);
    StructureModel s = mixed_64_sites(rng);
    SwapEnergyCache cache = primed_on(s, GetParam());
    // Read after priming, so that rebuilds made while priming do not count against the walk.
    const std::int32_t rebuilds = cache.stats.recip_state_rebuilds;
    for (int step = 0; step < 10000; ++step) {
        // Steps 0 to 9999 give 3334 swaps, 3333 site updates and 3333 permutations.
        random_commit(cache, s, rng, step);
    }
    EXPECT_EQ(cache.stats.recip_state_rebuilds, rebuilds); // every commit was incremental
    const SwapEnergyCache fresh = primed_cache(s);
    EXPECT_NEAR(static_cast<double>(cache.real_energy), static_cast<double>(fresh.real_energy),
                1e-9);
    EXPECT_NEAR(static_cast<double>(cache.point_energy), static_cast<double>(fresh.point_energy),
                1e-9);
    EXPECT_NEAR(static_cast<double>(cache.recip_energy), static_cast<double>(fresh.recip_energy),
                1e-9);
    expect_all_parts_current(cache, s);

    // The structure-factor sums, brought up to date, are those of the charges, summed plainly.
    ss::sync_recip_sums(cache);
    const std::size_t nk = cache.n_kpoints();
    // Stops the test here on a size mismatch, as the loop below indexes these sums up to nk.
    ASSERT_EQ(cache.recip_sum_cos.size(), nk);
    Real energy = 0;
    for (std::size_t k = 0; k < nk; ++k) {
        Real sc = 0;
        Real sn = 0;
        for (std::size_t i = 0; i < s.sites.size(); ++i) {
            // The phase table is stored site by site, nk values each: with nk = 100, wave vector 5
            // of site 2 is at 205.
            sc += s.sites[i].oxidation * cache.recip_cos[i * nk + k];
            sn += s.sites[i].oxidation * cache.recip_sin[i * nk + k];
        }
        EXPECT_NEAR(static_cast<double>(cache.recip_sum_cos[k]), static_cast<double>(sc), 1e-12);
        EXPECT_NEAR(static_cast<double>(cache.recip_sum_sin[k]), static_cast<double>(sn), 1e-12);
        // The reciprocal energy is the weighted sum of the squared structure factor, so it can be
        // rebuilt from the plain sums without the cached energy.
        energy += cache.recip_coefficients[k] * (sc * sc + sn * sn);
    }
    EXPECT_NEAR(static_cast<double>(cache.recip_energy), static_cast<double>(energy), 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Paths, PotentialDrift, ::testing::Values(Path::potentials, Path::sums),
                         [](const auto& name_info) {
                             return std::string(path_name(name_info.param));
                         });

// The same calls on a cache with potentials and on one held to the sums by its memory limit:
// the same numbers to rounding and the same counters, call by call.
TEST(PotentialPaths, SameNumbersAndCountersAsTheStructureFactorPath) {
    std::mt19937 rng(77);
    StructureModel s = mixed_64_sites(rng);
    // Each cache gets its own structure because site update commits write into it; sharing one
    // would let the first commit change what the second sees.
    StructureModel s_sums = s;
    SwapEnergyCache fast = cache_on(s, Path::potentials);
    SwapEnergyCache slow = cache_on(s, Path::sums);
    // Both prices are computed before the body runs, so the counters are compared once each cache
    // has made the same call.
    const auto same = [&](Real a, Real b) {
        EXPECT_NEAR(static_cast<double>(a), static_cast<double>(b), kDeltaTol);
        expect_stats(fast.stats, slow.stats);
    };
    // Made before any total is taken, so both caches must set up their reciprocal state from
    // within a delta call.
    same(ss::evaluate_swap_recip_delta_from_cache(fast, s, 3, 40),
         ss::evaluate_swap_recip_delta_from_cache(slow, s_sums, 3, 40)); // fresh caches
    same(ss::evaluate_total_with_cache(fast, s), ss::evaluate_total_with_cache(slow, s_sums));
    std::uniform_int_distribution<std::uint64_t> site(0, s.sites.size() - 1);
    // Enough distinct sites move that the potentials fold them in along the way.
    for (int step = 0; step < 60; ++step) {
        const std::uint64_t a = site(rng);
        const std::uint64_t b = site(rng);
        same(ss::evaluate_swap_real_delta_from_cache(fast, s, a, b),
             ss::evaluate_swap_real_delta_from_cache(slow, s_sums, a, b));
        same(ss::evaluate_swap_recip_delta_from_cache(fast, s, a, b),
             ss::evaluate_swap_recip_delta_from_cache(slow, s_sums, a, b));
        const Idx sites{a};
        // The charges cycle through -2, -1, 0, 1 and 2; step 7 gives 0.
        const Ox charges{static_cast<Real>(step % 5 - 2)};
        same(ss::evaluate_site_update_delta_from_cache(fast, s, sites, charges),
             ss::evaluate_site_update_delta_from_cache(slow, s_sums, sites, charges));
        if (step % 2 == 0) {
            ss::commit_site_update_state(fast, s, sites, {}, charges);
            ss::commit_site_update_state(slow, s_sums, sites, {}, charges);
        } else {
            ss::commit_swap_state(fast, s, a, b);
            ss::commit_swap_state(slow, s_sums, a, b);
            exchange_sites(s, a, b);
            exchange_sites(s_sums, a, b);
        }
        same(cached_sum(fast), cached_sum(slow));
        // Changes charges behind the caches' backs, alike in both structures, so that the
        // incremental totals have a difference to find. The index wraps: with 64 sites, a = 60
        // pairs b with site 3.
        std::swap(s.sites[b].oxidation, s.sites[(a + 7) % s.sites.size()].oxidation);
        std::swap(s_sums.sites[b].oxidation, s_sums.sites[(a + 7) % s.sites.size()].oxidation);
        same(ss::evaluate_total_with_incremental_update(fast, s),
             ss::evaluate_total_with_incremental_update(slow, s_sums));
    }
    // Shows that the comparison really covered two paths: agreement would mean little if both
    // caches had ended up on the same one.
    EXPECT_TRUE(fast.potentials.valid);
    EXPECT_FALSE(slow.potentials.valid);
    expect_rel(cached_sum(fast), fresh_total(s), 1e-12);
}

TEST(PotentialPaths, MemoryLimitOfExactlyTheMatrixKeepsThePotentials) {
    const StructureModel s = orv_test::mixed_rock_salt_structure();
    // The matrix holds one Real for each ordered pair of sites. With 16 sites and a 16-byte Real
    // that is 4096 bytes, so the limits tried are 4096 and 4095.
    const std::size_t matrix = s.sites.size() * s.sites.size() * sizeof(Real);
    for (const std::size_t limit : {matrix, matrix - 1}) {
        SwapEnergyCache cache = primed_cache(s);
        cache.potentials.memory_limit_bytes = limit;
        // The value is not needed; the call makes the cache decide whether the potentials fit. The
        // limit is inclusive, so one byte less is enough to refuse them.
        ss::evaluate_swap_recip_delta_from_cache(cache, s, 0, 1);
        EXPECT_EQ(cache.potentials.valid, limit == matrix) << limit;
    }
}

class PotentialNaN : public ::testing::TestWithParam<Path> {};

// A NaN charge counts as a change: it spreads to every energy it enters, and a total over clean
// charges afterwards recomputes everything and is right again.
TEST_P(PotentialNaN, CountsAsAChangeAndClearsOnTheNextFullTotal) {
    const Real nan = std::numeric_limits<Real>::quiet_NaN();
    StructureModel s = orv_test::mixed_rock_salt_structure();
    SwapEnergyCache cache = primed_on(s, GetParam());
    // Kept from before the NaN enters, as the exact value the cache has to return to at the end.
    const Real clean = cached_sum(cache);
    const Idx site{3};
    const Ox poison{nan};
    EXPECT_TRUE(std::isnan(ss::evaluate_site_update_delta_from_cache(cache, s, site, poison)));
    ss::commit_site_update_state(cache, s, site, {}, poison);
    EXPECT_TRUE(std::isnan(cache.real_energy));
    EXPECT_TRUE(std::isnan(cache.recip_energy));
    EXPECT_TRUE(std::isnan(ss::evaluate_total_with_incremental_update(cache, s)));

    // With the NaN in the structure every reciprocal delta rebuilds, as the snapshot never
    // matches it.
    const std::int32_t rebuilds = cache.stats.recip_state_rebuilds;
    EXPECT_TRUE(std::isnan(ss::evaluate_swap_recip_delta_from_cache(cache, s, 0, 1)));
    EXPECT_TRUE(std::isnan(ss::evaluate_swap_recip_delta_from_cache(cache, s, 0, 1)));
    // Two calls, two rebuilds: NaN compares unequal even to itself, so the first rebuild cannot
    // spare the second.
    EXPECT_EQ(cache.stats.recip_state_rebuilds, rebuilds + 2);

    // Restores the charge site 3 had at the start.
    s.sites[3].oxidation = 1;
    // Exact equality is asked for, with no tolerance: a full recomputation from the same charges
    // must leave no trace of the NaN or of rounding from the steps between.
    EXPECT_EQ(ss::evaluate_total_with_cache(cache, s), clean);
    StructureModel swapped = s;
    exchange_sites(swapped, 0, 1);
    // Swap deltas are tried again after the recovery, since a NaN left in state they read would
    // show here even with the total right.
    EXPECT_NEAR(static_cast<double>(ss::evaluate_swap_recip_delta_from_cache(cache, s, 0, 1) +
                                    ss::evaluate_swap_real_delta_from_cache(cache, s, 0, 1)),
                static_cast<double>(full_sum(swapped).total - full_sum(s).total), kDeltaTol);
}

INSTANTIATE_TEST_SUITE_P(Paths, PotentialNaN, ::testing::Values(Path::potentials, Path::sums),
                         [](const auto& name_info) {
                             return std::string(path_name(name_info.param));
                         });

} // namespace
