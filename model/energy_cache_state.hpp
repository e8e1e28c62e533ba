#pragma once

// The state rule the evaluation and the delta sources of the energy cache share: a part is
// current for a structure when it is valid and the snapshot holds exactly that structure's
// charges.

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <span>
#include <vector>

#include "model/energy_cache.hpp"
#include "model/ewald_geometry.hpp"

namespace orv::solve_steps {
inline namespace energy_cache {
namespace cache_detail {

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

// Whether equal bits of another charge would mean it equals q.
inline bool plain_charge(const Real& q) {
    if constexpr (kComparesBits) {
        return needs_compare(charge_bits(q)) == 0;
    } else {
        return false;
    }
}

// What a write of the cache leaves stale. Every validity flag the cache clears is cleared here,
// so that a new mechanism has one place to join.
struct Stale {
    bool parts = false;             // real, point and reciprocal energies
    bool potentials = false;        // the site potentials (a new base or a path that skips them)
    bool reference_listing = false; // the reference's list of differing sites
};

inline void invalidate(SwapEnergyCache& cache, Stale what) {
    if (what.parts) {
        cache.real_valid = false;
        cache.point_valid = false;
        cache.recip_valid = false;
    }
    if (what.potentials) {
        cache.potentials.valid = false;
    }
    if (what.reference_listing) {
        cache.reference.diff_current = false;
    }
}

// Writes one entry of the snapshot, keeping snapshot_plain.
inline void write_snapshot_entry(SwapEnergyCache& cache, std::size_t i, const Real& q) {
    cache.charge_snapshot[i] = q;
    cache.snapshot_plain = cache.snapshot_plain && plain_charge(q);
}

// Writes to out, in site order, the sites i < n whose charges a(i) and b(i) may differ, and
// returns how many: every site where they differ, and a few where they are equal in other bits
// (0 and -0), which the caller settles with same_charge. out has room for n. Without branches
// on the per-candidate paths, where most sites are equal.
template <class A, class B>
std::size_t list_possible_changes(std::size_t n, const A& a, const B& b, std::uint64_t* out) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i) {
        out[count] = i;
        if constexpr (kComparesBits) {
            const ChargeBits x = charge_bits(a(i));
            const ChargeBits y = charge_bits(b(i));
            const std::uint64_t differ = (x.mantissa ^ y.mantissa) |
                                         static_cast<std::uint64_t>(x.exponent ^ y.exponent) |
                                         needs_compare(x);
            count += static_cast<std::size_t>(differ != 0);
        } else {
            count += static_cast<std::size_t>(!same_charge(a(i), b(i)));
        }
    }
    return count;
}

// The real-space energy of the charges q(0), ..., q(n - 1), summed over every pair.
template <class Charges> Real real_energy_of(const SwapEnergyCache& cache, const Charges& q) {
    const std::size_t n = cache.n_sites;
    Real sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const Real qi = q(i);
        const Real* row = cache.real_pair_matrix.data() + i * n;
        for (std::size_t j = 0; j < n; ++j) {
            sum += q(j) * (qi * row[j]);
        }
    }
    return n == 0 ? Real(0) : (sum * 0.5L) * ewald::kCoulomb;
}

// The structure-factor sums of the charges q, each over the sites in order, into sc and ss;
// `checkpoint` (when given) is called between the sites.
void sum_structure_factors_of(const SwapEnergyCache& cache, const Real* q, std::vector<Real>& sc,
                              std::vector<Real>& ss, const std::function<void()>& checkpoint = {});

// sum_k c_k (S_sin(k)^2 + S_cos(k)^2).
Real recip_energy_of_sums(const SwapEnergyCache& cache, const Real* sc, const Real* ss);

// Whether the snapshot holds exactly the structure's charges (energy_cache_state.cpp).
bool snapshot_matches(const SwapEnergyCache& cache, const StructureModel& structure);

// rebuild_recip_state for a structure already compared with the snapshot.
void make_recip_current(SwapEnergyCache& cache, const StructureModel& structure, bool same_charges);

// Throws when the structure has another number of sites than the cache was built on.
void require_same_size(const SwapEnergyCache& cache, const StructureModel& structure);

// Brings the real, point and reciprocal parts up to date for the structure without counting
// evaluations; only a reciprocal rebuild is counted.
void make_all_current(SwapEnergyCache& cache, const StructureModel& structure);

} // namespace cache_detail
} // namespace energy_cache
} // namespace orv::solve_steps
