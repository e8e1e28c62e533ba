// The plain window loop: which primary candidates a search prices for each offset, window size,
// chunk count and stride, and the message block that reports it.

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

// Runs the search once per LoopCase and compares what it reports about its windows in several
// places: the loop record, the evaluated entries, the first window, the reduction and the
// messages. The expected candidates are written out by hand in each row, and for the two-cell
// model their energies are checked against separately listed leaves. These prefixes serve two
// purposes: with samples they are joined to values to form one contiguous block, and without
// samples none of them may appear. Their order must match the order in which the block is
// assembled.
const std::vector<std::string> kWindowKeys = {
    "[SOLVE] primary_slice_window_size=",  "[SOLVE] primary_slice_available=",
    "[SOLVE] primary_slice_decoded=",      "[SOLVE] primary_slice_offset=",
    "[SOLVE] primary_slice_next_offset=",  "[SOLVE] primary_slice_has_more=",
    "[SOLVE] local_loop_exhaust_all=",     "[SOLVE] local_chunks_processed=",
    "[SOLVE] local_candidates_processed=", "[SOLVE] local_loop_next_offset=",
    "[SOLVE] local_loop_has_more=",        "[SOLVE] local_reduce_rank=",
    "[SOLVE] local_reduce_world_size="};

// --- the plain window loop ------------------------------------------------------------------

struct LoopCase {
    std::string name;
    bool cube; // the 32-candidate model instead of the 56-candidate one
    // Offsets count from 0 while candidate indices count from 1, so offset 50 begins at candidate
    // 51.
    std::uint64_t offset;
    std::int32_t limit;
    std::int32_t max_chunks;
    std::uint64_t stride;
    bool exhaust_all;
    std::vector<std::uint64_t> indices; // primary candidates evaluated, in order
    std::int32_t chunks;
    // Where a following call would resume. It is capped at the end of the range: a stride of 3
    // from offset 54 would give 57, but 56 is expected.
    std::uint64_t next_offset;
    bool has_more;
    // The first window is reported apart from the whole loop, so its next offset can be smaller.
    // With limit 10, stride 3 and two chunks it ends at 30 while the loop ends at 56.
    std::uint64_t first_size; // the first window of the call
    std::uint64_t first_next;
    bool first_has_more;
};

class SolvePlainLoop : public ::testing::TestWithParam<LoopCase> {};

TEST_P(SolvePlainLoop, WalksTheDocumentedWindows) {
    const LoopCase& c = GetParam();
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
    // The limit is reported unchanged even when it is 0 or negative, although such a window then
    // holds one candidate. The chunk maximum below is instead reported after being raised to at
    // least 1.
    EXPECT_EQ(loop.chunk_limit, c.limit); // no chunking: the option as given
    EXPECT_EQ(loop.max_chunks, std::max(1, c.max_chunks));
    EXPECT_EQ(loop.exhaust_all, c.exhaust_all);
    // With exhaust_all this can exceed max_chunks. Limit 10 over 56 candidates takes six chunks,
    // five of ten and one of six, while max_chunks is still reported as 1.
    EXPECT_EQ(loop.processed_chunks, c.chunks);
    EXPECT_EQ(loop.processed_candidates, c.indices.size());
    EXPECT_EQ(loop.next_offset, c.next_offset);
    EXPECT_EQ(loop.has_more, c.has_more);

    std::vector<std::uint64_t> got;
    for (const auto& e : r.window_evaluation.entries) {
        got.push_back(e.candidate_index);
    }
    EXPECT_EQ(got, c.indices);
    EXPECT_EQ(r.window_evaluation.local_count_total, c.indices.size());
    EXPECT_EQ(r.global_count_total, c.indices.size());

    const auto& w = r.search_space.primary_slice_window;
    EXPECT_EQ(w.recipe_index, 0);
    EXPECT_EQ(w.candidates.size(), c.first_size);
    EXPECT_EQ(w.decoded_count, c.first_size);
    EXPECT_EQ(w.available_count, available);
    // The window's offset is clamped to the range, whereas the loop and the reduction keep the
    // option as given. Offset 1000 appears as 56 here and as 1000 there.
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

    // Only the two-cell model has a list of leaves to compare with here, so cube rows skip the
    // energy check. Rows without samples skip it because they have no minimum or maximum to
    // compare.
    if (!c.cube && !c.indices.empty()) {
        Real lo = 1e300L, hi = -1e300L;
        // Fatal on a mismatch, because the loop below indexes the entries by the expected count.
        ASSERT_EQ(r.window_evaluation.entries.size(), c.indices.size());
        for (std::size_t k = 0; k < c.indices.size(); ++k) {
            // The list of leaves starts at 0, so candidate k sits at k - 1.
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

    // Without samples the block must be missing altogether. The early return matters, since the
    // lookup further down requires its first line to be present.
    if (c.indices.empty()) {
        for (const auto& key : kWindowKeys) {
            EXPECT_TRUE(starting_with(r.messages, key).empty()) << key;
        }
        EXPECT_TRUE(starting_with(r.messages, "[SOLVE] enumeration_local_").empty());
        return;
    }
    // The raw offset can be used here without clamping, as a row that prices anything has an
    // offset inside the range. The last three lines use the result's own energy table, so they
    // check wording and position; the energies themselves are compared above for the two-cell
    // model.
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
    // A missing line gives -1. This and the bound below must hold before the iterators are formed,
    // or they would point outside the list.
    const auto at = position_of(r.messages, block[0]);
    ASSERT_GE(at, 0);
    ASSERT_LE(static_cast<std::size_t>(at) + block.size(), r.messages.size());
    const std::vector<std::string> got_block(r.messages.begin() + at,
                                             r.messages.begin() + at + block.size());
    // Comparing a contiguous slice also catches reordered lines and foreign lines in between.
    EXPECT_EQ(got_block, block);
}

// steps takes the first candidate, the count and an optional step. ExhaustAllWithStride starts at
// offset 5 and visits offsets 5, 12, 19, 26 and then 33, 40, 47, 54. That is steps(6, 8, 7) in two
// chunks, with the first window's next offset at 33 and the loop's at 56.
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

} // namespace
