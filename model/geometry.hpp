#pragma once

// Lattice geometry of the whole system. Every expression fixes its order of summation with
// parentheses: results of the Ewald sum, the energy cache and the readers are compared bit for
// bit, so a helper must never regroup a sum. Where two callers have always summed one quantity
// in different orders, both forms are here under their own names.

#include <array>
#include <cmath>
#include <cstddef>

#include "model/records.hpp"

namespace orv {

using Vec3 = std::array<Real, 3>;

// (u0·v0 + u1·v1) + u2·v2.
inline Real dot(const Vec3& u, const Vec3& v) {
    return (u[0] * v[0] + u[1] * v[1]) + u[2] * v[2];
}

inline Vec3 cross(const Vec3& u, const Vec3& v) {
    return {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
}

inline Vec3 difference(const Vec3& p, const Vec3& q) {
    return {p[0] - q[0], p[1] - q[1], p[2] - q[2]};
}

// √((x² + y²) + z²).
inline Real length(const Vec3& v) {
    return std::sqrt((v[0] * v[0] + v[1] * v[1]) + v[2] * v[2]);
}

inline Real distance(const Vec3& p, const Vec3& q) {
    return length(difference(p, q));
}

// The triple product a · (b × c) as the cofactor expansion along a, with the middle term
// subtracted: a0·(b1c2 − b2c1) − a1·(b0c2 − b2c0) + a2·(b0c1 − b1c0). The Ewald parameters
// are built on this form.
inline Real signed_volume(const Lattice& cell) {
    const Vec3& A = cell.a;
    const Vec3& B = cell.b;
    const Vec3& C = cell.c;
    return A[0] * (B[1] * C[2] - B[2] * C[1]) - A[1] * (B[0] * C[2] - B[2] * C[0]) +
           A[2] * (B[0] * C[1] - B[1] * C[0]);
}

// The same triple product as dot(a, cross(b, c)): the form that to_fractional divides by.
inline Real triple_product(const Lattice& cell) {
    return dot(cell.a, cross(cell.b, cell.c));
}

// Cartesian position of fractional f: (f0·a + f1·b) + f2·c per component.
inline Vec3 to_cartesian(const Lattice& cell, const Vec3& f) {
    return {(f[0] * cell.a[0] + f[1] * cell.b[0]) + f[2] * cell.c[0],
            (f[0] * cell.a[1] + f[1] * cell.b[1]) + f[2] * cell.c[1],
            (f[0] * cell.a[2] + f[1] * cell.b[2]) + f[2] * cell.c[2]};
}

// Solves r = f·M for f, M the cell matrix with rows a, b and c, through the rows of its inverse:
// f = (r·(b × c), r·(c × a), r·(a × b)) / triple_product. The cell must have a finite, non-zero
// volume.
inline Vec3 to_fractional(const Lattice& cell, const Vec3& r) {
    const Real volume = triple_product(cell);
    return {dot(r, cross(cell.b, cell.c)) / volume, dot(r, cross(cell.c, cell.a)) / volume,
            dot(r, cross(cell.a, cell.b)) / volume};
}

// The 27 images p + (i, j, k), i, j, k in {-1, 0, 1}, i outermost, in Cartesian coordinates:
// every nearest-image distance of the system runs over this set in this order.
inline constexpr std::size_t kPeriodicImages = 27;
using PeriodicImages = std::array<Vec3, kPeriodicImages>;

inline PeriodicImages periodic_images(const Lattice& cell, const Vec3& p) {
    PeriodicImages images;
    std::size_t n = 0;
    for (int i = -1; i <= 1; ++i) {
        for (int j = -1; j <= 1; ++j) {
            for (int k = -1; k <= 1; ++k) {
                images[n++] = to_cartesian(cell, {p[0] + i, p[1] + j, p[2] + k});
            }
        }
    }
    return images;
}

} // namespace orv
