// A walk that tells the energy cache which sites it wrote, against the same walk priced by the
// pass over every site: the same bits, counters and state after every arrangement, on the
// reference path and on the structure-factor path; and a nested window walked whole against
// its leaves priced one by one through that pass.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

#include "search/enumerate/energy_table.hpp"
#include "search/enumerate/window.hpp"
#include "search/enumerate/window_evaluation.hpp"
#include "tests/cpp/cache_fixtures.hpp"
#include "tests/cpp/search_fixtures.hpp"

namespace {

using namespace orv_test::cache;

bool same_bits(Real a, Real b) {
    return std::memcmp(&a, &b, 10) == 0; // the 80 bits that carry the number
}

struct WalkStyle {
    const char* name;
    std::size_t memory_limit; // 0: the structure-factor path
    int max_exchanges;        // per step
    bool list_extra;          // also list untouched sites, some twice, out of order
};

std::vector<std::uint64_t> listed_sites(const SwapEnergyCache& cache) {
    std::vector<std::uint64_t> sites;
    for (const auto& listed : cache.reference.diff) {
        sites.push_back(listed.site);
    }
    return sites;
}

class WrittenSites : public ::testing::TestWithParam<WalkStyle> {};

// Exchanges charges of a few random pairs of sites and returns the sites written.
std::vector<std::uint64_t> step(StructureModel& s, std::mt19937& rng, const WalkStyle& style) {
    std::uniform_int_distribution<std::uint64_t> site(0, s.sites.size() - 1);
    std::uniform_int_distribution<int> count(0, style.max_exchanges);
    std::vector<std::uint64_t> written;
    for (int k = count(rng); k > 0; --k) {
        const std::uint64_t a = site(rng);
        const std::uint64_t b = site(rng);
        std::swap(s.sites[a].oxidation, s.sites[b].oxidation);
        written.push_back(a);
        written.push_back(b);
    }
    if (style.list_extra) {
        written.push_back(site(rng));
        if (!written.empty()) {
            written.push_back(written.front());
        }
        std::shuffle(written.begin(), written.end(), rng);
    } else {
        std::sort(written.begin(), written.end());
        written.erase(std::unique(written.begin(), written.end()), written.end());
    }
    return written;
}

TEST_P(WrittenSites, PriceEveryArrangementAsThePassOverEverySite) {
    const WalkStyle& style = GetParam();
    std::mt19937 rng(99);
    StructureModel s = mixed_64_sites(rng);
    SwapEnergyCache told = ss::create_swap_energy_cache(s, kRg, kChop);
    told.potentials.memory_limit_bytes = style.memory_limit;
    SwapEnergyCache scanned = told;
    // The first price of a walk goes through the whole structure whatever it is told.
    const std::vector<std::uint64_t> none;
    ASSERT_TRUE(same_bits(ss::evaluate_total_with_incremental_update(told, s, none),
                          ss::evaluate_total_with_incremental_update(scanned, s)));
    for (int k = 0; k < 3000; ++k) {
        const std::vector<std::uint64_t> written = step(s, rng, style);
        const Real got = ss::evaluate_total_with_incremental_update(told, s, written);
        const Real want = ss::evaluate_total_with_incremental_update(scanned, s);
        ASSERT_TRUE(same_bits(got, want)) << k;
        ASSERT_TRUE(same_bits(told.real_energy, scanned.real_energy)) << k;
        ASSERT_TRUE(same_bits(told.recip_energy, scanned.recip_energy)) << k;
        ASSERT_EQ(told.charge_snapshot, scanned.charge_snapshot) << k;
        ASSERT_EQ(listed_sites(told), listed_sites(scanned)) << k;
    }
    expect_stats(told.stats, scanned.stats);
    EXPECT_EQ(told.reference.ready, style.memory_limit != 0);
    expect_rel(ss::evaluate_total_with_incremental_update(told, s, none), fresh_total(s), 1e-12);
}

INSTANTIATE_TEST_SUITE_P(
    Styles, WrittenSites,
    ::testing::Values(WalkStyle{"reference_few", ss::kSitePotentialMemoryLimit, 3, false},
                      WalkStyle{"reference_listed_loosely", ss::kSitePotentialMemoryLimit, 3, true},
                      WalkStyle{"reference_many", ss::kSitePotentialMemoryLimit, 40, true},
                      WalkStyle{"sums_few", 0, 3, false},
                      WalkStyle{"sums_listed_loosely", 0, 3, true}),
    [](const auto& name_info) { return std::string(name_info.param.name); });

TEST(WrittenSites, SiteOutOfRangeIsRefused) {
    std::mt19937 rng(3);
    const StructureModel s = mixed_64_sites(rng);
    SwapEnergyCache cache = primed_cache(s);
    const std::vector<std::uint64_t> written{2, s.sites.size()};
    EXPECT_THROW(
        {
            try {
                ss::evaluate_total_with_incremental_update(cache, s, written);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "changed site index is out of range");
                throw;
            }
        },
        std::runtime_error);
}

