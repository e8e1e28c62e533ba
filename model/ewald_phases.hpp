#pragma once

#include <cstdint>
#include <vector>

#include "model/ewald_geometry.hpp"

namespace orv::ewald {

// cos and sin of G.r for one site and every kept reciprocal vector G = h b1 + k b2 + l b3.
// With r = fa A + fb B + fc C, G.r = s 2 pi (h fa + k fb + l fc), s the sign of the cell's
// triple product, so each phase is a product of three per-axis factors e^{i s 2 pi m f}, one per
// axis. Each factor comes from the exact fraction of a turn of m f, so no argument is ever
// large, and the product of three has an error of a few units of extended precision.
class PhaseRows {
public:
    PhaseRows(const Lattice& cell, const std::vector<ReciprocalVector>& vectors);

    std::size_t size() const { return n_vectors_; }

    // Writes cos(G_k . r) to cos_out[k] and sin(G_k . r) to sin_out[k] for every k.
    void fill(const Vec3& fractional, Real* cos_out, Real* sin_out);

private:
    // Consecutive vectors that share h and k.
    struct Run {
        std::int32_t h = 0;
        std::int32_t k = 0;
        std::size_t begin = 0;
        std::size_t end = 0;
    };

    std::size_t n_vectors_ = 0;
    Real sign_ = 1;
    std::int32_t reach_[3] = {0, 0, 0};
    std::vector<Run> runs_;
    std::vector<std::int32_t> l_;
    // Per axis, the factor of m at index m + reach.
    std::vector<Real> axis_cos_[3];
    std::vector<Real> axis_sin_[3];
};

} // namespace orv::ewald
