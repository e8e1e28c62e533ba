/*
 * Pins down the defaults of a fresh ReadyModel, the state in which a move leaves its source, and
 * the exact spelling that marks a vacancy row.
 */
#include <gtest/gtest.h>

#include <utility>

#include "model/records.hpp"

namespace {

TEST(Records, DefaultReadyModel) {
    const orv::ReadyModel model;
    EXPECT_EQ(model.supercell_expansion, (std::array<std::int32_t, 3>{1, 1, 1}));
    EXPECT_EQ(model.rg_find_factor, 1);
    EXPECT_EQ(model.chop_level, 8.0L);
    EXPECT_TRUE(model.atoms.empty());
    EXPECT_TRUE(model.recipes.empty());
}

TEST(Records, MoveEmptiesListsAndStringsAndKeepsScalars) {
    orv::ReadyModel source;
    source.atoms.push_back({"Na", 1, 0, 0, 0});
    source.poscar_species_counts.push_back({"Na", 1});
    source.output_prefix = "NaCl";
    source.recipes.push_back({"Na", 1, 1, 1, {{"vac", 0, 1}}});
    // Differs from the default of 1, so the check after the move can tell a kept scalar from a
    // reset one.
    source.rg_find_factor = 3;

    orv::ReadyModel target = std::move(source);
    EXPECT_TRUE(source.atoms.empty());
    EXPECT_TRUE(source.poscar_species_counts.empty());
    EXPECT_TRUE(source.output_prefix.empty());
    EXPECT_TRUE(source.recipes.empty());
    EXPECT_EQ(source.rg_find_factor, 3);
    ASSERT_EQ(target.recipes.size(), 1u);
    // The vacancy row survives the move untouched.
    ASSERT_EQ(target.recipes[0].modifications.size(), 1u);
    EXPECT_TRUE(orv::is_vacancy_row(target.recipes[0].modifications[0]));
}

TEST(Records, VacancyLabelIsCaseSensitive) {
    EXPECT_TRUE(orv::is_vacancy_row({"vac", 0, 1}));
    // The match is on the whole label: a capital letter or a trailing space makes it an ordinary
    // row.
    EXPECT_FALSE(orv::is_vacancy_row({"Vac", 0, 1}));
    EXPECT_FALSE(orv::is_vacancy_row({"vac ", 0, 1}));
}

} // namespace
