#pragma once

// The guider text file: the job description of a guide run or a combined run, read as it stands.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "guide/guide_input.hpp"
#include "readers/text.hpp"

namespace orv::adapter {

struct GuiderRecipeLine {
    std::string poscar_filename;
    std::string output_prefix;
    std::int32_t space_group = 1;
    std::int32_t declared_n_recipe = 0; // recorded only
    std::vector<RecipeSpec> recipes;
    std::string raw_line;
};

struct GuiderSection {
    std::string header;
    std::vector<std::string> lines; // as read, up to the terminating "STOP"
};

struct GuiderTextIntermediate {
    std::vector<std::pair<std::string, Real>> target_fractions;
    std::string number_fixed_at = "O";
    std::int32_t n_target_sites = 0;
    GuideOptions options;
    std::vector<std::pair<std::string, Real>> ion_list;
    std::vector<GuiderRecipeLine> recipe_lines;
    std::vector<GuiderSection> sections;
    std::vector<std::pair<std::string, std::string>> scalar_fields;
    std::vector<std::string> sh_header_for_orv;
    std::vector<std::string> sh_header_for_vasp;
    std::vector<std::string> unknown_lines;
};

void append_scalar_field(GuiderTextIntermediate& record, const std::string& key,
                         const std::string& value);

GuiderTextIntermediate parse_guider_text_file(const std::string& path, const ReadPoll& poll = {});

} // namespace orv::adapter
