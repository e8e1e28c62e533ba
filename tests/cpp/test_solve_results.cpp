// What a whole search reports against an independent pricing of every arrangement: the same
// best and worst with and without kept entries, the same energies as full Ewald sums, and every
// message line of one small run.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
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

// --- memory saving ----------------------------------------------------------------------------

struct MemoryCase {
    std::string name;
    orv::ReadyModel (*model)();
    std::int32_t limit;
};

class SolveMemorySaving : public ::testing::TestWithParam<MemoryCase> {};

TEST_P(SolveMemorySaving, KeepsTheSameBestAndWorstWithoutEntries) {
    const MemoryCase& c = GetParam();
    const orv::ReadyModel m = c.model();
    orv::SolveInput in = quiet_input(m);
    in.options.enumeration_exhaust_all = true;
    in.options.local_enumeration_limit = c.limit;
    const orv::SolveResult kept = orv::solve(in);
    in.options.enumeration_save_memory = true;
    const orv::SolveResult saved = orv::solve(in);

    const std::vector<Leaf> leaves = enumerate_leaves(m);
    ASSERT_EQ(kept.window_evaluation.entries.size(), leaves.size());
    EXPECT_TRUE(saved.window_evaluation.entries.empty());
    EXPECT_EQ(saved.global_count_total, leaves.size());

    auto by_energy = [](const Leaf& a, const Leaf& b) { return a.energy < b.energy; };
    const auto lo = std::min_element(leaves.begin(), leaves.end(), by_energy);
    const auto hi = std::max_element(leaves.begin(), leaves.end(), by_energy);
    for (const Leaf& leaf : leaves) { // the nudged cell leaves no near ties at either end
        if (&leaf != &*lo) {
            ASSERT_GT(leaf.energy - lo->energy, 1e-6L);
        }
        if (&leaf != &*hi) {
            ASSERT_GT(hi->energy - leaf.energy, 1e-6L);
        }
    }

    for (const orv::SolveResult* r : {&kept, &saved}) {
        EXPECT_EQ(r->best.label, m.output_prefix + "::best");
        EXPECT_EQ(r->worst.label, m.output_prefix + "::worst");
        EXPECT_EQ(kinds_of(r->best.structure), kinds_of(lo->structure));
        EXPECT_EQ(kinds_of(r->worst.structure), kinds_of(hi->structure));
        EXPECT_NEAR(static_cast<double>(r->best.energy), static_cast<double>(lo->energy), 1e-9);
        EXPECT_NEAR(static_cast<double>(r->worst.energy), static_cast<double>(hi->energy), 1e-9);
        EXPECT_NEAR(static_cast<double>(full_energy(r->best.structure)),
                    static_cast<double>(r->best.energy), 1e-9);
        EXPECT_TRUE(r->local_reduction.local_best_structure_present);
        EXPECT_TRUE(r->local_reduction.local_worst_structure_present);
        EXPECT_EQ(kinds_of(r->local_reduction.local_best_structure), kinds_of(lo->structure));
        EXPECT_EQ(r->window_evaluation.local_best_candidate_index, lo->primary);
        EXPECT_EQ(r->window_evaluation.local_worst_candidate_index, hi->primary);
    }
    expect_same_sites(saved.best.structure, kept.best.structure);
    expect_same_sites(saved.worst.structure, kept.worst.structure);
    EXPECT_EQ(saved.best.energy, kept.best.energy);
    EXPECT_EQ(saved.worst.energy, kept.worst.energy);
    EXPECT_EQ(saved.global_e_min, kept.global_e_min);
    EXPECT_EQ(saved.global_e_max, kept.global_e_max);
    expect_same_table(saved.energy_table, kept.energy_table);
}

INSTANTIATE_TEST_SUITE_P(SolveModels, SolveMemorySaving,
                         ::testing::Values(MemoryCase{"PrimaryOnly", two_cell_model, 10},
                                           MemoryCase{"WithSecondaryRecipe", two_recipe_model, 4}),
                         ByName{});

