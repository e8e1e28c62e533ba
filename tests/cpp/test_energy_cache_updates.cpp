// Energy cache: site-update deltas and commits, the incremental total and the reciprocal
// fallback.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "tests/cpp/cache_fixtures.hpp"

namespace {

using namespace orv_test::cache;

// --- site updates --------------------------------------------------------------------------

struct SiteErrorCase {
    const char* name;
    // Selects the call under test: true for the commit, which also takes kinds, false for the
    // delta, which ignores the kinds field.
    bool commit;
    // Passes a structure of 15 sites to a cache built for 16, which provokes the size error.
    bool one_site_fewer;
    std::vector<std::uint64_t> indices;
    std::vector<std::string> kinds;
    std::vector<Real> oxidations;
    // The one message expected, even when the input breaks several rules at once; that is how the
    // order of the checks is pinned down.
    const char* message;
};

// Several cases expect the same text, so a reworded message needs changing here once.
const char* const kLengths = "changed_indices and new_oxidations must have the same length";
const char* const kKinds = "new_kinds must be empty or have the same length as changed_indices";
const char* const kRange = "changed site index is out of range";
const char* const kUnique = "changed site indices must be unique";

class SiteUpdateError : public ::testing::TestWithParam<SiteErrorCase> {};

// Each case runs on a primed cache and a copy of the structure. After the error the counters, the
// stored energies, and the kinds and charges of the passed structure must be what they were
// before.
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
    // Taken after the optional removal of a site, so the comparison below sees only what the
    // failed call did.
    const StructureModel arg_before = arg;
    if (c.commit) {
        expect_runtime_error(
            [&] { ss::commit_site_update_state(cache, arg, c.indices, c.kinds, c.oxidations); },
            c.message);
    } else {
        expect_runtime_error(
            [&] { ss::evaluate_site_update_delta_from_cache(cache, arg, c.indices, c.oxidations); },
            c.message);
    }
    expect_stats(cache.stats, primed_stats); // a failed delta is not counted
    expect_same_energies(cache, primed);
    ASSERT_EQ(arg.sites.size(), arg_before.sites.size());
    for (std::size_t i = 0; i < arg.sites.size(); ++i) {
        EXPECT_EQ(arg.sites[i].kind, arg_before.sites[i].kind) << i;
        EXPECT_EQ(arg.sites[i].oxidation, arg_before.sites[i].oxidation) << i;
    }
    // Checked against the full 16-site s, the structure the cache was primed with, and not against
    // arg, which may be a site short.
    expect_all_parts_current(cache, s);
}

using Idx = std::vector<std::uint64_t>;
using Kinds = std::vector<std::string>;
using Ox = std::vector<Real>;

// The lengths are checked first, then the size, then the entries one by one from the front. In 3,
// 5, 3, 16 the repeated 3 is met before the 16, so the uniqueness message wins; in 3, 16, 3 the 16
// comes first and the range message wins. A commit checks the number of kinds before everything
// else: commit_kinds_first also has wrong lengths and a missing site, yet reports the kinds.
INSTANTIATE_TEST_SUITE_P(
    Cases, SiteUpdateError,
    ::testing::Values(
        SiteErrorCase{"lengths", false, false, Idx{0, 1}, {}, Ox{2}, kLengths},
        SiteErrorCase{"lengths_before_size", false, true, Idx{0, 1}, {}, Ox{2}, kLengths},
        SiteErrorCase{"size", false, true, Idx{0}, {}, Ox{2}, kSizeMessage},
        SiteErrorCase{
            "size_before_entries", false, true, Idx{16, 3, 3}, {}, Ox{1, 1, 1}, kSizeMessage},
        SiteErrorCase{"repeated", false, false, Idx{3, 3}, {}, Ox{1, 2}, kUnique},
        SiteErrorCase{"index_n", false, false, Idx{16}, {}, Ox{1}, kRange},
        SiteErrorCase{"repeat_seen_before_range",
                      false,
                      false,
                      Idx{3, 5, 3, 16},
                      {},
                      Ox{2, 1, 2, 0},
                      kUnique},
        SiteErrorCase{
            "range_seen_before_repeat", false, false, Idx{3, 16, 3}, {}, Ox{2, 1, 2}, kRange},
        SiteErrorCase{"commit_kinds_first", true, true, Idx{0, 1}, Kinds{"Mg"}, Ox{2}, kKinds},
        SiteErrorCase{"commit_lengths", true, false, Idx{0, 1}, {}, Ox{2}, kLengths},
        SiteErrorCase{"commit_size", true, true, Idx{0}, Kinds{"Mg"}, Ox{2}, kSizeMessage},
        SiteErrorCase{"commit_repeated", true, false, Idx{3, 3}, Kinds{"Mg", "Mg"}, Ox{2, 2},
                      kUnique},
        // The valid first entry must not be applied when a later one fails.
        SiteErrorCase{"commit_index_n", true, false, Idx{0, 16}, Kinds{"Mg", "K"}, Ox{2, 1},
                      kRange}),
    orv_test::ByName{});

