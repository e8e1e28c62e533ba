#pragma once

// Geometry shared by the full Ewald sum and the energy cache: both must select exactly the same
// images and reciprocal vectors with the same parameters, so that cached and full energies agree.

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "model/erfc_table.hpp"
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

// Called between the planes of the two walks below, whose cubes grow with the cube of the
// image-range factor; a long walk is stopped by throwing from it.
using WalkCheckpoint = std::function<void()>;

// Integer translations of the accepted real-space images, home cell (0, 0, 0) first.
std::vector<std::array<std::int32_t, 3>>
collect_lattice_images(const Lattice& cell, const Parameters& p, std::int32_t rg_find_factor,
                       const WalkCheckpoint& checkpoint = {});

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
                                                         std::int32_t rg_find_factor,
                                                         const WalkCheckpoint& checkpoint = {});

// The reciprocal energy from each vector's structure-factor sums. The full sum and the
// reference priced in a cache build share it, so that the two agree to the bit.
Real reciprocal_energy_from_sums(const std::vector<Real>& s_cos, const std::vector<Real>& s_sin,
                                 const std::vector<ReciprocalVector>& gvectors,
                                 const Parameters& p);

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
    // Bounding boxes of those copies, lowest then highest corner per axis: one per image cell,
    // and n_runs per image cell, one array per bound.
    std::vector<std::array<double, 6>> cell_boxes;
    std::array<std::vector<double>, 6> run_boxes;
};

RealSpaceImages make_real_space_images(const Lattice& cell, const std::vector<Vec3>& fractional,
                                       const Parameters& p, std::int32_t rg_find_factor,
                                       const WalkCheckpoint& checkpoint = {});

struct NearPoint {
    std::size_t point = 0; // cell * n + ion
    std::size_t ion = 0;
};

// The coarse test of the pair walk, in double precision: writes to the front of `out` the image
// points, in order, within `rough` of home ion i, where rough exceeds rmax by far more than the
// rounding of the double copies, and returns how many. Boxes are tested first, each as a whole:
// rounding is monotonic, so a box is never nearer than the copies inside it. `out` grows as
// needed and is never shrunk.
std::size_t collect_near_points(const RealSpaceImages& images, double rough, std::size_t i,
                                std::vector<NearPoint>& out);

// The pairs in range of one home ion i, in the order of the plain triple loop over image cells
// (in list order) and their ions: ion j, distance d with zero_threshold < d < rmax (both
// strict) and screening factor erfc(se * d) of each.
struct PairsOfIon {
    std::size_t count = 0;
    const std::size_t* ion = nullptr;
    const Real* distance = nullptr;
    const Real* screening = nullptr;
};

// Calls f(i, pairs) for every home ion i in order. The coarse test never drops a pair the exact
// test would take, so the pairs and their order are those of the plain triple loop. Each stage
// runs over all the pairs of one ion in a loop of its own, without calls, which the processor
// overlaps far better than one long body, and which lets the caller keep its sums in registers.
template <typename F>
void for_each_pair_in_range(const RealSpaceImages& images, const Parameters& p, F&& f) {
    const std::size_t n = images.n;
    const double rough = static_cast<double>(p.rmax) * (1 + 1e-9) + 1e-6;
    const ErfcTable& erfc = ErfcTable::get();
    std::vector<NearPoint> near;
    std::vector<std::size_t> ion;
    std::vector<Real> d;
    std::vector<Real> e;
    for (std::size_t i = 0; i < n; ++i) {
        const Vec3& h = images.home[i];
        const std::size_t count = collect_near_points(images, rough, i, near);
        if (d.size() < count) {
            ion.resize(count);
            d.resize(count);
            e.resize(count);
        }
        std::size_t kept = 0;
        for (std::size_t c = 0; c < count; ++c) {
            const Real r = distance(images.points[near[c].point], h);
            if (p.zero_threshold < r && r < p.rmax) {
                ion[kept] = near[c].ion;
                d[kept] = r;
                ++kept;
            }
        }
        for (std::size_t c = 0; c < kept; ++c) {
            e[c] = erfc(p.se * d[c]);
        }
        f(i, PairsOfIon{kept, ion.data(), d.data(), e.data()});
    }
}

} // namespace orv::ewald