// --- an exhaustive search against full Ewald sums -------------------------------------------

// Every arrangement of Mg2 on the Na sites and O2 on the Cl sites of one (nudged) rock-salt cell,
// each built by hand and priced by a full Ewald sum: the search through its energy cache must
// report the same arrangements in the same order, the same energies and the same extremes.
TEST(SolvePhysics, ExhaustiveSearchMatchesFullEwaldSumsOfEveryArrangement) {
    const orv::ReadyModel m = two_recipe_model();
    orv::SolveInput in = quiet_input(m);
    in.options.enumeration_exhaust_all = true;
    const orv::SolveResult r = orv::solve(in);
    const std::vector<Leaf> leaves = enumerate_leaves(m);
    ASSERT_EQ(leaves.size(), 36u);
    ASSERT_EQ(r.search_space.primary_recipe_index, 0);

    ASSERT_EQ(r.window_evaluation.entries.size(), leaves.size());
    Real lo = leaves[0].energy, hi = leaves[0].energy, sum = 0, sum2 = 0;
    for (std::size_t k = 0; k < leaves.size(); ++k) {
        const auto& e = r.window_evaluation.entries[k];
        EXPECT_EQ(e.candidate_index, leaves[k].primary) << k;
        EXPECT_EQ(e.candidate_indices(), leaves[k].seqs[0]) << k;
        EXPECT_EQ(kinds_of(e.structure()), kinds_of(leaves[k].structure)) << k;
        EXPECT_NEAR(static_cast<double>(e.energy), static_cast<double>(leaves[k].energy), 1e-9)
            << k;
        lo = std::min(lo, leaves[k].energy);
        hi = std::max(hi, leaves[k].energy);
        sum += leaves[k].energy;
        sum2 += leaves[k].energy * leaves[k].energy;
    }
    EXPECT_EQ(r.global_count_total, 36u);
    EXPECT_NEAR(static_cast<double>(r.global_e_min), static_cast<double>(lo), 1e-9);
    EXPECT_NEAR(static_cast<double>(r.global_e_max), static_cast<double>(hi), 1e-9);
    EXPECT_NEAR(static_cast<double>(r.energy_table.sum_e), static_cast<double>(sum), 1e-8);
    EXPECT_NEAR(static_cast<double>(r.energy_table.sum_e2), static_cast<double>(sum2), 1e-6);
    EXPECT_NEAR(static_cast<double>(full_energy(r.best.structure)), static_cast<double>(lo), 1e-9);
    EXPECT_NEAR(static_cast<double>(full_energy(r.worst.structure)), static_cast<double>(hi), 1e-9);
    EXPECT_FALSE(r.local_enumeration_loop.has_more);
    EXPECT_EQ(r.local_enumeration_loop.processed_chunks, 1);
}

// --- every message line of one small run, written out by hand ---------------------------------

