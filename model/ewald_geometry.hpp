#pragma once

// Geometry shared by the full Ewald sum and the energy cache: both must select exactly the same
// images and reciprocal vectors with the same parameters, so that cached and full energies agree.

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "model/geometry.hpp"
#include "model/records.hpp"

namespace orv::ewald {

using orv::Vec3;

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
std::vector<std::array<std::int32_t, 3>>
collect_lattice_images(const Lattice& cell, const Parameters& p, std::int32_t rg_find_factor);

struct ReciprocalVector {
    Real gx = 0;
    Real gy = 0;
    Real gz = 0;
    Real g2 = 0;
};

std::vector<ReciprocalVector> collect_reciprocal_vectors(const Lattice& cell, const Parameters& p,
                                                         std::int32_t rg_find_factor);

// The home positions of n ions and their positions in every accepted image cell, image by
// image (home cell first). Image positions are recomputed from shifted fractional coordinates,
// not by adding the translation, so the full sum and the cache round them identically.
struct RealSpaceImages {
    std::size_t n = 0;
    std::size_t n_images = 0;
    std::vector<Vec3> home;
    std::vector<Vec3> points; // n_images * n
    // Double-precision copies of `points`, one array per axis, for a cheap range prefilter.
    std::vector<double> px, py, pz;
};

RealSpaceImages make_real_space_images(const Lattice& cell, const std::vector<Vec3>& fractional,
                                       const Parameters& p, std::int32_t rg_find_factor);

// Calls f(i, j, d) for every home ion i (outer), every image cell in order and every ion j of
// that cell, whenever zero_threshold < d < rmax (both strict) for their distance d. A coarse
// test in double precision skips pairs that are clearly out of range; it is wide enough never
// to skip a pair the exact test would take, so the calls and their order are those of the
// plain triple loop.
template <typename F>
void for_each_pair_in_range(const RealSpaceImages& images, const Parameters& p, F&& f) {
    const std::size_t n = images.n;
    const double rough = static_cast<double>(p.rmax) * (1 + 1e-9) + 1e-6;
    const double rough2 = rough * rough;
    std::vector<double> d2(n);
    for (std::size_t i = 0; i < n; ++i) {
        const Vec3& h = images.home[i];
        const double hx = static_cast<double>(h[0]);
        const double hy = static_cast<double>(h[1]);
        const double hz = static_cast<double>(h[2]);
        for (std::size_t cell = 0; cell < images.n_images; ++cell) {
            const std::size_t base = cell * n;
            const double* x = images.px.data() + base;
            const double* y = images.py.data() + base;
            const double* z = images.pz.data() + base;
            for (std::size_t j = 0; j < n; ++j) {
                const double dx = x[j] - hx;
                const double dy = y[j] - hy;
                const double dz = z[j] - hz;
                d2[j] = dx * dx + dy * dy + dz * dz;
            }
            for (std::size_t j = 0; j < n; ++j) {
                if (d2[j] > rough2) {
                    continue;
                }
                const Real d = distance(images.points[base + j], h);
                if (p.zero_threshold < d && d < p.rmax) {
                    f(i, j, d);
                }
            }
        }
    }
}

} // namespace orv::ewald
