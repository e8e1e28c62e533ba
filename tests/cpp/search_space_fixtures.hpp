/*
 * Builds inputs in memory from the inside out: rows go into a recipe, and recipes into a model
 * whose other fields keep their defaults.
 */
#pragma once

// Hand-made recipes and models for the search-space and work-slice tests.

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "model/records.hpp"

namespace orv_test::search_space {

using orv::ReadyModel;
using orv::ReadyRecipe;

inline constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

inline ReadyRecipe make_recipe(const std::string& from, std::int32_t pickup,
                               std::vector<orv::RecipeModification> rows) {
    ReadyRecipe recipe;
    recipe.from = from;
    recipe.oxidation = 1;
    recipe.random_pickup = pickup;
    // Differs from the pickup count, so a test can tell the two fields apart: pickup 4 gives trial
    // 11.
    recipe.random_pickup_trial = pickup + 7;
    recipe.modifications = std::move(rows);
    return recipe;
}

inline orv::RecipeModification row(const std::string& to, std::int32_t count) {
    // The fixed 2 is the oxidation, one above the 1 that make_recipe sets.
    return {to, 2, count};
}

inline ReadyModel model_of(std::vector<ReadyRecipe> recipes) {
    ReadyModel model;
    model.recipes = std::move(recipes);
    return model;
}

} // namespace orv_test::search_space
