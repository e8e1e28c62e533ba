#pragma once

// Multi-start local search over named site groups: each start scrambles the prepared arrangement
// with a seeded shuffle (except start 0), then commits the best energy-lowering exchange of two
// grouped sites until none is left, priced through the energy cache.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "model/energy_cache.hpp"
#include "model/records.hpp"

namespace orv::solve_steps {
inline namespace swap_loops {

struct SiteGroupRule {
    std::string name;
    // Kind whose sites the group takes when no explicit indices say otherwise.
    std::string source_kind;
    // Kinds the group's sites may take; empty strings are ignored.
    std::vector<std::string> allowed;
    std::vector<std::uint64_t> site_indices;
};

struct ElementCharge {
    std::string kind;
    Real oxidation = 0;
};

struct SiteCharge {
    std::string kind;
    std::string site_group;
    Real oxidation = 0;
};

struct GeneralizedSwapOptions {
    std::int32_t number_starts = 20;        // below 1 counts as 1
    std::int32_t start_index_offset = 0;    // below 0 counts as 0
    std::int32_t start_index_stride = 1;    // below 1 counts as 1
    std::int32_t max_steps_per_start = 100; // 0 or below: no exchange committed
    std::int32_t random_shuffle_steps = 256;
    std::int32_t rg_find_factor = 1;
    Real chop_level = 8.0L;
    Real improvement_tol = 1e-12L;
    Real time_budget_sec = 0; // elapsed seconds from the call; 0 or below: none
    std::uint32_t seed = 0;
    std::vector<SiteGroupRule> site_groups;
    std::vector<ElementCharge> element_charges;
    std::vector<SiteCharge> site_charges;
    // Asked at the beginning of every start and every local-search step and at the check points
    // inside a scan (every 64 priced pairs, between batches of pair rows), each time after the
    // budget, and at the intervals of a CancelPoll inside the cache build (also after the budget)
    // and inside every full Ewald sum; true cancels.
    std::function<bool()> cancel_callback;
};

struct StartRecord {
    std::int32_t start_index = 0;
    Real initial_energy = 0; // cached total after any shuffle
    Real final_energy = 0;   // full Ewald total at the end of the start
    std::int32_t accepted_moves = 0;
    // The time budget ended the local search before it converged or reached its step limit.
    bool stopped_by_time_budget = false;
};

struct AcceptedMove {
    std::int32_t start_index = 0;
    std::int32_t step = 0; // 1-based within its start
    std::uint64_t site_a = 0;
    std::uint64_t site_b = 0; // site_a < site_b
    std::string group_a;
    std::string group_b;
    std::string kind_a_before;
    std::string kind_b_before;
    Real denrg = 0;
    Real energy_after = 0;
};

struct GeneralizedSwapResult {
    StructureModel best_structure;
    Real initial_energy = 0;
    Real best_energy = 0;
    std::int32_t starts_evaluated = 0;
    std::int32_t accepted_moves = 0;
    // No exchange committed in any start, and no start cut short by the time budget.
    bool stopped_by_no_improvement = false;
    CacheStats cache_stats; // every start's counters added together
    std::vector<std::string> group_by_site;
    std::vector<StartRecord> starts;
    std::vector<AcceptedMove> accepted;
    std::vector<std::string> log;
};

GeneralizedSwapResult compute_generalized_swap_loop(const ReadyModel& model,
                                                    const GeneralizedSwapOptions& options);

} // namespace swap_loops
} // namespace orv::solve_steps
