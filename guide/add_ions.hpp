#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "guide/guide_input.hpp"
#include "model/records.hpp"

namespace orv::guide_steps {

struct AddIonsOptions {
    Real shell_width = 1.0L;
    Real wyc_identity_length = 0.2L;
    std::array<Real, 3> abc_weights{2.0L, 2.0L, 1.0L};
    std::int32_t n_random_seeds = 2000;
    std::uint32_t random_seed = 0;
};

struct AddedIonSite {
    std::array<Real, 3> fractional{0, 0, 0};
    std::array<Real, 3> cartesian{0, 0, 0};
};

struct AddIonsResult {
    std::vector<AddedIonSite> added_sites;
    std::vector<std::array<Real, 3>> chosen_random_seeds;
    // 0 when nothing was to be added, -1e18 when no trial was kept.
    Real neighbor_distance_max = 0;
    std::vector<std::string> log;
};

// Runs of draws a trial may discard in a row before the cell counts as full.
inline constexpr std::uint64_t kMaxDiscardedDraws = 1000000;

// A trial that discards draws can run long: `cancel` is also asked after this many draws of it.
inline constexpr std::uint64_t kDrawsPerCancelAsk = 1024;

// Places n_to_add points as orbits of random draws under the operations, over n_random_seeds
// trials, and keeps the trial whose new points sit farthest (by weighted first-shell length)
// from their neighbours. Draws come from a generator of the call's own, seeded once, that gives
// the sequence of glibc's rand() after srand(seed), so a seed reproduces its placement. Numbers
// that are not finite, and points that would not fit in memory, are refused before the first
// draw. `cancel` is asked before every trial and every kDrawsPerCancelAsk draws within one; true
// stops the addition with "ion addition cancelled", and an exception it throws passes through.
AddIonsResult compute_add_ions(const Lattice& lattice,
                               const std::vector<std::array<Real, 3>>& existing_fractional,
                               const std::vector<SymmetryOperation>& wyc_operations,
                               std::int32_t n_to_add, const AddIonsOptions& options,
                               const std::function<bool()>& cancel = {});

} // namespace orv::guide_steps
