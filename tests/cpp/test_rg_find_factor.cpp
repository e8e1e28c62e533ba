// The image-range factor search: over a stand-in evaluator whose totals are written out by
// hand, which factors it asks for, which it chooses and what it logs; and through the driver, the
// fixed factor priced on the ready model.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "guide/guide.hpp"
#include "model/ewald.hpp"

namespace {

namespace gs = orv::guide_steps;
using orv::GuideInput;
using orv::Real;
using Lines = std::vector<std::string>;

// Both write-only cases that end on factor 1 expect this line. The evaluator is not called there,
// so the line has no energy and no site count.
const char* const kWriteOnly1 = "RGFindFactor= 1: total_e= skipped *write_only";

// write_only, skip and fixed go into the options, totals feeds the evaluator, and factor, asked
// and log are what the search must give back.
struct FactorCase {
    std::string name;
    bool write_only;
    bool skip;
    // A positive value is taken as the factor. With -1 or 0 no factor is fixed, and the other
    // options decide.
    std::int32_t fixed;
    // The evaluator reads this with at(), so a factor without an entry throws std::out_of_range
    // and fails the test.
    std::map<std::int32_t, Real> totals; // factor -> total; the search asks in order
    std::int32_t factor;
    std::vector<std::int32_t> asked;
    // One line per factor in the order asked. The star marks the chosen factor, which in a full
    // search is the last line but one: factor 3 is chosen once factor 4 has repeated its total.
    Lines log;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const FactorCase& c, std::ostream* os) {
    *os << c.name;
}

class RgFindFactor : public ::testing::TestWithParam<FactorCase> {};

TEST_P(RgFindFactor, ChoiceLogAndEvaluations) {
    const auto& c = GetParam();
    orv::GuideOptions o;
    o.skip_ewald_evaluation = c.write_only;
    o.skip_rg_optimization = c.skip;
    o.fixed_rg_find_factor = c.fixed;
    std::vector<std::int32_t> asked;
    // The evaluator notes each factor before it prices it, so the order and number of calls can be
    // compared as well as the result.
    const auto r = gs::optimize_rg_find_factor(o, 4, [&](std::int32_t g) {
        asked.push_back(g);
        orv::EwaldEnergy e;
        // The site count gives the per-atom figure in the log: -2.5 eV over 4 sites is -0.625
        // eV/atom.
        e.n_sites = 4;
        e.total = c.totals.at(g);
        return e;
    });
    EXPECT_EQ(r.ewald.rg_find_factor, c.factor);
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(r.log, c.log);
    // Without an evaluation the energy record must still hold its defaults, even though a factor
    // was chosen.
    if (asked.empty()) {
        EXPECT_EQ(r.ewald.n_sites, 0u);
        EXPECT_EQ(r.ewald.total, 0);
    } else {
        EXPECT_EQ(r.ewald.total, c.totals.at(c.factor));
    }
}

// Totals over 4 sites, written out by hand.
const char* const kLine1 = "RGFindFactor= 1: total_e= -1.0000000000 eV (-0.2500000000 eV/atom, "
                           "Nsite= 4)";
const char* const kLine2 = "RGFindFactor= 2: total_e= -2.5000000000 eV (-0.6250000000 eV/atom, "
                           "Nsite= 4)";
const char* const kLine3 = "RGFindFactor= 3: total_e= -3.0000000000 eV (-0.7500000000 eV/atom, "
                           "Nsite= 4)";
const char* const kLine4 = "RGFindFactor= 4: total_e= -3.0000000000 eV (-0.7500000000 eV/atom, "
                           "Nsite= 4)";
// Totals change up to factor 3 and then repeat, so the search must stop after asking for 4. The
// entry for 5 lets an overlong search show up in the list of asked factors instead of as a lookup
// error.
const std::map<std::int32_t, Real> kTotals{{1, -1}, {2, -2.5L}, {3, -3}, {4, -3}, {5, -3}};

// Write-only comes before everything else: WriteOnlyFixedFive also sets skip, yet nothing is
// evaluated and factor 5 is only logged.
INSTANTIATE_TEST_SUITE_P(
    Guide, RgFindFactor,
    ::testing::Values(
        FactorCase{"WriteOnlyDefault", true, false, -1, kTotals, 1, {}, {kWriteOnly1}},
        FactorCase{"WriteOnlyFixedOne", true, false, 1, kTotals, 1, {}, {kWriteOnly1}},
        FactorCase{"WriteOnlyFixedFive",
                   true,
                   true,
                   5,
                   kTotals,
                   5,
                   {},
                   {"RGFindFactor= 5: total_e= skipped *write_only"}},
        // a fixed factor wins over skipping
        FactorCase{"Fixed", false, true, 2, kTotals, 2, {2}, {std::string(kLine2) + " *fixed"}},
        FactorCase{"Skipped", false, true, 0, kTotals, 1, {1}, {std::string(kLine1) + " *skipped"}},
        FactorCase{"SettlesAtThree",
                   false,
                   false,
                   -1,
                   kTotals,
                   3,
                   {1, 2, 3, 4},
                   {kLine1, kLine2, std::string(kLine3) + " *", kLine4}},
        FactorCase{"SettlesAtOne",
                   false,
                   false,
                   -1,
                   {{1, -3}, {2, -3}},
                   1,
                   {1, 2},
                   {"RGFindFactor= 1: total_e= -3.0000000000 eV (-0.7500000000 eV/atom, Nsite= "
                    "4) *",
                    "RGFindFactor= 2: total_e= -3.0000000000 eV (-0.7500000000 eV/atom, Nsite= "
                    "4)"}}),
    orv_test::ByName{});

struct UnsettledCase {
    std::string name;
    // A plain function pointer is enough because the lambdas passed in capture nothing.
    Real (*total)(std::int32_t);
};

class RgFindFactorUnsettled : public ::testing::TestWithParam<UnsettledCase> {};

// NaN never equals itself; a total that keeps moving never repeats: both stop at factor 50.
TEST_P(RgFindFactorUnsettled, StopsAfterTheLastFactor) {
    // Declared outside the try block so that the recorded factors survive the exception.
    std::vector<std::int32_t> asked;
    try {
        gs::optimize_rg_find_factor(orv::GuideOptions{}, 1, [&](std::int32_t g) {
            asked.push_back(g);
            orv::EwaldEnergy e;
            e.total = GetParam().total(g);
            return e;
        });
        FAIL() << "expected a runtime error";
    } catch (const std::runtime_error& e) {
        // The text is checked too, so a runtime error raised for another reason does not pass.
        EXPECT_NE(std::string(e.what()).find("did not settle"), std::string::npos) << e.what();
    }
    // The loop below indexes up to 49, so a wrong length has to end the test here.
    ASSERT_EQ(asked.size(), 50u);
    for (std::int32_t g = 1; g <= 50; ++g) {
        EXPECT_EQ(asked[g - 1], g);
    }
}

// Moving yields -1, -2, ..., -50, so no two neighbouring totals agree.
INSTANTIATE_TEST_SUITE_P(
    Guide, RgFindFactorUnsettled,
    ::testing::Values(
        UnsettledCase{"NaN", [](std::int32_t) { return std::numeric_limits<Real>::quiet_NaN(); }},
        UnsettledCase{"Moving", [](std::int32_t g) { return -static_cast<Real>(g); }}),
    orv_test::ByName{});

// The driver hands the search the model's site count and its own chop level.
TEST(Guide, FixedFactorEvaluatesTheReadyModel) {
    GuideInput in;
    in.structure = orv_test::rock_salt_structure();
    in.composition.entries = {{"Na", 4}, {"Cl", 4}};
    in.composition.n_target_sites = 8;
    in.charges.values = {{"Na", 1}, {"Cl", -1}};
    in.options.fixed_rg_find_factor = 2;
    // The comparison below prices the model with the same 9; with another chop level the two
    // energies need not agree.
    in.options.chop_level = 9;
    const auto r = orv::guide(in);
    EXPECT_EQ(r.rg_find_factor, 2);
    const auto e = orv::evaluate_ready_energy(r.ready, 2, 9);
    // The factor line is the last message but one. It names 8 sites, the four Na and four Cl of
    // the composition.
    EXPECT_EQ(r.messages[r.messages.size() - 2],
              orv::format_ewald_log_line(2, e.total, 8, " *fixed"));
}

} // namespace
