// What asking a cancel callback from inside the windows costs the search: the exhaustive
// save-memory search of the bundled example with three Mg on the Na sites and three O on the
// Cl sites (64 sites, image-range factor 3, 24.6 million arrangements), with no callback and with
// one that only counts and times its calls. The walk is cut into slices (one window of 32 primary
// candidates each), and each slice runs both ways in turn (the order alternating), so that a change
// of machine load over the run falls on both alike. Prints one JSON object.
//
// Usage: bench_cancel [slices]   (default: every slice, the whole walk; about 20 minutes)

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/bench_models.hpp"
#include "search/cancel_poll.hpp"
#include "search/driver/solve.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int32_t kWindow = 32;          // primary candidates per window (the default)
constexpr std::int32_t kWindowsPerSlice = 1;  // 32 primary candidates, 158,720 arrangements
constexpr std::uint64_t kPrimaryCount = 4960; // C(32, 3)

orv::ReadyModel three_plus_three() {
    orv::ReadyModel m = orv_bench::rock_salt_cell();
    m.supercell_expansion = {2, 2, 2};
    m.rg_find_factor = 3; // what the guide chooses for this job
    m.chop_level = 100;
    m.output_prefix = "NaCl_Mg3_O3";
    m.recipes.push_back({"Na", 1, 32, 1, {{"Mg", 2, 3}}});
    m.recipes.push_back({"Cl", -1, 32, 1, {{"O", -2, 3}}});
    return m;
}

struct Asks {
    std::uint64_t count = 0;
    Clock::time_point last;
    double max_gap_s = 0;
    double sum_gap_s = 0;
    std::uint64_t gaps = 0;
};

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Nanoseconds per tick of a poll with a callback whose interval never passes: the counter, and
// a clock read every 256 ticks.
double tick_ns() {
    const orv::CancelCallback never = [] { return false; };
    orv::solve_steps::CancelPoll poll(never, "cancelled", std::chrono::hours(1));
    constexpr std::uint64_t kTicks = 1ULL << 28;
    const auto start = Clock::now();
    for (std::uint64_t i = 0; i < kTicks; ++i) {
        poll.tick();
    }
    return seconds(Clock::now() - start) / static_cast<double>(kTicks) * 1e9;
}

} // namespace

int main(int argc, char** argv) {
    const std::uint64_t all_slices = (kPrimaryCount + kWindow * kWindowsPerSlice - 1) /
                                     static_cast<std::uint64_t>(kWindow * kWindowsPerSlice);
    std::uint64_t slices = all_slices;
    if (argc > 1) {
        slices = std::min<std::uint64_t>(all_slices, std::strtoull(argv[1], nullptr, 10));
    }

    orv::SolveInput input;
    input.ready = three_plus_three();
    input.options.enumeration_save_memory = true;
    input.options.swap_loop_enabled = false;
    input.options.local_enumeration_limit = kWindow;
    input.options.local_enumeration_max_chunks = kWindowsPerSlice;

    Asks asks;
    const orv::CancelCallback counting = [&asks] {
        const Clock::time_point now = Clock::now();
        if (asks.count > 0) {
            const double gap = seconds(now - asks.last);
            asks.max_gap_s = std::max(asks.max_gap_s, gap);
            asks.sum_gap_s += gap;
            ++asks.gaps;
        }
        asks.last = now;
        ++asks.count;
        return false;
    };

    double without_s = 0;
    double with_s = 0;
    std::uint64_t configurations = 0;
    std::vector<double> ratios;
    for (std::uint64_t slice = 0; slice < slices; ++slice) {
        input.options.local_enumeration_offset = slice * kWindow * kWindowsPerSlice;
        double times[2] = {0, 0};
        for (int turn = 0; turn < 2; ++turn) {
            const bool with_callback = (turn + slice) % 2 == 1;
            input.options.cancel_callback = with_callback ? counting : orv::CancelCallback{};
            asks.count = 0; // a gap is only measured within one search
            const auto start = Clock::now();
            const orv::SolveResult r = orv::solve(input);
            times[with_callback ? 1 : 0] = seconds(Clock::now() - start);
            if (!with_callback) {
                configurations += r.global_count_total;
            }
        }
        without_s += times[0];
        with_s += times[1];
        ratios.push_back(times[1] / times[0]);
    }
    std::sort(ratios.begin(), ratios.end());
    // Slice by slice, to show how much of the total is the machine's noise.
    const auto quantile = [&ratios](double q) {
        return ratios.empty() ? 1.0 : ratios[static_cast<std::size_t>(q * (ratios.size() - 1))];
    };

    std::printf(
        "{\"n_sites\": 64, \"tick_ns\": %.3f, \"slices\": %llu, \"exhaustive\": %s, "
        "\"configurations\": %llu, "
        "\"without_callback_s\": %.3f, \"with_callback_s\": %.3f, "
        "\"overhead_pct\": %.3f, \"slice_overhead_pct_quartiles\": [%.3f, %.3f, %.3f], "
        "\"us_per_configuration\": %.3f, \"mean_ask_gap_ms\": %.3f, "
        "\"max_ask_gap_ms\": %.3f}\n",
        tick_ns(), static_cast<unsigned long long>(slices), slices == all_slices ? "true" : "false",
        static_cast<unsigned long long>(configurations), without_s, with_s,
        (with_s / without_s - 1) * 100, (quantile(0.25) - 1) * 100, (quantile(0.5) - 1) * 100,
        (quantile(0.75) - 1) * 100, without_s / static_cast<double>(configurations) * 1e6,
        asks.gaps ? asks.sum_gap_s / static_cast<double>(asks.gaps) * 1e3 : 0.0,
        asks.max_gap_s * 1e3);
    return 0;
}
