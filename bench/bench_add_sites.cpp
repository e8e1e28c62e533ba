// Times the add-sites Monte Carlo on the 512-ion rock-salt supercell (4 x 4 x 4 cells) with a
// mesh of 0.05 (8000 points), 4 added Li+ and 50 trials, for distance windows that most, some
// and few mesh points pass. Prints one JSON object per window, with the cost of one Ewald sum
// of the final structure and the peak resident memory of the process so far.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>

#include "bench/bench_models.hpp"
#include "model/conversions.hpp"
#include "model/ewald.hpp"
#include "search/add_sites/add_sites_monte_carlo.hpp"

namespace {

using orv::Real;
using Clock = std::chrono::steady_clock;
namespace ss = orv::solve_steps;

template <typename F> double seconds(F&& f) {
    const auto start = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

struct Window {
    const char* name;
    Real dist_min;
    Real dist_max;
};

} // namespace

int main() {
    orv::ReadyModel cell = orv_bench::rock_salt_cell();
    cell.supercell_expansion = {4, 4, 4};
    const orv::StructureModel structure = ss::materialize_canonical_structure(cell);
    const std::int32_t rg = 1;
    // Mesh points lie 1.13 A apart; Na-Cl is 2.82 A.
    for (const Window& w :
         {Window{"loose", 1.0L, 3.0L}, Window{"some", 2.3L, 2.6L}, Window{"few", 2.44L, 2.45L}}) {
        ss::AddSitesMonteCarloSpec spec;
        spec.add_meshes = {.05L, .05L, .05L};
        spec.n_monte_carlo = 50;
        spec.min_distance_between_added_sites = 3;
        spec.added_kinds = {
            {"Li",
             4,
             1,
             {{"Na", -1, w.dist_min, w.dist_max}, {"Cl", .5L, w.dist_min, w.dist_max}}}};
        ss::AddSitesMonteCarloOptions options;
        options.random_seed = 1;
        options.rg_find_factor = rg;
        ss::AddSitesMonteCarloResult result;
        const double t_run =
            seconds([&] { result = ss::run_add_sites_monte_carlo(structure, spec, options); });
        double t_price = 0;
        if (result.success) {
            t_price = seconds([&] {
                orv::evaluate_ready_energy(ss::ready_view_from_structure(result.best_structure, rg),
                                           rg, 8.0L);
            });
        }
        std::printf("{\"bench\": \"add_sites\", \"window\": \"%s\", \"sites\": %zu, "
                    "\"mesh_points\": 8000, \"added\": 4, \"trials\": %d, \"accepted\": %d, "
                    "\"seconds\": %.3f, \"seconds_per_trial\": %.4f, \"ewald_seconds\": %.4f, "
                    "\"peak_rss_mib\": %.1f}\n",
                    w.name, structure.sites.size(), result.attempted_trials, result.accepted_trials,
                    t_run, t_run / result.attempted_trials, t_price, peak_rss_mib());
        std::fflush(stdout);
    }
    return 0;
}
