#include "readers/guider_text.hpp"

#include <algorithm>
#include <array>
#include <locale>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string_view>

#include "model/input_checks.hpp"
#include "readers/text.hpp"

namespace orv::adapter {

namespace {

constexpr std::string_view kIonListHeader = "====IonList====";
constexpr std::string_view kRecipeListHeader =
    "====InputFilename_Prefix_SapceGroup_Recipe_List====";
constexpr std::string_view kShHeaderForOrv = "=====SH_Header_forORV";
constexpr std::string_view kShHeaderForVasp = "=====SH_Header_forVASP";

constexpr std::array<std::string_view, 23> kRecognisedKeys{
    "NRandomSeeds",
    "ShellWidth",
    "WYCIdentityLength",
    "ABCWeights",
    "ChopLevel",
    "TargetCPUTimeInSec",
    "StrictNoAddedSites",
    "SkipRGOptimization",
    "SkipEwaldEvaluation",
    "OutputFilename",
    "SHJobnameCommand",
    "WhichORV",
    "WhichPelonix++",
    "WhichVASP",
    "QSubCommand(ForChain)",
    "ChainCommand(WorksForAFTERANY_Only)",
    "MPIcommand",
    "VASPTransfer(Yes1No0)",
    "VASPNPAR",
    "VASPOutputDirectory",
    "VASPPseudoDir",
    "VASPMLFF(Yes1No0)",
    "VASPGGA",
};

std::runtime_error open_failure(const std::string& path) {
    return std::runtime_error("Could not open guider text file: " + path);
}
std::runtime_error malformed_target_line() {
    return std::runtime_error("Malformed Target line");
}
std::runtime_error malformed_recipe_line() {
    return std::runtime_error("Malformed guider recipe line");
}
std::runtime_error missing_target(const std::string& path) {
    return std::runtime_error("Missing Target block in guider text file: " + path);
}
std::runtime_error missing_n_target_sites(const std::string& path) {
    return std::runtime_error("Missing NTargetSites in guider text file: " + path);
}
std::runtime_error missing_recipe_block(const std::string& path) {
    return std::runtime_error("Missing InputFilename/Recipe block in guider text file: " + path);
}

bool starts_with(const std::string& text, std::string_view prefix) {
    return std::string_view(text).substr(0, prefix.size()) == prefix;
}

// Built on first use and only read afterwards; the function-local statics make the one-time
// construction safe against concurrent readers. The classic locale keeps \s independent of
// whatever global locale the host process has set.
std::regex classic_regex(const char* pattern) {
    std::regex re;
    re.imbue(std::locale::classic());
    re.assign(pattern, std::regex::ECMAScript);
    return re;
}

const std::regex& substitution_group_regex() {
    static const std::regex re =
        classic_regex(R"re(\(\s*([A-Za-z0-9_]+)\s*->\s*([A-Za-z0-9_\s]+?)\s*\))re");
    return re;
}

const std::regex& declared_n_recipe_regex() {
    static const std::regex re = classic_regex(R"re(NRecipe=\s*([0-9]+))re");
    return re;
}

bool read_boolean(const std::string& value) {
    return value == "1" || value == "true" || value == "TRUE" || value == "True";
}

std::vector<std::pair<std::string, Real>> read_target_line(const std::string& t) {
    const std::vector<std::string> tokens = split_whitespace(t);
    if (tokens.size() < 3 || tokens.size() % 2 == 0) {
        throw malformed_target_line();
    }
    std::vector<std::pair<std::string, Real>> pairs;
    for (std::size_t k = 1; k + 1 < tokens.size(); k += 2) {
        pairs.emplace_back(tokens[k], std::stold(tokens[k + 1]));
    }
    return pairs;
}

GuiderRecipeLine read_recipe_line(const std::string& r) {
    const std::vector<std::string> tokens = split_whitespace(r);
    if (tokens.size() < 5) {
        throw malformed_recipe_line();
    }
    GuiderRecipeLine line;
    line.poscar_filename = tokens[0];
    line.output_prefix = tokens[1];
    line.space_group = std::stoi(tokens[2]);
    const std::regex& groups = substitution_group_regex();
    for (auto it = std::sregex_iterator(r.begin(), r.end(), groups); it != std::sregex_iterator();
         ++it) {
        line.recipes.push_back(RecipeSpec{(*it)[1].str(), split_whitespace((*it)[2].str())});
    }
    std::smatch declared;
    if (std::regex_search(r, declared, declared_n_recipe_regex())) {
        line.declared_n_recipe = std::stoi(declared[1].str());
    }
    line.raw_line = r;
    return line;
}

std::vector<std::pair<std::string, Real>> read_ion_list(const std::vector<std::string>& lines) {
    std::vector<std::pair<std::string, Real>> ions;
    for (const std::string& line : lines) {
        const std::vector<std::string> tokens = split_whitespace(line);
        if (tokens.size() >= 2) {
            ions.emplace_back(tokens[0], std::stold(tokens[1]));
        }
    }
    return ions;
}

void read_block(GuiderTextIntermediate& record, GuiderSection section) {
    const std::string& header = section.header;
    if (header == kIonListHeader) {
        record.ion_list = read_ion_list(section.lines);
    } else if (header == kRecipeListHeader) {
        for (const std::string& line : section.lines) {
            const std::string r = trim_whitespace(line);
            if (!r.empty()) {
                record.recipe_lines.push_back(read_recipe_line(r));
            }
        }
    } else if (starts_with(header, kShHeaderForOrv)) {
        record.sh_header_for_orv = section.lines;
    } else if (starts_with(header, kShHeaderForVasp)) {
        record.sh_header_for_vasp = section.lines;
    }
    record.sections.push_back(std::move(section));
}

void read_key_line(GuiderTextIntermediate& record, const std::string& t) {
    const std::vector<std::string> tokens = split_whitespace(t);
    if (tokens.empty()) {
        return;
    }
    const std::string& key = tokens.front();
    if (std::find(kRecognisedKeys.begin(), kRecognisedKeys.end(), key) == kRecognisedKeys.end()) {
        record.unknown_lines.push_back(t);
        return;
    }
    append_scalar_field(record, key, trim_whitespace(t.substr(key.size())));
}

// Option values are converted only after the whole file was walked, so a later line wins and
// their conversion errors come after every error of the walk.
GuideOptions read_options(const std::vector<std::pair<std::string, std::string>>& fields) {
    GuideOptions options;
    for (const auto& [key, value] : fields) {
        if (key == "NRandomSeeds") {
            options.n_random_seeds = std::stoi(value);
        } else if (key == "ShellWidth") {
            options.shell_width = std::stold(value);
        } else if (key == "WYCIdentityLength") {
            options.wyc_identity_length = std::stold(value);
        } else if (key == "ABCWeights") {
            const std::vector<std::string> tokens = split_whitespace(value);
            if (tokens.size() == 3) {
                options.abc_weights = {std::stold(tokens[0]), std::stold(tokens[1]),
                                       std::stold(tokens[2])};
            }
        } else if (key == "ChopLevel") {
            options.chop_level = std::stold(value);
        } else if (key == "TargetCPUTimeInSec") {
            options.target_cpu_time_sec = std::stoi(value);
        } else if (key == "StrictNoAddedSites") {
            options.strict_no_added_sites = read_boolean(value);
        } else if (key == "SkipRGOptimization") {
            options.skip_rg_optimization = read_boolean(value);
        } else if (key == "SkipEwaldEvaluation") {
            options.skip_ewald_evaluation = read_boolean(value);
        }
    }
    return options;
}

// After the final checks: the numbers that stand at the end of the walk, named by their key.
void require_finite_numbers(const GuiderTextIntermediate& record, const std::string& path) {
    const std::string in = " in " + path;
    for (const auto& [kind, fraction] : record.target_fractions) {
        require_finite(fraction, "Target fraction of " + kind + in);
    }
    for (const auto& [kind, oxidation] : record.ion_list) {
        require_finite(oxidation, "IonList oxidation of " + kind + in);
    }
    const GuideOptions& o = record.options;
    require_finite(o.shell_width, "ShellWidth" + in);
    require_finite(o.wyc_identity_length, "WYCIdentityLength" + in);
    require_finite(o.abc_weights, "ABCWeights" + in);
    require_finite(o.chop_level, "ChopLevel" + in);
}

} // namespace

void append_scalar_field(GuiderTextIntermediate& record, const std::string& key,
                         const std::string& value) {
    record.scalar_fields.emplace_back(key, value);
}

GuiderTextIntermediate parse_guider_text_file(const std::string& path) {
    const std::optional<std::vector<std::string>> read = read_file_lines(path);
    if (!read) {
        throw open_failure(path);
    }
    const std::vector<std::string>& lines = *read;
    GuiderTextIntermediate record;
    std::size_t i = 0;
    while (i < lines.size()) {
        const std::string t = trim_whitespace(lines[i]);
        ++i;
        if (t.empty()) {
            continue;
        }
        if (starts_with(t, "Target\t") || starts_with(t, "Target ")) {
            record.target_fractions = read_target_line(t);
            append_scalar_field(record, "Target", t);
        } else if (starts_with(t, "NumberFixedAt")) {
            record.number_fixed_at = split_whitespace(t).back();
            append_scalar_field(record, "NumberFixedAt", record.number_fixed_at);
        } else if (starts_with(t, "NTargetSites")) {
            record.n_target_sites = std::stoi(split_whitespace(t).back());
            append_scalar_field(record, "NTargetSites", std::to_string(record.n_target_sites));
        } else if (starts_with(t, "====")) {
            GuiderSection section;
            section.header = t;
            while (i < lines.size() && trim_whitespace(lines[i]) != "STOP") {
                section.lines.push_back(lines[i]);
                ++i;
            }
            ++i; // past the "STOP" line, or past the end
            read_block(record, std::move(section));
        } else {
            read_key_line(record, t);
        }
    }
    record.options = read_options(record.scalar_fields);
    if (record.target_fractions.empty()) {
        throw missing_target(path);
    }
    if (record.n_target_sites == 0) {
        throw missing_n_target_sites(path);
    }
    if (record.recipe_lines.empty()) {
        throw missing_recipe_block(path);
    }
    require_finite_numbers(record, path);
    return record;
}

} // namespace orv::adapter
