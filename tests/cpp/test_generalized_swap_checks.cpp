#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "model/conversions.hpp"
#include "search/swap_loops/generalized_swap_loop.hpp"
#include "tests/cpp/swap_loop_fixtures.hpp"

// The generalised swap loop checked from outside: every start begins where the same start run
// alone begins, its moves are replayed on plain structures, every energy is re-priced by full
// Ewald sums, and small runs are compared with a brute-force minimum and with runs split over
// start offsets.

namespace {

using orv::ReadyModel;
using orv::Real;
using orv::StructureModel;
using swap_fixtures::full_total;
namespace ss = orv::solve_steps;

// Cached energies against full sums, and a start's closing sum against its cached beginning.
constexpr Real kTol = 1e-9L;

// What the test knows of a run's groups and charges, taken from the options it built.
struct RunSetup {
    ReadyModel model;
    ss::GeneralizedSwapOptions options;
    std::vector<std::string> groups; // expected group of every canonical site
};

// The groups' rules and charge tables re-read on the test side (later entries win).
struct Rules {
    std::map<std::string, std::set<std::string>> allowed;
    std::map<std::string, Real> by_kind;
    std::map<std::string, Real> by_site; // "kind@group"
    std::vector<std::string> groups;

    explicit Rules(const RunSetup& setup) : groups(setup.groups) {
        for (const auto& rule : setup.options.site_groups) {
            for (const auto& kind : rule.allowed) {
                if (!kind.empty()) {
                    allowed[rule.name].insert(kind);
                }
            }
        }
        for (const auto& e : setup.options.element_charges) {
            by_kind[e.kind] = e.oxidation;
        }
        for (const auto& e : setup.options.site_charges) {
            by_site[e.kind + "@" + e.site_group] = e.oxidation;
        }
    }

    Real charge(const std::string& kind, const std::string& group, Real own) const {
        if (auto it = by_site.find(kind + "@" + group); it != by_site.end()) {
            return it->second;
        }
        if (auto it = by_kind.find(kind); it != by_kind.end()) {
            return it->second;
        }
        return own;
    }

    bool admits(const std::string& group, const std::string& kind) const {
        return allowed.at(group).count(kind) == 1;
    }

    bool can_swap(const StructureModel& s, std::uint64_t a, std::uint64_t b) const {
        const std::string& ka = s.sites[a].kind;
        const std::string& kb = s.sites[b].kind;
        return a != b && !groups[a].empty() && !groups[b].empty() && ka != kb &&
               admits(groups[a], kb) && admits(groups[b], ka);
    }

    void exchange(StructureModel& s, std::uint64_t a, std::uint64_t b) const {
        std::swap(s.sites[a].kind, s.sites[b].kind);
        for (std::uint64_t i : {a, b}) {
            auto& site = s.sites[i];
            site.oxidation = charge(site.kind, groups[i], site.oxidation);
        }
    }

