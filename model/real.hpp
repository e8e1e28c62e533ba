#pragma once

namespace orv {

// Every energy, charge, coordinate, length and time of the system is 80-bit extended precision.
using Real = long double;

} // namespace orv
