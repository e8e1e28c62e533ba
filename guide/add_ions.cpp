/*
 * Fills the cell with n_to_add points in repeated random trials and returns the best-scoring one.
 * A trial maps each drawn seed through the operations in order, keeping the images until the count
 * is reached, and then averages the weighted lengths to every new point's first-shell neighbours.
 * One generator runs through all trials, so the number of draws one trial uses shifts every later
 * one. Images of existing points are built once, those of new points per trial in reused buffers.
 */
#include "guide/add_ions.hpp"

#include <cmath>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "guide/glibc_random.hpp"
#include "model/geometry.hpp"
#include "model/input_checks.hpp"

namespace orv::guide_steps {

namespace {

// Stands for "no distance yet" in the minimum searches. Negated it is the starting best, which a
// score made of lengths beats unless it is NaN.
constexpr Real kFar = 1e18L;
constexpr Real kRandScale = 2147483647.0L;

const char* const kNoOperationMessage = "compute_add_ions requires at least one WYC operation";
const char* const kCancelled = "ion addition cancelled";

std::string cell_full_message() {
    return "compute_add_ions: no position at least wyc_identity_length from the trial's points "
           "is left (" +
           std::to_string(kMaxDiscardedDraws) + " draws in a row were discarded)";
}

// Into [0, 1). The remainder is exact, so for any value the plain loops would finish on, the
// result is theirs; it also keeps values beyond 2^64, where adding 1 changes nothing, from
// looping forever. Infinities are left alone like NaN for the same reason.
Real wrap(Real v) {
    if (!std::isfinite(v)) {
        return v;
    }
    // fmod keeps the sign, so -2.25 leaves -0.25 for the loop below to lift to 0.75.
    if (std::fabs(v) >= 1) {
        v = std::fmod(v, 1.0L);
        if (v == 0) {
            v = 0; // the loops would end on +0, never on -0
        }
    }
    while (v < 0) {
        v += 1;
    }
    // Needed after the lift too: -1e-40 + 1 rounds to exactly 1, which must become 0.
    while (v >= 1) {
        v -= 1;
    }
    return v;
}

// Adds exactly kPeriodicImages entries in a fixed shift order, which lets callers find shift s of
// point n at n * kPeriodicImages + s.
void append_images(const Lattice& cell, const Vec3& p, std::vector<Vec3>& out) {
    const PeriodicImages images = periodic_images(cell, p);
    out.insert(out.end(), images.begin(), images.end());
}

// The generator can return 2147483647, whose quotient is exactly 1; wrap turns that into 0.
Real draw(GlibcRandom& random) {
    return wrap(static_cast<Real>(random.next()) / kRandScale);
}

// A row holds three coefficients and a shift: {-1, 0, 0, 0.5} takes x = 0.7 to -0.2, wrapped to
// 0.8. Regrouping the sum could change its last bits and so a reproduced placement.
Vec3 apply(const SymmetryOperation& op, const Vec3& p) {
    Vec3 out;
    for (int row = 0; row < 3; ++row) {
        const auto& m = op.m[row];
        out[row] = wrap(((m[0] * p[0] + m[1] * p[1]) + m[2] * p[2]) + m[3]);
    }
    return out;
}

// Default stream format, six significant digits: the log shows 3.14159 where the result keeps the
// full value.
std::string general_notation(Real value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

// The images of every point (existing and new) with their collected distances, and the new
// points of a trial and of the result.
Real placement_bytes(std::size_t n_existing, std::int32_t n_to_add) {
    // Summed in Real, so huge counts cannot overflow an integer before the limit is checked.
    const Real points = static_cast<Real>(n_existing) + static_cast<Real>(n_to_add);
    const Real per_image = sizeof(Vec3) + sizeof(std::pair<Real, Real>);
    const Real per_new_point = 3 * sizeof(Vec3) + sizeof(AddedIonSite);
    return points * kPeriodicImages * per_image + static_cast<Real>(n_to_add) * per_new_point;
}

// fractional and cartesian run in parallel, one entry per new point. seeds has one entry per draw
// that added points, so it is shorter when orbits have several images. clear() lets the next trial
// reuse the buffers.
struct Trial {
    std::vector<Vec3> fractional;
    std::vector<Vec3> cartesian;
    std::vector<Vec3> images; // kPeriodicImages per point, in point order
    std::vector<Vec3> seeds;

    void clear() {
        fractional.clear();
        cartesian.clear();
        images.clear();
        seeds.clear();
    }
};

} // namespace

AddIonsResult compute_add_ions(const Lattice& lattice,
                               const std::vector<std::array<Real, 3>>& existing_fractional,
                               const std::vector<SymmetryOperation>& wyc_operations,
                               std::int32_t n_to_add, const AddIonsOptions& options,
                               const std::function<bool()>& cancel) {
    AddIonsResult result;
    // Returns before any check, so bad operations or options go unnoticed when nothing is to be
    // added.
    if (n_to_add <= 0) {
        return result;
    }
    if (wyc_operations.empty()) {
        throw std::runtime_error(kNoOperationMessage);
    }
    require_finite_lattice(lattice);
    for (std::size_t q = 0; q < existing_fractional.size(); ++q) {
        require_finite(existing_fractional[q], "existing_fractional entry " + std::to_string(q));
    }
    require_finite_operations(wyc_operations);
    require_finite_placement_options(options.shell_width, options.wyc_identity_length,
                                     options.abc_weights);
    require_memory_within(placement_bytes(existing_fractional.size(), n_to_add), [n_to_add] {
        return "compute_add_ions with n_to_add " + std::to_string(n_to_add);
    });
    GlibcRandom random(options.random_seed);
    Real best = -kFar;
    result.neighbor_distance_max = best;

    const std::size_t wanted = static_cast<std::size_t>(n_to_add);
    const std::size_t n_existing = existing_fractional.size();
    // Image-major: for each shift, the existing positions in order, unchanged (not wrapped).
    std::vector<Vec3> existing_images(kPeriodicImages * n_existing);
    std::vector<Vec3> images;
    images.reserve(kPeriodicImages);
    for (std::size_t q = 0; q < n_existing; ++q) {
        images.clear();
        append_images(lattice, existing_fractional[q], images);
        for (std::size_t s = 0; s < kPeriodicImages; ++s) {
            // With 2 existing points, shift 3 of point 1 lands at 3 * 2 + 1 = 7.
            existing_images[s * n_existing + q] = images[s];
        }
    }

    Trial trial;
    trial.fractional.reserve(wanted);
    trial.cartesian.reserve(wanted);
    trial.images.reserve(wanted * kPeriodicImages);
    trial.seeds.reserve(wanted);
    std::vector<std::pair<Real, Real>> neighbours; // distance, weighted length
    neighbours.reserve(kPeriodicImages * (n_existing + wanted));
    const auto& w = options.abc_weights;

    const auto check_cancel = [&cancel] {
        if (cancel && cancel()) {
            throw std::runtime_error(kCancelled);
        }
    };
    for (std::int32_t t = 0; t < options.n_random_seeds; ++t) {
        check_cancel();
        trial.clear();
        std::uint64_t discarded = 0;
        std::uint64_t draws = 0;
        while (trial.fractional.size() < wanted) {
            if (++draws % kDrawsPerCancelAsk == 0) {
                check_cancel();
            }
            // Braces evaluate left to right, so x, y and z take consecutive outputs; plain
            // function arguments would leave that order open.
            const Vec3 seed{draw(random), draw(random), draw(random)};
            bool added = false;
            for (std::size_t k = 0; k < wyc_operations.size(); ++k) {
                const Vec3 p = apply(wyc_operations[k], seed);
                const Vec3 cp = to_cartesian(lattice, p);
                // Only the first image of a draw is tested, and only against this trial's own
                // points. The first draw has nothing to be tested against, and closeness to
                // existing ions shows only in the score.
                if (k == 0 && !trial.fractional.empty()) {
                    Real nearest = kFar;
                    for (const auto& image : trial.images) {
                        const Real d = length(difference(cp, image));
                        if (d < nearest) {
                            nearest = d;
                        }
                    }
                    if (nearest < options.wyc_identity_length) {
                        break;
                    }
                }
                trial.fractional.push_back(p);
                trial.cartesian.push_back(cp);
                append_images(lattice, p, trial.images);
                added = true;
                // The last orbit may be cut short: 4 operations and 6 wanted points take 4 images
                // of one seed and 2 of the next.
                if (trial.fractional.size() == wanted) {
                    break;
                }
            }
            if (added) {
                trial.seeds.push_back(seed);
                // Any draw that adds points restarts the count; only an unbroken run of discards
                // ends the call.
                discarded = 0;
            } else if (++discarded == kMaxDiscardedDraws) {
                throw std::runtime_error(cell_full_message());
            }
        }

        Real sum = 0;
        std::int64_t count = 0;
        for (std::size_t n = 0; n < wanted; ++n) {
            const Vec3& pn = trial.cartesian[n];
            neighbours.clear();
            Real nearest = kFar;
            // The plain distance decides shell membership, the weighted one enters the score: with
            // weights 2, 2, 1 a delta of (3, 0, 4) has d = 5 and weighted length sqrt(52).
            auto collect = [&](const Vec3& image) {
                const Vec3 delta = difference(pn, image);
                const Real d = length(delta);
                const Vec3 weighted{w[0] * delta[0], w[1] * delta[1], w[2] * delta[2]};
                neighbours.emplace_back(d, length(weighted));
                if (d < nearest) {
                    nearest = d;
                }
            };
            for (std::size_t s = 0; s < kPeriodicImages; ++s) {
                for (std::size_t q = 0; q < n_existing; ++q) {
                    collect(existing_images[s * n_existing + q]);
                }
                for (std::size_t other = 0; other < wanted; ++other) {
                    // Leaves out the point's own images at every shift, not just the one at
                    // distance zero.
                    if (other != n) {
                        collect(trial.images[other * kPeriodicImages + s]);
                    }
                }
            }
            // Each point has its own shell: nearest 2.1 and width 1.0 take neighbours up to 3.1.
            const Real shell = nearest + options.shell_width;
            for (const auto& [d, weighted] : neighbours) {
                if (d <= shell) {
                    ++count;
                    sum += weighted;
                }
            }
        }
        // The mean runs over all collected pairs, so points with more neighbours weigh more. A
        // lone point in an empty cell scores 0 and is still kept.
        const Real score = count > 0 ? sum / static_cast<Real>(count) : sum;

        // Strictly greater: on a tie the earlier trial stays, and a NaN score is never kept.
        if (score > best) {
            result.added_sites.clear();
            for (std::size_t n = 0; n < wanted; ++n) {
                result.added_sites.push_back({trial.fractional[n], trial.cartesian[n]});
            }
            result.chosen_random_seeds = trial.seeds;
            result.log.push_back(std::to_string(t) + "/" + std::to_string(options.n_random_seeds) +
                                 " " + general_notation(score));
            best = score;
            result.neighbor_distance_max = best;
        }
    }
    return result;
}

} // namespace orv::guide_steps
