#pragma once

// Entry keepers that draw from one pool, on the arrangements of a small two-recipe model.

#include <cstddef>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "model/conversions.hpp"
#include "search/enumerate/candidate_entries.hpp"
#include "search/enumerate/entry_memory.hpp"
#include "search/enumerate/window.hpp"
#include "search/enumerate/window_evaluation.hpp"
#include "tests/cpp/search_fixtures.hpp"
#include "tests/cpp/solve_fixtures.hpp"

namespace orv_test {

// The arrangements of the 8-site two-recipe model under its six primary candidates.
class PooledKeepers : public ::testing::Test {
protected:
    // Keeps the arrangement of primary candidate p (1 to 6) with candidate 1 of the other recipe.
    bool keep(orv::solve_steps::EntryKeeper& keeper,
              std::vector<orv::solve_steps::CandidateEnergyEntry>& entries, std::uint64_t p) {
        const orv::CandidateWindowEntry primary = entry_of(model_.recipes[0], p);
        const std::vector<orv::CandidateWindowEntry> leaf{primary, entry_of(model_.recipes[1], 1)};
        const orv::StructureModel structure = orv::solve_steps::structure_from_ready(
            orv::solve_steps::build_candidate_ready(model_, summary_, leaf));
        return keeper.keep(entries, primary, orv::solve_steps::candidate_label(model_, p),
                           static_cast<orv::Real>(p), structure);
    }

    // Keeps arrangements, cycling through the six, until the keeper refuses one.
    std::size_t keep_until_refused(orv::solve_steps::EntryKeeper& keeper,
                                   std::vector<orv::solve_steps::CandidateEnergyEntry>& entries) {
        std::size_t kept = 0;
        while (keep(keeper, entries, 1 + kept % 6)) {
            ++kept;
        }
        return kept;
    }

    // What one entry of this model takes (all six are the same size).
    std::uint64_t entry_bytes() {
        orv::solve_steps::EntryKeeper keeper(model_);
        std::vector<orv::solve_steps::CandidateEnergyEntry> one;
        EXPECT_TRUE(keep(keeper, one, 1));
        return orv::solve_steps::entries_bytes(one);
    }

    const orv::ReadyModel model_ = two_recipe_model();
    const orv::SearchSpaceSummary summary_ = summary_of(model_, 0);
};

} // namespace orv_test
