#pragma once

// The two kinds of terms that the full Ewald sum and the energy cache build evaluate millions
// of times: the screening factor erfc(se d) of the real-space pairs and the phases e^{i G.r} of
// the reciprocal sums. Both are computed here far faster than by the plain library calls and to
// the same extended precision.

#include <cmath>
#include <cstdint>
#include <vector>

#include "model/ewald_geometry.hpp"

namespace orv::ewald {

// erfc to extended precision at a fraction of the cost of the library's erfcl: a Taylor
// expansion of degree 7 about the nearest of the points m / 512 of [0, 5.5], which covers every
// x = se * d of a pair in range (x < sqrt(ln 1e12) < 5.26); anything else goes to std::erfc.
// The node values come from the extended-precision erfc and exp, the two leading terms are
// added in extended precision and the rest in double. With |h| <= 2^-10 the double terms are
// below 6e-5 of the value, so their rounding stays under 1e-20 of it, and the neglected terms of
// degree 8 and up under 5e-21: against 40-digit references the result is within 3 units in the
// last place of extended precision, as the library's erfcl is.
class ErfcTable {
public:
    // Built on first use and never changed after.
    static const ErfcTable& get();

    Real operator()(Real x) const {
        const double xd = static_cast<double>(x);
        if (!(xd >= 0 && xd < kTop)) {
            return std::erfc(x);
        }
        const auto m = static_cast<std::size_t>(xd * kPerUnit + 0.5);
        const Node& node = nodes_[m];
        // Exact: x and the node m / 512 are within 2^-10 of each other.
        const Real h = x - static_cast<Real>(m) / kPerUnit;
        const double hd = static_cast<double>(h);
        const double h2 = hd * hd;
        const double* t = node.tail;
        const double tail =
            (t[0] + hd * t[1]) + h2 * ((t[2] + hd * t[3]) + h2 * (t[4] + hd * t[5]));
        return node.value + h * (node.slope + h * static_cast<Real>(tail));
    }

private:
    static constexpr double kTop = 5.5;
    static constexpr std::size_t kPerUnit = 512;

    // The Taylor coefficients erfc^(n)(x0) / n! about one node x0: n = 0 and 1 in extended
    // precision, n = 2 to 7 in double.
    struct Node {
        Real value = 0;
        Real slope = 0;
        double tail[6] = {0, 0, 0, 0, 0, 0};
    };

    ErfcTable();

    std::vector<Node> nodes_;
};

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
