/*
 * Writes each fuzz input to a scratch POSCAR and parses it; documented refusals pass, and other
 * exceptions abort the process.
 */
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_harness.hpp"
#include "readers/poscar.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path =
        orv_fuzz::write_input(orv_fuzz::scratch_dir("poscar") / "POSCAR", data, size);
    orv_fuzz::run_reader([&] { orv::adapter::parse_poscar_file(path); });
    return 0;
}
