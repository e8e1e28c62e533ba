// Times the Ewald sum and the energy cache on rock-salt supercells of 64, 216 and 512 ions at
// image-range factors 2 and 3: the median of a few full evaluations and cache builds, and the
// median of many swap deltas (one call for all three parts as the swap loops price a pair, the
// same call told nothing, and the parts' own calls), two-site site-update deltas and incremental
// totals of arrangements 8 sites away from the cache's reference, as a search prices them. Prints
// one JSON object per size and factor.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <utility>
#include <vector>

#include "bench/bench_models.hpp"
#include "model/conversions.hpp"
#include "model/energy_cache.hpp"
#include "model/ewald.hpp"

namespace {

using orv::Real;
using Clock = std::chrono::steady_clock;

orv::ReadyModel rock_salt(int cells_per_side) {
    orv::ReadyModel m = orv_bench::rock_salt_cell();
    m.supercell_expansion = {cells_per_side, cells_per_side, cells_per_side};
    return m;
}

template <typename F> double seconds(F&& f) {
    const auto start = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

template <typename F> double median_seconds(int repeats, F&& f) {
    std::vector<double> times(static_cast<std::size_t>(repeats));
    for (auto& t : times) {
        t = seconds(f);
    }
    std::nth_element(times.begin(), times.begin() + repeats / 2, times.end());
    return times[static_cast<std::size_t>(repeats / 2)];
}

volatile Real g_sink; // keeps the measured work alive

void run(int side, std::int32_t rg) {
    const Real chop = 8.0L;
    std::mt19937 rng(12345);
    const orv::ReadyModel model = rock_salt(side);
    orv::StructureModel structure = orv::solve_steps::materialize_canonical_structure(model);
    const std::size_t n = structure.sites.size();

    const int heavy_repeats = 5;
    orv::EwaldEnergy full;
    const double t_full =
        median_seconds(heavy_repeats, [&] { full = orv::evaluate_ready_energy(model, rg, chop); });
    orv::solve_steps::SwapEnergyCache cache;
    const double t_build = median_seconds(heavy_repeats, [&] {
        cache = orv::solve_steps::create_swap_energy_cache(structure, rg, chop);
    });
    const Real cached_total = orv::solve_steps::evaluate_total_with_cache(cache, structure);
    // A search's cache sees incremental totals only.
    orv::solve_steps::SwapEnergyCache walk = cache;

    // Pairs of unlike sites, so no delta takes its early return.
    std::vector<std::uint64_t> cations;
    std::vector<std::uint64_t> anions;
    for (std::uint64_t i = 0; i < n; ++i) {
        (structure.sites[i].oxidation > 0 ? cations : anions).push_back(i);
    }
    std::uniform_int_distribution<std::size_t> pick(0, cations.size() - 1);
    const int repeats = 2001;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs(repeats);
    for (auto& p : pairs) {
        p = {cations[pick(rng)], anions[pick(rng)]};
    }
    // A swap loop prices each pair in one call and knows its structure current; told nothing,
    // the call compares the structure with the snapshot, and the parts' own calls do so twice.
    // A first pass builds the rows of P that the pairs need, as a swap loop's first sweep does
    // for the rest of the loop.
    for (const auto& [a, b] : pairs) {
        g_sink = orv::solve_steps::evaluate_swap_delta_from_cache(cache, structure, a, b).recip;
    }
    std::size_t next = 0;
    const double t_swap = median_seconds(repeats, [&] {
        const auto [a, b] = pairs[next++ % pairs.size()];
        const auto d =
            orv::solve_steps::evaluate_swap_delta_from_cache(cache, structure, a, b, true);
        g_sink = d.recip + (d.real + d.point);
    });
    next = 0;
    const double t_swap_compared = median_seconds(repeats, [&] {
        const auto [a, b] = pairs[next++ % pairs.size()];
        const auto d = orv::solve_steps::evaluate_swap_delta_from_cache(cache, structure, a, b);
        g_sink = d.recip + (d.real + d.point);
    });
    next = 0;
    const double t_swap_apart = median_seconds(repeats, [&] {
        const auto [a, b] = pairs[next++ % pairs.size()];
        g_sink = orv::solve_steps::evaluate_swap_real_delta_from_cache(cache, structure, a, b) +
                 orv::solve_steps::evaluate_swap_recip_delta_from_cache(cache, structure, a, b);
    });
    next = 0;
    const double t_update = median_seconds(repeats, [&] {
        const auto [a, b] = pairs[next++ % pairs.size()];
        const std::uint64_t sites[2] = {a, b};
        const Real charges[2] = {structure.sites[b].oxidation, structure.sites[a].oxidation};
        g_sink = orv::solve_steps::evaluate_site_update_delta_from_cache(cache, structure, sites,
                                                                         charges);
    });
    // Four cation-anion exchanges from the reference, then back; every call prices anew. A first
    // pass computes the pair entries the arrangements need, as a search's first arrangements do
    // for the rest.
    orv::StructureModel arrangement = structure;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> moved;
    const auto exchange = [&](std::pair<std::uint64_t, std::uint64_t> p) {
        std::swap(arrangement.sites[p.first].oxidation, arrangement.sites[p.second].oxidation);
    };
    const auto price_next = [&] {
        std::for_each(moved.rbegin(), moved.rend(), exchange);
        moved.clear();
        for (int k = 0; k < 4; ++k) {
            moved.push_back(pairs[next++ % pairs.size()]);
        }
        std::for_each(moved.begin(), moved.end(), exchange);
        g_sink = orv::solve_steps::evaluate_total_with_incremental_update(walk, arrangement);
    };
    for (int k = 0; k < repeats; ++k) {
        price_next();
    }
    const double t_arrangement = median_seconds(repeats, price_next);
    std::printf("{\"n_sites\": %zu, \"rg_find_factor\": %d, \"kpoints\": %d, "
                "\"real_pair_terms\": %d, \"full_ewald_s\": %.6f, \"cache_build_s\": %.6f, "
                "\"swap_delta_us\": %.3f, \"swap_delta_compared_us\": %.3f, "
                "\"swap_delta_three_calls_us\": %.3f, "
                "\"site_update_delta_us\": %.3f, "
                "\"arrangement_total_us\": %.3f, \"full_over_swap_delta\": %.0f, "
                "\"total\": %.21Le, \"cached_total\": %.21Le}\n",
                n, rg, cache.stats.recip_kpoint_terms, cache.stats.real_pair_terms, t_full, t_build,
                t_swap * 1e6, t_swap_compared * 1e6, t_swap_apart * 1e6, t_update * 1e6,
                t_arrangement * 1e6, t_full / t_swap, full.total, cached_total);
}

} // namespace

int main() {
    for (std::int32_t rg : {2, 3}) {
        for (int side : {2, 3, 4}) {
            run(side, rg);
        }
    }
    return 0;
}
