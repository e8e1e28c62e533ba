/*
 * Lowers the energy of a canonical supercell by exchanging unlike sites within each recipe pool
 * until no exchange helps or the round limit is met. compute_swap_loop checks its input, applies
 * any starting sites, and builds a cache or takes over the caller's. Each round then lets
 * scan_pool pick at most one pair per pool and commits it to cache and structure together, as the
 * next scan prices against both. A running total follows the commits, and a full sum at the end
 * replaces it as the reported energy.
 */
#include "search/swap_loops/swap_loop.hpp"

#include <stdexcept>
#include <utility>

#include "model/conversions.hpp"
#include "model/input_checks.hpp"
#include "model/site_exchange.hpp"
#include "model/structure_energy.hpp"
#include "model/text_format.hpp"
#include "search/cancel_poll.hpp"
#include "search/swap_loops/swap_choice.hpp"

namespace orv::solve_steps {
inline namespace swap_loops {

namespace {

const char* const kModeMessage =
    "compute_swap_loop: mode must be 1 (best improvement) or 2 (first improvement)";
const char* const kStartingSitesMessage = "compute_swap_loop: starting_sites size does not match "
                                          "the canonical supercell expansion of the input "
                                          "ReadyModel";
const char* const kCancelledMessage = "swap loop cancelled";

const char* const kOverrideLine = "[SWAP] using caller-provided starting_sites override";
const char* const kNoOpLine =
    "[SWAP] canonical state has no swappable recipe pools; loop is a no-op";
const char* const kMaxSwapLine = "[SWAP] reached max_swap; stopping";
const char* const kNoImprovementLine = "[SWAP] no improving swap in this round; stopping";

std::string mode_line(const SwapLoopOptions& options, Real energy) {
    return "[SWAP] mode=" + std::to_string(static_cast<std::int32_t>(options.mode)) +
           " max_swap=" + std::to_string(options.max_swap) +
           " initial_total_e=" + format_general6(energy);
}

std::string round_line(const SwapRecord& r) {
    return "[SWAP] round=" + std::to_string(r.round) +
           " recipe_index=" + std::to_string(r.recipe_index) + " sites=(" +
           std::to_string(r.site_a_supercell_index) + "," +
           std::to_string(r.site_b_supercell_index) + ") " + r.kind_a_before + "<->" +
           r.kind_b_before + " denrg=" + format_general6(r.denrg) +
           " e_after=" + format_general6(r.energy_after);
}

std::string verify_line(const SwapLoopOptions& options, Real incremental, Real full) {
    return "[SWAP] verify rg=" + std::to_string(options.rg_find_factor) +
           " chop=" + format_general6(options.chop_level) +
           " incremental=" + format_general6(incremental) + " full_ewald=" + format_general6(full) +
           " drift=" + format_general6(incremental - full);
}

std::string cache_line(const CacheStats& s) {
    return std::string("[SWAP] cache diff_enabled=") + format_flag(s.diff_cache_enabled) +
           " full_evaluations=" + std::to_string(s.full_evaluations) +
           " diff_evaluations=" + std::to_string(s.diff_evaluations) +
           " real_incremental_updates=" + std::to_string(s.real_incremental_updates) +
           " point_incremental_updates=" + std::to_string(s.point_incremental_updates) +
           " recip_incremental_updates=" + std::to_string(s.recip_incremental_updates) +
           " real_cache_evals=" + std::to_string(s.real_cache_evaluations) +
           " point_cache_evals=" + std::to_string(s.point_cache_evaluations) +
           " recip_cache_evals=" + std::to_string(s.recip_cache_evaluations);
}

// Scans one pool of at least two sites; mode 2 returns the first qualifying pair, mode 1 the
// lowest (the earliest of equals, since a tie never replaces the pair already held).
SwapChoice scan_pool(SwapEnergyCache& cache, const StructureModel& structure,
                     const std::vector<std::uint64_t>& pool, const SwapLoopOptions& options) {
    SwapChoice best;
    const auto& sites = structure.sites;
    for (std::size_t i = 0; i < pool.size(); ++i) {
        throw_if_cancelled(options.cancel_callback, kCancelledMessage);
        const std::uint64_t a = pool[i];
        for (std::size_t j = i + 1; j < pool.size(); ++j) {
            const std::uint64_t b = pool[j];
            // Only the kinds are compared, so two sites of one kind are passed over even where
            // their charges differ.
            if (sites[a].kind == sites[b].kind) {
                continue;
            }
            // The loop's structure changes only by its commits and exchanges, which keep every
            // part current for it from the first total on; its charges are finite.
            const SwapDelta d = evaluate_swap_delta_from_cache(cache, structure, a, b, true);
            // Floating-point addition depends on the grouping; another order could change the last
            // bits and with them the winner among near-equal pairs.
            const Real de = d.recip + (d.real + d.point);
            // The held value starts at 0, so only a lowering qualifies, and a NaN fails the test.
            // Changes of -0.2, -0.5 and -0.5 give the second pair in mode 1 and the first in mode
            // 2.
            if (de < 0 && de < best.denrg) {
                best.chosen = true;
                best.a = a;
                best.b = b;
                best.denrg = de;
                if (options.mode == SwapLoopMode::first_improvement) {
                    return best;
                }
            }
        }
    }
    return best;
}

} // namespace

SwapLoopResult compute_swap_loop(const ReadyModel& model, const SwapLoopOptions& options) {
    return compute_swap_loop(model, options, nullptr);
}

SwapLoopResult compute_swap_loop(const ReadyModel& model, const SwapLoopOptions& options,
                                 SwapEnergyCache* built) {
    if (options.mode != SwapLoopMode::best_improvement &&
        options.mode != SwapLoopMode::first_improvement) {
        throw std::runtime_error(kModeMessage);
    }
    require_finite_ready_model(model);
    require_finite(options.chop_level, "chop_level");
    SwapLoopResult result;
    StructureWithPools canonical = materialize_canonical_structure_with_pools(model);
    result.final_structure = std::move(canonical.structure);
    StructureModel& structure = result.final_structure;
    // Pools hold site indices, and an exchange moves kinds and charges rather than sites, so they
    // stay valid through every round.
    const std::vector<std::vector<std::uint64_t>>& pools = canonical.pools;

    if (!options.starting_sites.empty()) {
        if (options.starting_sites.size() != structure.sites.size()) {
            throw std::runtime_error(kStartingSitesMessage);
        }
        require_finite_sites(options.starting_sites, "starting_sites entry", SiteValues::oxidation);
        // Positions stay those of the expansion, and the pools still follow the model's recipes
        // rather than the override's kinds.
        for (std::size_t i = 0; i < structure.sites.size(); ++i) {
            structure.sites[i].kind = options.starting_sites[i].kind;
            structure.sites[i].oxidation = options.starting_sites[i].oxidation;
        }
        result.log.emplace_back(kOverrideLine);
    }

    SwapEnergyCache own;
    // The test covers site count, factor and chop level; that the cache comes from the same sites
    // is for the caller to ensure.
    const bool take_over = built != nullptr && built->n_sites == structure.sites.size() &&
                           built->rg_find_factor == options.rg_find_factor &&
                           built->chop_level == options.chop_level;
    if (take_over) {
        reset_to_built(*built);
    } else {
        // The build and the closing sum take seconds at a large factor: each asks the callback
        // too, through a poll of its own.
        CancelPoll poll(options.cancel_callback, kCancelledMessage, CancelPoll::kSumInterval);
        own = create_swap_energy_cache(structure, options.rg_find_factor, options.chop_level,
                                       poll.checkpoint());
    }
    SwapEnergyCache& cache = take_over ? *built : own;
    // This first total brings the cache in line with the structure, starting_sites included; the
    // scans price changes against that state, so it has to come before them.
    Real energy = evaluate_total_with_cache(cache, structure);
    result.initial_total_energy = energy;

    // Pools of fewer than two sites don't lead here: they are skipped in the loop, which then
    // stops for lack of improvement. This exit reports the cached total as final and makes no
    // closing sum.
    if (structure.sites.empty() || pools.empty()) {
        result.cache_stats = cache.stats;
        result.final_total_energy = energy;
        result.de_min_swap = 0;
        result.stopped_by_no_improvement = true;
        result.log.emplace_back(kNoOpLine);
        return result;
    }

    result.log.push_back(mode_line(options, energy));
    while (true) {
        throw_if_cancelled(options.cancel_callback, kCancelledMessage);
        // Tested between rounds, so the limit doesn't cut a round short: with max_swap = 1 and
        // three pools up to three exchanges may be committed, all recorded as round 1.
        if (options.max_swap > 0 && result.swap_count >= options.max_swap) {
            result.stopped_by_max_swap = true;
            result.log.emplace_back(kMaxSwapLine);
            break;
        }
        bool committed = false;
        for (std::size_t e = 0; e < pools.size(); ++e) {
            const auto& pool = pools[e];
            if (pool.size() < 2) {
                continue;
            }
            // Each pool commits at most one exchange per round, and later pools are priced on the
            // structure the earlier ones left.
            const SwapChoice choice = scan_pool(cache, structure, pool, options);
            if (!choice.chosen) {
                continue;
            }
            SwapRecord record;
            record.round = result.swap_count + 1;
            record.recipe_index = static_cast<std::int32_t>(e);
            record.site_a_supercell_index = choice.a;
            record.site_b_supercell_index = choice.b;
            // Read before the exchange below, after which the two sites hold each other's kinds.
            record.kind_a_before = structure.sites[choice.a].kind;
            record.kind_b_before = structure.sites[choice.b].kind;
            record.energy_after = energy + choice.denrg;
            record.denrg = choice.denrg;

            // The cache is committed while the structure still shows the priced arrangement; both
            // must then change, or the next scan would price against a state that is not the
            // structure's.
            commit_swap_state(cache, structure, choice.a, choice.b);
            exchange_sites(structure, choice.a, choice.b);

            energy = record.energy_after;
            // Logged before the record is moved away, since the move may leave its strings empty.
            result.log.push_back(round_line(record));
            result.committed_swaps.push_back(std::move(record));
            committed = true;
        }
        // No pool changed the structure, so another round would repeat the same scans to the same
        // end.
        if (!committed) {
            result.stopped_by_no_improvement = true;
            result.log.emplace_back(kNoImprovementLine);
            break;
        }
        result.swap_count += 1;
    }

    CancelPoll sum_poll(options.cancel_callback, kCancelledMessage, CancelPoll::kSumInterval);
    // Summed afresh from the structure without the cache, so the drift shows what the incremental
    // total gathered: -10.5 against -10.4 logs -0.1. The full value becomes the final energy,
    // which may therefore differ a little from the last energy_after.
    const Real full = evaluate_structure_energy(structure, options.rg_find_factor,
                                                options.chop_level, sum_poll.checkpoint())
                          .total;
    result.log.push_back(verify_line(options, energy, full));
    result.final_total_energy = full;
    result.de_min_swap = full - result.initial_total_energy;
    result.cache_stats = cache.stats;
    result.log.push_back(cache_line(result.cache_stats));
    return result;
}

} // namespace swap_loops
} // namespace orv::solve_steps
