#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "model/records.hpp"

namespace orv::guide_steps {

struct SupercellExpansionResult {
    std::array<std::int32_t, 3> expansion{1, 1, 1};
    std::int32_t expanded_n_atom_config = 0;
    std::vector<std::string> log;
};

// Grows the shortest axis (ties to the lower axis) one cell at a time until the supercell holds
// more than n_target_sites sites, then keeps whichever of the last two expansions is closer to
// the target (the smaller one on a tie). Throws when the parent cell has no sites but a target
// of zero or more, since no expansion could ever pass it, and when its log would pass the memory
// limit of model/input_checks.hpp (a zero or tiny vector grows alone, one line per step).
// `cancel` is asked every kExpansionStepsPerCancelAsk steps of the growth; true stops the
// expansion with "supercell expansion cancelled", and an exception it throws passes through.
SupercellExpansionResult compute_supercell_expansion(const Lattice& lattice,
                                                     std::int32_t n_atom_config,
                                                     std::int32_t n_target_sites,
                                                     const std::function<bool()>& cancel = {});

// Tens of millions of steps are possible when one vector is zero or tiny.
inline constexpr std::uint64_t kExpansionStepsPerCancelAsk = 4096;

} // namespace orv::guide_steps
