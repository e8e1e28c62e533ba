/*
 * Walks the primary recipe's slice under a time limit, choosing the stride from measured cost.
 * Twenty one-candidate windows come first; after the tenth and the twentieth, the time since the
 * last mark becomes a cost per window, the cost becomes a stride, and the walk goes on with it.
 * Later windows use the last planned stride. The loop and its helpers share the SolveState, which
 * carries the messages, the chunking and the parity from one window to the next, while the clock
 * mark is handed to the re-planning step by reference.
 */
#include "search/driver/adaptive_loop.hpp"

#include <algorithm>
#include <limits>

#include "search/driver/chunk_scheduling.hpp"
#include "search/driver/solve_messages.hpp"
#include "search/driver/solve_progress.hpp"
#include "search/driver/window_merge.hpp"

namespace orv::solve_steps {
inline namespace driver {

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr int kMonitoringSteps = 20;

// The decisions that hold for the whole walk, fixed before the first window.
struct AdaptivePlan {
    bool time_budget = false;
    Real target_sec = 3600;
    std::uint64_t initial_stride = 1;
    bool scale_secondary = true;
};

AdaptivePlan plan_adaptive(const SolveOptions& options, std::uint64_t stride) {
    AdaptivePlan plan;
    plan.time_budget = options.running_index_delta < 0;
    // A negative delta is a budget in seconds: -600 gives 600. The cast comes before the minus
    // sign, so the most negative integer cannot overflow. Without a budget the limit is an hour.
    plan.target_sec =
        plan.time_budget ? -static_cast<Real>(options.running_index_delta) : Real(3600);
    plan.initial_stride = plan.time_budget ? 1 : stride;
    // The option can switch the scaling off under a time budget only; without a budget the
    // secondary recipes are always counted.
    plan.scale_secondary = options.adaptive_stride_scale_secondary || !plan.time_budget;
    return plan;
}

struct WindowCost {
    Real seconds = 0;
    const char* model = kCostModelMeasured;
};

// Seconds per window over the last ten one-candidate windows, scaled by what the secondary
// recipes multiply each primary candidate into.
WindowCost window_cost(const SearchSpaceSummary& space, bool scale_secondary, Real measured) {
    // The factor 0.1 turns the time of ten windows into the time of one. The tiny floor keeps the
    // cost positive when the clock saw no time pass, because local_stride plans nothing from a
    // cost of 0.
    WindowCost cost{measured > 0 ? measured * 0.1L : 1e-13L};
    if (!scale_secondary) {
        return cost;
    }
    const bool saturated = space.work_slice.has_saturated_jobsize;
    cost.model = saturated ? kCostModelFixed10 : kCostModelScaled;
    // Each recipe other than the primary multiplies the cost. With 2 s measured the base is 0.2 s;
    // one secondary recipe of job size 30 with 2 random pickups brings it to 0.2 * 30 * 2 = 12 s.
    for (std::size_t k = 0; k < space.entries.size(); ++k) {
        if (static_cast<std::int64_t>(k) == space.primary_recipe_index) {
            continue;
        }
        const RecipeSearchSummary& entry = space.entries[k];
        // Once some job size has saturated, the sizes are not used at all and each secondary
        // recipe counts as a flat factor of 10. Otherwise the floating-point size goes before the
        // integer one, and a recipe with neither leaves the cost as it is.
        if (saturated) {
            cost.seconds *= 10;
        } else if (entry.jobsize_ld > 0) {
            cost.seconds *= entry.jobsize_ld;
        } else if (entry.jobsize_u64 != 0) {
            cost.seconds *= static_cast<Real>(entry.jobsize_u64);
        }
        if (entry.random_pickup_trial > 0) {
            cost.seconds *= static_cast<Real>(entry.random_pickup_trial);
        }
    }
    return cost;
}

// The stride that spreads the remaining time over the available candidates.
std::uint64_t local_stride(std::uint64_t available, Real remaining, Real cost) {
    std::uint64_t stride = 1;
    if (available != 0 && remaining > 0 && cost > 0) {
        // Candidates divided by the number that still fits in the time. For 1,000,000 candidates,
        // 1000 s left and 0.01 s each, 100,000 fit and the stride is 10. The fraction is dropped,
        // so 2.7 becomes 2. With no time left or nothing available the stride stays 1.
        const Real s = static_cast<Real>(available) / (remaining / cost);
        if (s > 1) {
            // The cap must come before the cast, as converting a floating value beyond the
            // integer's range is undefined.
            stride = static_cast<std::uint64_t>(std::min(s, static_cast<Real>(kU64Max)));
            stride = std::max<std::uint64_t>(1, stride);
        }
    }
    return stride;
}

// The candidates this process plans to cover: with dynamic chunking every process sees the
// whole range but walks only its share of it, so planning for the whole would spend a fraction
// of the budget.
std::uint64_t planned_share(const SolveState& state, std::uint64_t available) {
    if (!state.chunking.dynamic_mode) {
        return available;
    }
    // Rounded up, so 100 candidates over 8 processes are planned as 13 each.
    return steps_to_cover(available, static_cast<std::uint64_t>(state.input.runtime.world_size));
}

// At monitoring index m (9 or 19): measure, plan, synchronise, apply an override, report.
std::uint64_t update_adaptive_stride(SolveState& state, int m, const PrimarySliceWindow& window,
                                     const AdaptivePlan& plan, SolveClock::time_point& mark) {
    const SolveOptions& options = state.options;
    const std::uint64_t available = window.available_count;
    const SolveClock::time_point now = SolveClock::now();
    const Real elapsed = seconds_between(state.timing.start, now);
    const WindowCost cost =
        window_cost(state.result.search_space, plan.scale_secondary, seconds_between(mark, now));
    StrideUpdateReport report{.monitoring_index = m,
                              .local_stride = local_stride(planned_share(state, available),
                                                           plan.target_sec - elapsed, cost.seconds),
                              .elapsed_sec = elapsed,
                              .target_sec = plan.target_sec,
                              .cost_model = cost.model};
    std::uint64_t stride = report.local_stride;
    if (options.adaptive_stride_sync_callback) {
        // The callback receives the local proposal and its answer replaces it. An answer of 0 is
        // raised to 1, since a stride of 0 would keep the walk in place.
        stride = std::max<std::uint64_t>(1, options.adaptive_stride_sync_callback(m, stride));
        report.synced = true;
    }
    // An override is applied after the synchronisation and therefore wins over it; 0 means that
    // none is set. Each of the two indices has its own override.
    if (m == 9 && options.adaptive_stride_override_9 != 0) {
        stride = options.adaptive_stride_override_9;
        report.overridden = true;
    } else if (m == 19 && options.adaptive_stride_override_19 != 0) {
        stride = options.adaptive_stride_override_19;
        report.overridden = true;
        // Reached only through the override at index 19: a stride of 1 given there, with two or
        // more processes, also turns the swaps off for the rest of the solve state.
        if (stride == 1 && state.input.runtime.world_size >= 2) {
            state.swap_disabled = true;
        }
    }
    report.stride = stride;
    append_stride_update_lines(state.result.messages, report);
    emit_solve_progress_event(state, kStageAdaptiveStride, state.result.local_enumeration_loop,
                              {.available_count = available,
                               .monitoring_index = m,
                               .adaptive_stride = stride,
                               .active_stride = stride});
    // Restarts the measurement, so that the update at index 19 does not count the first ten
    // windows again.
    mark = now;
    return stride;
}

// Re-plans from where the window began; a sum past the 64-bit range would skip beyond the slice
// anyway, so it goes to the slice's end (which ends the walk, or the chunk in hand).
std::uint64_t replanned_offset(std::uint64_t offset, std::uint64_t stride,
                               const PrimarySliceWindow& window) {
    std::uint64_t next = 0;
    if (__builtin_add_overflow(offset, stride, &next)) {
        next = window.available_count;
    }
    return next;
}

} // namespace

// Runs until the slice or the scheduler has nothing more, the limit of counted windows is reached,
// or the time is up. A cancel check surrounds each window's evaluation. The time is tested between
// windows, so the one in hand is always finished and merged, and a long window can overrun the
// target.
void adaptive_loop(SolveState& state, std::uint64_t offset) {
    LocalEnumerationLoop& loop = state.result.local_enumeration_loop;
    const SolveOptions& options = state.options;
    const AdaptivePlan plan = plan_adaptive(options, state.walk.stride);
    SolveClock::time_point mark = SolveClock::now();

    state.result.messages.push_back(adaptive_start_line(plan.target_sec));
    if (!plan.time_budget) {
        state.result.messages.push_back(auto_adaptive_line(state.walk.stride));
    }

    std::uint64_t adaptive_stride = plan.initial_stride;
    // The monitoring index m stops growing at 20, which marks the end of the measuring phase; from
    // there on counted grows instead.
    int m = 0;
    std::int32_t counted = 0;
    state.walk.parity = true;
    for (;;) {
        check_cancel(state);
        // Monitoring windows do not use up max_chunks: even with a limit of 0 the twenty of them
        // may run before this test ends the walk. Exhausting the enumeration lifts the window
        // limit but not the time limit.
        if (!options.enumeration_exhaust_all && m >= kMonitoringSteps &&
            counted >= loop.max_chunks) {
            return;
        }
        const bool monitoring = m < kMonitoringSteps;
        const auto next = next_window(state, offset,
                                      {.single_candidate = monitoring,
                                       .stride = m < 10 ? plan.initial_stride : adaptive_stride});
        if (!next) {
            return;
        }
        const PrimarySliceWindow& window = *next;
        evaluate_window_and_merge(state, window,
                                  {.force_nested = true,
                                   .active_stride = monitoring ? 1 : adaptive_stride,
                                   .suppress_progress = monitoring});
        update_dynamic_chunk_limit(state, window.decoded_count, window.has_more);
        check_cancel(state);
        const Real elapsed = state.timing.elapsed_sec();
        // This applies without a time budget too, with the one-hour target.
        if (elapsed > plan.target_sec) {
            state.result.messages.push_back(time_budget_reached_line(elapsed, plan.target_sec));
            return;
        }
        // Hands the parity this window ended with to the next one; the walk started from true.
        state.walk.parity = window.decode_cache_parity;
        if (!monitoring) {
            counted += 1;
            if (!window.has_more) {
                return;
            }
            offset = window.next_offset;
            continue;
        }
        // The index counts from 0, so these are the tenth and twentieth windows, each closing a
        // group of ten as window_cost assumes.
        if (m == 9 || m == 19) {
            adaptive_stride = update_adaptive_stride(state, m, window, plan, mark);
            // Goes on from this window's own offset by the new stride, so a window at offset 9
            // with a new stride of 50 is followed by 59.
            offset = replanned_offset(offset, adaptive_stride, window);
        } else {
            offset = window.next_offset;
        }
        m += 1;
        if (!window.has_more) {
            return;
        }
    }
}

} // namespace driver
} // namespace orv::solve_steps
