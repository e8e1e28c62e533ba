/*
 * Replicates a parent cell along its three axes into one explicit list of sites. The total need is
 * checked against the memory limit first, then the lattice vectors are stretched, and last the
 * atoms are copied into every cell in the fixed nesting order that site indices rely on.
 */
#include "model/supercell.hpp"

#include <string>

#include "model/input_checks.hpp"

namespace orv {

std::uint64_t supercell_site_count(const ReadyModel& model) {
    const auto& e = model.supercell_expansion;
    // A negative factor cast to unsigned would become a huge count, so it ends here as 0.
    if (e[0] < 1 || e[1] < 1 || e[2] < 1) {
        return 0;
    }
    // Widening each factor first keeps the product in 64 bits: 2000 x 2000 x 2000 already passes
    // the 32-bit range.
    return static_cast<std::uint64_t>(e[0]) * static_cast<std::uint64_t>(e[1]) *
           static_cast<std::uint64_t>(e[2]) * static_cast<std::uint64_t>(model.atoms.size());
}

ExpandedSupercell expand_supercell(const ReadyModel& model) {
    ExpandedSupercell out;
    const auto& e = model.supercell_expansion;
    const Real sites = supercell_site_need(model);
    require_memory_within(sites * sizeof(StructureSite), [&] {
        return "the supercell expansion " + std::to_string(e[0]) + " x " + std::to_string(e[1]) +
               " x " + std::to_string(e[2]) + " of " + std::to_string(model.atoms.size()) +
               " atoms (" + budget_amount(sites) + " sites)";
    });
    const Real n1 = static_cast<Real>(e[0]);
    const Real n2 = static_cast<Real>(e[1]);
    const Real n3 = static_cast<Real>(e[2]);
    for (int axis = 0; axis < 3; ++axis) {
        out.lattice.a[axis] = model.lattice.a[axis] * n1;
        out.lattice.b[axis] = model.lattice.b[axis] * n2;
        out.lattice.c[axis] = model.lattice.c[axis] * n3;
    }
    out.sites.reserve(static_cast<std::size_t>(supercell_site_count(model)));
    for (std::int32_t i = 0; i < e[0]; ++i) {
        for (std::int32_t j = 0; j < e[1]; ++j) {
            for (std::int32_t k = 0; k < e[2]; ++k) {
                for (const auto& atom : model.atoms) {
                    StructureSite site;
                    site.kind = atom.kind;
                    site.oxidation = atom.oxidation;
                    // Fractions are rescaled to the longer axis: with e[0] = 2, an atom at x =
                    // 0.25 lands at 0.125 for i = 0 and at 0.625 for i = 1.
                    site.x = (atom.x + static_cast<Real>(i)) / n1;
                    site.y = (atom.y + static_cast<Real>(j)) / n2;
                    site.z = (atom.z + static_cast<Real>(k)) / n3;
                    out.sites.push_back(std::move(site));
                }
            }
        }
    }
    return out;
}

} // namespace orv
