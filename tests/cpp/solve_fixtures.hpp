#pragma once

// Models for the search driver tests, an independent enumeration and pricing of their
// arrangements and a lookup-based replay of the best-improvement swap loop.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/conversions.hpp"
#include "model/ewald.hpp"
#include "model/records.hpp"
#include "search_fixtures.hpp"

namespace orv_test {

using Sequence = std::vector<std::int32_t>;

// `cells` conventional rock-salt cells side by side along a, written out as one parent cell
// (expansion 1, 1, 1): per cell the four Na, then the four Cl sites. Every atom is nudged by its
// own small offset so that arrangements the perfect crystal would make equal by symmetry get
// clearly different energies.
inline orv::ReadyModel nudged_rock_salt_row(int cells, const std::string& prefix) {
    static const Real na[4][3] = {{0, 0, 0}, {0, .5L, .5L}, {.5L, 0, .5L}, {.5L, .5L, 0}};
    static const Real cl[4][3] = {{.5L, 0, 0}, {0, .5L, 0}, {0, 0, .5L}, {.5L, .5L, .5L}};
    orv::ReadyModel m;
    m.lattice.a = {kCell * cells, 0, 0};
    m.lattice.b = {0, kCell, 0};
    m.lattice.c = {0, 0, kCell};
    int t = 0;
    for (int cell = 0; cell < cells; ++cell) {
        for (const auto* group : {&na, &cl}) {
            for (const auto& p : *group) {
                const Real dx = 0.011L * std::sin(1.3L * t + 0.4L);
                const Real dy = 0.017L * std::sin(2.1L * t + 1.1L);
                const Real dz = 0.013L * std::sin(0.7L * t + 2.3L);
                const bool cation = group == &na;
                m.atoms.push_back({cation ? "Na" : "Cl", cation ? Real(1) : Real(-1),
                                   (p[0] + cell) / cells + dx / cells, p[1] + dy, p[2] + dz});
                ++t;
            }
        }
    }
    m.rg_find_factor = 1;
    m.chop_level = 8.0L;
    m.output_prefix = prefix;
    return m;
}

// 8 sites; Na 4 -> Mg 1, X 1 (neutral empty site): 12 candidates.
inline orv::ReadyModel one_cell_model() {
    orv::ReadyModel m = nudged_rock_salt_row(1, "NaCl");
    m.recipes = {recipe("Na", 1, 4, {{"Mg", 2, 1}, {"X", 0, 1}})};
    return m;
}

// 16 sites; Na 8 -> Mg 1, X 1: 56 candidates.
inline orv::ReadyModel two_cell_model() {
    orv::ReadyModel m = nudged_rock_salt_row(2, "P");
    m.recipes = {recipe("Na", 1, 8, {{"Mg", 2, 1}, {"X", 0, 1}})};
    return m;
}

// 8 sites, charge neutral; Na 4 -> Mg 2 (6 candidates), Cl 4 -> O 2 (6 candidates).
inline orv::ReadyModel two_recipe_model() {
    orv::ReadyModel m = nudged_rock_salt_row(1, "NaCl");
    m.recipes = {recipe("Na", 1, 4, {{"Mg", 2, 2}}), recipe("Cl", -1, 4, {{"O", -2, 2}})};
    return m;
}

// 16 sites; primary Na 8 -> Mg 1, X 1 (56), secondary Cl 5 -> O 2 (10 per primary candidate).
inline orv::ReadyModel nested_two_cell_model() {
    orv::ReadyModel m = two_cell_model();
    m.recipes.push_back(recipe("Cl", -1, 5, {{"O", -2, 2}}));
    return m;
}

// The perfect conventional cell expanded 2 x 2 x 2 (64 sites, 32 of them Na).
inline orv::ReadyModel cube_model(const std::string& prefix) {
    orv::ReadyModel m = split_rock_salt();
    for (auto& a : m.atoms) {
        if (a.kind == "F") {
            a.kind = "Cl";
        }
    }
    m.supercell_expansion = {2, 2, 2};
    m.output_prefix = prefix;
    return m;
}

// Na 32 -> K 1: exactly 32 candidates, all of one energy.
inline orv::ReadyModel cube_32_model() {
    orv::ReadyModel m = cube_model("C");
    m.recipes = {recipe("Na", 1, 32, {{"K", 1, 1}})};
    return m;
}

// Na 32 split into eight kinds of four: 32! / (4!)^8 ~ 2.4e24 candidates, far beyond 2^63.
inline orv::ReadyModel saturated_cube_model() {
    orv::ReadyModel m = cube_model("S");
    std::vector<orv::RecipeModification> rows;
    for (int k = 1; k <= 7; ++k) {
        rows.push_back({"K" + std::to_string(k), 1, 4});
    }
    m.recipes = {recipe("Na", 1, 32, rows)};
    return m;
}

// The supercell written out by hand in the one site order (first factor outermost, parent
// atoms innermost), before any recipe touches it.
inline orv::StructureModel expanded_by_hand(const orv::ReadyModel& m) {
    orv::StructureModel s;
    const auto [n1, n2, n3] = m.supercell_expansion;
    for (int axis = 0; axis < 3; ++axis) {
        s.lattice.a[axis] = m.lattice.a[axis] * n1;
        s.lattice.b[axis] = m.lattice.b[axis] * n2;
        s.lattice.c[axis] = m.lattice.c[axis] * n3;
    }
    for (int i = 0; i < n1; ++i) {
        for (int j = 0; j < n2; ++j) {
            for (int k = 0; k < n3; ++k) {
                for (const auto& a : m.atoms) {
                    s.sites.push_back(
                        {a.kind, (a.x + i) / n1, (a.y + j) / n2, (a.z + k) / n3, a.oxidation});
                }
            }
        }
    }
    return s;
}

inline std::vector<Real> kind_charges(const orv::ReadyRecipe& r) {
    std::vector<Real> charges{r.oxidation};
    for (const auto& row : r.modifications) {
        if (row.count > 0 && row.to != "vac") {
            charges.push_back(row.oxidation);
        }
    }
    return charges;
}

// Each recipe's kind sequence placed on the first sites of its `from` kind; titled like a
// candidate's structure (the output prefix).
inline orv::StructureModel structure_by_hand(const orv::ReadyModel& m,
                                             const std::vector<Sequence>& seqs) {
    orv::StructureModel s = expanded_by_hand(m);
    s.title = m.output_prefix;
    const std::vector<orv::StructureSite> before = s.sites;
    for (std::size_t r = 0; r < m.recipes.size() && r < seqs.size(); ++r) {
        const auto names = kind_names(m.recipes[r]);
        const auto charges = kind_charges(m.recipes[r]);
        std::size_t l = 0;
        for (std::size_t site = 0; site < before.size() && l < seqs[r].size(); ++site) {
            if (before[site].kind == m.recipes[r].from) {
                const auto k = static_cast<std::size_t>(seqs[r][l++]);
                s.sites[site].kind = names[k];
                s.sites[site].oxidation = charges[k];
            }
        }
    }
    return s;
}

// Rows applied in order to the first sites of each recipe's kind.
inline orv::StructureModel canonical_by_hand(const orv::ReadyModel& m) {
    orv::StructureModel s = expanded_by_hand(m);
    s.title = m.output_prefix + "::canonical";
    const std::vector<orv::StructureSite> before = s.sites;
    for (const auto& r : m.recipes) {
        std::vector<std::size_t> pool;
        for (std::size_t site = 0; site < before.size(); ++site) {
            if (before[site].kind == r.from) {
                pool.push_back(site);
            }
        }
        std::size_t cursor = 0;
        for (const auto& row : r.modifications) {
            if (row.count <= 0 || row.to == "vac") {
                continue;
            }
            for (std::int32_t c = 0; c < row.count && cursor < pool.size(); ++c) {
                s.sites[pool[cursor]].kind = row.to;
                s.sites[pool[cursor]].oxidation = row.oxidation;
                ++cursor;
            }
        }
    }
    return s;
}

inline Real full_energy(const orv::StructureModel& s) {
    return orv::evaluate_ready_energy(orv::solve_steps::ready_view_from_structure(s, 1), 1, 8.0L)
        .total;
}

inline std::vector<Sequence> all_arrangements(const orv::ReadyRecipe& r) {
    std::vector<Sequence> out;
    Sequence seq = first_arrangement(r);
    do {
        out.push_back(seq);
    } while (std::next_permutation(seq.begin(), seq.end()));
    return out;
}

// One priced arrangement: the primary candidate it belongs to, every recipe's sequence, the
// structure built by hand and its full Ewald energy.
struct Leaf {
    std::uint64_t primary = 0;
    std::vector<Sequence> seqs;
    orv::StructureModel structure;
    Real energy = 0;
};

// Every arrangement in the search's order: recipe 0 is the primary and outermost, the other
// recipes nested depth first in recipe order.
inline std::vector<Leaf> enumerate_leaves(const orv::ReadyModel& m) {
    std::vector<std::vector<Sequence>> per_recipe;
    for (const auto& r : m.recipes) {
        per_recipe.push_back(all_arrangements(r));
    }
    std::vector<Leaf> leaves;
    std::vector<std::size_t> digit(per_recipe.size(), 0);
    for (;;) {
        Leaf leaf;
        leaf.primary = digit[0] + 1;
        for (std::size_t r = 0; r < per_recipe.size(); ++r) {
            leaf.seqs.push_back(per_recipe[r][digit[r]]);
        }
        leaf.structure = structure_by_hand(m, leaf.seqs);
        leaf.energy = full_energy(leaf.structure);
        leaves.push_back(std::move(leaf));
        std::size_t r = per_recipe.size();
        while (r > 0 && ++digit[r - 1] == per_recipe[r - 1].size()) {
            digit[--r] = 0;
        }
        if (r == 0) {
            return leaves;
        }
    }
}

// Full Ewald energies of every arrangement of the one- and two-cell models, computed once per
// test program.
inline const std::vector<Leaf>& one_cell_leaves() {
    static const std::vector<Leaf> leaves = enumerate_leaves(one_cell_model());
    return leaves;
}

inline const std::vector<Leaf>& two_cell_leaves() {
    static const std::vector<Leaf> leaves = enumerate_leaves(two_cell_model());
    return leaves;
}

inline std::vector<std::string> kinds_of(const orv::StructureModel& s) {
    std::vector<std::string> kinds;
    for (const auto& site : s.sites) {
        kinds.push_back(site.kind);
    }
    return kinds;
}

inline void expect_same_sites(const orv::StructureModel& got, const orv::StructureModel& want) {
    EXPECT_EQ(got.title, want.title);
    EXPECT_EQ(got.lattice.a, want.lattice.a);
    EXPECT_EQ(got.lattice.b, want.lattice.b);
    EXPECT_EQ(got.lattice.c, want.lattice.c);
    ASSERT_EQ(got.sites.size(), want.sites.size());
    for (std::size_t i = 0; i < got.sites.size(); ++i) {
        EXPECT_EQ(got.sites[i].kind, want.sites[i].kind) << "site " << i;
        EXPECT_EQ(got.sites[i].oxidation, want.sites[i].oxidation) << "site " << i;
        EXPECT_NEAR(static_cast<double>(got.sites[i].x), static_cast<double>(want.sites[i].x),
                    1e-15)
            << "site " << i;
        EXPECT_NEAR(static_cast<double>(got.sites[i].y), static_cast<double>(want.sites[i].y),
                    1e-15)
            << "site " << i;
        EXPECT_NEAR(static_cast<double>(got.sites[i].z), static_cast<double>(want.sites[i].z),
                    1e-15)
            << "site " << i;
    }
}

// Swap rounds over one pool that the recipe fills completely, priced from a table of full Ewald
// energies of every arrangement: what the swap loop must end with when no two swaps are close
// to a tie. Best improvement takes the lowest qualifying pair, first improvement the first.
struct SwapReplay {
    Real initial = 0;
    Real final = 0;
    std::int32_t count = 0;
    bool stopped_by_max_swap = false;
    bool stopped_by_no_improvement = false;
    Sequence seq;
};

inline SwapReplay replay_swaps(Sequence seq, std::int32_t max_swap,
                               const std::map<Sequence, Real>& energy,
                               bool first_improvement = false) {
    SwapReplay out;
    out.initial = energy.at(seq);
    Real e = out.initial;
    for (;;) {
        if (max_swap > 0 && out.count >= max_swap) {
            out.stopped_by_max_swap = true;
            break;
        }
        Real best = 0;
        std::size_t bi = 0, bj = 0;
        bool chosen = false;
        for (std::size_t i = 0; i < seq.size() && !(first_improvement && chosen); ++i) {
            for (std::size_t j = i + 1; j < seq.size() && !(first_improvement && chosen); ++j) {
                if (seq[i] == seq[j]) {
                    continue;
                }
                Sequence t = seq;
                std::swap(t[i], t[j]);
                const Real de = energy.at(t) - e;
                if (de < 0 && de < best) {
                    best = de;
                    bi = i;
                    bj = j;
                    chosen = true;
                }
            }
        }
        if (!chosen) {
            out.stopped_by_no_improvement = true;
            break;
        }
        std::swap(seq[bi], seq[bj]);
        e = energy.at(seq);
        ++out.count;
    }
    out.final = e;
    out.seq = seq;
    return out;
}

// Energy of every arrangement of a single-recipe model, by sequence.
inline std::map<Sequence, Real> energy_table_of(const std::vector<Leaf>& leaves) {
    std::map<Sequence, Real> table;
    for (const auto& leaf : leaves) {
        table[leaf.seqs[0]] = leaf.energy;
    }
    return table;
}

// The pool sites' kinds of a single-recipe structure as kind indices.
inline Sequence sequence_of(const orv::ReadyModel& m, const orv::StructureModel& s) {
    const auto names = kind_names(m.recipes[0]);
    const orv::StructureModel plain = expanded_by_hand(m);
    Sequence seq;
    for (std::size_t site = 0; site < plain.sites.size(); ++site) {
        if (plain.sites[site].kind == m.recipes[0].from) {
            const auto it = std::find(names.begin(), names.end(), s.sites[site].kind);
            seq.push_back(static_cast<std::int32_t>(it - names.begin()));
        }
    }
    return seq;
}

} // namespace orv_test