// One nudged cell, 12 candidates of Mg and an empty site on the Na sites. Two windows of two from
// offset 1 price candidates 2 to 5; the swap stage starts from the worst of them and makes at most
// two rounds, which a replay over the table of all twelve full Ewald energies predicts.
TEST(SolveMessages, EveryLineOfOneSmallRun) {
    const orv::ReadyModel m = one_cell_model();
    orv::SolveInput in;
    in.ready = m;
    in.options.local_enumeration_offset = 1;
    in.options.local_enumeration_limit = 2;
    in.options.local_enumeration_max_chunks = 2;
    in.options.swap_loop_seed_source = orv::SwapSeedSource::worst;
    in.options.max_swap = 2;
    const orv::SolveResult r = orv::solve(in);

    const std::vector<Leaf> leaves = enumerate_leaves(m);
    ASSERT_EQ(leaves.size(), 12u);
    const Real reference = orv::evaluate_ready_energy(m, 1, 8.0L).total;
    Real lo = leaves[1].energy, hi = leaves[1].energy;
    Sequence worst = leaves[1].seqs[0];
    for (std::size_t k = 1; k <= 4; ++k) {
        lo = std::min(lo, leaves[k].energy);
        if (leaves[k].energy > hi) {
            hi = leaves[k].energy;
            worst = leaves[k].seqs[0];
        }
    }
    const SwapReplay swap = replay_swaps(worst, 2, energy_table_of(leaves));
    ASSERT_GT(swap.count, 0);
    ASSERT_GT(std::abs(static_cast<double>(swap.final - lo)), 1e-6);

    const std::vector<std::string> want = {
        "[SOLVE] single-configuration shared-Ewald path reached",
        ewald_line(reference, 8, " *single_config"), "[SOLVE] primary_recipe_index=0",
        "[SOLVE] primary_slice=1:12", "[SOLVE] first_enumeration_index=1",
        "[SOLVE] primary_slice_window_size=2", "[SOLVE] primary_slice_available=12",
        "[SOLVE] primary_slice_decoded=2", "[SOLVE] primary_slice_offset=1",
        "[SOLVE] primary_slice_next_offset=3", "[SOLVE] primary_slice_has_more=true",
        "[SOLVE] local_loop_exhaust_all=false", "[SOLVE] local_chunks_processed=2",
        "[SOLVE] local_candidates_processed=4", "[SOLVE] local_loop_next_offset=5",
        "[SOLVE] local_loop_has_more=true", "[SOLVE] local_reduce_rank=0",
        "[SOLVE] local_reduce_world_size=1", "[SOLVE] enumeration_local_min=" + fixed6(lo),
        "[SOLVE] enumeration_local_max=" + fixed6(hi), "[SOLVE] enumeration_local_count=4",
        "[SOLVE] enumeration_incremental_mEwald=true",
        // The first of the four leaves fills the fresh cache; each later one changes charges.
        "[SOLVE] enumeration_mEwald_diff_evaluations=3",
        "[SOLVE] enumeration_mEwald_real_updates=3", "[SOLVE] enumeration_mEwald_recip_updates=3",
        "[SOLVE] swap_loop_enabled=true mode=1 max_swap=2", "[SOLVE] swap_seeded_from_window=true",
        "[SOLVE] swap_seeded_from_external=false", "[SOLVE] swap_seed_source=2",
        "[SOLVE] swap_initial_e=" + fixed6(hi), "[SOLVE] swap_final_e=" + fixed6(swap.final),
        "[SOLVE] de_min_swap=" + fixed6(swap.final - hi),
        "[SOLVE] swap_count=" + std::to_string(swap.count),
        "[SWAP] verify rg=1 chop=8 incremental=" + general6(swap.final) +
            " full_ewald=" + general6(swap.final) + " drift=",
        "[SOLVE] swap_stopped_by_max_swap=" + flag(swap.stopped_by_max_swap),
        "[SOLVE] swap_stopped_by_no_improvement=" + flag(swap.stopped_by_no_improvement)};
    ASSERT_NO_FATAL_FAILURE(expect_lines_up_to_drift(r.messages, want));

    const bool taken = swap.final < lo;
    EXPECT_EQ(r.best.label, taken ? "NaCl::swap_best" : "NaCl::best");
    EXPECT_NEAR(static_cast<double>(r.global_e_min), static_cast<double>(std::min(lo, swap.final)),
                1e-9);
    EXPECT_NEAR(static_cast<double>(r.global_e_max), static_cast<double>(hi), 1e-9);
    EXPECT_EQ(r.global_count_total, 4u);
    EXPECT_EQ(r.local_reduction.local_swap_count, swap.count);
    EXPECT_NEAR(static_cast<double>(r.local_reduction.local_de_min_swap),
                static_cast<double>(swap.final - hi), 1e-9);
}

} // namespace
