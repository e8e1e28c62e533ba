// The per-candidate paths of the energy cache run millions of times in a search; they must reuse
// their buffers instead of allocating. A supercell expansion along a zero vector grows a log of
// millions of lines; it must hold them in one buffer until it makes its result, so that a
// cancelled one has almost nothing to free. Counts every allocation made through operator new.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>

#include <vector>

#include "guide/supercell_expansion.hpp"
#include "model/conversions.hpp"
#include "model/energy_cache.hpp"

namespace {
std::atomic<long> g_allocations{0};
}

// Out of line, all four: once one is inlined beside a new- or delete-expression, GCC pairs a
// malloc with an operator delete (or an operator new with a free) and warns of a mismatch.
[[gnu::noinline]] void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
// The library's temporary buffers (std::stable_sort) come from the nothrow form and go back
// through the operator delete below: under AddressSanitizer both sides must be malloc and free.
[[gnu::noinline]] void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size == 0 ? 1 : size);
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
    std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

using orv::Real;
namespace ss = orv::solve_steps;

TEST(CacheHotPaths, DoNotAllocateOnceWarm) {
    orv::ReadyModel m;
    m.lattice.a = {5.64L, 0, 0};
    m.lattice.b = {0, 5.64L, 0};
    m.lattice.c = {0, 0, 5.64L};
    m.atoms = {{"Na", 1, 0, 0, 0},     {"Na", 1, 0, .5L, .5L},  {"Na", 1, .5L, 0, .5L},
               {"Mg", 2, .5L, .5L, 0}, {"Cl", -1, .5L, 0, 0},   {"Cl", -1, 0, .5L, 0},
               {"Cl", -1, 0, 0, .5L},  {"O", -2, .5L, .5L, .5L}};
    orv::StructureModel s = ss::materialize_canonical_structure(m);
    ss::SwapEnergyCache cache = ss::create_swap_energy_cache(s, 1, 8.0L);
    ss::evaluate_total_with_cache(cache, s);

    const std::uint64_t sites[2] = {0, 4};
    const Real charges[2] = {-1, 1};
    const Real charges_back[2] = {1, -1};
    const std::string kinds[2] = {"Cl", "Na"};
    const std::string kinds_back[2] = {"Na", "Cl"};
    auto run_all = [&] {
        ss::evaluate_swap_real_delta_from_cache(cache, s, 3, 7);
        ss::evaluate_swap_recip_delta_from_cache(cache, s, 3, 7);
        ss::commit_swap_state(cache, s, 3, 7);
        std::swap(s.sites[3].oxidation, s.sites[7].oxidation);
        ss::evaluate_site_update_delta_from_cache(cache, s, sites, charges);
        ss::commit_site_update_state(cache, s, sites, kinds, charges);
        ss::commit_site_update_state(cache, s, sites, kinds_back, charges_back);
        // Permute two charges behind the cache's back, as a nested window does.
        std::swap(s.sites[1].oxidation, s.sites[5].oxidation);
        ss::evaluate_total_with_incremental_update(cache, s);
        ss::evaluate_total_with_cache(cache, s);
    };
    run_all(); // the first call sizes the reusable buffers
    const long before = g_allocations.load();
    for (int round = 0; round < 5; ++round) {
        run_all();
    }
    EXPECT_EQ(g_allocations.load() - before, 0);
}

// The callback is asked every few thousand steps of the growth and then as often while the
// result's strings are made: the first half of the asks, the growth's, must see no allocation
// between them.
TEST(SupercellExpansionLog, GrowsInOneBufferAndAllocatesOnlyForTheResult) {
    orv::Lattice flat;
    flat.a = {5.64L, 0, 0};
    flat.b = {0, 5.64L, 0};
    const std::int32_t target = 64 * 4096;
    std::vector<long> seen;
    seen.reserve(1024); // its own growth would count
    const std::function<bool()> cancel = [&seen] {
        seen.push_back(g_allocations.load());
        return false;
    };
    const auto result = orv::guide_steps::compute_supercell_expansion(flat, 1, target, cancel);
    ASSERT_EQ(result.log.size(), static_cast<std::size_t>(target) + 2);
    ASSERT_GE(seen.size(), 2 * 63u);
    std::size_t quiet = 0;
    for (std::size_t k = 1; k < seen.size(); ++k) {
        quiet += seen[k] == seen[k - 1] ? 1 : 0;
    }
    EXPECT_GE(quiet, seen.size() / 2 - 1);
}

} // namespace
