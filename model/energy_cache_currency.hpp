#pragma once

// What the evaluation and the delta sources of the energy cache share: a part is current for a
// structure when it is valid and the snapshot holds exactly that structure's charges.

#include <cstdint>
#include <cstring>
#include <limits>

#include "model/energy_cache.hpp"

namespace orv::solve_steps::cache_detail {

// The charge comparisons run over every site on the per-candidate paths, where an
// extended-precision load and compare costs several times more than comparing bits. Equal bits
// are equal numbers unless they spell a NaN, an infinity or a non-canonical number (whose
// integer bit disagrees with its exponent); only those, and unequal bits (0 and -0), need ==.
inline constexpr bool kComparesBits = std::numeric_limits<Real>::digits == 64 && sizeof(Real) >= 10;

struct ChargeBits {
    std::uint64_t mantissa = 0;
    std::uint16_t exponent = 0; // with the sign
};

inline ChargeBits charge_bits(const Real& q) {
    ChargeBits b;
    std::memcpy(&b.mantissa, &q, 8);
    std::memcpy(&b.exponent, reinterpret_cast<const char*>(&q) + 8, 2);
    return b;
}

// Nonzero when equal bits would not make equal numbers.
inline std::uint64_t needs_compare(ChargeBits b) {
    const unsigned e = b.exponent & 0x7FFFu;
    return static_cast<std::uint64_t>(e == 0x7FFFu) |
           static_cast<std::uint64_t>((b.mantissa >> 63) != static_cast<std::uint64_t>(e != 0));
}

// a == b for two charges.
inline bool same_charge(const Real& a, const Real& b) {
    if constexpr (kComparesBits) {
        const ChargeBits x = charge_bits(a);
        const ChargeBits y = charge_bits(b);
        if (x.mantissa == y.mantissa && x.exponent == y.exponent && needs_compare(x) == 0) {
            return true;
        }
    }
    return a == b;
}

// The currency rule's comparison of the snapshot with the structure's charges.
bool snapshot_matches(const SwapEnergyCache& cache, const StructureModel& structure);

// Throws when the structure has another number of sites than the cache was built on.
void require_same_size(const SwapEnergyCache& cache, const StructureModel& structure);

// Brings the real, point and reciprocal parts up to date for the structure without counting
// evaluations; only a reciprocal rebuild is counted.
void make_all_current(SwapEnergyCache& cache, const StructureModel& structure);

} // namespace orv::solve_steps::cache_detail
