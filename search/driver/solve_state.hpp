#pragma once

// The state of one call of orv::solve, shared by the pieces of the driver: the plain loop and
// the steps around it (solve.cpp), the adaptive loop, the chunk scheduling, the window merge,
// the swap stage and the progress events. Nothing here outlives the call.

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "model/energy_cache.hpp"
#include "model/ewald.hpp"
#include "search/cancel_poll.hpp"
#include "search/driver/solve.hpp"
#include "search/enumerate/candidate_entries.hpp"

namespace orv::solve_steps {
inline namespace driver {

using SolveClock = std::chrono::steady_clock;

// Seconds from nanosecond ticks.
Real seconds_between(SolveClock::time_point start, SolveClock::time_point now);

struct SolveTiming {
    SolveClock::time_point start;

    Real elapsed_sec() const { return seconds_between(start, SolveClock::now()); }
};

// How arrangements are priced, fixed before the first window.
struct PricingSetup {
    std::int32_t rg_find_factor = 1;
    Real chop_level = 8.0L;
    EwaldEnergy reference;
    std::unique_ptr<SwapEnergyCache> cache; // only with a primary recipe
};

struct ChunkingState {
    bool dynamic_mode = false; // rank 0's scheduler says where each window starts
    bool active = false;       // the chunk size is clamped and adapted
    std::uint64_t min = 1;
    std::uint64_t max = 1;
    std::int32_t heartbeat = 1;
    std::int32_t size = 1;
    std::uint64_t available = 0; // primary candidates of this process's slice
    // The end of the chunk handed out last, 0 when none is held (dynamic mode): its offsets are
    // walked, at whatever stride the loop uses, before the scheduler is asked again.
    std::uint64_t handout_end = 0;
};

// What the window builder hands on from one window to the next.
struct WindowWalk {
    std::uint64_t stride = 1;
    bool parity = true;
    std::vector<std::int32_t> scratch_a;
    std::vector<std::int32_t> scratch_b;
    bool first_window_stored = false;
};

// The entries kept across windows, and, while they are kept, the best and worst arrangements
// merged so far: those reach the result only after the loop, so the chunk progress events carry
// no best structure then.
struct EntryTracking {
    explicit EntryTracking(const SolveInput& in);

    EntryKeeper keeper;
    CandidateSnapshot best;
    CandidateSnapshot worst;
};

inline constexpr const char* kSolveCancelled = "solve cancelled";

struct SolveState {
    explicit SolveState(const SolveInput& in)
        : input(in), options(in.options), ready(in.ready),
          cancel(in.options.cancel_callback, kSolveCancelled), entries(in) {}

    const SolveInput& input;
    const SolveOptions& options;
    const ReadyModel& ready;
    SolveTiming timing;
    CancelPoll cancel; // asked between windows and, at intervals, inside them
    PricingSetup pricing;
    ChunkingState chunking;
    WindowWalk walk;
    bool swap_disabled = false; // only the adaptive loop sets it
    EntryTracking entries;
    SolveResult result;
};

// Throws "solve cancelled" when the cancel callback asks for it.
void check_cancel(SolveState& state);

} // namespace driver
} // namespace orv::solve_steps
