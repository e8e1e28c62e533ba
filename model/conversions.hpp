#pragma once

#include <cstdint>
#include <vector>

#include "model/records.hpp"

namespace orv::solve_steps {

struct StructureWithPools {
    StructureModel structure;
    // Per recipe, in recipe order: indices of the supercell sites of its `from` kind, before any
    // relabelling.
    std::vector<std::vector<std::uint64_t>> pools;
};

// Per recipe, in recipe order: the indices, in site order, of the sites whose kind is the
// recipe's `from` (empty when no site has it).
std::vector<std::vector<std::uint64_t>> recipe_pools(const std::vector<StructureSite>& sites,
                                                     const std::vector<ReadyRecipe>& recipes);

// The expanded supercell with each recipe's rows applied, in order, to the first sites of its kind.
// Throws only when the supercell would not fit in memory.
StructureWithPools materialize_canonical_structure_with_pools(const ReadyModel& model);
StructureModel materialize_canonical_structure(const ReadyModel& model);

// The model's parent cell and atoms as a structure; the expansion is not applied.
StructureModel structure_from_ready(const ReadyModel& model);

// Any structure as a ready model with expansion 1, 1, 1, so that the Ewald sum can price it.
ReadyModel ready_view_from_structure(const StructureModel& structure, std::int32_t rg_find_factor);

} // namespace orv::solve_steps
