/*
 * Derives the splitting width and cutoffs of an Ewald sum from the cell, then lists what each half
 * of the sum runs over. The real-space half walks cell translations, places every site in each
 * accepted image and wraps the points in bounding boxes, which the neighbour search uses to skip
 * whole images and runs. The reciprocal half walks a cube of index triples, keeps the vectors
 * inside the cutoff and later weighs the structure-factor sums with them. Parameters must be made
 * first, and both walks check their size against the count and memory limits before they start.
 */
#include "model/ewald_geometry.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>

#include "model/input_checks.hpp"

namespace orv::ewald {

namespace {

constexpr Real kPi = std::numbers::pi_v<Real>;
constexpr Real kInvSqrt2 = 0.70710678118654752444L;
constexpr Real kOneThird = 1.0L / 3.0L;
// Target accuracy of both cutoffs: its logarithm is about 27.63, whose square root, about 5.257,
// is the largest screened argument se * d in range.
constexpr Real kAccuracyPower = 1e12L;
// Starting value of a minimum search, so it has to exceed the distances that matter; a cell
// farther away than this just reads as this far.
constexpr Real kCornerDistanceStart = 1e10L;

// Truncates a bound toward zero; a bound below one still walks one step.
std::int32_t walk_bound(Real ratio) {
    // Saturate instead of overflowing the conversion for absurdly skewed cells.
    if (!(ratio < 2147483647.0L)) {
        // A NaN fails the comparison above as well and gives 1 here, since NaN > 0 is false;
        // positive infinity gives the largest 32-bit value.
        return ratio > 0 ? 2147483647 : 1;
    }
    // For example 2.9 gives 2, while 0.4 truncates to 0 and is raised to 1.
    const auto t = static_cast<std::int32_t>(ratio);
    return t == 0 ? 1 : t;
}

// Names a walk and both factors of its bound, so that the message points at the input to blame:
// the image-range factor, or a cell whose shape alone asks for a long walk.
std::string walk_description(const char* walk, std::int32_t rg_find_factor,
                             std::int32_t per_factor) {
    // Multiplied in 64 bits, because the product of two 32-bit factors can pass the 32-bit range.
    const std::int64_t bound = static_cast<std::int64_t>(rg_find_factor) * per_factor;
    return std::string("the Ewald ") + walk + " at image-range factor " +
           std::to_string(rg_find_factor) + " (" + std::to_string(bound) +
           " per axis; this cell takes " + std::to_string(per_factor) + " per factor)";
}

[[noreturn]] void throw_out_of_memory(const std::string& what, std::size_t items,
                                      std::size_t item_bytes) {
    // The product is taken in floating point, so a huge item count cannot wrap around and report a
    // small size.
    const Real bytes = static_cast<Real>(items) * static_cast<Real>(item_bytes);
    throw std::runtime_error(
        budget_message(what, bytes, "bytes", static_cast<Real>(memory_limit_bytes())));
}

// The eight corners of the cell at the origin, in Cartesian coordinates. The image walk shifts
// them by a translation and compares them with the unshifted set.
std::array<Vec3, 8> corners_of(const Lattice& cell) {
    const Vec3& A = cell.a;
    const Vec3& B = cell.b;
    const Vec3& C = cell.c;
    std::array<Vec3, 8> out{};
    for (int axis = 0; axis < 3; ++axis) {
        out[0][axis] = 0;
        out[1][axis] = A[axis];
        out[2][axis] = B[axis];
        out[3][axis] = C[axis];
        out[4][axis] = A[axis] + B[axis];
        out[5][axis] = A[axis] + C[axis];
        out[6][axis] = B[axis] + C[axis];
        out[7][axis] = (A[axis] + B[axis]) + C[axis];
    }
    return out;
}

// Bounding box of the double copies first .. last - 1: lowest x, y, z, then highest.
std::array<double, 6> box_of(const RealSpaceImages& images, std::size_t first, std::size_t last) {
    // The box starts from the first point, so the range must hold at least one.
    std::array<double, 6> box{images.px[first], images.py[first], images.pz[first],
                              images.px[first], images.py[first], images.pz[first]};
    for (std::size_t q = first; q < last; ++q) {
        const double at[3] = {images.px[q], images.py[q], images.pz[q]};
        for (int axis = 0; axis < 3; ++axis) {
            box[axis] = std::min(box[axis], at[axis]);
            box[axis + 3] = std::max(box[axis + 3], at[axis]);
        }
    }
    return box;
}

// Squared distance from (x, y, z) to a box, never more than to any point inside it.
double box_distance2(double x, double y, double z, double lx, double ly, double lz, double hx,
                     double hy, double hz) {
    // At most one of the two differences is positive, and inside the slab neither is, which gives
    // 0. For a box from 1 to 3, x = 5 gives max(-4, 2) = 2.
    const double dx = std::max(std::max(lx - x, x - hx), 0.0);
    const double dy = std::max(std::max(ly - y, y - hy), 0.0);
    const double dz = std::max(std::max(lz - z, z - hz), 0.0);
    return dx * dx + dy * dy + dz * dz;
}

} // namespace

// Chooses eta from the site density and sets both cutoffs so that the Gaussian factors fall to the
// same 1e-12 there: exp(-(se * rmax)^2) and exp(-gmax^2 / (4 eta)) both equal exp(-l). A larger
// eta therefore shortens rmax and lengthens gmax, while their product stays 2l, about 55.3.
Parameters make_parameters(const Lattice& cell, std::uint64_t n, Real chop_level) {
    Parameters p;
    // A chop level of 8 gives 1e-8. It is set before the early return, so it holds for an empty
    // model too.
    p.zero_threshold = std::pow(10.0L, -chop_level);
    if (n == 0) {
        return p;
    }
    // The triple product is negative for a left-handed cell, and only its size matters here.
    const Real v = std::fabs(signed_volume(cell));
    // Written as a negation so that a NaN volume is refused along with zero; the second test
    // catches infinity.
    if (!(v > 0) || !std::isfinite(v)) {
        throw std::runtime_error("Ewald sum: the cell has no finite volume (zero or non-finite "
                                 "triple product of the lattice vectors)");
    }
    p.volume = v;
    p.eta = kPi * std::pow((static_cast<Real>(n) * kInvSqrt2) / (v * v), kOneThird);
    p.se = std::sqrt(p.eta);
    const Real l = std::log(kAccuracyPower);
    p.gmax = (p.se + p.se) * std::sqrt(l);
    p.rmax = std::sqrt(l) / p.se;
    p.point_prefactor = (p.se * (-kCoulomb)) / std::sqrt(kPi);
    return p;
}

// Lists the cell translations whose image comes within rmax of the home cell, the home cell itself
// first. Nearness is judged by the smallest of the 64 corner-to-corner distances, and the walk is
// limited to indices below the bound on each side. The order of the list fixes the order of the
// image points, and with it the order in which later sums round.
std::vector<std::array<std::int32_t, 3>> collect_lattice_images(const Lattice& cell,
                                                                const Parameters& p,
                                                                std::int32_t rg_find_factor,
                                                                const WalkCheckpoint& checkpoint) {
    std::vector<std::array<std::int32_t, 3>> images{{0, 0, 0}};
    const Vec3 diagonal{(cell.a[0] + cell.b[0]) + cell.c[0], (cell.a[1] + cell.b[1]) + cell.c[1],
                        (cell.a[2] + cell.b[2]) + cell.c[2]};
    // With rmax 12 and a diagonal of length 5 the ratio 2.4 gives 2 per factor; a range factor of
    // 3 then makes the bound 6, so indices run from -5 to 5 and side is 11.
    const std::int32_t per_factor = walk_bound(p.rmax / length(diagonal));
    const std::int64_t bound = static_cast<std::int64_t>(rg_find_factor) * per_factor;
    // A range factor of zero or below leaves the home cell alone.
    if (bound <= 0) {
        return images;
    }
    // Accepted triples, indexed by offset from -bound + 1: each triple is taken at most once.
    const std::int64_t side = 2 * bound - 1;
    // Counted in floating point because the integer cube can overflow for a large side; side *
    // side * side below is formed only after this count has passed the limits.
    const Real cells = static_cast<Real>(side) * static_cast<Real>(side) * static_cast<Real>(side);
    auto walk = [&] { return walk_description("image walk", rg_find_factor, per_factor); };
    require_count_within(cells, "cells", walk);
    // vector<bool> packs its flags one to a bit, hence an eighth of a byte per cell.
    require_memory_within(cells / 8, walk);
    const std::uint64_t max_images = items_within_memory(sizeof(images[0]));
    const auto home = corners_of(cell);
    std::vector<bool> recorded(static_cast<std::size_t>(side * side * side), false);
    auto slot = [&](std::int64_t i, std::int64_t j, std::int64_t k) {
        // With bound 3 and side 5, (0, 0, 0) maps to (2 * 5 + 2) * 5 + 2 = 62 and (2, 2, 2) to
        // 124, the last of 125 slots.
        return static_cast<std::size_t>(((i + bound - 1) * side + (j + bound - 1)) * side +
                                        (k + bound - 1));
    };
    // The home cell is already in the list, so it is marked to keep the walk from adding it again.
    recorded[slot(0, 0, 0)] = true;
    static constexpr int kSigns[8][3] = {{1, 1, 1},  {1, 1, -1},  {1, -1, 1},  {1, -1, -1},
                                         {-1, 1, 1}, {-1, 1, -1}, {-1, -1, 1}, {-1, -1, -1}};
    // Walks the eight octants outward from the origin. A triple with a zero index belongs to
    // several octants, such as (0, 1, 1) under either sign of i, and the recorded flag stops it
    // from being listed twice.
    for (const auto& sign : kSigns) {
        for (std::int64_t ai = 0; ai < bound; ++ai) {
            if (checkpoint) {
                checkpoint();
            }
            const std::int64_t i = sign[0] * ai;
            for (std::int64_t aj = 0; aj < bound; ++aj) {
                const std::int64_t j = sign[1] * aj;
                for (std::int64_t ak = 0; ak < bound; ++ak) {
                    const std::int64_t k = sign[2] * ak;
                    if (recorded[slot(i, j, k)]) {
                        continue;
                    }
                    const Real ri = static_cast<Real>(i);
                    const Real rj = static_cast<Real>(j);
                    const Real rk = static_cast<Real>(k);
                    Real nearest = kCornerDistanceStart;
                    for (const auto& corner : home) {
                        Vec3 moved;
                        for (int axis = 0; axis < 3; ++axis) {
                            moved[axis] = ((corner[axis] + ri * cell.a[axis]) + rj * cell.b[axis]) +
                                          rk * cell.c[axis];
                        }
                        for (const auto& other : home) {
                            const Real d = distance(moved, other);
                            if (d < nearest) {
                                nearest = d;
                            }
                        }
                    }
                    if (nearest < p.rmax) {
                        // Checked before the push, so the walk ends with a message naming its
                        // bound rather than with a failed allocation.
                        if (images.size() >= max_images) {
                            throw_out_of_memory(walk(), images.size() + 1, sizeof(images[0]));
                        }
                        recorded[slot(i, j, k)] = true;
                        images.push_back({static_cast<std::int32_t>(i),
                                          static_cast<std::int32_t>(j),
                                          static_cast<std::int32_t>(k)});
                    }
                }
            }
        }
    }
    return images;
}

// Lists the vectors i * b1 + j * b2 + k * b3 of the cube -m to m whose length lies strictly
// between the zero threshold and gmax. Each vector is listed along with its opposite, and the
// position in this list is the index the structure-factor sums use.
std::vector<ReciprocalVector> collect_reciprocal_vectors(const Lattice& cell, const Parameters& p,
                                                         std::int32_t rg_find_factor,
                                                         const WalkCheckpoint& checkpoint) {
    std::vector<ReciprocalVector> out;
    const Real v = p.volume;
    auto reciprocal = [&](const Vec3& u, const Vec3& w) {
        const Vec3 c = cross(u, w);
        // The volume is unsigned, so a left-handed cell gets all three vectors reversed. The cube
        // is symmetric about the origin, so the same set of vectors is still walked, under
        // opposite indices.
        return Vec3{((c[0] * 2) * kPi) / v, ((c[1] * 2) * kPi) / v, ((c[2] * 2) * kPi) / v};
    };
    const Vec3 b1 = reciprocal(cell.b, cell.c);
    const Vec3 b2 = reciprocal(cell.c, cell.a);
    const Vec3 b3 = reciprocal(cell.a, cell.b);
    const Real shortest = std::min(std::min(length(b1), length(b2)), length(b3));
    // The shortest vector needs the most steps to reach gmax, so it sets the bound for all three
    // axes. With gmax 5 and a shortest length of 2 this is 2; a factor of 3 gives m = 6 and 13^3 =
    // 2197 triples.
    const std::int32_t per_factor = walk_bound(p.gmax / shortest);
    const std::int64_t m = static_cast<std::int64_t>(rg_find_factor) * per_factor;
    // A negative factor gives no vectors; a factor of zero walks the origin alone, which the
    // threshold below drops.
    if (m < 0) {
        return out;
    }
    const Real side = static_cast<Real>(2 * m + 1);
    auto cube = [&] { return walk_description("reciprocal cube", rg_find_factor, per_factor); };
    require_count_within(side * side * side, "vectors", cube);
    const std::uint64_t max_vectors = items_within_memory(sizeof(ReciprocalVector));
    for (std::int64_t i = -m; i <= m; ++i) {
        if (checkpoint) {
            checkpoint();
        }
        const Real ri = static_cast<Real>(i);
        for (std::int64_t j = -m; j <= m; ++j) {
            const Real rj = static_cast<Real>(j);
            for (std::int64_t k = -m; k <= m; ++k) {
                const Real rk = static_cast<Real>(k);
                ReciprocalVector g;
                g.gx = (ri * b1[0] + rj * b2[0]) + rk * b3[0];
                g.gy = (ri * b1[1] + rj * b2[1]) + rk * b3[1];
                g.gz = (ri * b1[2] + rj * b2[2]) + rk * b3[2];
                const Real len = std::sqrt((g.gx * g.gx + g.gy * g.gy) + g.gz * g.gz);
                // The origin has to be left out because the energy divides by g2.
                if (p.zero_threshold < len && len < p.gmax) {
                    if (out.size() >= max_vectors) {
                        throw_out_of_memory(cube(), out.size() + 1, sizeof(ReciprocalVector));
                    }
                    g.g2 = len * len;
                    g.h = static_cast<std::int32_t>(i);
                    g.k = static_cast<std::int32_t>(j);
                    g.l = static_cast<std::int32_t>(k);
                    out.push_back(g);
                }
            }
        }
    }
    return out;
}

// Places every site in each accepted image. Points are stored image by image in site order, so
// site s of image c sits at c * n + s, and image 0 is the home cell.
RealSpaceImages make_real_space_images(const Lattice& cell, const std::vector<Vec3>& fractional,
                                       const Parameters& p, std::int32_t rg_find_factor,
                                       const WalkCheckpoint& checkpoint) {
    RealSpaceImages out;
    out.n = fractional.size();
    out.home.reserve(out.n);
    for (const auto& f : fractional) {
        out.home.push_back(to_cartesian(cell, f));
    }
    const auto translations = collect_lattice_images(cell, p, rg_find_factor, checkpoint);
    out.n_images = translations.size();
    const Real points = static_cast<Real>(out.n_images) * static_cast<Real>(out.n);
    // Each point, its three double copies and its share of the boxes of its run.
    const Real point_bytes =
        sizeof(Vec3) + 3 * sizeof(double) + 6 * sizeof(double) / Real(RealSpaceImages::kRun);
    // Checked before the reserves below, with the product taken in floating point so that it
    // cannot wrap.
    require_memory_within(points * point_bytes, [&] {
        return "the Ewald real-space images (" + std::to_string(out.n_images) + " cells of " +
               std::to_string(out.n) + " sites)";
    });
    out.points.reserve(out.n_images * out.n);
    for (const auto& t : translations) {
        const Real i = static_cast<Real>(t[0]);
        const Real j = static_cast<Real>(t[1]);
        const Real k = static_cast<Real>(t[2]);
        for (const auto& f : fractional) {
            out.points.push_back(to_cartesian(cell, {f[0] + i, f[1] + j, f[2] + k}));
        }
    }
    out.px.reserve(out.points.size());
    out.py.reserve(out.points.size());
    out.pz.reserve(out.points.size());
    // The double copies serve the boxes and the rough search; the points keep full precision for
    // exact distances.
    for (const auto& q : out.points) {
        out.px.push_back(static_cast<double>(q[0]));
        out.py.push_back(static_cast<double>(q[1]));
        out.pz.push_back(static_cast<double>(q[2]));
    }
    const std::size_t run = RealSpaceImages::kRun;
    // Rounds up, so a shorter last run still gets a box. Runs start afresh in each image, which
    // puts the box of run r of image c at c * n_runs + r in each of the six arrays.
    out.n_runs = (out.n + run - 1) / run;
    out.cell_boxes.reserve(out.n_images);
    for (auto& bound : out.run_boxes) {
        bound.reserve(out.n_images * out.n_runs);
    }
    for (std::size_t image = 0; image < out.n_images; ++image) {
        const std::size_t end = (image + 1) * out.n;
        std::array<double, 6> whole = box_of(out, image * out.n, end);
        for (std::size_t first = image * out.n; first < end; first += run) {
            const std::array<double, 6> box = box_of(out, first, std::min(first + run, end));
            for (int bound = 0; bound < 6; ++bound) {
                out.run_boxes[bound].push_back(box[bound]);
            }
        }
        out.cell_boxes.push_back(whole);
    }
    return out;
}

// Writes the points within `rough` of home site i to the front of `out` and returns how many there
// are. `out` can stay longer than that, and entries past the count are leftovers. Distances are
// taken in double, so a caller that must not miss a pair needs `rough` slightly above its exact
// cutoff. Site i's own home point is among the results at distance zero.
std::size_t collect_near_points(const RealSpaceImages& images, double rough, std::size_t i,
                                std::vector<NearPoint>& out) {
    const double rough2 = rough * rough;
    const std::size_t n = images.n;
    const std::size_t n_runs = images.n_runs;
    const double x = static_cast<double>(images.home[i][0]);
    const double y = static_cast<double>(images.home[i][1]);
    const double z = static_cast<double>(images.home[i][2]);
    std::vector<double> run_d2(n_runs);
    double d2[RealSpaceImages::kRun];
    std::size_t kept = 0;
    for (std::size_t cell = 0; cell < images.n_images; ++cell) {
        const std::array<double, 6>& b = images.cell_boxes[cell];
        // No point of the image can be nearer than its box, so the whole image is skipped at the
        // cost of one distance.
        if (box_distance2(x, y, z, b[0], b[1], b[2], b[3], b[4], b[5]) > rough2) {
            continue;
        }
        // Makes room for all n sites of this image, since the loop below writes a slot even for a
        // point it rejects. The vector grows but is not shrunk, so it can be reused from site to
        // site.
        if (out.size() < kept + n) {
            out.resize(kept + n);
        }
        const std::size_t offset = cell * n_runs;
        const double* lx = images.run_boxes[0].data() + offset;
        const double* ly = images.run_boxes[1].data() + offset;
        const double* lz = images.run_boxes[2].data() + offset;
        const double* hx = images.run_boxes[3].data() + offset;
        const double* hy = images.run_boxes[4].data() + offset;
        const double* hz = images.run_boxes[5].data() + offset;
        for (std::size_t r = 0; r < n_runs; ++r) {
            run_d2[r] = box_distance2(x, y, z, lx[r], ly[r], lz[r], hx[r], hy[r], hz[r]);
        }
        for (std::size_t r = 0; r < n_runs; ++r) {
            if (run_d2[r] > rough2) {
                continue;
            }
            const std::size_t ion = r * RealSpaceImages::kRun;
            const std::size_t first = cell * n + ion;
            const std::size_t count = std::min(RealSpaceImages::kRun, n - ion);
            const double* px = images.px.data() + first;
            const double* py = images.py.data() + first;
            const double* pz = images.pz.data() + first;
            for (std::size_t j = 0; j < count; ++j) {
                const double dx = px[j] - x;
                const double dy = py[j] - y;
                const double dz = pz[j] - z;
                d2[j] = dx * dx + dy * dy + dz * dz;
            }
            // Written unconditionally and kept by the count: the outcome is too mixed to branch
            // on cheaply.
            for (std::size_t j = 0; j < count; ++j) {
                out[kept] = {first + j, ion + j};
                // A rejected point is overwritten by the next one: with rough2 = 25, squared
                // distances 4, 30, 9 leave the first and third in slots 0 and 1 and a count of 2.
                kept += d2[j] > rough2 ? 0 : 1;
            }
        }
    }
    return kept;
}

// Adds |S|^2 * exp(-g2 / (4 eta)) / g2 over the vectors and scales the result by 2 pi / V. Both
// sums must be indexed like gvectors. Since the list holds each vector and its opposite, no
// doubling is applied; an empty list gives zero.
Real reciprocal_energy_from_sums(const std::vector<Real>& s_cos, const std::vector<Real>& s_sin,
                                 const std::vector<ReciprocalVector>& gvectors,
                                 const Parameters& p) {
    const Real four_eta = 4 * p.eta;
    Real recip_sum = 0;
    for (std::size_t k = 0; k < gvectors.size(); ++k) {
        const Real g2 = gvectors[k].g2;
        recip_sum += ((s_sin[k] * s_sin[k] + s_cos[k] * s_cos[k]) * std::exp(-g2 / four_eta)) / g2;
    }
    const Real two_pi = 2 * std::numbers::pi_v<Real>;
    return ((two_pi / p.volume) * kCoulomb) * recip_sum;
}

} // namespace orv::ewald
