/*
 * Checks the swap and site-update energy probes against full Ewald sums. The main cases take the
 * same eight-atom cell, call a probe, apply the same change by hand to a copy of the model, and
 * price both arrangements through parent_energy. Energies from the two routes are compared within
 * tolerances, while relations among a result's own fields must hold exactly, and the cache
 * counters show which kind of work was done. Further cases pin the text and order of the errors
 * for bad input.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "model/ewald.hpp"
#include "search/swap_loops/energy_probes.hpp"
#include "tests/cpp/fixtures.hpp"

namespace {

using orv::EwaldEnergy;
using orv::ReadyModel;
using orv::Real;
using orv::solve_steps::CacheStats;
using orv::solve_steps::SiteUpdateProbeResult;
using orv::solve_steps::SwapProbeResult;
namespace ss = orv::solve_steps;

// Totals are some hundred eV; the cache and the full sum agree to about 1e-12 of them.
constexpr double kTotalTol = 1e-10;
constexpr double kDeltaTol = 1e-10;

// Conventional rock salt with Mg2+ on cation 1 and O2- on anion 6 (atom indices 0-3 Na or Mg,
// 4-7 Cl or O). The 2x2x2 expansion must be ignored: the probes price the eight ready atoms.
ReadyModel probe_ready() {
    ReadyModel m = orv_test::rock_salt_model();
    // Raising one cation to +2 and lowering one anion to -2 gives unequal charges inside each
    // sublattice. With plain Na and Cl, a swap such as 1 and 3 would change nothing.
    m.atoms[1].kind = "Mg";
    m.atoms[1].oxidation = 2;
    m.atoms[6].kind = "O";
    m.atoms[6].oxidation = -2;
    m.supercell_expansion = {2, 2, 2};
    return m;
}

// The full Ewald sum of the eight atoms as their own periodic cell.
EwaldEnergy parent_energy(ReadyModel m, std::int32_t rg, Real chop) {
    // The model is taken by value, so resetting the expansion here leaves the caller's 2x2x2 in
    // place.
    m.supercell_expansion = {1, 1, 1};
    return orv::evaluate_ready_energy(m, rg, chop);
}

void expect_near(Real got, Real want, double tol) {
    EXPECT_NEAR(static_cast<double>(got), static_cast<double>(want), tol);
}

// The call must throw a std::runtime_error whose whole text equals message. Another exception type
// passes this handler and reaches GoogleTest as a failure of the test.
void expect_error(const std::function<void()>& call, const std::string& message) {
    try {
        call();
        ADD_FAILURE() << "no error, expected: " << message;
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
}

// The tuple holds references into s, so it must not outlive the stats it was made from. Two tuples
// compare counter by counter; a counter left out of the list would go unchecked.
auto counters(const CacheStats& s) {
    return std::tie(s.full_evaluations, s.diff_evaluations, s.real_cache_evaluations,
                    s.real_incremental_updates, s.point_cache_evaluations,
                    s.point_incremental_updates, s.recip_cache_evaluations, s.recip_state_rebuilds,
                    s.recip_incremental_updates, s.recip_fallback_evaluations, s.diff_cache_enabled,
                    s.real_pair_terms, s.recip_kpoint_terms);
}

// ---------------------------------------------------------------------------------------------
// The swap probe.

struct SwapCase {
    std::string name;
    std::uint64_t a;
    std::uint64_t b;
    std::int32_t rg;
    Real chop;
};

class SwapProbe : public ::testing::TestWithParam<SwapCase> {};

TEST_P(SwapProbe, PartsMatchFullSumsOfBothArrangements) {
    const SwapCase& c = GetParam();
    const ReadyModel ready = probe_ready();
    const SwapProbeResult r = ss::probe_swap_real_delta(ready, c.a, c.b, c.rg, c.chop);

    // Positions stay where they are and only kind and charge trade places, which gives the same
    // arrangement as moving the two atoms. For same_site the swaps do nothing and e1 repeats e0.
    ReadyModel exchanged = ready;
    std::swap(exchanged.atoms[c.a].kind, exchanged.atoms[c.b].kind);
    std::swap(exchanged.atoms[c.a].oxidation, exchanged.atoms[c.b].oxidation);
    const EwaldEnergy e0 = parent_energy(ready, c.rg, c.chop);
    const EwaldEnergy e1 = parent_energy(exchanged, c.rg, c.chop);

    expect_near(r.before, e0.real, kTotalTol);
    expect_near(r.before_point, e0.point, kTotalTol);
    expect_near(r.before_recip, e0.recip, kTotalTol);
    expect_near(r.before_total, e0.total, kTotalTol);
    expect_near(r.after, e1.real, kTotalTol);
    expect_near(r.after_point, e1.point, kTotalTol);
    expect_near(r.after_recip, e1.recip, kTotalTol);
    expect_near(r.after_total, e1.total, kTotalTol);
    // A swap delta is the difference of two full sums; the point energy never moves.
    expect_near(r.delta, e1.real - e0.real, kDeltaTol);
    expect_near(r.recip_delta, e1.recip - e0.recip, kDeltaTol);
    // A point term goes with the square of a charge, and a swap only permutes the charges: for
    // mg_na the squares 4 and 1 become 1 and 4, with the same sum 5. The check is therefore exact.
    EXPECT_EQ(r.point_delta, 0);
    EXPECT_EQ(r.after_point, r.before_point);

    // These relate the result's own fields, so no tolerance is given. The brackets matter:
    // floating-point addition depends on grouping, and the totals must be summed as real plus
    // point, then reciprocal.
    EXPECT_EQ(r.predicted_after, r.before + r.delta);
    EXPECT_EQ(r.before_total, (r.before + r.before_point) + r.before_recip);
    EXPECT_EQ(r.after_total, (r.after + r.after_point) + r.after_recip);

    const CacheStats& s = r.cache_stats;
    EXPECT_EQ(s.diff_evaluations, 2);
    if (c.a == c.b) {
        EXPECT_EQ(r.delta, 0);
        EXPECT_EQ(r.recip_delta, 0);
        EXPECT_EQ(r.after, r.before);
        EXPECT_EQ(r.after_total, r.before_total);
        // The charges never change, so the one reciprocal rebuild stays.
        EXPECT_EQ(s.recip_state_rebuilds, 1);
    } else {
        // Every unequal pair listed below exchanges different charges. Adding two like atoms, such
        // as 0 and 2, would leave both sums equal and would not fit this branch.
        EXPECT_NE(r.delta, 0);
        // Two evaluations of each part, each on charges the cache did not hold.
        EXPECT_EQ(s.real_cache_evaluations, 2);
        EXPECT_EQ(s.point_cache_evaluations, 2);
        EXPECT_EQ(s.recip_cache_evaluations, 2);
        EXPECT_EQ(s.recip_state_rebuilds, 2);
        EXPECT_EQ(s.full_evaluations, 0);
        // The second charge set is reached by a rebuild, not by updating the first state in place,
        // hence two rebuilds above and no incremental update here.
        EXPECT_EQ(s.recip_incremental_updates, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, SwapProbe,
    ::testing::Values(SwapCase{"na_cl", 0, 4, 1, 8}, SwapCase{"mg_na", 1, 3, 1, 8},
                      SwapCase{"o_mg", 6, 1, 1, 8}, SwapCase{"cl_o", 4, 6, 1, 8},
                      SwapCase{"na_cl_rg2_chop7", 0, 4, 2, 7}, SwapCase{"same_site", 3, 3, 1, 8}),
    orv_test::ByName{});

struct BadIndexCase {
    std::string name;
    std::uint64_t a;
    std::uint64_t b;
    std::string message;
};

class SwapProbeBadIndex : public ::testing::TestWithParam<BadIndexCase> {};

TEST_P(SwapProbeBadIndex, CountsReadyAtomsNotSupercellSites) {
    const BadIndexCase& c = GetParam();
    // The model still carries its 2x2x2 expansion, so index 8 would name a site of the expanded
    // cell. It must be refused because the ready model has only atoms 0 to 7.
    expect_error([&] { ss::probe_swap_real_delta(probe_ready(), c.a, c.b, 1, 8); }, c.message);
}

// With 9 and 8 both out of range the message names 9, so a is tested before b. The largest index
// is 2^64 - 1 and must be printed unsigned, not as -1.
INSTANTIATE_TEST_SUITE_P(
    Indices, SwapProbeBadIndex,
    ::testing::Values(
        BadIndexCase{"a_past_end", 8, 0,
                     "probe_swap_real_delta: site index 8 is out of range for 8 ready atoms"},
        BadIndexCase{"b_past_end", 0, 8,
                     "probe_swap_real_delta: site index 8 is out of range for 8 ready atoms"},
        BadIndexCase{"a_checked_first", 9, 8,
                     "probe_swap_real_delta: site index 9 is out of range for 8 ready atoms"},
        BadIndexCase{"largest", std::numeric_limits<std::uint64_t>::max(), 3,
                     "probe_swap_real_delta: site index 18446744073709551615 is out of range "
                     "for 8 ready atoms"}),
    orv_test::ByName{});

// ---------------------------------------------------------------------------------------------
// The site-update probe.

struct UpdateCase {
    std::string name;
    std::vector<std::uint64_t> indices;
    std::vector<Real> charges;
    // False when every listed site is given the charge it has.
    bool changes;
};

class SiteUpdateProbe : public ::testing::TestWithParam<UpdateCase> {};

TEST_P(SiteUpdateProbe, ThreeWaysAgreeWithTheFullSum) {
    const UpdateCase& c = GetParam();
    const ReadyModel ready = probe_ready();
    const SiteUpdateProbeResult r =
        ss::probe_site_update_delta(ready, c.indices, c.charges, {}, 1, 8);

    ReadyModel updated = ready;
    for (std::size_t p = 0; p < c.indices.size(); ++p) {
        // Only the charge is changed and the old kind stays, since the energy depends on charges
        // and positions. In one_site atom 0 goes from 1 to 2, which leaves the cell with a net
        // charge, so the probe must agree with the full sum for charged cells too.
        updated.atoms[c.indices[p]].oxidation = c.charges[p];
    }
    const Real e0 = parent_energy(ready, 1, 8).total;
    const Real e1 = parent_energy(updated, 1, 8).total;

    expect_near(r.before_total, e0, kTotalTol);
    expect_near(r.after_total, e1, kTotalTol);
    expect_near(r.committed_total, e1, kTotalTol);
    expect_near(r.delta, e1 - e0, kDeltaTol);
    EXPECT_EQ(r.predicted_after_total, r.before_total + r.delta);
    EXPECT_EQ(r.abs_error, std::fabs(r.predicted_after_total - r.after_total));
    EXPECT_EQ(r.commit_abs_error, std::fabs(r.committed_total - r.after_total));
    // This bound leaves room for the ones above: before_total, delta and after_total may each be
    // off by 1e-10, so the prediction can miss by about 3e-10, still under 1e-9.
    EXPECT_LT(r.abs_error, 1e-9L);
    EXPECT_LT(r.commit_abs_error, 1e-9L);
    if (c.changes) {
        EXPECT_NE(r.delta, 0);
        // A batch counts as one update however many sites it lists: all_cations passes four sites
        // and still expects 1.
        EXPECT_EQ(r.cache_stats.real_incremental_updates, 1);
    } else {
        EXPECT_EQ(r.delta, 0);
        EXPECT_EQ(r.predicted_after_total, r.before_total);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Updates, SiteUpdateProbe,
    ::testing::Values(UpdateCase{"one_site", {0}, {2}, true},
                      UpdateCase{"two_sublattices", {1, 4}, {1, -2}, true},
                      UpdateCase{"all_cations", {0, 1, 2, 3}, {0, 0, 3, 1}, true},
                      UpdateCase{"current_charges", {1, 6, 0}, {2, -2, 1}, false}),
    orv_test::ByName{});

// The Ewald energy is quadratic in the charges, so scaling all of them by 2 scales the total by 4,
// and the delta must be 4 - 1 = 3 times the old total. This needs no reference sum, and the bound
// is relative to the old total.
TEST(SiteUpdateProbeCharges, DoublingEveryChargeQuadruplesTheTotal) {
    const ReadyModel ready = probe_ready();
    std::vector<std::uint64_t> indices;
    std::vector<Real> charges;
    for (std::uint64_t i = 0; i < ready.atoms.size(); ++i) {
        indices.push_back(i);
        charges.push_back(2 * ready.atoms[i].oxidation);
    }
    const SiteUpdateProbeResult r = ss::probe_site_update_delta(ready, indices, charges, {}, 1, 8);
    const double before = static_cast<double>(r.before_total);
    EXPECT_NEAR(static_cast<double>(r.after_total), 4 * before, 1e-12 * std::fabs(before));
    EXPECT_NEAR(static_cast<double>(r.committed_total), 4 * before, 1e-12 * std::fabs(before));
    EXPECT_NEAR(static_cast<double>(r.delta), 3 * before, 1e-12 * std::fabs(before));
}

TEST(SiteUpdateProbeKinds, NewKindsChangeOnlyLabels) {
    const std::vector<std::uint64_t> indices{0, 5};
    const std::vector<Real> charges{2, -2};
    const std::vector<std::string> kinds{"Mg", "O"};
    const SiteUpdateProbeResult plain =
        ss::probe_site_update_delta(probe_ready(), indices, charges, {}, 1, 8);
    const SiteUpdateProbeResult labelled =
        ss::probe_site_update_delta(probe_ready(), indices, charges, kinds, 1, 8);
    // Both calls price the same charges at the same sites, so the energies are compared exactly.
    // Equal counters show that passing kinds costs no extra evaluation.
    EXPECT_EQ(labelled.before_total, plain.before_total);
    EXPECT_EQ(labelled.delta, plain.delta);
    EXPECT_EQ(labelled.after_total, plain.after_total);
    EXPECT_EQ(labelled.committed_total, plain.committed_total);
    EXPECT_EQ(labelled.abs_error, plain.abs_error);
    EXPECT_EQ(labelled.commit_abs_error, plain.commit_abs_error);
    EXPECT_TRUE(counters(labelled.cache_stats) == counters(plain.cache_stats));
}

struct UpdateErrorCase {
    std::string name;
    std::vector<std::uint64_t> indices;
    std::vector<Real> charges;
    std::vector<std::string> kinds;
    std::string message;
};

class SiteUpdateProbeError : public ::testing::TestWithParam<UpdateErrorCase> {};

TEST_P(SiteUpdateProbeError, ChecksInTheirOrder) {
    const UpdateErrorCase& c = GetParam();
    // In repeated_index two indices come with two charges, so the length rule is met and
    // uniqueness alone fails.
    expect_error(
        [&] { ss::probe_site_update_delta(probe_ready(), c.indices, c.charges, c.kinds, 1, 8); },
        c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Errors, SiteUpdateProbeError,
    ::testing::Values(
        UpdateErrorCase{
            "repeated_index", {0, 0}, {1, 1}, {}, "changed site indices must be unique"},
        // The unique check runs with the delta, before the kinds are looked at.
        UpdateErrorCase{"repeated_index_before_kinds",
                        {0, 0},
                        {1, 1},
                        {"K"},
                        "changed site indices must be unique"},
        UpdateErrorCase{"extra_charge",
                        {0},
                        {1, 2},
                        {},
                        "changed_indices and new_oxidations must have the same length"},
        UpdateErrorCase{"short_kinds",
                        {0, 1},
                        {1, 1},
                        {"K"},
                        "new_kinds must be empty or have the same length as changed_indices"},
        // Eight ready atoms, though the expanded supercell would have 64 sites.
        UpdateErrorCase{"past_ready_atoms", {8}, {1}, {}, "changed site index is out of range"}),
    orv_test::ByName{});

} // namespace
