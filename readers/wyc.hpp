#pragma once

// WYC files: a header key, an entry count, then per entry a label and twelve numbers (a 3x4
// affine operation on fractional coordinates, row by row). Tokens, not lines, matter.

#include <cstdint>
#include <string>
#include <vector>

#include "guide/guide_input.hpp"
#include "readers/text.hpp"

namespace orv::adapter {

struct WycEntry {
    std::string label;
    SymmetryOperation matrix;
};

struct WycFile {
    std::string header_key;
    std::int32_t declared_n_wyc = 0;
    std::vector<WycEntry> entries;
};

WycFile parse_wyc_file(const std::string& path, const ReadPoll& poll = {});
SymmetryModel parse_wyc_file_to_symmetry_model(const std::string& path, std::int32_t space_group,
                                               const ReadPoll& poll = {});

} // namespace orv::adapter
