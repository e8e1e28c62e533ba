#pragma once

// The preparation of the generalised swap loop: the site-group rules checked and kept, every
// site of the canonical supercell given its group, the charges of the options written onto the
// prepared arrangement, and the group tables its pair scans read.

#include <string>
#include <vector>

#include "model/records.hpp"
#include "search/swap_loops/generalized_swap_loop.hpp"
#include "search/swap_loops/generalized_swap_scan.hpp"

namespace orv::solve_steps {
inline namespace swap_loops {
namespace gswap_detail {

struct PreparedState {
    StructureModel structure; // the canonical supercell with the options' charges
    std::vector<std::string> group_by_site;
    GroupTables tables;
};

// Throws the loop's messages for empty site groups, a duplicated source kind without explicit
// indices, an index out of range and a site two groups claim.
PreparedState prepare(const ReadyModel& model, const GeneralizedSwapOptions& options);

} // namespace gswap_detail
} // namespace swap_loops
} // namespace orv::solve_steps
