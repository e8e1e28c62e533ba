#pragma once

// Files for the reader tests: fixtures under tests/data and scratch files per test.

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

namespace orv_test {

inline std::string data_path(const std::string& name) {
    return (std::filesystem::path(ORV_TEST_DATA_DIR) / name).string();
}

// One folder per test and process, so that test runs side by side (two checkouts, or ctest -j)
// never share a file.
inline std::filesystem::path scratch_dir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : name) {
        if (c == '/') {
            c = '_';
        }
    }
    const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) /
                                      ("orv_readers_" + std::to_string(::getpid())) / name;
    std::filesystem::create_directories(dir);
    return dir;
}

// Written byte for byte: carriage returns and a missing final line feed stay as given.
inline std::string write_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) {
        throw std::runtime_error("test could not write " + path.string());
    }
    return path.string();
}

inline std::string write_scratch_file(const std::string& name, const std::string& text) {
    return write_file(scratch_dir() / name, text);
}

template <class F> void expect_runtime_error(F&& call, const std::string& message) {
    try {
        call();
        ADD_FAILURE() << "no error; expected \"" << message << "\"";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
}

} // namespace orv_test
