// A search that prices no candidate: the canonical structure and the reference energy stand in
// for its best and worst, and its message list stops after the reference lines.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "model/ewald.hpp"
#include "search/driver/solve.hpp"
#include "solve_fixtures.hpp"
#include "solve_run_fixtures.hpp"

namespace {

using orv::Real;
using namespace orv_test;

// Drives the search into cases where the enumeration prices nothing and compares the messages,
// labels and energies with a reference from orv::evaluate_ready_energy. The cases are an offset
// past the range, a model without recipes, and a recipe that cannot become primary. In them the
// best and worst snapshots hold the fallback while counts and reduction stay empty. The last test
// lets the swap stage run on a model without recipes, which turns the same reference energy into a
// counted sample.
TEST(SolveWithoutSamples, FallsBackToTheCanonicalStructureAndReferenceEnergy) {
    orv::ReadyModel m = cube_model("P");
    m.supercell_expansion = {2, 1, 1};
    // One Mg and one X on eight Na sites give 8 * 7 = 56 arrangements, the range named in the
    // slice line below.
    m.recipes = {recipe("Na", 1, 8, {{"Mg", 2, 1}, {"X", 0, 1}})};
    m.rg_find_factor = 0; // acts as 1
    m.chop_level = 0;     // acts as 8
    orv::SolveInput in = quiet_input(m);
    in.options.local_enumeration_offset = 100;
    const orv::SolveResult r = orv::solve(in);
    // The factor and level are spelled out here, so exact equality with the search's energies
    // shows that its zeros were replaced by 1 and 8.
    const Real reference = orv::evaluate_ready_energy(m, 1, 8.0L).total;

    const std::vector<std::string> want = {"[SOLVE] single-configuration shared-Ewald path reached",
                                           ewald_line(reference, 16, " *single_config"),
                                           "[SOLVE] primary_recipe_index=0",
                                           "[SOLVE] primary_slice=1:56",
                                           "[SOLVE] first_enumeration_index=1",
                                           "[SOLVE] enumeration_incremental_mEwald=true",
                                           "[SOLVE] enumeration_mEwald_diff_evaluations=0",
                                           "[SOLVE] enumeration_mEwald_real_updates=0",
                                           "[SOLVE] enumeration_mEwald_recip_updates=0"};
    // The whole list is compared, so a window or swap line after the enumeration counters would
    // fail the test. The counters are still written, all at zero.
    EXPECT_EQ(r.messages, want);

    // With no samples the extremes read 0 instead of the reference energy. A caller has to look at
    // the count to tell this from a real energy of 0.
    EXPECT_EQ(r.global_e_min, 0);
    EXPECT_EQ(r.global_e_max, 0);
    EXPECT_EQ(r.global_count_total, 0u);
    EXPECT_EQ(r.energy_table.count, 0u);
    EXPECT_EQ(r.window_evaluation.local_e_min, 0);
    EXPECT_EQ(r.window_evaluation.local_e_max, 0);
    EXPECT_GT(r.total_cpu_time, 0);
    // The offset asked for was 100, but the loop reports the end of the range, 56, with nothing
    // left to do.
    EXPECT_EQ(r.local_enumeration_loop.next_offset, 56u);
    EXPECT_FALSE(r.local_enumeration_loop.has_more);

    const orv::StructureModel canonical = canonical_by_hand(m);
    EXPECT_EQ(r.best.label, "P::best");
    EXPECT_EQ(r.best.energy, reference);
    expect_same_sites(r.best.structure, canonical);
    EXPECT_EQ(r.worst.label, "P::worst");
    EXPECT_EQ(r.worst.energy, reference);
    expect_same_sites(r.worst.structure, canonical);

    // The fallback reaches only the best and worst snapshots. The reduction must keep saying that
    // it has no samples and hold no structures, so the reference is not mistaken for a priced
    // candidate.
    EXPECT_FALSE(r.local_reduction.has_samples);
    EXPECT_FALSE(r.local_reduction.local_best_structure_present);
    EXPECT_FALSE(r.local_reduction.local_worst_structure_present);
    EXPECT_TRUE(r.local_reduction.local_best_structure.sites.empty());
    EXPECT_TRUE(r.local_reduction.local_worst_structure.sites.empty());
}

TEST(SolveWithoutSamples, ModelWithoutRecipesWritesOnlyTheReferenceLines) {
    orv::ReadyModel m = cube_model("R");
    m.supercell_expansion = {1, 1, 1};
    const orv::SolveResult r = orv::solve(quiet_input(m));
    const Real reference = orv::evaluate_ready_energy(m, 1, 8.0L).total;
    // Without a recipe the slice and enumeration lines are absent too, unlike in the test above,
    // where a primary recipe existed but its window was empty.
    EXPECT_EQ(r.messages,
              (std::vector<std::string>{"[SOLVE] single-configuration shared-Ewald path reached",
                                        ewald_line(reference, 8, " *single_config")}));
    // An index of -1 stands for no primary recipe and must be carried consistently through the
    // search space, its window, the evaluation and the reduction.
    EXPECT_EQ(r.search_space.primary_recipe_index, -1);
    EXPECT_EQ(r.search_space.primary_slice_window.recipe_index, -1);
    EXPECT_EQ(r.window_evaluation.recipe_index, -1);
    EXPECT_EQ(r.local_reduction.primary_recipe_index, -1);
    EXPECT_EQ(r.local_enumeration_loop.processed_chunks, 0);
    EXPECT_EQ(r.best.label, "R::best");
    EXPECT_EQ(r.best.energy, reference);
    expect_same_sites(r.best.structure, canonical_by_hand(m));
    EXPECT_EQ(r.worst.label, "R::worst");
}

// A recipe whose arrangement count has a decimal logarithm of -1 or lower never becomes primary,
// yet it still has a range in the work slice. The slice line names the primary recipe's range,
// so with no primary there is none to write (rather than reading the range at index -1).
TEST(SolveWithoutSamples, RecipeThatCannotBePrimaryWritesNoSliceLine) {
    orv::ReadyModel m = cube_model("Q");
    m.supercell_expansion = {1, 1, 1};
    m.recipes = {recipe("Na", 1, 2, {{"Mg", 2, 30}})}; // log10(2! / 30!) is about -32
    const orv::SolveResult r = orv::solve(quiet_input(m));
    // Makes sure the range really exists. Otherwise the missing slice line would prove nothing
    // beyond the case of a model without recipes.
    ASSERT_EQ(r.search_space.work_slice.recipe_ranges.size(), 1u);
    EXPECT_EQ(r.search_space.primary_recipe_index, -1);
    const Real reference = orv::evaluate_ready_energy(m, 1, 8.0L).total;
    EXPECT_EQ(r.messages,
              (std::vector<std::string>{"[SOLVE] single-configuration shared-Ewald path reached",
                                        ewald_line(reference, 8, " *single_config")}));
    EXPECT_EQ(r.best.label, "Q::best");
    expect_same_sites(r.best.structure, canonical_by_hand(m));
}

// The swap loop has nothing to exchange; its cached total is still this process's only sample.
TEST(SolveWithoutSamples, SwapStageOfAModelWithoutRecipesIsTakenAsTheOnlySample) {
    orv::ReadyModel m = cube_model("R");
    m.supercell_expansion = {1, 1, 1};
    // The options are left at their defaults, which the first expected line shows to be mode 1
    // with at most two swap rounds.
    orv::SolveInput in;
    in.ready = m;
    const orv::SolveResult r = orv::solve(in);
    const Real reference = orv::evaluate_ready_energy(m, 1, 8.0L).total;

    // Skips the two reference lines, leaving only what the swap stage wrote. The wanted tail has
    // no verify line between the swap count and the stop flags, unlike a run that swaps atoms.
    const std::vector<std::string> tail(r.messages.begin() + 2, r.messages.end());
    EXPECT_EQ(tail, (std::vector<std::string>{
                        "[SOLVE] swap_loop_enabled=true mode=1 max_swap=2",
                        "[SOLVE] swap_seeded_from_window=false",
                        "[SOLVE] swap_seeded_from_external=false", "[SOLVE] swap_seed_source=0",
                        "[SOLVE] swap_initial_e=" + fixed6(reference),
                        "[SOLVE] swap_final_e=" + fixed6(reference), "[SOLVE] de_min_swap=0.000000",
                        "[SOLVE] swap_count=0", "[SOLVE] swap_stopped_by_max_swap=false",
                        "[SOLVE] swap_stopped_by_no_improvement=true"}));
    // The label changes although no swap took place, because there is no earlier sample for the
    // result to beat.
    EXPECT_EQ(r.best.label, "R::swap_best");
    // The best energy is the swap loop's cached total, summed differently from the full reference,
    // so it is compared within a tolerance. The global extremes copy that one sample and must
    // match it exactly.
    EXPECT_NEAR(static_cast<double>(r.best.energy), static_cast<double>(reference), 1e-9);
    EXPECT_EQ(r.global_count_total, 1u);
    EXPECT_EQ(r.global_e_min, r.best.energy);
    EXPECT_EQ(r.global_e_max, r.best.energy);
    EXPECT_TRUE(r.local_reduction.has_samples);
}

} // namespace
