#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "guide/guide_input.hpp"
#include "model/records.hpp"

namespace orv::guide_steps {

// A run of consecutive parent-cell sites of one kind.
struct PrimitiveCellIon {
    std::string kind;
    std::int32_t n = 0;
    Real oxidation = 0;
};

struct CellIonAllocation {
    std::string kind;
    std::int32_t n_primitive = 0;
    Real oxidation = 0;
    std::int32_t need = 0;
    std::int32_t delta_need = 0;
    // No recipe spec of its own, but a destination of another kind's recipe spec.
    bool skipped_in_other_recipe = false;
    bool has_recipe = false;
};

struct FinalRecipe {
    std::string from;
    Real oxidation = 0;
    std::int32_t random_pickup = 0;
    std::int32_t random_pickup_trial = 1;
    // Current count minus need: negative when sites are missing; always 0 in strict mode.
    std::int32_t vac = 0;
    std::vector<RecipeModification> modifications;
};

struct RecipeAllocationResult {
    std::vector<CellIonAllocation> cellions;
    std::vector<FinalRecipe> final_recipes;
    bool need_wyc = false;
    std::vector<std::string> log;
};

// Rows per ion run, then per target kind without a run. In strict mode every target must be met
// by relabelling existing sites; a mismatch throws at the first failing row. A charge that is not
// finite is refused first.
RecipeAllocationResult
compute_recipe_allocation(const std::vector<PrimitiveCellIon>& primitive_cellions,
                          const std::vector<CompositionEntry>& target_counts,
                          std::int32_t supercell_exp, bool strict_no_added_sites,
                          const std::vector<RecipeSpec>& recipes, const ChargeMap& charges);

} // namespace orv::guide_steps
