#pragma once

#include <cstdint>
#include <string>

#include "model/records.hpp"

namespace orv::guide_steps {

// Job settings written into the ready file.
struct ReadyFileWriteOptions {
    std::int32_t target_cpu_time_sec = 600;
    std::int64_t running_index_delta = 0;
    std::int32_t chop_level = 8;
    std::int32_t verbose = 0;
    std::int32_t create_recipe_strict_mode = 0;
    std::int32_t print_stablest_unstablest = 1;
    std::int32_t running_index_monitor = 10000;
    std::int32_t swap = 1;
    std::int32_t max_swap = 100;
    std::string restart_recipe_filename = "none";
    std::int32_t n_energy_table_line = 1;
    std::string energy_table_default_line = "-1000000000000000000000000000 0 X";
    std::string output_prefix_suffix = "_001";
};

std::string write_ready_file_text(const ReadyModel& model, const ReadyFileWriteOptions& options);

// POSCAR (VASP 5, direct coordinates) of the model's parent cell; no trailing line feed.
std::string write_poscar_text(const ReadyModel& model);

} // namespace orv::guide_steps