// The entries are looked at after the cache has been brought up to date, so a fresh cache comes
// out of the failed call usable for s.
TEST(SiteUpdate, EntryErrorStillLeavesPartsMadeCurrent) {
    const StructureModel s = orv_test::mixed_rock_salt_structure();
    SwapEnergyCache cache = ss::create_swap_energy_cache(s, kRg, kChop);
    CacheStats want = cache.stats;
    const Idx indices{3, 3};
    const Ox charges{1, 1};
    expect_runtime_error(
        [&] { ss::evaluate_site_update_delta_from_cache(cache, s, indices, charges); }, kUnique);
    // The rebuild is counted although the call failed, while the difference counter stays put
    // because no delta was produced.
    want.recip_state_rebuilds = 1;
    expect_stats(cache.stats, want);
    expect_all_parts_current(cache, s);
}

struct UpdateCase {
    const char* name;
    // Entry p of the kinds and oxidations belongs to the site at entry p here, so the order of the
    // sites is free.
    Idx indices;
    Kinds kinds; // empty: kinds stay
    // New absolute charges, not changes to the present ones.
    Ox oxidations;
};

// Works on its own copy of the structure and applies the update directly, which gives the tests an
// expected result that does not pass through the cache.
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

// A site update need not keep the sum of the charges or of their squares, unlike a swap. The
// expected value is therefore the difference of complete totals, with the point part included.
TEST_P(SiteUpdate, DeltaEqualsDifferenceOfFreshTotals) {
    const UpdateCase& c = GetParam();
    const StructureModel s = orv_test::mixed_rock_salt_structure();
    const Real expected = fresh_total(updated(s, c)) - fresh_total(s);

    SwapEnergyCache cache = primed_cache(s);
    const Energies primed = energies_of(cache);
    CacheStats want = cache.stats;
    const Real delta = ss::evaluate_site_update_delta_from_cache(cache, s, c.indices, c.oxidations);
    EXPECT_NEAR(static_cast<double>(delta), static_cast<double>(expected), kDeltaTol);
    // One count for the whole call, however many sites are listed.
    want.diff_evaluations += 1;
    expect_stats(cache.stats, want);
    // A delta is a question only: the stored parts must still belong to the unchanged s.
    expect_same_energies(cache, primed);

    // A fresh cache is brought up to date first, without counting evaluations.
    expect_fresh_cache_delta(
        s,
        [&](SwapEnergyCache& fresh) {
            // The same update priced on a cache that was never evaluated.
            return ss::evaluate_site_update_delta_from_cache(fresh, s, c.indices, c.oxidations);
        },
        expected);
}

// Unlike a swap commit, which leaves the exchange to the caller, this commit writes the new kinds
// and charges into s as well. Changing s again afterwards is not needed.
TEST_P(SiteUpdate, CommitAppliesUpdateToCacheAndStructure) {
    const UpdateCase& c = GetParam();
    StructureModel s = orv_test::mixed_rock_salt_structure();
    const StructureModel expected = updated(s, c);
    SwapEnergyCache cache = primed_cache(s);
    const CacheStats primed = cache.stats;

    ss::commit_site_update_state(cache, s, c.indices, c.kinds, c.oxidations);
    expect_stats(cache.stats, after_incremental_change(primed));
    // All sites are compared, not just the listed ones, so a write to a wrong index shows up too.
    for (std::size_t i = 0; i < s.sites.size(); ++i) {
        EXPECT_EQ(s.sites[i].kind, expected.sites[i].kind) << i;
        EXPECT_EQ(s.sites[i].oxidation, expected.sites[i].oxidation) << i;
    }
    expect_all_parts_current(cache, s);
    expect_rel(cached_sum(cache), fresh_total(expected), 1e-12);
    // Read before the next evaluation; the exact match and the unmoved rebuild counter then show
    // that the commit left nothing to recompute.
    const Real committed = cached_sum(cache);
    EXPECT_EQ(ss::evaluate_total_with_cache(cache, s), committed);
    EXPECT_EQ(cache.stats.recip_state_rebuilds, primed.recip_state_rebuilds);
}

