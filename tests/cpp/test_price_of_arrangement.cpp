// An arrangement's price depends on the arrangement alone: the nested walk reaches it from
// another leaf, or first in a window, depending on how the search is cut into windows and
// processes, and every road must give the same bits.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "search/driver/solve.hpp"
#include "search_fixtures.hpp"

namespace {

using orv::Real;
using namespace orv_test;

struct Split {
    const char* name;
    std::int32_t window; // local_enumeration_limit
    std::int32_t processes;
};

void PrintTo(const Split& s, std::ostream* os) {
    *os << s.name;
}

orv::ReadyModel three_recipes() {
    orv::ReadyModel m = split_rock_salt();
    m.supercell_expansion = {2, 2, 1};
    m.output_prefix = "NaCl";
    m.recipes = {recipe("Na", 1, 16, {{"Mg", 2, 2}}), recipe("Cl", -1, 8, {{"O", -2, 1}}),
                 recipe("F", -1, 8, {{"S", -2, 1}})};
    return m;
}

std::string kinds_of(const orv::StructureModel& structure) {
    std::string key;
    for (const auto& site : structure.sites) {
        key += site.kind;
        key += ';';
    }
    return key;
}

std::string bits_of(Real e) {
    return std::string(reinterpret_cast<const char*>(&e), 10); // the 80 bits of the number
}

// Arrangement (its kinds) -> the bits of its price, over every process of the split.
std::map<std::string, std::string> prices(const Split& split) {
    std::map<std::string, std::string> out;
    for (std::int32_t rank = 0; rank < split.processes; ++rank) {
        orv::SolveInput input;
        input.ready = three_recipes();
        input.options.enumeration_exhaust_all = true;
        input.options.swap_loop_enabled = false;
        input.options.local_enumeration_limit = split.window;
        input.runtime.world_size = split.processes;
        input.runtime.rank = rank;
        const orv::SolveResult r = orv::solve(input);
        EXPECT_EQ(r.window_evaluation.entries_left_out, 0u);
        for (const auto& entry : r.window_evaluation.entries) {
            const bool fresh =
                out.emplace(kinds_of(entry.structure()), bits_of(entry.energy)).second;
            EXPECT_TRUE(fresh) << "an arrangement priced twice in " << split.name;
        }
    }
    return out;
}

class SearchSplit : public ::testing::TestWithParam<Split> {};

TEST_P(SearchSplit, EveryArrangementPricesAsInTheUnsplitSearch) {
    static const std::map<std::string, std::string> whole = prices({"Whole", 1000, 1});
    ASSERT_EQ(whole.size(), 120u * 8u * 8u);
    const std::map<std::string, std::string> got = prices(GetParam());
    ASSERT_EQ(got.size(), whole.size());
    std::size_t differing = 0;
    for (const auto& [kinds, bits] : whole) {
        const auto it = got.find(kinds);
        ASSERT_NE(it, got.end()) << "an arrangement the split search did not price";
        differing += it->second != bits ? 1 : 0;
    }
    EXPECT_EQ(differing, 0u);
}

INSTANTIATE_TEST_SUITE_P(Splits, SearchSplit,
                         ::testing::Values(Split{"WindowOfOne", 1, 1},
                                           Split{"WindowsOfSeven", 7, 1},
                                           Split{"ThreeProcesses", 1000, 3},
                                           Split{"FiveProcessesWindowsOfThree", 3, 5}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

} // namespace
