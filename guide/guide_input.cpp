/*
 * Looks up the charge of a kind and refuses guide input holding numbers that are not finite. Each
 * smaller check covers one group of values, and require_finite_guide_input runs them in a fixed
 * order: lattice, site positions, charges, operations, placement options, chop level. When several
 * groups are bad, the earliest in that order decides the error.
 */
#include "guide/guide_input.hpp"

#include <stdexcept>

#include "model/input_checks.hpp"

namespace orv {

Real charge_of(const ChargeMap& charges, const std::string& kind) {
    for (const auto& entry : charges.values) {
        if (entry.kind == kind) {
            return entry.oxidation;
        }
    }
    return 0;
}

void require_finite_charges(const ChargeMap& charges) {
    require_finite_oxidations(charges.values, "charges entry");
}

void require_finite_operations(const std::vector<SymmetryOperation>& operations) {
    for (std::size_t i = 0; i < operations.size(); ++i) {
        for (const auto& row : operations[i].m) {
            for (Real x : row) {
                if (!std::isfinite(x)) {
                    // The zero-based index of the operation goes into the message; the row and
                    // column of the entry do not.
                    throw std::runtime_error(non_finite_message(
                        "wyc_operations entry " + std::to_string(i), "matrix entry", x));
                }
            }
        }
    }
}

void require_finite_placement_options(Real shell_width, Real wyc_identity_length,
                                      const std::array<Real, 3>& abc_weights) {
    require_finite(shell_width, "shell_width");
    require_finite(wyc_identity_length, "wyc_identity_length");
    require_finite(abc_weights, "abc_weights");
}

void require_finite_guide_input(const GuideInput& input) {
    // The guide reads only the kind and the position of a parent site, never its own charge.
    require_finite_lattice(input.structure.lattice);
    require_finite_sites(input.structure.sites, "site", SiteValues::coordinates);
    require_finite_charges(input.charges);
    require_finite_operations(input.symmetry.wyc_operations);
    const GuideOptions& o = input.options;
    require_finite_placement_options(o.shell_width, o.wyc_identity_length, o.abc_weights);
    // The remaining options are integers and flags, which cannot hold a NaN or an infinity.
    require_finite(o.chop_level, "chop_level");
}

} // namespace orv
