/*
 * Checks how the add-sites parser reads a solver text file, by writing short texts to a scratch
 * file and parsing them. Three parameterized suites split the outcomes: a filled record, a runtime
 * error whose message ends with the path, and a standard conversion error that is let through.
 * Many texts share one block of scalar keys, and the expected records come from a helper holding
 * the same values, so the two must change together. A separate test covers paths that cannot be
 * opened.
 */
#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "readers/add_sites_monte_carlo_file.hpp"
#include "tests/cpp/fixtures.hpp"
#include "tests/cpp/reader_fixtures.hpp"

namespace {

using orv::Real;
using orv::adapter::AddSitesMonteCarloSpecFile;
using orv::adapter::parse_add_sites_monte_carlo_spec;
using orv::solve_steps::AddedKind;
using orv::solve_steps::AddSitesMonteCarloSpec;
using orv::solve_steps::NeighborKind;

// The four scalar keys, each once; an added kind line only counts after all of them.
const std::string kScalars = "AddMeshes 0.5 0.25 1\n"
                             "MinDistanceBetweenAddedSites 1.5\n"
                             "NMonteCarlo -20\n"
                             "MonteCarloMonitorIndex 3\n";

// Matches the line "Li 2 1 O -1 1.5 2.5": three tokens for the kind itself, then four for its one
// neighbor rule.
const AddedKind kLi{"Li", 2, 1, {{"O", -1, 1.5L, 2.5L}}};
const AddedKind kH{"H", 1, 1, {}};

// The defaults repeat the numbers in kScalars, so a case passes meshes only when its text ends
// with others, as the repeated AddMeshes line does with 0.125 0.125 0.5.
AddSitesMonteCarloSpec spec_with(std::vector<AddedKind> kinds,
                                 std::array<Real, 3> meshes = {0.5L, 0.25L, 1}) {
    AddSitesMonteCarloSpec spec;
    spec.add_meshes = meshes;
    spec.min_distance_between_added_sites = 1.5L;
    spec.n_monte_carlo = -20;
    spec.monte_carlo_monitor_index = 3;
    spec.added_kinds = std::move(kinds);
    return spec;
}

// Returns the path, which the error cases need again as the end of the expected message.
std::string write_spec(const std::string& text) {
    return orv_test::write_scratch_file("solver.txt", text);
}

// Must return void, since ASSERT_EQ leaves the function with a plain return. The size checks are
// fatal because the loops index both vectors by the expected size.
void expect_same_kinds(const std::vector<AddedKind>& actual,
                       const std::vector<AddedKind>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(actual[i].kind, expected[i].kind) << "kind " << i;
        EXPECT_EQ(actual[i].n_added, expected[i].n_added) << "kind " << i;
        EXPECT_EQ(actual[i].oxidation, expected[i].oxidation) << "kind " << i;
        const auto& rules = actual[i].neighbor_kinds;
        const auto& want = expected[i].neighbor_kinds;
        // A mismatch here ends the whole helper, so later kinds go uncompared.
        ASSERT_EQ(rules.size(), want.size()) << "kind " << i;
        for (std::size_t r = 0; r < want.size(); ++r) {
            EXPECT_EQ(rules[r].kind, want[r].kind) << "kind " << i << " rule " << r;
            EXPECT_EQ(rules[r].doxidation, want[r].doxidation) << "kind " << i << " rule " << r;
            EXPECT_EQ(rules[r].dist_min, want[r].dist_min) << "kind " << i << " rule " << r;
            EXPECT_EQ(rules[r].dist_max, want[r].dist_max) << "kind " << i << " rule " << r;
        }
    }
}

struct ReadCase {
    std::string name;
    std::string text;
    bool present;
    // The count the file declares, not the number of kinds read: "NAddKind -1" is kept as -1 with
    // an empty kind list.
    std::int32_t n_add_kind;
    AddSitesMonteCarloSpec spec;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the name in place of the
// raw bytes, so it must stay in the namespace of ReadCase.
void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.name;
}

class AddSitesFileReads : public ::testing::TestWithParam<ReadCase> {};

TEST_P(AddSitesFileReads, FillsTheRecord) {
    const ReadCase& c = GetParam();
    const AddSitesMonteCarloSpecFile f = parse_add_sites_monte_carlo_spec(write_spec(c.text));
    EXPECT_EQ(f.present, c.present);
    EXPECT_EQ(f.n_add_kind, c.n_add_kind);
    // Exact comparison works for the reals because the fractions in the texts, such as 0.25 and
    // 1.5, have exact binary forms; a value like 0.1 would also need its literal rounded to the
    // same type.
    EXPECT_EQ(f.spec.add_meshes, c.spec.add_meshes);
    EXPECT_EQ(f.spec.min_distance_between_added_sites, c.spec.min_distance_between_added_sites);
    EXPECT_EQ(f.spec.n_monte_carlo, c.spec.n_monte_carlo);
    EXPECT_EQ(f.spec.monte_carlo_monitor_index, c.spec.monte_carlo_monitor_index);
    expect_same_kinds(f.spec.added_kinds, c.spec.added_kinds);
}

