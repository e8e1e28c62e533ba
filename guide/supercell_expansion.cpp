#include "guide/supercell_expansion.hpp"

#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "model/input_checks.hpp"

namespace orv::guide_steps {

namespace {

Real length_of(const std::array<Real, 3>& v) {
    return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

const char* const kCancelled = "supercell expansion cancelled";

// The log while it grows: its lines one after another in one buffer, each ended by a newline.
// A zero or tiny vector makes millions of lines; so a cancelled expansion frees one block instead
// of a block a line, and a line costs its characters alone until the result is made.
class GrowingLog {
public:
    GrowingLog(std::size_t lines, std::size_t line_bytes) { text_.reserve(lines * line_bytes); }

    // The line of expansion n, as std::to_string writes each number.
    void add_expansion_line(const std::array<std::int64_t, 3>& n, std::int64_t count) {
        text_ += "SupercellExpansion = [";
        append_number(n[0]);
        text_ += ',';
        append_number(n[1]);
        text_ += ',';
        append_number(n[2]);
        text_ += "]: ExpandedNAtomConfig= ";
        append_number(count);
        text_ += '\n';
        ++lines_;
    }

    std::size_t size() const { return lines_; }

    // The lines as the result holds them, with `suffix` after line `marked`. A string a line
    // takes as long to make as the growth did, so `cancel` is asked here as often.
    std::vector<std::string> lines(std::size_t marked, std::string_view suffix,
                                   const std::function<bool()>& cancel) const {
        std::vector<std::string> out;
        out.reserve(lines_ + 1); // and the closing line
        const std::string_view text = text_;
        std::size_t begin = 0;
        for (std::size_t k = 0; k < lines_; ++k) {
            if (cancel && (k + 1) % kExpansionStepsPerCancelAsk == 0 && cancel()) {
                throw std::runtime_error(kCancelled);
            }
            const std::size_t end = text.find('\n', begin);
            out.emplace_back(text.substr(begin, end - begin));
            if (k == marked) {
                out.back() += suffix;
            }
            begin = end + 1;
        }
        return out;
    }

private:
    void append_number(std::int64_t value) {
        char digits[20];
        const char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        text_.append(digits, static_cast<std::size_t>(end - digits));
    }

    std::string text_;
    std::size_t lines_ = 0;
};

std::size_t decimal_digits(std::int64_t value) {
    std::size_t digits = 1;
    for (; value >= 10; value /= 10) {
        ++digits;
    }
    return digits;
}

std::string final_line(const std::array<std::int64_t, 3>& n) {
    return "ExpandedNAtomConfig ~ NTargetSites: SupercellExpansion = [" + std::to_string(n[0]) +
           "," + std::to_string(n[1]) + "," + std::to_string(n[2]) + "]";
}

// A log line's string and its heap block in the result: the lines run to about 70 characters.
constexpr std::size_t kLogLineBytes = 128;
// A line's characters in the growing log but for its four numbers, and its newline.
constexpr std::size_t kGrowingLineText = 48 + 1;

// Lengths A, B, C of the current supercell; ties go to the lower axis and a comparison with a
// NaN is false.
int next_axis(const std::array<Real, 3>& lengths, const std::array<std::int64_t, 3>& n) {
    const Real a = lengths[0] * static_cast<Real>(n[0]);
    const Real b = lengths[1] * static_cast<Real>(n[1]);
    const Real c = lengths[2] * static_cast<Real>(n[2]);
    const int candidate = a > b ? 1 : 0;
    const Real shorter = a > b ? b : a;
    return shorter > c ? 2 : candidate;
}

// The growth steps the logged loop will take, counted run by run: an axis that is chosen stays
// chosen until its length passes another's (each length only grows), so the end of a run is
// found by bisection. A lattice with a zero or tiny vector grows that axis alone, up to
// n_target_sites steps, and the log would hold a line for each.
std::uint64_t growth_steps(const std::array<Real, 3>& lengths, std::int32_t n_atom_config,
                           std::int32_t n_target_sites) {
    std::array<std::int64_t, 3> n{1, 1, 1};
    std::uint64_t steps = 0;
    for (;;) {
        const int k = next_axis(lengths, n);
        // Once n_k reaches `cap` the count passes the target and the loop ends.
        const std::int64_t others = n[(k + 1) % 3] * n[(k + 2) % 3] * n_atom_config;
        const std::int64_t cap = n_target_sites / others + 1;
        const std::int64_t limit = cap - n[k]; // steps left before the cap, at least 1
        auto still_chosen = [&](std::int64_t m) {
            std::array<std::int64_t, 3> grown = n;
            grown[k] += m;
            return next_axis(lengths, grown) == k;
        };
        // The largest m below `limit` with axis k still chosen after m more steps of it.
        std::int64_t m = 0;
        std::int64_t stride = 1;
        while (m + stride < limit && still_chosen(m + stride)) {
            m += stride;
            stride *= 2;
        }
        while (stride > 1) {
            stride /= 2;
            if (m + stride < limit && still_chosen(m + stride)) {
                m += stride;
            }
        }
        n[k] += m + 1;
        steps += static_cast<std::uint64_t>(m + 1);
        if (n[k] >= cap) {
            return steps;
        }
    }
}

std::string no_sites_message(std::int32_t n_atom_config) {
    return "compute_supercell_expansion: the parent cell has no sites (n_atom_config=" +
           std::to_string(n_atom_config) + "), so no supercell can reach n_target_sites";
}

} // namespace

SupercellExpansionResult compute_supercell_expansion(const Lattice& lattice,
                                                     std::int32_t n_atom_config,
                                                     std::int32_t n_target_sites,
                                                     const std::function<bool()>& cancel) {
    SupercellExpansionResult result;
    if (n_atom_config > n_target_sites) {
        result.expanded_n_atom_config = n_atom_config;
        result.log.push_back("NAtomConfig > NTargetSites: SupercellExpansion = [1, 1, 1]");
        return result;
    }
    if (n_atom_config <= 0) {
        throw std::runtime_error(no_sites_message(n_atom_config));
    }
    const std::array<Real, 3> lengths{length_of(lattice.a), length_of(lattice.b),
                                      length_of(lattice.c)};
    const std::uint64_t steps = growth_steps(lengths, n_atom_config, n_target_sites);
    // No count the growth writes passes twice the target (the last step grows one axis by one),
    // nor does any axis; the result is made while the growing log is still held.
    const std::size_t growing_line =
        kGrowingLineText + 4 * decimal_digits(2 * static_cast<std::int64_t>(n_target_sites));
    require_memory_within(static_cast<Real>(steps + 2) * (kLogLineBytes + growing_line), [&] {
        return "the supercell expansion log of " + std::to_string(steps + 2) +
               " lines (n_target_sites " + std::to_string(n_target_sites) + ")";
    });
    // Growing the log a step at a time would move millions of lines at once, again and again.
    GrowingLog log(static_cast<std::size_t>(steps) + 1, growing_line);
    // 64-bit counts: the last growth step may pass the int32 range before the loop stops.
    std::array<std::int64_t, 3> n{1, 1, 1};
    std::array<std::int64_t, 3> previous = n;
    std::int64_t count = n_atom_config;
    std::int64_t previous_count = count;
    log.add_expansion_line(n, count);
    std::uint64_t step = 0;
    do {
        if (cancel && ++step % kExpansionStepsPerCancelAsk == 0 && cancel()) {
            throw std::runtime_error(kCancelled);
        }
        previous = n;
        previous_count = count;
        ++n[next_axis(lengths, n)];
        count = n[0] * n_atom_config * n[1] * n[2];
        log.add_expansion_line(n, count);
    } while (count <= n_target_sites);

    const bool take_last = count - n_target_sites < n_target_sites - previous_count;
    const auto& chosen = take_last ? n : previous;
    for (int axis = 0; axis < 3; ++axis) {
        result.expansion[axis] = static_cast<std::int32_t>(chosen[axis]);
    }
    result.expanded_n_atom_config = static_cast<std::int32_t>(take_last ? count : previous_count);
    result.log = log.lines(log.size() - (take_last ? 1 : 2), " *", cancel);
    result.log.push_back(final_line(chosen));
    return result;
}

} // namespace orv::guide_steps
