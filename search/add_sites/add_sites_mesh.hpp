#pragma once

// The candidate points of the add-sites Monte Carlo and the seeded shuffle of their order.

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "model/real.hpp"

namespace orv::solve_steps {
inline namespace add_sites {

// The standard 32-bit Mersenne Twister; seeding it with a value is the standard initialisation.
using AddSitesRandom = std::mt19937;

// Refuses a mesh value outside (0, 1], NaN included.
void check_add_meshes(const std::array<Real, 3>& meshes);

// Points along one axis: floor(1 / mesh + 1e-12), at least 1. Infinite for a vanishing mesh.
Real mesh_axis_points(Real mesh);

// The most candidate points a call may hold (see the source for why).
std::uint64_t max_mesh_points();

// (i · mesh_a, j · mesh_b, k · mesh_c), i outermost, k innermost. Refuses a mesh with more than
// max_mesh_points() points before allocating anything.
std::vector<std::array<Real, 3>> mesh_points(const std::array<Real, 3>& meshes);

// A uniform draw from 0 to d (d < 2^32): the lowest w bits of one output, w the bit length of d,
// drawn again until the value is at most d.
std::uint32_t uniform_draw(AddSitesRandom& random, std::uint32_t d);

// For p from 0 to L - 2, exchanges entries p and p + r, r drawn from 0 to L - 1 - p (nothing to
// do when r is 0). Lists of up to 2^32 entries.
void shuffle_order(std::vector<std::uint64_t>& order, AddSitesRandom& random);

} // namespace add_sites
} // namespace orv::solve_steps