// Several texts hide a line that would fail if it were read. "K 1" is too short for a kind but
// comes before the fourth scalar key, and "Na x 1 O" comes after the second of two declared kinds,
// where reading has ended. A scalar key between two kinds is still read and overwrites the earlier
// value. Numbers are taken by their leading part: "0.5A" gives 0.5, "-20.9" gives -20 and "1.0eV"
// gives 1.
INSTANTIATE_TEST_SUITE_P(
    Files, AddSitesFileReads,
    ::testing::Values(
        // Without an NAddKind line nothing is read, not even malformed lines.
        ReadCase{"no_naddkind_line", kScalars + "AddMeshes 1\nLi 2 1 O -1 1.5 2.5\n", false, 0, {}},
        ReadCase{"declared_zero", "NAddKind 0\n" + kScalars + "Li 2 1\n", true, 0, {}},
        ReadCase{"declared_negative", "NAddKind -1\nAddMeshes\n", true, -1, {}},
        ReadCase{"equals_sign_takes_the_last_token",
                 "NAddKind = 2\n" + kScalars + "Li 2 1 O -1 1.5 2.5\nH 1 1\n", true, 2,
                 spec_with({kLi, kH})},
        ReadCase{"prefix_match_and_lines_before_ignored",
                 "AddMeshes 1\nNAddKind=1 x 1\n" + kScalars + "H 1 1\n", true, 1, spec_with({kH})},
        ReadCase{"kind_lines_before_the_fourth_key_ignored",
                 "NAddKind 1\nAddMeshes 0.5 0.25 1\nMinDistanceBetweenAddedSites 1.5\n"
                 "Na 9 9\nNMonteCarlo -20\nK 1\nMonteCarloMonitorIndex 3\nH 1 1\n",
                 true, 1, spec_with({kH})},
        ReadCase{"three_and_seven_tokens",
                 "NAddKind 2\n" + kScalars + "H 1 1\nLi 2 1 O -1 1.5 2.5\n", true, 2,
                 spec_with({kH, kLi})},
        ReadCase{"eleven_tokens_two_rules",
                 "NAddKind 1\n" + kScalars + "Li 2 1 O -1 1.5 2.5 F 0.5 0 20000\n", true, 1,
                 spec_with({{"Li", 2, 1, {{"O", -1, 1.5L, 2.5L}, {"F", 0.5L, 0, 20000}}}})},
        ReadCase{"third_kind_of_two_never_read",
                 "NAddKind 2\n" + kScalars +
                     "H 1 1\nLi 2 1 O -1 1.5 2.5\nNa x 1 O\n"
                     "AddMeshes\n",
                 true, 2, spec_with({kH, kLi})},
        ReadCase{"comment_lines_skipped_hash_tokens_kept",
                 "# NAddKind 5\n\nNAddKind 2\n# AddMeshes\n" + kScalars +
                     "H 1 1\n   # Li 2 1\n\t\nLi 2 1 # -1 1.5 2.5\n",
                 true, 2, spec_with({kH, {"Li", 2, 1, {{"#", -1, 1.5L, 2.5L}}}})},
        ReadCase{"scalar_key_repeated_after_a_kind",
                 "NAddKind 2\n" + kScalars +
                     "H 1 1\nAddMeshes 0.125 0.125 0.5 extra\n"
                     "NMonteCarlo -20\nLi 2 1 O -1 1.5 2.5\n",
                 true, 2, spec_with({kH, kLi}, {0.125L, 0.125L, 0.5L})},
        ReadCase{"numeric_prefix_and_carriage_returns",
                 "NAddKind 1\r\nAddMeshes 0.5A 0.25 1\r\nMinDistanceBetweenAddedSites 1.5\r\n"
                 "NMonteCarlo -20.9\r\nMonteCarloMonitorIndex 3\r\nH 1 1.0eV\r\n",
                 true, 1, spec_with({kH})}),
    orv_test::ByName{});

struct ErrorCase {
    std::string name;
    std::string text;
    std::string message; // the path follows
};

void PrintTo(const ErrorCase& c, std::ostream* os) {
    *os << c.name;
}

class AddSitesFileErrors : public ::testing::TestWithParam<ErrorCase> {};

// The path is known only once the file is written, so the full message is put together here and
// not in the case table.
TEST_P(AddSitesFileErrors, MessageEndsWithThePath) {
    const std::string path = write_spec(GetParam().text);
    orv_test::expect_runtime_error([&] { parse_add_sites_monte_carlo_spec(path); },
                                   GetParam().message + path);
}

