#include "guide/writers.hpp"

#include <array>

#include "model/text_format.hpp"

namespace orv::guide_steps {

namespace {

const std::string kSeparator(154, '=');

const char* const kRecipeLegend =
    "kind=oxidation=random_pickup=random_pickup_trial="
    "[[[to_which(kind;\"vac\"->delete)=to_which(oxidation)=to_which(number)]]]";

const char* const kSwapTips =
    "Tips on SWAP: \"STOPSWAP.txt\" created during swap() will abort swap() in the middle of "
    "swap().";

std::string vector_components(const std::array<Real, 3>& v) {
    return format_fixed(v[0], 10) + " " + format_fixed(v[1], 10) + " " + format_fixed(v[2], 10);
}

bool is_white_space(char ch) {
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r';
}

// White space in a prefix would split the OutputPrefix line for a reader of the file.
std::string ready_file_prefix(const std::string& output_prefix) {
    if (output_prefix.empty()) {
        return "orvpy";
    }
    std::string prefix = output_prefix;
    for (char& ch : prefix) {
        if (is_white_space(ch)) {
            ch = '_';
        }
    }
    return prefix;
}

} // namespace

std::string write_ready_file_text(const ReadyModel& model, const ReadyFileWriteOptions& options) {
    std::string out;
    out += "vec_a " + vector_components(model.lattice.a) + "\n";
    out += "vec_b " + vector_components(model.lattice.b) + "\n";
    out += "vec_c " + vector_components(model.lattice.c) + "\n";
    out += "NAtomConfig " + std::to_string(model.atoms.size()) + "\n";
    out += "AtomConfig\n";
    for (const auto& atom : model.atoms) {
        out += atom.kind + " " + format_fixed(atom.oxidation, 3) + " " + format_fixed(atom.x, 10) +
               " " + format_fixed(atom.y, 10) + " " + format_fixed(atom.z, 10) + "\n";
    }
    const auto& e = model.supercell_expansion;
    out += "SupercellExpansion " + std::to_string(e[0]) + " " + std::to_string(e[1]) + " " +
           std::to_string(e[2]) + "\n";
    out += "ChopLevel " + std::to_string(options.chop_level) + "\n";
    out += "RGFindFactor " + std::to_string(model.rg_find_factor) + "\n";
    out += "OutputPrefix " + ready_file_prefix(model.output_prefix) + options.output_prefix_suffix +
           "\n";
    out += "verbose(Yes1No0) " + std::to_string(options.verbose) + "\n";
    out += "CreateRecipeStrictMode(Yes1No0) " + std::to_string(options.create_recipe_strict_mode) +
           "\n";
    out += "PrintTheStablestUnstablest(Yes1No0) " +
           std::to_string(options.print_stablest_unstablest) + "\n";
    const std::int64_t running_index_delta =
        options.running_index_delta != 0 ? options.running_index_delta
                                         : -static_cast<std::int64_t>(options.target_cpu_time_sec);
    out += "RunningIndexDelta(Negative:TargetCPUTimeInSec) " + std::to_string(running_index_delta) +
           "\n";
    out += "RunningIndexMonitor(No-1) " + std::to_string(options.running_index_monitor) + "\n";
    out += "Swap(NotSteepest2Yes1No0;For_PrintTheStablestUnstablest=1_Only) " +
           std::to_string(options.swap) + "\n";
    out += "MaxSwap(NoLimit-1) " + std::to_string(options.max_swap) + "\n";
    out += "RestartRecipeFilename(IfNo;none) " + options.restart_recipe_filename + "\n";
    out += kSeparator + "\n";

    std::size_t written_recipes = 0;
    for (const auto& recipe : model.recipes) {
        if (!recipe.modifications.empty()) {
            ++written_recipes;
        }
    }
    out += "NRecipe " + std::to_string(written_recipes) + "\n";
    out += kSeparator + "\n";
    out += std::string(kRecipeLegend) + "\n";
    out += kSeparator + "\n";
    for (const auto& recipe : model.recipes) {
        if (recipe.modifications.empty()) {
            continue;
        }
        out += recipe.from + " " + format_fixed(recipe.oxidation, 3) + " " +
               std::to_string(recipe.random_pickup) + " " +
               std::to_string(recipe.random_pickup_trial);
        for (const auto& row : recipe.modifications) {
            out += " " + row.to + " " + format_fixed(row.oxidation, 3) + " " +
                   std::to_string(row.count);
        }
        out += "\n";
    }
    out += kSeparator + "\n";
    out += "NEnergyTableLine(if-1,auto) " + std::to_string(options.n_energy_table_line) + "\n";
    out += kSeparator + "\n";
    out += options.energy_table_default_line + "\n";
    out += kSeparator + "\n";
    out += kSwapTips;
    return out;
}

std::string write_poscar_text(const ReadyModel& model) {
    std::string out;
    out += model.output_prefix + "\n";
    out += "1.0\n";
    for (const auto* vector : {&model.lattice.a, &model.lattice.b, &model.lattice.c}) {
        out += ' ';
        out += vector_components(*vector);
        out += '\n';
    }
    std::string kinds = " ";
    std::string counts = " ";
    for (std::size_t i = 0; i < model.poscar_species_counts.size(); ++i) {
        const auto& entry = model.poscar_species_counts[i];
        if (i != 0) {
            kinds += ' ';
            counts += ' ';
        }
        kinds += entry.kind;
        counts += std::to_string(entry.count);
    }
    out += kinds + "\n";
    out += counts + "\n";
    out += "Direct\n";
    for (std::size_t i = 0; i < model.atoms.size(); ++i) {
        const auto& atom = model.atoms[i];
        if (i != 0) {
            out += '\n';
        }
        out += ' ';
        out += format_fixed(atom.x, 10) + " " + format_fixed(atom.y, 10) + " " +
               format_fixed(atom.z, 10);
    }
    return out;
}

} // namespace orv::guide_steps
