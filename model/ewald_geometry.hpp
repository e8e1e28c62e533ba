#pragma once

// Geometry shared by the full Ewald sum and the energy cache: both must select exactly the same
// images and reciprocal vectors with the same parameters, so that cached and full energies agree.

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "model/records.hpp"

namespace orv::ewald {

using Vec3 = std::array<Real, 3>;

inline constexpr Real kCoulomb = 14.39964547058623L;
inline constexpr Real kHalfCoulomb = 7.199822735293115L;

struct Parameters {
    Real volume = 0; // |triple product|: a left-handed cell prices like its right-handed twin
    Real eta = 0;
    Real se = 0; // sqrt(eta)
    Real rmax = 0;
    Real gmax = 0;
    Real zero_threshold = 0; // distances at or below this count as zero
    Real point_prefactor = 0;
};

// Screening, cut-offs and threshold for n ions in the cell (a, b, c). Throws when n > 0 and the
// cell has no finite, non-zero volume.
Parameters make_parameters(const Lattice& cell, std::uint64_t n, Real chop_level);

// Integer translations of the accepted real-space images, home cell (0, 0, 0) first.
std::vector<std::array<std::int32_t, 3>> collect_lattice_images(const Lattice& cell,
                                                                const Parameters& p,
                                                                std::int32_t rg_find_factor);

struct ReciprocalVector {
    Real gx = 0;
    Real gy = 0;
    Real gz = 0;
    Real g2 = 0;
};

std::vector<ReciprocalVector> collect_reciprocal_vectors(const Lattice& cell, const Parameters& p,
                                                         std::int32_t rg_find_factor);

// Cartesian position of fractional (fa, fb, fc): (fa*a + fb*b) + fc*c per component.
inline Vec3 cartesian(const Lattice& cell, Real fa, Real fb, Real fc) {
    return {(fa * cell.a[0] + fb * cell.b[0]) + fc * cell.c[0],
            (fa * cell.a[1] + fb * cell.b[1]) + fc * cell.c[1],
            (fa * cell.a[2] + fb * cell.b[2]) + fc * cell.c[2]};
}

inline Real distance(const Vec3& p, const Vec3& q) {
    const Real dx = p[0] - q[0];
    const Real dy = p[1] - q[1];
    const Real dz = p[2] - q[2];
    return std::sqrt((dx * dx + dy * dy) + dz * dz);
}

} // namespace orv::ewald
