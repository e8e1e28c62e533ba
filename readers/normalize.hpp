#pragma once

#include <string>

#include "guide/guide_input.hpp"
#include "readers/guider_text.hpp"
#include "search/driver/run.hpp"

namespace orv::adapter {

// The guide input of a guider text file: its first recipe line's POSCAR (relative to base_dir),
// counts rounded from the target fractions, charges from the ion list.
// `poll` goes to the POSCAR read.
GuideInput normalize_guider_text(const GuiderTextIntermediate& intermediate,
                                 const std::string& base_dir, const ReadPoll& poll = {});

// An empty base_dir means the directory of the guider file.
GuideInput parse_guider_text_to_guide_input(const std::string& guider_path,
                                            const std::string& base_dir, const ReadPoll& poll = {});

// The guide input with default search options and a default runtime.
RunInput parse_guider_text_to_run_input(const std::string& guider_path, const std::string& base_dir,
                                        const ReadPoll& poll = {});

} // namespace orv::adapter
