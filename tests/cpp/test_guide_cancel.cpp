// The image-range factor search answers a cancel callback after every Ewald sum (and inside
// each); orv::run hands it the search's callback, so a run is cancelled in its guide and in its
// search alike.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "guide/add_ions.hpp"
#include "guide/guide.hpp"
#include "guide/supercell_expansion.hpp"
#include "search/driver/run.hpp"

namespace {

namespace gs = orv::guide_steps;
using orv::Real;

struct Stop {};

// Totals over 4 sites that settle at factor 3: the search evaluates factors 1 to 4.
const std::map<std::int32_t, Real> kTotals{{1, -1}, {2, -2.5L}, {3, -3}, {4, -3}};

struct FactorCancelCase {
    std::string name;
    std::int32_t fixed;
    int true_at;                     // 0: never
    std::vector<std::int32_t> asked; // factors evaluated
    int calls;
};

void PrintTo(const FactorCancelCase& c, std::ostream* os) {
    *os << c.name;
}

class RgFindFactorCancel : public ::testing::TestWithParam<FactorCancelCase> {};

TEST_P(RgFindFactorCancel, AsksAfterEverySum) {
    const auto& c = GetParam();
    orv::GuideOptions options;
    options.fixed_rg_find_factor = c.fixed;
    std::vector<std::int32_t> asked;
    int calls = 0;
    const orv::GuideCancelCallback cancel = [&calls, &c] { return ++calls == c.true_at; };
    std::string error;
    try {
        gs::optimize_rg_find_factor(
            options, 4,
            [&asked](std::int32_t g) {
                asked.push_back(g);
                orv::EwaldEnergy e;
                e.total = kTotals.at(g);
                return e;
            },
            cancel);
    } catch (const std::runtime_error& e) {
        error = e.what();
    }
    EXPECT_EQ(error, c.true_at > 0 ? "run cancelled" : "");
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(calls, c.calls);
}

INSTANTIATE_TEST_SUITE_P(
    Guide, RgFindFactorCancel,
    ::testing::Values(FactorCancelCase{"AfterTheFirstSum", -1, 1, {1}, 1},
                      FactorCancelCase{"AfterTheThirdSum", -1, 3, {1, 2, 3}, 3},
                      FactorCancelCase{"AfterTheLastSum", -1, 4, {1, 2, 3, 4}, 4},
                      FactorCancelCase{"NeverTrue", -1, 0, {1, 2, 3, 4}, 4},
                      FactorCancelCase{"FixedFactor", 2, 1, {2}, 1}),
    orv_test::ByName{});

TEST(RgFindFactorCancel, ErrorOfTheCallbackPassesThrough) {
    std::vector<std::int32_t> asked;
    EXPECT_THROW(gs::optimize_rg_find_factor(
                     orv::GuideOptions{}, 4,
                     [&asked](std::int32_t g) {
                         asked.push_back(g);
                         orv::EwaldEnergy e;
                         e.total = kTotals.at(g);
                         return e;
                     },
                     []() -> bool { throw Stop{}; }),
                 Stop);
    EXPECT_EQ(asked, std::vector<std::int32_t>{1});
}

// Conventional rock salt, 8 sites, Na -> Na K: the factor search of its guide, then a search.
orv::RunInput rock_salt_run() {
    orv::RunInput in;
    in.guide.structure = orv_test::rock_salt_structure();
    in.guide.composition.entries = {{"Na", 3}, {"K", 1}, {"Cl", 4}};
    in.guide.composition.n_target_sites = 8;
    in.guide.charges.values = {{"Na", 1}, {"K", 1}, {"Cl", -1}};
    in.guide.recipes = {{"Na", {"Na", "K"}}};
    in.solve.swap_loop_enabled = false;
    return in;
}

std::size_t factor_lines(const std::vector<std::string>& messages) {
    std::size_t n = 0;
    for (const auto& line : messages) {
        n += line.rfind("RGFindFactor= ", 0) == 0 ? 1 : 0;
    }
    return n;
}

struct RunCancelCase {
    std::string name;
    int true_at;         // the call that first answers true,
    bool past_the_guide; // counted from the guide's last ask rather than from the start
    std::string message;
};

void PrintTo(const RunCancelCase& c, std::ostream* os) {
    *os << c.name;
}

class RunCancel : public ::testing::TestWithParam<RunCancelCase> {};

TEST_P(RunCancel, GuideAndSearchAnswerTheSameCallback) {
    const auto& c = GetParam();
    orv::RunInput in = rock_salt_run();
    int guide_asks = 0;
    const auto guided = orv::guide(in.guide, [&guide_asks] {
        ++guide_asks;
        return false;
    });
    ASSERT_GE(factor_lines(guided.messages), 2u);
    const int true_at = c.true_at + (c.past_the_guide ? guide_asks : 0);
    int calls = 0;
    in.solve.cancel_callback = [&calls, true_at] { return ++calls == true_at; };
    try {
        orv::run(in);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_EQ(calls, true_at);
}

INSTANTIATE_TEST_SUITE_P(
    Run, RunCancel,
    ::testing::Values(RunCancelCase{"AtTheGuidesFirstAsk", 1, false, "run cancelled"},
                      RunCancelCase{"AtTheGuidesLastAsk", 0, true, "run cancelled"},
                      RunCancelCase{"BeforeTheSearchsFirstWindow", 1, true, "solve cancelled"}),
    orv_test::ByName{});

// --- inside the long steps of a guide ---------------------------------------------------------

// Each long step asks its callback in the middle of its work, not only between pieces of it:
// answered true at the second ask, the step stops there with its message.
struct StepCancelCase {
    std::string name;
    std::function<void(const std::function<bool()>&)> run;
    int asks_at_least; // asked this often when never answered true
    std::string message;
};

void PrintTo(const StepCancelCase& c, std::ostream* os) {
    *os << c.name;
}

class GuideStepCancel : public ::testing::TestWithParam<StepCancelCase> {};

TEST_P(GuideStepCancel, StopsAtTheAskThatAnswersTrue) {
    const auto& c = GetParam();
    int asks = 0;
    try {
        c.run([&asks] {
            ++asks;
            return false;
        });
    } catch (const std::runtime_error&) {
        // The full cell ends with its own error once its draws run out.
    }
    EXPECT_GE(asks, c.asks_at_least);

    int calls = 0;
    std::string error;
    try {
        c.run([&calls] { return ++calls == 2; });
    } catch (const std::runtime_error& e) {
        error = e.what();
    }
    EXPECT_EQ(error, c.message);
    EXPECT_EQ(calls, 2);

    EXPECT_THROW(c.run([]() -> bool { throw Stop{}; }), Stop);
}

gs::AddIonsOptions add_ions_options(std::int32_t trials) {
    gs::AddIonsOptions o;
    o.n_random_seeds = trials;
    return o;
}

INSTANTIATE_TEST_SUITE_P(
    Guide, GuideStepCancel,
    ::testing::Values(
        // A zero vector grows alone: 20000 steps, one ask every kExpansionStepsPerCancelAsk.
        StepCancelCase{"ExpansionAlongAZeroVector",
                       [](const std::function<bool()>& cancel) {
                           orv::Lattice flat = orv_test::cubic_lattice(4);
                           flat.c = {0, 0, 0};
                           gs::compute_supercell_expansion(flat, 1, 20000, cancel);
                       },
                       static_cast<int>(20000 / gs::kExpansionStepsPerCancelAsk),
                       "supercell expansion cancelled"},
        StepCancelCase{"IonAdditionBeforeEveryTrial",
                       [](const std::function<bool()>& cancel) {
                           gs::compute_add_ions(orv_test::cubic_lattice(3), {},
                                                {orv::SymmetryOperation{}}, 2, add_ions_options(50),
                                                cancel);
                       },
                       50, "ion addition cancelled"},
        // Room for one point only: the one trial discards a million draws before it fails.
        StepCancelCase{"IonAdditionInsideAFullTrial",
                       [](const std::function<bool()>& cancel) {
                           gs::compute_add_ions(orv_test::cubic_lattice(0.1L), {},
                                                {orv::SymmetryOperation{}}, 2, add_ions_options(1),
                                                cancel);
                       },
                       static_cast<int>(gs::kMaxDiscardedDraws / gs::kDrawsPerCancelAsk),
                       "ion addition cancelled"},
        // One sum at a fixed factor: asked inside it as well as after it.
        StepCancelCase{"InsideTheFactorSearchsSum",
                       [](const std::function<bool()>& cancel) {
                           orv::GuideOptions options;
                           options.fixed_rg_find_factor = 2;
                           gs::optimize_rg_find_factor(orv_test::rock_salt_model(), options,
                                                       cancel);
                       },
                       2 * 8 + 1, "run cancelled"}),
    orv_test::ByName{});

} // namespace
