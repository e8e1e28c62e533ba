/*
 * Swaps the occupants of two sites in place through references, so a second call with the same
 * indices undoes the first.
 */
#include "model/site_exchange.hpp"

#include <utility>

namespace orv::solve_steps {

void exchange_sites(StructureModel& structure, std::uint64_t site_a, std::uint64_t site_b) {
    StructureSite& a = structure.sites[site_a];
    StructureSite& b = structure.sites[site_b];
    std::swap(a.kind, b.kind);
    std::swap(a.oxidation, b.oxidation);
}

} // namespace orv::solve_steps
