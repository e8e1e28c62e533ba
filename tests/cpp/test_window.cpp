/*
 * Checks how a range of numbered arrangements is walked in windows, and how chosen arrangements
 * are then written onto the sites of a structure. The window tests feed a work slice to
 * build_primary_slice_window and compare each decoded candidate with nth_arrangement. The later
 * tests hand candidate entries to build_candidate_ready, and the last one uses that fresh build as
 * the reference for relabelling in place. Offsets count from 0 within the range while candidate
 * numbers count from 1 over the whole recipe, so a candidate is range start + offset + 1.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "model/conversions.hpp"
#include "search/enumerate/window.hpp"
#include "search_fixtures.hpp"

namespace {

using orv::Real;
using namespace orv_test;
namespace ss = orv::solve_steps;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// 8!/(5! 2! 1!) = 168 candidates: enough for ranges up to offset 167.
orv::ReadyRecipe wide_recipe() {
    // Two Mg and one Al go on 8 Na sites, which leaves five Na.
    return recipe("Na", 1, 8, {{"Mg", 2, 2}, {"Al", 3, 1}});
}

// Both ends are zero-based and inclusive: 0 to 9 holds 10 candidates, numbered 1 to 10. An end one
// below the start, such as 5 to 4, is the empty range.
orv::SearchSpaceSummary summary_with_range(std::uint64_t start, std::uint64_t end) {
    orv::SearchSpaceSummary s;
    s.work_slice.primary_recipe_index = 0;
    s.work_slice.recipe_ranges = {{0, start, end}};
    return s;
}

// One call and the window it must give. The fields up to parity are inputs, the rest are expected
// results. The offset, requested and next fields are relative to the range start; candidates,
// start_index and end_index are one-based numbers in the whole recipe.
struct WindowCase {
    const char* name;
    std::uint64_t range_start;
    std::uint64_t range_end;
    std::uint64_t offset;
    std::int32_t size;
    std::uint64_t stride;
    bool parity;
    std::vector<std::uint64_t> candidates;
    std::uint64_t start_index;
    std::uint64_t end_index;
    std::uint64_t available;
    std::uint64_t requested;
    std::uint64_t next;
    bool has_more;
    bool parity_after;
};

class WindowGeometry : public ::testing::TestWithParam<WindowCase> {};

TEST_P(WindowGeometry, WalksTheRangeFromTheOffset) {
    const WindowCase& c = GetParam();
    const orv::ReadyRecipe r = wide_recipe();
    // The widest case ends at offset 167, so the recipe must have exactly this many arrangements
    // for that range to reach its last one.
    ASSERT_EQ(arrangement_count(r), 168u);
    orv::PrimarySliceWindow w;
    ss::build_primary_slice_window(w, {r}, summary_with_range(c.range_start, c.range_end), c.offset,
                                   c.size, c.stride, c.parity);
    EXPECT_EQ(w.recipe_index, 0);
    EXPECT_EQ(w.start_index, c.start_index);
    EXPECT_EQ(w.end_index, c.end_index);
    EXPECT_EQ(w.available_count, c.available);
    EXPECT_EQ(w.requested_offset, c.requested);
    EXPECT_EQ(w.next_offset, c.next);
    EXPECT_EQ(w.has_more, c.has_more);
    EXPECT_EQ(w.decode_cache_parity, c.parity_after);
    EXPECT_EQ(w.decoded_count, c.candidates.size());
    // Stops the test here on a mismatch, since the loop below indexes the window by the expected
    // length.
    ASSERT_EQ(w.candidates.size(), c.candidates.size());
    for (std::size_t i = 0; i < c.candidates.size(); ++i) {
        const auto& e = w.candidates[i];
        EXPECT_EQ(e.candidate_index, c.candidates[i]);
        EXPECT_EQ(e.candidate_indices, nth_arrangement(r, c.candidates[i])) << i;
        EXPECT_EQ(e.candidate_labels, labels_of(r, e.candidate_indices)) << i;
    }
}

// For SizeEndsTheWalk, offsets 0, 30, 60 and 90 from start 20 give candidates 21, 51, 81 and 111;
// the next offset is 4 x 30 = 120, below the 148 available, so more remain. In WideStride the next
// offset would be 5 + 3 x 40 = 125 and is held at the count, 100. An offset past the count is held
// there too. The parity flips once per decoded candidate, so three candidates turn true into false
// and four leave it as it was.
INSTANTIATE_TEST_SUITE_P(
    Cases, WindowGeometry,
    ::testing::Values(
        WindowCase{"OffsetAtCount", 0, 9, 10, 4, 1, true, {}, 11, 10, 10, 10, 10, false, true},
        WindowCase{"OffsetBeyondCount", 0, 9, 25, 4, 1, true, {}, 11, 10, 10, 10, 10, false, true},
        WindowCase{"SizeZero", 0, 9, 0, 0, 1, true, {}, 1, 10, 10, 0, 0, true, true},
        WindowCase{"SizeNegative", 0, 9, 3, -2, 1, false, {}, 4, 10, 10, 3, 3, true, false},
        WindowCase{"TailOfRange", 7, 9, 1, 32, 1, true, {9, 10}, 9, 10, 3, 1, 3, false, true},
        WindowCase{
            "WideStride", 0, 99, 5, 3, 40, true, {6, 46, 86}, 6, 100, 100, 5, 100, false, false},
        WindowCase{
            "StrideZeroActsAsOne", 0, 9, 2, 3, 0, false, {3, 4, 5}, 3, 10, 10, 2, 5, true, true},
        WindowCase{"StrideBeyondCountDoesNotWrap",
                   0,
                   9,
                   0,
                   5,
                   kU64Max,
                   true,
                   {1},
                   1,
                   10,
                   10,
                   0,
                   10,
                   false,
                   false},
        WindowCase{"SizeEndsTheWalk",
                   20,
                   167,
                   0,
                   4,
                   30,
                   true,
                   {21, 51, 81, 111},
                   21,
                   168,
                   148,
                   0,
                   120,
                   true,
                   true},
        WindowCase{"EmptyRange", 5, 4, 0, 4, 1, true, {}, 6, 5, 0, 0, 0, false, true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Three ways to have no usable primary: a negative index, an index past the single recipe, and a
// valid index with no range to go with it.
TEST(PrimarySliceWindow, NoUsablePrimaryRecipeGivesTheDefaultWindow) {
    const std::vector<orv::ReadyRecipe> recipes{wide_recipe()};
    struct Case {
        std::int32_t primary;
        std::size_t ranges;
    };
    for (const Case c : {Case{-1, 1}, Case{1, 2}, Case{0, 0}}) {
        orv::SearchSpaceSummary s;
        s.work_slice.primary_recipe_index = c.primary;
        s.work_slice.recipe_ranges.assign(c.ranges, {0, 0, 9});
        orv::PrimarySliceWindow w;
        w.candidates.resize(2); // stale content of an earlier window goes away
        w.next_offset = 7;
        ss::build_primary_slice_window(w, recipes, s, 0, 4, 1, false);
        // The index asked for is still reported, even though it selects nothing.
        EXPECT_EQ(w.recipe_index, c.primary);
        EXPECT_EQ(w.start_index + w.end_index + w.available_count + w.decoded_count +
                      w.requested_offset + w.next_offset,
                  0u);
        EXPECT_FALSE(w.has_more);
        // The call passed false, so true shows that the window went back to its default instead of
        // carrying the caller's parity over.
        EXPECT_TRUE(w.decode_cache_parity);
        EXPECT_TRUE(w.candidates.empty());
    }
}

// Windows chained through next_offset and the parity, with the caller's scratch lists, walk the
// same candidates as one window over the whole range, whichever way each one is decoded.
TEST(PrimarySliceWindow, ChainedWindowsMatchOneWholeWindow) {
    const std::vector<orv::ReadyRecipe> recipes{wide_recipe()};
    const orv::SearchSpaceSummary s = summary_with_range(10, 60);
    orv::PrimarySliceWindow whole;
    ss::build_primary_slice_window(whole, recipes, s, 0, 1000, 3, true);
    // Offsets 10 to 60 hold 51 candidates, and every third one makes 17.
    ASSERT_EQ(whole.candidates.size(), 17u);

    // The two scratch lists may be separate or one and the same vector; the decoded candidates
    // must not depend on which.
    for (bool shared_list : {false, true}) {
        std::vector<std::int32_t> a{9, 9}; // wrong length: replaced by candidate 1
        std::vector<std::int32_t> b;
        std::vector<std::int32_t>* second = shared_list ? &a : &b;
        orv::PrimarySliceWindow w;
        std::vector<std::uint64_t> walked;
        std::uint64_t offset = 0;
        bool parity = true;
        do {
            // Each full window takes 4 candidates and moves on 4 x 3 = 12 offsets, so the calls
            // start at 0, 12, 24, 36 and 48. The fifth finds one candidate and ends the chain.
            // Offset and parity have to be handed on together, because the scratch lists carry
            // state from one call to the next.
            ss::build_primary_slice_window(w, recipes, s, offset, 4, 3, parity, &a, second);
            for (const auto& e : w.candidates) {
                walked.push_back(e.candidate_index);
                EXPECT_EQ(e.candidate_indices, nth_arrangement(recipes[0], e.candidate_index));
            }
            offset = w.next_offset;
            parity = w.decode_cache_parity;
        } while (w.has_more);
        ASSERT_EQ(walked.size(), whole.candidates.size());
        for (std::size_t i = 0; i < walked.size(); ++i) {
            EXPECT_EQ(walked[i], whole.candidates[i].candidate_index);
            // The walk starts at candidate 10 + 1 = 11 and ends at 11 + 3 x 16 = 59.
            EXPECT_EQ(walked[i], 11 + 3 * i);
        }
        // The two-element list given at the start has been replaced by one with an element for
        // each of the recipe's 8 sites.
        EXPECT_EQ(a.size(), 8u);
    }
}

TEST(CandidateReady, SupercellIsWrittenOutInExpansionOrder) {
    orv::ReadyModel m;
    m.lattice.a = {kCell, 0, 0};
    m.lattice.b = {0, kCell, 0};
    m.lattice.c = {0, 0, kCell};
    m.atoms = {{"P", 1, .2L, .3L, .4L}, {"Q", -1, .6L, .1L, .7L}};
    m.supercell_expansion = {2, 1, 1};
    m.rg_find_factor = 3;
    m.chop_level = 6;
    m.output_prefix = "pq";
    const orv::ReadyModel c = ss::build_candidate_ready(m, orv::SearchSpaceSummary{},
                                                        std::vector<orv::CandidateWindowEntry>{});
    EXPECT_EQ(c.lattice.a[0], 2 * kCell);
    EXPECT_EQ(c.lattice.b[1], kCell);
    EXPECT_EQ(c.lattice.c[2], kCell);
    // The expansion is already in the lattice and the atoms, so it must read 1 x 1 x 1; otherwise
    // a later reader would apply it twice.
    EXPECT_EQ(c.supercell_expansion, (std::array<std::int32_t, 3>{1, 1, 1}));
    EXPECT_EQ(c.rg_find_factor, 3);
    EXPECT_EQ(c.chop_level, 6);
    EXPECT_EQ(c.output_prefix, "pq");
    EXPECT_TRUE(c.recipes.empty());
    ASSERT_EQ(c.atoms.size(), 4u);
    const char* kinds[4] = {"P", "Q", "P", "Q"};
    // Fractions are taken of the doubled cell: P at .2 becomes .2/2 = .1 and (.2 + 1)/2 = .6, Q at
    // .6 becomes .3 and .8. Copies of the cell are the outer loop and atoms the inner one, hence
    // P, Q, P, Q.
    const Real xs[4] = {.1L, .3L, .6L, .8L};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(c.atoms[i].kind, kinds[i]);
        EXPECT_EQ(c.atoms[i].oxidation, i % 2 == 0 ? 1 : -1);
        // Doubles near .1 lie more than 1e-17 apart, so this tolerance in effect asks for the same
        // double after narrowing.
        EXPECT_NEAR(static_cast<double>(c.atoms[i].x), static_cast<double>(xs[i]), 1e-18);
        EXPECT_EQ(c.atoms[i].y, m.atoms[i % 2].y);
        EXPECT_EQ(c.atoms[i].z, m.atoms[i % 2].z);
    }
    // Counts are gathered by kind: the four alternating atoms give two rows, not four.
    ASSERT_EQ(c.poscar_species_counts.size(), 2u);
    EXPECT_EQ(c.poscar_species_counts[0].kind, "P");
    EXPECT_EQ(c.poscar_species_counts[0].count, 2);
    EXPECT_EQ(c.poscar_species_counts[1].kind, "Q");
    EXPECT_EQ(c.poscar_species_counts[1].count, 2);
}

// Kinds and charges of the 8 sites of split_rock_salt() after relabelling: Na on 0-3, Cl on 4-5,
// F on 6-7.
struct RelabelCase {
    const char* name;
    // Entry k in labels belongs to recipe k; there may be fewer entries than recipes.
    std::vector<orv::ReadyRecipe> recipes;
    std::vector<std::vector<std::string>> labels; // per entry; empty: take candidate 1
    std::vector<std::string> kinds;
    std::vector<Real> charges;
};

class CandidateRelabel : public ::testing::TestWithParam<RelabelCase> {};

TEST_P(CandidateRelabel, PlacesLabelsOnTheRecipePool) {
    const RelabelCase& c = GetParam();
    orv::ReadyModel m = split_rock_salt();
    m.recipes = c.recipes;
    const orv::SearchSpaceSummary s = summary_of(m, 0);
    std::vector<orv::CandidateWindowEntry> entries;
    for (const auto& labels : c.labels) {
        // The number is 2 whatever the labels say, and empty labels must still give candidate 1,
        // so the result cannot come from the number.
        entries.push_back({2, {}, labels});
    }
    const orv::ReadyModel out = ss::build_candidate_ready(m, s, entries);
    ASSERT_EQ(out.atoms.size(), c.kinds.size());
    for (std::size_t i = 0; i < c.kinds.size(); ++i) {
        EXPECT_EQ(out.atoms[i].kind, c.kinds[i]) << "site " << i;
        EXPECT_EQ(out.atoms[i].oxidation, c.charges[i]) << "site " << i;
    }
}

// A recipe's pool is the first sites of its from-kind, as many as it asks for, read from the
// structure before any relabelling. In PoolIsTakenBeforeRelabelling, sites 4-5 turn into F, yet
// the F recipe still writes O on 6-7. Where pools overlap the later recipe wins: Al replaces the
// Mg on site 0. Within a recipe the last row of a kind sets its charge, so O gets -3 and not -2. A
// kind found on no site changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, CandidateRelabel,
    ::testing::Values(
        RelabelCase{"LabelsOfTheEntry",
                    {recipe("Na", 1, 4, {{"Mg", 2, 1}, {"vac", 0, 1}})},
                    {{"Mg", "Na", "Na", "Na"}},
                    {"Mg", "Na", "Na", "Na", "Cl", "Cl", "F", "F"},
                    {2, 1, 1, 1, -1, -1, -1, -1}},
        RelabelCase{"EmptyLabelsTakeCandidateOne",
                    {recipe("Na", 1, 4, {{"Mg", 2, 1}}), recipe("Cl", -1, 2, {{"O", -2, 1}})},
                    {{}, {"O", "Cl"}},
                    {"Na", "Na", "Na", "Mg", "O", "Cl", "F", "F"},
                    {1, 1, 1, 2, -2, -1, -1, -1}},
        RelabelCase{"NoEntryTakesCandidateOne",
                    {recipe("Na", 1, 4, {{"Mg", 2, 1}}), recipe("F", -1, 2, {{"O", -2, 1}})},
                    {{"Mg", "Na", "Na", "Na"}},
                    {"Mg", "Na", "Na", "Na", "Cl", "Cl", "F", "O"},
                    {2, 1, 1, 1, -1, -1, -1, -2}},
        RelabelCase{"FromKindOnNoSite",
                    {recipe("K", 1, 2, {{"Mg", 2, 1}})},
                    {{"Mg", "K"}},
                    {"Na", "Na", "Na", "Na", "Cl", "Cl", "F", "F"},
                    {1, 1, 1, 1, -1, -1, -1, -1}},
        RelabelCase{"ShortLabelsLeaveTheRestOfThePool",
                    {recipe("Na", 1, 2, {{"Mg", 2, 1}})},
                    {{"Na", "Mg"}},
                    {"Na", "Mg", "Na", "Na", "Cl", "Cl", "F", "F"},
                    {1, 2, 1, 1, -1, -1, -1, -1}},
        RelabelCase{"UnchargedKindAndLaterRowWins",
                    {recipe("Cl", -1, 2, {{"O", -2, 1}, {"O", -3, 1}, {"S", -2, 0}})},
                    {{"O", "S"}},
                    {"Na", "Na", "Na", "Na", "O", "S", "F", "F"},
                    {1, 1, 1, 1, -3, 0, -1, -1}},
        RelabelCase{"LaterRecipeOfTheSameKindWins",
                    {recipe("Na", 1, 3, {{"Mg", 2, 1}}), recipe("Na", 1, 1, {{"Al", 3, 1}})},
                    {{"Mg", "Mg", "Mg"}, {"Al"}},
                    {"Al", "Mg", "Mg", "Na", "Cl", "Cl", "F", "F"},
                    {3, 2, 2, 1, -1, -1, -1, -1}},
        RelabelCase{"PoolIsTakenBeforeRelabelling",
                    {recipe("Cl", -1, 2, {{"F", -1, 2}}), recipe("F", -1, 2, {{"O", -2, 2}})},
                    {{"F", "F"}, {"O", "O"}},
                    {"Na", "Na", "Na", "Na", "F", "F", "O", "O"},
                    {1, 1, 1, 1, -1, -1, -2, -2}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The overload that takes one entry places it on the recipe named by the window, and every other
// recipe takes its candidate 1.
TEST(CandidateReady, SingleEntryGoesToTheWindowRecipe) {
    orv::ReadyModel m = split_rock_salt();
    m.recipes = {recipe("Na", 1, 4, {{"Mg", 2, 1}}), recipe("Cl", -1, 2, {{"O", -2, 1}})};
    orv::SearchSpaceSummary s = summary_of(m, 1);
    const orv::CandidateWindowEntry entry = entry_of(m.recipes[1], 2);
    ASSERT_EQ(entry.candidate_labels, (std::vector<std::string>{"O", "Cl"}));

    s.primary_slice_window.recipe_index = 1;
    const auto placed = ss::build_candidate_ready(m, s, entry);
    // The same choice spelled out as a list: an empty entry for recipe 0, then the real one for
    // recipe 1.
    const auto expected =
        ss::build_candidate_ready(m, s, std::vector<orv::CandidateWindowEntry>{{}, entry});
    ASSERT_EQ(placed.atoms.size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(placed.atoms[i].kind, expected.atoms[i].kind);
        EXPECT_EQ(placed.atoms[i].oxidation, expected.atoms[i].oxidation);
    }
    EXPECT_EQ(placed.atoms[3].kind, "Mg"); // recipe 0 at its candidate 1
    EXPECT_EQ(placed.atoms[4].kind, "O");

    // A window index that names no recipe leaves every recipe at candidate 1.
    for (std::int32_t bad : {-1, 2}) {
        // With two recipes, -1 and 2 lie just outside the valid indices. Candidate 1 reads Cl, O
        // while the entry reads O, Cl, so an entry placed by mistake would show on sites 4 and 5.
        s.primary_slice_window.recipe_index = bad;
        const auto first = ss::build_candidate_ready(m, s, entry);
        EXPECT_EQ(first.atoms[4].kind, "Cl");
        EXPECT_EQ(first.atoms[5].kind, "O");
    }
}

// One structure relabelled in place, candidate after candidate, stays equal to a fresh build.
TEST(CandidateReady, RelabellingInPlaceMatchesAFreshBuild) {
    orv::ReadyModel m = split_rock_salt();
    m.supercell_expansion = {2, 1, 1};
    m.output_prefix = "nacl";
    // The first and third recipes both draw on Na, so their pools overlap on the first two Na
    // sites and the order of application matters.
    m.recipes = {recipe("Na", 1, 4, {{"Mg", 2, 1}, {"Al", 3, 1}}),
                 recipe("Cl", -1, 3, {{"O", -2, 1}}), recipe("Na", 1, 2, {{"Li", 1, 1}})};
    const orv::SearchSpaceSummary s = summary_of(m, 0);
    const ss::CandidateBlueprint blueprint = ss::make_candidate_blueprint(m);
    // Copied once and never reset in the loop, so each round starts from the labels the round
    // before left behind.
    orv::StructureModel warm = blueprint.base;
    // 0: no entry (candidate 1); 99: a hand-made entry whose labels cover only one site.
    const std::vector<std::vector<std::uint64_t>> picks{{1, 1, 1},  {12, 3, 2}, {5, 0, 1},
                                                        {99, 2, 0}, {7, 99, 2}, {12, 3, 2}};
    // The pick 12, 3, 2 is the last candidate of each recipe: 4!/(2! 1! 1!) = 12, then 3 and 2. It
    // comes up twice, with other picks between, so leftovers from an earlier round would make it
    // differ from the fresh build.
    for (const auto& pick : picks) {
        std::vector<orv::CandidateWindowEntry> entries(3);
        for (std::size_t k = 0; k < 3; ++k) {
            if (pick[k] == 99) {
                // One label for a pool of 4 or 3 sites: the sites it does not cover must match the
                // fresh build too, not keep labels from the previous pick.
                entries[k] = {1, {1}, {k == 0 ? "Al" : "O"}};
            } else if (pick[k] != 0) {
                entries[k] = entry_of(m.recipes[k], pick[k]);
            }
        }
        ss::apply_candidate_labels(blueprint, s, entries, warm);
        const orv::StructureModel fresh =
            ss::structure_from_ready(ss::build_candidate_ready(m, s, entries));
        EXPECT_EQ(warm.title, fresh.title);
        EXPECT_EQ(warm.lattice.a, fresh.lattice.a);
        ASSERT_EQ(warm.sites.size(), fresh.sites.size());
        for (std::size_t i = 0; i < warm.sites.size(); ++i) {
            EXPECT_EQ(warm.sites[i].kind, fresh.sites[i].kind) << i;
            EXPECT_EQ(warm.sites[i].oxidation, fresh.sites[i].oxidation) << i;
            EXPECT_EQ(warm.sites[i].x, fresh.sites[i].x) << i;
        }
    }
}

} // namespace
