#include "readers/text.hpp"

#include <array>
#include <fstream>

namespace orv::adapter {

namespace {

bool is_trimmed_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The white space of the classic locale, as formatted stream extraction of words skips it.
bool is_token_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

} // namespace

std::string trim_whitespace(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && is_trimmed_space(text[begin])) {
        ++begin;
    }
    while (end > begin && is_trimmed_space(text[end - 1])) {
        --end;
    }
    return text.substr(begin, end - begin);
}

std::vector<std::string> split_whitespace(const std::string& text) {
    std::vector<std::string> tokens;
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        while (i < n && is_token_space(text[i])) {
            ++i;
        }
        const std::size_t start = i;
        while (i < n && !is_token_space(text[i])) {
            ++i;
        }
        if (i > start) {
            tokens.emplace_back(text, start, i - start);
        }
    }
    return tokens;
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t feed = text.find('\n', start);
        if (feed == std::string::npos) {
            lines.emplace_back(text, start);
            break;
        }
        lines.emplace_back(text, start, feed - start);
        start = feed + 1;
    }
    return lines;
}

std::optional<std::vector<std::string>> read_file_lines(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string text;
    std::array<char, 65536> buffer;
    while (in.read(buffer.data(), buffer.size()) || in.gcount() > 0) {
        text.append(buffer.data(), static_cast<std::size_t>(in.gcount()));
    }
    // A directory opens on some systems but cannot be read.
    if (in.bad()) {
        return std::nullopt;
    }
    return split_lines(text);
}

} // namespace orv::adapter
