#include "model/ewald_phases.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>

namespace orv::ewald {

namespace {

// q modulo 4 for a whole number q; 0 for one that is not finite, whose phase is NaN anyway.
int quadrant_of(Real q) {
    if (std::fabs(q) < 0x1p62L) {
        return static_cast<int>(static_cast<std::int64_t>(q) & 3);
    }
    if (!std::isfinite(q)) {
        return 0;
    }
    const int rest = static_cast<int>(std::fmod(q, 4.0L));
    return rest < 0 ? rest + 4 : rest;
}

} // namespace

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

void PhaseRows::set_site(const Vec3& fractional) {
    const Real quarter_turn = std::numbers::pi_v<Real> / 2;
    for (int axis = 0; axis < 3; ++axis) {
        const std::int32_t reach = reach_[axis];
        Real* c = axis_cos_[axis].data() + reach;
        Real* s = axis_sin_[axis].data() + reach;
        const Real f = fractional[axis];
        for (std::int32_t m = 0; m <= reach; ++m) {
            // 4 m f in quarter turns: the nearest whole number q of them is the quadrant, and
            // the rest is exact, so only the rounding of m f remains.
            const Real quarters = static_cast<Real>(4 * m) * f;
            const Real q = std::rint(quarters);
            const Real angle = quarter_turn * (quarters - q);
            const Real ca = std::cos(angle);
            const Real sa = std::sin(angle);
            const int quadrant = quadrant_of(q);
            const Real cos_m[4] = {ca, -sa, -ca, sa};
            const Real sin_m[4] = {sa, ca, -sa, -ca};
            c[m] = cos_m[quadrant];
            s[m] = sign_ * sin_m[quadrant];
            c[-m] = c[m];
            s[-m] = -s[m];
        }
    }
}

} // namespace orv::ewald
