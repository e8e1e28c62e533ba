/*
 * Exercises the conversion of a guider text, together with the POSCAR it names, into guide and run
 * inputs. Most tests write small files to a scratch folder, parse the guider from disk and compare
 * the resulting record or the error message; the count tests fill the intermediate record by hand
 * and call the normalizing step directly. The edge of a cubic cell serves as a fingerprint that
 * tells which POSCAR was opened. The last test also ties the default solve options to the table in
 * the search reference, so a default and its documentation have to change together.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "readers/normalize.hpp"
#include "tests/cpp/fixtures.hpp"
#include "tests/cpp/reader_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using orv::Real;
using orv::adapter::GuiderTextIntermediate;
using orv::adapter::normalize_guider_text;
using orv::adapter::parse_guider_text_to_guide_input;
using orv::adapter::parse_guider_text_to_run_input;
using Vec3 = std::array<Real, 3>;

// A cube of the given edge with one site, so that the lattice shows which file was read.
std::string cube_poscar(int edge) {
    const std::string e = std::to_string(edge);
    return "POSCAR title\n1\n" + e + " 0 0\n0 " + e + " 0\n0 0 " + e + "\nNa\n1\nDirect\n0 0 0\n";
}

// Holds one recipe line, which opens with the POSCAR name. The name is inserted as it stands, so a
// test can pass a bare name, a relative one or an absolute path.
std::string guider_naming(const std::string& poscar) {
    return "Target Na 0.5 Cl 0.5\nNTargetSites 8\n"
           "====InputFilename_Prefix_SapceGroup_Recipe_List====\n" +
           poscar + " NaCl 225 (Na -> Na K)\nSTOP\n";
}

// Runs a test body with another working directory and restores the old one.
class WorkingDirectory {
public:
    // The old folder is stored before the body changes it. If the change throws, no object exists
    // and the destructor does not run, which is right because the folder is still the old one.
    explicit WorkingDirectory(const fs::path& dir) : previous_(fs::current_path()) {
        fs::current_path(dir);
    }
    // Runs also when a failed ASSERT returns early from the test body. The working directory
    // belongs to the whole process, so a test that left it changed would affect relative paths in
    // later tests.
    ~WorkingDirectory() { fs::current_path(previous_); }
    // A copy would restore the folder a second time, at the end of some other scope.
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;

private:
    fs::path previous_;
};

// One row of the path table. The expected edge names the file that must be read: 3 for the one in
// job, 5 for other and 7 for abs.
struct BaseDirCase {
    std::string name;
    std::string poscar_name; // "{root}" stands for the scratch folder
    // May hold "{root}" too. An empty text stands for no base folder, in which case the folder of
    // the guider file counts.
    std::string base_dir;
    Real expected_edge;
};

// GoogleTest finds this overload through the argument's namespace and prints the case name in
// place of the raw bytes of the record.
void PrintTo(const BaseDirCase& c, std::ostream* os) {
    *os << c.name;
}

class BaseDirectory : public ::testing::TestWithParam<BaseDirCase> {};

// The scratch folder is known only while a test runs, so the case table carries a marker that is
// filled in here. Only the first marker is replaced, 6 being its length, and a text without one
// comes back unchanged.
std::string with_root(std::string text, const fs::path& root) {
    if (const auto at = text.find("{root}"); at != std::string::npos) {
        text.replace(at, 6, root.string());
    }
    return text;
}

// Two files share the name POSCAR_rel and differ only in folder and edge. A wrong choice of folder
// therefore shows up as a wrong lattice and not as an open error.
TEST_P(BaseDirectory, DecidesWhichPoscarIsRead) {
    const BaseDirCase& c = GetParam();
    const fs::path root = orv_test::scratch_dir();
    orv_test::write_file(root / "job" / "POSCAR_rel", cube_poscar(3));
    orv_test::write_file(root / "other" / "POSCAR_rel", cube_poscar(5));
    orv_test::write_file(root / "abs" / "POSCAR", cube_poscar(7));
    // The guider lies in job, beside the cube of edge 3, so an empty base must lead to that cube.
    const std::string guider = orv_test::write_file(root / "job" / "guider.txt",
                                                    guider_naming(with_root(c.poscar_name, root)));
    const orv::GuideInput g = parse_guider_text_to_guide_input(guider, with_root(c.base_dir, root));
    EXPECT_EQ(g.structure.lattice.a, (Vec3{c.expected_edge, 0, 0}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BaseDirectory,
    ::testing::Values(
        BaseDirCase{"empty_base_is_the_guider_folder", "POSCAR_rel", "", 3},
        BaseDirCase{"given_base", "POSCAR_rel", "{root}/other", 5},
        BaseDirCase{"given_base_with_separator", "POSCAR_rel", "{root}/other/", 5},
        BaseDirCase{"absolute_name_ignores_base", "{root}/abs/POSCAR", "{root}/other", 7},
        BaseDirCase{"absolute_name_ignores_guider_folder", "{root}/abs/POSCAR", "", 7}),
    orv_test::ByName{});

// The POSCAR is missing on purpose: the error message then shows the joined path, and one expected
// text for both calls proves that a trailing separator is not doubled.
TEST(Normalize, JoinedPoscarPathIsTheSameWithAndWithoutTrailingSeparator) {
    const fs::path root = orv_test::scratch_dir();
    const std::string guider =
        orv_test::write_file(root / "guider.txt", guider_naming("missing.vasp"));
    const std::string message = "Could not open POSCAR file: " + (root / "missing.vasp").string();
    orv_test::expect_runtime_error([&] { parse_guider_text_to_guide_input(guider, root.string()); },
                                   message);
    orv_test::expect_runtime_error(
        [&] { parse_guider_text_to_guide_input(guider, root.string() + "/"); }, message);
}

// A guider name without a folder part gives nothing to join with when the base is empty too. The
// message must show the plain name, with no "./" or "/" in front, and the second file shows that
// such a name can be read.
TEST(Normalize, BareGuiderNameUsesThePoscarNameUnchanged) {
    const fs::path root = orv_test::scratch_dir();
    orv_test::write_file(root / "guider.txt", guider_naming("missing.vasp"));
    orv_test::write_file(root / "bare.txt", guider_naming("POSCAR_here"));
    orv_test::write_file(root / "POSCAR_here", cube_poscar(4));
    // The relative names below resolve against the working directory, so the switch has to come
    // before the parse calls.
    const WorkingDirectory cd(root);
    orv_test::expect_runtime_error([] { parse_guider_text_to_guide_input("guider.txt", ""); },
                                   "Could not open POSCAR file: missing.vasp");
    EXPECT_EQ(parse_guider_text_to_guide_input("bare.txt", "").structure.lattice.a,
              (Vec3{4, 0, 0}));
}

// This input has two faults, no NTargetSites line and a POSCAR that does not exist. Getting the
// first message shows that the guider's settings are checked before the structure is opened.
TEST(Normalize, GuiderErrorsComeBeforePoscarErrors) {
    const std::string guider = orv_test::write_scratch_file(
        "guider.txt", "Target Na 1\n====InputFilename_Prefix_SapceGroup_Recipe_List====\n"
                      "missing.vasp P 1 x y\nSTOP\n");
    orv_test::expect_runtime_error([&] { parse_guider_text_to_guide_input(guider, ""); },
                                   "Missing NTargetSites in guider text file: " + guider);
}

TEST(Normalize, FirstRecipeLineMakesTheGuideInput) {
    const fs::path root = orv_test::scratch_dir();
    orv_test::write_file(root / "first.vasp", cube_poscar(3));
    // The second line's POSCAR does not exist: reading it would fail.
    const std::string guider = orv_test::write_file(
        root / "guider.txt", "Target Na 0.25 Cl 0.75\nNTargetSites 96\nShellWidth 1.5\n"
                             "StrictNoAddedSites 1\n"
                             "====IonList====\nNa 1\nCl -1\nNa 2\nSTOP\n"
                             "====InputFilename_Prefix_SapceGroup_Recipe_List====\n"
                             "first.vasp NaCl 225 NRecipe=2 (Na -> Na K) (Cl -> Cl Br)\n"
                             "second.vasp Other 1 (Cl -> F)\nSTOP\n");
    const orv::GuideInput g = parse_guider_text_to_guide_input(guider, "");

    // The title comes from the recipe line; the file itself says "POSCAR title".
    EXPECT_EQ(g.structure.title, "NaCl");
    EXPECT_EQ(g.structure.lattice.c, (Vec3{0, 0, 3}));
    ASSERT_EQ(g.structure.sites.size(), 1u);
    EXPECT_EQ(g.structure.sites[0].kind, "Na");
    EXPECT_TRUE(g.structure.fractional_coordinates);

    EXPECT_EQ(g.composition.n_target_sites, 96);
    // Nothing in the guider text sets this, so it is the value the conversion supplies by itself.
    EXPECT_EQ(g.composition.number_fixed_at, "O");
    ASSERT_EQ(g.composition.entries.size(), 2u);
    EXPECT_EQ(g.composition.entries[0].kind, "Na");
    // Fraction times sites: 0.25 * 96 = 24, and below 0.75 * 96 = 72.
    EXPECT_EQ(g.composition.entries[0].count, 24);
    EXPECT_EQ(g.composition.entries[1].kind, "Cl");
    EXPECT_EQ(g.composition.entries[1].count, 72);

    // Na is listed twice, with charges 1 and 2. Both entries stay, in file order, since one kind
    // may have several oxidation states.
    ASSERT_EQ(g.charges.values.size(), 3u);
    EXPECT_EQ(g.charges.values[1].kind, "Cl");
    EXPECT_EQ(g.charges.values[1].oxidation, -1);
    EXPECT_EQ(g.charges.values[2].kind, "Na");
    EXPECT_EQ(g.charges.values[2].oxidation, 2);

    // Both bracketed recipes of the first line and none of the second; taking in (Cl -> F) as well
    // would make three.
    ASSERT_EQ(g.recipes.size(), 2u);
    EXPECT_EQ(g.recipes[0].from, "Na");
    EXPECT_EQ(g.recipes[0].to, (std::vector<std::string>{"Na", "K"}));
    EXPECT_EQ(g.recipes[1].from, "Cl");
    EXPECT_EQ(g.symmetry.space_group, 225);
    EXPECT_TRUE(g.symmetry.wyc_operations.empty());
    EXPECT_FALSE(g.symmetry.from_spglib);
    EXPECT_FALSE(g.has_supercell_expansion);
    EXPECT_EQ(g.supercell_expansion, (std::array<std::int32_t, 3>{1, 1, 1}));

    // 1.5 has an exact binary form, so plain equality is enough here.
    EXPECT_EQ(g.options.shell_width, 1.5L);
    EXPECT_TRUE(g.options.strict_no_added_sites);
    // The guider text says nothing about this option or the next, so these are defaults.
    EXPECT_EQ(g.options.n_random_seeds, 2000);
    EXPECT_EQ(g.options.fixed_rg_find_factor, -1);
}

// One row of the rounding table; expected[i] is the count for fractions[i].
struct CountCase {
    std::string name;
    std::vector<std::pair<std::string, Real>> fractions;
    std::int32_t n_target_sites;
    std::vector<std::int32_t> expected;
};

void PrintTo(const CountCase& c, std::ostream* os) {
    *os << c.name;
}

class TargetCounts : public ::testing::TestWithParam<CountCase> {};

// The intermediate is built by hand, so that odd values such as a negative fraction reach the
// rounding step without passing through the text parser.
TEST_P(TargetCounts, RoundHalvesAwayFromZero) {
    const CountCase& c = GetParam();
    GuiderTextIntermediate in;
    // Normalizing needs at least one recipe line, and the POSCAR it names must exist because the
    // structure is read in the same call.
    in.recipe_lines.emplace_back();
    in.recipe_lines[0].poscar_filename = orv_test::write_scratch_file("POSCAR", cube_poscar(3));
    in.target_fractions = c.fractions;
    in.n_target_sites = c.n_target_sites;
    const orv::GuideInput g = normalize_guider_text(in, "");
    ASSERT_EQ(g.composition.entries.size(), c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
        EXPECT_EQ(g.composition.entries[i].kind, c.fractions[i].first);
        EXPECT_EQ(g.composition.entries[i].count, c.expected[i]) << "entry " << i;
    }
}

// The cases tell rounding rules apart. 0.5 * 5 = 2.5 gives 3 and 0.5 * 1 gives 1, where rounding
// halves to even would give 2 and 0; -0.5 * 3 = -1.5 gives -2, where adding a half and flooring
// would give -1. Each entry is rounded alone, so two halves of 3 become 2 + 2 = 4 sites.
INSTANTIATE_TEST_SUITE_P(
    Cases, TargetCounts,
    ::testing::Values(CountCase{"quarters_of_96", {{"Li", 0.25L}, {"Co", 0.75L}}, 96, {24, 72}},
                      CountCase{
                          "halves_of_three_need_not_add_up", {{"A", 0.5L}, {"B", 0.5L}}, 3, {2, 2}},
                      CountCase{"half_of_five", {{"A", 0.5L}}, 5, {3}},
                      CountCase{"half_of_one", {{"A", 0.5L}}, 1, {1}},
                      CountCase{"just_below_half", {{"A", 0.49L}}, 5, {2}},
                      CountCase{"negative_half", {{"A", -0.5L}}, 3, {-2}}),
    orv_test::ByName{});

// Only the product is too large: 1e9 * 8 = 8e9, above the int32 limit of 2147483647. The message
// has to name the kind concerned.
TEST(Normalize, CountOutsideTheInt32RangeFails) {
    GuiderTextIntermediate in;
    in.recipe_lines.emplace_back();
    in.recipe_lines[0].poscar_filename = orv_test::write_scratch_file("POSCAR", cube_poscar(3));
    in.target_fractions = {{"A", 1e9L}};
    in.n_target_sites = 8;
    orv_test::expect_runtime_error([&] { normalize_guider_text(in, ""); },
                                   "normalize_guider_text: the target count of A (fraction times "
                                   "NTargetSites) is outside the int32 range");
}

TEST(Normalize, IntermediateWithoutRecipeLineFails) {
    orv_test::expect_runtime_error([] { normalize_guider_text(GuiderTextIntermediate{}, "x"); },
                                   "normalize_guider_text requires at least one recipe line");
}

// Each solve option as the text its default has in the options table of the search reference.
using OptionText = std::function<std::string(const orv::SolveOptions&)>;

// Overload resolution prefers this plain function to the template for a bool, which yields the
// words of the table where std::to_string would yield 1 or 0.
std::string as_text(bool value) {
    return value ? "true" : "false";
}
// An enum is compared by its number. std::to_string takes no scoped enum, hence the cast, and if
// constexpr keeps the unused branch from being compiled for the type.
template <typename T> std::string as_text(T value) {
    if constexpr (std::is_enum_v<T>) {
        return std::to_string(static_cast<std::int64_t>(value));
    } else {
        return std::to_string(value);
    }
}

// The member's own name becomes the key, so renaming a member also changes the row looked up in
// the reference.
#define ORV_OPTION(field)                                                                          \
    {                                                                                              \
#field, [](const orv::SolveOptions& s) { return as_text(s.field); }                        \
    }

// The table is built once, on the first call. Options whose documented default is not a plain
// number or bool have handwritten entries, and their texts must match the cells of the reference
// character by character. A new row in the reference needs an entry here, since the test compares
// the two sizes.
const std::vector<std::pair<std::string, OptionText>>& option_texts() {
    static const std::vector<std::pair<std::string, OptionText>> texts{
        ORV_OPTION(verbose),
        ORV_OPTION(create_recipe_strict_mode),
        ORV_OPTION(print_stablest_unstablest),
        ORV_OPTION(running_index_delta),
        ORV_OPTION(running_index_monitor),
        ORV_OPTION(local_enumeration_offset),
        ORV_OPTION(local_enumeration_limit),
        ORV_OPTION(local_enumeration_max_chunks),
        ORV_OPTION(local_enumeration_stride),
        ORV_OPTION(enumeration_exhaust_all),
        ORV_OPTION(enumeration_save_memory),
        ORV_OPTION(mpi_adaptive_stride_sync),
        ORV_OPTION(mpi_dynamic_chunking),
        ORV_OPTION(mpi_chunk_min),
        ORV_OPTION(mpi_chunk_max),
        ORV_OPTION(mpi_scheduler_heartbeat),
        ORV_OPTION(adaptive_stride_override_9),
        ORV_OPTION(adaptive_stride_override_19),
        ORV_OPTION(adaptive_stride_scale_secondary),
        ORV_OPTION(swap),
        ORV_OPTION(max_swap),
        ORV_OPTION(swap_loop_mode),
        ORV_OPTION(swap_loop_seed_source),
        ORV_OPTION(progress_include_best_structure),
        {"swap_loop_enabled",
         [](const orv::SolveOptions& s) {
             // Documented as following `swap`.
             return s.swap_loop_enabled == s.swap ? "the value `swap` has just taken" : "differs";
         }},
        {"swap_loop_starting_sites",
         [](const orv::SolveOptions& s) {
             return s.swap_loop_starting_sites.empty() ? "empty" : "not empty";
         }},
        {"restart_recipe_filename",
         [](const orv::SolveOptions& s) { return "`\"" + s.restart_recipe_filename + "\"`"; }},
        {"progress_callback",
         [](const orv::SolveOptions& s) { return s.progress_callback ? "set" : "None"; }},
    };
    return texts;
}

#undef ORV_OPTION

// Key -> Default column of the options table of the search reference.
std::map<std::string, std::string> documented_defaults() {
    // If the file cannot be opened, the first getline fails, the map stays empty and the size
    // check in the test reports it.
    std::ifstream in(std::string(ORV_TEST_DATA_DIR) + "/../../docs/reference/search.md");
    std::map<std::string, std::string> defaults;
    std::string line;
    // Skips to the sentence that introduces the table, so that earlier tables in the document are
    // not picked up.
    while (std::getline(in, line) &&
           line.find("The options dict of [`solve`]") == std::string::npos) {
    }
    bool in_table = false;
    while (std::getline(in, line)) {
        // rfind with position 0 tests whether the line starts with a bar. Lines between the
        // sentence and the table are passed over; the first other line after the table ends the
        // reading.
        if (line.rfind("|", 0) != 0) {
            if (in_table) {
                break;
            }
            continue;
        }
        in_table = true;
        // | # | `key` | type | default | meaning |
        std::vector<std::string> cells;
        std::size_t at = 0;
        // Walks from bar to bar: the bar that closes one cell opens the next, and the last bar has
        // no partner and ends the loop.
        while ((at = line.find('|', at)) != std::string::npos) {
            const std::size_t next = line.find('|', at + 1);
            if (next == std::string::npos) {
                break;
            }
            std::string cell = line.substr(at + 1, next - at - 1);
            // Trims blanks on both sides. For an all-blank cell the first erase removes
            // everything, and in the second npos + 1 wraps to 0, which is harmless on an empty
            // string.
            cell.erase(0, cell.find_first_not_of(' '));
            cell.erase(cell.find_last_not_of(' ') + 1);
            cells.push_back(cell);
            at = next;
        }
        // Drops the heading and the dashed row, whose second cell does not begin with a backquote.
        // A bar inside a cell would change the count and drop that row too, which the test then
        // reports as missing.
        if (cells.size() == 5 && cells[1].size() > 2 && cells[1].front() == '`') {
            defaults.emplace(cells[1].substr(1, cells[1].size() - 2), cells[3]);
        }
    }
    return defaults;
}

TEST(Normalize, RunInputHoldsTheDefaultSearchOptions) {
    const fs::path root = orv_test::scratch_dir();
    orv_test::write_file(root / "POSCAR", cube_poscar(3));
    const std::string guider = orv_test::write_file(root / "guider.txt", guider_naming("POSCAR"));
    const orv::RunInput run = parse_guider_text_to_run_input(guider, "");
    EXPECT_EQ(run.guide.structure.title, "NaCl");
    EXPECT_EQ(run.guide.composition.entries.size(), 2u);

    // A guider file sets no search option: the run takes the record's own defaults, which are
    // the ones the reference documents for an empty options dictionary.
    const orv::SolveOptions defaults;
    const std::map<std::string, std::string> documented = documented_defaults();
    // Equal sizes together with the lookup of each key below mean that both sides hold the same
    // options, so an option documented but not listed here is noticed as well.
    EXPECT_EQ(documented.size(), option_texts().size());
    for (const auto& [key, text] : option_texts()) {
        EXPECT_EQ(text(run.solve), text(defaults)) << key;
        const auto row = documented.find(key);
        // Fatal, because the next line reads through the iterator.
        ASSERT_NE(row, documented.end()) << key << " is not in the options table";
        EXPECT_EQ(text(defaults), row->second) << key;
    }
    // The callbacks have no entry in option_texts, so they are checked one by one.
    EXPECT_FALSE(run.solve.cancel_callback);
    EXPECT_FALSE(run.solve.adaptive_stride_sync_callback);
    EXPECT_FALSE(run.solve.dynamic_chunk_sync_callback);

    EXPECT_FALSE(run.runtime.use_mpi);
    EXPECT_EQ(run.runtime.world_size, 1);
    EXPECT_EQ(run.runtime.rank, 0);
}

} // namespace
