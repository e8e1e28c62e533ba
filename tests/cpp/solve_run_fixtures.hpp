#pragma once

// What the search driver tests give a run and read back from it: message texts written out by
// hand, fields read out of message lines, indices of merged entries, scripted progress and
// scheduler callbacks, and the options of a search without its swap stage.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/records.hpp"
#include "search/driver/solve.hpp"

namespace orv_test {

using orv::Real;

// --- message text --------------------------------------------------------------------------

inline std::string flag(bool b) {
    return b ? "true" : "false";
}

inline std::string fixed6(Real v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6f", static_cast<double>(v));
    return buf;
}

inline std::string fixed10(Real v) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%.10Lf", v);
    return buf;
}

inline std::string general6(Real v) {
    std::ostringstream out;
    out << static_cast<double>(v);
    return out.str();
}

inline std::string ewald_line(Real total, std::uint64_t n_sites, const std::string& suffix) {
    return "RGFindFactor= 1: total_e= " + fixed10(total) + " eV (" +
           fixed10(total / static_cast<Real>(n_sites)) +
           " eV/atom, Nsite= " + std::to_string(n_sites) + ")" + suffix;
}

// Message lines compared one by one, a "[SWAP] verify" line only up to its drift (rounding
// noise).
inline void expect_lines_up_to_drift(const std::vector<std::string>& got,
                                     const std::vector<std::string>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) {
        if (want[k].rfind("[SWAP] verify", 0) == 0) {
            EXPECT_EQ(got[k].substr(0, want[k].size()), want[k]);
        } else {
            EXPECT_EQ(got[k], want[k]) << "line " << k;
        }
    }
}

inline std::vector<std::string> starting_with(const std::vector<std::string>& lines,
                                              const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& line : lines) {
        if (line.rfind(prefix, 0) == 0) {
            out.push_back(line);
        }
    }
    return out;
}

inline std::ptrdiff_t position_of(const std::vector<std::string>& lines, const std::string& text) {
    const auto it = std::find(lines.begin(), lines.end(), text);
    return it == lines.end() ? -1 : it - lines.begin();
}

// The number after `key` in a line such as "... stride=17 ...".
inline std::uint64_t field_u64(const std::string& line, const std::string& key) {
    const auto at = line.find(key);
    if (at == std::string::npos) {
        return 0;
    }
    return std::stoull(line.substr(at + key.size()));
}

inline Real field_real(const std::string& line, const std::string& key) {
    const auto at = line.find(key);
    if (at == std::string::npos) {
        return -1;
    }
    return std::stold(line.substr(at + key.size()));
}

// Primary candidate indices of the merged entries, each run of equal indices counted once.
inline std::vector<std::uint64_t> primary_indices(const orv::SolveResult& r) {
    std::vector<std::uint64_t> out;
    for (const auto& e : r.window_evaluation.entries) {
        if (out.empty() || out.back() != e.candidate_index) {
            out.push_back(e.candidate_index);
        }
    }
    return out;
}

inline std::vector<std::uint64_t> steps(std::uint64_t first, std::uint64_t count,
                                        std::uint64_t step = 1) {
    std::vector<std::uint64_t> out;
    for (std::uint64_t i = 0; i < count; ++i) {
        out.push_back(first + i * step);
    }
    return out;
}

inline std::vector<std::uint64_t> joined(std::vector<std::uint64_t> a,
                                         const std::vector<std::uint64_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// --- scripted callbacks -----------------------------------------------------------------------

// Copies of every progress event, shared by all copies of the callback.
struct EventLog {
    std::vector<orv::SolveProgressEvent> events;
    std::vector<std::string> stages() const {
        std::vector<std::string> out;
        for (const auto& e : events) {
            out.push_back(e.stage);
        }
        return out;
    }
};

inline orv::ProgressCallback record_into(const std::shared_ptr<EventLog>& log) {
    return [log](const orv::SolveProgressEvent& e) { log->events.push_back(e); };
}

struct ChunkCall {
    std::uint64_t offset = 0;
    std::int32_t limit = 0;
    bool local_has_more = false;
    std::uint64_t available = 0;
    std::uint64_t stride = 1;
};

// The scheduler's answers by call number; every call is recorded.
struct ChunkScript {
    std::function<orv::DynamicChunkDecision(std::size_t, const ChunkCall&)> decide;
    std::vector<ChunkCall> calls;
};

inline orv::DynamicChunkSyncCallback scheduler(const std::shared_ptr<ChunkScript>& script) {
    return [script](std::uint64_t offset, std::int32_t limit, bool has_more,
                    std::uint64_t available, std::uint64_t stride) {
        const ChunkCall call{offset, limit, has_more, available, stride};
        script->calls.push_back(call);
        return script->decide(script->calls.size() - 1, call);
    };
}

// Options for a search without its closing swap stage.
inline orv::SolveInput quiet_input(const orv::ReadyModel& m) {
    orv::SolveInput in;
    in.ready = m;
    in.options.swap_loop_enabled = false;
    return in;
}

} // namespace orv_test
