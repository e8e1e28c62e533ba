#pragma once

#include <string>

#include "model/real.hpp"

namespace orv {

// Fixed-point notation with exactly `decimals` digits after the point, rounded to nearest.
std::string format_fixed(Real value, int decimals);

// Six decimals of the value narrowed to double, as the search's log lines write energies.
std::string format_fixed6(Real value);

// General notation with six significant digits of the value narrowed to double.
std::string format_general6(Real value);

inline const char* format_flag(bool flag) {
    return flag ? "true" : "false";
}

} // namespace orv
