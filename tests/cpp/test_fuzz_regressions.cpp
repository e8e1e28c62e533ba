/*
 * Replays stored input files through the readers and checks that each one parses or fails with the
 * expected error. A case names a reader and a file; the reader name selects both the parse
 * function and the directory the file lies in. A second test walks those directories in the other
 * direction, so a file added without a case is reported instead of being ignored.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "readers/add_sites_monte_carlo_file.hpp"
#include "readers/guider_text.hpp"
#include "readers/poscar.hpp"
#include "readers/wyc.hpp"
#include "tests/cpp/fixtures.hpp"
#include "tests/cpp/reader_fixtures.hpp"

namespace {

// Inputs that once made a reader crash, hang or fail in an undocumented way, kept under
// tests/data/fuzz_regressions/<reader>/. Each now reads, or fails with a documented error.
const std::map<std::string, std::function<void(const std::string&)>>& readers() {
    // The lambdas drop the parsed result, since only returning or throwing matters here. The keys
    // double as directory names and must match them exactly.
    static const std::map<std::string, std::function<void(const std::string&)>> table{
        {"guider_text", [](const std::string& p) { orv::adapter::parse_guider_text_file(p); }},
        {"poscar", [](const std::string& p) { orv::adapter::parse_poscar_file(p); }},
        {"wyc", [](const std::string& p) { orv::adapter::parse_wyc_file(p); }},
        {"add_sites_monte_carlo_file",
         [](const std::string& p) { orv::adapter::parse_add_sites_monte_carlo_spec(p); }},
    };
    return table;
}

struct RegressionCase {
    std::string name;
    std::string reader;
    std::string file;
    std::string message; // empty: the file reads; else the runtime error's text (path follows)
};

// GoogleTest finds this overload by argument type and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const RegressionCase& c, std::ostream* os) {
    *os << c.name;
}

const std::vector<RegressionCase>& cases() {
    static const std::vector<RegressionCase> table{
        // Kind names, target lists and declared counts of tens of thousands of characters.
        {"guider_long_kind_name", "guider_text", "long_kind_name.guider", ""},
        {"guider_long_target_list", "guider_text", "long_target_list.guider", ""},
        {"guider_long_declared_count", "guider_text", "long_declared_count.guider", ""},
    };
    return table;
}

std::string kept_path(const RegressionCase& c) {
    return orv_test::data_path("fuzz_regressions/" + c.reader + "/" + c.file);
}

class FuzzRegression : public ::testing::TestWithParam<RegressionCase> {};

TEST_P(FuzzRegression, ReadsOrFailsAsDocumented) {
    const RegressionCase& c = GetParam();
    const std::string path = kept_path(c);
    ASSERT_TRUE(std::filesystem::exists(path)) << path;
    // A misspelt reader name makes at() throw, which fails the case instead of skipping it.
    const auto& read = readers().at(c.reader);
    if (c.message.empty()) {
        EXPECT_NO_THROW(read(path));
    } else {
        // The expected text ends with the path, so message must include whatever separates the
        // two.
        orv_test::expect_runtime_error([&] { read(path); }, c.message + path);
    }
}

INSTANTIATE_TEST_SUITE_P(Kept, FuzzRegression, ::testing::ValuesIn(cases()), orv_test::ByName{});

TEST(FuzzRegression, EveryKeptInputHasACase) {
    for (const auto& [reader, read] : readers()) {
        const std::filesystem::path dir = orv_test::data_path("fuzz_regressions/" + reader);
        // A reader may have no stored inputs, and iterating over a missing directory would throw.
        if (!std::filesystem::is_directory(dir)) {
            continue;
        }
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            const std::string file = entry.path().filename().string();
            const bool listed = std::any_of(cases().begin(), cases().end(), [&](const auto& c) {
                return c.reader == reader && c.file == file;
            });
            // EXPECT lets the walk go on, so one run reports all unlisted files.
            EXPECT_TRUE(listed) << reader << "/" << file << " has no regression case";
        }
    }
}

} // namespace
