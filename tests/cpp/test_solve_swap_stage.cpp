// The search's closing swap stage: the arrangement it starts from, its message lines, and when
// its result replaces the best of the windows.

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
#include "solve_run_fixtures.hpp"

namespace {

using orv::Real;
using namespace orv_test;

// Runs orv::solve on small models and checks its closing swaps against replay_swaps, which works
// from a start sequence, a round limit and a table of separately listed energies. swap_block cuts
// the reported lines out of the result, swap_lines builds the wanted ones from the replay, and
// expect_swap_lines compares the two. The parameterised suites vary the seed options with and
// without priced candidates, while the plain tests cover a tie with the best energy and a round
// limit below one. Each SeedCase holds both raw option values and the values to be reported, so a
// fallback shows as a difference between them.
std::vector<std::string> swap_block(const orv::SolveResult& r) {
    const auto first = std::find_if(r.messages.begin(), r.messages.end(), [](const auto& s) {
        return s.rfind("[SOLVE] swap_loop_enabled=", 0) == 0;
    });
    // The block runs to the end of the list, so anything written after the swap stage lands in it
    // too. Without the opening line both iterators equal end() and the block is empty.
    return {first, r.messages.end()};
}

// The eleven swap-stage lines at the end of the message list.
void expect_swap_lines(const orv::SolveResult& r, const std::vector<std::string>& want) {
    expect_lines_up_to_drift(swap_block(r), want);
}

// mode and source are the values in effect, not the raw options: option mode 5 is expected as 1
// and seed source 7 as 0. The verify line prints s.final for both the incremental and the full
// sum, so the two must agree to the printed digits. It stops at drift= because the replay does not
// predict the number that follows.
std::vector<std::string> swap_lines(std::int32_t mode, std::int32_t max_swap, bool from_window,
                                    bool from_external, int source, const SwapReplay& s) {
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

// The options given to a run come first (seed_source, external_sites, mode_option); start, mode,
// source and the two flags are what the run must then show. A row asking for source 3 without
// sites, for example, expects source 0 and both flags false.
struct SeedCase {
    std::string name;
    // Kept as a plain integer and cast later, so that a row can hold a value the search does not
    // know, such as 7.
    std::int32_t seed_source;
    bool external_sites;
    std::int32_t mode_option;
    // Tells the replay where to begin. It is not passed to the search, which has to reach the same
    // arrangement from its options.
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
    // The window limit set below is 4, so the window's best and worst come from the first four
    // leaves. The last of the three lookups spans all the leaves and supplies the external seed.
    const auto lo4 = std::min_element(leaves.begin(), leaves.begin() + 4, by_energy);
    const auto hi4 = std::max_element(leaves.begin(), leaves.begin() + 4, by_energy);
    const auto hi = std::max_element(leaves.begin(), leaves.end(), by_energy);

    orv::SolveInput in;
    in.ready = m;
    in.options.local_enumeration_limit = 4;
    in.options.max_swap = 1;
    in.options.swap_loop_mode = static_cast<orv::solve_steps::SwapLoopMode>(c.mode_option);
    in.options.swap_loop_seed_source = static_cast<orv::SwapSeedSource>(c.seed_source);
    // Whether sites are supplied is independent of the seed source. The UnknownSeed row supplies
    // them together with source 7 and still expects the canonical start, so sites alone must not
    // select the external seed.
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
    // The limit of one round must match options.max_swap above. The last argument switches the
    // replay to first improvement and follows the effective mode, so option 5 is replayed like
    // mode 1.
    const SwapReplay s = replay_swaps(start, 1, table, c.mode == 2);
    expect_swap_lines(r, swap_lines(c.mode, 1, c.from_window, c.from_external, c.source, s));

    const Real lo = lo4->energy, top = hi4->energy, f = s.final;
    // The checks below branch on which energy is lower. A gap of more than 1e-6 keeps rounding
    // between the search's sums and the replay from deciding that branch.
    ASSERT_GT(std::abs(static_cast<double>(f - lo)), 1e-6);
    const bool taken = f < lo;
    EXPECT_EQ(r.best.label, taken ? "NaCl::swap_best" : "NaCl::best");
    EXPECT_NEAR(static_cast<double>(r.best.energy), static_cast<double>(taken ? f : lo), 1e-9);
    EXPECT_EQ(sequence_of(m, r.best.structure), taken ? s.seq : lo4->seqs[0]);
    EXPECT_NEAR(static_cast<double>(r.global_e_min), static_cast<double>(std::min(lo, f)), 1e-9);
    // The global maximum takes in the swap result even when it is not taken as best. The local
    // maximum checked below stays at the window's top energy, so the two differ when the swaps end
    // above the window.
    EXPECT_NEAR(static_cast<double>(r.global_e_max), static_cast<double>(std::max(top, f)), 1e-9);
    EXPECT_NEAR(static_cast<double>(r.local_reduction.local_e_min),
                static_cast<double>(std::min(lo, f)), 1e-9);
    EXPECT_NEAR(static_cast<double>(r.local_reduction.local_e_max), static_cast<double>(top), 1e-9);
    // With samples present the swap result adds no sample: the count and the energy table still
    // describe the four priced candidates.
    EXPECT_EQ(r.global_count_total, 4u);
    EXPECT_EQ(r.energy_table.count, 4u);
    EXPECT_NEAR(static_cast<double>(r.energy_table.max_e), static_cast<double>(top), 1e-9);
    EXPECT_EQ(r.local_reduction.local_swap_count, s.count);
    EXPECT_EQ(r.worst.label, "NaCl::worst");
    // The worst structure also stays the window's own, even in the row where the swap result
    // raises the global maximum.
    EXPECT_EQ(sequence_of(m, r.worst.structure), hi4->seqs[0]);
    if (taken) {
        EXPECT_EQ(sequence_of(m, r.local_reduction.local_best_structure), s.seq);
    }

    const auto stages = log->stages();
    // Two stages come from the single window and two from the swaps. The check is fatal because
    // the indices below need four entries.
    ASSERT_EQ(stages.size(), 4u);
    EXPECT_EQ(stages[2], "solve.swap.started");
    EXPECT_EQ(stages[3], "solve.swap.done");
    for (std::size_t k = 2; k < 4; ++k) {
        // Swap events belong to no window, so their window fields hold fixed values: nothing
        // available, stride 1, monitoring index -1 and adaptive stride 0.
        EXPECT_EQ(log->events[k].available_count, 0u);
        EXPECT_EQ(log->events[k].active_stride, 1u);
        EXPECT_EQ(log->events[k].monitoring_index, -1);
        EXPECT_EQ(log->events[k].adaptive_stride, 0u);
    }
}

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
    // Offset 100 lies past the model's last candidate, so the window prices nothing.
    in.options.local_enumeration_offset = 100;
    in.options.max_swap = 1;
    in.options.swap_loop_seed_source = static_cast<orv::SwapSeedSource>(GetParam());
    const orv::SolveResult r = orv::solve(in);

    const orv::StructureModel canonical = canonical_by_hand(m);
    const SwapReplay s =
        replay_swaps(sequence_of(m, canonical), 1, energy_table_of(one_cell_leaves()));
    // A replay without a swap would end on the canonical arrangement itself, and the test could
    // not tell a swapped result from its start.
    ASSERT_EQ(s.count, 1);
    expect_swap_lines(r, swap_lines(1, 1, false, false, 0, s));

    // The energy is tied to the replay and to a fresh full sum within 1e-9. The statistics are
    // then compared with it exactly, since with one sample they must all carry this same value.
    const Real f = r.best.energy;
    EXPECT_EQ(r.best.label, "NaCl::swap_best");
    EXPECT_NEAR(static_cast<double>(f), static_cast<double>(s.final), 1e-9);
    EXPECT_NEAR(static_cast<double>(full_energy(r.best.structure)), static_cast<double>(f), 1e-9);
    // Only the sites change during the swaps; the structure keeps the title of the arrangement it
    // started from.
    EXPECT_EQ(r.best.structure.title, "NaCl::canonical");
    EXPECT_EQ(sequence_of(m, r.best.structure), s.seq);
    EXPECT_EQ(r.global_count_total, 1u);
    EXPECT_EQ(r.global_e_min, f);
    EXPECT_EQ(r.global_e_max, f);

    const auto& red = r.local_reduction;
    EXPECT_TRUE(red.has_samples);
    EXPECT_EQ(red.local_e_min, f);
    EXPECT_EQ(red.local_e_max, f);
    // Enumerated candidates are numbered from 1, so index 0 marks a sample that did not come from
    // the enumeration.
    EXPECT_EQ(red.local_best_candidate_index, 0u);
    EXPECT_EQ(red.local_worst_candidate_index, 0u);
    EXPECT_TRUE(red.local_best_structure_present);
    EXPECT_TRUE(red.local_worst_structure_present);
    EXPECT_EQ(sequence_of(m, red.local_best_structure), s.seq);
    EXPECT_EQ(sequence_of(m, red.local_worst_structure), s.seq);
    EXPECT_EQ(red.local_swap_count, 1);
    for (const orv::EnergyTableStats* t : {&red.local_energy_table, &r.energy_table}) {
        EXPECT_EQ(t->count, 1u);
        EXPECT_EQ(t->sum_e, f);
        EXPECT_EQ(t->sum_e2, f * f);
        EXPECT_EQ(t->min_e, f);
        EXPECT_EQ(t->max_e, f);
    }
    // The worst snapshot keeps its fallback.
    EXPECT_EQ(r.worst.label, "NaCl::worst");
    // The fallback is the energy of the unswapped canonical arrangement, so best and worst differ
    // here although only one sample was counted.
    EXPECT_EQ(r.worst.energy, orv::evaluate_ready_energy(m, 1, 8.0L).total);
    expect_same_sites(r.worst.structure, canonical);
}

INSTANTIATE_TEST_SUITE_P(SolveSeeds, SolveSwapWithoutSamples, ::testing::Values(1, 2),
                         [](const auto& param_info) {
                             return std::string(param_info.param == 1 ? "Best" : "Worst");
                         });

// With every charge 0 every energy is exactly 0, in the cache and in the full sum alike: the
// swap result equals the best energy and must not replace it.
TEST(SolveSwapStage, ResultEqualToTheBestEnergyIsNotTaken) {
    orv::ReadyModel m = nudged_rock_salt_row(1, "Z");
    for (auto& a : m.atoms) {
        a.oxidation = 0;
    }
    // One Mg on four Na sites gives four arrangements. The recipe's charges must be 0 as well, or
    // substitution would bring charge back into the model.
    m.recipes = {recipe("Na", 0, 4, {{"Mg", 0, 1}})};
    orv::SolveInput in;
    in.ready = m;
    const orv::SolveResult r = orv::solve(in);

    // Four priced samples are needed first; with none, the swap result would be taken as the only
    // sample and the tie would not be tested.
    ASSERT_EQ(r.global_count_total, 4u);
    EXPECT_EQ(r.global_e_min, 0);
    EXPECT_EQ(r.global_e_max, 0);
    EXPECT_EQ(r.best.energy, 0);
    EXPECT_EQ(r.best.label, "Z::best");
    // Of four equal energies the first arrangement (Mg on the last Na site) stays best.
    EXPECT_EQ(sequence_of(m, r.best.structure), (Sequence{0, 0, 0, 1}));
    EXPECT_EQ(r.best.structure.title, "Z");
    // Each exchange leaves the energy at 0, so the first round finds nothing lower and the stage
    // stops without counting a swap.
    EXPECT_NE(position_of(r.messages, "[SOLVE] swap_count=0"), -1);
    EXPECT_NE(position_of(r.messages, "[SOLVE] swap_stopped_by_no_improvement=true"), -1);
    EXPECT_EQ(r.energy_table.count, 4u);
}

// A limit of 0 or below must leave no trace of the stage: no message, no progress event and no
// change to the best label.
TEST(SolveSwapStage, NoRoundsAllowedEndsTheStageSilently) {
    for (std::int32_t max_swap : {0, -1}) {
        orv::SolveInput in;
        in.ready = one_cell_model();
        in.options.max_swap = max_swap;
        const auto log = std::make_shared<EventLog>();
        in.options.progress_callback = record_into(log);
        const orv::SolveResult r = orv::solve(in);
        EXPECT_TRUE(starting_with(r.messages, "[SOLVE] swap_").empty()) << max_swap;
        // The last line is then the enumeration's own. Its 11 updates are one fewer than the
        // twelve candidates.
        EXPECT_EQ(r.messages.back(), "[SOLVE] enumeration_mEwald_recip_updates=11");
        EXPECT_EQ(log->stages(), (std::vector<std::string>{"solve.chunk.started", "solve.chunk"}));
        EXPECT_EQ(r.best.label, "NaCl::best");
        EXPECT_EQ(r.local_reduction.local_swap_count, 0);
    }
}

} // namespace
