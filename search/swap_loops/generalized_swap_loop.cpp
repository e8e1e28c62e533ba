#include "search/swap_loops/generalized_swap_loop.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

#include "model/structure_energy.hpp"
#include "model/text_format.hpp"
#include "search/cancel_poll.hpp"
#include "search/swap_loops/generalized_swap_prepare.hpp"
#include "search/swap_loops/generalized_swap_scan.hpp"
#include "search/swap_loops/input_checks.hpp"

namespace orv::solve_steps {
inline namespace swap_loops {

namespace {

using gswap_detail::Arrangement;
using gswap_detail::GroupTables;
using gswap_detail::PreparedState;

const char* const kCancelledMessage = "generalized swap loop cancelled";
const char* const kBudgetBeforeStartLine =
    "[GENERALIZED_SWAP] time budget exhausted before next start";
const char* const kBudgetDuringSearchLine =
    "[GENERALIZED_SWAP] time budget exhausted during local search";

std::string best_line(std::int32_t start, Real energy, std::int32_t moves) {
    return "[GENERALIZED_SWAP] best start=" + std::to_string(start) +
           " energy=" + format_general6(energy) + " accepted_moves=" + std::to_string(moves);
}

using Clock = std::chrono::steady_clock;

// Elapsed time since the call began against the budget; a budget of 0 or below never runs out.
struct Budget {
    Clock::time_point start;
    Real seconds = 0;
    bool spent() const {
        return seconds > 0 && std::chrono::duration<Real>(Clock::now() - start).count() >= seconds;
    }
};

bool can_swap_sites(const GroupTables& t, const Arrangement& arrangement, std::uint64_t a,
                    std::uint64_t b) {
    const std::uint64_t n = arrangement.kinds.size();
    if (a == b || a >= n || b >= n) {
        return false;
    }
    const std::size_t ga = t.group_of_site[a];
    const std::size_t gb = t.group_of_site[b];
    const std::size_t ka = arrangement.kinds[a];
    const std::size_t kb = arrangement.kinds[b];
    return ga != 0 && gb != 0 && ka != kb && t.kind_allowed(ga, kb) && t.kind_allowed(gb, ka);
}

std::uint32_t start_seed(std::uint32_t seed, std::int32_t start) {
    std::uint32_t h =
        ((seed << 6) + static_cast<std::uint32_t>(start) + (seed >> 2) + 0x9e3779b9u) ^
        (seed + 0x85ebca6bu);
    h ^= h >> 16;
    h *= 0x7feb352du;
    h ^= h >> 15;
    h *= 0x846ca68bu;
    h ^= h >> 16;
    return h;
}

// Uniform in [0, n) by masked redraws of w = ceil(log2 n) bits; n is at least 2.
std::uint64_t draw_site(std::mt19937& rng, std::uint64_t n) {
    const int w = std::bit_width(n - 1);
    const std::uint32_t mask = w >= 32 ? 0xffffffffu : (std::uint32_t{1} << w) - 1;
    std::uint64_t value = 0;
    do {
        value = static_cast<std::uint32_t>(rng()) & mask;
    } while (value >= n);
    return value;
}

void shuffle(const GroupTables& t, Arrangement& arrangement, std::int32_t start,
             const GeneralizedSwapOptions& options, std::int32_t wanted) {
    auto& sites = arrangement.structure.sites;
    const std::uint64_t n = sites.size();
    if (wanted <= 0 || n < 2) {
        return;
    }
    std::mt19937 rng(start_seed(options.seed, start));
    // Saturated at the int32 range instead of wrapping past it.
    const std::int64_t bound =
        std::max(4 * static_cast<std::int64_t>(n), 20 * static_cast<std::int64_t>(wanted));
    const auto max_attempts = static_cast<std::int32_t>(
        std::min<std::int64_t>(bound, std::numeric_limits<std::int32_t>::max()));
    std::int32_t attempts = 0;
    std::int32_t successes = 0;
    do {
        ++attempts;
        const std::uint64_t a = draw_site(rng, n);
        const std::uint64_t b = draw_site(rng, n);
        if (!can_swap_sites(t, arrangement, a, b)) {
            continue;
        }
        std::swap(sites[a].kind, sites[b].kind);
        std::swap(arrangement.kinds[a], arrangement.kinds[b]);
        sites[a].oxidation = t.charge(t.group_of_site[a], arrangement.kinds[a], sites[a].oxidation);
        sites[b].oxidation = t.charge(t.group_of_site[b], arrangement.kinds[b], sites[b].oxidation);
        ++successes;
    } while (attempts < max_attempts && successes < wanted);
}

// A full sum asks the callback too, through a poll of its own: at a large factor it takes
// seconds, and past the budget (it closes a start the budget cut).
Real full_ewald_total(const StructureModel& structure, const GeneralizedSwapOptions& options) {
    CancelPoll poll(options.cancel_callback, kCancelledMessage, CancelPoll::kSumInterval);
    return evaluate_structure_energy(structure, options.rg_find_factor, options.chop_level,
                                     poll.checkpoint())
        .total;
}

struct BudgetSpentInBuild {};

// The cache the starts share, built on the prepared arrangement, whose full sum comes out of the
// same pass (bit for bit the full sum's) into `prepared_total`; empty when the budget ran out
// during the build, which asks it at every check point and the callback at a poll's intervals.
std::optional<SwapEnergyCache> build_shared_cache(const PreparedState& state,
                                                  const GeneralizedSwapOptions& options,
                                                  const Budget& budget, Real& prepared_total) {
    std::vector<Real> charges;
    charges.reserve(state.structure.sites.size());
    for (const auto& site : state.structure.sites) {
        charges.push_back(site.oxidation);
    }
    CancelPoll poll(options.cancel_callback, kCancelledMessage, CancelPoll::kSumInterval);
    std::function<void()> checkpoint;
    if (budget.seconds > 0 || options.cancel_callback) {
        checkpoint = [&] {
            if (budget.spent()) {
                throw BudgetSpentInBuild{};
            }
            poll.poll();
        };
    }
    EwaldEnergy prepared;
    try {
        SwapEnergyCache cache =
            create_swap_energy_cache(state.structure, options.rg_find_factor, options.chop_level,
                                     charges, prepared, checkpoint);
        prepared_total = prepared.total;
        // Exchanges move the charges of grouped sites only, so no price reads P elsewhere.
        std::vector<std::uint64_t> grouped;
        for (std::uint64_t i = 0; i < state.tables.group_of_site.size(); ++i) {
            if (state.tables.group_of_site[i] != 0) {
                grouped.push_back(i);
            }
        }
        restrict_pair_rows(cache, grouped);
        return cache;
    } catch (const BudgetSpentInBuild&) {
        return std::nullopt;
    }
}

void add_stats(CacheStats& sum, const CacheStats& s) {
    for (auto field :
         {&CacheStats::full_evaluations, &CacheStats::diff_evaluations,
          &CacheStats::real_cache_evaluations, &CacheStats::real_incremental_updates,
          &CacheStats::point_cache_evaluations, &CacheStats::point_incremental_updates,
          &CacheStats::recip_cache_evaluations, &CacheStats::recip_state_rebuilds,
          &CacheStats::recip_incremental_updates, &CacheStats::recip_fallback_evaluations,
          &CacheStats::real_pair_terms, &CacheStats::recip_kpoint_terms}) {
        // Wraps in the int32 range rather than overflowing.
        sum.*field = static_cast<std::int32_t>(static_cast<std::uint32_t>(sum.*field) +
                                               static_cast<std::uint32_t>(s.*field));
    }
    sum.diff_cache_enabled = sum.diff_cache_enabled || s.diff_cache_enabled;
}

struct SearchOutcome {
    std::int32_t moves = 0;
    bool cut = false; // the budget ended the local search
};

// Runs the local search of one start on its arrangement.
SearchOutcome local_search(const PreparedState& state, Arrangement& arrangement,
                           SwapEnergyCache& cache, std::int32_t start, Real energy,
                           const GeneralizedSwapOptions& options, const Budget& budget,
                           GeneralizedSwapResult& result) {
    const GroupTables& t = state.tables;
    StructureModel& structure = arrangement.structure;
    SearchOutcome out;
    if (options.max_steps_per_start <= 0) {
        return out;
    }
    // The budget, then the callback: at the top of every step and inside its scan.
    const gswap_detail::CheckPoint interrupted = [&] {
        if (budget.spent()) {
            return true;
        }
        throw_if_cancelled(options.cancel_callback, kCancelledMessage);
        return false;
    };
    while (true) {
        if (interrupted()) {
            out.cut = true;
            break;
        }
        if (structure.sites.empty()) {
            break;
        }
        if (out.moves == 0 &&
            !gswap_detail::build_rows_for_scan(t, arrangement, cache, interrupted)) {
            out.cut = true;
            break;
        }
        const SwapChoice choice =
            gswap_detail::scan_pairs(t, arrangement, cache, options.improvement_tol, interrupted);
        if (choice.chosen) {
            AcceptedMove move{start,
                              out.moves + 1,
                              choice.a,
                              choice.b,
                              state.group_by_site[choice.a],
                              state.group_by_site[choice.b],
                              structure.sites[choice.a].kind,
                              structure.sites[choice.b].kind,
                              choice.denrg,
                              energy + choice.denrg};
            const std::array<std::uint64_t, 2> changed{choice.a, choice.b};
            const std::array<std::string, 2> kinds{move.kind_b_before, move.kind_a_before};
            const std::array<Real, 2> charges{choice.charge_a, choice.charge_b};
            commit_site_update_state(cache, structure, changed, kinds, charges);
            std::swap(arrangement.kinds[choice.a], arrangement.kinds[choice.b]);

            energy = move.energy_after;
            out.moves += 1;
            result.accepted_moves += 1;
            result.accepted.push_back(std::move(move));
        }
        if (choice.cut) {
            out.cut = true;
            break;
        }
        if (!choice.chosen || out.moves == options.max_steps_per_start) {
            break;
        }
    }
    if (out.cut) {
        result.log.emplace_back(kBudgetDuringSearchLine);
    }
    return out;
}

} // namespace

GeneralizedSwapResult compute_generalized_swap_loop(const ReadyModel& model,
                                                    const GeneralizedSwapOptions& options) {
    const Budget budget{Clock::now(), options.time_budget_sec};
    const std::int32_t number_starts = std::max(options.number_starts, 1);
    const std::int32_t offset = std::max(options.start_index_offset, 0);
    const std::int32_t stride = std::max(options.start_index_stride, 1);
    const std::int32_t shuffle_steps = std::max(options.random_shuffle_steps, 0);

    const PreparedState state = gswap_detail::prepare(model, options);
    require_finite_generalized_swap_input(model, options);
    GeneralizedSwapResult result;
    result.group_by_site = state.group_by_site;
    result.best_energy = std::numeric_limits<Real>::infinity();
    result.best_structure = state.structure;

    // A cache holds geometry and the charges of one arrangement, and every start has the same
    // lattice and positions: one serves them all. The first start builds it, once the budget
    // has let it begin; each start after it takes it back to its built state, keeping the pair
    // rows, which depend on the geometry alone.
    std::optional<SwapEnergyCache> cache;
    bool any_cut = false;
    for (std::int32_t s = offset; s < number_starts;) {
        if (budget.spent()) {
            result.log.emplace_back(kBudgetBeforeStartLine);
            break;
        }
        throw_if_cancelled(options.cancel_callback, kCancelledMessage);
        if (cache) {
            reset_keeping_pair_rows(*cache);
        } else {
            cache = build_shared_cache(state, options, budget, result.initial_energy);
            if (!cache) {
                result.log.emplace_back(kBudgetBeforeStartLine);
                break;
            }
        }
        Arrangement arrangement{state.structure, state.tables.kind_of_site};
        if (s != 0) {
            shuffle(state.tables, arrangement, s, options, shuffle_steps);
        }
        const Real initial = evaluate_total_with_cache(*cache, arrangement.structure);
        const SearchOutcome outcome =
            local_search(state, arrangement, *cache, s, initial, options, budget, result);
        any_cut = any_cut || outcome.cut;

        const Real final_energy = full_ewald_total(arrangement.structure, options);
        result.starts.push_back({s, initial, final_energy, outcome.moves, outcome.cut});
        result.starts_evaluated += 1;
        add_stats(result.cache_stats, cache->stats);
        if (final_energy < result.best_energy) {
            result.best_energy = final_energy;
            result.best_structure = std::move(arrangement.structure);
            result.log.push_back(best_line(s, final_energy, outcome.moves));
        }
        if (s > std::numeric_limits<std::int32_t>::max() - stride) {
            break;
        }
        s += stride;
    }
    if (!cache) {
        // No start ran: the prepared arrangement's full sum, the very number the build gives.
        result.initial_energy = full_ewald_total(state.structure, options);
    }
    // A start the budget cut might have gone on: only converged starts read as such.
    result.stopped_by_no_improvement = result.accepted_moves == 0 && !any_cut;
    return result;
}

} // namespace swap_loops
} // namespace orv::solve_steps
