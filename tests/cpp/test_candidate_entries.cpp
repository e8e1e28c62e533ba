/*
 * Checks that the compact entries kept by a window evaluation can rebuild the full structure of
 * their arrangement, and that a byte limit on those entries changes nothing else in a search. The
 * first part prices a small window in three ways and compares each entry with a structure built
 * directly from its candidate choices, including which records the entries share. The second part
 * solves a model without a limit, works out from that run how many bytes one entry counts for, and
 * solves again with a limit set from that figure. The unlimited run thus serves as the expected
 * result, so both runs must visit arrangements in the same order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "model/conversions.hpp"
#include "search/driver/solve.hpp"
#include "search/enumerate/candidate_entries.hpp"
#include "search/enumerate/window.hpp"
#include "search/enumerate/window_evaluation.hpp"
#include "solve_fixtures.hpp"
#include "solve_run_fixtures.hpp"

namespace {

using orv::Real;
using namespace orv_test;
namespace ss = orv::solve_steps;

// --- entries made from the shared base ---------------------------------------------------------

// 16 sites (8 Na, 4 Cl, 4 F); the primary recipe has 12 candidates, the two others 3 and 2.
orv::ReadyModel nested_model() {
    // The candidate counts follow from the recipes: one Mg and one Al on 4 sites give 4 * 3 = 12,
    // one O on 3 sites gives 3, and one O on 2 sites gives 2.
    orv::ReadyModel m = split_rock_salt();
    m.supercell_expansion = {2, 1, 1};
    m.output_prefix = "NaCl";
    m.recipes = {recipe("Na", 1, 4, {{"Mg", 2, 1}, {"Al", 3, 1}}),
                 recipe("Cl", -1, 3, {{"O", -2, 1}}), recipe("F", -1, 2, {{"O", -2, 1}})};
    return m;
}

// Compares two structures field by field without tolerance, so a rebuilt coordinate has to match
// to the last bit. A size mismatch returns before the loop could index past the shorter list.
void expect_identical(const orv::StructureModel& got, const orv::StructureModel& want) {
    EXPECT_EQ(got.title, want.title);
    EXPECT_EQ(got.lattice.a, want.lattice.a);
    EXPECT_EQ(got.lattice.b, want.lattice.b);
    EXPECT_EQ(got.lattice.c, want.lattice.c);
    EXPECT_EQ(got.fractional_coordinates, want.fractional_coordinates);
    ASSERT_EQ(got.sites.size(), want.sites.size());
    for (std::size_t i = 0; i < got.sites.size(); ++i) {
        EXPECT_EQ(got.sites[i].kind, want.sites[i].kind) << i;
        EXPECT_EQ(got.sites[i].oxidation, want.sites[i].oxidation) << i;
        EXPECT_EQ(got.sites[i].x, want.sites[i].x) << i;
        EXPECT_EQ(got.sites[i].y, want.sites[i].y) << i;
        EXPECT_EQ(got.sites[i].z, want.sites[i].z) << i;
    }
}

// The ways to price a window: the primary recipe alone, or nested over the other recipes with full
// sums or through a cache. The values index the name table in pricing_name, so the two must keep
// the same order.
enum class Pricing { Plain, NestedFull, NestedCached };

class EntryStructures : public ::testing::TestWithParam<Pricing> {};

// Every entry's structure, made on request, is the full snapshot the leaf's candidate ready model
// gives; the entries of one primary candidate share its record and all share one base.
TEST_P(EntryStructures, EqualTheLeafsCandidateStructure) {
    const orv::ReadyModel m = nested_model();
    // Candidate numbers start at 1 and these have gaps between them, the last being the final one
    // of 12, so an entry that confused its place in the window with its candidate number would be
    // caught.
    const std::vector<std::uint64_t> picks{2, 9, 12};
    orv::SearchSpaceSummary s = summary_of(m, 0);
    s.primary_slice_window.recipe_index = 0;
    for (std::uint64_t p : picks) {
        s.primary_slice_window.candidates.push_back(entry_of(m.recipes[0], p));
    }
    ss::PrimarySliceWindowEvaluation e;
    std::vector<std::vector<orv::CandidateWindowEntry>> leaves;
    if (GetParam() == Pricing::Plain) {
        e = ss::evaluate_primary_slice_window(m, s, 1, 8.0L, false);
        for (std::uint64_t p : picks) {
            // Plain pricing varies the primary recipe alone and leaves the other two at their
            // first candidate, so there is one leaf per pick, three in all.
            leaves.push_back(
                {entry_of(m.recipes[0], p), entry_of(m.recipes[1], 1), entry_of(m.recipes[2], 1)});
        }
    } else {
        // Built on the model with no candidate applied, not on one of the leaves, so the nested
        // walk has to bring the cache to its first arrangement itself. The full-sum case passes a
        // null pointer instead.
        ss::SwapEnergyCache cache =
            ss::create_swap_energy_cache(ss::structure_from_ready(ss::build_candidate_ready(
                                             m, s, std::vector<orv::CandidateWindowEntry>{})),
                                         1, 8.0L);
        e = ss::evaluate_nested_primary_slice_window(
            m, s, 1, 8.0L, GetParam() == Pricing::NestedCached ? &cache : nullptr, false, {});
        // Entries are matched to leaves by index, so these loops must follow the order of the
        // walk, with the last recipe changing fastest. They give 3 * 3 * 2 = 18 leaves.
        for (std::uint64_t p : picks) {
            for (std::uint64_t a = 1; a <= 3; ++a) {
                for (std::uint64_t b = 1; b <= 2; ++b) {
                    leaves.push_back({entry_of(m.recipes[0], p), entry_of(m.recipes[1], a),
                                      entry_of(m.recipes[2], b)});
                }
            }
        }
    }
    ASSERT_EQ(e.entries.size(), leaves.size());
    EXPECT_EQ(e.entries_left_out, 0u);
    // One entry per pick in the plain case and 18 / 3 = 6 in the nested ones.
    const std::size_t per_primary = leaves.size() / picks.size();
    for (std::size_t i = 0; i < leaves.size(); ++i) {
        const ss::CandidateEnergyEntry& entry = e.entries[i];
        const orv::CandidateWindowEntry& primary = leaves[i][0];
        const orv::StructureModel want =
            ss::structure_from_ready(ss::build_candidate_ready(m, s, leaves[i]));
        expect_identical(entry.structure(), want);
        const ss::CandidateSnapshot snapshot = entry.snapshot();
        expect_identical(snapshot.structure, want);
        EXPECT_EQ(snapshot.energy, entry.energy);
        // The label names the primary candidate alone, so the six nested entries of one pick carry
        // the same label and differ in structure and energy.
        EXPECT_EQ(snapshot.label, "NaCl::candidate_" + std::to_string(primary.candidate_index));
        EXPECT_EQ(entry.candidate_index, primary.candidate_index);
        EXPECT_EQ(entry.candidate_indices(), primary.candidate_indices);
        EXPECT_EQ(entry.candidate_labels(), primary.candidate_labels);

        ASSERT_TRUE(entry.primary);
        // The subtraction finds the first entry of the same pick: with six per pick, entry 8 is
        // compared with entry 8 - 2 = 6. It is the record itself that must be shared, not an equal
        // copy.
        EXPECT_EQ(entry.primary, e.entries[i - i % per_primary].primary) << i;
        EXPECT_EQ(entry.primary->layout, e.entries[0].primary->layout) << i;
        // An entry stores a state for each pooled site rather than for each site of the cell; the
        // remaining sites have to come from the shared layout.
        EXPECT_EQ(entry.site_states.size(), entry.primary->layout->pooled_sites.size());
    }
}

std::string pricing_name(const ::testing::TestParamInfo<Pricing>& info) {
    const char* names[] = {"Plain", "NestedFull", "NestedCached"};
    return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Ways, EntryStructures,
                         ::testing::Values(Pricing::Plain, Pricing::NestedFull,
                                           Pricing::NestedCached),
                         pricing_name);

TEST(CandidateEnergyEntry, DefaultEntryHasNothingToShow) {
    // An entry that no evaluation has filled must still answer these accessors with empty values.
    const ss::CandidateEnergyEntry entry;
    EXPECT_TRUE(entry.candidate_indices().empty());
    EXPECT_TRUE(entry.candidate_labels().empty());
    EXPECT_EQ(entry.label(), "");
    EXPECT_TRUE(entry.structure().sites.empty());
}

// --- the memory bound in a search ------------------------------------------------------------

struct BoundCase {
    std::string name;
    // A function rather than a model, so that each input is built afresh.
    orv::ReadyModel (*model)();
    std::int32_t limit;
    std::int64_t running_index_delta;
    std::size_t kept;   // entries that fit under the bound
    bool best_left_out; // the lowest-energy arrangement is not among the kept entries
};

class SolveEntryBound : public ::testing::TestWithParam<BoundCase> {};

// Timings differ from run to run; everything else in the lines must not.
std::vector<std::string> without_timings(std::vector<std::string> lines) {
    // Compiled once and reused. The search prints elapsed times inside otherwise fixed lines, so
    // the number is masked and the rest of the line still takes part in the comparison.
    static const std::regex elapsed("elapsed_sec=[0-9.]+");
    for (auto& line : lines) {
        line = std::regex_replace(line, elapsed, "elapsed_sec=*");
    }
    return lines;
}

// An exhaustive search of the case's model that keeps every entry.
orv::SolveInput unbounded_input(const BoundCase& c) {
    orv::SolveInput in = quiet_input(c.model());
    // The search must run through the whole space; otherwise the number of entries could not be
    // held against the global count below.
    in.options.enumeration_exhaust_all = true;
    in.options.local_enumeration_limit = c.limit;
    in.options.running_index_delta = c.running_index_delta;
    in.options.entry_memory_bound_bytes = ss::kNoEntryBound;
    return in;
}

void expect_same_snapshot(const ss::CandidateSnapshot& got, const ss::CandidateSnapshot& want) {
    expect_identical(got.structure, want.structure);
    EXPECT_EQ(got.energy, want.energy);
    EXPECT_EQ(got.label, want.label);
}

TEST_P(SolveEntryBound, StopsTheEntriesAndNothingElse) {
    const BoundCase& c = GetParam();
    orv::SolveInput in = unbounded_input(c);
    const orv::SolveResult all = orv::solve(in);
    const auto& every = all.window_evaluation.entries;
    // At least one entry has to fall to the bound, and the unlimited run must have kept one for
    // each arrangement counted, or it could not serve as the reference.
    ASSERT_GT(every.size(), c.kept);
    ASSERT_EQ(every.size(), all.global_count_total);
    // Position of the first entry with the lowest energy. At or beyond the cut, it means that the
    // best result of the bounded run cannot have come from its kept entries; the check makes sure
    // the case really is of the kind it claims.
    const auto first_best = std::find_if(every.begin(), every.end(), [&](const auto& e) {
        return e.energy == all.window_evaluation.local_e_min;
    });
    ASSERT_EQ(first_best - every.begin() >= static_cast<std::ptrdiff_t>(c.kept), c.best_left_out);

    // The cost of the first entry stands for all of them. With kept = 0 the bound becomes bytes -
    // 1, just too small for one entry; with kept = 25 it is one byte short of 26 entries.
    const std::uint64_t bytes = ss::kept_entry_bytes(
        all.best.structure.sites.size(), every[0].site_states.size(),
        every[0].candidate_indices().size(), every[0].candidate_labels().size());
    // Room for `kept` entries and not one more.
    in.options.entry_memory_bound_bytes = c.kept * bytes + bytes - 1;
    const orv::SolveResult cut = orv::solve(in);

    const auto& kept = cut.window_evaluation.entries;
    ASSERT_EQ(kept.size(), c.kept);
    // The kept entries must be the leading ones of the unlimited run, in the same order, not a
    // selection by energy.
    for (std::size_t i = 0; i < kept.size(); ++i) {
        EXPECT_EQ(kept[i].candidate_index, every[i].candidate_index) << i;
        EXPECT_EQ(kept[i].energy, every[i].energy) << i;
        expect_identical(kept[i].structure(), every[i].structure());
    }
    EXPECT_EQ(cut.window_evaluation.entries_left_out, every.size() - c.kept);

    // The one extra line comes right after the local count.
    std::vector<std::string> want = all.messages;
    const auto count_line = std::find_if(want.begin(), want.end(), [](const std::string& line) {
        return line.rfind("[SOLVE] enumeration_local_count=", 0) == 0;
    });
    // Inserting after the end iterator would be undefined, so a log without the count line stops
    // the test here.
    ASSERT_NE(count_line, want.end());
    want.insert(count_line + 1,
                "[SOLVE] enumeration_entries_kept=" + std::to_string(c.kept) +
                    " left_out=" + std::to_string(every.size() - c.kept) +
                    " memory_bound_bytes=" + std::to_string(in.options.entry_memory_bound_bytes));
    EXPECT_EQ(without_timings(cut.messages), without_timings(want));

    // Minimum, maximum, count and energy table have to cover the arrangements whose entries were
    // dropped as well, so they must be gathered while pricing and not from the kept list.
    EXPECT_EQ(cut.global_e_min, all.global_e_min);
    EXPECT_EQ(cut.global_e_max, all.global_e_max);
    EXPECT_EQ(cut.global_count_total, all.global_count_total);
    expect_same_table(cut.energy_table, all.energy_table);
    expect_same_snapshot(cut.best, all.best);
    expect_same_snapshot(cut.worst, all.worst);
    const auto& w = cut.window_evaluation;
    EXPECT_EQ(w.local_e_min, all.window_evaluation.local_e_min);
    EXPECT_EQ(w.local_e_max, all.window_evaluation.local_e_max);
    EXPECT_EQ(w.local_best_candidate_index, all.window_evaluation.local_best_candidate_index);
    EXPECT_EQ(w.local_worst_candidate_index, all.window_evaluation.local_worst_candidate_index);
    EXPECT_EQ(w.local_count_total, all.window_evaluation.local_count_total);
    // The bound limits what is stored, not what is visited: the loop must process as many chunks
    // and candidates as before and end at the same offset.
    EXPECT_EQ(cut.local_enumeration_loop.processed_chunks,
              all.local_enumeration_loop.processed_chunks);
    EXPECT_EQ(cut.local_enumeration_loop.processed_candidates,
              all.local_enumeration_loop.processed_candidates);
    EXPECT_EQ(cut.local_enumeration_loop.next_offset, all.local_enumeration_loop.next_offset);

    const auto& r = cut.local_reduction;
    const auto& a = all.local_reduction;
    EXPECT_EQ(r.has_samples, a.has_samples);
    EXPECT_EQ(r.local_e_min, a.local_e_min);
    EXPECT_EQ(r.local_e_max, a.local_e_max);
    EXPECT_EQ(r.local_best_candidate_index, a.local_best_candidate_index);
    EXPECT_EQ(r.local_worst_candidate_index, a.local_worst_candidate_index);
    EXPECT_EQ(r.processed_chunks, a.processed_chunks);
    EXPECT_EQ(r.processed_candidates, a.processed_candidates);
    EXPECT_EQ(r.local_energy_table.sum_e, a.local_energy_table.sum_e);
    // The structures are compared only once the bounded run is known to have set both.
    ASSERT_TRUE(r.local_best_structure_present && r.local_worst_structure_present);
    expect_identical(r.local_best_structure, a.local_best_structure);
    expect_identical(r.local_worst_structure, a.local_worst_structure);
}

TEST_P(SolveEntryBound, ExactRoomKeepsEveryEntryWithoutTheLine) {
    const BoundCase& c = GetParam();
    orv::SolveInput in = unbounded_input(c);
    const orv::SolveResult all = orv::solve(in);
    const auto& every = all.window_evaluation.entries;
    ASSERT_FALSE(every.empty());
    // The exact cost of the whole list, the edge of the rule: a total equal to the bound still
    // fits, while the test above shows that one byte less than another entry needs does not.
    in.options.entry_memory_bound_bytes =
        every.size() * ss::kept_entry_bytes(
                           all.best.structure.sites.size(), every[0].site_states.size(),
                           every[0].candidate_indices().size(), every[0].candidate_labels().size());
    const orv::SolveResult fits = orv::solve(in);
    EXPECT_EQ(fits.window_evaluation.entries.size(), every.size());
    EXPECT_EQ(fits.window_evaluation.entries_left_out, 0u);
    EXPECT_EQ(without_timings(fits.messages), without_timings(all.messages));
    EXPECT_TRUE(starting_with(fits.messages, "[SOLVE] enumeration_entries_kept=").empty());
}

// The two cases with limit 4 and delta 10000 differ in the cut alone. 25 kept entries miss the
// best arrangement and 250 include it, so its index lies between 25 and 249, and results are
// checked with the best on either side of the cut.
INSTANTIATE_TEST_SUITE_P(
    Cuts, SolveEntryBound,
    ::testing::Values(BoundCase{"NoneKept", two_recipe_model, 32, 10000, 0, true},
                      BoundCase{"OneKept", two_recipe_model, 32, 10000, 1, true},
                      BoundCase{"CutInsideTheFirstWindow", nested_two_cell_model, 4, 10000, 25,
                                true},
                      BoundCase{"CutInALaterWindow", nested_two_cell_model, 4, 10000, 250, false},
                      BoundCase{"AdaptiveLoop", nested_two_cell_model, 4, -1000, 55, true}),
    ByName{});

} // namespace
