// Configurations per second of an exhaustive search through the energy cache, against the same
// arrangements priced one by one with full Ewald sums, for rock-salt supercells of 64 and 128
// ions with one substitution recipe (two Na+ -> Mg2+). Prints one JSON object per size, then
// one for the bundled example job (64 sites, two Mg2+ on Na+ and two O2- on Cl-, image-range
// factor 3: 246,016 arrangements) searched exhaustively with enumeration_save_memory.

#include <array>
#include <chrono>
#include <cstdio>

#include "bench/bench_models.hpp"
#include "model/conversions.hpp"
#include "model/energy_cache.hpp"
#include "model/ewald.hpp"
#include "search/driver/solve.hpp"
#include "search/enumerate/search_space.hpp"
#include "search/enumerate/window.hpp"
#include "search/enumerate/window_evaluation.hpp"

namespace {

using Clock = std::chrono::steady_clock;

orv::ReadyModel rock_salt(int n1, int n2, int n3) {
    orv::ReadyModel m = orv_bench::rock_salt_cell();
    m.supercell_expansion = {n1, n2, n3};
    m.output_prefix = "NaCl";
    m.rg_find_factor = 2;
    const std::int32_t cations = 4 * n1 * n2 * n3;
    m.recipes.push_back({"Na", 1, cations, 1, {{"Mg", 2, 2}}});
    return m;
}

// The example job as the guide makes it: the conventional cell expanded 2 x 2 x 2.
orv::ReadyModel example_job() {
    orv::ReadyModel m = orv_bench::rock_salt_cell();
    m.supercell_expansion = {2, 2, 2};
    m.output_prefix = "NaCl_Mg2_O2";
    m.rg_find_factor = 3;
    m.recipes.push_back({"Na", 1, 32, 1, {{"Mg", 2, 2}}});
    m.recipes.push_back({"Cl", -1, 32, 1, {{"O", -2, 2}}});
    return m;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

int main() {
    const int full_sample = 16; // full sums are slow: price a sample and scale
    for (const auto& dims : {std::array<int, 3>{2, 2, 2}, std::array<int, 3>{4, 2, 2}}) {
        const orv::ReadyModel model = rock_salt(dims[0], dims[1], dims[2]);

        orv::SolveInput input;
        input.ready = model;
        input.options.enumeration_exhaust_all = true;
        input.options.enumeration_save_memory = true;
        input.options.swap_loop_enabled = false;
        input.options.local_enumeration_limit = 256;
        const auto start = Clock::now();
        const orv::SolveResult cached = orv::solve(input);
        const double t_cached = seconds_since(start);
        const double cached_rate = static_cast<double>(cached.global_count_total) / t_cached;

        // The same walk without a cache: the nested evaluation prices every leaf by a full sum.
        orv::SearchSpaceSummary space = orv::solve_steps::analyze_search_space(model);
        space.work_slice = orv::solve_steps::analyze_work_slice(space, {});
        orv::solve_steps::build_primary_slice_window(space.primary_slice_window, model.recipes,
                                                     space, 0, full_sample, 1, true);
        const auto start_full = Clock::now();
        const auto full = orv::solve_steps::evaluate_nested_primary_slice_window(
            model, space, model.rg_find_factor, model.chop_level, nullptr, true, {});
        const double t_full = seconds_since(start_full);
        const double full_rate = static_cast<double>(full.local_count_total) / t_full;

        // The cached walk alone, without the search's set-up (reference sum, cache build).
        orv::solve_steps::build_primary_slice_window(space.primary_slice_window, model.recipes,
                                                     space, 0, 1 << 30, 1, true);
        const auto candidate = orv::solve_steps::build_candidate_ready(
            model, space, space.primary_slice_window.candidates.front());
        auto cache = orv::solve_steps::create_swap_energy_cache(
            orv::solve_steps::structure_from_ready(candidate), model.rg_find_factor,
            model.chop_level);
        const auto start_walk = Clock::now();
        const auto walked = orv::solve_steps::evaluate_nested_primary_slice_window(
            model, space, model.rg_find_factor, model.chop_level, &cache, true, {});
        const double walk_rate =
            static_cast<double>(walked.local_count_total) / seconds_since(start_walk);

        std::printf("{\"n_sites\": %zu, \"configurations\": %llu, \"cached_solve_s\": %.4f, "
                    "\"cached_solve_configs_per_s\": %.1f, \"cached_walk_configs_per_s\": %.1f, "
                    "\"full_ewald_configs_per_s\": %.2f, \"solve_over_full\": %.0f, "
                    "\"walk_over_full\": %.0f, \"global_e_min\": %.6f}\n",
                    model.atoms.size() * static_cast<std::size_t>(dims[0] * dims[1] * dims[2]),
                    static_cast<unsigned long long>(cached.global_count_total), t_cached,
                    cached_rate, walk_rate, full_rate, cached_rate / full_rate,
                    walk_rate / full_rate, static_cast<double>(cached.global_e_min));
    }

    // The example job: the whole search, and its walk alone through a cache built beforehand.
    const orv::ReadyModel example = example_job();
    orv::SolveInput input;
    input.ready = example;
    input.options.enumeration_exhaust_all = true;
    input.options.enumeration_save_memory = true;
    input.options.swap_loop_enabled = false;
    input.options.local_enumeration_limit = 256;
    const auto start = Clock::now();
    const orv::SolveResult result = orv::solve(input);
    const double t = seconds_since(start);

    orv::SearchSpaceSummary space = orv::solve_steps::analyze_search_space(example);
    space.work_slice = orv::solve_steps::analyze_work_slice(space, {});
    orv::solve_steps::build_primary_slice_window(space.primary_slice_window, example.recipes, space,
                                                 0, 1 << 30, 1, true);
    auto cache = orv::solve_steps::create_swap_energy_cache(
        orv::solve_steps::structure_from_ready(orv::solve_steps::build_candidate_ready(
            example, space, space.primary_slice_window.candidates.front())),
        example.rg_find_factor, example.chop_level);
    const auto start_walk = Clock::now();
    const auto walked = orv::solve_steps::evaluate_nested_primary_slice_window(
        example, space, example.rg_find_factor, example.chop_level, &cache, true, {});
    const double t_walk = seconds_since(start_walk);
    std::printf("{\"job\": \"example 2+2\", \"n_sites\": 64, \"configurations\": %llu, "
                "\"solve_s\": %.4f, \"solve_configs_per_s\": %.1f, \"walk_configs_per_s\": %.1f, "
                "\"global_e_min\": %.6f, \"global_e_max\": %.6f}\n",
                static_cast<unsigned long long>(result.global_count_total), t,
                static_cast<double>(result.global_count_total) / t,
                static_cast<double>(walked.local_count_total) / t_walk,
                static_cast<double>(result.global_e_min), static_cast<double>(result.global_e_max));
    return 0;
}