// In unchanged_site_listed, site 1 already holds 2, so only site 4 (-1 to -2) and site 10 (0 to 1)
// really change. The case listed_out_of_site_order sets the same charges as two_sites with the
// indices turned round. Emptying sites 0 to 3 takes a total charge of 4 out of the cell.
INSTANTIATE_TEST_SUITE_P(
    Updates, SiteUpdate,
    ::testing::Values(
        UpdateCase{"fill_empty_cation", Idx{2}, Kinds{"Mg"}, Ox{2}},
        UpdateCase{"two_sites", Idx{0, 12}, {}, Ox{2, -1}},
        UpdateCase{"unchanged_site_listed", Idx{1, 4, 10}, Kinds{"Mg", "O", "Na"}, Ox{2, -2, 1}},
        UpdateCase{"listed_out_of_site_order", Idx{12, 0}, Kinds{"Cl", "Mg"}, Ox{-1, 2}},
        UpdateCase{"empty_every_cation_of_a_cell", Idx{0, 1, 2, 3}, {}, Ox{0, 0, 0, 0}},
        UpdateCase{"anions_across_cells", Idx{5, 13, 15}, Kinds{"Cl", "O", "Cl"}, Ox{-1, -2, -1}}),
    orv_test::ByName{});

TEST(SiteUpdate, CurrentChargesGiveZeroAndCommitOnlyRelabels) {
    StructureModel s = orv_test::mixed_rock_salt_structure();
    SwapEnergyCache cache = primed_cache(s);
    const Energies primed = energies_of(cache);
    CacheStats want = cache.stats;
    const Idx indices{0, 4, 8};
    // These are the charges sites 0, 4 and 8 already have, so nothing changes in the energy.
    const Ox same{1, -1, 2};
    EXPECT_EQ(ss::evaluate_site_update_delta_from_cache(cache, s, indices, same), Real(0));
    // The delta is counted even though its result is zero.
    want.diff_evaluations += 1;
    expect_stats(cache.stats, want);

    const Kinds kinds{"K", "Br", "Ca"};
    // The new kinds must reach the structure although no charge moves. The expected counters are
    // not raised, because a commit without a change of charge does no incremental update.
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

// NaN compares unequal to every number, so site 3 must be treated as changed and the delta must
// come out as NaN. A shortcut that took the site for unchanged would return a plausible zero and
// hide the bad charge.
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
        // Both values are read from s and not from permuted, so a source that has already been
        // overwritten still gives its original kind and charge.
        permuted.sites[i].kind = s.sites[from[i]].kind;
        permuted.sites[i].oxidation = s.sites[from[i]].oxidation;
    }
    SwapEnergyCache cache = primed_cache(s);
    const CacheStats primed = cache.stats;
    // The caller names no changed sites here; the cache has to find them by comparing the
    // structure's charges with its own.
    const Real total = ss::evaluate_total_with_incremental_update(cache, permuted);
    CacheStats want = after_incremental_change(primed);
    // This call counts one difference evaluation on top of the incremental change, which a commit
    // alone does not.
    want.diff_evaluations += 1;
    expect_stats(cache.stats, want);
    expect_rel(total, fresh_total(permuted), 1e-12);
    expect_all_parts_current(cache, permuted);

    // Unchanged charges since the last call: the cached total, nothing counted.
    EXPECT_EQ(ss::evaluate_total_with_incremental_update(cache, permuted), total);
    expect_stats(cache.stats, want);
}

// Starts from the permutation that leaves every site alone and overrides the listed ones. Each
// pair reads as target, then source: {0, 2} lets site 0 take what site 2 has. The caller must list
// both directions of an exchange, or one charge is duplicated and another lost.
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

// In three_cycle the charges 1, 0, 2 of sites 0, 2, 8 become 0, 2, 1. The case reversed changes
// the charge at all 16 sites. The lambda turns the first member of the pair into the test name, so
// these strings must be distinct.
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
    // Only the charges decide whether anything changed; a new label with the old charge must not
    // trigger an update.
    s.sites[0].kind = "K"; // kinds do not enter the energy
    EXPECT_EQ(ss::evaluate_total_with_incremental_update(cache, s), total);
    expect_stats(cache.stats, primed);
}

