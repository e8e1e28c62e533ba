// Arrangements per second of the exhaustive search of the bundled example job (rock salt 2x2x2,
// 64 sites, image-range factor 3) with K Mg2+ on the Na+ sites and K O2- on the Cl- sites, on
// one core, with enumeration_save_memory and without the swap stage; K = 2 by default (246,016
// arrangements), K = 3 is the 24.6 million of the proven-minimum job. Also prints the search's
// extremes, labels and statistics in full precision, so that two builds can be compared bit for
// bit. `big` stands for the 512-site job instead: rock salt 4x4x4 with 2 Mg2+ and 1 O2- (8.36
// million arrangements). Usage: bench_walk [K | big ...]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_models.hpp"
#include "search/driver/solve.hpp"

namespace {

using Clock = std::chrono::steady_clock;

orv::ReadyModel example_job(std::int32_t k) {
    orv::ReadyModel m = orv_bench::rock_salt_cell();
    m.supercell_expansion = {2, 2, 2};
    m.output_prefix = "NaCl_Mg_O";
    m.rg_find_factor = 3;
    m.recipes.push_back({"Na", 1, 32, 1, {{"Mg", 2, k}}});
    m.recipes.push_back({"Cl", -1, 32, 1, {{"O", -2, k}}});
    return m;
}

orv::ReadyModel big_job() {
    orv::ReadyModel m = orv_bench::rock_salt_cell();
    m.supercell_expansion = {4, 4, 4};
    m.output_prefix = "NaCl_Mg_O";
    m.rg_find_factor = 3;
    m.recipes.push_back({"Na", 1, 256, 1, {{"Mg", 2, 2}}});
    m.recipes.push_back({"Cl", -1, 256, 1, {{"O", -2, 1}}});
    return m;
}

// FNV-1a over the kinds of the structure's sites: tells two kept arrangements apart.
unsigned long long kinds_hash(const orv::StructureModel& structure) {
    unsigned long long h = 1469598103934665603ULL;
    for (const auto& site : structure.sites) {
        for (const char c : site.kind) {
            h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
        }
        h = (h ^ 0xffu) * 1099511628211ULL;
    }
    return h;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::int32_t> counts;
    for (int a = 1; a < argc; ++a) {
        const std::string arg = argv[a];
        counts.push_back(arg == "big" ? -1 : static_cast<std::int32_t>(std::atoi(argv[a])));
    }
    if (counts.empty()) {
        counts.push_back(2);
    }
    for (const std::int32_t k : counts) {
        orv::SolveInput input;
        input.ready = k < 0 ? big_job() : example_job(k);
        input.options.enumeration_exhaust_all = true;
        input.options.enumeration_save_memory = true;
        input.options.swap_loop_enabled = false;
        input.options.local_enumeration_limit = 256;
        const auto start = Clock::now();
        const orv::SolveResult r = orv::solve(input);
        const double t = std::chrono::duration<double>(Clock::now() - start).count();
        const orv::EnergyTableStats& s = r.energy_table;
        std::printf("{\"k\": %d, \"arrangements\": %llu, \"solve_s\": %.3f, "
                    "\"arrangements_per_s\": %.0f, \"e_min\": \"%.21Le\", \"e_max\": \"%.21Le\", "
                    "\"best\": \"%s\", \"worst\": \"%s\", \"sum_e\": \"%.21Le\", "
                    "\"sum_e2\": \"%.21Le\", \"count\": %llu, \"best_kinds\": \"%016llx\", "
                    "\"worst_kinds\": \"%016llx\"}\n",
                    k, static_cast<unsigned long long>(r.global_count_total), t,
                    static_cast<double>(r.global_count_total) / t, r.global_e_min, r.global_e_max,
                    r.best.label.c_str(), r.worst.label.c_str(), s.sum_e, s.sum_e2,
                    static_cast<unsigned long long>(s.count), kinds_hash(r.best.structure),
                    kinds_hash(r.worst.structure));
    }
    return 0;
}
