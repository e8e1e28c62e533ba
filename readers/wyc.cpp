#include "readers/wyc.hpp"

#include <fstream>
#include <locale>
#include <stdexcept>

namespace orv::adapter {

namespace {

std::runtime_error open_failure(const std::string& path) {
    return std::runtime_error("Could not open wyc file: " + path);
}
std::runtime_error malformed_header(const std::string& path) {
    return std::runtime_error("Malformed wyc header in: " + path);
}
std::runtime_error missing_label(std::int32_t entry, const std::string& path) {
    return std::runtime_error("Missing label for wyc entry " + std::to_string(entry) +
                              " in: " + path);
}
std::runtime_error missing_value(std::int32_t entry, int row, int col, const std::string& path) {
    return std::runtime_error("Missing matrix value for wyc entry " + std::to_string(entry) +
                              " (row " + std::to_string(row) + ", col " + std::to_string(col) +
                              ") in: " + path);
}

} // namespace

WycFile parse_wyc_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        throw open_failure(path);
    }
    // Stream extraction alone splits the tokens: line breaks mean nothing in this format.
    in.imbue(std::locale::classic());
    WycFile file;
    if (!(in >> file.header_key >> file.declared_n_wyc)) {
        // A directory opens on some systems but cannot be read.
        if (in.bad()) {
            throw open_failure(path);
        }
        throw malformed_header(path);
    }
    for (std::int32_t i = 0; i < file.declared_n_wyc; ++i) {
        WycEntry entry;
        if (!(in >> entry.label)) {
            throw missing_label(i, path);
        }
        for (int row = 0; row < 3; ++row) {
            for (int col = 0; col < 4; ++col) {
                if (!(in >> entry.matrix.m[row][col])) {
                    throw missing_value(i, row, col, path);
                }
            }
        }
        file.entries.push_back(std::move(entry));
    }
    return file;
}

SymmetryModel parse_wyc_file_to_symmetry_model(const std::string& path, std::int32_t space_group) {
    const WycFile file = parse_wyc_file(path);
    SymmetryModel model;
    model.space_group = space_group;
    model.wyc_operations.reserve(file.entries.size());
    for (const WycEntry& entry : file.entries) {
        model.wyc_operations.push_back(entry.matrix);
    }
    return model;
}

} // namespace orv::adapter
