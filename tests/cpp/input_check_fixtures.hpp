#pragma once

// Valid inputs of every core entry point, for the tests that change one value of them.

#include <array>
#include <limits>
#include <utility>
#include <vector>

#include "fixtures.hpp"
#include "guide/add_ions.hpp"
#include "guide/guide_input.hpp"
#include "model/conversions.hpp"
#include "model/records.hpp"
#include "search/add_sites/add_sites_monte_carlo.hpp"
#include "search/driver/run.hpp"
#include "search/driver/solve.hpp"
#include "search/swap_loops/generalized_swap_loop.hpp"

namespace input_checks_test {

namespace gs = orv::guide_steps;
namespace ss = orv::solve_steps;
using orv::Real;

inline constexpr Real kNaN = std::numeric_limits<Real>::quiet_NaN();
inline constexpr Real kInf = std::numeric_limits<Real>::infinity();

// Rock salt with one Na -> K recipe, valid for every entry point as it stands.
inline orv::ReadyModel model() {
    orv::ReadyModel m = orv_test::rock_salt_model();
    m.recipes.push_back({"Na", 1, 4, 1, {{"K", 1, 1}}});
    return m;
}

inline orv::SolveInput solve_input(orv::ReadyModel m = model()) {
    orv::SolveInput in;
    in.ready = std::move(m);
    return in;
}

// The rock-salt cell as a guide job of eight sites that needs nothing added.
inline orv::GuideInput job() {
    orv::GuideInput in;
    in.structure = orv_test::rock_salt_structure();
    in.composition.entries = {{"Na", 3}, {"K", 1}, {"Cl", 4}};
    in.composition.n_target_sites = 8;
    in.charges.values = {{"Na", 1}, {"Cl", -1}, {"K", 1}};
    in.recipes = {{"Na", {"Na", "K"}}};
    return in;
}

inline orv::RunInput run_input(orv::GuideInput g = job()) {
    orv::RunInput in;
    in.guide = std::move(g);
    return in;
}

inline std::vector<orv::StructureSite> canonical_sites() {
    return ss::materialize_canonical_structure(model()).sites;
}

inline orv::SymmetryOperation identity_with(int row, int col, Real value) {
    orv::SymmetryOperation op;
    op.m[row][col] = value;
    return op;
}

inline gs::AddIonsResult add_ions(const orv::Lattice& cell,
                                  std::vector<std::array<Real, 3>> existing,
                                  std::vector<orv::SymmetryOperation> ops,
                                  gs::AddIonsOptions o = {}) {
    o.n_random_seeds = 2;
    return gs::compute_add_ions(cell, existing, ops, 1, o);
}

// Sodium and potassium trade places on the cation sites, one start.
inline ss::GeneralizedSwapOptions swap_options() {
    ss::GeneralizedSwapOptions o;
    o.site_groups = {{"cations", "Na", {"Na", "K"}, {}}};
    o.element_charges = {{"Na", 1}, {"K", 1}};
    o.number_starts = 1;
    return o;
}

// One F- on a mesh of eight points, next to a Na site between 1 and 3 angstrom away.
inline ss::AddSitesMonteCarloSpec add_sites_spec() {
    ss::AddSitesMonteCarloSpec spec;
    spec.add_meshes = {0.5L, 0.5L, 0.5L};
    spec.n_monte_carlo = 1;
    spec.added_kinds = {{"F", 1, -1, {{"Na", 0, 1, 3}}}};
    return spec;
}

// Each call changes one value of a valid input.
template <typename T, typename Edit> T with(T value, Edit&& edit) {
    edit(value);
    return value;
}

} // namespace input_checks_test
