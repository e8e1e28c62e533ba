#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "guide/guide_input.hpp"
#include "model/records.hpp"

namespace orv {

struct ResolvedAssignment {
    std::string from;
    // The kind and number of each modification; the vacancy row is not part of it.
    std::vector<CompositionEntry> assigned_counts;
};

struct GuideResult {
    ReadyModel ready;
    // The input's site count, or the ready atom count when ions were added on Wyckoff orbits.
    std::int32_t n_atom_config = 0;
    std::array<std::int32_t, 3> supercell_expansion{1, 1, 1};
    std::int32_t rg_find_factor = 1;
    std::vector<ResolvedAssignment> resolved_assignments;
    std::vector<std::string> messages;
};

// Asked at intervals of the supercell expansion, the ion addition and the Ewald sums of the
// image-range factor search, and after every one of those sums; true stops the guide with "run
// cancelled". orv::run passes its search's callback; the module's `guide` passes the callback
// that answers Ctrl-C.
using GuideCancelCallback = std::function<bool()>;

// Supercell, recipe allocation, added ions, ready model and image-range factor of one job. A job
// with a number the guide reads that is not finite is refused right after the check of an
// explicit expansion.
GuideResult guide(const GuideInput& input, const GuideCancelCallback& cancel = {});

namespace guide_steps {

struct RgFindFactorResult {
    // Without an evaluation only the factor is set.
    EwaldEnergy ewald;
    std::vector<std::string> log;
};

// Totals that have not settled by this factor never will (NaN never equals itself), and each
// evaluation costs more than the last.
inline constexpr std::int32_t kMaxRgFindFactor = 50;

// `cancel` is asked after every Ewald sum and, at intervals, inside each.
RgFindFactorResult optimize_rg_find_factor(const ReadyModel& ready, const GuideOptions& options,
                                           const GuideCancelCallback& cancel = {});

// The same choice of factor over any evaluator; n_sites is what the log lines report.
using EwaldAtFactor = std::function<EwaldEnergy(std::int32_t)>;
RgFindFactorResult optimize_rg_find_factor(const GuideOptions& options, std::uint64_t n_sites,
                                           const EwaldAtFactor& evaluate,
                                           const GuideCancelCallback& cancel = {});

} // namespace guide_steps

} // namespace orv
