#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

#include "model/real.hpp"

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

} // namespace orv::ewald
