/*
 * Checks how the generalised swap loop prepares a run and picks its starts, using small tables of
 * parameterised cases. Most cases run on one 16-site arrangement, and the settings decide how much
 * of the loop is seen. A start offset at or past the number of starts leaves only the preparation,
 * so the result shows groups, charges and the prepared structure. Zero steps per start lets the
 * shuffle run but no local search, so the best structure is where the start begins. The shuffles
 * are compared with a second implementation written out here, which must consume random numbers in
 * exactly the loop's order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/conversions.hpp"
#include "search/swap_loops/generalized_swap_loop.hpp"
#include "tests/cpp/generalized_swap_fixtures.hpp"

namespace {

using orv::ReadyModel;
using orv::Real;
using orv::StructureModel;
using orv::solve_steps::GeneralizedSwapOptions;
using orv::solve_steps::GeneralizedSwapResult;
using orv::solve_steps::SiteGroupRule;
using swap_fixtures::full_total;
using namespace gswap_fixtures;
namespace ss = orv::solve_steps;

// Expected both for an empty rule list and for a list in which every rule is ignored.
const char* const kEmptyMessage = "compute_generalized_swap_loop: site_groups must not be empty";

// ---------------------------------------------------------------------------------------------
// Rule failures, in the order the preparation meets them.

struct RuleFailure {
    std::string name;
    std::vector<SiteGroupRule> rules;
    // Compared as a whole string, so the backticks, the site numbers and the order of the words
    // all belong to the expectation.
    std::string message;
};

class GeneralizedSwapRuleFailure : public ::testing::TestWithParam<RuleFailure> {};

// The probe counts calls of the cancel callback. A count of zero shows that the rules are rejected
// before the loop first asks whether to go on.
TEST_P(GeneralizedSwapRuleFailure, FailsBeforeAnyStart) {
    GeneralizedSwapOptions o = charged_options();
    o.site_groups = GetParam().rules;
    CallProbe probe;
    o.cancel_callback = probe.callback();
    try {
        ss::compute_generalized_swap_loop(clustered_ready(), o);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), GetParam().message);
    }
    EXPECT_EQ(probe.calls, 0);
}

const std::string kDuplicateO = "compute_generalized_swap_loop: duplicate source_kind `O` "
                                "requires explicit site_indices for all duplicated rules";

// The ignored rules have an empty name or an empty source kind. Their index 99 would be out of
// range for 16 sites, so the expected message also shows that a dropped rule's indices are not
// examined. In the range case index 3 is valid and 16 is the first value past the end, so the
// message names 16. In the conflict case sites 2 and 7 are each claimed once, and only site 3 is
// claimed by both names.
INSTANTIATE_TEST_SUITE_P(
    Cases, GeneralizedSwapRuleFailure,
    ::testing::Values(
        RuleFailure{"no_rules", {}, kEmptyMessage},
        RuleFailure{"only_ignored_rules",
                    {rule("", "Na", {"Mg"}, {99}), rule("g", "", {"Mg"}, {99})},
                    kEmptyMessage},
        RuleFailure{"duplicate_source_one_without_indices",
                    {rule("a", "O", {"O"}, {4}), rule("b", "O", {"O"})},
                    kDuplicateO},
        // The duplicate test runs over all rules before any index is looked at.
        RuleFailure{"duplicate_before_out_of_range",
                    {rule("a", "Na", {}, {16}), rule("b", "O", {}), rule("c", "O", {}, {5})},
                    kDuplicateO},
        RuleFailure{"index_equal_to_site_count",
                    {rule("a", "Na", {}, {3, 16})},
                    "compute_generalized_swap_loop: site_indices out of range for `a`: 16 "
                    "(n_sites=16)"},
        RuleFailure{"site_in_two_named_groups",
                    {rule("a", "Na", {}, {2, 3}), rule("b", "Cl", {}, {7, 3})},
                    "compute_generalized_swap_loop: conflicting site_indices assignment for "
                    "site 3"}),
    orv_test::ByName{});

// ---------------------------------------------------------------------------------------------
// Which site joins which group.

struct Membership {
    std::string name;
    std::vector<SiteGroupRule> rules;
    std::vector<std::string> groups; // per site
};

class GeneralizedSwapMembership : public ::testing::TestWithParam<Membership> {};

TEST_P(GeneralizedSwapMembership, GroupBySite) {
    GeneralizedSwapOptions o = charged_options();
    o.site_groups = GetParam().rules;
    o.start_index_offset = 1; // no start: only the preparation runs
    const GeneralizedSwapResult r = ss::compute_generalized_swap_loop(clustered_ready(), o);
    EXPECT_EQ(r.group_by_site, GetParam().groups);
}

// One-letter names keep the 16-entry tables below readable as rows of sites; n marks a site that
// joined no group.
const std::string c = "c";
const std::string x = "x";
const std::string y = "y";
const std::string n;

// The Na pool is sites 0-3 and 8-11. An explicit index beats the pool: site 9 lies in it but goes
// to y. An index also joins whatever the site carries, as site 4 does with O under source K. A
// source kind named by one rule still gathers its pool beside its indices, so listing only site 3
// yields all eight Na sites. Once two rules share a source, just the listed sites join. Site 3
// listed twice under the same name is no conflict.
INSTANTIATE_TEST_SUITE_P(
    Cases, GeneralizedSwapMembership,
    ::testing::Values(
        // Mg on sites 0 and 1 joins through the Na pool.
        Membership{"relabelled_sites_join_through_pool",
                   {rule("c", "Na", {})},
                   {c, c, c, c, n, n, n, n, c, c, c, c, n, n, n, n}},
        // No recipe replaces Mg: only the sites that carry it join.
        Membership{"source_kind_without_pool",
                   {rule("c", "Mg", {})},
                   {c, c, n, n, n, n, n, n, n, n, n, n, n, n, n, n}},
        Membership{"explicit_index_before_pool",
                   {rule("x", "Na", {}), rule("y", "K", {}, {9, 4})},
                   {x, x, x, x, y, n, n, n, x, y, x, x, n, n, n, n}},
        // O is on sites 4 and 5; the other anion sites stay out of both groups.
        Membership{"duplicate_source_with_indices",
                   {rule("x", "Cl", {}, {6, 12}), rule("y", "Cl", {}, {15})},
                   {n, n, n, n, n, n, x, n, n, n, n, n, x, n, n, y}},
        Membership{"same_name_listed_twice",
                   {rule("x", "Na", {}, {3}), rule("x", "K", {}, {3, 13})},
                   {x, x, x, x, n, n, n, n, x, x, x, x, n, x, n, n}}),
    orv_test::ByName{});

// ---------------------------------------------------------------------------------------------
// Charges of the prepared arrangement.

struct ChargeCase {
    std::string name;
    // The charge per kind reaches sites outside the groups too: the O entry of -3 changes site 4,
    // which is in no group here.
    std::vector<ss::ElementCharge> elements;
    std::vector<ss::SiteCharge> sites;
    std::vector<Real> oxidations; // sites 0 (Mg), 2 (Na), 4 (O), 6 (Cl)
};

class GeneralizedSwapCharges : public ::testing::TestWithParam<ChargeCase> {};

TEST_P(GeneralizedSwapCharges, PreparedStructureAndItsEnergy) {
    GeneralizedSwapOptions o;
    o.site_groups = {rule("cation", "Na", {"Na", "Mg"})};
    o.element_charges = GetParam().elements;
    o.site_charges = GetParam().sites;
    // With the offset equal to the number of starts no index is left to run. The best structure is
    // then the prepared arrangement, and the best energy keeps its starting value of infinity.
    o.start_index_offset = o.number_starts;
    const GeneralizedSwapResult r = ss::compute_generalized_swap_loop(clustered_ready(), o);
    const auto& s = r.best_structure.sites;
    ASSERT_EQ(s.size(), 16u);
    const std::vector<Real> got{s[0].oxidation, s[2].oxidation, s[4].oxidation, s[6].oxidation};
    EXPECT_EQ(got, GetParam().oxidations);
    EXPECT_NEAR(static_cast<double>(r.initial_energy),
                static_cast<double>(full_total(r.best_structure)), 1e-9);
    EXPECT_EQ(r.best_energy, std::numeric_limits<Real>::infinity());
    EXPECT_EQ(r.starts_evaluated, 0);
    EXPECT_TRUE(r.starts.empty());
    EXPECT_TRUE(r.log.empty());
}

// In the third case Mg takes 1.5 from its entry for the cation group, not 5 from the element
// table. The Na entry names a group that does not exist here, so Na falls back to 4. In the last
// case Mg keeps 2, because its entry is for ungrouped sites and site 0 is grouped.
INSTANTIATE_TEST_SUITE_P(
    Cases, GeneralizedSwapCharges,
    ::testing::Values(
        // The canonical fill's charges: Mg 2, Na 1, O -2, Cl -1.
        ChargeCase{"no_tables", {}, {}, {2, 1, -2, -1}},
        ChargeCase{
            "element_table_later_wins", {{"Mg", 5}, {"O", -3}, {"Mg", 3}}, {}, {3, 1, -3, -1}},
        ChargeCase{"site_charge_before_element",
                   {{"Mg", 5}, {"Na", 4}},
                   {{"Mg", "cation", 1.5L}, {"Na", "anion", 9}},
                   {1.5L, 4, -2, -1}},
        // An empty group name is the charge of sites in no group.
        ChargeCase{
            "site_charge_of_no_group", {}, {{"Cl", "", -0.5L}, {"Mg", "", 7}}, {2, 1, -2, -0.5L}}),
    orv_test::ByName{});

// ---------------------------------------------------------------------------------------------
// Start indices.

struct StartSelection {
    std::string name;
    // The three numbers go into the options unchanged, including values below their valid range.
    std::int32_t number_starts;
    std::int32_t offset;
    std::int32_t stride;
    std::vector<std::int32_t> starts;
};

class GeneralizedSwapStarts : public ::testing::TestWithParam<StartSelection> {};

TEST_P(GeneralizedSwapStarts, RunsTheSelectedStartsInOrder) {
    const StartSelection& p = GetParam();
    GeneralizedSwapOptions o = charged_options();
    o.number_starts = p.number_starts;
    o.start_index_offset = p.offset;
    o.start_index_stride = p.stride;
    o.max_steps_per_start = 0;
    o.random_shuffle_steps = 2;
    const GeneralizedSwapResult r = ss::compute_generalized_swap_loop(clustered_ready(), o);
    EXPECT_EQ(start_indices(r), p.starts);
    EXPECT_EQ(r.starts_evaluated, static_cast<std::int32_t>(p.starts.size()));
    if (p.starts.empty()) {
        EXPECT_EQ(r.best_energy, std::numeric_limits<Real>::infinity());
        const StructureModel prepared = ss::materialize_canonical_structure(clustered_ready());
        swap_fixtures::expect_same_sites(r.best_structure, prepared);
        EXPECT_TRUE(r.log.empty());
    }
}

// Largest 32-bit index bound, for the cases where adding the stride would leave the type's range.
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

// Offset 1 with stride 2 runs 1 and 3, and the next index, 5, is past the 4 starts. Zero starts, a
// negative offset and a zero stride still give one run of start 0. In the last two cases the next
// index does not fit in 32 bits, for example kMax - 2 + 5, so the loop has to end without treating
// a wrapped value as another start.
INSTANTIATE_TEST_SUITE_P(
    Cases, GeneralizedSwapStarts,
    ::testing::Values(StartSelection{"offset_1_stride_2", 4, 1, 2, {1, 3}},
                      StartSelection{"offset_past_the_end", 4, 5, 1, {}},
                      StartSelection{"offset_at_the_end", 4, 4, 1, {}},
                      StartSelection{"stride_3", 7, 0, 3, {0, 3, 6}},
                      StartSelection{"clamped_low", 0, -4, 0, {0}},
                      StartSelection{"next_index_past_int32", kMax, kMax - 2, 5, {kMax - 2}},
                      StartSelection{"last_int32_index", kMax, kMax - 1, kMax, {kMax - 1}}),
    orv_test::ByName{});

// ---------------------------------------------------------------------------------------------
// Shuffles.

const std::vector<std::string>& canonical_kinds() {
    // Sites 0-3 and 8-11 hold cations and the others anions, the same split that sublattice()
    // computes.
    static const std::vector<std::string> kinds = {"Mg", "Mg", "Na", "Na", "O",  "O",  "Cl", "Cl",
                                                   "Na", "Na", "Na", "Na", "Cl", "Cl", "Cl", "Cl"};
    return kinds;
}

// The shuffle of one start, written out from the seeding rule: mixed seed, MT19937, masked
// redraws, attempts bounded by max(4 n, 20 steps). Kinds only; charges follow the element table.
// `group` gives each site's group, -1 for none; every group admits all four kinds.
std::vector<std::string> shuffled_kinds(std::uint32_t seed, std::uint32_t s, std::int32_t steps,
                                        int (*group)(std::uint32_t)) {
    std::vector<std::string> kinds = canonical_kinds();
    // Unsigned arithmetic wraps modulo 2^32, and that is part of the rule. For seed 0 and start 1
    // this line gives 0x9e3779ba ^ 0x85ebca6b = 0x1bdcb3d1 before the mixing steps.
    std::uint32_t h = ((seed << 6) + s + (seed >> 2) + 0x9e3779b9u) ^ (seed + 0x85ebca6bu);
    h ^= h >> 16;
    h *= 0x7feb352du;
    h ^= h >> 15;
    h *= 0x846ca68bu;
    h ^= h >> 16;
    // The C++ standard fixes the output of mt19937 for a given seed but not that of its
    // distributions, so taking bits from the raw output keeps the expected kinds the same on every
    // platform.
    std::mt19937 rng(h);
    auto draw = [&rng] {
        std::uint32_t v = 0;
        do {
            // Four bits give 0 to 15, so with 16 sites no redraw happens and each draw uses
            // exactly one generator output.
            v = static_cast<std::uint32_t>(rng()) & 15u; // 16 sites: 4 bits
        } while (v >= 16);
        return v;
    };
    // One or three steps give 64 attempts, since 20 and 60 are smaller; 300 steps give 6000.
    const std::int32_t bound = std::max(4 * 16, 20 * steps);
    std::int32_t attempts = 0;
    std::int32_t done = 0;
    // The body runs at least once, so the caller must handle zero or negative step counts itself.
    do {
        ++attempts;
        // Both sites are drawn, first a and then b, even when a is in no group. Skipping or
        // reordering a draw would shift every later one and change the arrangement.
        const std::uint32_t a = draw();
        const std::uint32_t b = draw();
        // A failed draw uses up an attempt but does not count as an exchange. Drawing the same
        // site twice fails through the equal kinds.
        if (group(a) >= 0 && group(a) == group(b) && kinds[a] != kinds[b]) {
            std::swap(kinds[a], kinds[b]);
            ++done;
        }
    } while (attempts < bound && done < steps);
    return kinds;
}

int sublattice(std::uint32_t site) {
    // For example site 13 gives 13 % 8 = 5 and so belongs to the anions.
    return site % 8 < 4 ? 0 : 1;
}

int first_four(std::uint32_t site) {
    return site < 4 ? 0 : -1;
}

struct ShuffleCase {
    std::string name;
    std::uint32_t seed;
    std::int32_t start;
    std::int32_t steps;
    // Sites 0-3 only (Mg, Mg, Na, Na): so few draws succeed that the attempt bound ends the
    // shuffle long before `steps` exchanges.
    bool first_four_only = false;
};

class GeneralizedSwapShuffle : public ::testing::TestWithParam<ShuffleCase> {};

TEST_P(GeneralizedSwapShuffle, StartArrangementFromSeedAndIndexOnly) {
    const ShuffleCase& p = GetParam();
    GeneralizedSwapOptions o = charged_options();
    o.seed = p.seed;
    o.random_shuffle_steps = p.steps;
    o.max_steps_per_start = 0;
    o.number_starts = p.start + 1;
    o.start_index_offset = p.start;
    if (p.first_four_only) {
        // No site carries K, so the group is exactly the four listed sites. Of the 256 ordered
        // draws only 8 pair an Mg with an Na among them, about one in 32: with 40 steps, 800
        // attempts yield roughly 25 exchanges.
        o.site_groups = {rule("few", "K", {}, {0, 1, 2, 3})};
    }
    const GeneralizedSwapResult r = ss::compute_generalized_swap_loop(clustered_ready(), o);
    ASSERT_EQ(r.starts.size(), 1u);

    // Start 0 and step counts of zero or less must leave the canonical arrangement as it is, so
    // the reference shuffle is not called for them.
    const std::vector<std::string> want =
        p.start == 0 || p.steps <= 0
            ? canonical_kinds()
            : shuffled_kinds(p.seed, p.start, p.steps, p.first_four_only ? first_four : sublattice);
    const std::map<std::string, Real> charge{{"Na", 1}, {"Mg", 2}, {"Cl", -1}, {"O", -2}};
    std::vector<std::string> got;
    for (const auto& site : r.best_structure.sites) {
        got.push_back(site.kind);
        // Charges have to move with the kinds; a site that kept its old charge after an exchange
        // would fail here.
        EXPECT_EQ(site.oxidation, charge.at(site.kind));
    }
    EXPECT_EQ(got, want);
    // The cached total of the shuffled start and the closing full sum agree.
    EXPECT_NEAR(static_cast<double>(r.starts[0].final_energy),
                static_cast<double>(r.starts[0].initial_energy), 1e-9);
    EXPECT_EQ(r.starts[0].final_energy, full_total(r.best_structure));
}

INSTANTIATE_TEST_SUITE_P(Cases, GeneralizedSwapShuffle,
                         ::testing::Values(ShuffleCase{"start_0_never_shuffled", 7, 0, 256},
                                           ShuffleCase{"no_shuffle_steps", 7, 3, 0},
                                           ShuffleCase{"negative_shuffle_steps", 7, 3, -5},
                                           ShuffleCase{"one_step", 0, 1, 1},
                                           ShuffleCase{"three_steps", 12345, 2, 3},
                                           ShuffleCase{"many_steps", 0xffffffffu, 5, 300},
                                           ShuffleCase{"attempt_bound_a", 1, 1, 40, true},
                                           ShuffleCase{"attempt_bound_b", 2, 7, 60, true},
                                           ShuffleCase{"attempt_bound_c", 5, 9, 90, true}),
                         orv_test::ByName{});

// Offset 3 of 4 starts leaves only index 3, so the single record of the second run is matched with
// the fourth of the first. The comparison is exact: state carried over from starts 0 to 2 would
// show up even as a rounding difference.
TEST(GeneralizedSwapShuffleRuns, SameStartSameResultWhateverRunsBeside) {
    GeneralizedSwapOptions all = charged_options();
    all.seed = 99;
    all.number_starts = 4;
    all.random_shuffle_steps = 6;
    GeneralizedSwapOptions last = all;
    last.start_index_offset = 3;
    const GeneralizedSwapResult a = ss::compute_generalized_swap_loop(clustered_ready(), all);
    const GeneralizedSwapResult b = ss::compute_generalized_swap_loop(clustered_ready(), last);
    ASSERT_EQ(a.starts.size(), 4u);
    ASSERT_EQ(b.starts.size(), 1u);
    EXPECT_EQ(b.starts[0].initial_energy, a.starts[3].initial_energy);
    EXPECT_EQ(b.starts[0].final_energy, a.starts[3].final_energy);
    EXPECT_EQ(b.starts[0].accepted_moves, a.starts[3].accepted_moves);
}

// With one site there is no partner to exchange with. All three starts must still finish, and the
// site stays Na although its group admits K, because the loop exchanges kinds between sites and
// does not replace them.
TEST(GeneralizedSwapShuffleRuns, SingleSiteIsNeverShuffled) {
    ReadyModel m;
    m.lattice = orv_test::cubic_lattice(4);
    m.atoms = {{"Na", 0, 0, 0, 0}};
    m.output_prefix = "one";
    GeneralizedSwapOptions o;
    o.site_groups = {rule("g", "Na", {"Na", "K"})};
    o.number_starts = 3;
    const GeneralizedSwapResult r = ss::compute_generalized_swap_loop(m, o);
    EXPECT_EQ(r.starts_evaluated, 3);
    EXPECT_TRUE(r.stopped_by_no_improvement);
    ASSERT_EQ(r.best_structure.sites.size(), 1u);
    EXPECT_EQ(r.best_structure.sites[0].kind, "Na");
}

} // namespace
