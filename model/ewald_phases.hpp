#pragma once

#include <cstdint>
#include <vector>

#include "model/ewald_geometry.hpp"

namespace orv::ewald {

// cos and sin of G.r for one site and every kept reciprocal vector G = h b1 + k b2 + l b3.
// With r = fa A + fb B + fc C, G.r = s 2 pi (h fa + k fb + l fc), s the sign of the cell's
// triple product, so each phase is a product of three per-axis factors e^{i s 2 pi m f}, one per
// axis. Each factor comes from the exact fraction of a quarter turn of m f and its quadrant, so
// no argument of cos or sin exceeds pi / 4, and the product of three has an error of a few units
// of extended precision.
class PhaseRows {
public:
    PhaseRows(const Lattice& cell, const std::vector<ReciprocalVector>& vectors);

    std::size_t size() const { return n_vectors_; }

    // Calls sink(k, cos(G_k . r), sin(G_k . r)) for every k in order.
    template <typename Sink> void for_each(const Vec3& fractional, Sink&& sink) {
        set_site(fractional);
        const Real* ca = axis_cos_[0].data() + reach_[0];
        const Real* sa = axis_sin_[0].data() + reach_[0];
        const Real* cb = axis_cos_[1].data() + reach_[1];
        const Real* sb = axis_sin_[1].data() + reach_[1];
        const Real* cc = axis_cos_[2].data() + reach_[2];
        const Real* sc = axis_sin_[2].data() + reach_[2];
        for (const Run& run : runs_) {
            const Real ab_cos = ca[run.h] * cb[run.k] - sa[run.h] * sb[run.k];
            const Real ab_sin = sa[run.h] * cb[run.k] + ca[run.h] * sb[run.k];
            for (std::size_t k = run.begin; k < run.end; ++k) {
                const std::int32_t l = l_[k];
                sink(k, ab_cos * cc[l] - ab_sin * sc[l], ab_sin * cc[l] + ab_cos * sc[l]);
            }
        }
    }

    // Writes cos(G_k . r) to cos_out[k] and sin(G_k . r) to sin_out[k] for every k.
    void fill(const Vec3& fractional, Real* cos_out, Real* sin_out) {
        for_each(fractional, [&](std::size_t k, Real c, Real s) {
            cos_out[k] = c;
            sin_out[k] = s;
        });
    }

private:
    // Consecutive vectors that share h and k.
    struct Run {
        std::int32_t h = 0;
        std::int32_t k = 0;
        std::size_t begin = 0;
        std::size_t end = 0;
    };

    // The per-axis factors of one site.
    void set_site(const Vec3& fractional);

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
