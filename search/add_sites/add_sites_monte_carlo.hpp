#pragma once

// Places new sites of given kinds on a mesh of fractional positions under distance rules towards
// existing sites, lets them change the charges of the neighbours they claim, and keeps the
// lowest-energy placement over a number of seeded random trials.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "model/records.hpp"

namespace orv::solve_steps {
inline namespace add_sites {

struct NeighborKind {
    std::string kind;
    Real doxidation = 0; // charge change of the claimed neighbour
    Real dist_min = 0;
    Real dist_max = 0; // above 10000: no upper bound
};

struct AddedKind {
    std::string kind;
    std::int32_t n_added = 0;
    Real oxidation = 0;
    // The first rule also names the kind whose sites get linked partners.
    std::vector<NeighborKind> neighbor_kinds;
};

struct AddSitesMonteCarloSpec {
    std::array<Real, 3> add_meshes{0, 0, 0};   // each in (0, 1]
    Real min_distance_between_added_sites = 0; // 0 or less: no test
    std::int32_t n_monte_carlo = 0;            // its magnitude is the trial count
    std::int32_t monte_carlo_monitor_index = 0;
    std::vector<AddedKind> added_kinds;
};

struct AddSitesMonteCarloOptions {
    std::uint32_t random_seed = 0;
    std::int32_t rg_find_factor = 1;
    Real chop_level = 8.0L;
    // Asked at intervals while candidates are tried and while a trial is priced; true stops the
    // search with "add-sites Monte Carlo cancelled", and an exception it throws passes through.
    std::function<bool()> cancel_callback;
};

struct AddSitesMonteCarloResult {
    bool success = false;
    StructureModel best_structure;
    Real best_energy = 0;
    std::int32_t accepted_trials = 0;
    std::int32_t attempted_trials = 0;
    std::vector<std::string> log;
};

AddSitesMonteCarloResult run_add_sites_monte_carlo(const StructureModel& structure,
                                                   const AddSitesMonteCarloSpec& spec,
                                                   const AddSitesMonteCarloOptions& options);

// Smallest Cartesian distance between p and the 27 images q + s, s in {-1, 0, 1}^3.
Real min_image_distance(const Lattice& lattice, const std::array<Real, 3>& p,
                        const std::array<Real, 3>& q);

} // namespace add_sites
} // namespace orv::solve_steps
