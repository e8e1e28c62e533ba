// The nested walk relabels only the sites that changed from one leaf to the next and steps each
// secondary candidate from the one before. These tests hold it to the plain path: every recipe's
// labels decoded on their own and written over the whole pool at every leaf.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "model/conversions.hpp"
#include "model/energy_cache.hpp"
#include "search/driver/solve.hpp"
#include "search/enumerate/candidate_decoder.hpp"
#include "search/enumerate/decoding.hpp"
#include "search/enumerate/window.hpp"
#include "search_fixtures.hpp"

namespace {

using orv::Real;
using namespace orv_test;
namespace ss = orv::solve_steps;

struct ModelCase {
    const char* name;
    orv::ReadyModel model;
    bool own_pools; // no two recipes share a pool
};

void PrintTo(const ModelCase& c, std::ostream* os) {
    *os << c.name;
}

orv::ReadyModel rock_salt(std::array<std::int32_t, 3> expansion,
                          std::vector<orv::ReadyRecipe> recipes) {
    orv::ReadyModel m = split_rock_salt();
    m.supercell_expansion = expansion;
    m.output_prefix = "NaCl";
    m.recipes = std::move(recipes);
    return m;
}

std::vector<ModelCase> model_cases() {
    return {
        // 7680 leaves over 32 sites.
        {"Long",
         rock_salt({2, 2, 1},
                   {recipe("Na", 1, 16, {{"Mg", 2, 2}}), recipe("Cl", -1, 8, {{"O", -2, 1}}),
                    recipe("F", -1, 8, {{"S", -2, 1}})}),
         true},
        // Pickups below the pool sizes leave the last sites of each pool alone.
        {"ThreeRecipesThreeKinds",
         rock_salt({2, 1, 1},
                   {recipe("Na", 1, 4, {{"Mg", 2, 1}, {"Al", 3, 1}}),
                    recipe("Cl", -1, 3, {{"O", -2, 1}}), recipe("F", -1, 2, {{"O", -2, 1}})}),
         true},
        // A row back to the recipe's own kind, with another charge, and a vacancy row.
        {"RowOfOwnKindAndVacancy",
         rock_salt({2, 1, 1}, {recipe("Cl", -1, 4, {{"vac", 0, 1}, {"O", -2, 2}}),
                               recipe("Na", 1, 5, {{"Na", 1.5L, 1}, {"Mg", 2, 1}})}),
         true},
        // Two recipes of one kind share a pool: the later one wins where they overlap.
        {"SharedPool",
         rock_salt({2, 1, 1},
                   {recipe("Na", 1, 6, {{"Mg", 2, 2}}), recipe("Na", 1, 3, {{"K", 1, 1}}),
                    recipe("F", -1, 4, {{"O", -2, 1}})}),
         false},
        {"SharedPoolLongerLater",
         rock_salt({2, 1, 1},
                   {recipe("Na", 1, 3, {{"Mg", 2, 1}}), recipe("Na", 1, 8, {{"K", 1, 2}})}),
         false},
    };
}

class LeafPaths : public ::testing::TestWithParam<ModelCase> {};

TEST_P(LeafPaths, RelabellerCoversOnlyPoolsOfTheirOwn) {
    const ss::CandidateBlueprint blueprint = ss::make_candidate_blueprint(GetParam().model);
    EXPECT_EQ(ss::LeafRelabeller::covers(blueprint), GetParam().own_pools);
}

// Every leaf of the walk over all recipes, in the nested walk's order: the relabelled structure
// is the one apply_candidate_labels makes of freshly decoded labels.
class OwnPoolLeaves : public ::testing::TestWithParam<ModelCase> {};

// By position: each list relabelled from the first position its step may have changed. By
// changes: lists stepped and restarted in place, relabelled at the positions the decoder names.
void walk_every_leaf(const orv::ReadyModel& m, bool by_changes) {
    const orv::SearchSpaceSummary s = summary_of(m, 0);
    const ss::CandidateBlueprint blueprint = ss::make_candidate_blueprint(m);
    ss::LeafRelabeller relabeller(blueprint, m);
    std::vector<ss::CandidateDecoder> decoders;
    for (const auto& r : m.recipes) {
        decoders.emplace_back(r);
    }
    orv::StructureModel leaf = blueprint.base;
    std::vector<std::vector<std::int32_t>> lists(m.recipes.size());
    std::vector<orv::CandidateWindowEntry> fresh(m.recipes.size());
    std::size_t leaves = 0;
    // An odometer over the recipes, the last one fastest, as the walk's depth-first order.
    std::vector<std::uint64_t> index(m.recipes.size(), 1);
    const auto take = [&](std::size_t k, std::size_t from) {
        const std::vector<std::size_t>* changed = decoders[k].changed();
        if (by_changes && changed != nullptr) {
            relabeller.take_changes(k, lists[k], *changed, leaf);
        } else {
            relabeller.take_indices(k, lists[k], from, leaf);
        }
    };
    for (std::size_t k = 0; k < m.recipes.size(); ++k) {
        decoders[k].decode(1, lists[k]);
        relabeller.take_indices(k, lists[k], 0, leaf);
    }
    for (;;) {
        for (std::size_t k = 0; k < m.recipes.size(); ++k) {
            fresh[k] = {index[k], ss::decode_candidate_assignment_indices(m.recipes[k], index[k]),
                        ss::decode_candidate_assignment_labels(m.recipes[k], index[k])};
        }
        orv::StructureModel want = blueprint.base;
        ss::apply_candidate_labels(blueprint, s, fresh, want);
        // Charges are written at once, kinds when the whole structure is asked for.
        ASSERT_EQ(leaf.sites.size(), want.sites.size());
        for (std::size_t i = 0; i < want.sites.size(); ++i) {
            ASSERT_EQ(leaf.sites[i].oxidation, want.sites[i].oxidation) << "site " << i;
        }
        if (leaves % 3 == 0) {
            const orv::StructureModel& labelled = relabeller.labelled(leaf);
            for (std::size_t i = 0; i < want.sites.size(); ++i) {
                ASSERT_EQ(labelled.sites[i].kind, want.sites[i].kind)
                    << "leaf " << leaves << " site " << i;
            }
        }
        ++leaves;
        std::size_t k = m.recipes.size();
        while (k > 0 && index[k - 1] == s.entries[k - 1].jobsize_u64) {
            --k;
        }
        if (k == 0) {
            break;
        }
        index[k - 1] += 1;
        take(k - 1, decoders[k - 1].step(index[k - 1], lists[k - 1]));
        for (std::size_t r = k; r < m.recipes.size(); ++r) {
            index[r] = 1;
            if (by_changes) {
                take(r, decoders[r].restart(lists[r]));
                ASSERT_NE(decoders[r].changed(), nullptr);
            } else {
                decoders[r].decode(1, lists[r]);
                relabeller.take_indices(r, lists[r], 0, leaf);
            }
        }
    }
    std::size_t want_leaves = 1;
    for (const auto& e : s.entries) {
        want_leaves *= e.jobsize_u64;
    }
    EXPECT_EQ(leaves, want_leaves);
}

TEST_P(OwnPoolLeaves, RelabelledLeavesMatchFreshlyLabelledOnes) {
    walk_every_leaf(GetParam().model, false);
}

TEST_P(OwnPoolLeaves, LeavesRelabelledAtNamedChangesMatchFreshlyLabelledOnes) {
    walk_every_leaf(GetParam().model, true);
}

// The search prices the same arrangements through the same cache operations as the plain path,
// so its energies, statistics and cache counters are the same bit for bit.
TEST_P(LeafPaths, ExhaustiveSearchMatchesThePlainPathBitForBit) {
    const orv::ReadyModel& m = GetParam().model;
    orv::SolveInput input;
    input.ready = m;
    input.options.enumeration_exhaust_all = true;
    input.options.enumeration_save_memory = true;
    input.options.swap_loop_enabled = false;
    input.options.local_enumeration_limit = 5;
    const orv::SolveResult got = orv::solve(input);

    const orv::SearchSpaceSummary& s = got.search_space;
    const std::int32_t primary = s.work_slice.primary_recipe_index;
    ASSERT_GE(primary, 0);
    std::vector<orv::CandidateWindowEntry> list;
    for (const auto& e : s.entries) {
        list.push_back({1, e.first_candidate_indices, e.first_candidate_labels});
    }
    const ss::CandidateBlueprint blueprint = ss::make_candidate_blueprint(m);
    orv::StructureModel leaf = blueprint.base;
    ss::apply_candidate_labels(blueprint, s, list, leaf);
    ss::SwapEnergyCache cache = ss::create_swap_energy_cache(leaf, 1, 8.0L);
    // The search sums each window of primary candidates on its own, then adds the windows up.
    const std::uint64_t window = static_cast<std::uint64_t>(input.options.local_enumeration_limit);
    orv::EnergyTableStats want;
    orv::EnergyTableStats in_window;
    const auto merge_window = [&] {
        if (want.count == 0) {
            want = in_window;
        } else if (in_window.count > 0) {
            want.min_e = std::min(want.min_e, in_window.min_e);
            want.max_e = std::max(want.max_e, in_window.max_e);
            want.sum_e += in_window.sum_e;
            want.sum_e2 += in_window.sum_e2;
            want.count += in_window.count;
        }
        in_window = {};
    };
    Real lowest = 1e300L;
    std::uint64_t lowest_index = 0;
    orv::StructureModel lowest_structure;
    std::vector<std::uint64_t> index(m.recipes.size(), 1);
    const auto p = static_cast<std::size_t>(primary);
    for (;;) {
        for (std::size_t k = 0; k < m.recipes.size(); ++k) {
            list[k] = {index[k], ss::decode_candidate_assignment_indices(m.recipes[k], index[k]),
                       ss::decode_candidate_assignment_labels(m.recipes[k], index[k])};
        }
        ss::apply_candidate_labels(blueprint, s, list, leaf);
        const Real e = ss::evaluate_total_with_incremental_update(cache, leaf);
        orv::add_energy(in_window, e);
        if (e < lowest) {
            lowest = e;
            lowest_index = index[p];
            lowest_structure = leaf;
        }
        // The primary recipe outermost, then the others in recipe order, the last fastest.
        std::vector<std::size_t> order{p};
        for (std::size_t k = 0; k < m.recipes.size(); ++k) {
            if (k != p) {
                order.push_back(k);
            }
        }
        std::size_t d = order.size();
        while (d > 0 && index[order[d - 1]] == s.entries[order[d - 1]].jobsize_u64) {
            --d;
        }
        if (d == 0) {
            break;
        }
        if (d == 1 && index[p] % window == 0) {
            merge_window();
        }
        index[order[d - 1]] += 1;
        for (std::size_t r = d; r < order.size(); ++r) {
            index[order[r]] = 1;
        }
    }
    merge_window();
    EXPECT_GT(want.count, 50u);
    EXPECT_EQ(got.energy_table.count, want.count);
    EXPECT_EQ(got.energy_table.min_e, want.min_e);
    EXPECT_EQ(got.energy_table.max_e, want.max_e);
    EXPECT_EQ(got.energy_table.sum_e, want.sum_e);
    EXPECT_EQ(got.energy_table.sum_e2, want.sum_e2);
    EXPECT_EQ(got.global_e_min, lowest);
    EXPECT_EQ(got.local_reduction.local_best_candidate_index, lowest_index);
    ASSERT_EQ(got.best.structure.sites.size(), lowest_structure.sites.size());
    for (std::size_t i = 0; i < lowest_structure.sites.size(); ++i) {
        EXPECT_EQ(got.best.structure.sites[i].kind, lowest_structure.sites[i].kind) << i;
    }
    const std::vector<std::string> counters{
        "[SOLVE] enumeration_mEwald_diff_evaluations=" +
            std::to_string(cache.stats.diff_evaluations),
        "[SOLVE] enumeration_mEwald_real_updates=" +
            std::to_string(cache.stats.real_incremental_updates),
        "[SOLVE] enumeration_mEwald_recip_updates=" +
            std::to_string(cache.stats.recip_incremental_updates)};
    for (const auto& line : counters) {
        EXPECT_NE(std::find(got.messages.begin(), got.messages.end(), line), got.messages.end())
            << line;
    }
}

std::vector<ModelCase> own_pool_cases() {
    std::vector<ModelCase> cases;
    for (auto& c : model_cases()) {
        if (c.own_pools) {
            cases.push_back(std::move(c));
        }
    }
    return cases;
}

std::string case_name(const ::testing::TestParamInfo<ModelCase>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Models, LeafPaths, ::testing::ValuesIn(model_cases()), case_name);
// Shared pools are relabelled through apply_candidate_labels itself.
INSTANTIATE_TEST_SUITE_P(Models, OwnPoolLeaves, ::testing::ValuesIn(own_pool_cases()), case_name);

} // namespace
