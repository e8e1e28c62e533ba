/*
 * Reads a job description into one GuiderTextIntermediate. The loop at the end trims each line,
 * skips blank ones and hands the rest to the first matching branch: the target line, two keys with
 * their own branches, a "====" block that runs to "STOP", or a plain key line. Recognised
 * single-line values also go to scalar_fields in file order, and the options are converted from
 * that list once the walk is over. The required parts are checked after that and finiteness last,
 * so a file with several faults reports the earliest of these stages.
 */
#include "readers/guider_text.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "model/input_checks.hpp"
#include "readers/text.hpp"

namespace orv::adapter {

namespace {

// Both list headers must equal the whole trimmed line, spelling included. A header that differs in
// one character is still stored as a section, but its lines are not parsed.
constexpr std::string_view kIonListHeader = "====IonList====";
constexpr std::string_view kRecipeListHeader =
    "====InputFilename_Prefix_SapceGroup_Recipe_List====";
// These two are matched as prefixes, so a header line may carry more text after them.
constexpr std::string_view kShHeaderForOrv = "=====SH_Header_forORV";
constexpr std::string_view kShHeaderForVasp = "=====SH_Header_forVASP";

// A key line counts as recognised when its first token equals one of these exactly; otherwise it
// goes to unknown_lines. Keys that read_options has no branch for are still kept as text in
// scalar_fields. The array size is written out, so adding a key means raising it too.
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

// substr cuts the prefix length to what the text holds, so a text shorter than the prefix compares
// unequal and nothing throws.
bool starts_with(const std::string& text, std::string_view prefix) {
    return std::string_view(text).substr(0, prefix.size()) == prefix;
}

// The substitution groups and the declared count are found by hand-written scanners that take
// the same text as the patterns "\(\s*([A-Za-z0-9_]+)\s*->\s*([A-Za-z0-9_\s]+?)\s*\)" and
// "NRecipe=\s*([0-9]+)": std::regex recurses once per matched character and overflows the
// stack on a long line. White space is that of the classic locale.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '_';
}

// Gives the index of the first character from i on that is not accepted, or text.size() if there
// is none. An unchanged index therefore means that nothing matched, which is how the callers
// detect an empty name or number.
std::size_t skip(std::string_view text, std::size_t i, bool (*accept)(char)) {
    while (i < text.size() && accept(text[i])) {
        ++i;
    }
    return i;
}

// One group opening at text[open] == '(': the name runs as far as name characters go (a shorter
// one could not be followed by the arrow), and the targets are everything up to the first
// character that is neither a name character nor white space, which must close the group. The
// pattern's blanks around the targets do not change their tokens.
std::optional<RecipeSpec> read_group(std::string_view text, std::size_t open) {
    // For "(Li -> Na K)" with open = 0: name is 1, name_end 3, arrow 4, targets 6 and targets_end
    // 11, where the closing parenthesis stands. The result is the name "Li" with the targets "Na"
    // and "K".
    const std::size_t name = skip(text, open + 1, is_space);
    const std::size_t name_end = skip(text, name, is_name_char);
    if (name_end == name) {
        return std::nullopt;
    }
    const std::size_t arrow = skip(text, name_end, is_space);
    // arrow is at most text.size(), so substr cannot throw here; at the end of the text it gives
    // an empty view, which fails the comparison.
    if (text.substr(arrow, 2) != "->") {
        return std::nullopt;
    }
    const std::size_t targets = arrow + 2;
    const std::size_t targets_end =
        skip(text, targets, [](char c) { return is_name_char(c) || is_space(c); });
    // Rejects an arrow with nothing after it, a text that ends before the group closes, and a
    // target list broken by another character such as a comma. The size test must come before
    // text[targets_end] is read.
    if (targets_end == targets || targets_end == text.size() || text[targets_end] != ')') {
        return std::nullopt;
    }
    return RecipeSpec{std::string(text.substr(name, name_end - name)),
                      split_whitespace(std::string(text.substr(targets, targets_end - targets)))};
}

// Every parenthesis that opens a group gives one; a group holds no other parenthesis, so the
// groups found this way never overlap.
std::vector<RecipeSpec> read_substitution_groups(std::string_view text) {
    std::vector<RecipeSpec> specs;
    // The search goes on one character after each parenthesis, also after a failed one, so a stray
    // opening does not hide a later group: "(x (A -> B)" still gives A -> B.
    for (std::size_t i = text.find('('); i != std::string_view::npos; i = text.find('(', i + 1)) {
        if (std::optional<RecipeSpec> spec = read_group(text, i)) {
            specs.push_back(std::move(*spec));
        }
    }
    return specs;
}

// The digits of the first "NRecipe=" that white space and at least one digit follow.
std::optional<std::string> read_declared_n_recipe(std::string_view text) {
    constexpr std::string_view key = "NRecipe=";
    // A key without digits is passed over and the search continues: "NRecipe= x NRecipe=2" gives
    // "2". The digits stay text, so the range error for a number too large for int comes from the
    // caller's std::stoi.
    for (std::size_t at = text.find(key); at != std::string_view::npos;
         at = text.find(key, at + 1)) {
        const std::size_t digits = skip(text, at + key.size(), is_space);
        const std::size_t digits_end = skip(text, digits, is_digit);
        if (digits_end > digits) {
            return std::string(text.substr(digits, digits_end - digits));
        }
    }
    return std::nullopt;
}

// Only these four spellings mean true. Any other text, including "yes" and an empty value, means
// false and raises no error.
bool read_boolean(const std::string& value) {
    return value == "1" || value == "true" || value == "TRUE" || value == "True";
}

std::vector<std::pair<std::string, Real>> read_target_line(const std::string& t) {
    const std::vector<std::string> tokens = split_whitespace(t);
    // The word "Target" plus pairs of kind and number always make an odd token count, with three
    // as the smallest. An even count means that a kind or a number lacks its partner.
    if (tokens.size() < 3 || tokens.size() % 2 == 0) {
        throw malformed_target_line();
    }
    std::vector<std::pair<std::string, Real>> pairs;
    // "Target Li 0.5 O 1" has five tokens, so k takes 1 and 3 and gives (Li, 0.5) and (O, 1). A
    // kind that appears twice is kept twice, in order.
    for (std::size_t k = 1; k + 1 < tokens.size(); k += 2) {
        pairs.emplace_back(tokens[k], std::stold(tokens[k + 1]));
    }
    return pairs;
}

GuiderRecipeLine read_recipe_line(const std::string& r) {
    const std::vector<std::string> tokens = split_whitespace(r);
    // Only the first three tokens are read by position, but at least five are required. A line
    // that has five tokens and no readable group passes with an empty recipe list.
    if (tokens.size() < 5) {
        throw malformed_recipe_line();
    }
    GuiderRecipeLine line;
    line.poscar_filename = tokens[0];
    line.output_prefix = tokens[1];
    line.space_group = std::stoi(tokens[2]);
    // Scans the whole line and not the tokens, because a group has blanks inside and splitting
    // would break it apart.
    line.recipes = read_substitution_groups(r);
    // Without a declared count the field keeps its default of 0. The count is not compared with
    // the number of groups found.
    if (const std::optional<std::string> declared = read_declared_n_recipe(r)) {
        line.declared_n_recipe = std::stoi(*declared);
    }
    line.raw_line = r;
    return line;
}

std::vector<std::pair<std::string, Real>> read_ion_list(const std::vector<std::string>& lines) {
    std::vector<std::pair<std::string, Real>> ions;
    for (const std::string& line : lines) {
        const std::vector<std::string> tokens = split_whitespace(line);
        // Blank lines and lines with a single token are skipped without an error, and tokens after
        // the second are ignored. A second token that is not a number makes std::stold throw.
        if (tokens.size() >= 2) {
            ions.emplace_back(tokens[0], std::stold(tokens[1]));
        }
    }
    return ions;
}

void read_block(GuiderTextIntermediate& record, GuiderSection section) {
    // A reference into section, so it is valid only until section is moved from. A repeated ion
    // list or SH block replaces the earlier one, while recipe lines from several blocks add up.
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
    // Must stay the last step: the branches above still read the header and lines that this moves
    // away. Sections with unknown headers are kept here as well.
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
    // t arrives trimmed, so the key starts at index 0 and the rest of the line is its value.
    // Blanks inside the value are kept, so a command keeps its arguments; a key that stands alone
    // gives an empty value.
    append_scalar_field(record, key, trim_whitespace(t.substr(key.size())));
}

// Option values are converted only after the whole file was walked, so a later line wins and
// their conversion errors come after every error of the walk.
GuideOptions read_options(const std::vector<std::pair<std::string, std::string>>& fields) {
    // Starts from the defaults of GuideOptions, so an absent key leaves its option untouched. A
    // number key with an empty value makes the std::sto* call throw.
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
            // Any other number of tokens leaves the weights as they were and raises no error.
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
    // std::stold accepts "nan" and "inf" as numbers, so the conversions alone do not keep them
    // out. The integer options need no such check.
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
    // Repeated keys are kept in call order; read_options depends on that order.
    record.scalar_fields.emplace_back(key, value);
}

GuiderTextIntermediate parse_guider_text_file(const std::string& path, const ReadPoll& poll) {
    const std::optional<std::vector<std::string>> read = read_file_lines(path, poll);
    if (!read) {
        throw open_failure(path);
    }
    const std::vector<std::string>& lines = *read;
    GuiderTextIntermediate record;
    std::size_t i = 0;
    while (i < lines.size()) {
        const std::string t = trim_whitespace(lines[i]);
        // Moved on before the branches, so a block starts collecting at the line after its header.
        ++i;
        if (t.empty()) {
            continue;
        }
        // The tab or blank is needed to tell this line from "TargetCPUTimeInSec", which has to
        // reach read_key_line.
        if (starts_with(t, "Target\t") || starts_with(t, "Target ")) {
            record.target_fractions = read_target_line(t);
            append_scalar_field(record, "Target", t);
        } else if (starts_with(t, "NumberFixedAt")) {
            record.number_fixed_at = split_whitespace(t).back();
            append_scalar_field(record, "NumberFixedAt", record.number_fixed_at);
        } else if (starts_with(t, "NTargetSites")) {
            // The last token is the value. Its converted form goes into scalar_fields, so "007" is
            // recorded as "7".
            record.n_target_sites = std::stoi(split_whitespace(t).back());
            append_scalar_field(record, "NTargetSites", std::to_string(record.n_target_sites));
        } else if (starts_with(t, "====")) {
            GuiderSection section;
            section.header = t;
            // "STOP" is compared after trimming, but the lines are stored untrimmed. Another
            // "====" line before "STOP" is content of this block and opens no new one, and a block
            // without "STOP" takes the rest of the file.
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
    // Runs before the checks for missing parts, so a malformed option value is reported ahead of a
    // missing Target line.
    record.options = read_options(record.scalar_fields);
    if (record.target_fractions.empty()) {
        throw missing_target(path);
    }
    // 0 is the field's default, so a file that states 0 is treated like one without the line.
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
