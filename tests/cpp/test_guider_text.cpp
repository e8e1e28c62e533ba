/*
 * Feeds small guider texts to parse_guider_text_file and compares the GuiderTextIntermediate it
 * returns, or the error it raises. Most tests join a minimal valid text with a few extra lines,
 * write the result to a scratch file and parse that, since the parser takes a path. The
 * parameterised suites do the same for one table row at a time, with a struct holding the input
 * and the expected outcome. A text without a target, a site count or a recipe line is refused, so
 * any text that should parse has to carry all three.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "readers/guider_text.hpp"
#include "tests/cpp/fixtures.hpp"
#include "tests/cpp/reader_fixtures.hpp"

namespace {

using orv::Real;
using orv::adapter::GuiderTextIntermediate;
using orv::adapter::parse_guider_text_file;
using Strings = std::vector<std::string>;
using Pairs = std::vector<std::pair<std::string, Real>>;
using Fields = std::vector<std::pair<std::string, std::string>>;

// The three parts every readable file needs; the tests add or leave out one at a time.
const std::string kTarget = "Target Li 0.5\n";
// The count must not be 0, because the parser reports a zero count as a missing one; see the
// zero_sites case.
const std::string kSites = "NTargetSites 8\n";
// This text is data for the parser, so its spelling has to stay as it is. It is separate from
// kRecipes so that tests can put recipe lines of their own below it.
const std::string kRecipeHeader = "====InputFilename_Prefix_SapceGroup_Recipe_List====\n";
const std::string kRecipes = kRecipeHeader + "POSCAR P 1 (Li -> Li Na)\nSTOP\n";

// Every call writes to the same file name, so a test must not expect the text of an earlier call
// to be on disk still. Tests that need the path for an error message write the file themselves.
GuiderTextIntermediate read_text(const std::string& text) {
    return parse_guider_text_file(orv_test::write_scratch_file("guider.txt", text));
}

// The extra text follows the STOP of the recipe block, so it is read at top level and counts as
// later than the three basic parts: "NTargetSites 096" here replaces the 8. The recipe block is
// sections[0], and a block opened by the extra text becomes sections[1].
GuiderTextIntermediate read_with(const std::string& extra) {
    return read_text(kTarget + kSites + kRecipes + extra);
}

void expect_recipes(const std::vector<orv::RecipeSpec>& actual,
                    const std::vector<orv::RecipeSpec>& expected) {
    // The size check guards the indexing below. A failed ASSERT leaves only this helper, so the
    // calling test still runs its remaining checks.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(actual[i].from, expected[i].from) << "group " << i;
        EXPECT_EQ(actual[i].to, expected[i].to) << "group " << i;
    }
}

TEST(GuiderText, ReadsEveryPartOfAFullFile) {
    const GuiderTextIntermediate g = parse_guider_text_file(orv_test::data_path("guider/full.txt"));
    EXPECT_EQ(g.target_fractions, (Pairs{{"Li", 0.25L}, {"Co", 0.75L}}));
    EXPECT_EQ(g.number_fixed_at, "O");
    EXPECT_EQ(g.n_target_sites, 96);
    EXPECT_EQ(g.options.n_random_seeds, 100);
    EXPECT_EQ(g.options.shell_width, 1.5L);
    // The scalar fields and unknown lines expected below contain no WYCIdentityLength, ChopLevel
    // or TargetCPUTimeInSec line, so 0.2, and the 100 and 600 that follow, are the values that
    // stand when a file sets none.
    EXPECT_EQ(g.options.wyc_identity_length, 0.2L);
    EXPECT_EQ(g.options.abc_weights, (std::array<Real, 3>{1, 2, 3}));
    EXPECT_EQ(g.options.chop_level, 100.0L);
    EXPECT_EQ(g.options.target_cpu_time_sec, 600);
    EXPECT_TRUE(g.options.strict_no_added_sites);
    EXPECT_FALSE(g.options.skip_rg_optimization);
    // The file has "1 # a comment makes it false" for this key. The whole value is compared, so
    // the leading 1 does not switch the option on.
    EXPECT_FALSE(g.options.skip_ewald_evaluation);
    EXPECT_EQ(g.options.fixed_rg_find_factor, -1);
    EXPECT_EQ(g.ion_list, (Pairs{{"Li", 1}, {"Co", 3}, {"O", -2}}));

    ASSERT_EQ(g.recipe_lines.size(), 2u);
    const auto& first = g.recipe_lines[0];
    EXPECT_EQ(first.poscar_filename, "POSCAR_LiCoO2");
    EXPECT_EQ(first.output_prefix, "LiCoO2");
    EXPECT_EQ(first.space_group, 166);
    EXPECT_EQ(first.declared_n_recipe, 1);
    expect_recipes(first.recipes, {{"Co", {"Co", "Ni"}}});
    EXPECT_EQ(first.raw_line, "POSCAR_LiCoO2 LiCoO2 166 NRecipe=1 (Co -> Co Ni)");
    const auto& second = g.recipe_lines[1];
    EXPECT_EQ(second.poscar_filename, "POSCAR_other");
    EXPECT_EQ(second.declared_n_recipe, 2);
    expect_recipes(second.recipes, {{"Li", {"Li", "vac"}}, {"Co", {"Ni"}}});
    // The raw line has lost the two leading blanks that the same line keeps in sections[1].lines.
    // The blank after "NRecipe=" stays, and the count is still read as 2.
    EXPECT_EQ(second.raw_line, "POSCAR_other other 1 NRecipe= 2 (Li -> Li vac) (Co->Ni)");

    ASSERT_EQ(g.sections.size(), 4u);
    EXPECT_EQ(g.sections[0].header, "====IonList====");
    EXPECT_EQ(g.sections[0].lines, (Strings{"Li 1", "Co 3", "O -2"}));
    // A section stores its lines untouched, including the empty last one. That empty line adds no
    // recipe, which is why three lines here go with two recipe_lines.
    EXPECT_EQ(g.sections[1].lines,
              (Strings{"POSCAR_LiCoO2 LiCoO2 166 NRecipe=1 (Co -> Co Ni)",
                       "  POSCAR_other other 1 NRecipe= 2 (Li -> Li vac) (Co->Ni)", ""}));
    EXPECT_EQ(g.sections[2].header, "=====SH_Header_forORV");
    EXPECT_EQ(g.sh_header_for_orv, (Strings{"#!/bin/sh", "  cd $DIR"}));
    EXPECT_EQ(g.sh_header_for_vasp, (Strings{"#!/bin/bash"}));

    // Fields stand in file order. Target is stored as the whole line, key and tab included, while
    // the other keys store just the value after the key.
    EXPECT_EQ(g.scalar_fields, (Fields{{"Target", "Target\tLi 0.25 Co 0.75"},
                                       {"NumberFixedAt", "O"},
                                       {"NTargetSites", "96"},
                                       {"NRandomSeeds", "100"},
                                       {"ShellWidth", "1.5"},
                                       {"ABCWeights", "1 2 3"},
                                       {"StrictNoAddedSites", "True"},
                                       {"SkipEwaldEvaluation", "1 # a comment makes it false"},
                                       {"WhichVASP", "mpirun -np 4 vasp_std"},
                                       {"VASPMLFF(Yes1No0)", "0"}}));
    EXPECT_EQ(g.unknown_lines, (Strings{"# LiCoO2 job", "Foo bar"}));
}

TEST(GuiderText, UnopenableFileNamesThePath) {
    // The second path is a directory. On some platforms opening one for reading succeeds and only
    // the read fails, so it is a different route to the same message than an absent file.
    for (const auto& path :
         {(orv_test::scratch_dir() / "absent.txt").string(), orv_test::scratch_dir().string()}) {
        orv_test::expect_runtime_error([&] { parse_guider_text_file(path); },
                                       "Could not open guider text file: " + path);
    }
}

// The fields select the branch in the test: a non-empty error wins, then an empty expected list
// stands for the missing-target message, and otherwise the parsed pairs are compared.
struct TargetCase {
    std::string name;
    std::string target_lines;
    Pairs expected; // empty: the file has no Target line that counts
    std::string error;
};

// GoogleTest finds this by argument-dependent lookup, so it has to be in the namespace of the
// struct. Without it a failing row would be printed as raw bytes.
void PrintTo(const TargetCase& c, std::ostream* os) {
    *os << c.name;
}

class TargetLine : public ::testing::TestWithParam<TargetCase> {};

TEST_P(TargetLine, ParityAndPrefix) {
    const TargetCase& c = GetParam();
    const std::string path =
        orv_test::write_scratch_file("guider.txt", c.target_lines + kSites + kRecipes);
    if (!c.error.empty()) {
        orv_test::expect_runtime_error([&] { parse_guider_text_file(path); }, c.error);
    } else if (c.expected.empty()) {
        orv_test::expect_runtime_error([&] { parse_guider_text_file(path); },
                                       "Missing Target block in guider text file: " + path);
    } else {
        EXPECT_EQ(parse_guider_text_file(path).target_fractions, c.expected);
    }
}

// A usable line is the key plus name and number pairs, so its token count is odd and at least
// three: "Target Li 0.25" has three, while "Target Li 0.25 Co" has four and is malformed. The bare
// key is not malformed but leaves the target missing. TargetCPUTimeInSec starts with the same
// letters and must not be taken for a target.
INSTANTIATE_TEST_SUITE_P(
    Cases, TargetLine,
    ::testing::Values(
        TargetCase{"three_tokens", "Target Li 0.25\n", {{"Li", 0.25L}}, ""},
        TargetCase{"tabs", "Target\tLi\t0.25 Co\t0.75\n", {{"Li", 0.25L}, {"Co", 0.75L}}, ""},
        TargetCase{"four_tokens", "Target Li 0.25 Co\n", {}, "Malformed Target line"},
        TargetCase{"two_tokens", "Target Li\n", {}, "Malformed Target line"},
        TargetCase{"later_line_replaces", "Target Li 0.25 Na 0.75\nTarget Co 1\n", {{"Co", 1}}, ""},
        TargetCase{"cpu_time_key_is_no_target", "TargetCPUTimeInSec 60\n", {}, ""},
        TargetCase{"bare_word", "Target\n", {}, ""}),
    orv_test::ByName{});

TEST(GuiderText, TargetLinesAndTheCpuTimeKeyAreRecordedAsTheyStand) {
    const GuiderTextIntermediate g =
        read_text("  Target Li 0.25 Na 0.75  \nTargetCPUTimeInSec 60 s\nTarget Co 1\nTarget\n" +
                  kSites + kRecipes);
    // The number is read from the front of "60 s" and the rest is ignored, yet the recorded field
    // below keeps the full text.
    EXPECT_EQ(g.options.target_cpu_time_sec, 60);
    EXPECT_EQ(g.unknown_lines, (Strings{"Target"}));
    // Both Target lines are listed although the second replaces the first in target_fractions:
    // this list records what the file said, not the values that won.
    EXPECT_EQ(g.scalar_fields, (Fields{{"Target", "Target Li 0.25 Na 0.75"},
                                       {"TargetCPUTimeInSec", "60 s"},
                                       {"Target", "Target Co 1"},
                                       {"NTargetSites", "8"}}));
}

TEST(GuiderText, NTargetSitesAndNumberFixedAtTakeTheLastToken) {
    const GuiderTextIntermediate g =
        read_text(kTarget + "NTargetSites 12 -4\nNumberFixedAt Co Ni\n" + kRecipes);
    // The negative count gets through, so the final check on this field refuses 0 but not values
    // below it.
    EXPECT_EQ(g.n_target_sites, -4);
    EXPECT_EQ(g.number_fixed_at, "Ni");
    // With nothing after the key, the last token of the line is the key itself.
    EXPECT_EQ(read_with("NumberFixedAt\n").number_fixed_at, "NumberFixedAt");
    // The recorded text is "96" and not "096", so this field is written from the converted number.
    // back() finds it because the extra line comes last.
    EXPECT_EQ(read_with("NTargetSites 096\n").scalar_fields.back(),
              (std::pair<std::string, std::string>{"NTargetSites", "96"}));
}

TEST(GuiderText, NumbersThatDoNotConvertRaiseTheStandardErrors) {
    // The last token is "sites", so a trailing comment breaks the conversion. On the next line the
    // last token is the key, with the same result.
    EXPECT_THROW(read_with("NTargetSites 96 # sites\n"), std::invalid_argument);
    EXPECT_THROW(read_with("NTargetSites\n"), std::invalid_argument);
    // 99999999999 is all digits but larger than 2147483647, the 32-bit maximum, hence out_of_range
    // and not invalid_argument.
    EXPECT_THROW(read_with("NTargetSites 99999999999\n"), std::out_of_range);
    // Three tokens pass the parity check, so the failure comes from converting "half".
    EXPECT_THROW(read_with("Target Li half\n"), std::invalid_argument);
    EXPECT_THROW(read_with("====IonList====\nLi one\nSTOP\n"), std::invalid_argument);
    EXPECT_THROW(read_with("ShellWidth wide\n"), std::invalid_argument);
}

TEST(GuiderText, OptionErrorsComeAfterTheWalkAndBeforeTheFinalChecks) {
    // The bad option stands first in the text, yet the Target line is what gets reported: options
    // are converted only after all lines have been walked.
    orv_test::expect_runtime_error([] { read_text("NRandomSeeds many\nTarget Li\n"); },
                                   "Malformed Target line");
    // This text also lacks target, sites and recipes. The conversion error still comes out, so
    // options are converted before those parts are checked.
    EXPECT_THROW(read_text("NRandomSeeds many\n"), std::invalid_argument);
}

struct BooleanCase {
    std::string name;
    std::string value;
    bool expected;
};

void PrintTo(const BooleanCase& c, std::ostream* os) {
    *os << c.name;
}

class BooleanValue : public ::testing::TestWithParam<BooleanCase> {};

TEST_P(BooleanValue, OnlyTheWholeValueOneOrTrueCounts) {
    const BooleanCase& c = GetParam();
    // All three switches get the same value in one file, which holds them to one common rule.
    const GuiderTextIntermediate g =
        read_with("StrictNoAddedSites " + c.value + "\nSkipRGOptimization " + c.value +
                  "\nSkipEwaldEvaluation " + c.value + "\n");
    EXPECT_EQ(g.options.strict_no_added_sites, c.expected);
    EXPECT_EQ(g.options.skip_rg_optimization, c.expected);
    EXPECT_EQ(g.options.skip_ewald_evaluation, c.expected);
}

// Values are compared as text after the outer blanks are cut: "  True\t" counts, but "01" does
// not, although it equals 1 as a number. Of the mixed spellings only True, true and TRUE are
// accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, BooleanValue,
    ::testing::Values(BooleanCase{"one", "1", true}, BooleanCase{"True", "True", true},
                      BooleanCase{"true", "true", true}, BooleanCase{"TRUE", "TRUE", true},
                      BooleanCase{"blanks_around", "  True\t", true},
                      BooleanCase{"zero", "0", false}, BooleanCase{"yes", "yes", false},
                      BooleanCase{"tRuE", "tRuE", false},
                      BooleanCase{"one_with_comment", "1 # on", false},
                      BooleanCase{"leading_zero", "01", false}, BooleanCase{"empty", "", false}),
    orv_test::ByName{});

TEST(GuiderText, LaterOptionLinesWin) {
    const GuiderTextIntermediate g =
        read_with("StrictNoAddedSites 1\nStrictNoAddedSites 0\nShellWidth 1.5\nShellWidth 2.5\n"
                  "ABCWeights 1 2 3\nABCWeights 4 5\nChopLevel 50\nWYCIdentityLength 0.125\n");
    EXPECT_FALSE(g.options.strict_no_added_sites);
    EXPECT_EQ(g.options.shell_width, 2.5L);
    // Two numbers are not a weight triple: the earlier triple stays.
    EXPECT_EQ(g.options.abc_weights, (std::array<Real, 3>{1, 2, 3}));
    // 50 and 0.125 differ from the 100 and 0.2 that apply without these lines, so a key that was
    // ignored would fail here.
    EXPECT_EQ(g.options.chop_level, 50.0L);
    EXPECT_EQ(g.options.wyc_identity_length, 0.125L);
}

TEST(GuiderText, AbcWeightsWithTwoNumbersKeepTheDefaults) {
    EXPECT_EQ(read_with("ABCWeights 4 5\n").options.abc_weights,
              (std::array<Real, 3>{2.0L, 2.0L, 1.0L}));
}

TEST(GuiderText, KeyLines) {
    const GuiderTextIntermediate g =
        read_with("WhichORV  /opt/orv bin  \nwhichorv x\nFoo bar\n\v\f\nNRecipe 3\n");
    // The blanks around the value are cut and the one inside it stays. As this is still the last
    // field, none of the lines after WhichORV was recorded as a scalar.
    EXPECT_EQ(g.scalar_fields.back(),
              (std::pair<std::string, std::string>{"WhichORV", "/opt/orv bin"}));
    // Keys are case-sensitive; a line of vertical tabs and form feeds has no key and is dropped.
    EXPECT_EQ(g.unknown_lines, (Strings{"whichorv x", "Foo bar", "NRecipe 3"}));
}

struct BlockCase {
    std::string name;
    std::string body; // after the header line
    Strings expected_lines;
    Strings expected_unknown;
};

void PrintTo(const BlockCase& c, std::ostream* os) {
    *os << c.name;
}

class Block : public ::testing::TestWithParam<BlockCase> {};

TEST_P(Block, RunsUpToTheFirstStopLine) {
    const BlockCase& c = GetParam();
    // No STOP is added here; each body supplies its own or runs to the end of the file.
    const GuiderTextIntermediate g = read_with("====Notes====\n" + c.body);
    ASSERT_EQ(g.sections.size(), 2u);
    EXPECT_EQ(g.sections[1].header, "====Notes====");
    EXPECT_EQ(g.sections[1].lines, c.expected_lines);
    EXPECT_EQ(g.unknown_lines, c.expected_unknown);
}

// STOP is recognised with blanks around it, but stored lines keep theirs, as " a " shows. "stop"
// and "STOPPED" are plain text. Without a STOP the block takes everything to the end, including a
// line that would be a key at top level and a last line with no newline.
INSTANTIATE_TEST_SUITE_P(
    Cases, Block,
    ::testing::Values(BlockCase{"stop_with_blanks", " a \n \tSTOP \nafter\n", {" a "}, {"after"}},
                      BlockCase{"lower_case_stop",
                                "a\nstop\nSTOPPED\nSTOP\nafter\n",
                                {"a", "stop", "STOPPED"},
                                {"after"}},
                      BlockCase{"no_stop_takes_the_rest",
                                "a\n\nWhichVASP v\nb",
                                {"a", "", "WhichVASP v", "b"},
                                {}},
                      BlockCase{"empty_block", "STOP\nafter\n", {}, {"after"}}),
    orv_test::ByName{});

TEST(GuiderText, BlockHeadersAreExact) {
    const GuiderTextIntermediate g = read_with("====IonList====\nLi 1\nO\nO -2 extra\nSTOP\n"
                                               "====IonList==== old\nNa 1\nSTOP\n"
                                               "=====SH_Header_forORV\nfirst\nSTOP\n"
                                               "=====SH_Header_forORV_job\nsecond\nSTOP\n"
                                               "====SH_Header_forVASP\nfour equals signs\nSTOP\n"
                                               "# a comment\n");
    // The one-token line is skipped; the header with a suffix is an ordinary block.
    EXPECT_EQ(g.ion_list, (Pairs{{"Li", 1}, {"O", -2}}));
    // "second" stands under the header ending in _job, so this header is accepted with a suffix,
    // and the later block replaces the earlier one.
    EXPECT_EQ(g.sh_header_for_orv, (Strings{"second"}));
    // The VASP header here has four equals signs, one fewer than the ORV headers above, so its
    // block is kept as a section but not as a shell header.
    EXPECT_TRUE(g.sh_header_for_vasp.empty());
    // One recipe block from read_with plus the five blocks above.
    EXPECT_EQ(g.sections.size(), 6u);
    EXPECT_EQ(g.unknown_lines, (Strings{"# a comment"}));
}

TEST(GuiderText, LaterIonListReplacesAndRecipeBlocksAppend) {
    const GuiderTextIntermediate g =
        read_with("====IonList====\nLi 1\nSTOP\n====IonList====\nNa 1\nSTOP\n" + kRecipes);
    EXPECT_EQ(g.ion_list, (Pairs{{"Na", 1}}));
    // One recipe from read_with and one from the second block, whereas the second ion list pushed
    // out the first.
    EXPECT_EQ(g.recipe_lines.size(), 2u);
}

TEST(GuiderText, CommentInsideIonListIsAnIonLine) {
    // The "#" is taken as the ion name and "Li" as its number, which does not convert.
    EXPECT_THROW(read_with("====IonList====\n# Li 1\nSTOP\n"), std::invalid_argument);
}

struct RecipeCase {
    std::string name;
    std::string line;
    std::vector<orv::RecipeSpec> expected;
    // Zero is also what the parser gives for a line without "NRecipe=", so rows without a declared
    // count leave this out.
    std::int32_t declared = 0;
};

void PrintTo(const RecipeCase& c, std::ostream* os) {
    *os << c.name;
}

class RecipeLine : public ::testing::TestWithParam<RecipeCase> {};

TEST_P(RecipeLine, GroupsAndDeclaredCount) {
    const RecipeCase& c = GetParam();
    // The line has neither a newline nor a STOP after it, so the block is closed by the end of the
    // file.
    const GuiderTextIntermediate g = read_text(kTarget + kSites + kRecipeHeader + c.line);
    ASSERT_EQ(g.recipe_lines.size(), 1u);
    const auto& r = g.recipe_lines[0];
    EXPECT_EQ(r.poscar_filename, "P.vasp");
    EXPECT_EQ(r.output_prefix, "out");
    EXPECT_EQ(r.space_group, 12);
    expect_recipes(r.recipes, c.expected);
    EXPECT_EQ(r.declared_n_recipe, c.declared);
}

// Each line must begin with the same file name, prefix and space group, as the test compares them
// with fixed values. The declared count is not held against the groups found: one row declares 2
// and has none. A group with a charged name such as "O2-" or "Na+" is skipped without an error,
// and "12sg" is read as 12.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecipeLine,
    ::testing::Values(
        RecipeCase{"blanks_around_arrow", "P.vasp out 12 (O -> O F)", {{"O", {"O", "F"}}}},
        RecipeCase{
            "no_blanks_around_arrow", "P.vasp out 12 NRecipe=1 (O->O F)", {{"O", {"O", "F"}}}, 1},
        RecipeCase{"declared_count_without_group", "P.vasp out 12 NRecipe= 2", {}, 2},
        RecipeCase{"two_groups",
                   " P.vasp out 12 (O -> O F)(  Li->Li vac  ) \t",
                   {{"O", {"O", "F"}}, {"Li", {"Li", "vac"}}}},
        RecipeCase{"charged_names_do_not_match",
                   "P.vasp out 12 (O2- -> F) (Li -> Na+) (Co -> Ni)",
                   {{"Co", {"Ni"}}}},
        RecipeCase{"unit_after_space_group", "P.vasp out 12sg (O -> F)", {{"O", {"F"}}}}),
    orv_test::ByName{});

TEST(GuiderText, RecipeLineErrors) {
    const std::string head = kTarget + kSites + kRecipeHeader;
    // Four tokens, although the last holds a group.
    orv_test::expect_runtime_error([&] { read_text(head + "P.vasp out 12 (O->F)\n"); },
                                   "Malformed guider recipe line");
    EXPECT_THROW(read_text(head + "P.vasp out sg (O -> F)\n"), std::invalid_argument);
    // The trailing "x" is the fifth token. It gets the line past the token count check, so that
    // the conversion of the oversized count is reached.
    EXPECT_THROW(read_text(head + "P.vasp out 1 NRecipe=99999999999 x\n"), std::out_of_range);
}

struct FinalCheckCase {
    std::string name;
    std::string text;
    std::string message; // the path follows
};

void PrintTo(const FinalCheckCase& c, std::ostream* os) {
    *os << c.name;
}

class FinalCheck : public ::testing::TestWithParam<FinalCheckCase> {};

TEST_P(FinalCheck, MessageNamesThePath) {
    const std::string path = orv_test::write_scratch_file("guider.txt", GetParam().text);
    orv_test::expect_runtime_error([&] { parse_guider_text_file(path); },
                                   GetParam().message + path);
}

const std::string kNoTarget = "Missing Target block in guider text file: ";
const std::string kNoSites = "Missing NTargetSites in guider text file: ";
const std::string kNoRecipes = "Missing InputFilename/Recipe block in guider text file: ";

// The checks run in the order target, sites, recipes, and the first gap is reported: an empty file
// lacks all three but names the target. In the last row the recipe header falls inside the open
// Notes block and becomes one of its lines, so no recipe is read.
INSTANTIATE_TEST_SUITE_P(
    Cases, FinalCheck,
    ::testing::Values(
        FinalCheckCase{"empty_file", "", kNoTarget},
        FinalCheckCase{"nothing_known", "Foo 1\n", kNoTarget},
        FinalCheckCase{"only_target", kTarget, kNoSites},
        FinalCheckCase{"no_sites_line", kTarget + kRecipes, kNoSites},
        FinalCheckCase{"zero_sites", kTarget + "NTargetSites 0\n" + kRecipes, kNoSites},
        FinalCheckCase{"no_recipe_block", kTarget + kSites, kNoRecipes},
        FinalCheckCase{"blank_recipe_block", kTarget + kSites + kRecipeHeader + " \n\t\nSTOP\n",
                       kNoRecipes},
        FinalCheckCase{"recipes_inside_an_earlier_block",
                       kTarget + kSites + "====Notes====\n" + kRecipes, kNoRecipes}),
    orv_test::ByName{});

TEST(GuiderText, WindowsLineEnds) {
    const GuiderTextIntermediate g =
        read_text("Target Li 0.5\r\nNTargetSites 8\r\nWhichVASP vasp_std\r\n"
                  "====IonList====\r\nLi 1\r\nSTOP\r\n"
                  "====InputFilename_Prefix_SapceGroup_Recipe_List====\r\n"
                  "POSCAR P 1 (Li -> Li Na)\r\nSTOP\r\n");
    EXPECT_EQ(g.target_fractions, (Pairs{{"Li", 0.5L}}));
    EXPECT_EQ(g.scalar_fields.back(),
              (std::pair<std::string, std::string>{"WhichVASP", "vasp_std"}));
    // Lines stored in a section keep the carriage return. Headers, STOP, scalar values and
    // raw_line come out without it, and "1\r" still converts to 1.
    EXPECT_EQ(g.sections[0].lines, (Strings{"Li 1\r"}));
    EXPECT_EQ(g.ion_list, (Pairs{{"Li", 1}}));
    EXPECT_EQ(g.recipe_lines[0].raw_line, "POSCAR P 1 (Li -> Li Na)");
    expect_recipes(g.recipe_lines[0].recipes, {{"Li", {"Li", "Na"}}});
}

} // namespace
