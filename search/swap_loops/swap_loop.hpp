#pragma once

// Deterministic local search: exchanges the kinds and charges of two sites of one recipe pool
// while that lowers the Ewald energy, priced incrementally through the energy cache.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "model/energy_cache.hpp"
#include "model/records.hpp"

namespace orv::solve_steps {
inline namespace swap_loops {

// Which qualifying exchange of a pool a round commits.
enum class SwapLoopMode : std::int32_t {
    best_improvement = 1,  // the lowest (the earliest of equals)
    first_improvement = 2, // the first in scan order
};

struct SwapLoopOptions {
    // Any other value, which a caller can only cast in, is refused.
    SwapLoopMode mode = SwapLoopMode::best_improvement;
    // Limit on the rounds that commit at least one exchange; 0 or negative means no limit.
    std::int32_t max_swap = 100;
    std::int32_t rg_find_factor = 1;
    Real chop_level = 8.0L;
    // Empty, or one entry per canonical supercell site; only kind and oxidation are used.
    std::vector<StructureSite> starting_sites;
    // Asked at the start of every round and at every outer pool position, and at the intervals
    // of a CancelPoll inside the cache build and the closing full Ewald sum; true cancels.
    std::function<bool()> cancel_callback;
};

struct SwapRecord {
    std::int32_t round = 0;
    std::int32_t recipe_index = 0;
    std::uint64_t site_a_supercell_index = 0;
    std::uint64_t site_b_supercell_index = 0;
    std::string kind_a_before;
    std::string kind_b_before;
    Real energy_after = 0;
    Real denrg = 0;
};

struct SwapLoopResult {
    StructureModel final_structure;
    Real initial_total_energy = 0;
    Real final_total_energy = 0;
    Real de_min_swap = 0;
    // Rounds that committed at least one exchange, not exchanges.
    std::int32_t swap_count = 0;
    bool stopped_by_max_swap = false;
    bool stopped_by_no_improvement = false;
    CacheStats cache_stats;
    std::vector<SwapRecord> committed_swaps;
    std::vector<std::string> log;
};

SwapLoopResult compute_swap_loop(const ReadyModel& model, const SwapLoopOptions& options);

// The same loop on a cache that already exists: `built`, when it was built for the sites of the
// model's canonical supercell (a search's cache, made from the same expansion) with the options'
// factor and chop level, is taken back to its built state and used instead of a new build, with
// the same results bit for bit. It is left as the loop leaves it. Any other cache is ignored.
SwapLoopResult compute_swap_loop(const ReadyModel& model, const SwapLoopOptions& options,
                                 SwapEnergyCache* built);

} // namespace swap_loops
} // namespace orv::solve_steps
