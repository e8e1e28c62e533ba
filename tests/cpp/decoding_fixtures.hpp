#pragma once

// Recipes for the decoding tests and the kinds they decode to, read from the recipe rows
// without the decoder.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "model/records.hpp"

namespace orv_test::decoding {

using orv::ReadyRecipe;

inline ReadyRecipe make_recipe(std::int32_t pickup, std::vector<orv::RecipeModification> rows) {
    return {.from = "A",
            .oxidation = 1,
            .random_pickup = pickup,
            .random_pickup_trial = pickup,
            .modifications = std::move(rows)};
}

inline orv::RecipeModification row(const std::string& to, std::int32_t count) {
    return {to, 2, count};
}

// The kinds as the data model describes them: own kind first, then every positive non-vacancy
// row in order.
struct Kinds {
    std::vector<std::string> names;
    std::vector<std::int32_t> counts;
};

inline Kinds kinds_of(const ReadyRecipe& recipe) {
    Kinds kinds{{recipe.from}, {recipe.random_pickup}};
    for (const auto& r : recipe.modifications) {
        if (r.count > 0 && r.to != "vac") {
            kinds.names.push_back(r.to);
            kinds.counts.push_back(r.count);
            kinds.counts[0] -= r.count;
        }
    }
    return kinds;
}

inline std::vector<std::int32_t> zeros(std::int32_t n) {
    return std::vector<std::int32_t>(static_cast<std::size_t>(n), 0);
}

} // namespace orv_test::decoding
