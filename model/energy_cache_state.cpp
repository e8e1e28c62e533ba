#include "model/energy_cache_state.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstring>

namespace orv::solve_steps {
inline namespace energy_cache {
namespace cache_detail {

namespace {

// Whether every snapshot entry has the bits of the same site's charge: the 80 bits that carry
// the number, compared 16 bytes at a time with the padding masked off at the end. The sites'
// charges lie a whole site record apart, so the pass is bound by the lines it reads.
bool same_bits_everywhere(const std::vector<Real>& snapshot, const StructureModel& structure) {
    static_assert(sizeof(Real) == 16);
    const std::size_t n = snapshot.size();
    if (n == 0) {
        return true;
    }
    const auto* q = reinterpret_cast<const unsigned char*>(snapshot.data());
    const auto* s = reinterpret_cast<const unsigned char*>(&structure.sites.data()->oxidation);
    constexpr std::size_t kStride = sizeof(StructureSite);
#if defined(__SSE2__)
    __m128i even = _mm_setzero_si128();
    __m128i odd = _mm_setzero_si128();
    const auto load = [](const unsigned char* p) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    };
    std::size_t i = 0;
    for (; i + 2 <= n; i += 2) {
        even = _mm_or_si128(even, _mm_xor_si128(load(q + i * 16), load(s + i * kStride)));
        odd = _mm_or_si128(odd,
                           _mm_xor_si128(load(q + i * 16 + 16), load(s + i * kStride + kStride)));
    }
    if (i < n) {
        even = _mm_or_si128(even, _mm_xor_si128(load(q + i * 16), load(s + i * kStride)));
    }
    std::uint64_t words[2];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(words), _mm_or_si128(even, odd));
#else
    std::uint64_t words[2] = {0, 0};
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t a[2];
        std::uint64_t b[2];
        std::memcpy(a, q + i * 16, 16);
        std::memcpy(b, s + i * kStride, 16);
        words[0] |= a[0] ^ b[0];
        words[1] |= a[1] ^ b[1];
    }
#endif
    return (words[0] | (words[1] & 0xFFFFu)) == 0;
}

} // namespace

bool snapshot_matches(const SwapEnergyCache& cache, const StructureModel& structure) {
    const auto& snapshot = cache.charge_snapshot;
    if (snapshot.size() != structure.sites.size()) {
        return false;
    }
    if constexpr (kComparesBits) {
        // One pass without branches settles the usual case, every site the same.
        if (cache.snapshot_plain) {
            if (same_bits_everywhere(snapshot, structure)) {
                return true;
            }
        } else {
            std::uint64_t differ = 0;
            for (std::size_t i = 0; i < snapshot.size(); ++i) {
                const ChargeBits a = charge_bits(snapshot[i]);
                const ChargeBits b = charge_bits(structure.sites[i].oxidation);
                differ |= (a.mantissa ^ b.mantissa) | (a.exponent ^ b.exponent) | needs_compare(a);
            }
            if (differ == 0) {
                return true;
            }
        }
    }
    for (std::size_t i = 0; i < snapshot.size(); ++i) {
        // A NaN on either side never compares equal, so it always counts as a change.
        if (!same_charge(snapshot[i], structure.sites[i].oxidation)) {
            return false;
        }
    }
    return true;
}

} // namespace cache_detail
} // namespace energy_cache
} // namespace orv::solve_steps
