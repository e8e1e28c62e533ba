#pragma once

// The fixed-point numbers of the exact arrangement prices (see ReferencePotentials): integer
// multiples of 2^-64, whose sums do not depend on the order of their terms, and the pair entries
// in steps of 2^-53, so that a product with a whole delta is one machine multiply.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "model/energy_cache.hpp"

namespace orv::solve_steps {
inline namespace energy_cache {
namespace cache_detail {

using Fixed = ReferencePotentials::Fixed;
using FixedPair = ReferencePotentials::FixedPair;
using PairUnits = ReferencePotentials::PairUnits;

// The exact sums take potentials below kFixedBound, pair entries below kPairBound, deltas of
// at most kMaxUnits and at most kExactListed listed sites. No partial sum then comes near the
// range of Fixed, and the rounding of the pair entries, at most 2^-54 each, moves a price by
// less than 1e-9 eV: sum_pq |D_p D_q| 2^-54 (h + 1) < (64 * 8)^2 * 2^-54 * 8.2 = 1.2e-10.
inline constexpr Real kFixedBound = 0x1p32L;
inline constexpr Real kPairBound = 0x1p9L;
inline constexpr int kPairShift = 53; // a PairUnits step is 2^-kPairShift
inline constexpr std::int64_t kMaxUnits = 8;
inline constexpr std::size_t kExactListed = 64;
// A potential the exact sums cannot take.
inline constexpr Fixed kNoFixed = -(static_cast<Fixed>(1) << 120);
// A pair entry of P not computed yet.
inline constexpr std::int64_t kNoPair = std::numeric_limits<std::int64_t>::min();

inline Fixed to_fixed(Real x) {
    if (!(std::fabs(x) < kFixedBound)) { // NaN fails too
        return kNoFixed;
    }
    return static_cast<Fixed>(x * 0x1p64L); // exact scaling, then truncation
}

// Both halves convert exactly and their sum rounds once: the correctly rounded value, as a
// conversion of the whole would give, without its library call.
inline Real from_fixed(Fixed x) {
    const auto high = static_cast<std::int64_t>(x >> 64);
    const auto low = static_cast<std::uint64_t>(x);
    return (static_cast<Real>(high) * 0x1p64L + static_cast<Real>(low)) * 0x1p-64L;
}

// x within kPairBound, to the nearest step of PairUnits.
inline std::int64_t to_pair_units(Real x) {
    return std::llrint(x * 0x1p53L);
}

// A sum of PairUnits products as Fixed: exact, the steps being powers of two.
inline Fixed pair_to_fixed(Fixed x) {
    return x * (static_cast<Fixed>(1) << (64 - kPairShift));
}

// Whether d is a whole number of charge units the exact sums take, and which.
inline bool units_of(Real d, std::int64_t& units) {
    if (!(std::fabs(d) <= static_cast<Real>(kMaxUnits))) {
        return false;
    }
    units = std::llrint(d); // no change of the rounding mode, unlike a cast
    return static_cast<Real>(units) == d;
}

} // namespace cache_detail
} // namespace energy_cache
} // namespace orv::solve_steps
