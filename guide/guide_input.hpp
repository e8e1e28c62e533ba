#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "model/records.hpp"

namespace orv {

struct CompositionTarget {
    std::vector<CompositionEntry> entries;
    std::int32_t n_target_sites = 0;
    // Carried with the job; no guide step reads it.
    std::string number_fixed_at = "O";
};

struct ChargeEntry {
    std::string kind;
    Real oxidation = 0;
};

struct ChargeMap {
    std::vector<ChargeEntry> values;
};

// The first entry of a kind wins; an unlisted kind is neutral.
Real charge_of(const ChargeMap& charges, const std::string& kind);

struct RecipeSpec {
    std::string from;
    std::vector<std::string> to;
};

// Row-major 3x4: rotation in the first three columns, translation in the fourth.
struct SymmetryOperation {
    std::array<std::array<Real, 4>, 3> m{{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}};
};

struct SymmetryModel {
    std::int32_t space_group = 1;
    std::vector<SymmetryOperation> wyc_operations;
    bool from_spglib = false;
};

struct GuideOptions {
    std::int32_t n_random_seeds = 2000;
    Real shell_width = 1.0L;
    Real wyc_identity_length = 0.2L;
    std::array<Real, 3> abc_weights{2.0L, 2.0L, 1.0L};
    Real chop_level = 100.0L;
    std::int32_t target_cpu_time_sec = 600;
    bool strict_no_added_sites = false;
    bool skip_rg_optimization = false;
    bool skip_ewald_evaluation = false;
    std::int32_t fixed_rg_find_factor = -1;
};

struct GuideInput {
    StructureModel structure;
    CompositionTarget composition;
    ChargeMap charges;
    std::vector<RecipeSpec> recipes;
    bool has_supercell_expansion = false;
    std::array<std::int32_t, 3> supercell_expansion{1, 1, 1};
    SymmetryModel symmetry;
    GuideOptions options;
};

// Refusals of numbers that are not finite, in the wording of model/input_checks.hpp.
void require_finite_charges(const ChargeMap& charges);
void require_finite_operations(const std::vector<SymmetryOperation>& operations);
void require_finite_placement_options(Real shell_width, Real wyc_identity_length,
                                      const std::array<Real, 3>& abc_weights);
// Everything of a guide job the guide reads as a number.
void require_finite_guide_input(const GuideInput& input);

} // namespace orv
