// Arrangements per second of the exhaustive search of the bundled example job (rock salt 2x2x2,
// 64 sites, image-range factor 3) with K Mg2+ on the Na+ sites and K O2- on the Cl- sites, on
// one core, with enumeration_save_memory and without the swap stage; K = 2 by default (246,016
// arrangements), K = 3 is the 24.6 million of the proven-minimum job. Also prints the search's
// extremes, labels and statistics in full precision, so that two builds can be compared bit for
// bit. `big` stands for the 512-site job instead: rock salt 4x4x4 with 2 Mg2+ and 1 O2- (8.36
// million arrangements). `K/W` walks the first W primary candidates of the K + K job only, as one
// window: a slice of a job too long to walk whole (4/16 is 575,360 of the 1.29 billion of 4 + 4).
// Usage: bench_walk [K | K/W | big ...]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "bench/bench_models.hpp"
#include "search/driver/solve.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// On a loaded machine the process gets a share of a core: its own time tells the rate.
double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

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
    struct Job {
        std::int32_t k = 2;
        std::int32_t window = 0; // 0: the whole job
    };
    std::vector<Job> jobs;
    for (int a = 1; a < argc; ++a) {
        const std::string arg = argv[a];
        const std::size_t slash = arg.find('/');
        if (arg == "big") {
            jobs.push_back({-1, 0});
        } else if (slash != std::string::npos) {
            jobs.push_back({std::atoi(arg.substr(0, slash).c_str()),
                            std::atoi(arg.substr(slash + 1).c_str())});
        } else {
            jobs.push_back({std::atoi(arg.c_str()), 0});
        }
    }
    if (jobs.empty()) {
        jobs.push_back({});
    }
    for (const Job& job : jobs) {
        const std::int32_t k = job.k;
        orv::SolveInput input;
        input.ready = k < 0 ? big_job() : example_job(k);
        input.options.enumeration_exhaust_all = job.window == 0;
        input.options.enumeration_save_memory = true;
        input.options.swap_loop_enabled = false;
        input.options.local_enumeration_limit = job.window == 0 ? 256 : job.window;
        input.options.local_enumeration_max_chunks = 1;
        const auto start = Clock::now();
        const double cpu_start = cpu_seconds();
        const orv::SolveResult r = orv::solve(input);
        const double t = std::chrono::duration<double>(Clock::now() - start).count();
        const double cpu = cpu_seconds() - cpu_start;
        const orv::EnergyTableStats& s = r.energy_table;
        std::printf("{\"k\": %d, \"window\": %d, \"arrangements\": %llu, \"solve_s\": %.3f, "
                    "\"arrangements_per_s\": %.0f, \"cpu_s\": %.3f, \"arrangements_per_cpu_s\": "
                    "%.0f, \"e_min\": \"%.21Le\", \"e_max\": \"%.21Le\", "
                    "\"best\": \"%s\", \"worst\": \"%s\", \"sum_e\": \"%.21Le\", "
                    "\"sum_e2\": \"%.21Le\", \"count\": %llu, \"best_kinds\": \"%016llx\", "
                    "\"worst_kinds\": \"%016llx\"}\n",
                    k, job.window, static_cast<unsigned long long>(r.global_count_total), t,
                    static_cast<double>(r.global_count_total) / t, cpu,
                    static_cast<double>(r.global_count_total) / cpu, r.global_e_min, r.global_e_max,
                    r.best.label.c_str(), r.worst.label.c_str(), s.sum_e, s.sum_e2,
                    static_cast<unsigned long long>(s.count), kinds_hash(r.best.structure),
                    kinds_hash(r.worst.structure));
    }
    return 0;
}