    StructureModel prepared(const ReadyModel& model) const {
        StructureModel s = ss::materialize_canonical_structure(model);
        for (std::size_t i = 0; i < s.sites.size(); ++i) {
            s.sites[i].oxidation = charge(s.sites[i].kind, groups[i], s.sites[i].oxidation);
        }
        return s;
    }
};

// Where a start begins its local search, as the loop reports it for that start run alone and
// allowed no exchange: the start's seed comes from the seed option and its index only, so the
// same start inside a longer call must begin there too.
StructureModel start_alone(const RunSetup& setup, std::int32_t start) {
    ss::GeneralizedSwapOptions o = setup.options;
    o.number_starts = start + 1;
    o.start_index_offset = start;
    o.start_index_stride = 1;
    o.max_steps_per_start = 0;
    const ss::GeneralizedSwapResult r = ss::compute_generalized_swap_loop(setup.model, o);
    EXPECT_EQ(r.starts.size(), 1u);
    EXPECT_EQ(r.accepted_moves, 0);
    return r.best_structure;
}

// A shuffle only exchanges the kinds of two grouped sites that admit each other's kind, each
// taking its new kind's charge in its own group: the grouped sites keep their kinds between
// them, sites outside the groups and all positions stay as prepared.
void expect_shuffle_of(const Rules& rules, const StructureModel& prepared,
                       const StructureModel& s) {
    ASSERT_EQ(s.sites.size(), prepared.sites.size());
    std::multiset<std::string> before, after;
    for (std::size_t i = 0; i < s.sites.size(); ++i) {
        const auto& site = s.sites[i];
        const auto& was = prepared.sites[i];
        const std::string& group = rules.groups[i];
        EXPECT_EQ(site.x, was.x) << "site " << i;
        EXPECT_EQ(site.y, was.y) << "site " << i;
        EXPECT_EQ(site.z, was.z) << "site " << i;
        if (group.empty()) {
            EXPECT_EQ(site.kind, was.kind) << "site " << i;
            EXPECT_EQ(site.oxidation, was.oxidation) << "site " << i;
            continue;
        }
        EXPECT_TRUE(rules.admits(group, site.kind)) << "site " << i;
        EXPECT_EQ(site.oxidation, rules.charge(site.kind, group, was.oxidation)) << "site " << i;
        before.insert(was.kind);
        after.insert(site.kind);
    }
    EXPECT_EQ(after, before);
}

// A finished local search leaves no admissible exchange that lowers the full sum.
void expect_local_minimum(const Rules& rules, const StructureModel& s) {
    const Real e = full_total(s);
    for (std::uint64_t a = 0; a < s.sites.size(); ++a) {
        for (std::uint64_t b = a + 1; b < s.sites.size(); ++b) {
            if (rules.can_swap(s, a, b)) {
                StructureModel t = s;
                rules.exchange(t, a, b);
                EXPECT_GE(full_total(t) - e, -kTol) << "sites " << a << " and " << b;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Fixtures: 16 perturbed rock-salt sites (no two exchanges tied by symmetry), 2 Mg and 2 K
// among the 8 cations, 2 O among the 8 anions after the canonical fill.

ss::SiteGroupRule rule(const char* name, const char* source, std::vector<std::string> allowed,
                       std::vector<std::uint64_t> sites = {}) {
    return {name, source, std::move(allowed), std::move(sites)};
}

ss::GeneralizedSwapOptions base_options() {
    ss::GeneralizedSwapOptions o;
    o.number_starts = 6;
    o.random_shuffle_steps = 24;
    o.seed = 2024;
    return o;
}

// One group per sublattice, found through the recipes' pools; charges per kind only.
RunSetup sublattice_groups() {
    RunSetup s{swap_fixtures::perturbed_ready(11), base_options(), {}};
    s.options.site_groups = {rule("cat", "Na", {"Na", "Mg", "", "K"}),
                             rule("an", "Cl", {"Cl", "O"})};
    s.options.element_charges = {{"Na", 1}, {"Mg", 2}, {"K", 1}, {"Cl", -1}, {"O", -2}};
    const auto canonical = ss::materialize_canonical_structure_with_pools(s.model);
    s.groups.assign(canonical.structure.sites.size(), "");
    for (auto i : canonical.pools[0]) {
        s.groups[i] = "cat";
    }
    for (auto i : canonical.pools[1]) {
        s.groups[i] = "an";
    }
    return s;
}

// The cations split by cell into two explicit groups, one cation left out; the second cell's
// kinds carry a quarter charge more, the anions take it back so the cell stays neutral and
// every exchange keeps the total charge. Earlier duplicate entries are overridden.
RunSetup split_cation_groups() {
    RunSetup s{swap_fixtures::perturbed_ready(5), base_options(), {}};
    const auto canonical = ss::materialize_canonical_structure_with_pools(s.model);
    std::vector<std::uint64_t> first, second;
    for (auto i : canonical.pools[0]) {
        (canonical.structure.sites[i].x < 0.45L ? first : second).push_back(i);
    }
    EXPECT_EQ(first.size(), 4u);
    EXPECT_EQ(second.size(), 4u);
    const std::uint64_t left_out = second.back();
    second.pop_back();
    s.options.site_groups = {rule("c0", "Na", {"Na", "Mg", "K"}, first),
                             rule("c1", "Na", {"Na", "Mg", "K"}, second),
                             rule("a", "Cl", {"Cl", "O"})};
    s.options.element_charges = {{"Mg", 5}, {"Na", 1}, {"Mg", 2}, {"K", 1}};
    s.options.site_charges = {{"Na", "c1", 7},    {"Na", "c1", 1.25L},    {"Mg", "c1", 2.25L},
                              {"K", "c1", 1.25L}, {"Cl", "a", -1.09375L}, {"O", "a", -2.09375L}};
    s.groups.assign(canonical.structure.sites.size(), "");
    for (auto i : first) {
        s.groups[i] = "c0";
    }
    for (auto i : second) {
        s.groups[i] = "c1";
    }
    for (auto i : canonical.pools[1]) {
        s.groups[i] = "a";
    }
    EXPECT_EQ(canonical.structure.sites[left_out].kind, "Na");
    return s;
}

struct SetupCase {
    std::string name;
    RunSetup (*make)();
};

const SetupCase kSetups[] = {{"sublattice_groups", sublattice_groups},
                             {"split_cation_groups", split_cation_groups}};

// ---------------------------------------------------------------------------------------------

class ReplayedRun : public ::testing::TestWithParam<SetupCase> {};

TEST_P(ReplayedRun, EveryEnergyMatchesFullEwaldSumsOfTheReplayedArrangements) {
    const RunSetup setup = GetParam().make();
    const Rules rules(setup);
    const auto& o = setup.options;
    const ss::GeneralizedSwapResult r = ss::compute_generalized_swap_loop(setup.model, o);

    EXPECT_EQ(r.group_by_site, setup.groups);
    const StructureModel prepared = rules.prepared(setup.model);
    EXPECT_NEAR(r.initial_energy, full_total(prepared), kTol);
    ASSERT_EQ(r.starts_evaluated, o.number_starts);
    ASSERT_EQ(r.starts.size(), static_cast<std::size_t>(o.number_starts));
    ASSERT_GT(r.accepted_moves, 0) << "the fixture must leave room to improve";
    EXPECT_EQ(r.accepted.size(), static_cast<std::size_t>(r.accepted_moves));
    EXPECT_FALSE(r.stopped_by_no_improvement);

    std::size_t next_move = 0;
    Real best = std::numeric_limits<Real>::infinity();
    StructureModel best_arrangement;
    for (std::size_t k = 0; k < r.starts.size(); ++k) {
        const ss::StartRecord& start = r.starts[k];
        SCOPED_TRACE("start " + std::to_string(start.start_index));
        ASSERT_EQ(start.start_index, static_cast<std::int32_t>(k));
        StructureModel s = start_alone(setup, start.start_index);
        if (start.start_index == 0) {
            swap_fixtures::expect_same_sites(s, prepared);
        } else {
            expect_shuffle_of(rules, prepared, s);
            const auto same_kind = [](const auto& x, const auto& y) { return x.kind == y.kind; };
            EXPECT_FALSE(std::equal(s.sites.begin(), s.sites.end(), prepared.sites.begin(),
                                    prepared.sites.end(), same_kind))
                << "the fixture must let every shuffled start move away from the prepared one";
        }
        Real before = full_total(s);
        EXPECT_NEAR(start.initial_energy, before, kTol);

        Real running = start.initial_energy;
        std::int32_t step = 0;
        for (; next_move < r.accepted.size() &&
               r.accepted[next_move].start_index == start.start_index;
             ++next_move) {
            const ss::AcceptedMove& m = r.accepted[next_move];
            SCOPED_TRACE("step " + std::to_string(m.step));
            EXPECT_EQ(m.step, ++step);
            ASSERT_LT(m.site_a, m.site_b);
            ASSERT_LT(m.site_b, s.sites.size());
            EXPECT_EQ(m.group_a, setup.groups[m.site_a]);
            EXPECT_EQ(m.group_b, setup.groups[m.site_b]);
            EXPECT_EQ(m.kind_a_before, s.sites[m.site_a].kind);
            EXPECT_EQ(m.kind_b_before, s.sites[m.site_b].kind);
            EXPECT_TRUE(rules.can_swap(s, m.site_a, m.site_b));
            rules.exchange(s, m.site_a, m.site_b);
            const Real after = full_total(s);
            EXPECT_NEAR(m.denrg, after - before, kTol);
            EXPECT_LT(m.denrg, -o.improvement_tol);
            EXPECT_EQ(m.energy_after, running + m.denrg);
            EXPECT_NEAR(m.energy_after, after, kTol);
            running = m.energy_after;
            before = after;
        }
        EXPECT_EQ(start.accepted_moves, step);
        EXPECT_NEAR(start.final_energy, before, kTol);
        EXPECT_LE(start.final_energy, start.initial_energy + kTol);
        if (step < o.max_steps_per_start) {
            expect_local_minimum(rules, s);
        }
        if (start.final_energy < best) {
            best = start.final_energy;
            best_arrangement = s;
        }
    }
    EXPECT_EQ(next_move, r.accepted.size()) << "moves of unknown starts or out of run order";

    EXPECT_EQ(r.best_energy, best);
    EXPECT_NEAR(r.best_energy, full_total(r.best_structure), kTol);
    swap_fixtures::expect_same_sites(r.best_structure, best_arrangement);
}

INSTANTIATE_TEST_SUITE_P(Setups, ReplayedRun, ::testing::ValuesIn(kSetups), orv_test::ByName{});

// ---------------------------------------------------------------------------------------------
// Start indices split over offsets with a common stride give the records of one plain run.

struct SplitCase {
    std::string name;
    RunSetup (*make)();
    std::int32_t stride;
    std::int32_t starts;
};

class SplitRuns : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitRuns, OffsetsWithACommonStrideReproduceOneRunBitForBit) {
    const SplitCase& c = GetParam();
    RunSetup setup = c.make();
    setup.options.number_starts = c.starts;
    const ss::GeneralizedSwapResult whole =
        ss::compute_generalized_swap_loop(setup.model, setup.options);
    ASSERT_EQ(whole.starts.size(), static_cast<std::size_t>(c.starts));

    std::vector<ss::StartRecord> starts;
    std::vector<ss::AcceptedMove> moves;
    Real best = std::numeric_limits<Real>::infinity();
    for (std::int32_t offset = 0; offset < c.stride; ++offset) {
        ss::GeneralizedSwapOptions o = setup.options;
        o.start_index_offset = offset;
        o.start_index_stride = c.stride;
        const ss::GeneralizedSwapResult part = ss::compute_generalized_swap_loop(setup.model, o);
        for (std::size_t k = 0; k < part.starts.size(); ++k) {
            EXPECT_EQ(part.starts[k].start_index, offset + static_cast<std::int32_t>(k) * c.stride);
        }
        starts.insert(starts.end(), part.starts.begin(), part.starts.end());
        moves.insert(moves.end(), part.accepted.begin(), part.accepted.end());
        best = std::min(best, part.best_energy);
    }
    const auto by_start = [](const auto& x, const auto& y) {
        return x.start_index < y.start_index;
    };
    std::sort(starts.begin(), starts.end(), by_start);
    std::stable_sort(moves.begin(), moves.end(), by_start);

    ASSERT_EQ(starts.size(), whole.starts.size());
    for (std::size_t k = 0; k < starts.size(); ++k) {
        SCOPED_TRACE("start " + std::to_string(whole.starts[k].start_index));
        EXPECT_EQ(starts[k].start_index, whole.starts[k].start_index);
        EXPECT_EQ(starts[k].initial_energy, whole.starts[k].initial_energy);
        EXPECT_EQ(starts[k].final_energy, whole.starts[k].final_energy);
        EXPECT_EQ(starts[k].accepted_moves, whole.starts[k].accepted_moves);
    }
    ASSERT_EQ(moves.size(), whole.accepted.size());
    for (std::size_t k = 0; k < moves.size(); ++k) {
        const ss::AcceptedMove& got = moves[k];
        const ss::AcceptedMove& want = whole.accepted[k];
        SCOPED_TRACE("move " + std::to_string(k));
        EXPECT_EQ(got.start_index, want.start_index);
        EXPECT_EQ(got.step, want.step);
        EXPECT_EQ(got.site_a, want.site_a);
        EXPECT_EQ(got.site_b, want.site_b);
        EXPECT_EQ(got.denrg, want.denrg);
        EXPECT_EQ(got.energy_after, want.energy_after);
    }
    EXPECT_EQ(best, whole.best_energy);
}

INSTANTIATE_TEST_SUITE_P(Strides, SplitRuns,
                         ::testing::Values(SplitCase{"two_offsets", sublattice_groups, 2, 6},
                                           SplitCase{"three_offsets_uneven", split_cation_groups, 3,
                                                     7}),
                         orv_test::ByName{});

// ---------------------------------------------------------------------------------------------
// Eight grouped cations, two of them Mg: every arrangement priced by a full sum gives the true
// minimum, which enough starts must reach and none may undercut.

ReadyModel two_magnesium_model(std::uint32_t seed) {
    ReadyModel m = swap_fixtures::perturbed_ready(seed);
    m.recipes = {swap_fixtures::recipe("Na", 1, {{"Mg", 2, 2}})};
    // Anions stay out of every group and keep this charge, which makes the cell neutral.
    for (auto& atom : m.atoms) {
        if (atom.kind == "Cl") {
            atom.oxidation = -1.25L;
        }
    }
    return m;
}

class BruteForceMinimum : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(BruteForceMinimum, EnoughStartsReachTheLowestOfAllArrangements) {
    const ReadyModel model = two_magnesium_model(GetParam());
    const auto canonical = ss::materialize_canonical_structure_with_pools(model);
    const auto& pool = canonical.pools.at(0);
    ASSERT_EQ(pool.size(), 8u);

    Real lowest = std::numeric_limits<Real>::infinity();
    Real highest = -lowest;
    for (std::size_t p = 0; p < pool.size(); ++p) {
        for (std::size_t q = p + 1; q < pool.size(); ++q) {
            StructureModel s = canonical.structure;
            for (auto i : pool) {
                const bool mg = i == pool[p] || i == pool[q];
                s.sites[i].kind = mg ? "Mg" : "Na";
                s.sites[i].oxidation = mg ? 2 : 1;
            }
            const Real e = full_total(s);
            lowest = std::min(lowest, e);
            highest = std::max(highest, e);
        }
    }
    ASSERT_GT(highest - lowest, 1e-3L) << "the arrangements must differ in energy";

    RunSetup setup{model, {}, std::vector<std::string>(canonical.structure.sites.size())};
    for (auto i : pool) {
        setup.groups[i] = "cat";
    }
    ss::GeneralizedSwapOptions& o = setup.options;
    o.number_starts = 12;
    o.random_shuffle_steps = 8;
    o.seed = 77;
    o.site_groups = {rule("cat", "Na", {"Na", "Mg"})};
    o.element_charges = {{"Na", 1}, {"Mg", 2}};
    const ss::GeneralizedSwapResult r = ss::compute_generalized_swap_loop(model, o);
    EXPECT_EQ(r.group_by_site, setup.groups);

    EXPECT_NEAR(r.best_energy, lowest, kTol);
    EXPECT_NEAR(full_total(r.best_structure), lowest, kTol);
    expect_local_minimum(Rules(setup), r.best_structure);
    for (const auto& start : r.starts) {
        EXPECT_GE(start.final_energy, lowest - kTol) << "start " << start.start_index;
    }
}

INSTANTIATE_TEST_SUITE_P(PerturbedCells, BruteForceMinimum, ::testing::Values(3u, 8u, 21u));

} // namespace
