/*
 * Throws at the first NaN or infinity it meets, going through the structure, the minimum distance,
 * the added kinds' charges, each neighbour rule and the chop level in that order, so the message
 * names the earliest bad value when there are several.
 */
#include "search/add_sites/input_checks.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include "model/input_checks.hpp"

namespace orv::solve_steps {
inline namespace add_sites {

void require_finite_add_sites_input(const StructureModel& structure,
                                    const AddSitesMonteCarloSpec& spec,
                                    const AddSitesMonteCarloOptions& options) {
    require_finite_structure(structure);
    require_finite(spec.min_distance_between_added_sites, "min_distance_between_added_sites");
    require_finite_oxidations(spec.added_kinds, "added_kinds entry");
    for (std::size_t a = 0; a < spec.added_kinds.size(); ++a) {
        const AddedKind& added = spec.added_kinds[a];
        for (std::size_t r = 0; r < added.neighbor_kinds.size(); ++r) {
            const NeighborKind& rule = added.neighbor_kinds[r];
            const Real values[3] = {rule.doxidation, rule.dist_min, rule.dist_max};
            const char* const names[3] = {"doxidation", "dist_min", "dist_max"};
            for (int v = 0; v < 3; ++v) {
                if (!std::isfinite(values[v])) {
                    // The label is put together on the failing path alone, so good input builds no
                    // strings. It nests the two indices: the added kind a goes into the owner, and
                    // the rule r within it is then added to that owner.
                    const std::string owner =
                        entry_name("added_kinds entry", a, added.kind) + " neighbor_kinds entry";
                    throw std::runtime_error(
                        non_finite_message(entry_name(owner, r, rule.kind), names[v], values[v]));
                }
            }
        }
    }
    require_finite(options.chop_level, "chop_level");
}

} // namespace add_sites
} // namespace orv::solve_steps