// A kind line holds 3 tokens plus 4 per rule, so 3, 7 and 11 fit, while "Li 2 1 O -1" leaves a
// payload of 2 and fails. In a_key_missing the distance key is absent, so "H 1 1" does not count
// and the missing scalars are reported, not the kind count. In too_few_kinds the commented line
// adds nothing, leaving 1 kind against 2 declared.
INSTANTIATE_TEST_SUITE_P(
    Cases, AddSitesFileErrors,
    ::testing::Values(
        ErrorCase{"naddkind_alone", "NAddKind\n" + kScalars, "Malformed NAddKind line in "},
        ErrorCase{"add_meshes", "NAddKind 1\nAddMeshes 0.5 0.5\n", "Malformed AddMeshes line in "},
        ErrorCase{"min_distance", "NAddKind 1\nMinDistanceBetweenAddedSites\n",
                  "Malformed MinDistanceBetweenAddedSites line in "},
        ErrorCase{"n_monte_carlo", "NAddKind 1\nNMonteCarlo\n", "Malformed NMonteCarlo line in "},
        ErrorCase{"monitor_index", "NAddKind 2\n" + kScalars + "H 1 1\nMonteCarloMonitorIndex\n",
                  "Malformed MonteCarloMonitorIndex line in "},
        ErrorCase{"added_kind_two_tokens", "NAddKind 1\n" + kScalars + "H 1\n",
                  "Malformed ADDEDKIND line in "},
        ErrorCase{"five_tokens", "NAddKind 1\n" + kScalars + "Li 2 1 O -1\n",
                  "Malformed NEIGHBORKIND payload in "},
        // The rule values are only converted once the length is right.
        ErrorCase{"payload_checked_before_rule_values", "NAddKind 1\n" + kScalars + "Li 2 1 O x\n",
                  "Malformed NEIGHBORKIND payload in "},
        ErrorCase{"nothing_after_naddkind", "NAddKind 1",
                  "Missing add-sites Monte Carlo scalar "
                  "fields in "},
        ErrorCase{"a_key_missing",
                  "NAddKind 1\nAddMeshes 1 1 1\nNMonteCarlo 1\n"
                  "MonteCarloMonitorIndex 0\nH 1 1\n",
                  "Missing add-sites Monte Carlo scalar fields in "},
        ErrorCase{"too_few_kinds", "NAddKind 2\n" + kScalars + "H 1 1\n# Li 2 1\n",
                  "ADDEDKIND count does not match NAddKind in "}),
    orv_test::ByName{});

TEST(AddSitesFile, UnopenableFileNamesThePath) {
    // The second path is a directory, which some standard libraries let a file stream open without
    // an error, so it must be tested apart from the absent file.
    for (const auto& path :
         {(orv_test::scratch_dir() / "absent.txt").string(), orv_test::scratch_dir().string()}) {
        orv_test::expect_runtime_error([&] { parse_add_sites_monte_carlo_spec(path); },
                                       "Could not open solver text file: " + path);
    }
}

// Kept apart from ErrorCase because both exception types derive from std::logic_error, not
// std::runtime_error, and the table expects no path in their text.
struct ConversionCase {
    std::string name;
    std::string text;
    bool out_of_range; // otherwise invalid argument
};

void PrintTo(const ConversionCase& c, std::ostream* os) {
    *os << c.name;
}

class AddSitesFileConversions : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(AddSitesFileConversions, StandardErrorPassesThrough) {
    const std::string path = write_spec(GetParam().text);
    // EXPECT_THROW takes its type at compile time, and neither exception derives from the other,
    // so each needs its own branch.
    if (GetParam().out_of_range) {
        EXPECT_THROW(parse_add_sites_monte_carlo_spec(path), std::out_of_range);
    } else {
        EXPECT_THROW(parse_add_sites_monte_carlo_spec(path), std::invalid_argument);
    }
}

// 99999999999 exceeds the int32 limit of 2147483647, and 1e99999 exceeds the 80-bit maximum of
// about 1.19e4932. "Li x 1 O" is wrong twice, in its count and in its payload of one token, so the
// exception type shows which check runs first. "Li 2 1 O -1 near 2.5" has the right 7 tokens, so
// it gets as far as converting "near".
INSTANTIATE_TEST_SUITE_P(
    Cases, AddSitesFileConversions,
    ::testing::Values(
        ConversionCase{"count_not_a_number", "NAddKind two\n", false},
        ConversionCase{"count_beyond_int32", "NAddKind 99999999999\n", true},
        ConversionCase{"mesh_not_a_number", "NAddKind 1\nAddMeshes 0.5 half 1\n", false},
        ConversionCase{"trials_not_a_number", "NAddKind 1\nNMonteCarlo many\n", false},
        ConversionCase{"distance_beyond_float80",
                       "NAddKind 1\nMinDistanceBetweenAddedSites "
                       "1e99999\n",
                       true},
        // The kind's own numbers come before the payload length check.
        ConversionCase{"n_added_before_payload", "NAddKind 1\n" + kScalars + "Li x 1 O\n", false},
        ConversionCase{"rule_value", "NAddKind 1\n" + kScalars + "Li 2 1 O -1 near 2.5\n", false}),
    orv_test::ByName{});

} // namespace
