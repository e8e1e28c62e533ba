#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "model/real.hpp"

namespace orv {

// The three vectors are the rows of the cell matrix, Cartesian components in angstrom.
struct Lattice {
    std::array<Real, 3> a{0, 0, 0};
    std::array<Real, 3> b{0, 0, 0};
    std::array<Real, 3> c{0, 0, 0};
};

struct StructureSite {
    std::string kind;
    Real x = 0;
    Real y = 0;
    Real z = 0;
    Real oxidation = 0;
};

struct StructureModel {
    std::string title;
    Lattice lattice;
    std::vector<StructureSite> sites;
    // Carried and written out only: coordinates are always treated as fractional.
    bool fractional_coordinates = true;
};

struct ReadyAtom {
    std::string kind;
    Real oxidation = 0;
    Real x = 0;
    Real y = 0;
    Real z = 0;
};

struct RecipeModification {
    std::string to;
    Real oxidation = 0;
    std::int32_t count = 0;
};

struct ReadyRecipe {
    std::string from;
    Real oxidation = 0;
    std::int32_t random_pickup = 0;
    std::int32_t random_pickup_trial = 0;
    std::vector<RecipeModification> modifications;
};

struct CompositionEntry {
    std::string kind;
    std::int32_t count = 0;
};

struct ReadyModel {
    Lattice lattice;
    std::vector<ReadyAtom> atoms;
    std::vector<CompositionEntry> poscar_species_counts;
    std::array<std::int32_t, 3> supercell_expansion{1, 1, 1};
    std::int32_t rg_find_factor = 1;
    Real chop_level = 8.0L;
    std::string output_prefix;
    std::vector<ReadyRecipe> recipes;
};

struct EwaldEnergy {
    std::int32_t rg_find_factor = 0;
    std::uint64_t n_sites = 0;
    Real total = 0;
    Real real = 0;
    Real point = 0;
    Real recip = 0;
};

// A row with this exact (case-sensitive) label marks vacancies: it is kept and written out,
// but never takes part in counting, decoding or building arrangements.
inline constexpr const char* kVacancyKind = "vac";

inline bool is_vacancy_row(const RecipeModification& row) {
    return row.to == kVacancyKind;
}

} // namespace orv
