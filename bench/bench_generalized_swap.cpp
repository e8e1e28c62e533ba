// The generalised swap loop on rock-salt supercells of 64 and 512 sites (2 Mg2+ and 2 O2- at 64,
// 12 and 12 at 512; the cations one group) at image-range factors 1 and 3: the time of a call
// without starts (preparation and the prepared arrangement's full sum), the time of a start run
// alone in its call and of a start among several in one call, and how long calls with a time
// budget of 0.3 s and 1 s take. `digest` prints instead every record of a table of runs (sizes,
// seeds, groups, offsets, factors) in full precision, so that two builds can be compared bit
// for bit; `run` makes one call of 512 sites for a profiler, of `starts` starts from `first` on
// (start 0 keeps the prepared arrangement, which at 512 sites no exchange improves).
// Usage: bench_generalized_swap [time [starts] | run [starts [factor [first]]] | digest]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "bench/bench_models.hpp"
#include "search/swap_loops/generalized_swap_loop.hpp"

namespace {

namespace ss = orv::solve_steps;
using Clock = std::chrono::steady_clock;
using orv::Real;

orv::ReadyModel rock_salt(int side, std::int32_t dopants) {
    orv::ReadyModel m = orv_bench::rock_salt_cell();
    m.supercell_expansion = {side, side, side};
    m.output_prefix = "NaCl_Mg_O";
    const std::int32_t per_kind = 4 * side * side * side;
    m.recipes.push_back({"Na", 1, per_kind, 1, {{"Mg", 2, dopants}}});
    m.recipes.push_back({"Cl", -1, per_kind, 1, {{"O", -2, dopants}}});
    return m;
}

ss::GeneralizedSwapOptions cation_options() {
    ss::GeneralizedSwapOptions o;
    o.site_groups = {{"cation", "Na", {"Na", "Mg"}, {}}};
    o.element_charges = {{"Na", 1}, {"Mg", 2}, {"Cl", -1}, {"O", -2}};
    return o;
}

struct Timing {
    double wall = 0;
    double cpu = 0; // of this process: steadier than the wall clock on a loaded machine
};

double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

Timing time_of(const orv::ReadyModel& model, const ss::GeneralizedSwapOptions& o,
               ss::GeneralizedSwapResult* out = nullptr) {
    const auto start = Clock::now();
    const double cpu = cpu_seconds();
    ss::GeneralizedSwapResult r = ss::compute_generalized_swap_loop(model, o);
    Timing t{std::chrono::duration<double>(Clock::now() - start).count(), cpu_seconds() - cpu};
    if (out != nullptr) {
        *out = std::move(r);
    }
    return t;
}

// Per start: alone in its call (the cost of a call's first start), and in one call of `starts`
// starts; both without the call's own preparation, timed alone.
void time_size(int side, std::int32_t dopants, std::int32_t rg, std::int32_t starts) {
    const orv::ReadyModel model = rock_salt(side, dopants);
    ss::GeneralizedSwapOptions o = cation_options();
    o.rg_find_factor = rg;
    o.start_index_offset = 1;
    o.number_starts = 1; // no start: preparation and the prepared arrangement's sum
    const Timing none = time_of(model, o);
    Timing alone;
    for (std::int32_t s = 1; s <= starts; ++s) {
        o.start_index_offset = s;
        o.number_starts = s + 1;
        const Timing t = time_of(model, o);
        alone.wall += (t.wall - none.wall) / starts;
        alone.cpu += (t.cpu - none.cpu) / starts;
    }
    o.start_index_offset = 1;
    o.number_starts = 1 + starts;
    ss::GeneralizedSwapResult all;
    const Timing together = time_of(model, o, &all);
    std::printf("{\"sites\": %d, \"rg\": %d, \"starts\": %d, \"call_without_starts_s\": %.3f, "
                "\"start_alone_s\": %.3f, \"start_alone_cpu_s\": %.3f, "
                "\"start_in_call_s\": %.3f, \"start_in_call_cpu_s\": %.3f, \"moves\": %d, "
                "\"best_energy\": %.10Lf}\n",
                8 * side * side * side, rg, starts, none.wall, alone.wall, alone.cpu,
                (together.wall - none.wall) / starts, (together.cpu - none.cpu) / starts,
                all.accepted_moves, all.best_energy);
    o.start_index_offset = 0;
    for (const double budget : {0.3, 1.0}) {
        o.number_starts = 50;
        o.time_budget_sec = budget;
        ss::GeneralizedSwapResult r;
        const Timing t = time_of(model, o, &r);
        std::printf("{\"sites\": %d, \"rg\": %d, \"time_budget_sec\": %.1f, \"call_s\": %.3f, "
                    "\"starts_evaluated\": %d, \"log_lines\": %zu}\n",
                    8 * side * side * side, rg, budget, t.wall, r.starts_evaluated, r.log.size());
        o.time_budget_sec = 0;
    }
}

void print_real(const char* key, Real v) {
    std::printf(" %s=%.21Le", key, v);
}

void digest(const std::string& name, const orv::ReadyModel& model,
            const ss::GeneralizedSwapOptions& o) {
    const ss::GeneralizedSwapResult r = ss::compute_generalized_swap_loop(model, o);
    std::printf("== %s\n", name.c_str());
    print_real("initial", r.initial_energy);
    print_real("best", r.best_energy);
    std::printf(" starts=%d moves=%d no_improvement=%d\n", r.starts_evaluated, r.accepted_moves,
                r.stopped_by_no_improvement ? 1 : 0);
    const ss::CacheStats& c = r.cache_stats;
    std::printf("stats %d %d %d %d %d %d %d %d %d %d %d %d %d\n", c.full_evaluations,
                c.diff_evaluations, c.real_cache_evaluations, c.real_incremental_updates,
                c.point_cache_evaluations, c.point_incremental_updates, c.recip_cache_evaluations,
                c.recip_state_rebuilds, c.recip_incremental_updates, c.recip_fallback_evaluations,
                c.diff_cache_enabled ? 1 : 0, c.real_pair_terms, c.recip_kpoint_terms);
    for (const auto& s : r.starts) {
        std::printf("start %d moves=%d", s.start_index, s.accepted_moves);
        print_real("initial", s.initial_energy);
        print_real("final", s.final_energy);
        std::printf("\n");
    }
    for (const auto& m : r.accepted) {
        std::printf("move %d.%d %llu-%llu %s/%s %s/%s", m.start_index, m.step,
                    static_cast<unsigned long long>(m.site_a),
                    static_cast<unsigned long long>(m.site_b), m.group_a.c_str(), m.group_b.c_str(),
                    m.kind_a_before.c_str(), m.kind_b_before.c_str());
        print_real("denrg", m.denrg);
        print_real("after", m.energy_after);
        std::printf("\n");
    }
    std::printf("best_structure");
    for (const auto& site : r.best_structure.sites) {
        std::printf(" %s:%.21Le", site.kind.c_str(), site.oxidation);
    }
    std::printf("\n");
    for (const auto& line : r.log) {
        std::printf("log %s\n", line.c_str());
    }
}

void digest_table() {
    for (const int side : {2, 4}) {
        const std::int32_t dopants = side == 2 ? 2 : 12;
        const orv::ReadyModel model = rock_salt(side, dopants);
        const std::string size = std::to_string(8 * side * side * side) + " sites";
        for (const std::uint32_t seed : {0u, 7u, 123456u}) {
            ss::GeneralizedSwapOptions o = cation_options();
            o.seed = seed;
            o.number_starts = side == 2 ? 6 : 3;
            digest(size + ", cations, seed " + std::to_string(seed), model, o);
        }
        ss::GeneralizedSwapOptions far = cation_options();
        far.rg_find_factor = 3;
        far.chop_level = 6;
        far.seed = 31;
        far.number_starts = 3;
        far.start_index_offset = 1;
        digest(size + ", cations, factor 3, chop level 6, starts 1 and 2", model, far);
        // Both sublattices, the anions over two explicit groups with their own O charge, every
        // other start only, a few steps each.
        ss::GeneralizedSwapOptions o = cation_options();
        const std::uint64_t n = 8ull * side * side * side;
        ss::SiteGroupRule low{"anion_low", "Cl", {"Cl", "O"}, {}};
        ss::SiteGroupRule high{"anion_high", "Cl", {"Cl", "O"}, {}};
        for (std::uint64_t cell = 0; cell < n / 8; ++cell) {
            for (std::uint64_t k = 4; k < 8; ++k) {
                (cell < n / 16 ? low : high).site_indices.push_back(cell * 8 + k);
            }
        }
        o.site_groups.push_back(low);
        o.site_groups.push_back(high);
        o.site_charges = {{"O", "anion_high", -1.75L}};
        o.seed = 99;
        o.number_starts = 5;
        o.start_index_offset = 1;
        o.start_index_stride = 2;
        o.max_steps_per_start = side == 2 ? 100 : 6;
        digest(size + ", cations and two anion groups, starts 1 and 3", model, o);
    }
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "time";
    if (mode == "digest") {
        digest_table();
        return 0;
    }
    const std::int32_t starts = argc > 2 ? std::atoi(argv[2]) : 3;
    if (mode == "run") { // one call at 512 sites (image-range factor 3 unless told), for a profiler
        ss::GeneralizedSwapOptions o = cation_options();
        o.rg_find_factor = argc > 3 ? std::atoi(argv[3]) : 3;
        o.start_index_offset = argc > 4 ? std::atoi(argv[4]) : 0;
        o.number_starts = o.start_index_offset + starts;
        std::printf("%.3f s\n", time_of(rock_salt(4, 12), o).wall);
        return 0;
    }
    for (const std::int32_t rg : {1, 3}) {
        time_size(2, 2, rg, starts);
        time_size(4, 12, rg, starts);
    }
    return 0;
}
