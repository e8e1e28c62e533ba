// Keepers on several threads drawing from one pool at once; the ThreadSanitizer stage runs this
// file.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "search/enumerate/entry_memory.hpp"
#include "tests/cpp/entry_memory_fixtures.hpp"

namespace {

using orv_test::PooledKeepers;
namespace ss = orv::solve_steps;

TEST_F(PooledKeepers, KeepersOnThreadsNeverPassThePoolTogether) {
    const std::uint64_t e = entry_bytes();
    constexpr std::size_t kThreads = 8;
    const std::uint64_t capacity = 400 * e + e / 3;
    ss::EntryMemoryPool pool(capacity);
    std::vector<std::vector<ss::CandidateEnergyEntry>> entries(kThreads);
    std::vector<std::unique_ptr<ss::EntryKeeper>> keepers;
    for (std::size_t t = 0; t < kThreads; ++t) {
        keepers.push_back(std::make_unique<ss::EntryKeeper>(model_, pool));
    }
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] { keep_until_refused(*keepers[t], entries[t]); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::uint64_t total = 0;
    for (std::size_t t = 0; t < kThreads; ++t) {
        total += ss::entries_bytes(entries[t]);
        EXPECT_LE(ss::entries_bytes(entries[t]), keepers[t]->bound_bytes()) << t;
    }
    EXPECT_EQ(total, pool.used());
    EXPECT_LE(total, capacity);
    // Each stopped at its part or when the pool had no room left for one entry.
    EXPECT_GT(total + kThreads * e, capacity);
}

} // namespace
