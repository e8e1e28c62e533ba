#pragma once

// Text helpers of the line readers, and the bounded read of a whole input file that every reader
// goes through.

#include <cstdint>
#include <functional>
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

/// The largest input file a reader takes (256 MiB): far above any real job, it stops an endless
/// stream such as /dev/zero, or a wrong path, long before memory runs out.
inline constexpr std::uint64_t kMaxInputFileBytes = std::uint64_t{256} << 20;

/// Called after every piece of a read and whenever a wait for data or for a writer is
/// interrupted by a signal; it may throw to abandon the read. The module's reader bindings pass
/// a signal check, so that Ctrl-C stops a read from a slow stream.
using ReadPoll = std::function<void()>;

/// The whole file, without a leading UTF-8 byte-order mark; nothing when it cannot be opened or
/// read. A file larger than kMaxInputFileBytes is refused with
/// "Input file is larger than the limit of 268435456 bytes: <path>".
std::optional<std::string> read_file_text(const std::string& path, const ReadPoll& poll = {});

/// read_file_text split as split_lines splits.
std::optional<std::vector<std::string>> read_file_lines(const std::string& path,
                                                        const ReadPoll& poll = {});

} // namespace orv::adapter
