/*
 * Turns a parsed guider record into a GuideInput: the structure comes from the POSCAR that the
 * first recipe line names, and composition, charges, recipes, symmetry and options come from the
 * record. The entry points build on each other: the run input wraps the guide input, which parses
 * the text file and then normalizes it.
 */
#include "readers/normalize.hpp"

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <stdexcept>

#include "readers/poscar.hpp"

namespace orv::adapter {

namespace {

std::runtime_error no_recipe_line() {
    return std::runtime_error("normalize_guider_text requires at least one recipe line");
}

std::runtime_error count_out_of_range(const std::string& kind) {
    return std::runtime_error("normalize_guider_text: the target count of " + kind +
                              " (fraction times NTargetSites) is outside the int32 range");
}

// Halves away from zero, in extended precision.
std::int32_t target_count(const std::string& kind, Real fraction, std::int32_t n_target_sites) {
    // With 10 sites a fraction of 0.25 gives 2.5, which becomes 3.
    const Real count = std::round(fraction * static_cast<Real>(n_target_sites));
    // A count that does not fit would wrap silently into a nonsense composition.
    if (!(count >= static_cast<Real>(std::numeric_limits<std::int32_t>::min()) &&
          count <= static_cast<Real>(std::numeric_limits<std::int32_t>::max()))) {
        // The condition is negated so that NaN, which fails every comparison, ends up here too.
        throw count_out_of_range(kind);
    }
    return static_cast<std::int32_t>(count);
}

} // namespace

GuideInput normalize_guider_text(const GuiderTextIntermediate& intermediate,
                                 const std::string& base_dir, const ReadPoll& poll) {
    // Must precede front(), which is undefined on an empty vector; a record built by hand may have
    // no recipe lines.
    if (intermediate.recipe_lines.empty()) {
        throw no_recipe_line();
    }
    const GuiderRecipeLine& r = intermediate.recipe_lines.front();
    // An absolute file name replaces base_dir in this join.
    const std::string poscar_path =
        (std::filesystem::path(base_dir) / std::filesystem::path(r.poscar_filename)).string();

    GuideInput input;
    input.structure = parse_poscar_file(poscar_path, poll);
    // Overwrites the title read from the POSCAR.
    input.structure.title = r.output_prefix;
    input.composition.n_target_sites = intermediate.n_target_sites;
    input.composition.number_fixed_at = intermediate.number_fixed_at;
    for (const auto& [kind, fraction] : intermediate.target_fractions) {
        // Each count is rounded by itself, so the sum may miss n_target_sites: three fractions of
        // 0.3333 with 10 sites give 3 + 3 + 3 = 9.
        input.composition.entries.push_back(
            CompositionEntry{kind, target_count(kind, fraction, intermediate.n_target_sites)});
    }
    for (const auto& [kind, oxidation] : intermediate.ion_list) {
        input.charges.values.push_back(ChargeEntry{kind, oxidation});
    }
    input.recipes = r.recipes;
    input.symmetry.space_group = r.space_group;
    input.options = intermediate.options;
    return input;
}

GuideInput parse_guider_text_to_guide_input(const std::string& guider_path,
                                            const std::string& base_dir, const ReadPoll& poll) {
    const GuiderTextIntermediate intermediate = parse_guider_text_file(guider_path, poll);
    // A guider path without a directory gives an empty base, so a relative POSCAR name is then
    // looked up in the working directory.
    const std::string base =
        base_dir.empty() ? std::filesystem::path(guider_path).parent_path().string() : base_dir;
    return normalize_guider_text(intermediate, base, poll);
}

RunInput parse_guider_text_to_run_input(const std::string& guider_path, const std::string& base_dir,
                                        const ReadPoll& poll) {
    RunInput input;
    input.guide = parse_guider_text_to_guide_input(guider_path, base_dir, poll);
    return input;
}

} // namespace orv::adapter
