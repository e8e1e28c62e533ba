#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "model/records.hpp"

namespace orv {

// Full Ewald sum of the model's supercell. The model's own image-range factor and chop level are
// not read: the arguments are. Throws when a number of the model or the chop level is not
// finite, when the cell of a non-empty model has no finite volume, and when the supercell, the
// image walk or the reciprocal cube would pass the limits of model/input_checks.hpp.
// `checkpoint`, when given, is called between the planes of the image walk and of the reciprocal
// cube and between the ions of the pair and structure-factor sums (at a large factor one sum
// takes seconds); a sum is stopped by throwing from it.
EwaldEnergy evaluate_ready_energy(const ReadyModel& model, std::int32_t rg_find_factor,
                                  Real chop_level, const std::function<void()>& checkpoint = {});

std::string format_ewald_log_line(std::int32_t rg_find_factor, Real total, std::uint64_t n_sites,
                                  const std::string& suffix);

} // namespace orv
