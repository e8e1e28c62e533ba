#include "model/ewald_phases.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>

namespace orv::ewald {

PhaseRows::PhaseRows(const Lattice& cell, const std::vector<ReciprocalVector>& vectors)
    : n_vectors_(vectors.size()), sign_(signed_volume(cell) < 0 ? -1 : 1) {
    l_.reserve(vectors.size());
    for (std::size_t i = 0; i < vectors.size(); ++i) {
        const ReciprocalVector& g = vectors[i];
        const std::int32_t m[3] = {g.h, g.k, g.l};
        for (int axis = 0; axis < 3; ++axis) {
            reach_[axis] = std::max(reach_[axis], std::abs(m[axis]));
        }
        if (runs_.empty() || runs_.back().h != g.h || runs_.back().k != g.k) {
            runs_.push_back({g.h, g.k, i, i});
        }
        runs_.back().end = i + 1;
        l_.push_back(g.l);
    }
    for (int axis = 0; axis < 3; ++axis) {
        axis_cos_[axis].resize(2 * static_cast<std::size_t>(reach_[axis]) + 1);
        axis_sin_[axis].resize(2 * static_cast<std::size_t>(reach_[axis]) + 1);
    }
}

void PhaseRows::fill(const Vec3& fractional, Real* cos_out, Real* sin_out) {
    const Real two_pi = 2 * std::numbers::pi_v<Real>;
    for (int axis = 0; axis < 3; ++axis) {
        const std::int32_t reach = reach_[axis];
        Real* c = axis_cos_[axis].data() + reach;
        Real* s = axis_sin_[axis].data() + reach;
        const Real f = fractional[axis];
        for (std::int32_t m = 0; m <= reach; ++m) {
            // m f minus its nearest integer is exact, so only the rounding of m f remains.
            const Real turns = static_cast<Real>(m) * f;
            const Real angle = two_pi * (turns - std::nearbyint(turns));
            c[m] = std::cos(angle);
            s[m] = sign_ * std::sin(angle);
            c[-m] = c[m];
            s[-m] = -s[m];
        }
    }
    const Real* ca = axis_cos_[0].data() + reach_[0];
    const Real* sa = axis_sin_[0].data() + reach_[0];
    const Real* cb = axis_cos_[1].data() + reach_[1];
    const Real* sb = axis_sin_[1].data() + reach_[1];
    const Real* cc = axis_cos_[2].data() + reach_[2];
    const Real* sc = axis_sin_[2].data() + reach_[2];
    for (const Run& run : runs_) {
        const Real ab_cos = ca[run.h] * cb[run.k] - sa[run.h] * sb[run.k];
        const Real ab_sin = sa[run.h] * cb[run.k] + ca[run.h] * sb[run.k];
        for (std::size_t i = run.begin; i < run.end; ++i) {
            const std::int32_t l = l_[i];
            cos_out[i] = ab_cos * cc[l] - ab_sin * sc[l];
            sin_out[i] = ab_sin * cc[l] + ab_cos * sc[l];
        }
    }
}

} // namespace orv::ewald
