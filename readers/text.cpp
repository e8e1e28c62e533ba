#include "readers/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "model/input_checks.hpp"

namespace orv::adapter {

namespace {

bool is_trimmed_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The white space of the classic locale, as formatted stream extraction of words skips it.
bool is_token_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Pieces of at most 1 MiB: the poll runs at least once per piece, also on a fast stream.
constexpr std::size_t kPieceBytes = std::size_t{1} << 20;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::runtime_error too_large(const std::string& path) {
    return std::runtime_error(
        size_limit_message("Input file", static_cast<Real>(kMaxInputFileBytes), "bytes") + ": " +
        path);
}

struct FileCloser {
    int fd;
    explicit FileCloser(int descriptor) : fd(descriptor) {}
    FileCloser(const FileCloser&) = delete;
    FileCloser& operator=(const FileCloser&) = delete;
    ~FileCloser() { ::close(fd); }
};

// Opening a FIFO waits for its writer; a signal ends the wait with EINTR.
int open_for_reading(const std::string& path, const ReadPoll& poll) {
    for (;;) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0 || errno != EINTR) {
            return fd;
        }
        if (poll) {
            poll();
        }
    }
}

// Fills `size` bytes, or fewer when the file ends first: the count read, or nothing when the
// file cannot be read (a directory opens but does not read). Polls after every read and every
// wait that a signal interrupted.
std::optional<std::size_t> read_into(int fd, char* buffer, std::size_t size, const ReadPoll& poll) {
    std::size_t filled = 0;
    while (filled < size) {
        const ssize_t got = ::read(fd, buffer + filled, std::min(kPieceBytes, size - filled));
        if (got == 0) {
            break;
        }
        if (got < 0 && errno != EINTR) {
            return std::nullopt;
        }
        if (got > 0) {
            filled += static_cast<std::size_t>(got);
        }
        if (poll) {
            poll();
        }
    }
    return filled;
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

std::optional<std::string> read_file_text(const std::string& path, const ReadPoll& poll) {
    const int fd = open_for_reading(path, poll);
    if (fd < 0) {
        return std::nullopt;
    }
    const FileCloser closer{fd};
    struct stat info {};
    const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    if (regular && static_cast<std::uint64_t>(info.st_size) > kMaxInputFileBytes) {
        throw too_large(path);
    }
    // A regular file goes straight into its text. Whatever follows (a stream, a file that grew
    // or that reports no size) is gathered in pieces, so that the stream refused at the limit
    // costs its bytes once, not again for every time the text would have doubled.
    std::string text(regular ? static_cast<std::size_t>(info.st_size) : 0, '\0');
    std::optional<std::size_t> got = read_into(fd, text.data(), text.size(), poll);
    if (!got) {
        return std::nullopt;
    }
    if (*got < text.size()) {
        text.resize(*got);
    } else {
        std::vector<std::unique_ptr<char[]>> pieces;
        std::uint64_t total = text.size();
        std::size_t last = kPieceBytes;
        while (last == kPieceBytes) {
            pieces.push_back(std::make_unique_for_overwrite<char[]>(kPieceBytes));
            got = read_into(fd, pieces.back().get(), kPieceBytes, poll);
            if (!got) {
                return std::nullopt;
            }
            last = *got;
            total += last;
            if (total > kMaxInputFileBytes) {
                throw too_large(path);
            }
        }
        text.reserve(static_cast<std::size_t>(total));
        for (std::size_t k = 0; k < pieces.size(); ++k) {
            text.append(pieces[k].get(), k + 1 < pieces.size() ? kPieceBytes : last);
        }
    }
    if (std::string_view(text).starts_with(kByteOrderMark)) {
        text.erase(0, kByteOrderMark.size());
    }
    return text;
}

std::optional<std::vector<std::string>> read_file_lines(const std::string& path,
                                                        const ReadPoll& poll) {
    const std::optional<std::string> text = read_file_text(path, poll);
    if (!text) {
        return std::nullopt;
    }
    return split_lines(*text);
}

} // namespace orv::adapter