// 16 sites, three recipes with pools of their own: 12 x 3 x 2 leaves per walk.
orv::ReadyModel three_recipes() {
    orv::ReadyModel m = orv_test::split_rock_salt();
    m.supercell_expansion = {2, 1, 1};
    m.output_prefix = "NaCl";
    m.recipes = {orv_test::recipe("Na", 1, 4, {{"Mg", 2, 1}, {"Al", 3, 1}}),
                 orv_test::recipe("Cl", -1, 3, {{"O", -2, 1}}),
                 orv_test::recipe("F", -1, 2, {{"O", -2, 1}})};
    return m;
}

// Every leaf of the walk, priced again in walk order through the pass over every site of a
// cache of its own, gives the walk's energy bit for bit; the extremes and statistics then
// follow from those energies alone, in both memory modes.
TEST(NestedWalkPricing, EveryLeafPricesAsThePassOverEverySite) {
    const orv::ReadyModel m = three_recipes();
    orv::SearchSpaceSummary s = orv_test::summary_of(m, 0);
    s.primary_slice_window.recipe_index = 0;
    for (std::uint64_t p = 1; p <= 12; ++p) {
        s.primary_slice_window.candidates.push_back(orv_test::entry_of(m.recipes[0], p));
    }
    const auto first = ss::build_candidate_ready(m, s, std::vector<orv::CandidateWindowEntry>{});
    const StructureModel built = ss::structure_from_ready(first);
    SwapEnergyCache walked = ss::create_swap_energy_cache(built, 1, kChop);
    SwapEnergyCache lean = walked;
    SwapEnergyCache again = walked;
    const auto e = ss::evaluate_nested_primary_slice_window(m, s, 1, kChop, &walked, false, {});
    const auto saved = ss::evaluate_nested_primary_slice_window(m, s, 1, kChop, &lean, true, {});
    ASSERT_EQ(e.entries.size(), 72u);

    orv::EnergyTableStats want;
    for (std::size_t i = 0; i < e.entries.size(); ++i) {
        const Real energy =
            ss::evaluate_total_with_incremental_update(again, e.entries[i].structure());
        ASSERT_TRUE(same_bits(e.entries[i].energy, energy)) << i;
        orv::add_energy(want, energy);
    }
    for (const auto* got : {&e, &saved}) {
        EXPECT_EQ(got->local_count_total, 72u);
        EXPECT_EQ(got->statistics.count, want.count);
        EXPECT_TRUE(same_bits(got->statistics.sum_e, want.sum_e));
        EXPECT_TRUE(same_bits(got->statistics.sum_e2, want.sum_e2));
        EXPECT_TRUE(same_bits(got->local_e_min, want.min_e));
        EXPECT_TRUE(same_bits(got->local_e_max, want.max_e));
        EXPECT_TRUE(same_bits(got->best.energy, want.min_e));
        EXPECT_TRUE(same_bits(got->worst.energy, want.max_e));
    }
    EXPECT_EQ(saved.local_best_candidate_index, e.local_best_candidate_index);
    EXPECT_EQ(saved.local_worst_candidate_index, e.local_worst_candidate_index);
    expect_stats(lean.stats, walked.stats);
}

} // namespace
