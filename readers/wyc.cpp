/*
 * Loads a whole WYC file through the bounded read, then consumes it as one token stream in a fixed
 * order: key, count, and a label with twelve numbers per entry. The first token that is missing or
 * does not convert ends the parse with an exception, so no partly filled result is returned. A
 * second entry point reduces the parsed entries to a symmetry model.
 */
#include "readers/wyc.hpp"

#include <locale>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <utility>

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
// Entry, row and column count from 0: a first entry with only five numbers is reported as entry 0,
// row 1, col 1.
std::runtime_error missing_value(std::int32_t entry, int row, int col, const std::string& path) {
    return std::runtime_error("Missing matrix value for wyc entry " + std::to_string(entry) +
                              " (row " + std::to_string(row) + ", col " + std::to_string(col) +
                              ") in: " + path);
}

} // namespace

WycFile parse_wyc_file(const std::string& path, const ReadPoll& poll) {
    std::optional<std::string> text = read_file_text(path, poll);
    if (!text) {
        throw open_failure(path);
    }
    std::istringstream in(std::move(*text));
    // Stream extraction alone splits the tokens: line breaks mean nothing in this format.
    in.imbue(std::locale::classic());
    WycFile file;
    if (!(in >> file.header_key >> file.declared_n_wyc)) {
        throw malformed_header(path);
    }
    // A count of zero or less gives no entries, and tokens after the last declared entry are not
    // read.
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

// Keeps the matrices in file order and drops the labels; the space group is taken from the caller
// unchecked.
SymmetryModel parse_wyc_file_to_symmetry_model(const std::string& path, std::int32_t space_group,
                                               const ReadPoll& poll) {
    const WycFile file = parse_wyc_file(path, poll);
    SymmetryModel model;
    model.space_group = space_group;
    model.wyc_operations.reserve(file.entries.size());
    for (const WycEntry& entry : file.entries) {
        model.wyc_operations.push_back(entry.matrix);
    }
    return model;
}

} // namespace orv::adapter
