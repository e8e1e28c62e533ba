/*
 * Checks the pricing of a window of primary-recipe candidates against energies summed afresh from
 * arrangements built by hand. The fixture model goes into with_window, which makes a summary
 * holding the chosen candidates, and evaluate sends both through one of three routes: the plain
 * evaluator, the nested one with full sums, or the nested one with a swap cache. The plain route
 * holds the secondary recipes at candidate 1, while the nested routes walk their combinations and
 * report progress to a callback that can stop the walk. The summary must be built from the model
 * being priced, and a cache changes as it is used.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/conversions.hpp"
#include "model/ewald.hpp"
#include "search/enumerate/window.hpp"
#include "search/enumerate/window_evaluation.hpp"
#include "search_fixtures.hpp"

namespace {

using orv::Real;
using namespace orv_test;
namespace ss = orv::solve_steps;

using Call = std::array<std::uint64_t, 4>; // recipe, candidate, count, nested count

// 16 sites (8 Na, 4 Cl, 4 F); the primary recipe has 12 candidates, the two others 3 and 2.
orv::ReadyModel nested_model() {
    orv::ReadyModel m = split_rock_salt();
    m.supercell_expansion = {2, 1, 1};
    // The prefix comes back as the structure title and in front of "::candidate_N" in the labels,
    // so the strings expected further down depend on it.
    m.output_prefix = "NaCl";
    // The counts follow from the placements: one Mg and one Al over four positions give 4 x 3 =
    // 12, one O over three gives 3, one O over two gives 2. The nested tests rely on 3 x 2 = 6
    // leaves per primary candidate, so a change here shifts their sizes and call lists.
    m.recipes = {recipe("Na", 1, 4, {{"Mg", 2, 1}, {"Al", 3, 1}}),
                 recipe("Cl", -1, 3, {{"O", -2, 1}}), recipe("F", -1, 2, {{"O", -2, 1}})};
    return m;
}

// Fills the window by hand. Picks are 1-based candidate numbers of recipe 0 and keep the order
// given, repeats included, so a test may pass {1, 6, 12, 7} or {3, 3}.
orv::SearchSpaceSummary with_window(const orv::ReadyModel& m, std::vector<std::uint64_t> picks) {
    orv::SearchSpaceSummary s = summary_of(m, 0);
    s.primary_slice_window.recipe_index = 0;
    for (std::uint64_t p : picks) {
        s.primary_slice_window.candidates.push_back(entry_of(m.recipes[0], p));
    }
    // Kept equal to the length of the list; with no picks it is 0 and the window has nothing to
    // price.
    s.primary_slice_window.decoded_count = picks.size();
    return s;
}

// Reference energy that uses neither window nor cache. Element k of picks is the candidate number
// for recipe k, so {5, 2, 1} means arrangement 5 for Na, 2 for Cl and 1 for F. The sites are laid
// out by hand and summed in full with the same 1 and 8.0L that the evaluators get; different
// values here would make the comparisons meaningless.
Real brute_energy(const orv::ReadyModel& m, const std::vector<std::uint64_t>& picks) {
    std::vector<std::vector<std::int32_t>> seqs;
    for (std::size_t k = 0; k < picks.size(); ++k) {
        seqs.push_back(nth_arrangement(m.recipes[k], picks[k]));
    }
    return orv::evaluate_ready_energy(arranged_by_hand(m, seqs), 1, 8.0L).total;
}

// Compares exactly, without a tolerance, because substitution should change which kind and charge
// sit on a site but leave the coordinates untouched.
void expect_same_structure(const orv::StructureModel& got, const orv::ReadyModel& want) {
    EXPECT_EQ(got.lattice.a, want.lattice.a);
    // A fatal assertion in a helper returns from the helper alone. That is enough to keep the loop
    // below from indexing past the shorter list, but the calling test goes on.
    ASSERT_EQ(got.sites.size(), want.atoms.size());
    for (std::size_t i = 0; i < got.sites.size(); ++i) {
        EXPECT_EQ(got.sites[i].kind, want.atoms[i].kind) << i;
        EXPECT_EQ(got.sites[i].oxidation, want.atoms[i].oxidation) << i;
        EXPECT_EQ(got.sites[i].x, want.atoms[i].x) << i;
        EXPECT_EQ(got.sites[i].y, want.atoms[i].y) << i;
        EXPECT_EQ(got.sites[i].z, want.atoms[i].z) << i;
    }
}

// Built on candidate 1 of every recipe: any candidate has the same sites and charges to permute.
ss::SwapEnergyCache cache_for(const orv::ReadyModel& m) {
    const auto first =
        ss::build_candidate_ready(m, summary_of(m, 0), std::vector<orv::CandidateWindowEntry>{});
    // Takes the same 1 and 8.0L as the evaluators, since cached energies are held against full
    // sums made with those values.
    return ss::create_swap_energy_cache(ss::structure_from_ready(first), 1, 8.0L);
}

// With nothing priced, the extremes read 0 rather than some huge start value. Zero could also be a
// real energy, so the present flags and the counts are what tell the two situations apart.
void expect_nothing_evaluated(const ss::PrimarySliceWindowEvaluation& e) {
    EXPECT_EQ(e.local_e_min, 0);
    EXPECT_EQ(e.local_e_max, 0);
    EXPECT_EQ(e.local_count_total, 0u);
    EXPECT_EQ(e.statistics.count, 0u);
    EXPECT_FALSE(e.best_present);
    EXPECT_FALSE(e.worst_present);
    EXPECT_TRUE(e.entries.empty());
}

// The order matters: pricing_name uses the enumerator's value as an index into its list of names.
enum class Pricing { Plain, NestedFull, NestedCached };

// Runs one window through the chosen route, so that a parameterised test can state a rule once for
// several routes. The plain evaluator takes no callback, so the argument has no effect there.
ss::PrimarySliceWindowEvaluation evaluate(Pricing how, const orv::ReadyModel& m,
                                          const orv::SearchSpaceSummary& s, bool save_memory,
                                          const ss::NestedCallback& callback = {}) {
    if (how == Pricing::Plain) {
        return ss::evaluate_primary_slice_window(m, s, 1, 8.0L, save_memory);
    }
    if (how == Pricing::NestedFull) {
        return ss::evaluate_nested_primary_slice_window(m, s, 1, 8.0L, nullptr, save_memory,
                                                        callback);
    }
    // The cache is built anew for this call, so two calls with equal arguments start from the same
    // state. Tests that compare results bit for bit depend on that; reuse of one cache over two
    // calls has its own test.
    ss::SwapEnergyCache cache = cache_for(m);
    return ss::evaluate_nested_primary_slice_window(m, s, 1, 8.0L, &cache, save_memory, callback);
}

// For rules that hold whichever route prices the window, the cached one included.
class EveryPricing : public ::testing::TestWithParam<Pricing> {};

TEST_P(EveryPricing, EmptyOrDefaultWindowEvaluatesNothing) {
    const orv::ReadyModel m = nested_model();
    orv::SearchSpaceSummary s = with_window(m, {});
    // Both -1 and the valid index 0 come back unchanged in the result. With an empty window, -1 is
    // accepted, unlike the index 3 that a later test sends with a non-empty one.
    for (std::int32_t index : {-1, 0}) {
        s.primary_slice_window.recipe_index = index;
        const auto e = evaluate(GetParam(), m, s, false);
        EXPECT_EQ(e.recipe_index, index);
        expect_nothing_evaluated(e);
    }
}

// Leaves out NestedCached: energies reached through swap differences can vary in their last bits
// with the path taken, and the tie test needs exact equality.
class FullSumPricing : public ::testing::TestWithParam<Pricing> {};

// Two window candidates with the same arrangement price alike (bit for bit with full sums): the
// first stays best and worst.
TEST_P(FullSumPricing, EqualEnergiesKeepTheFirst) {
    const orv::ReadyModel m = nested_model();
    orv::SearchSpaceSummary s = with_window(m, {3, 3});
    // The second entry keeps the arrangement of candidate 3 but now calls itself 8. The tie is
    // thus exact, and the reported index shows which of the two entries won.
    s.primary_slice_window.candidates[1].candidate_index = 8;
    const auto e = evaluate(GetParam(), m, s, false);
    // Two candidates give 2 entries on the plain route and 2 x 6 = 12 on the nested one, so the
    // count must be even before the list is split in halves.
    ASSERT_EQ(e.statistics.count % 2, 0u);
    // Needs strict comparisons in the evaluator: if an equal energy replaced the current best or
    // worst, the index here would be 8.
    EXPECT_EQ(e.local_best_candidate_index, 3u);
    EXPECT_EQ(e.local_worst_candidate_index, 3u);
    EXPECT_EQ(e.best.label, "NaCl::candidate_3");
    // The half is 1 for the plain route and 6 for the nested one. Entry i of the first half pairs
    // with the same secondary combination in the second half.
    const std::size_t half = e.entries.size() / 2;
    for (std::size_t i = 0; i < half; ++i) {
        EXPECT_EQ(e.entries[i].candidate_index, 3u);
        EXPECT_EQ(e.entries[half + i].candidate_index, 8u);
        EXPECT_EQ(e.entries[i].energy, e.entries[half + i].energy);
    }
}

// Memory saving drops the entries and nothing else.
TEST_P(EveryPricing, MemorySavingKeepsOnlyTheSnapshots) {
    const orv::ReadyModel m = nested_model();
    const orv::SearchSpaceSummary s = with_window(m, {2, 9, 12});
    const auto full = evaluate(GetParam(), m, s, false);
    const auto lean = evaluate(GetParam(), m, s, true);
    EXPECT_FALSE(full.entries.empty());
    EXPECT_TRUE(lean.entries.empty());
    EXPECT_EQ(lean.local_count_total, full.local_count_total);
    EXPECT_EQ(lean.statistics.count, full.statistics.count);
    // Exact equality is fair here because both runs add the same energies in the same order, from
    // a fresh cache where there is one.
    EXPECT_EQ(lean.statistics.sum_e, full.statistics.sum_e);
    EXPECT_EQ(lean.statistics.sum_e2, full.statistics.sum_e2);
    EXPECT_EQ(lean.local_e_min, full.local_e_min);
    EXPECT_EQ(lean.local_e_max, full.local_e_max);
    EXPECT_EQ(lean.local_best_candidate_index, full.local_best_candidate_index);
    EXPECT_EQ(lean.local_worst_candidate_index, full.local_worst_candidate_index);
    EXPECT_EQ(lean.best.label, full.best.label);
    EXPECT_EQ(lean.worst.energy, full.worst.energy);
    ASSERT_EQ(lean.best.structure.sites.size(), full.best.structure.sites.size());
    for (std::size_t i = 0; i < lean.best.structure.sites.size(); ++i) {
        EXPECT_EQ(lean.best.structure.sites[i].kind, full.best.structure.sites[i].kind);
    }
}

std::string pricing_name(const ::testing::TestParamInfo<Pricing>& info) {
    // Listed in the order of the Pricing enumerators. Test names must be made of letters, digits
    // and underscores, which these are.
    const char* names[] = {"Plain", "NestedFull", "NestedCached"};
    return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Ways, EveryPricing,
                         ::testing::Values(Pricing::Plain, Pricing::NestedFull,
                                           Pricing::NestedCached),
                         pricing_name);
INSTANTIATE_TEST_SUITE_P(Ways, FullSumPricing,
                         ::testing::Values(Pricing::Plain, Pricing::NestedFull), pricing_name);

TEST(PlainWindow, PricesEachCandidateWithCandidateOneElsewhere) {
    const orv::ReadyModel m = nested_model();
    // Three picks spread over the 12 candidates, with gaps, so an evaluator that counted 1, 2, 3
    // instead of reading the window would fail.
    const std::vector<std::uint64_t> picks{2, 5, 11};
    const orv::SearchSpaceSummary s = with_window(m, picks);
    const auto e = ss::evaluate_primary_slice_window(m, s, 1, 8.0L, false);
    ASSERT_EQ(e.entries.size(), 3u);
    Real sum = 0;
    Real sum2 = 0;
    std::size_t best = 0;
    std::size_t worst = 0;
    std::vector<Real> want;
    for (std::size_t i = 0; i < picks.size(); ++i) {
        want.push_back(brute_energy(m, {picks[i], 1, 1}));
        sum += want[i];
        sum2 += want[i] * want[i];
        // Strict comparisons keep the earliest pick on a tie, the same rule the evaluator is held
        // to.
        best = want[i] < want[best] ? i : best;
        worst = want[i] > want[worst] ? i : worst;
        const auto& entry = e.entries[i];
        EXPECT_EQ(entry.candidate_index, picks[i]);
        EXPECT_NEAR(static_cast<double>(entry.energy), static_cast<double>(want[i]), 1e-9);
        // The entry carries the arrangement of the primary recipe alone; the secondary recipes
        // show up in the structure compared below.
        EXPECT_EQ(entry.candidate_indices(), nth_arrangement(m.recipes[0], picks[i]));
        EXPECT_EQ(entry.label(), "NaCl::candidate_" + std::to_string(picks[i]));
        EXPECT_EQ(entry.structure().title, "NaCl");
        expect_same_structure(entry.structure(),
                              arranged_by_hand(m, {nth_arrangement(m.recipes[0], picks[i]),
                                                   nth_arrangement(m.recipes[1], 1),
                                                   nth_arrangement(m.recipes[2], 1)}));
    }
    // If the picks tied, best and worst would both stay at 0 and the checks that tell them apart
    // would prove nothing.
    ASSERT_NE(best, worst);
    EXPECT_EQ(e.recipe_index, 0);
    EXPECT_EQ(e.local_count_total, 3u);
    EXPECT_NEAR(static_cast<double>(e.statistics.sum_e), static_cast<double>(sum), 1e-8);
    // The tolerance widens from 1e-9 for one energy to 1e-8 for the sum and 1e-6 for the squares,
    // because errors add up over the terms and squaring multiplies an error by about twice the
    // energy.
    EXPECT_NEAR(static_cast<double>(e.statistics.sum_e2), static_cast<double>(sum2), 1e-6);
    EXPECT_EQ(e.local_best_candidate_index, picks[best]);
    EXPECT_EQ(e.local_worst_candidate_index, picks[worst]);
    EXPECT_EQ(e.statistics.min_e, e.local_e_min);
    EXPECT_EQ(e.statistics.max_e, e.local_e_max);
    EXPECT_EQ(e.best.energy, e.local_e_min);
    EXPECT_EQ(e.worst.label, "NaCl::candidate_" + std::to_string(picks[worst]));
}

TEST(PlainWindow, SingleCandidateIsBestAndWorst) {
    const orv::ReadyModel m = nested_model();
    const orv::SearchSpaceSummary s = with_window(m, {4});
    const auto e = ss::evaluate_primary_slice_window(m, s, 1, 8.0L, false);
    const Real want = brute_energy(m, {4, 1, 1});
    EXPECT_NEAR(static_cast<double>(e.local_e_min), static_cast<double>(want), 1e-9);
    EXPECT_EQ(e.local_e_min, e.local_e_max);
    EXPECT_EQ(e.statistics.min_e, e.statistics.max_e);
    // Exact, since a sum that starts at 0 and receives one term is that term; the same goes for
    // the square on the next line.
    EXPECT_EQ(e.statistics.sum_e, e.local_e_min);
    EXPECT_EQ(e.statistics.sum_e2, e.local_e_min * e.local_e_min);
    EXPECT_TRUE(e.best_present && e.worst_present);
    EXPECT_EQ(e.local_best_candidate_index, 4u);
    EXPECT_EQ(e.local_worst_candidate_index, 4u);
}

// Cached and full pricing of every leaf agree with each other and with a brute-force pricing of
// every combination, in enumeration order.
TEST(NestedWindow, CachedAndFullPricingMatchBruteForce) {
    const orv::ReadyModel m = nested_model();
    // The picks are out of order on purpose of the check: 7 follows 12, so the entries must follow
    // the window and not the candidate number.
    const std::vector<std::uint64_t> picks{1, 6, 12, 7};
    const orv::SearchSpaceSummary s = with_window(m, picks);
    // A null cache selects the full sum for each leaf.
    const auto full = ss::evaluate_nested_primary_slice_window(m, s, 1, 8.0L, nullptr, false, {});
    ss::SwapEnergyCache cache = cache_for(m);
    const auto cached = ss::evaluate_nested_primary_slice_window(m, s, 1, 8.0L, &cache, false, {});
    // The cache carries the last arrangement into a second call, which must still agree.
    const auto again = ss::evaluate_nested_primary_slice_window(m, s, 1, 8.0L, &cache, false, {});
    // The two cached calls cover 24 leaves each, 48 in all. Requiring more than 40 difference
    // evaluations shows that the cache did the work, which matching energies alone could not show.
    EXPECT_GT(cache.stats.diff_evaluations, 40);

    // Four picks with 3 x 2 leaves each make 24 entries. The sizes are asserted first because the
    // loops below index the three lists together.
    ASSERT_EQ(full.entries.size(), picks.size() * 6);
    ASSERT_EQ(cached.entries.size(), full.entries.size());
    ASSERT_EQ(again.entries.size(), full.entries.size());
    std::size_t i = 0;
    // Starts above the energies that can occur here, so the first leaf replaces it.
    Real lowest = 1e300L;
    std::map<std::uint64_t, Real> lowest_of_pick;
    for (std::uint64_t p : picks) {
        lowest_of_pick[p] = 1e300L;
        for (std::uint64_t a = 1; a <= 3; ++a) {
            // The running index i moves with the innermost loop, so recipe 2 varies fastest. Leaf
            // (3, 1) of pick 12, the third pick, is entry 2 x 6 + 2 x 2 + 0 = 16.
            for (std::uint64_t b = 1; b <= 2; ++b, ++i) {
                const Real want = brute_energy(m, {p, a, b});
                lowest = std::min(lowest, want);
                lowest_of_pick[p] = std::min(lowest_of_pick[p], want);
                for (const auto* e : {&full, &cached, &again}) {
                    EXPECT_EQ(e->entries[i].candidate_index, p);
                    EXPECT_NEAR(static_cast<double>(e->entries[i].energy),
                                static_cast<double>(want), 1e-9)
                        << "primary " << p << " leaf " << a << "," << b;
                }
                const orv::ReadyModel hand = arranged_by_hand(
                    m, {nth_arrangement(m.recipes[0], p), nth_arrangement(m.recipes[1], a),
                        nth_arrangement(m.recipes[2], b)});
                expect_same_structure(full.entries[i].structure(), hand);
                expect_same_structure(cached.entries[i].structure(), hand);
            }
        }
    }
    // Symmetry-equivalent leaves tie up to rounding, so the best may be any pick that holds one.
    for (const auto* e : {&full, &cached}) {
        // The lookup with at() throws if the reported best is not one of the picks, so a wrong
        // index cannot slip through as a default value.
        EXPECT_NEAR(static_cast<double>(lowest_of_pick.at(e->local_best_candidate_index)),
                    static_cast<double>(lowest), 1e-9);
    }
    EXPECT_NEAR(static_cast<double>(cached.local_e_min), static_cast<double>(lowest), 1e-9);
    EXPECT_NEAR(static_cast<double>(cached.statistics.sum_e),
                static_cast<double>(full.statistics.sum_e), 1e-8);
}

// Primary candidate 7 over secondary recipes of 3 and 2 candidates.
TEST(NestedWindow, ThreeByTwoEnumeration) {
    const orv::ReadyModel m = nested_model();
    const orv::SearchSpaceSummary s = with_window(m, {7});
    std::vector<Call> calls;
    // Stores the arguments of each call in order and returns true so that the walk continues. The
    // recipe index is widened to fit the array of unsigned numbers.
    const ss::NestedCallback record = [&](std::int32_t r, std::uint64_t c, std::uint64_t n,
                                          std::uint64_t nested) {
        calls.push_back({static_cast<std::uint64_t>(r), c, n, nested});
        return true;
    };
    ss::SwapEnergyCache cache = cache_for(m);
    const auto e = ss::evaluate_nested_primary_slice_window(m, s, 1, 8.0L, &cache, false, record);
    // Worked by hand from the depth-first walk: recipe 2 runs 1, 2 under each candidate of
    // recipe 1, and the nested count grows after every candidate at either depth.
    const std::vector<Call> want{{1, 0, 3, 0}, {2, 0, 2, 0}, {2, 1, 2, 1}, {2, 2, 2, 2},
                                 {1, 1, 3, 3}, {2, 0, 2, 3}, {2, 1, 2, 4}, {2, 2, 2, 5},
                                 {1, 2, 3, 6}, {2, 0, 2, 6}, {2, 1, 2, 7}, {2, 2, 2, 8},
                                 {1, 3, 3, 9}};
    EXPECT_EQ(calls, want);
    ASSERT_EQ(e.entries.size(), 6u);
    // Counts leaves, of which there are 6, and not the 9 nested candidates that the callback saw.
    EXPECT_EQ(e.local_count_total, 6u);
    for (const auto& entry : e.entries) {
        EXPECT_EQ(entry.candidate_index, 7u);
        EXPECT_EQ(entry.candidate_indices(), nth_arrangement(m.recipes[0], 7));
        EXPECT_EQ(entry.candidate_labels(), labels_of(m.recipes[0], entry.candidate_indices()));
        // The label names the primary candidate, so the six leaves share it; their position in the
        // list is what distinguishes them.
        EXPECT_EQ(entry.label(), "NaCl::candidate_7");
    }
}

TEST(NestedWindow, EmptyPrefixLabelsStartWithTheColons) {
    orv::ReadyModel m = nested_model();
    // Cleared before the summary and the evaluation, so both work with the empty prefix. The
    // separator stays in the label, and no substitute name is put in.
    m.output_prefix.clear();
    const orv::SearchSpaceSummary s = with_window(m, {7});
    const auto e = ss::evaluate_nested_primary_slice_window(m, s, 1, 8.0L, nullptr, false, {});
    EXPECT_EQ(e.best.label, "::candidate_7");
    EXPECT_EQ(e.entries.at(0).label(), "::candidate_7");
    EXPECT_EQ(e.best.structure.title, "");
}

// A secondary recipe whose count reads 0 is walked once, at its candidate 1.
TEST(NestedWindow, ZeroCountIsWalkedOnce) {
    const orv::ReadyModel m = nested_model();
    orv::SearchSpaceSummary s = with_window(m, {5});
    // Changes the count in the summary while the recipe itself still has 2 arrangements, so the
    // walk must take its length from the summary.
    s.entries[2].jobsize_u64 = 0;
    std::vector<Call> calls;
    const auto e = ss::evaluate_nested_primary_slice_window(
        m, s, 1, 8.0L, nullptr, false,
        [&](std::int32_t r, std::uint64_t c, std::uint64_t n, std::uint64_t nested) {
            if (r == 2) {
                calls.push_back({2, c, n, nested});
            }
            return true;
        });
    ASSERT_EQ(e.entries.size(), 3u);
    for (std::uint64_t a = 1; a <= 3; ++a) {
        EXPECT_NEAR(static_cast<double>(e.entries[a - 1].energy),
                    static_cast<double>(brute_energy(m, {5, a, 1})), 1e-9);
        // With one leaf under each candidate of recipe 1, the nested count grows by 2 per step.
        // For a = 2 the two calls are {2, 0, 1, 2} and {2, 1, 1, 3}; the reported count is 1, not
        // the stored 0.
        EXPECT_EQ(calls[2 * (a - 1)], (Call{2, 0, 1, 2 * (a - 1)}));
        EXPECT_EQ(calls[2 * (a - 1) + 1], (Call{2, 1, 1, 2 * (a - 1) + 1}));
    }
}

// One place to stop the walk, with the number of leaves priced and of callback calls made by then.
struct StopCase {
    const char* name;
    std::uint64_t stop_at_call; // 1-based call that returns false; 0: never
    std::size_t leaves;
    std::size_t calls;
};

class NestedStop : public ::testing::TestWithParam<StopCase> {};

// The callback's false ends the whole evaluation, later window candidates included; the record
// keeps what was priced so far.
TEST_P(NestedStop, FalseEndsTheEnumeration) {
    const StopCase& c = GetParam();
    const orv::ReadyModel m = nested_model();
    const orv::SearchSpaceSummary s = with_window(m, {7, 9});
    std::uint64_t calls = 0;
    ss::SwapEnergyCache cache = cache_for(m);
    const auto e = ss::evaluate_nested_primary_slice_window(
        m, s, 1, 8.0L, &cache, false,
        [&](std::int32_t, std::uint64_t, std::uint64_t, std::uint64_t) {
            // The counter is raised before the comparison, so it starts at 1 and a stop value of 0
            // matches no call.
            return ++calls != c.stop_at_call;
        });
    // Proves that no further call is made after false, neither from the outer level nor for the
    // second window candidate.
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(e.entries.size(), c.leaves);
    EXPECT_EQ(e.local_count_total, c.leaves);
    if (c.leaves == 0) {
        expect_nothing_evaluated(e);
    }
    for (std::size_t i = 0; i < e.entries.size(); ++i) {
        // The first six leaves belong to pick 7 and later ones to pick 9.
        EXPECT_EQ(e.entries[i].candidate_index, i < 6 ? 7u : 9u);
    }
}

// The first call comes before any pricing, hence 0 leaves. A full walk makes 13 calls and 6 leaves
// per window candidate, so two candidates give 26 and 12.
INSTANTIATE_TEST_SUITE_P(Cases, NestedStop,
                         ::testing::Values(StopCase{"AtFirstCall", 1, 0, 1},
                                           // the 8th call follows the fourth leaf
                                           StopCase{"AfterFourLeaves", 8, 4, 8},
                                           StopCase{"Never", 0, 12, 26}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(NestedWindow, SingleRecipeHasOneLeafPerCandidateAndNoCallback) {
    orv::ReadyModel m = nested_model();
    // Must come before with_window, which derives the summary from the recipes that are left.
    m.recipes.resize(1);
    const orv::SearchSpaceSummary s = with_window(m, {10});
    bool called = false;
    const auto e = ss::evaluate_nested_primary_slice_window(
        m, s, 1, 8.0L, nullptr, false,
        [&](std::int32_t, std::uint64_t, std::uint64_t, std::uint64_t) {
            called = true;
            return true;
        });
    // The callback reports on secondary recipes, and here there are none, so the primary candidate
    // itself is the one leaf.
    EXPECT_FALSE(called);
    ASSERT_EQ(e.entries.size(), 1u);
    const Real want = orv::evaluate_ready_energy(
                          arranged_by_hand(m, {nth_arrangement(m.recipes[0], 10)}), 1, 8.0L)
                          .total;
    EXPECT_NEAR(static_cast<double>(e.local_e_min), static_cast<double>(want), 1e-9);
    EXPECT_EQ(e.local_e_min, e.local_e_max);
    EXPECT_EQ(e.statistics.sum_e2, e.local_e_min * e.local_e_min);
    EXPECT_EQ(e.local_best_candidate_index, 10u);
    EXPECT_EQ(e.local_worst_candidate_index, 10u);
}

TEST(NestedWindow, WindowRecipeThatIsNoRecipeIsRejected) {
    const orv::ReadyModel m = nested_model();
    orv::SearchSpaceSummary s = with_window(m, {7});
    // Index 3 is the first value past the valid 0 to 2, which tests the boundary itself.
    s.primary_slice_window.recipe_index = 3;
    try {
        ss::evaluate_nested_primary_slice_window(m, s, 1, 8.0L, nullptr, false, {});
        // Reached if nothing was thrown; without it, a missing exception would let the test pass.
        FAIL() << "expected a runtime_error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(),
                     "window recipe index 3 is not a recipe of the model (it has 3 recipes)");
    }
}

TEST(NestedWindow, CallbackExceptionPassesThrough) {
    const orv::ReadyModel m = nested_model();
    const orv::SearchSpaceSummary s = with_window(m, {7});
    EXPECT_THROW(ss::evaluate_nested_primary_slice_window(
                     m, s, 1, 8.0L, nullptr, false,
                     [](std::int32_t, std::uint64_t c, std::uint64_t, std::uint64_t) -> bool {
                         // First true on the fourth call, {2, 2, 2, 2}, after two leaves have been
                         // priced. The exception therefore has to leave through both recipe
                         // levels, and its type must survive.
                         if (c == 2) {
                             throw std::logic_error("pending");
                         }
                         return true;
                     }),
                 std::logic_error);
}

} // namespace
