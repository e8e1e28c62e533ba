/*
 * Runs the whole solve driver on small models and compares its results and message lines with
 * values worked out apart from it. The expected energies come mostly from lists of every
 * arrangement, each priced by a full Ewald sum, while the driver goes through its incremental
 * energy cache. The tests follow the path of a run: windows over the primary candidates, the
 * fallback when nothing was sampled, the memory-saving mode, an exhaustive search, and last a run
 * with the swap stage whose messages are checked line by line.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "model/ewald.hpp"
#include "search/driver/solve.hpp"
#include "solve_fixtures.hpp"

namespace {

using orv::Real;
using namespace orv_test;

// Full Ewald energies of the 56 candidates of the two-cell model, computed once for the file.
const std::vector<Leaf>& two_cell_leaves() {
    // The static is filled on the first call and shared by all later ones, so the 56 sums are paid
    // for once. Candidate numbers start at 1, so candidate n is element n - 1.
    static const std::vector<Leaf> leaves = enumerate_leaves(two_cell_model());
    return leaves;
}

// The order is the order in which the driver writes the lines. The plain loop test picks keys by
// position, so inserting or moving one means renumbering its expected block.
const std::vector<std::string> kWindowKeys = {
    "[SOLVE] primary_slice_window_size=",  "[SOLVE] primary_slice_available=",
    "[SOLVE] primary_slice_decoded=",      "[SOLVE] primary_slice_offset=",
    "[SOLVE] primary_slice_next_offset=",  "[SOLVE] primary_slice_has_more=",
    "[SOLVE] local_loop_exhaust_all=",     "[SOLVE] local_chunks_processed=",
    "[SOLVE] local_candidates_processed=", "[SOLVE] local_loop_next_offset=",
    "[SOLVE] local_loop_has_more=",        "[SOLVE] local_reduce_rank=",
    "[SOLVE] local_reduce_world_size="};

std::string flag(bool b) {
    return b ? "true" : "false";
}

// --- the plain window loop ------------------------------------------------------------------

struct LoopCase {
    std::string name;
    bool cube; // the 32-candidate model instead of the 56-candidate one
    // Offsets count from 0 while candidate indices count from 1: offset 50 starts at candidate 51.
    std::uint64_t offset;
    // Candidates per window. Zero or a negative number acts as 1.
    std::int32_t limit;
    // Number of windows at most. Values below 1 act as 1, and exhaust_all sets the bound aside.
    std::int32_t max_chunks;
    // Distance between neighbouring candidates, also across a window boundary; 0 acts as 1.
    std::uint64_t stride;
    bool exhaust_all;
    std::vector<std::uint64_t> indices; // primary candidates evaluated, in order
    // Windows actually walked, which is 0 when the offset lies at or past the end.
    std::int32_t chunks;
    // Where a following call would go on, held at the number of candidates once the range is used
    // up.
    std::uint64_t next_offset;
    bool has_more;
    // The search space keeps the first window even when the loop goes on to more, so it has its
    // own expected size, next offset and flag.
    std::uint64_t first_size; // the first window of the call
    std::uint64_t first_next;
    bool first_has_more;
};

class SolvePlainLoop : public ::testing::TestWithParam<LoopCase> {};

// Each case is checked in four places that must agree: the loop record, the evaluated entries, the
// first window and the reduction. After that the message lines are compared.
TEST_P(SolvePlainLoop, WalksTheDocumentedWindows) {
    const LoopCase& c = GetParam();
    // A quiet input runs without the swap stage, so the samples come from the windows alone.
    orv::SolveInput in = quiet_input(c.cube ? cube_32_model() : two_cell_model());
    in.options.local_enumeration_offset = c.offset;
    in.options.local_enumeration_limit = c.limit;
    in.options.local_enumeration_max_chunks = c.max_chunks;
    in.options.local_enumeration_stride = c.stride;
    in.options.enumeration_exhaust_all = c.exhaust_all;
    const orv::SolveResult r = orv::solve(in);
    const std::uint64_t available = c.cube ? 32 : 56;

    const auto& loop = r.local_enumeration_loop;
    EXPECT_EQ(loop.initial_offset, c.offset);
    EXPECT_EQ(loop.chunk_limit, c.limit); // no chunking: the option as given
    // The record holds the window bound after it was raised to 1, whereas the limit above is
    // echoed even when it is 0 or negative.
    EXPECT_EQ(loop.max_chunks, std::max(1, c.max_chunks));
    EXPECT_EQ(loop.exhaust_all, c.exhaust_all);
    EXPECT_EQ(loop.processed_chunks, c.chunks);
    EXPECT_EQ(loop.processed_candidates, c.indices.size());
    EXPECT_EQ(loop.next_offset, c.next_offset);
    EXPECT_EQ(loop.has_more, c.has_more);

    std::vector<std::uint64_t> got;
    for (const auto& e : r.window_evaluation.entries) {
        got.push_back(e.candidate_index);
    }
    EXPECT_EQ(got, c.indices);
    // With a single process the local and the global count are the same.
    EXPECT_EQ(r.window_evaluation.local_count_total, c.indices.size());
    EXPECT_EQ(r.global_count_total, c.indices.size());

    const auto& w = r.search_space.primary_slice_window;
    EXPECT_EQ(w.recipe_index, 0);
    EXPECT_EQ(w.candidates.size(), c.first_size);
    EXPECT_EQ(w.decoded_count, c.first_size);
    EXPECT_EQ(w.available_count, available);
    // The window clamps its offset to the range, so 1000 becomes 56, while the loop record and the
    // reduction keep the 1000 that was asked for.
    EXPECT_EQ(w.requested_offset, std::min(c.offset, available));
    EXPECT_EQ(w.next_offset, c.first_next);
    EXPECT_EQ(w.has_more, c.first_has_more);

    const auto& red = r.local_reduction;
    EXPECT_EQ(red.initial_offset, c.offset);
    EXPECT_EQ(red.next_offset, c.next_offset);
    EXPECT_EQ(red.has_more, c.has_more);
    EXPECT_EQ(red.processed_chunks, c.chunks);
    EXPECT_EQ(red.processed_candidates, c.indices.size());
    EXPECT_EQ(red.exhaust_all, c.exhaust_all);
    EXPECT_EQ(red.has_samples, !c.indices.empty());

    // Energies are compared for the 56-candidate model, the one whose full sums are listed.
    if (!c.cube && !c.indices.empty()) {
        Real lo = 1e300L, hi = -1e300L;
        // The loop below indexes the entries by position, so a wrong length must end the test
        // first.
        ASSERT_EQ(r.window_evaluation.entries.size(), c.indices.size());
        for (std::size_t k = 0; k < c.indices.size(); ++k) {
            // The entries come from the energy cache and the expected values from full sums, so
            // they agree to rounding and not bit for bit.
            const Real want = two_cell_leaves()[c.indices[k] - 1].energy;
            EXPECT_NEAR(static_cast<double>(r.window_evaluation.entries[k].energy),
                        static_cast<double>(want), 1e-9)
                << "candidate " << c.indices[k];
            lo = std::min(lo, want);
            hi = std::max(hi, want);
        }
        EXPECT_NEAR(static_cast<double>(r.global_e_min), static_cast<double>(lo), 1e-9);
        EXPECT_NEAR(static_cast<double>(r.global_e_max), static_cast<double>(hi), 1e-9);
    }

    // A run without samples writes none of the window lines, not even with zeros, so there is no
    // block to compare.
    if (c.indices.empty()) {
        for (const auto& key : kWindowKeys) {
            EXPECT_TRUE(starting_with(r.messages, key).empty()) << key;
        }
        EXPECT_TRUE(starting_with(r.messages, "[SOLVE] enumeration_local_").empty());
        return;
    }
    // These sixteen lines must follow one another without a gap. The minimum and maximum are
    // formatted from the result itself: this checks their place and format, the energies having
    // been checked above.
    const std::vector<std::string> block = {
        kWindowKeys[0] + std::to_string(c.first_size),
        kWindowKeys[1] + std::to_string(available),
        kWindowKeys[2] + std::to_string(c.first_size),
        kWindowKeys[3] + std::to_string(c.offset),
        kWindowKeys[4] + std::to_string(c.first_next),
        kWindowKeys[5] + flag(c.first_has_more),
        kWindowKeys[6] + flag(c.exhaust_all),
        kWindowKeys[7] + std::to_string(c.chunks),
        kWindowKeys[8] + std::to_string(c.indices.size()),
        kWindowKeys[9] + std::to_string(c.next_offset),
        kWindowKeys[10] + flag(c.has_more),
        kWindowKeys[11] + "0",
        kWindowKeys[12] + "1",
        "[SOLVE] enumeration_local_min=" + fixed6(r.energy_table.min_e),
        "[SOLVE] enumeration_local_max=" + fixed6(r.energy_table.max_e),
        "[SOLVE] enumeration_local_count=" + std::to_string(c.indices.size())};
    // The result is negative when the line is absent. Both bounds are asserted before iterators
    // are formed from it, since a range outside the vector would be undefined.
    const auto at = position_of(r.messages, block[0]);
    ASSERT_GE(at, 0);
    ASSERT_LE(static_cast<std::size_t>(at) + block.size(), r.messages.size());
    const std::vector<std::string> got_block(r.messages.begin() + at,
                                             r.messages.begin() + at + block.size());
    EXPECT_EQ(got_block, block);
}

// ExhaustAllIgnoresMaxChunks walks five windows of 10 and one of 6, hence 6 chunks for 56
// candidates. ExhaustAllWithStride takes offsets 5, 12, 19, 26 and then 33 to 54 in steps of 7:
// two windows of four, with the first ending at 5 + 4 * 7 = 33.
INSTANTIATE_TEST_SUITE_P(
    SolveWindows, SolvePlainLoop,
    ::testing::Values(
        LoopCase{"Defaults", false, 0, 32, 1, 1, false, steps(1, 32), 1, 32, true, 32, 32, true},
        LoopCase{"ExactlyOneWindow", true, 0, 32, 1, 1, false, steps(1, 32), 1, 32, false, 32, 32,
                 false},
        LoopCase{"MaxChunksZeroActsAsOne", false, 0, 32, 0, 1, false, steps(1, 32), 1, 32, true, 32,
                 32, true},
        LoopCase{"MaxChunksNegativeActsAsOne", false, 0, 32, -3, 1, false, steps(1, 32), 1, 32,
                 true, 32, 32, true},
        LoopCase{"StrideZeroActsAsOne", false, 0, 32, 1, 0, false, steps(1, 32), 1, 32, true, 32,
                 32, true},
        LoopCase{"LimitZeroGivesSingleCandidates", false, 0, 0, 3, 1, false, steps(1, 3), 3, 3,
                 true, 1, 1, true},
        LoopCase{"LimitNegativeGivesSingleCandidates", false, 0, -5, 2, 1, false, steps(1, 2), 2, 2,
                 true, 1, 1, true},
        // 0, 3, ..., 27 then 30, 33, ..., 54; the step past 54 ends at the range end.
        LoopCase{"StrideAcrossTwoWindows", false, 0, 10, 2, 3, false,
                 joined(steps(1, 10, 3), steps(31, 9, 3)), 2, 56, false, 10, 30, true},
        LoopCase{"ExhaustAllIgnoresMaxChunks", false, 0, 10, 1, 1, true, steps(1, 56), 6, 56, false,
                 10, 10, true},
        LoopCase{"ExhaustAllWithStride", false, 5, 4, 1, 7, true, steps(6, 8, 7), 2, 56, false, 4,
                 33, true},
        LoopCase{"OffsetNearTheEnd", false, 50, 10, 1, 1, false, steps(51, 6), 1, 56, false, 6, 56,
                 false},
        LoopCase{"OffsetAtTheEnd", false, 56, 32, 1, 1, false, {}, 0, 56, false, 0, 56, false},
        LoopCase{
            "OffsetBeyondTheEnd", false, 1000, 32, 1, 1, true, {}, 0, 56, false, 0, 56, false}),
    ByName{});

// --- results without samples ----------------------------------------------------------------

TEST(SolveWithoutSamples, FallsBackToTheCanonicalStructureAndReferenceEnergy) {
    // An offset past the last candidate leaves the run without samples. Best and worst then both
    // hold the canonical structure with the reference energy, and the statistics stay at zero.
    orv::ReadyModel m = cube_model("P");
    m.supercell_expansion = {2, 1, 1};
    // One Mg and one empty site among eight Na sites give 8 * 7 = 56 arrangements, the upper end
    // of the slice line below.
    m.recipes = {recipe("Na", 1, 8, {{"Mg", 2, 1}, {"X", 0, 1}})};
    m.rg_find_factor = 0; // acts as 1
    m.chop_level = 0;     // acts as 8
    orv::SolveInput in = quiet_input(m);
    in.options.local_enumeration_offset = 100;
    const orv::SolveResult r = orv::solve(in);
    // Priced with 1 and 8, the values that the zeros set above must have been replaced by.
    const Real reference = orv::evaluate_ready_energy(m, 1, 8.0L).total;

    // The recipe, slice and first-enumeration lines still appear because a primary recipe exists.
    // The window lines are absent and the cache counters stay at 0.
    const std::vector<std::string> want = {"[SOLVE] single-configuration shared-Ewald path reached",
                                           ewald_line(reference, 16, " *single_config"),
                                           "[SOLVE] primary_recipe_index=0",
                                           "[SOLVE] primary_slice=1:56",
                                           "[SOLVE] first_enumeration_index=1",
                                           "[SOLVE] enumeration_incremental_mEwald=true",
                                           "[SOLVE] enumeration_mEwald_diff_evaluations=0",
                                           "[SOLVE] enumeration_mEwald_real_updates=0",
                                           "[SOLVE] enumeration_mEwald_recip_updates=0"};
    EXPECT_EQ(r.messages, want);

    // Zero stands for no samples here, so the count has to be read before the extremes are used.
    EXPECT_EQ(r.global_e_min, 0);
    EXPECT_EQ(r.global_e_max, 0);
    EXPECT_EQ(r.global_count_total, 0u);
    EXPECT_EQ(r.energy_table.count, 0u);
    EXPECT_EQ(r.window_evaluation.local_e_min, 0);
    EXPECT_EQ(r.window_evaluation.local_e_max, 0);
    EXPECT_GT(r.total_cpu_time, 0);
    EXPECT_EQ(r.local_enumeration_loop.next_offset, 56u);
    EXPECT_FALSE(r.local_enumeration_loop.has_more);

    const orv::StructureModel canonical = canonical_by_hand(m);
    EXPECT_EQ(r.best.label, "P::best");
    // Exact, because both sides come from the same evaluation of the same model and settings.
    EXPECT_EQ(r.best.energy, reference);
    expect_same_sites(r.best.structure, canonical);
    EXPECT_EQ(r.worst.label, "P::worst");
    EXPECT_EQ(r.worst.energy, reference);
    expect_same_sites(r.worst.structure, canonical);

    // The reduction does not take part in the fallback: its flags are false and its structures
    // empty, although r.best and r.worst are filled.
    EXPECT_FALSE(r.local_reduction.has_samples);
    EXPECT_FALSE(r.local_reduction.local_best_structure_present);
    EXPECT_FALSE(r.local_reduction.local_worst_structure_present);
    EXPECT_TRUE(r.local_reduction.local_best_structure.sites.empty());
    EXPECT_TRUE(r.local_reduction.local_worst_structure.sites.empty());
}

// Without a recipe there is no primary index, slice or cache to report, so the two reference lines
// are the whole output and each recipe index reads -1.
TEST(SolveWithoutSamples, ModelWithoutRecipesWritesOnlyTheReferenceLines) {
    orv::ReadyModel m = cube_model("R");
    m.supercell_expansion = {1, 1, 1};
    const orv::SolveResult r = orv::solve(quiet_input(m));
    const Real reference = orv::evaluate_ready_energy(m, 1, 8.0L).total;
    EXPECT_EQ(r.messages,
              (std::vector<std::string>{"[SOLVE] single-configuration shared-Ewald path reached",
                                        ewald_line(reference, 8, " *single_config")}));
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
    // One range exists although no recipe is primary, so the number of ranges does not tell
    // whether a primary recipe exists; the index does.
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
    // A default input, not the quiet one, because the swap stage has to run here.
    orv::SolveInput in;
    in.ready = m;
    const orv::SolveResult r = orv::solve(in);
    const Real reference = orv::evaluate_ready_energy(m, 1, 8.0L).total;

    // Leaves out the two reference lines, which the tests above already cover.
    const std::vector<std::string> tail(r.messages.begin() + 2, r.messages.end());
    // The starting structure comes neither from a window nor from outside. With no pair to
    // exchange, the final energy equals the initial one and the loop ends for lack of improvement,
    // not at the limit of two rounds.
    EXPECT_EQ(tail, (std::vector<std::string>{
                        "[SOLVE] swap_loop_enabled=true mode=1 max_swap=2",
                        "[SOLVE] swap_seeded_from_window=false",
                        "[SOLVE] swap_seeded_from_external=false", "[SOLVE] swap_seed_source=0",
                        "[SOLVE] swap_initial_e=" + fixed6(reference),
                        "[SOLVE] swap_final_e=" + fixed6(reference), "[SOLVE] de_min_swap=0.000000",
                        "[SOLVE] swap_count=0", "[SOLVE] swap_stopped_by_max_swap=false",
                        "[SOLVE] swap_stopped_by_no_improvement=true"}));
    EXPECT_EQ(r.best.label, "R::swap_best");
    EXPECT_NEAR(static_cast<double>(r.best.energy), static_cast<double>(reference), 1e-9);
    // The swap result counts as a sample because the windows gave none. After a window search it
    // is not added to the count, as the last test of the file shows.
    EXPECT_EQ(r.global_count_total, 1u);
    EXPECT_EQ(r.global_e_min, r.best.energy);
    EXPECT_EQ(r.global_e_max, r.best.energy);
    EXPECT_TRUE(r.local_reduction.has_samples);
}

// --- memory saving ----------------------------------------------------------------------------

struct MemoryCase {
    std::string name;
    // A pointer to the builder, so each model is built when its test runs and not while the cases
    // are registered.
    orv::ReadyModel (*model)();
    // Smaller than the number of primary candidates, so the best and worst have to be carried from
    // one window to the next.
    std::int32_t limit;
};

class SolveMemorySaving : public ::testing::TestWithParam<MemoryCase> {};

// Solves the same model twice, with and without kept entries. Both results are checked against the
// full sums and then against each other.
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
    // The entries are gone but the samples still count, so code that needs the number of samples
    // has to use the count and not the size of the list.
    EXPECT_TRUE(saved.window_evaluation.entries.empty());
    EXPECT_EQ(saved.global_count_total, leaves.size());

    auto by_energy = [](const Leaf& a, const Leaf& b) { return a.energy < b.energy; };
    const auto lo = std::min_element(leaves.begin(), leaves.end(), by_energy);
    const auto hi = std::max_element(leaves.begin(), leaves.end(), by_energy);
    for (const Leaf& leaf : leaves) { // the nudged cell leaves no near ties at either end
        // The address tells the extreme leaf from the others. The gap of 1e-6 is far above the
        // 1e-9 tolerance used below, so rounding in the cache cannot make another arrangement the
        // best or worst.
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
        // Prices the returned structure afresh, which shows that the structure and the energy
        // reported with it belong together.
        EXPECT_NEAR(static_cast<double>(full_energy(r->best.structure)),
                    static_cast<double>(r->best.energy), 1e-9);
        EXPECT_TRUE(r->local_reduction.local_best_structure_present);
        EXPECT_TRUE(r->local_reduction.local_worst_structure_present);
        EXPECT_EQ(kinds_of(r->local_reduction.local_best_structure), kinds_of(lo->structure));
        // The index numbers the candidate of the primary recipe alone. With a secondary recipe
        // several leaves share it, so the kinds are compared as well.
        EXPECT_EQ(r->window_evaluation.local_best_candidate_index, lo->primary);
        EXPECT_EQ(r->window_evaluation.local_worst_candidate_index, hi->primary);
    }
    // From here on the comparison is exact: saving memory may change what is kept, not the order
    // or the arithmetic of the evaluations, so sums and extremes must match to the last bit.
    expect_same_sites(saved.best.structure, kept.best.structure);
    expect_same_sites(saved.worst.structure, kept.worst.structure);
    EXPECT_EQ(saved.best.energy, kept.best.energy);
    EXPECT_EQ(saved.worst.energy, kept.worst.energy);
    EXPECT_EQ(saved.global_e_min, kept.global_e_min);
    EXPECT_EQ(saved.global_e_max, kept.global_e_max);
    EXPECT_EQ(saved.energy_table.count, kept.energy_table.count);
    EXPECT_EQ(saved.energy_table.sum_e, kept.energy_table.sum_e);
    EXPECT_EQ(saved.energy_table.sum_e2, kept.energy_table.sum_e2);
    EXPECT_EQ(saved.energy_table.min_e, kept.energy_table.min_e);
    EXPECT_EQ(saved.energy_table.max_e, kept.energy_table.max_e);
}

// The second model has 6 primary candidates, so a limit of 4 splits them into windows of 4 and 2,
// each candidate carrying its 6 secondary arrangements.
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
    // Two Mg on four Na sites and two O on four Cl sites: 6 * 6 = 36.
    ASSERT_EQ(leaves.size(), 36u);
    ASSERT_EQ(r.search_space.primary_recipe_index, 0);

    ASSERT_EQ(r.window_evaluation.entries.size(), leaves.size());
    Real lo = leaves[0].energy, hi = leaves[0].energy, sum = 0, sum2 = 0;
    for (std::size_t k = 0; k < leaves.size(); ++k) {
        const auto& e = r.window_evaluation.entries[k];
        EXPECT_EQ(e.candidate_index, leaves[k].primary) << k;
        // The first sequence of a leaf belongs to the primary recipe, the recipe at index 0 as
        // asserted above.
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
    // The bounds widen from 1e-9 because the errors of 36 terms add up, and squaring multiplies
    // each of them by about twice the energy.
    EXPECT_NEAR(static_cast<double>(r.energy_table.sum_e), static_cast<double>(sum), 1e-8);
    EXPECT_NEAR(static_cast<double>(r.energy_table.sum_e2), static_cast<double>(sum2), 1e-6);
    EXPECT_NEAR(static_cast<double>(full_energy(r.best.structure)), static_cast<double>(lo), 1e-9);
    EXPECT_NEAR(static_cast<double>(full_energy(r.worst.structure)), static_cast<double>(hi), 1e-9);
    EXPECT_FALSE(r.local_enumeration_loop.has_more);
    // Windows count primary candidates and not leaves, so the six primary candidates fit in one
    // window although 36 arrangements were priced.
    EXPECT_EQ(r.local_enumeration_loop.processed_chunks, 1);
}

// --- every message line of one small run, written out by hand ---------------------------------

// One nudged cell, 12 candidates of Mg and an empty site on the Na sites. Two windows of two from
// offset 1 price candidates 2 to 5; the swap stage starts from the worst of them and makes at most
// two rounds, which a replay over the table of all twelve full Ewald energies predicts.
TEST(SolveMessages, EveryLineOfOneSmallRun) {
    // The expected lines are built from the list of full sums and a replay of the swaps, then
    // compared one by one. A new, dropped or moved message therefore has to be entered here as
    // well.
    const orv::ReadyModel m = one_cell_model();
    orv::SolveInput in;
    in.ready = m;
    // Offsets 1 and 2 form the first window, 3 and 4 the second, and 5 is the next offset with
    // seven candidates left.
    in.options.local_enumeration_offset = 1;
    in.options.local_enumeration_limit = 2;
    in.options.local_enumeration_max_chunks = 2;
    in.options.swap_loop_seed_source = orv::SwapSeedSource::worst;
    in.options.max_swap = 2;
    const orv::SolveResult r = orv::solve(in);

    const std::vector<Leaf> leaves = enumerate_leaves(m);
    ASSERT_EQ(leaves.size(), 12u);
    const Real reference = orv::evaluate_ready_energy(m, 1, 8.0L).total;
    // Starts at element 1, which is candidate 2. Candidate 1 lies before the offset and is never
    // priced in a window, so it must not enter the extremes.
    Real lo = leaves[1].energy, hi = leaves[1].energy;
    Sequence worst = leaves[1].seqs[0];
    for (std::size_t k = 1; k <= 4; ++k) {
        lo = std::min(lo, leaves[k].energy);
        // Strictly greater, so the first of equal energies stays the worst one and with it the
        // start of the swap stage.
        if (leaves[k].energy > hi) {
            hi = leaves[k].energy;
            worst = leaves[k].seqs[0];
        }
    }
    // Replays at most two rounds from the worst sequence, looking energies up in the table instead
    // of asking the driver's cache.
    const SwapReplay swap = replay_swaps(worst, 2, energy_table_of(leaves));
    // The expected list has a verify line, so the model must really give at least one swap.
    ASSERT_GT(swap.count, 0);
    // Keeps the swap result clear of the window minimum; in a near tie, rounding could decide
    // which of the two becomes the best.
    ASSERT_GT(std::abs(static_cast<double>(swap.final - lo)), 1e-6);

    // The swap starts at the window maximum, so its initial energy is hi and de_min_swap is the
    // final energy minus hi, negative when the swaps helped.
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
    // Lines are compared by index, so a different length has to stop the test before the loop.
    ASSERT_EQ(r.messages.size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) {
        // The expected verify line ends at "drift=", so it is compared as a prefix and the number
        // after it is left open.
        if (want[k].rfind("[SWAP] verify", 0) == 0) { // the drift is rounding noise
            EXPECT_EQ(r.messages[k].substr(0, want[k].size()), want[k]);
        } else {
            EXPECT_EQ(r.messages[k], want[k]) << "line " << k;
        }
    }

    // The swap result replaces the best of the windows only when it lies lower, and the label
    // tells which of the two was kept.
    const bool taken = swap.final < lo;
    EXPECT_EQ(r.best.label, taken ? "NaCl::swap_best" : "NaCl::best");
    EXPECT_NEAR(static_cast<double>(r.global_e_min), static_cast<double>(std::min(lo, swap.final)),
                1e-9);
    // The swaps start from hi and are accepted for going down, so the maximum remains that of the
    // windows.
    EXPECT_NEAR(static_cast<double>(r.global_e_max), static_cast<double>(hi), 1e-9);
    // Four window samples and no more: the swap result can lower the minimum without being
    // counted.
    EXPECT_EQ(r.global_count_total, 4u);
    EXPECT_EQ(r.local_reduction.local_swap_count, swap.count);
    EXPECT_NEAR(static_cast<double>(r.local_reduction.local_de_min_swap),
                static_cast<double>(swap.final - hi), 1e-9);
}

} // namespace
