// Searches, guides and readers on several threads at once give exactly what each gives alone:
// no call shares state with another. The ThreadSanitizer stage runs this file.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <latch>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "guide/guide.hpp"
#include "readers/add_sites_monte_carlo_file.hpp"
#include "readers/normalize.hpp"
#include "readers/wyc.hpp"
#include "search/add_sites/add_sites_monte_carlo.hpp"
#include "search/driver/solve.hpp"
#include "search/swap_loops/generalized_swap_loop.hpp"
#include "search/swap_loops/swap_loop.hpp"
#include "tests/cpp/fixtures.hpp"
#include "tests/cpp/generalized_swap_fixtures.hpp"
#include "tests/cpp/reader_fixtures.hpp"
#include "tests/cpp/solve_fixtures.hpp"

namespace {

using orv::Real;
using orv::StructureModel;
namespace ss = orv::solve_steps;

// Every number written in full, so that two runs compare bit for bit.
using Fingerprint = std::vector<std::string>;

// Prints 21 significant digits, what a 64-bit mantissa needs for two different values to give two
// different texts. Comparing text also tells -0 from 0, which == would not. Sign, digits, point
// and exponent together stay well under 64 characters.
std::string full(Real v) {
    char text[64];
    std::snprintf(text, sizeof text, "%.21Lg", v);
    return text;
}

// Appends the title, one line per lattice vector and one line per site, in stored order, so a run
// that finds the same sites in another order counts as different.
void add_structure(Fingerprint& f, const StructureModel& s) {
    f.push_back(s.title);
    for (const auto* v : {&s.lattice.a, &s.lattice.b, &s.lattice.c}) {
        f.push_back(full((*v)[0]) + " " + full((*v)[1]) + " " + full((*v)[2]));
    }
    for (const auto& site : s.sites) {
        f.push_back(site.kind + " " + full(site.x) + " " + full(site.y) + " " + full(site.z) + " " +
                    full(site.oxidation));
    }
}

void add_lines(Fingerprint& f, const std::vector<std::string>& lines) {
    f.insert(f.end(), lines.begin(), lines.end());
}

const std::string kExample = std::string(ORV_TEST_DATA_DIR) + "/../../examples/nacl_mg_o/";

// The example job read from its files and guided into its ready model.
Fingerprint guide_example() {
    // Reads the files anew on each call, unlike example_ready(), so that parallel calls also
    // overlap in the parser and the guide.
    const orv::GuideInput input =
        orv::adapter::parse_guider_text_to_guide_input(kExample + "guider.txt", "");
    const orv::GuideResult r = orv::guide(input);
    Fingerprint f;
    add_lines(f, r.messages);
    for (const auto& atom : r.ready.atoms) {
        f.push_back(atom.kind + " " + full(atom.x) + " " + full(atom.y) + " " + full(atom.z) + " " +
                    full(atom.oxidation));
    }
    f.push_back(std::to_string(r.rg_find_factor));
    return f;
}

Fingerprint read_files() {
    Fingerprint f;
    for (const char* name : {"wyc/two_ops_one_line.wyc", "wyc/two_ops_many_lines.wyc"}) {
        for (const auto& op :
             orv::adapter::parse_wyc_file_to_symmetry_model(orv_test::data_path(name), 225)
                 .wyc_operations) {
            for (const auto& row : op.m) {
                f.push_back(full(row[0]) + full(row[1]) + full(row[2]) + full(row[3]));
            }
        }
    }
    const auto spec = orv::adapter::parse_add_sites_monte_carlo_spec(
        orv_test::data_path("add_sites_monte_carlo/two_kinds.txt"));
    for (const auto& kind : spec.spec.added_kinds) {
        f.push_back(kind.kind + " " + std::to_string(kind.n_added) + " " + full(kind.oxidation));
    }
    return f;
}

// The example's ready model: 64 sites, two Mg on Na sites and two O on Cl sites.
const orv::ReadyModel& example_ready() {
    // The first caller builds the model and the language makes any other wait for it; after that
    // it is only read. Both tests run each job alone before they start threads, so the threads
    // find it ready.
    static const orv::ReadyModel ready =
        orv::guide(orv::adapter::parse_guider_text_to_guide_input(kExample + "guider.txt", ""))
            .ready;
    return ready;
}

// The example's first window at its default size (32 x 496 arrangements) and the closing swap
// stage.
Fingerprint solve_example() {
    orv::SolveInput in;
    in.ready = example_ready();
    const orv::SolveResult r = orv::solve(in);
    Fingerprint f{full(r.global_e_min), full(r.global_e_max), std::to_string(r.global_count_total),
                  full(r.best.energy),  r.best.label,         full(r.worst.energy),
                  r.worst.label};
    add_structure(f, r.best.structure);
    add_lines(f, r.messages);
    return f;
}

Fingerprint swap_loop() {
    ss::SwapLoopOptions options;
    options.max_swap = 0;
    options.rg_find_factor = example_ready().rg_find_factor;
    const ss::SwapLoopResult r = ss::compute_swap_loop(example_ready(), options);
    Fingerprint f{full(r.initial_total_energy), full(r.final_total_energy),
                  std::to_string(r.swap_count)};
    add_structure(f, r.final_structure);
    add_lines(f, r.log);
    return f;
}

Fingerprint generalized_swap_loop() {
    ss::GeneralizedSwapOptions options = gswap_fixtures::charged_options();
    options.number_starts = 3;
    // A fixed seed makes the random choices repeat; without it two runs could not be compared.
    options.seed = 11;
    options.rg_find_factor = example_ready().rg_find_factor;
    const ss::GeneralizedSwapResult r = ss::compute_generalized_swap_loop(example_ready(), options);
    Fingerprint f{full(r.initial_energy), full(r.best_energy), std::to_string(r.accepted_moves)};
    add_structure(f, r.best_structure);
    add_lines(f, r.log);
    return f;
}

// One Li+ into the tetrahedral holes of rock salt, 2.0 to 2.5 A from a Cl-.
Fingerprint add_sites() {
    ss::AddSitesMonteCarloSpec spec;
    spec.add_meshes = {0.25L, 0.25L, 0.25L};
    spec.n_monte_carlo = 40;
    spec.added_kinds = {{"Li", 1, 1, {{"Cl", 0, 2.0L, 2.5L}}}};
    ss::AddSitesMonteCarloOptions options;
    options.random_seed = 3;
    const ss::AddSitesMonteCarloResult r =
        ss::run_add_sites_monte_carlo(orv_test::rock_salt_structure(), spec, options);
    // The outcome goes into the fingerprint, so a run that fails only beside others shows as a
    // difference.
    Fingerprint f{r.success ? "success" : "failure", full(r.best_energy)};
    add_structure(f, r.best_structure);
    add_lines(f, r.log);
    return f;
}

struct Job {
    std::string name;
    // Several threads call this through one shared Job, so a function stored here must not change
    // unguarded state.
    std::function<Fingerprint()> run;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Job;
// without it a failure would print the object's raw bytes.
void PrintTo(const Job& job, std::ostream* os) {
    *os << job.name;
}

const std::vector<Job>& jobs() {
    static const std::vector<Job> all = {
        {"Guide", guide_example},
        {"Readers", read_files},
        {"Solve", solve_example},
        {"SwapLoop", swap_loop},
        {"GeneralizedSwapLoop", generalized_swap_loop},
        {"AddSitesMonteCarlo", add_sites},
    };
    return all;
}

// Starts every call at once and hands back what each returned, or rethrows what one threw.
std::vector<Fingerprint> run_together(const std::vector<const Job*>& calls) {
    // Both vectors get their full size before a thread starts and never grow, so each thread
    // writes to its own element and needs no lock.
    std::vector<Fingerprint> results(calls.size());
    std::vector<std::exception_ptr> errors(calls.size());
    // One count per thread: the last to arrive releases the rest, so the time taken to create
    // threads does not spread the calls apart. A larger count would leave them all waiting
    // forever.
    std::latch start(static_cast<std::ptrdiff_t>(calls.size()));
    std::vector<std::thread> threads;
    for (std::size_t k = 0; k < calls.size(); ++k) {
        // k is copied because the loop goes on changing it; the rest is taken by reference and
        // outlives the threads, which are joined below.
        threads.emplace_back([&, k] {
            start.arrive_and_wait();
            // An exception that left the thread's function would end the whole program, so it is
            // kept for the caller.
            try {
                results[k] = calls[k]->run();
            } catch (...) {
                errors[k] = std::current_exception();
            }
        });
    }
    // Every thread is joined before anything is rethrown: destroying a joinable thread ends the
    // program, and the joins make the threads' writes visible here.
    for (auto& t : threads) {
        t.join();
    }
    // With several failures, the one with the lowest index is rethrown.
    for (const auto& e : errors) {
        if (e) {
            std::rethrow_exception(e);
        }
    }
    return results;
}

class ConcurrentCalls : public ::testing::TestWithParam<Job> {};

TEST_P(ConcurrentCalls, FourAtOnceEachEqualALoneCall) {
    const Fingerprint alone = GetParam().run();
    // Two empty fingerprints would compare equal and prove nothing.
    ASSERT_FALSE(alone.empty());
    const std::vector<const Job*> calls(4, &GetParam());
    for (const Fingerprint& f : run_together(calls)) {
        EXPECT_EQ(f, alone);
    }
}

INSTANTIATE_TEST_SUITE_P(Jobs, ConcurrentCalls, ::testing::ValuesIn(jobs()), orv_test::ByName{});

// The parameterised suite registers as Jobs/ConcurrentCalls, so this plain test can use the bare
// name without mixing two fixture classes in one suite.
TEST(ConcurrentCalls, EveryKindTwiceAtOnceEachEqualsALoneCall) {
    std::vector<Fingerprint> alone;
    std::vector<const Job*> calls;
    for (const Job& job : jobs()) {
        alone.push_back(job.run());
        calls.push_back(&job);
        calls.push_back(&job);
    }
    const std::vector<Fingerprint> together = run_together(calls);
    for (std::size_t k = 0; k < together.size(); ++k) {
        // Each job was queued twice in a row, so calls 0 and 1 belong to alone[0] and, with six
        // jobs, calls 10 and 11 to alone[5].
        EXPECT_EQ(together[k], alone[k / 2]) << calls[k]->name;
    }
}

} // namespace
