#pragma once

#include <string>
#include <vector>

namespace orv::adapter {

// Removes leading and trailing space, tab, line feed and carriage return (nothing else).
std::string trim_whitespace(const std::string& text);

// Tokens separated by runs of space, tab, line feed, vertical tab, form feed or carriage return.
std::vector<std::string> split_whitespace(const std::string& text);

} // namespace orv::adapter
