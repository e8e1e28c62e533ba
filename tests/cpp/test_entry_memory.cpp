/*
 * Checks how the bytes of kept search entries are shared out from one bounded pool. Open shares
 * draw from the pool, entry keepers charge the entries they keep to a share, and a keeper can hand
 * its share to the result that takes over the entries. The bytes then stay charged until the last
 * owner of that share goes. The tests start with bare shares, go on to keepers, and end with whole
 * solves on the pool of the process.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "entry_memory_fixtures.hpp"
#include "model/conversions.hpp"
#include "search/driver/solve.hpp"
#include "search/enumerate/candidate_entries.hpp"
#include "search/enumerate/entry_memory.hpp"
#include "search/enumerate/window.hpp"
#include "solve_fixtures.hpp"
#include "solve_run_fixtures.hpp"

namespace {

using namespace orv_test;
namespace ss = orv::solve_steps;

// --- the pool and its shares ------------------------------------------------------------------

TEST(EntryMemoryShare, ALoneShareMayTakeTheWholeCapacity) {
    ss::EntryMemoryPool pool(100);
    ss::EntryMemoryShare a(pool);
    EXPECT_TRUE(a.draw(60).taken);
    const ss::EntryMemoryShare::Draw last = a.draw(40);
    EXPECT_TRUE(last.taken);
    EXPECT_EQ(last.part, 100u);
    // A refused draw takes nothing: part still tells how much this share may hold, and the pool
    // stays at 100.
    const ss::EntryMemoryShare::Draw over = a.draw(1);
    EXPECT_FALSE(over.taken);
    EXPECT_EQ(over.part, 100u);
    EXPECT_EQ(pool.used(), 100u);
}

TEST(EntryMemoryShare, OpenSharesSplitTheCapacity) {
    ss::EntryMemoryPool pool(100);
    ss::EntryMemoryShare a(pool);
    ss::EntryMemoryShare b(pool);
    EXPECT_TRUE(a.draw(50).taken);
    // b has drawn nothing yet, but being open is enough to cut a's part to 100 / 2 = 50.
    EXPECT_EQ(a.draw(1).part, 50u);
    EXPECT_FALSE(a.draw(1).taken);
    EXPECT_TRUE(b.draw(50).taken);
    EXPECT_FALSE(b.draw(1).taken);
    EXPECT_EQ(pool.used(), 100u);
}

// A share opened after another took more than its part now gets only what is left, and the
// earlier one gets nothing more.
TEST(EntryMemoryShare, ALateShareGetsWhatTheOthersLeaveFree) {
    ss::EntryMemoryPool pool(100);
    ss::EntryMemoryShare a(pool);
    EXPECT_TRUE(a.draw(80).taken);
    ss::EntryMemoryShare b(pool);
    // Half would be 50, but a already holds 80, so b's part is the 20 still free.
    const ss::EntryMemoryShare::Draw first = b.draw(20);
    EXPECT_TRUE(first.taken);
    EXPECT_EQ(first.part, 20u);
    EXPECT_FALSE(b.draw(1).taken);
    const ss::EntryMemoryShare::Draw more = a.draw(1);
    EXPECT_FALSE(more.taken);
    EXPECT_EQ(more.part, 80u); // past its half: what it holds
}

TEST(EntryMemoryShare, WhatIsGivenBackGoesToTheOthers) {
    ss::EntryMemoryPool pool(100);
    ss::EntryMemoryShare b(pool);
    {
        ss::EntryMemoryShare a(pool);
        ASSERT_TRUE(a.draw(50).taken);
        ASSERT_TRUE(b.draw(30).taken);
        a.shrink_to(10);
        EXPECT_EQ(a.held(), 10u);
        EXPECT_EQ(pool.used(), 40u);
        // b holds 30, so 21 more would make 51, over its part of 50, although 60 bytes are free.
        EXPECT_FALSE(b.draw(21).taken); // its part is still half
        EXPECT_EQ(pool.open_shares(), 2u);
    }
    EXPECT_EQ(pool.used(), 30u);
    EXPECT_EQ(pool.open_shares(), 1u);
    // The 10 bytes a still held came back when it was destroyed, and b, now alone, reaches 30 + 70
    // = 100.
    EXPECT_TRUE(b.draw(70).taken);
}

TEST(EntryMemoryShare, ALoweredCapacityRefusesSharesAlreadyPastIt) {
    ss::EntryMemoryPool pool(100);
    ss::EntryMemoryShare a(pool);
    ASSERT_TRUE(a.draw(90).taken);
    // Lowering the capacity takes nothing back, so 90 bytes stay in use against a capacity of 50.
    // The free amount must then count as zero, which is why b is offered a part of 0 below.
    pool.set_capacity(50);
    const ss::EntryMemoryShare::Draw draw = a.draw(1);
    EXPECT_FALSE(draw.taken);
    EXPECT_EQ(draw.part, 90u);
    EXPECT_EQ(a.held(), 90u);
    ss::EntryMemoryShare b(pool);
    EXPECT_EQ(b.draw(1).part, 0u);
}

// --- keepers drawing from one pool ------------------------------------------------------------

TEST_F(PooledKeepers, TwoKeepersSplitTheBoundOfOnePool) {
    const std::uint64_t e = entry_bytes();
    // The extra half entry makes each half about 5.25 entries, so five fit and the sixth is
    // refused with roughly a quarter left over in each.
    ss::EntryMemoryPool pool(10 * e + e / 2);
    ss::EntryKeeper a(model_, pool);
    ss::EntryKeeper b(model_, pool);
    std::vector<ss::CandidateEnergyEntry> a_entries;
    std::vector<ss::CandidateEnergyEntry> b_entries;
    // Taking turns, each keeps its half and then no more.
    for (std::uint64_t p = 1; p <= 6; ++p) {
        keep(a, a_entries, p);
        keep(b, b_entries, p);
    }
    EXPECT_EQ(a_entries.size(), 5u);
    EXPECT_EQ(b_entries.size(), 5u);
    EXPECT_EQ(a.bound_bytes(), (10 * e + e / 2) / 2);
    EXPECT_EQ(b.bound_bytes(), (10 * e + e / 2) / 2);
    EXPECT_EQ(pool.used(), 10 * e);
    EXPECT_FALSE(keep(a, a_entries, 1)); // a full keeper stays full
}

TEST_F(PooledKeepers, AResultGivesItsShareBackWhenItGoes) {
    const std::uint64_t e = entry_bytes();
    ss::EntryMemoryPool pool(10 * e);
    ss::EntryKeeper b(model_, pool);
    std::vector<ss::CandidateEnergyEntry> b_entries;
    ASSERT_TRUE(keep(b, b_entries, 1));
    ASSERT_TRUE(keep(b, b_entries, 2));
    {
        ss::PrimarySliceWindowEvaluation result;
        {
            ss::EntryKeeper a(model_, pool);
            // b already holds 2e and a second share is open, so a stops at half of 10e, which is
            // five entries, although 8e were free.
            EXPECT_EQ(keep_until_refused(a, result.entries), 5u);
            // The search ends: its entries and their share go to its result.
            result.entries_memory = a.hand_over(ss::entries_bytes(result.entries));
        }
        // The keeper is gone, yet its 5e stay charged because the result now owns the share: 5e +
        // 2e = 7e.
        EXPECT_EQ(pool.used(), 7 * e);
        EXPECT_EQ(pool.open_shares(), 2u);
        ASSERT_TRUE(result.entries_memory);
        EXPECT_EQ(result.entries_memory->held(), 5 * e);
        const ss::PrimarySliceWindowEvaluation copy = result;
        EXPECT_EQ(pool.used(), 7 * e); // copies share the one share
    }
    EXPECT_EQ(pool.used(), 2 * e);
    EXPECT_EQ(pool.open_shares(), 1u);
    // Alone again, b may take the whole pool.
    EXPECT_EQ(keep_until_refused(b, b_entries), 8u);
    EXPECT_EQ(b.bound_bytes(), 10 * e);
}

TEST_F(PooledKeepers, HandingOverCutEntriesGivesBackTheirBytes) {
    const std::uint64_t e = entry_bytes();
    ss::EntryMemoryPool pool(10 * e);
    ss::EntryKeeper a(model_, pool);
    std::vector<ss::CandidateEnergyEntry> entries;
    for (std::uint64_t p = 1; p <= 4; ++p) {
        ASSERT_TRUE(keep(a, entries, p));
    }
    // Shrinking with resize keeps the vector's capacity, so the single e expected below shows that
    // the charge counts entries, not allocated storage.
    entries.resize(1);
    const std::shared_ptr<ss::EntryMemoryShare> share = a.hand_over(ss::entries_bytes(entries));
    ASSERT_TRUE(share);
    EXPECT_EQ(pool.used(), e);
    EXPECT_FALSE(keep(a, entries, 5)); // handed over: keeps no more
    EXPECT_EQ(a.hand_over(0), nullptr);
}

// A keeper refused before it kept anything holds no share, so it does not halve the others'.
TEST_F(PooledKeepers, AKeeperRefusedAtOnceLeavesNoShareOpen) {
    const std::uint64_t e = entry_bytes();
    // There is room for one entry only: a takes it, and b's first attempt finds nothing free.
    ss::EntryMemoryPool pool(e);
    ss::EntryKeeper a(model_, pool);
    ss::EntryKeeper b(model_, pool);
    std::vector<ss::CandidateEnergyEntry> a_entries;
    std::vector<ss::CandidateEnergyEntry> b_entries;
    ASSERT_TRUE(keep(a, a_entries, 1));
    EXPECT_FALSE(keep(b, b_entries, 1));
    EXPECT_EQ(b.bound_bytes(), 0u);
    EXPECT_EQ(pool.open_shares(), 1u);
}

// --- a search on the process's pool -----------------------------------------------------------

TEST(ProcessEntryMemory, ASearchsEntriesHoldTheirShareUntilTheResultGoes) {
    ss::EntryMemoryPool& pool = ss::process_entry_memory();
    EXPECT_EQ(pool.capacity(), ss::default_entry_memory_bound());
    // This pool is shared by the whole process, so the test compares with the values it finds
    // instead of assuming an empty pool.
    const std::uint64_t before = pool.used();
    const std::size_t shares_before = pool.open_shares();
    orv::SolveInput in = quiet_input(two_recipe_model());
    in.options.enumeration_exhaust_all = true;
    {
        const orv::SolveResult result = orv::solve(in);
        const auto& entries = result.window_evaluation.entries;
        ASSERT_EQ(entries.size(), 36u);
        EXPECT_EQ(pool.used() - before, ss::entries_bytes(entries));
        EXPECT_EQ(pool.open_shares(), shares_before + 1);
    }
    EXPECT_EQ(pool.used(), before);
    EXPECT_EQ(pool.open_shares(), shares_before);

    in.options.enumeration_save_memory = true;
    const orv::SolveResult lean = orv::solve(in);
    // lean is still alive here, so the unchanged share count means that its search left no share
    // with the result, not that one was released in time.
    EXPECT_EQ(lean.window_evaluation.entries_memory, nullptr);
    EXPECT_EQ(pool.open_shares(), shares_before);
}

} // namespace
