#pragma once

#include <optional>
#include <string>
#include <vector>

namespace orv::adapter {

// Removes leading and trailing space, tab, line feed and carriage return (nothing else).
std::string trim_whitespace(const std::string& text);

// Tokens separated by runs of space, tab, line feed, vertical tab, form feed or carriage return.
std::vector<std::string> split_whitespace(const std::string& text);

// Lines split at line feeds only: a carriage return stays in its line, a last line without a
// line feed counts, and a final line feed opens no empty line.
std::vector<std::string> split_lines(const std::string& text);

// The whole file as split_lines gives it; nothing when the file cannot be opened or read.
std::optional<std::vector<std::string>> read_file_lines(const std::string& path);

} // namespace orv::adapter
