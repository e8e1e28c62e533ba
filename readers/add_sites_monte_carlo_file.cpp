#include "readers/add_sites_monte_carlo_file.hpp"

#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "readers/text.hpp"

namespace orv::adapter {

namespace {

using solve_steps::AddedKind;
using solve_steps::AddSitesMonteCarloSpec;
using solve_steps::NeighborKind;

std::runtime_error open_failure(const std::string& path) {
    return std::runtime_error("Could not open solver text file: " + path);
}
// `line` names the key (or line kind) whose line has too few tokens.
std::runtime_error malformed_line(std::string_view line, const std::string& path) {
    return std::runtime_error("Malformed " + std::string(line) + " line in " + path);
}
std::runtime_error malformed_payload(const std::string& path) {
    return std::runtime_error("Malformed NEIGHBORKIND payload in " + path);
}
std::runtime_error missing_scalars(const std::string& path) {
    return std::runtime_error("Missing add-sites Monte Carlo scalar fields in " + path);
}
std::runtime_error count_mismatch(const std::string& path) {
    return std::runtime_error("ADDEDKIND count does not match NAddKind in " + path);
}

// The tokens of a line that carries data; nothing for blank and comment lines.
std::optional<std::vector<std::string>> data_tokens(const std::string& line) {
    const std::string t = trim_whitespace(line);
    if (t.empty() || t.front() == '#') {
        return std::nullopt;
    }
    return split_whitespace(t);
}

// Which of the four scalar keys a phase-2 line has set so far.
struct ScalarKeysSeen {
    bool add_meshes = false;
    bool min_distance = false;
    bool n_monte_carlo = false;
    bool monitor_index = false;

    bool all() const { return add_meshes && min_distance && n_monte_carlo && monitor_index; }
};

// Applies a scalar key line; false when the first token names none of the four keys.
bool read_scalar_key(const std::vector<std::string>& tokens, AddSitesMonteCarloSpec& spec,
                     ScalarKeysSeen& seen, const std::string& path) {
    const std::string& key = tokens[0];
    auto require = [&](std::size_t count) {
        if (tokens.size() < count) {
            throw malformed_line(key, path);
        }
    };
    if (key == "AddMeshes") {
        require(4);
        spec.add_meshes = {std::stold(tokens[1]), std::stold(tokens[2]), std::stold(tokens[3])};
        seen.add_meshes = true;
    } else if (key == "MinDistanceBetweenAddedSites") {
        require(2);
        spec.min_distance_between_added_sites = std::stold(tokens[1]);
        seen.min_distance = true;
    } else if (key == "NMonteCarlo") {
        require(2);
        spec.n_monte_carlo = std::stoi(tokens[1]);
        seen.n_monte_carlo = true;
    } else if (key == "MonteCarloMonitorIndex") {
        require(2);
        spec.monte_carlo_monitor_index = std::stoi(tokens[1]);
        seen.monitor_index = true;
    } else {
        return false;
    }
    return true;
}

// The kind's own numbers are converted before the payload length is checked, its rules after.
AddedKind read_added_kind(const std::vector<std::string>& tokens, const std::string& path) {
    if (tokens.size() < 3) {
        throw malformed_line("ADDEDKIND", path);
    }
    AddedKind added;
    added.kind = tokens[0];
    added.n_added = std::stoi(tokens[1]);
    added.oxidation = std::stold(tokens[2]);
    if ((tokens.size() + 1) % 4 != 0) {
        throw malformed_payload(path);
    }
    for (std::size_t k = 3; k < tokens.size(); k += 4) {
        NeighborKind rule;
        rule.kind = tokens[k];
        rule.doxidation = std::stold(tokens[k + 1]);
        rule.dist_min = std::stold(tokens[k + 2]);
        rule.dist_max = std::stold(tokens[k + 3]);
        added.neighbor_kinds.push_back(std::move(rule));
    }
    return added;
}

} // namespace

AddSitesMonteCarloSpecFile parse_add_sites_monte_carlo_spec(const std::string& path,
                                                            const ReadPoll& poll) {
    const std::optional<std::vector<std::string>> read = read_file_lines(path, poll);
    if (!read) {
        throw open_failure(path);
    }
    const std::vector<std::string>& lines = *read;
    AddSitesMonteCarloSpecFile file;

    // Everything before the NAddKind line is ignored, whatever it holds.
    std::size_t i = 0;
    for (; i < lines.size() && !file.present; ++i) {
        const auto tokens = data_tokens(lines[i]);
        if (!tokens || tokens->empty() || !tokens->front().starts_with("NAddKind")) {
            continue;
        }
        if (tokens->size() < 2) {
            throw malformed_line("NAddKind", path);
        }
        file.present = true;
        // The count is the last token, so "NAddKind = 2" reads like "NAddKind 2".
        file.n_add_kind = std::stoi(tokens->back());
    }
    if (!file.present || file.n_add_kind <= 0) {
        return file;
    }

    ScalarKeysSeen seen;
    const auto wanted = static_cast<std::size_t>(file.n_add_kind);
    for (; i < lines.size(); ++i) {
        const auto tokens = data_tokens(lines[i]);
        if (!tokens) {
            continue;
        }
        if (!tokens->empty() && read_scalar_key(*tokens, file.spec, seen, path)) {
            continue;
        }
        if (!seen.all()) {
            continue;
        }
        file.spec.added_kinds.push_back(read_added_kind(*tokens, path));
        // Lines after the last declared kind are never read, malformed or not.
        if (file.spec.added_kinds.size() == wanted) {
            return file;
        }
    }
    throw seen.all() ? count_mismatch(path) : missing_scalars(path);
}

} // namespace orv::adapter
