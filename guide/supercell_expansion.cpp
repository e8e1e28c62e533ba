#include "guide/supercell_expansion.hpp"

#include <cmath>
#include <stdexcept>

namespace orv::guide_steps {

namespace {

Real length_of(const std::array<Real, 3>& v) {
    return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

std::string expansion_line(const std::array<std::int64_t, 3>& n, std::int64_t count) {
    return "SupercellExpansion = [" + std::to_string(n[0]) + "," + std::to_string(n[1]) + "," +
           std::to_string(n[2]) + "]: ExpandedNAtomConfig= " + std::to_string(count);
}

std::string final_line(const std::array<std::int64_t, 3>& n) {
    return "ExpandedNAtomConfig ~ NTargetSites: SupercellExpansion = [" + std::to_string(n[0]) +
           "," + std::to_string(n[1]) + "," + std::to_string(n[2]) + "]";
}

std::string no_sites_message(std::int32_t n_atom_config) {
    return "compute_supercell_expansion: the parent cell has no sites (n_atom_config=" +
           std::to_string(n_atom_config) + "), so no supercell can reach n_target_sites";
}

} // namespace

SupercellExpansionResult compute_supercell_expansion(const Lattice& lattice,
                                                     std::int32_t n_atom_config,
                                                     std::int32_t n_target_sites) {
    SupercellExpansionResult result;
    if (n_atom_config > n_target_sites) {
        result.expanded_n_atom_config = n_atom_config;
        result.log.push_back("NAtomConfig > NTargetSites: SupercellExpansion = [1, 1, 1]");
        return result;
    }
    if (n_atom_config <= 0) {
        throw std::runtime_error(no_sites_message(n_atom_config));
    }
    const std::array<Real, 3> lengths{length_of(lattice.a), length_of(lattice.b),
                                      length_of(lattice.c)};
    // 64-bit counts: the last growth step may pass the int32 range before the loop stops.
    std::array<std::int64_t, 3> n{1, 1, 1};
    std::array<std::int64_t, 3> previous = n;
    std::int64_t count = n_atom_config;
    std::int64_t previous_count = count;
    result.log.push_back(expansion_line(n, count));
    do {
        previous = n;
        previous_count = count;
        const Real a = lengths[0] * static_cast<Real>(n[0]);
        const Real b = lengths[1] * static_cast<Real>(n[1]);
        const Real c = lengths[2] * static_cast<Real>(n[2]);
        const int candidate = a > b ? 1 : 0;
        const Real shorter = a > b ? b : a;
        const int axis = shorter > c ? 2 : candidate;
        ++n[axis];
        count = n[0] * n_atom_config * n[1] * n[2];
        result.log.push_back(expansion_line(n, count));
    } while (count <= n_target_sites);

    const bool take_last = count - n_target_sites < n_target_sites - previous_count;
    const auto& chosen = take_last ? n : previous;
    for (int axis = 0; axis < 3; ++axis) {
        result.expansion[axis] = static_cast<std::int32_t>(chosen[axis]);
    }
    result.expanded_n_atom_config = static_cast<std::int32_t>(take_last ? count : previous_count);
    result.log[result.log.size() - (take_last ? 1 : 2)] += " *";
    result.log.push_back(final_line(chosen));
    return result;
}

} // namespace orv::guide_steps
