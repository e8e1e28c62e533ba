/*
 * Turns numbers into text through one printf-style helper, which formats into a stack buffer and
 * repeats the work on the heap when the text is longer. A formatting error yields an empty string.
 */
#include "model/text_format.hpp"

#include <cstdio>
#include <vector>

namespace orv {

namespace {

template <typename... Args> std::string print(const char* format, Args... args) {
    char small[64];
    int n = std::snprintf(small, sizeof small, format, args...);
    if (n < 0) {
        return {};
    }
    // snprintf returns the full length without the terminator even when it cut the text, so 63
    // characters still fit here and 64 take the second pass.
    if (static_cast<std::size_t>(n) < sizeof small) {
        return std::string(small, static_cast<std::size_t>(n));
    }
    // Huge magnitudes in fixed notation need more room than the stack buffer.
    std::vector<char> big(static_cast<std::size_t>(n) + 1);
    std::snprintf(big.data(), big.size(), format, args...);
    return std::string(big.data(), static_cast<std::size_t>(n));
}

} // namespace

std::string format_fixed(Real value, int decimals) {
    return print("%.*Lf", decimals, value);
}

std::string format_fixed6(Real value) {
    return print("%.6f", static_cast<double>(value));
}

std::string format_general6(Real value) {
    return print("%g", static_cast<double>(value));
}

} // namespace orv
