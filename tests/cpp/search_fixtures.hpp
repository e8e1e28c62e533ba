#pragma once

// Small rock-salt-like models and an independent enumeration of arrangements, shared by the
// window tests. The enumeration walks permutations of the sorted kind sequence, which is the
// lexicographic candidate order, so it checks the decoder without using it.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/records.hpp"
#include "search/enumerate/energy_table.hpp"
#include "search/enumerate/search_space.hpp"

namespace orv_test {

using orv::Real;

inline constexpr Real kCell = 5.64L;

// Conventional rock-salt cell with the anion sublattice split into two kinds.
inline orv::ReadyModel split_rock_salt() {
    orv::ReadyModel m;
    m.lattice.a = {kCell, 0, 0};
    m.lattice.b = {0, kCell, 0};
    m.lattice.c = {0, 0, kCell};
    m.atoms = {{"Na", 1, 0, 0, 0},     {"Na", 1, 0, .5L, .5L},  {"Na", 1, .5L, 0, .5L},
               {"Na", 1, .5L, .5L, 0}, {"Cl", -1, .5L, 0, 0},   {"Cl", -1, 0, .5L, 0},
               {"F", -1, 0, 0, .5L},   {"F", -1, .5L, .5L, .5L}};
    m.rg_find_factor = 1;
    m.chop_level = 8.0L;
    return m;
}

inline orv::ReadyRecipe recipe(const std::string& from, Real oxidation, std::int32_t pickup,
                               std::vector<orv::RecipeModification> rows) {
    orv::ReadyRecipe r;
    r.from = from;
    r.oxidation = oxidation;
    r.random_pickup = pickup;
    r.random_pickup_trial = 1;
    r.modifications = std::move(rows);
    return r;
}

// Kind names and kind counts by kind index: the own kind, then every counted non-vacancy row.
inline std::vector<std::string> kind_names(const orv::ReadyRecipe& r) {
    std::vector<std::string> names{r.from};
    for (const auto& row : r.modifications) {
        if (row.count > 0 && row.to != "vac") {
            names.push_back(row.to);
        }
    }
    return names;
}

inline std::vector<std::int32_t> first_arrangement(const orv::ReadyRecipe& r) {
    std::vector<std::int32_t> rows;
    std::int32_t own = r.random_pickup;
    std::int32_t kind = 0;
    for (const auto& row : r.modifications) {
        if (row.count > 0 && row.to != "vac") {
            ++kind;
            own -= row.count;
            rows.insert(rows.end(), static_cast<std::size_t>(row.count), kind);
        }
    }
    std::vector<std::int32_t> seq(static_cast<std::size_t>(std::max(own, 0)), 0);
    seq.insert(seq.end(), rows.begin(), rows.end());
    return seq;
}

// Candidate `index` (1-based) of the recipe.
inline std::vector<std::int32_t> nth_arrangement(const orv::ReadyRecipe& r, std::uint64_t index) {
    std::vector<std::int32_t> seq = first_arrangement(r);
    for (std::uint64_t i = 1; i < index; ++i) {
        std::next_permutation(seq.begin(), seq.end());
    }
    return seq;
}

inline std::uint64_t arrangement_count(const orv::ReadyRecipe& r) {
    std::vector<std::int32_t> seq = first_arrangement(r);
    std::uint64_t n = 1;
    while (std::next_permutation(seq.begin(), seq.end())) {
        ++n;
    }
    return n;
}

inline std::vector<std::string> labels_of(const orv::ReadyRecipe& r,
                                          const std::vector<std::int32_t>& seq) {
    const auto names = kind_names(r);
    std::vector<std::string> labels;
    for (std::int32_t k : seq) {
        labels.push_back(names[static_cast<std::size_t>(k)]);
    }
    return labels;
}

inline orv::CandidateWindowEntry entry_of(const orv::ReadyRecipe& r, std::uint64_t index) {
    const auto seq = nth_arrangement(r, index);
    return {index, seq, labels_of(r, seq)};
}

// What the search-space analysis would report, filled by hand: every recipe's full range.
inline orv::SearchSpaceSummary summary_of(const orv::ReadyModel& m, std::int32_t primary) {
    orv::SearchSpaceSummary s;
    for (std::size_t k = 0; k < m.recipes.size(); ++k) {
        const auto& r = m.recipes[k];
        orv::RecipeSearchSummary e;
        e.from = r.from;
        e.random_pickup = r.random_pickup;
        e.random_pickup_trial = r.random_pickup_trial;
        e.jobsize_u64 = arrangement_count(r);
        e.jobsize_ld = static_cast<Real>(e.jobsize_u64);
        e.first_candidate_indices = first_arrangement(r);
        e.first_candidate_labels = labels_of(r, e.first_candidate_indices);
        s.entries.push_back(e);
        s.work_slice.recipe_ranges.push_back({static_cast<std::int32_t>(k), 0, e.jobsize_u64 - 1});
    }
    s.primary_recipe_index = primary;
    s.work_slice.primary_recipe_index = primary;
    return s;
}

// The model's supercell written out by hand, each recipe's arrangement placed on the sites of
// its kind, ready for a full Ewald sum.
inline orv::ReadyModel arranged_by_hand(const orv::ReadyModel& m,
                                        const std::vector<std::vector<std::int32_t>>& seqs) {
    orv::ReadyModel out;
    const auto [n1, n2, n3] = m.supercell_expansion;
    for (int axis = 0; axis < 3; ++axis) {
        out.lattice.a[axis] = m.lattice.a[axis] * n1;
        out.lattice.b[axis] = m.lattice.b[axis] * n2;
        out.lattice.c[axis] = m.lattice.c[axis] * n3;
    }
    for (int i = 0; i < n1; ++i) {
        for (int j = 0; j < n2; ++j) {
            for (int k = 0; k < n3; ++k) {
                for (const auto& a : m.atoms) {
                    out.atoms.push_back(
                        {a.kind, a.oxidation, (a.x + i) / n1, (a.y + j) / n2, (a.z + k) / n3});
                }
            }
        }
    }
    const std::vector<orv::ReadyAtom> before = out.atoms;
    for (std::size_t r = 0; r < m.recipes.size() && r < seqs.size(); ++r) {
        const auto& rec = m.recipes[r];
        std::vector<Real> charge{rec.oxidation};
        for (const auto& row : rec.modifications) {
            if (row.count > 0 && row.to != "vac") {
                charge.push_back(row.oxidation);
            }
        }
        const auto names = kind_names(rec);
        std::size_t l = 0;
        for (std::size_t site = 0; site < before.size() && l < seqs[r].size(); ++site) {
            if (before[site].kind == rec.from) {
                const auto kind = static_cast<std::size_t>(seqs[r][l++]);
                out.atoms[site].kind = names[kind];
                out.atoms[site].oxidation = charge[kind];
            }
        }
    }
    return out;
}

// Two energy tables alike to the bit: count, both sums and both extremes.
inline void expect_same_table(const orv::EnergyTableStats& got, const orv::EnergyTableStats& want) {
    EXPECT_EQ(got.count, want.count);
    EXPECT_EQ(got.sum_e, want.sum_e);
    EXPECT_EQ(got.sum_e2, want.sum_e2);
    EXPECT_EQ(got.min_e, want.min_e);
    EXPECT_EQ(got.max_e, want.max_e);
}

} // namespace orv_test
