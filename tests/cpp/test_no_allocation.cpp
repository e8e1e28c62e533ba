// The per-candidate paths of the energy cache run millions of times in a search; they must reuse
// their buffers instead of allocating. Counts every allocation made through operator new.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "model/conversions.hpp"
#include "model/energy_cache.hpp"

namespace {
std::atomic<long> g_allocations{0};
}

// Out of line, all three: once one is inlined beside a new- or delete-expression, GCC pairs a
// malloc with an operator delete (or an operator new with a free) and warns of a mismatch.
[[gnu::noinline]] void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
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

} // namespace
