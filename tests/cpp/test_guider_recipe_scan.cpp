#include <gtest/gtest.h>

#include <cstddef>
#include <locale>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "readers/guider_text.hpp"
#include "readers/text.hpp"
#include "tests/cpp/reader_fixtures.hpp"

namespace {

using orv::adapter::GuiderTextIntermediate;
using orv::adapter::parse_guider_text_file;

const std::string kHead = "Target Li 0.5\nNTargetSites 8\n"
                          "====InputFilename_Prefix_SapceGroup_Recipe_List====\n";

std::regex classic(const char* pattern) {
    std::regex re;
    re.imbue(std::locale::classic());
    re.assign(pattern, std::regex::ECMAScript);
    return re;
}

// The two patterns that define a recipe line's groups and declared count; short lines only,
// since std::regex recurses once per character.
struct Reference {
    std::vector<orv::RecipeSpec> groups;
    std::optional<std::string> declared;
};

Reference reference(const std::string& line) {
    static const std::regex group =
        classic(R"re(\(\s*([A-Za-z0-9_]+)\s*->\s*([A-Za-z0-9_\s]+?)\s*\))re");
    static const std::regex declared = classic(R"re(NRecipe=\s*([0-9]+))re");
    Reference r;
    for (auto it = std::sregex_iterator(line.begin(), line.end(), group);
         it != std::sregex_iterator(); ++it) {
        r.groups.push_back({(*it)[1].str(), orv::adapter::split_whitespace((*it)[2].str())});
    }
    std::smatch m;
    if (std::regex_search(line, m, declared)) {
        r.declared = m[1].str();
    }
    return r;
}

// Random lines made of group-like runs, so that near misses (no name, no arrow, no targets, no
// closing parenthesis, a character outside the classes) are common.
std::string random_tail(std::mt19937& gen) {
    using Choices = std::vector<std::string>;
    static const std::vector<Choices> parts{
        {"", " ", "NRecipe=", "NRecipe= 4", "NRecipe=\t12", "NRecipe=x", "#", ")", "->"},
        {"(", "(", "", "(("},
        {"", " ", "\t ", "\v", "\r"},
        {"", "Na", "O_2", "Li+", "\xc3\xa9", "7"},
        {"", " ", "\f"},
        {"->", "->", "-", ">", "- >", ""},
        {"", " ", "  ", "\t"},
        {"", "Na", "Na Mg", "O  F", "vac\t", "x-y", "\f", "(Li->K)"},
        {"", " ", "\v "},
        {")", ")", "", "))", "]"}};
    std::uniform_int_distribution<std::size_t> runs(0, 4);
    std::string tail;
    for (std::size_t n = runs(gen); n > 0; --n) {
        for (const Choices& choices : parts) {
            tail += choices[std::uniform_int_distribution<std::size_t>(0, choices.size() - 1)(gen)];
        }
    }
    return tail;
}

TEST(GuiderRecipeScan, AgreesWithThePatternsOnRandomLines) {
    std::mt19937 gen(20240611);
    std::vector<std::string> lines;
    std::string text = kHead;
    while (lines.size() < 4000) {
        // Five plain tokens first, so that every line is a recipe line; the rest is random.
        const std::string line = "P out 1 x x " + random_tail(gen);
        const std::string trimmed = orv::adapter::trim_whitespace(line);
        const Reference r = reference(trimmed);
        if (r.declared && r.declared->size() > 9) {
            continue; // beyond int32: the whole file would fail
        }
        lines.push_back(trimmed);
        text += line + "\n";
    }
    const GuiderTextIntermediate g =
        parse_guider_text_file(orv_test::write_scratch_file("guider.txt", text + "STOP\n"));
    ASSERT_EQ(g.recipe_lines.size(), lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto& read = g.recipe_lines[i];
        const Reference r = reference(lines[i]);
        ASSERT_EQ(read.raw_line, lines[i]);
        ASSERT_EQ(read.recipes.size(), r.groups.size()) << lines[i];
        for (std::size_t k = 0; k < r.groups.size(); ++k) {
            EXPECT_EQ(read.recipes[k].from, r.groups[k].from) << lines[i];
            EXPECT_EQ(read.recipes[k].to, r.groups[k].to) << lines[i];
        }
        EXPECT_EQ(read.declared_n_recipe, r.declared ? std::stoi(*r.declared) : 0) << lines[i];
    }
}

// Lines far longer than any real job, where a recursive matcher runs out of stack.
TEST(GuiderRecipeScan, VeryLongGroupsAndCounts) {
    const std::string name(200000, 'A');
    const std::string targets = " B" + std::string(200000, ' ') + "C ";
    const std::string line = "P out 1 x x NRecipe=" + std::string(200000, '0') + "3 (" + name +
                             " ->" + targets + ") (" + name + "->";
    const GuiderTextIntermediate g = parse_guider_text_file(
        orv_test::write_scratch_file("guider.txt", kHead + line + "\nSTOP\n"));
    ASSERT_EQ(g.recipe_lines.size(), 1u);
    const auto& r = g.recipe_lines[0];
    EXPECT_EQ(r.declared_n_recipe, 3);
    ASSERT_EQ(r.recipes.size(), 1u);
    EXPECT_EQ(r.recipes[0].from, name);
    EXPECT_EQ(r.recipes[0].to, (std::vector<std::string>{"B", "C"}));
}

} // namespace
