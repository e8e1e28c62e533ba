// Supercell expansion: growth order, tie rules and the log. Every expected expansion is worked
// out by hand from the cell lengths (the shortest axis grows, ties to the lower axis).

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "guide/supercell_expansion.hpp"

namespace {

using orv::Lattice;
using orv::Real;
using orv::guide_steps::compute_supercell_expansion;
using Lines = std::vector<std::string>;

Lattice orthorhombic(Real a, Real b, Real c) {
    Lattice cell;
    cell.a = {a, 0, 0};
    cell.b = {0, b, 0};
    cell.c = {0, 0, c};
    return cell;
}

std::string line(int na, int nb, int nc, long long count, const char* suffix = "") {
    return "SupercellExpansion = [" + std::to_string(na) + "," + std::to_string(nb) + "," +
           std::to_string(nc) + "]: ExpandedNAtomConfig= " + std::to_string(count) + suffix;
}

std::string final_line(int na, int nb, int nc) {
    return "ExpandedNAtomConfig ~ NTargetSites: SupercellExpansion = [" + std::to_string(na) + "," +
           std::to_string(nb) + "," + std::to_string(nc) + "]";
}

struct ExpansionCase {
    std::string name;
    Lattice lattice;
    std::int32_t n_atom_config;
    std::int32_t n_target_sites;
    std::array<std::int32_t, 3> expansion;
    std::int32_t expanded;
    Lines log;
};

void PrintTo(const ExpansionCase& c, std::ostream* os) {
    *os << c.name;
}

class SupercellExpansion : public ::testing::TestWithParam<ExpansionCase> {};

TEST_P(SupercellExpansion, ChosenExpansionAndLog) {
    const auto& c = GetParam();
    const auto r = compute_supercell_expansion(c.lattice, c.n_atom_config, c.n_target_sites);
    EXPECT_EQ(r.expansion, c.expansion);
    EXPECT_EQ(r.expanded_n_atom_config, c.expanded);
    EXPECT_EQ(r.log, c.log);
}

constexpr Real kNaN = std::numeric_limits<Real>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Guide, SupercellExpansion,
    ::testing::Values(
        // a, b, c, a; 120 - 100 ties 100 - 80, so the smaller expansion wins
        ExpansionCase{"CubicTieKeepsPrevious",
                      orv_test::cubic_lattice(3),
                      10,
                      100,
                      {2, 2, 2},
                      80,
                      {line(1, 1, 1, 10), line(2, 1, 1, 20), line(2, 2, 1, 40),
                       line(2, 2, 2, 80, " *"), line(3, 2, 2, 120), final_line(2, 2, 2)}},
        // 120 - 115 = 5 is closer than 115 - 80 = 35
        ExpansionCase{"CubicCloserLast",
                      orv_test::cubic_lattice(3),
                      10,
                      115,
                      {3, 2, 2},
                      120,
                      {line(1, 1, 1, 10), line(2, 1, 1, 20), line(2, 2, 1, 40), line(2, 2, 2, 80),
                       line(3, 2, 2, 120, " *"), final_line(3, 2, 2)}},
        // one growth step is always made; the exact hit (difference 0) is kept
        ExpansionCase{"TargetEqualsParent",
                      orv_test::cubic_lattice(3),
                      8,
                      8,
                      {1, 1, 1},
                      8,
                      {line(1, 1, 1, 8, " *"), line(2, 1, 1, 16), final_line(1, 1, 1)}},
        ExpansionCase{"ParentAboveTarget",
                      orv_test::cubic_lattice(3),
                      8,
                      7,
                      {1, 1, 1},
                      8,
                      {"NAtomConfig > NTargetSites: SupercellExpansion = [1, 1, 1]"}},
        // |c| = 2 against 10, 10: c grows until 2 n_c is no longer strictly below 10
        ExpansionCase{"ShortCGrowsFirst",
                      orthorhombic(10, 10, 2),
                      1,
                      5,
                      {1, 1, 5},
                      5,
                      {line(1, 1, 1, 1), line(1, 1, 2, 2), line(1, 1, 3, 3), line(1, 1, 4, 4),
                       line(1, 1, 5, 5, " *"), line(2, 1, 5, 10), final_line(1, 1, 5)}},
        // |a| = 3 > |b| = 2 picks b; then 3 < 4 picks a; then b again (4 < 6)
        ExpansionCase{"ShorterBBeatsA",
                      orthorhombic(3, 2, 5),
                      1,
                      4,
                      {2, 2, 1},
                      4,
                      {line(1, 1, 1, 1), line(1, 2, 1, 2), line(2, 2, 1, 4, " *"), line(2, 3, 1, 6),
                       final_line(2, 2, 1)}},
        // a comparison with NaN is false: c is never chosen, a and b alternate
        ExpansionCase{"NaNLengthNeverChosen",
                      orthorhombic(1, 1, kNaN),
                      1,
                      4,
                      {2, 2, 1},
                      4,
                      {line(1, 1, 1, 1), line(2, 1, 1, 2), line(2, 2, 1, 4, " *"), line(3, 2, 1, 6),
                       final_line(2, 2, 1)}},
        // a non-positive target below the parent count takes the first branch
        ExpansionCase{"EmptyParentNegativeTarget",
                      orv_test::cubic_lattice(3),
                      0,
                      -1,
                      {1, 1, 1},
                      0,
                      {"NAtomConfig > NTargetSites: SupercellExpansion = [1, 1, 1]"}}),
    orv_test::ByName{});

struct EmptyParentCase {
    std::string name;
    std::int32_t n_atom_config;
    std::int32_t n_target_sites;
};

class SupercellExpansionWithoutSites : public ::testing::TestWithParam<EmptyParentCase> {};

// Without sites no expansion ever passes the target: the growth would never end.
TEST_P(SupercellExpansionWithoutSites, FailsInsteadOfGrowingForever) {
    const auto& c = GetParam();
    try {
        compute_supercell_expansion(orv_test::cubic_lattice(3), c.n_atom_config, c.n_target_sites);
        FAIL() << "expected a runtime error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("the parent cell has no sites"), std::string::npos)
            << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(Guide, SupercellExpansionWithoutSites,
                         ::testing::Values(EmptyParentCase{"ZeroTarget", 0, 0},
                                           EmptyParentCase{"PositiveTarget", 0, 12},
                                           EmptyParentCase{"NegativeCount", -3, 4}),
                         orv_test::ByName{});

} // namespace
