// Set-up cost of a search: the default solve (one window of 32 candidates and the swap stage)
// of rock-salt supercells of 64, 216, 512 and 1000 ions with two Na+ -> Mg2+, image-range factor
// 2, next to the pieces it is made of, each timed on its own: one full Ewald sum and one energy
// cache build. Prints one JSON object per size. `bench_setup 64 216` runs the given sizes only.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/bench_models.hpp"
#include "model/conversions.hpp"
#include "model/energy_cache.hpp"
#include "model/ewald.hpp"
#include "search/driver/solve.hpp"

namespace {

using Clock = std::chrono::steady_clock;

orv::ReadyModel rock_salt(int side) {
    orv::ReadyModel m = orv_bench::rock_salt_cell();
    m.supercell_expansion = {side, side, side};
    m.output_prefix = "NaCl";
    m.rg_find_factor = 2;
    m.recipes.push_back({"Na", 1, 4 * side * side * side, 1, {{"Mg", 2, 2}}});
    return m;
}

template <typename F> double seconds(F&& f) {
    const auto start = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

volatile long double g_sink;

} // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes;
    for (int a = 1; a < argc; ++a) {
        sizes.push_back(std::atoi(argv[a]));
    }
    if (sizes.empty()) {
        sizes = {64, 216, 512, 1000};
    }
    for (int n : sizes) {
        int side = 1;
        while (8 * side * side * side < n) {
            ++side;
        }
        const orv::ReadyModel model = rock_salt(side);
        const orv::StructureModel structure =
            orv::solve_steps::materialize_canonical_structure(model);

        const double t_full =
            seconds([&] { g_sink = orv::evaluate_ready_energy(model, 2, model.chop_level).total; });
        const double t_build = seconds([&] {
            auto cache = orv::solve_steps::create_swap_energy_cache(structure, 2, model.chop_level);
            g_sink = cache.real_pair_matrix.empty() ? 0 : cache.real_pair_matrix[0];
        });
        orv::SolveInput input;
        input.ready = model;
        orv::SolveResult result;
        const double t_solve = seconds([&] { result = orv::solve(input); });
        std::printf("{\"n_sites\": %zu, \"default_solve_s\": %.3f, \"full_sum_s\": %.3f, "
                    "\"cache_build_s\": %.3f, \"solve_over_full_sum\": %.2f, "
                    "\"configurations\": %llu, \"global_e_min\": %.6f}\n",
                    structure.sites.size(), t_solve, t_full, t_build, t_solve / t_full,
                    static_cast<unsigned long long>(result.global_count_total),
                    static_cast<double>(result.global_e_min));
        std::fflush(stdout);
    }
    return 0;
}
