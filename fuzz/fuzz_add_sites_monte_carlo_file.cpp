/*
 * Writes each fuzz input to a scratch file and parses it as an add-sites spec; an exception
 * outside the reader's documented types aborts.
 */
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_harness.hpp"
#include "readers/add_sites_monte_carlo_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = orv_fuzz::write_input(
        orv_fuzz::scratch_dir("add_sites_monte_carlo") / "add_sites.txt", data, size);
    orv_fuzz::run_reader([&] { orv::adapter::parse_add_sites_monte_carlo_spec(path); });
    return 0;
}