// A cache that has never been evaluated has no state to update step by step, so the call must
// count exactly what a first full evaluation counts.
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
    // The fallback takes the real and point parts from the caller, so they are read from the cache
    // first. The copies of the energies and of the snapshot come after that, to leave those two
    // reads out of the comparison.
    const StructureModel s = orv_test::mixed_rock_salt_structure();
    SwapEnergyCache cache = primed_cache(s);
    const Real real = ss::evaluate_real_energy_from_cache(cache, s);
    const Real point = ss::evaluate_point_energy_from_cache(cache, s);
    const Energies before = energies_of(cache);
    const std::vector<Real> snapshot = cache.charge_snapshot;
    CacheStats want = cache.stats;

    // A value no result would match by chance, so a total that was never written is noticed.
    Real total = 12345;
    const Real recip = ss::evaluate_recip_energy_via_fallback(cache, s, real, point, &total);
    want.full_evaluations += 1;
    want.recip_fallback_evaluations += 1;
    expect_stats(cache.stats, want);
    const orv::EwaldEnergy full = full_sum(s);
    // The total is the full sum to the last bit, while the reciprocal part agrees with the cached
    // one only within a tolerance, as the two are reached by different routes.
    EXPECT_EQ(total, full.total);
    EXPECT_NEAR(static_cast<double>(recip), static_cast<double>(cache.recip_energy), kDeltaTol);
    expect_same_energies(cache, before);
    EXPECT_EQ(cache.charge_snapshot, snapshot);

    // Without the output pointer the call must return the same number and count the same. The
    // total is optional.
    const Real again = ss::evaluate_recip_energy_via_fallback(cache, s, real, point);
    EXPECT_EQ(again, recip);
    want.full_evaluations += 1;
    want.recip_fallback_evaluations += 1;
    expect_stats(cache.stats, want);
    expect_all_parts_current(cache, s);
}

// The parameter is the chop level. Each level is checked against a full sum at that level, and the
// other level serves as the contrast.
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
    // Makes sure the structure tells the two levels apart. If their totals were close, a cache or
    // fallback using the wrong level would pass the checks below.
    ASSERT_GT(std::fabs(static_cast<double>(full.total - other.total)), 1e5);

    SwapEnergyCache cache = ss::create_swap_energy_cache(s, 1, chop);
    // Evaluated first because the fallback call below reads real_energy and point_energy straight
    // from the cache, which hold this structure's values only after an evaluation.
    const Real cached = ss::evaluate_total_with_cache(cache, s);
    expect_rel(cached, full.total, 1e-12);
    Real total = 0;
    const Real recip = ss::evaluate_recip_energy_via_fallback(cache, s, cache.real_energy,
                                                              cache.point_energy, &total);
    EXPECT_EQ(total, full.total);
    expect_rel(recip, cache.recip_energy, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Levels, FallbackChopLevel, ::testing::Values(Real(6), Real(8)));

// The fallback's full sum calls its check point as a full sum does, to the same number.
TEST(ReciprocalFallback, FullSumCallsTheCheckPoint) {
    const StructureModel s = orv_test::mixed_rock_salt_structure();
    SwapEnergyCache cache = primed_cache(s);
    const Real real = ss::evaluate_real_energy_from_cache(cache, s);
    const Real point = ss::evaluate_point_energy_from_cache(cache, s);
    // The reference result, computed without a check point.
    const Real plain = ss::evaluate_recip_energy_via_fallback(cache, s, real, point);
    std::size_t calls = 0;
    Real total = 0;
    const Real checked = ss::evaluate_recip_energy_via_fallback(cache, s, real, point, &total,
                                                                [&calls] { ++calls; });
    EXPECT_EQ(checked, plain);
    EXPECT_EQ(total, full_sum(s).total);
    // A lower bound of 32 calls for the 16 sites, not an exact count, so the sum may call its
    // check point more often.
    EXPECT_GE(calls, 2 * s.sites.size());

    // A local type unrelated to the standard exceptions: catching exactly this one shows that what
    // the check point throws reaches the caller unchanged, so a long sum can be stopped from
    // inside.
    struct Stop {};
    EXPECT_THROW(ss::evaluate_recip_energy_via_fallback(cache, s, real, point, nullptr,
                                                        [] { throw Stop{}; }),
                 Stop);
}

} // namespace
