#include "model/erfc_table.hpp"

#include <numbers>

namespace orv::ewald {

const ErfcTable& ErfcTable::get() {
    // Never destroyed: a sum still running on another thread while the process exits (a daemon
    // thread of the interpreter) goes on reading it.
    static const ErfcTable* const table = new ErfcTable();
    return *table;
}

ErfcTable::ErfcTable() {
    const Real two_over_sqrt_pi = 2 / std::sqrt(std::numbers::pi_v<Real>);
    nodes_.resize(static_cast<std::size_t>(kTop * kPerUnit) + 2);
    for (std::size_t m = 0; m < nodes_.size(); ++m) {
        const Real x = static_cast<Real>(m) / kPerUnit;
        // erfc^(n)(x) = (-1)^n (2 / sqrt(pi)) H_{n-1}(x) e^{-x^2}, with the Hermite recurrence
        // H_n = 2x H_{n-1} - 2(n - 1) H_{n-2}.
        const Real gauss = two_over_sqrt_pi * std::exp(-x * x);
        Real coefficient[8];
        coefficient[0] = std::erfc(x);
        Real hermite_before = 0;
        Real hermite = 1;
        Real factorial = 1;
        for (int n = 1; n < 8; ++n) {
            factorial *= n;
            coefficient[n] = (n % 2 == 1 ? -gauss : gauss) * hermite / factorial;
            const Real next = 2 * x * hermite - 2 * (n - 1) * hermite_before;
            hermite_before = hermite;
            hermite = next;
        }
        Node& node = nodes_[m];
        node.value = coefficient[0];
        node.slope = coefficient[1];
        for (int n = 2; n < 8; ++n) {
            node.tail[n - 2] = static_cast<double>(coefficient[n]);
        }
    }
}

} // namespace orv::ewald
