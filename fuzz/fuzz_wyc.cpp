#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_harness.hpp"
#include "readers/wyc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path =
        orv_fuzz::write_input(orv_fuzz::scratch_dir("wyc") / "ops.wyc", data, size);
    // The symmetry model reads the same file again; both are entry points of their own.
    if (orv_fuzz::run_reader([&] { orv::adapter::parse_wyc_file(path); })) {
        orv_fuzz::run_reader([&] { orv::adapter::parse_wyc_file_to_symmetry_model(path, 225); });
    }
    return 0;
}
