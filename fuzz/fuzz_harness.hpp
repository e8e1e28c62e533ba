#pragma once

// What every reader harness shares: a scratch folder of its own per process, one file per input
// written byte for byte, and the line between a reader's documented failures and a finding.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>

#include <unistd.h>

namespace orv_fuzz {

// A file rewritten in place on a disk file system is flushed at every close (ext4 does so for a
// truncated file), which costs more than the reader: memory-backed /dev/shm when there is one.
inline std::filesystem::path scratch_root() {
    std::error_code error;
    if (std::filesystem::is_directory("/dev/shm", error) && ::access("/dev/shm", W_OK) == 0) {
        return "/dev/shm";
    }
    return std::filesystem::temp_directory_path();
}

inline std::filesystem::path make_scratch_dir(std::string_view harness) {
    const std::filesystem::path dir =
        scratch_root() / ("orv_fuzz_" + std::string(harness) + "_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return dir;
}

inline void remove_scratch_dir();

// One folder per process, so parallel fuzzing jobs never share a file; removed at a normal
// exit (the handler is registered after the path exists, so it runs before the path dies).
inline const std::filesystem::path& scratch_dir(std::string_view harness) {
    static const std::filesystem::path dir = make_scratch_dir(harness);
    [[maybe_unused]] static const bool registered = std::atexit(remove_scratch_dir) == 0;
    return dir;
}

inline void remove_scratch_dir() {
    std::error_code ignored;
    std::filesystem::remove_all(scratch_dir(""), ignored);
}

inline std::string write_input(const std::filesystem::path& path, const std::uint8_t* data,
                               std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    out.close();
    if (!out) {
        std::fprintf(stderr, "fuzz harness could not write %s\n", path.c_str());
        std::abort();
    }
    return path.string();
}

[[noreturn]] inline void finding(const char* kind, const char* what) {
    std::fprintf(stderr, "undocumented failure: %s: %s\n", kind, what);
    std::abort();
}

// The readers fail only with these three exact types; a subclass (a regex or file-system error)
// or any other exception is not part of their contract and counts as a finding.
template <class F> bool run_reader(F&& read) {
    try {
        read();
        return true;
    } catch (const std::invalid_argument& e) {
        if (typeid(e) != typeid(std::invalid_argument)) {
            finding(typeid(e).name(), e.what());
        }
    } catch (const std::out_of_range& e) {
        if (typeid(e) != typeid(std::out_of_range)) {
            finding(typeid(e).name(), e.what());
        }
    } catch (const std::runtime_error& e) {
        if (typeid(e) != typeid(std::runtime_error)) {
            finding(typeid(e).name(), e.what());
        }
    } catch (const std::exception& e) {
        finding(typeid(e).name(), e.what());
    } catch (...) {
        finding("unknown exception", "");
    }
    return false;
}

} // namespace orv_fuzz
