/*
 * Builds one-site cells and search specs, runs the add-sites search on them, and checks what comes
 * back. A test passes a cell and a spec to the run helper, then measures the resulting structure
 * by kind, prices it with a separate Ewald sum, or compares it site by site with an expected one.
 * The helpers share no mutable state, so they can be called in any order.
 */
#pragma once

// Small cells and runs shared by the add-sites Monte Carlo tests.

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/conversions.hpp"
#include "model/ewald.hpp"
#include "search/add_sites/add_sites_monte_carlo.hpp"
#include "tests/cpp/fixtures.hpp"

namespace orv_test::add_sites {

using orv::Real;
using orv::StructureModel;
using orv::StructureSite;
using orv_test::ByName;
namespace ss = orv::solve_steps;
using ss::AddedKind;
using ss::AddSitesMonteCarloOptions;
using ss::AddSitesMonteCarloResult;
using ss::AddSitesMonteCarloSpec;
using ss::NeighborKind;
using Point = std::array<Real, 3>;

inline const char* const kNoFeasible = "no_feasible_added_site_configuration";
inline constexpr Real kNaN = std::numeric_limits<Real>::quiet_NaN();

inline StructureModel one_site_cell(Real a, const std::string& kind, Real oxidation) {
    StructureModel s;
    s.title = "cell";
    s.lattice = orv_test::cubic_lattice(a);
    // The braces take kind, x, y, z, then charge, whereas the atoms of a ready model take the
    // charge second.
    s.sites.push_back({kind, 0, 0, 0, oxidation});
    return s;
}

inline AddSitesMonteCarloSpec spec_of(Point meshes, std::vector<AddedKind> kinds,
                                      std::int32_t trials, Real min_added_distance = 0) {
    AddSitesMonteCarloSpec spec;
    spec.add_meshes = meshes;
    spec.added_kinds = std::move(kinds);
    spec.n_monte_carlo = trials;
    spec.min_distance_between_added_sites = min_added_distance;
    return spec;
}

// The seed is fixed by default, so two calls with the same arguments start from the same random
// seed; pass another to vary the draw.
inline AddSitesMonteCarloResult run(const StructureModel& s, const AddSitesMonteCarloSpec& spec,
                                    std::uint32_t seed = 7, std::int32_t rg_find_factor = 1) {
    AddSitesMonteCarloOptions options;
    options.random_seed = seed;
    options.rg_find_factor = rg_find_factor;
    return ss::run_add_sites_monte_carlo(s, spec, options);
}

// The full Ewald sum, priced apart from the search.
inline Real full_sum(const StructureModel& s, std::int32_t rg_find_factor = 1) {
    // The factor goes to both the view and the sum, so a total is comparable with a run's energy
    // only when both used the same factor.
    return orv::evaluate_ready_energy(ss::ready_view_from_structure(s, rg_find_factor),
                                      rg_find_factor, 8.0L)
        .total;
}

// Two sites of charge -1 give -2. A kind on no site gives 0, as does a neutral one, so use
// count_of_kind to tell them apart.
inline Real charge_of_kind(const StructureModel& s, const std::string& kind) {
    Real sum = 0;
    for (const StructureSite& site : s.sites) {
        sum += site.kind == kind ? site.oxidation : 0;
    }
    return sum;
}

inline std::size_t count_of_kind(const StructureModel& s, const std::string& kind) {
    return static_cast<std::size_t>(std::count_if(
        s.sites.begin(), s.sites.end(), [&](const StructureSite& x) { return x.kind == kind; }));
}

// Values are compared exactly and sites by index, so the same sites in another order fail.
inline void expect_same_structure(const StructureModel& got, const StructureModel& want) {
    EXPECT_EQ(got.title, want.title);
    EXPECT_EQ(got.lattice.a, want.lattice.a);
    EXPECT_EQ(got.lattice.b, want.lattice.b);
    EXPECT_EQ(got.lattice.c, want.lattice.c);
    EXPECT_EQ(got.fractional_coordinates, want.fractional_coordinates);
    // Stops this helper before the loop could index past the shorter list; the calling test still
    // goes on.
    ASSERT_EQ(got.sites.size(), want.sites.size());
    for (std::size_t n = 0; n < got.sites.size(); ++n) {
        const StructureSite& g = got.sites[n];
        const StructureSite& w = want.sites[n];
        EXPECT_EQ(g.kind, w.kind) << "site " << n;
        EXPECT_EQ(g.x, w.x) << "site " << n;
        EXPECT_EQ(g.y, w.y) << "site " << n;
        EXPECT_EQ(g.z, w.z) << "site " << n;
        EXPECT_EQ(g.oxidation, w.oxidation) << "site " << n;
    }
}

// A failed run must still count every trial as attempted, log the one reason and nothing else, and
// hand back the input structure unchanged.
inline void expect_failed_run(const AddSitesMonteCarloResult& r, const StructureModel& input,
                              std::int32_t trials) {
    EXPECT_FALSE(r.success);
    // 1e18 is the energy reported when no configuration was found, matched exactly rather than
    // within a tolerance.
    EXPECT_EQ(r.best_energy, 1e18L);
    EXPECT_EQ(r.accepted_trials, 0);
    EXPECT_EQ(r.attempted_trials, trials);
    EXPECT_EQ(r.log, std::vector<std::string>{kNoFeasible});
    expect_same_structure(r.best_structure, input);
}

} // namespace orv_test::add_sites
