#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "search/enumerate/energy_table.hpp"
#include "search_fixtures.hpp"

namespace {

using orv::EnergyTableStats;
using orv::Real;

// Every energy is a short binary fraction, so the sums are exact and compared with ==.
struct AddCase {
    std::string name;
    std::vector<Real> energies;
    EnergyTableStats want; // count, sum, sum of squares, minimum, maximum
};

class EnergyTableAdd : public ::testing::TestWithParam<AddCase> {};

TEST_P(EnergyTableAdd, KeepsCountSumsAndExtremes) {
    const auto& c = GetParam();
    EnergyTableStats table;
    for (const Real e : c.energies) {
        orv::add_energy(table, e);
    }
    orv_test::expect_same_table(table, c.want);
}

INSTANTIATE_TEST_SUITE_P(Samples, EnergyTableAdd,
                         ::testing::Values(
                             // The first sample sets both extremes, whatever the zero defaults say.
                             AddCase{"OneNegative", {-3.5L}, {1, -3.5L, 12.25L, -3.5L, -3.5L}},
                             AddCase{"OnePositive", {2.25L}, {1, 2.25L, 5.0625L, 2.25L, 2.25L}},
                             AddCase{"MixedWithATie", {2, -1, 2, 5}, {4, 8, 34, -1, 5}},
                             AddCase{"Falling", {1, 0.5L, 0.25L}, {3, 1.75L, 1.3125L, 0.25L, 1}}),
                         orv_test::ByName{});

// A table built one energy at a time merges like the same energies merged one by one.
TEST(EnergyTableAdd, AgreesWithMergingSingleSamples) {
    EnergyTableStats added;
    EnergyTableStats merged;
    for (const Real e : {0.75L, -2.0L, 4.5L, -2.0L}) {
        orv::add_energy(added, e);
        orv::merge_energy_table(merged, EnergyTableStats{1, e, e * e, e, e});
    }
    orv_test::expect_same_table(added, merged);
}

} // namespace
