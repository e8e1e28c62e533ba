#pragma once

// The add-sites Monte Carlo text file: an NAddKind line, four scalar keys, then one line per
// added kind with its neighbour rules in groups of four tokens.

#include <cstdint>
#include <string>

#include "readers/text.hpp"
#include "search/add_sites/add_sites_monte_carlo.hpp"

namespace orv::adapter {

struct AddSitesMonteCarloSpecFile {
    bool present = false; // the file has an NAddKind line
    std::int32_t n_add_kind = 0;
    solve_steps::AddSitesMonteCarloSpec spec;
};

AddSitesMonteCarloSpecFile parse_add_sites_monte_carlo_spec(const std::string& path,
                                                            const ReadPoll& poll = {});

} // namespace orv::adapter
