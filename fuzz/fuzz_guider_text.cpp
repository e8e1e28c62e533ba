#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz/fuzz_harness.hpp"
#include "readers/guider_text.hpp"
#include "readers/normalize.hpp"

namespace {

// The parent cells the seeds name, beside the guider file: the reader goes on into the POSCAR
// reader and the normalisation only when the named file is there.
constexpr const char* kRockSalt = "NaCl conventional cell\n1.0\n5.64 0 0\n0 5.64 0\n0 0 5.64\n"
                                  "Na Cl\n2 2\nDirect\n0 0 0\n0.5 0.5 0\n0.5 0 0\n0 0.5 0\n";
constexpr const char* kCartesian = "primitive\n-40\n0 2.8 2.8\n2.8 0 2.8\n2.8 2.8 0\nLi O\n1 1\n"
                                   "Cartesian\n0 0 0\n2.8 2.8 2.8\n";

const std::filesystem::path& job_dir() {
    static const std::filesystem::path dir = [] {
        const std::filesystem::path d = orv_fuzz::scratch_dir("guider_text");
        const auto write = [&](const char* name, const char* text) {
            const std::string s(text);
            orv_fuzz::write_input(d / name, reinterpret_cast<const std::uint8_t*>(s.data()),
                                  s.size());
        };
        write("POSCAR", kRockSalt);
        write("POSCAR_LiCoO2", kCartesian);
        return d;
    }();
    return dir;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = orv_fuzz::write_input(job_dir() / "guider.txt", data, size);
    orv::adapter::GuiderTextIntermediate intermediate;
    if (!orv_fuzz::run_reader([&] { intermediate = orv::adapter::parse_guider_text_file(path); })) {
        return 0;
    }
    // A POSCAR name with a separator could reach outside the scratch folder: such a job is
    // normalised against the rock-salt cell instead.
    if (intermediate.recipe_lines.front().poscar_filename.find('/') == std::string::npos) {
        orv_fuzz::run_reader([&] { orv::adapter::parse_guider_text_to_run_input(path, ""); });
    } else {
        intermediate.recipe_lines.front().poscar_filename = "POSCAR";
        orv_fuzz::run_reader(
            [&] { orv::adapter::normalize_guider_text(intermediate, job_dir().string()); });
    }
    return 0;
}
