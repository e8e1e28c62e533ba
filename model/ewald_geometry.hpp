#pragma once

// Geometry shared by the full Ewald sum and the energy cache: both must select exactly the same
// images and reciprocal vectors with the same parameters, so that cached and full energies agree.

#include <algorithm>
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

// G = h b1 + k b2 + l b3.
struct ReciprocalVector {
    Real gx = 0;
    Real gy = 0;
    Real gz = 0;
    Real g2 = 0;
    std::int32_t h = 0;
    std::int32_t k = 0;
    std::int32_t l = 0;
};

std::vector<ReciprocalVector> collect_reciprocal_vectors(const Lattice& cell, const Parameters& p,
                                                         std::int32_t rg_find_factor);

// The home positions of n ions and their positions in every accepted image cell, image by
// image (home cell first). Image positions are recomputed from shifted fractional coordinates,
// not by adding the translation, so the full sum and the cache round them identically.
struct RealSpaceImages {
    // Ions are grouped in runs of this many consecutive ones, whose boxes let the pair walk
    // pass over a run that lies wholly out of range. Supercell order keeps a run close together.
    static constexpr std::size_t kRun = 16;

    std::size_t n = 0;
    std::size_t n_images = 0;
    std::size_t n_runs = 0;
    std::vector<Vec3> home;
    std::vector<Vec3> points; // n_images * n
    // Double-precision copies of `points`, one array per axis, for a cheap range prefilter.
    std::vector<double> px, py, pz;
    // n_images * n_runs bounding boxes of those copies: lowest x, y, z, then highest x, y, z.
    std::vector<std::array<double, 6>> run_boxes;
};

RealSpaceImages make_real_space_images(const Lattice& cell, const std::vector<Vec3>& fractional,
                                       const Parameters& p, std::int32_t rg_find_factor);

// Calls f(i, j, d) for every home ion i (outer), every image cell in order and every ion j of
// that cell, whenever zero_threshold < d < rmax (both strict) for their distance d. Coarse
// tests in double precision, first on a run's box and then on each ion, skip pairs that are
// clearly out of range; rounding is monotonic, so a box is never nearer than the copies inside
// it, and the test is wide enough never to skip a pair the exact test would take. So the calls
// and their order are those of the plain triple loop.
template <typename F>
void for_each_pair_in_range(const RealSpaceImages& images, const Parameters& p, F&& f) {
    const std::size_t n = images.n;
    const double rough = static_cast<double>(p.rmax) * (1 + 1e-9) + 1e-6;
    const double rough2 = rough * rough;
    double d2[RealSpaceImages::kRun];
    for (std::size_t i = 0; i < n; ++i) {
        const Vec3& h = images.home[i];
        const double hx = static_cast<double>(h[0]);
        const double hy = static_cast<double>(h[1]);
        const double hz = static_cast<double>(h[2]);
        for (std::size_t cell = 0; cell < images.n_images; ++cell) {
            const std::size_t base = cell * n;
            const std::array<double, 6>* boxes = images.run_boxes.data() + cell * images.n_runs;
            for (std::size_t run = 0; run < images.n_runs; ++run) {
                const std::array<double, 6>& box = boxes[run];
                const double bx = std::max({box[0] - hx, hx - box[3], 0.0});
                const double by = std::max({box[1] - hy, hy - box[4], 0.0});
                const double bz = std::max({box[2] - hz, hz - box[5], 0.0});
                if (bx * bx + by * by + bz * bz > rough2) {
                    continue;
                }
                const std::size_t first = run * RealSpaceImages::kRun;
                const std::size_t count = std::min(RealSpaceImages::kRun, n - first);
                const double* x = images.px.data() + base + first;
                const double* y = images.py.data() + base + first;
                const double* z = images.pz.data() + base + first;
                for (std::size_t j = 0; j < count; ++j) {
                    const double dx = x[j] - hx;
                    const double dy = y[j] - hy;
                    const double dz = z[j] - hz;
                    d2[j] = dx * dx + dy * dy + dz * dz;
                }
                for (std::size_t j = 0; j < count; ++j) {
                    if (d2[j] > rough2) {
                        continue;
                    }
                    const Real d = distance(images.points[base + first + j], h);
                    if (p.zero_threshold < d && d < p.rmax) {
                        f(i, first + j, d);
                    }
                }
            }
        }
    }
}

} // namespace orv::ewald
