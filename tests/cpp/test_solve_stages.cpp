/*
 * Runs whole searches on small models and checks what the swap stage does after the windows: which
 * arrangement it starts from, when its result replaces the best, and how it alters counts,
 * extremes and messages. Expected outcomes come from replaying the swaps over a table of
 * independently priced leaves, and the message block is rebuilt from that replay and compared line
 * by line. Later tests record progress events through a shared log and count cancel polls, which
 * fixes the order of the stages and the points where a search can stop. The leaf tables are built
 * once and shared by the tests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "model/ewald.hpp"
#include "search/driver/solve.hpp"
#include "solve_fixtures.hpp"

namespace {

using orv::Real;
using namespace orv_test;

// Pricing all 56 arrangements is done on the first call and kept for the rest of the run. Callers
// get a reference to the one static table, so iterators into it stay valid throughout a test.
const std::vector<Leaf>& two_cell_leaves() {
    static const std::vector<Leaf> leaves = enumerate_leaves(two_cell_model());
    return leaves;
}

// Same scheme for the 12 arrangements of the one-cell model; the table must stay unchanged, since
// several tests read it.
const std::vector<Leaf>& one_cell_leaves() {
    static const std::vector<Leaf> leaves = enumerate_leaves(one_cell_model());
    return leaves;
}

// Message lines spell booleans as words, whereas std::to_string would turn a bool into 1 or 0.
std::string flag(bool b) {
    return b ? "true" : "false";
}

// Takes everything from the first swap line to the end of the messages, so a stray line after the
// stage also lands in the block and breaks the size check. Without a swap stage the search returns
// end() and the block is empty.
std::vector<std::string> swap_block(const orv::SolveResult& r) {
    const auto first = std::find_if(r.messages.begin(), r.messages.end(), [](const auto& s) {
        return s.rfind("[SOLVE] swap_loop_enabled=", 0) == 0;
    });
    return {first, r.messages.end()};
}

// The eleven swap-stage lines, the verify line compared up to its drift (rounding noise).
void expect_swap_lines(const orv::SolveResult& r, const std::vector<std::string>& want) {
    const auto got = swap_block(r);
    // Guards the indexing below. A failed ASSERT leaves only this helper, so the calling test goes
    // on with its own checks.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) {
        if (want[k].rfind("[SWAP] verify", 0) == 0) {
            // The wanted text ends at "drift=", so the received line is cut to that length first.
            // A line that is too short stays short and fails the comparison.
            EXPECT_EQ(got[k].substr(0, want[k].size()), want[k]);
        } else {
            EXPECT_EQ(got[k], want[k]) << "line " << k;
        }
    }
}

std::vector<std::string> swap_lines(std::int32_t mode, std::int32_t max_swap, bool from_window,
                                    bool from_external, int source, const SwapReplay& s) {
    // The verify line expects the same number twice, because the incremental energy and the full
    // sum must print alike for the final arrangement. The order of the entries is the order in
    // which the lines must appear.
    return {"[SOLVE] swap_loop_enabled=true mode=" + std::to_string(mode) +
                " max_swap=" + std::to_string(max_swap),
            "[SOLVE] swap_seeded_from_window=" + flag(from_window),
            "[SOLVE] swap_seeded_from_external=" + flag(from_external),
            "[SOLVE] swap_seed_source=" + std::to_string(source),
            "[SOLVE] swap_initial_e=" + fixed6(s.initial),
            "[SOLVE] swap_final_e=" + fixed6(s.final),
            "[SOLVE] de_min_swap=" + fixed6(s.final - s.initial),
            "[SOLVE] swap_count=" + std::to_string(s.count),
            "[SWAP] verify rg=1 chop=8 incremental=" + general6(s.final) +
                " full_ewald=" + general6(s.final) + " drift=",
            "[SOLVE] swap_stopped_by_max_swap=" + flag(s.stopped_by_max_swap),
            "[SOLVE] swap_stopped_by_no_improvement=" + flag(s.stopped_by_no_improvement)};
}

// --- the swap stage's seed and whether its result is taken -----------------------------------

enum class Start { Canonical, Best, Worst, GlobalWorst };

// Pairs what is requested with what must be reported. The seed and mode options are plain integers
// so that the table can hold unknown values: seed 7 must be reported as source 0, and mode 5 as
// mode 1.
struct SeedCase {
    std::string name;
    std::int32_t seed_source;
    bool external_sites;
    std::int32_t mode_option;
    Start start;
    std::int32_t mode;
    int source;
    bool from_window;
    bool from_external;
};

class SolveSwapSeed : public ::testing::TestWithParam<SeedCase> {};

// Candidates 1 to 4 of the one-cell model are priced; one swap round follows from the chosen
// seed. Its outcome comes from a replay over all 12 full Ewald energies.
TEST_P(SolveSwapSeed, StartsFromTheChosenArrangement) {
    const auto& c = GetParam();
    const orv::ReadyModel m = one_cell_model();
    const auto& leaves = one_cell_leaves();
    const auto table = energy_table_of(leaves);
    auto by_energy = [](const Leaf& a, const Leaf& b) { return a.energy < b.energy; };
    // The limit of 4 below prices just the first four leaves, so the window's best and worst are
    // sought in that range. The worst of all twelve is found separately and serves as an external
    // seed.
    const auto lo4 = std::min_element(leaves.begin(), leaves.begin() + 4, by_energy);
    const auto hi4 = std::max_element(leaves.begin(), leaves.begin() + 4, by_energy);
    const auto hi = std::max_element(leaves.begin(), leaves.end(), by_energy);

    orv::SolveInput in;
    in.ready = m;
    in.options.local_enumeration_limit = 4;
    in.options.max_swap = 1;
    in.options.swap_loop_mode = static_cast<orv::solve_steps::SwapLoopMode>(c.mode_option);
    in.options.swap_loop_seed_source = static_cast<orv::SwapSeedSource>(c.seed_source);
    // The sites are passed independently of the seed source. With the unknown source 7 they are
    // present but must be ignored, and the start is canonical.
    if (c.external_sites) {
        in.options.swap_loop_starting_sites = hi->structure.sites;
    }
    const auto log = std::make_shared<EventLog>();
    in.options.progress_callback = record_into(log);
    const orv::SolveResult r = orv::solve(in);

    Sequence start;
    switch (c.start) {
    case Start::Canonical:
        start = sequence_of(m, canonical_by_hand(m));
        break;
    case Start::Best:
        start = lo4->seqs[0];
        break;
    case Start::Worst:
        start = hi4->seqs[0];
        break;
    case Start::GlobalWorst:
        start = hi->seqs[0];
        break;
    }
    // The replay follows the reported mode, not the requested one, so the unknown mode 5 is
    // replayed like mode 1. Only mode 2 switches the replay to first improvement.
    const SwapReplay s = replay_swaps(start, 1, table, c.mode == 2);
    expect_swap_lines(r, swap_lines(c.mode, 1, c.from_window, c.from_external, c.source, s));

    const Real lo = lo4->energy, top = hi4->energy, f = s.final;
    // Whether the swap result is taken hangs on f < lo. A gap above 1e-6 keeps rounding
    // differences near 1e-9 from turning that decision around.
    ASSERT_GT(std::abs(static_cast<double>(f - lo)), 1e-6);
    const bool taken = f < lo;
    EXPECT_EQ(r.best.label, taken ? "NaCl::swap_best" : "NaCl::best");
    EXPECT_NEAR(static_cast<double>(r.best.energy), static_cast<double>(taken ? f : lo), 1e-9);
    // The structure has to match the label: the replay's final sequence if the swap result won,
    // otherwise the best of the four priced leaves.
    EXPECT_EQ(sequence_of(m, r.best.structure), taken ? s.seq : lo4->seqs[0]);
    EXPECT_NEAR(static_cast<double>(r.global_e_min), static_cast<double>(std::min(lo, f)), 1e-9);
    // The swap result enters the global maximum but not the local one checked below. If f ends
    // above the worst priced leaf, the global maximum is f and the local maximum stays at top.
    EXPECT_NEAR(static_cast<double>(r.global_e_max), static_cast<double>(std::max(top, f)), 1e-9);
    EXPECT_NEAR(static_cast<double>(r.local_reduction.local_e_min),
                static_cast<double>(std::min(lo, f)), 1e-9);
    EXPECT_NEAR(static_cast<double>(r.local_reduction.local_e_max), static_cast<double>(top), 1e-9);
    // A swap result adds no sample when the windows have priced some: the count and the energy
    // table still describe the four candidates.
    EXPECT_EQ(r.global_count_total, 4u);
    EXPECT_EQ(r.energy_table.count, 4u);
    EXPECT_NEAR(static_cast<double>(r.energy_table.max_e), static_cast<double>(top), 1e-9);
    EXPECT_EQ(r.local_reduction.local_swap_count, s.count);
    EXPECT_EQ(r.worst.label, "NaCl::worst");
    // The worst snapshot stays with the windows even when the swap loop ends at a higher energy.
    EXPECT_EQ(sequence_of(m, r.worst.structure), hi4->seqs[0]);
    if (taken) {
        EXPECT_EQ(sequence_of(m, r.local_reduction.local_best_structure), s.seq);
    }

    const auto stages = log->stages();
    // Events 0 and 1 belong to the single window, so the swap pair sits at 2 and 3.
    ASSERT_EQ(stages.size(), 4u);
    EXPECT_EQ(stages[2], "solve.swap.started");
    EXPECT_EQ(stages[3], "solve.swap.done");
    for (std::size_t k = 2; k < 4; ++k) {
        EXPECT_EQ(log->events[k].available_count, 0u);
        EXPECT_EQ(log->events[k].active_stride, 1u);
        EXPECT_EQ(log->events[k].monitoring_index, -1);
        EXPECT_EQ(log->events[k].adaptive_stride, 0u);
    }
}

// Each row reads: requested seed, external sites, requested mode, expected start, then the
// reported mode, source and two origin flags. Seed 3 without sites falls back to the canonical
// start and reports source 0 with both flags false.
INSTANTIATE_TEST_SUITE_P(
    SolveSeeds, SolveSwapSeed,
    ::testing::Values(
        SeedCase{"BestOfTheWindows", 1, false, 1, Start::Best, 1, 1, true, false},
        SeedCase{"WorstOfTheWindows", 2, false, 1, Start::Worst, 1, 2, true, false},
        SeedCase{"ExternalSites", 3, true, 1, Start::GlobalWorst, 1, 3, false, true},
        SeedCase{"ExternalWithoutSitesStartsCanonical", 3, false, 1, Start::Canonical, 1, 0, false,
                 false},
        SeedCase{"NoSeed", 0, false, 1, Start::Canonical, 1, 0, false, false},
        SeedCase{"UnknownSeed", 7, true, 1, Start::Canonical, 1, 0, false, false},
        SeedCase{"FirstImprovementMode", 2, false, 2, Start::Worst, 2, 2, true, false},
        SeedCase{"UnknownModeActsAsOne", 2, false, 5, Start::Worst, 1, 2, true, false},
        // One first-improvement swap from the worst of all twelve stays above every energy
        // priced: not taken, but the global maximum moves up to it.
        SeedCase{"ExternalEndsAboveTheWindows", 3, true, 2, Start::GlobalWorst, 2, 3, false, true}),
    ByName{});

class SolveSwapWithoutSamples : public ::testing::TestWithParam<std::int32_t> {};

// Seeds 1 and 2 need samples; without them the loop starts from the canonical arrangement and
// its result becomes this process's only sample.
TEST_P(SolveSwapWithoutSamples, CanonicalStartIsTakenAsTheOnlySample) {
    const orv::ReadyModel m = one_cell_model();
    orv::SolveInput in;
    in.ready = m;
    // The offset lies beyond the 12 candidates, so no window prices anything and seeds 1 and 2
    // have no best or worst to start from.
    in.options.local_enumeration_offset = 100;
    in.options.max_swap = 1;
    in.options.swap_loop_seed_source = static_cast<orv::SwapSeedSource>(GetParam());
    const orv::SolveResult r = orv::solve(in);

    const orv::StructureModel canonical = canonical_by_hand(m);
    const SwapReplay s =
        replay_swaps(sequence_of(m, canonical), 1, energy_table_of(one_cell_leaves()));
    // One swap must really happen; otherwise the result would equal the canonical start and the
    // checks on the final arrangement would prove little.
    ASSERT_EQ(s.count, 1);
    expect_swap_lines(r, swap_lines(1, 1, false, false, 0, s));

    // The energy is compared with the replay within a tolerance once. After that f is the
    // reference for exact checks, because every copy in the result must hold the very same value.
    const Real f = r.best.energy;
    EXPECT_EQ(r.best.label, "NaCl::swap_best");
    EXPECT_NEAR(static_cast<double>(f), static_cast<double>(s.final), 1e-9);
    EXPECT_NEAR(static_cast<double>(full_energy(r.best.structure)), static_cast<double>(f), 1e-9);
    // The title shows where the arrangement came from: the swapped structure keeps the title of
    // the canonical one it started from.
    EXPECT_EQ(r.best.structure.title, "NaCl::canonical");
    EXPECT_EQ(sequence_of(m, r.best.structure), s.seq);
    EXPECT_EQ(r.global_count_total, 1u);
    EXPECT_EQ(r.global_e_min, f);
    EXPECT_EQ(r.global_e_max, f);

    const auto& red = r.local_reduction;
    EXPECT_TRUE(red.has_samples);
    EXPECT_EQ(red.local_e_min, f);
    EXPECT_EQ(red.local_e_max, f);
    // No enumerated candidate stands behind this sample, so both indices are 0, although both
    // structures are present.
    EXPECT_EQ(red.local_best_candidate_index, 0u);
    EXPECT_EQ(red.local_worst_candidate_index, 0u);
    EXPECT_TRUE(red.local_best_structure_present);
    EXPECT_TRUE(red.local_worst_structure_present);
    EXPECT_EQ(sequence_of(m, red.local_best_structure), s.seq);
    EXPECT_EQ(sequence_of(m, red.local_worst_structure), s.seq);
    EXPECT_EQ(red.local_swap_count, 1);
    // A table with a single sample is fully determined by f: count 1, sum f, sum of squares f * f,
    // and f at both ends. Both the local and the global table must hold it.
    for (const orv::EnergyTableStats* t : {&red.local_energy_table, &r.energy_table}) {
        EXPECT_EQ(t->count, 1u);
        EXPECT_EQ(t->sum_e, f);
        EXPECT_EQ(t->sum_e2, f * f);
        EXPECT_EQ(t->min_e, f);
        EXPECT_EQ(t->max_e, f);
    }
    // The worst snapshot keeps its fallback.
    EXPECT_EQ(r.worst.label, "NaCl::worst");
    // This is the energy of the ready model itself, not f, so the worst result differs here from
    // the local worst structure, which is the swapped arrangement.
    EXPECT_EQ(r.worst.energy, orv::evaluate_ready_energy(m, 1, 8.0L).total);
    expect_same_sites(r.worst.structure, canonical);
}

// Names the two instances after the seed they request, best for 1 and worst for 2.
INSTANTIATE_TEST_SUITE_P(SolveSeeds, SolveSwapWithoutSamples, ::testing::Values(1, 2),
                         [](const auto& param_info) {
                             return std::string(param_info.param == 1 ? "Best" : "Worst");
                         });

// With every charge 0 every energy is exactly 0, in the cache and in the full sum alike: the
// swap result equals the best energy and must not replace it.
TEST(SolveSwapStage, ResultEqualToTheBestEnergyIsNotTaken) {
    // One Mg on four Na sites gives four arrangements. Both the atoms and the Mg of the recipe
    // need charge 0, since a single charge left over would bring back energy differences.
    orv::ReadyModel m = nudged_rock_salt_row(1, "Z");
    for (auto& a : m.atoms) {
        a.oxidation = 0;
    }
    m.recipes = {recipe("Na", 0, 4, {{"Mg", 0, 1}})};
    orv::SolveInput in;
    in.ready = m;
    const orv::SolveResult r = orv::solve(in);

    ASSERT_EQ(r.global_count_total, 4u);
    // Exact comparison is intended: with no charges there is nothing to round, and the tie below
    // depends on true equality.
    EXPECT_EQ(r.global_e_min, 0);
    EXPECT_EQ(r.global_e_max, 0);
    EXPECT_EQ(r.best.energy, 0);
    EXPECT_EQ(r.best.label, "Z::best");
    // Of four equal energies the first arrangement (Mg on the last Na site) stays best.
    EXPECT_EQ(sequence_of(m, r.best.structure), (Sequence{0, 0, 0, 1}));
    EXPECT_EQ(r.best.structure.title, "Z");
    // No swap lowers the energy, so the loop stops in its first round with 0 against a best of 0.
    // A test for "not greater" instead of "less" would change the label to the swap one.
    EXPECT_NE(position_of(r.messages, "[SOLVE] swap_count=0"), -1);
    EXPECT_NE(position_of(r.messages, "[SOLVE] swap_stopped_by_no_improvement=true"), -1);
    EXPECT_EQ(r.energy_table.count, 4u);
}

TEST(SolveSwapStage, NoRoundsAllowedEndsTheStageSilently) {
    // Zero and a negative limit must act alike: no swap lines, no swap events and the window's
    // best left in place.
    for (std::int32_t max_swap : {0, -1}) {
        orv::SolveInput in;
        in.ready = one_cell_model();
        in.options.max_swap = max_swap;
        const auto log = std::make_shared<EventLog>();
        in.options.progress_callback = record_into(log);
        const orv::SolveResult r = orv::solve(in);
        EXPECT_TRUE(starting_with(r.messages, "[SOLVE] swap_").empty()) << max_swap;
        // The last line must still come from the enumeration. Of the 12 leaves the first fills the
        // cache and the other 11 each update it, hence 11.
        EXPECT_EQ(r.messages.back(), "[SOLVE] enumeration_mEwald_recip_updates=11");
        EXPECT_EQ(log->stages(), (std::vector<std::string>{"solve.chunk.started", "solve.chunk"}));
        EXPECT_EQ(r.best.label, "NaCl::best");
        EXPECT_EQ(r.local_reduction.local_swap_count, 0);
    }
}

// --- progress events ------------------------------------------------------------------------

// Three windows at stride 2, then the swap stage; the input runtime's world size 0 is reported
// as given.
TEST(SolveProgress, PlainSearchSendsTheStagesInOrder) {
    const orv::ReadyModel m = two_cell_model();
    orv::SolveInput in;
    in.ready = m;
    in.runtime.world_size = 0;
    in.options.enumeration_exhaust_all = true;
    // At stride 2 a window of 10 priced candidates spans 20 positions, so 56 candidates need three
    // windows, the last with only 8 left to price.
    in.options.local_enumeration_limit = 10;
    in.options.local_enumeration_stride = 2;
    in.options.max_swap = 1;
    const auto log = std::make_shared<EventLog>();
    in.options.progress_callback = record_into(log);
    const orv::SolveResult r = orv::solve(in);

    EXPECT_EQ(log->stages(),
              (std::vector<std::string>{"solve.chunk.started", "solve.chunk", "solve.chunk.started",
                                        "solve.chunk", "solve.chunk.started", "solve.chunk",
                                        "solve.swap.started", "solve.swap.done"}));
    ASSERT_EQ(log->events.size(), 8u);
    const auto& leaves = two_cell_leaves();
    // Rebuilds the running extremes from the leaf table. Every second leaf is visited: a count of
    // 10 reads leaves[0] to leaves[18], that is candidates 1 to 19.
    auto extremes = [&](std::uint64_t count) { // over candidates 1, 3, 5, ... (stride 2)
        Real lo = leaves[0].energy, hi = leaves[0].energy;
        for (std::uint64_t k = 0; k < count; ++k) {
            lo = std::min(lo, leaves[2 * k].energy);
            hi = std::max(hi, leaves[2 * k].energy);
        }
        return std::pair<Real, Real>{lo, hi};
    };
    // Cumulative values, not per window: the second window prices 10 more and lifts the total to
    // 20, while its offset moves from 20 to 40.
    const std::uint64_t after[3] = {10, 20, 28};
    const std::uint64_t next[3] = {20, 40, 56};
    for (std::size_t w = 0; w < 3; ++w) {
        const auto& started = log->events[2 * w];
        const auto& done = log->events[2 * w + 1];
        EXPECT_EQ(started.processed_chunks, w);
        // A started event reports the work finished before it, so the first one shows 0 and the
        // third one 20.
        EXPECT_EQ(started.processed_candidates, w == 0 ? 0 : after[w - 1]);
        EXPECT_EQ(done.processed_chunks, w + 1);
        EXPECT_EQ(done.processed_candidates, after[w]);
        for (const auto* e : {&started, &done}) {
            EXPECT_EQ(e->next_offset, next[w]);
            EXPECT_EQ(e->has_more, w < 2);
            EXPECT_EQ(e->available_count, 56u);
            EXPECT_EQ(e->active_stride, 2u);
            // With no adaptive search and no secondary recipe, these fields must keep their idle
            // values: -1 for the indices of a recipe or monitor, 0 for the counters.
            EXPECT_EQ(e->monitoring_index, -1);
            EXPECT_EQ(e->adaptive_stride, 0u);
            EXPECT_EQ(e->secondary_recipe_index, -1);
            EXPECT_EQ(e->secondary_index, 0u);
            EXPECT_EQ(e->secondary_jobsize, 0u);
            EXPECT_EQ(e->rank, 0);
            EXPECT_EQ(e->world_size, 0);
            EXPECT_FALSE(e->best_structure_present);
        }
        const auto [lo, hi] = extremes(after[w]);
        EXPECT_NEAR(static_cast<double>(done.local_e_min), static_cast<double>(lo), 1e-9);
        EXPECT_NEAR(static_cast<double>(done.local_e_max), static_cast<double>(hi), 1e-9);
    }
    // Before the first energy the running extremes are still the infinities.
    EXPECT_EQ(log->events[0].local_e_min, std::numeric_limits<Real>::infinity());
    // The minimum starts at plus and the maximum at minus infinity, so the first energy merged
    // replaces both.
    EXPECT_EQ(log->events[0].local_e_max, -std::numeric_limits<Real>::infinity());
    EXPECT_EQ(log->events[2].local_e_min, log->events[1].local_e_min);

    // The swap stage leaves the window totals alone: both of its events repeat 3 chunks and 28
    // candidates.
    for (std::size_t k = 6; k < 8; ++k) {
        const auto& e = log->events[k];
        EXPECT_EQ(e.available_count, 0u);
        EXPECT_EQ(e.active_stride, 1u);
        EXPECT_EQ(e.processed_chunks, 3u);
        EXPECT_EQ(e.processed_candidates, 28u);
        EXPECT_FALSE(e.has_more);
    }
    // Times may be equal, since two events can fall within one clock step, but they must not run
    // backwards.
    for (std::size_t k = 1; k < log->events.size(); ++k) {
        EXPECT_GE(log->events[k].elapsed_sec, log->events[k - 1].elapsed_sec);
    }
    EXPECT_GE(log->events[0].elapsed_sec, 0);
    EXPECT_EQ(r.local_reduction.world_size, 1);
    EXPECT_NE(position_of(r.messages, "[SOLVE] local_reduce_world_size=1"), -1);
}

// Six primary candidates with six secondary ones each: reports at nested counts 0 and 1 and
// whenever a secondary walk completes (6, 12, ..., 36).
TEST(SolveProgress, NestedReportsInsideAWindow) {
    orv::SolveInput in = quiet_input(two_recipe_model());
    const auto log = std::make_shared<EventLog>();
    in.options.progress_callback = record_into(log);
    orv::solve(in);

    const auto stages = log->stages();
    ASSERT_EQ(stages.size(), 10u);
    EXPECT_EQ(stages.front(), "solve.chunk.started");
    EXPECT_EQ(stages.back(), "solve.chunk");
    // Reports at 0 and 1 show only in the first secondary walk; later walks report once, on
    // completion. The fourth completed walk gives index 6 and count 24.
    const std::uint64_t index[8] = {0, 1, 6, 6, 6, 6, 6, 6};
    const std::uint64_t count[8] = {0, 1, 6, 12, 18, 24, 30, 36};
    for (std::size_t k = 0; k < 8; ++k) {
        // Event 0 is the window's started event, so the nested reports begin at 1.
        const auto& e = log->events[k + 1];
        EXPECT_EQ(e.stage, "solve.nested");
        EXPECT_EQ(e.secondary_recipe_index, 1);
        EXPECT_EQ(e.secondary_index, index[k]) << k;
        EXPECT_EQ(e.secondary_jobsize, 6u);
        EXPECT_EQ(e.processed_candidates, count[k]) << k;
        EXPECT_EQ(e.processed_chunks, 0u);
        EXPECT_EQ(e.available_count, 6u);
        EXPECT_EQ(e.active_stride, 1u);
        EXPECT_EQ(e.monitoring_index, -1);
        // The minimum of the window is merged after its nested walks end, so no nested report can
        // show a finite value here.
        EXPECT_EQ(e.local_e_min, std::numeric_limits<Real>::infinity());
    }
}

struct BestInEventsCase {
    std::string name;
    bool save_memory;
    bool include;
    bool present;
};

class SolveProgressBest : public ::testing::TestWithParam<BestInEventsCase> {};

TEST_P(SolveProgressBest, BestStructureOnlyWhenKeptWhileMerging) {
    const auto& c = GetParam();
    orv::SolveInput in = quiet_input(two_cell_model());
    in.options.enumeration_exhaust_all = true;
    in.options.local_enumeration_limit = 20;
    in.options.enumeration_save_memory = c.save_memory;
    in.options.progress_include_best_structure = c.include;
    const auto log = std::make_shared<EventLog>();
    in.options.progress_callback = record_into(log);
    const orv::SolveResult r = orv::solve(in);

    // 56 candidates at 20 per window make three windows, each with a started and a done event.
    ASSERT_EQ(log->events.size(), 6u);
    const auto& leaves = two_cell_leaves();
    for (std::size_t w = 0; w < 3; ++w) {
        const auto& started = log->events[2 * w];
        const auto& done = log->events[2 * w + 1];
        // A started event carries no structure even in later windows, when a best is already
        // known.
        EXPECT_FALSE(started.best_structure_present);
        EXPECT_TRUE(started.best_structure.sites.empty());
        EXPECT_EQ(done.best_structure_present, c.present);
        if (!c.present) {
            EXPECT_TRUE(done.best_structure.sites.empty());
            continue;
        }
        // For the third window 20 * 3 = 60 would run past the table, so the range stops at 56.
        const std::size_t seen = std::min<std::size_t>(20 * (w + 1), 56);
        const auto lo =
            std::min_element(leaves.begin(), leaves.begin() + static_cast<std::ptrdiff_t>(seen),
                             [](const Leaf& a, const Leaf& b) { return a.energy < b.energy; });
        EXPECT_EQ(kinds_of(done.best_structure), kinds_of(lo->structure)) << "window " << w;
        EXPECT_EQ(done.best_structure.title, "P");
    }
    if (c.present) {
        expect_same_sites(log->events.back().best_structure, r.best.structure);
    }
}

INSTANTIATE_TEST_SUITE_P(
    SolveEventOptions, SolveProgressBest,
    ::testing::Values(BestInEventsCase{"SaveMemoryAndInclude", true, true, true},
                      BestInEventsCase{"IncludeWithoutSaveMemory", false, true, false},
                      BestInEventsCase{"SaveMemoryWithoutInclude", true, false, false}),
    ByName{});

// --- cancellation ---------------------------------------------------------------------------

struct CancelCase {
    std::string name;
    // The negative value leads to the adaptive path, which polls for cancellation at the same
    // first two points but sends no window events.
    std::int64_t delta;
    int true_at; // the poll that first answers true
    std::string message;
    std::vector<std::string> stages;
};

class SolveCancel : public ::testing::TestWithParam<CancelCase> {};

TEST_P(SolveCancel, StopsWithAnErrorAtThePoll) {
    const auto& c = GetParam();
    orv::SolveInput in;
    in.ready = two_cell_model();
    in.options.running_index_delta = c.delta;
    in.options.max_swap = 1;
    auto polls = std::make_shared<int>(0);
    // The lambda changes the integer behind the pointer, not its own captures, so it needs no
    // mutable. Polls before true_at answer false and let the search continue.
    in.options.cancel_callback = [polls, at = c.true_at] { return ++*polls >= at; };
    const auto log = std::make_shared<EventLog>();
    in.options.progress_callback = record_into(log);
    try {
        orv::solve(in);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        // The text tells the cancelled stage apart: polls 1 to 3 stop the windows, while poll 4
        // stops the swap loop with its own message.
        EXPECT_EQ(std::string(e.what()), c.message);
    }
    // Had the search stopped early or polled once more after the true answer, the counter would
    // differ from true_at.
    EXPECT_EQ(*polls, c.true_at);
    EXPECT_EQ(log->stages(), c.stages);
}

// The polls of the plain path follow a fixed order: before the window, after its evaluation,
// before the window limit check, then inside the swap stage. Polls 2 and 3 leave the same events
// behind, so only the counter separates them. An added or moved poll shifts these numbers.
INSTANTIATE_TEST_SUITE_P(
    SolvePolls, SolveCancel,
    ::testing::Values(CancelCase{"BeforeTheFirstWindow", 10000, 1, "solve cancelled", {}},
                      CancelCase{"AfterTheFirstEvaluation",
                                 10000,
                                 2,
                                 "solve cancelled",
                                 {"solve.chunk.started", "solve.chunk"}},
                      CancelCase{"BeforeTheWindowLimitCheck",
                                 10000,
                                 3,
                                 "solve cancelled",
                                 {"solve.chunk.started", "solve.chunk"}},
                      CancelCase{"InTheSwapStage",
                                 10000,
                                 4,
                                 "swap loop cancelled",
                                 {"solve.chunk.started", "solve.chunk", "solve.swap.started"}},
                      CancelCase{"AdaptiveBeforeTheFirstWindow", -10, 1, "solve cancelled", {}},
                      CancelCase{"AdaptiveAfterTheFirstEvaluation", -10, 2, "solve cancelled", {}}),
    ByName{});

} // namespace
