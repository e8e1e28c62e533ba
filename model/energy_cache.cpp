#include "model/energy_cache.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cmath>
#include <cstring>
#include <numbers>
#include <stdexcept>
#include <string>
#include <utility>

#include "model/energy_cache_currency.hpp"
#include "model/energy_cache_reference.hpp"
#include "model/ewald_geometry.hpp"
#include "model/ewald_phases.hpp"
#include "model/input_checks.hpp"

namespace orv::solve_steps {
inline namespace energy_cache {

using cache_detail::make_all_current;
using cache_detail::require_same_size;
using cache_detail::snapshot_matches;

namespace {

using ewald::Vec3;

const char* const kSizeMismatch = "structure atom count does not match SwapEnergyCache atom count";

std::string cache_description(std::size_t n_sites) {
    return "the energy cache of " + std::to_string(n_sites) + " sites";
}

void recompute_real(SwapEnergyCache& cache, const StructureModel& structure) {
    const Real before = cache.real_energy;
    cache.real_energy = cache_detail::real_energy_of(
        cache, [&](std::size_t i) { return structure.sites[i].oxidation; });
    cache.real_valid = true;
    // The snapshot stays, and so do the potentials: commits go on from the energy just computed,
    // as they would add their changes to it.
    if (cache.potentials.valid) {
        cache.potentials.real_energy += cache.real_energy - before;
    }
}

void recompute_point(SwapEnergyCache& cache, const StructureModel& structure) {
    Real q2 = 0;
    for (const auto& site : structure.sites) {
        q2 += site.oxidation * site.oxidation;
    }
    cache.point_energy = q2 * cache.point_prefactor;
    cache.point_valid = true;
}

// The structure-factor sums of the snapshot charges, summed anew.
void sum_structure_factors(SwapEnergyCache& cache) {
    cache_detail::sum_structure_factors_of(cache, cache.charge_snapshot.data(), cache.recip_sum_cos,
                                           cache.recip_sum_sin);
    cache.potentials.sums_behind = false;
}

void rebuild_recip(SwapEnergyCache& cache, const StructureModel& structure) {
    const std::size_t n = cache.n_sites;
    cache.charge_snapshot.resize(n);
    bool plain = true;
    for (std::size_t i = 0; i < n; ++i) {
        cache.charge_snapshot[i] = structure.sites[i].oxidation;
        plain = plain && cache_detail::plain_charge(cache.charge_snapshot[i]);
    }
    cache.snapshot_plain = plain;
    // A new snapshot: the potentials belonged to the old one.
    cache.potentials.valid = false;
    cache.reference.diff_current = false;
    sum_structure_factors(cache);
    cache.recip_energy = cache_detail::recip_energy_of_sums(cache, cache.recip_sum_cos.data(),
                                                            cache.recip_sum_sin.data());
    cache.recip_valid = true;
    cache.stats.recip_state_rebuilds += 1;
}

// One of the three parts: its flag, its energy, its evaluation counter and how it is recomputed.
struct Part {
    bool SwapEnergyCache::*valid;
    Real SwapEnergyCache::*energy;
    std::int32_t CacheStats::*evaluations;
    void (*recompute)(SwapEnergyCache&, const StructureModel&);
};

constexpr Part kRealPart{&SwapEnergyCache::real_valid, &SwapEnergyCache::real_energy,
                         &CacheStats::real_cache_evaluations, recompute_real};
constexpr Part kPointPart{&SwapEnergyCache::point_valid, &SwapEnergyCache::point_energy,
                          &CacheStats::point_cache_evaluations, recompute_point};
constexpr Part kRecipPart{&SwapEnergyCache::recip_valid, &SwapEnergyCache::recip_energy,
                          &CacheStats::recip_cache_evaluations, rebuild_recip};

void make_current(SwapEnergyCache& cache, const StructureModel& structure, const Part& part) {
    if (!(cache.*part.valid && snapshot_matches(cache, structure))) {
        part.recompute(cache, structure);
    }
}

Real evaluate_part(SwapEnergyCache& cache, const StructureModel& structure, const Part& part) {
    require_same_size(cache, structure);
    cache.stats.*part.evaluations += 1;
    make_current(cache, structure, part);
    return cache.*part.energy;
}

} // namespace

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

void sum_structure_factors_of(const SwapEnergyCache& cache, const Real* q, std::vector<Real>& sc,
                              std::vector<Real>& ss) {
    const std::size_t n = cache.n_sites;
    const std::size_t nk = cache.n_kpoints();
    sc.assign(nk, 0);
    ss.assign(nk, 0);
    // Site-major walk over the tables; each sum still runs over the sites in order.
    Real* c = sc.data();
    Real* s = ss.data();
    for (std::size_t j = 0; j < n; ++j) {
        const Real qj = q[j];
        const Real* cr = cache.cos_row(j);
        const Real* sr = cache.sin_row(j);
        for (std::size_t k = 0; k < nk; ++k) {
            c[k] += qj * cr[k];
            s[k] += qj * sr[k];
        }
    }
}

Real recip_energy_of_sums(const SwapEnergyCache& cache, const Real* sc, const Real* ss) {
    Real energy = 0;
    for (std::size_t k = 0; k < cache.n_kpoints(); ++k) {
        energy = cache.recip_coefficients[k] * (ss[k] * ss[k] + sc[k] * sc[k]) + energy;
    }
    return energy;
}

void make_recip_current(SwapEnergyCache& cache, const StructureModel& structure,
                        bool same_charges) {
    if (!(cache.recip_valid && same_charges)) {
        rebuild_recip(cache, structure);
    }
}

void require_same_size(const SwapEnergyCache& cache, const StructureModel& structure) {
    if (structure.sites.size() != cache.n_sites) {
        throw std::runtime_error(kSizeMismatch);
    }
}

// Brings all three parts up to date, comparing the snapshot only once: the real and point
// recomputations leave it alone, and the reciprocal rebuild writes it last.
void make_all_current(SwapEnergyCache& cache, const StructureModel& structure) {
    const bool same_charges = snapshot_matches(cache, structure);
    for (const Part* part : {&kRealPart, &kPointPart, &kRecipPart}) {
        if (!(cache.*part->valid && same_charges)) {
            part->recompute(cache, structure);
        }
    }
}

SwapEnergyCache build_swap_energy_cache(const StructureModel& structure,
                                        std::int32_t rg_find_factor, Real chop_level,
                                        ReferencePricing* reference, EwaldEnergy* priced,
                                        const std::function<void()>& checkpoint) {
    // Charges are not part of the build: a NaN charge is priced, and never current, later on.
    require_finite_lattice(structure.lattice);
    require_finite_sites(structure.sites, "site", SiteValues::coordinates);
    require_finite(chop_level, "chop_level");
    SwapEnergyCache cache;
    cache.rg_find_factor = rg_find_factor;
    cache.chop_level = chop_level;
    const std::size_t n = structure.sites.size();
    cache.n_sites = n;
    const Real matrix = static_cast<Real>(n) * static_cast<Real>(n);
    require_memory_within(matrix * sizeof(Real), [n] { return cache_description(n); });
    cache.real_pair_matrix.assign(n * n, 0);
    cache.stats.diff_cache_enabled = true;
    cache.reference.charges.reserve(n);
    for (const auto& site : structure.sites) {
        cache.reference.charges.push_back(site.oxidation);
    }
    if (n == 0) {
        return cache;
    }

    const Lattice& cell = structure.lattice;
    const ewald::Parameters p = ewald::make_parameters(cell, n, chop_level);
    cache.point_prefactor = p.point_prefactor;

    std::vector<Vec3> fractional;
    fractional.reserve(n);
    for (const auto& site : structure.sites) {
        fractional.push_back({site.x, site.y, site.z});
    }
    const auto images =
        ewald::make_real_space_images(cell, fractional, p, rg_find_factor, checkpoint);

    std::int64_t pair_terms = 0;
    ewald::for_each_pair_in_range(images, p, [&](std::size_t i, const ewald::PairsOfIon& pairs) {
        if (checkpoint) {
            checkpoint();
        }
        Real* row = cache.real_pair_matrix.data() + i * n;
        for (std::size_t c = 0; c < pairs.count; ++c) {
            Real& entry = row[pairs.ion[c]];
            entry = pairs.screening[c] / pairs.distance[c] + entry;
        }
        pair_terms += static_cast<std::int64_t>(pairs.count);
        if (reference != nullptr) {
            for (std::size_t c = 0; c < pairs.count; ++c) {
                reference->add_pair(i, pairs.ion[c], pairs.distance[c], pairs.screening[c]);
            }
        }
    });
    cache.stats.real_pair_terms = static_cast<std::int32_t>(pair_terms);

    const auto gvectors = ewald::collect_reciprocal_vectors(cell, p, rg_find_factor, checkpoint);
    const std::size_t nk = gvectors.size();
    // The pair matrix is already held; the two tables come on top of it.
    const Real tables = 2 * static_cast<Real>(nk) * static_cast<Real>(n);
    require_memory_within((matrix + tables) * sizeof(Real), [n] { return cache_description(n); });
    const Real recip_prefactor = (2 * std::numbers::pi_v<Real> / p.volume) * ewald::kCoulomb;
    cache.recip_coefficients.reserve(nk);
    for (const auto& g : gvectors) {
        cache.recip_coefficients.push_back((std::exp(-g.g2 / (4 * p.eta)) * recip_prefactor) /
                                           g.g2);
    }
    cache.recip_cos.resize(nk * n);
    cache.recip_sin.resize(nk * n);
    ewald::PhaseRows phases(cell, gvectors);
    for (std::size_t i = 0; i < n; ++i) {
        if (checkpoint) {
            checkpoint();
        }
        phases.fill(fractional[i], cache.recip_cos.data() + i * nk,
                    cache.recip_sin.data() + i * nk);
    }
    cache.stats.recip_kpoint_terms = static_cast<std::int32_t>(nk);
    if (reference != nullptr) {
        *priced = reference->finish(cache, p, gvectors, checkpoint);
    }
    return cache;
}

} // namespace cache_detail

SwapEnergyCache create_swap_energy_cache(const StructureModel& structure,
                                         std::int32_t rg_find_factor, Real chop_level,
                                         const std::function<void()>& checkpoint) {
    return cache_detail::build_swap_energy_cache(structure, rg_find_factor, chop_level, nullptr,
                                                 nullptr, checkpoint);
}

void reset_to_built(SwapEnergyCache& cache) {
    cache.charge_snapshot.clear();
    cache.snapshot_plain = false;
    cache.real_energy = 0;
    cache.real_valid = false;
    cache.point_energy = 0;
    cache.point_valid = false;
    cache.recip_sum_cos.clear();
    cache.recip_sum_sin.clear();
    cache.recip_energy = 0;
    cache.recip_valid = false;
    // The pair rows depend on the geometry alone, but on the order they were built in for their
    // last bits: a fresh build starts without them.
    SitePotentials fresh;
    fresh.memory_limit_bytes = cache.potentials.memory_limit_bytes;
    cache.potentials = std::move(fresh);
    CacheStats built;
    built.diff_cache_enabled = cache.stats.diff_cache_enabled;
    built.real_pair_terms = cache.stats.real_pair_terms;
    built.recip_kpoint_terms = cache.stats.recip_kpoint_terms;
    cache.stats = built;
}

void reset_keeping_pair_rows(SwapEnergyCache& cache) {
    SitePotentials kept;
    kept.memory_limit_bytes = cache.potentials.memory_limit_bytes;
    kept.row_slot = std::move(cache.potentials.row_slot);
    kept.recip_rows = std::move(cache.potentials.recip_rows);
    kept.recip_diagonal = std::move(cache.potentials.recip_diagonal);
    kept.touches.assign(kept.row_slot.size(), 0);
    reset_to_built(cache);
    cache.potentials = std::move(kept);
}

Real evaluate_real_energy_from_cache(SwapEnergyCache& cache, const StructureModel& structure) {
    return evaluate_part(cache, structure, kRealPart);
}

Real evaluate_point_energy_from_cache(SwapEnergyCache& cache, const StructureModel& structure) {
    return evaluate_part(cache, structure, kPointPart);
}

Real evaluate_recip_energy_from_cache(SwapEnergyCache& cache, const StructureModel& structure) {
    return evaluate_part(cache, structure, kRecipPart);
}

void rebuild_recip_state(SwapEnergyCache& cache, const StructureModel& structure) {
    require_same_size(cache, structure);
    make_current(cache, structure, kRecipPart);
}

Real evaluate_total_with_cache(SwapEnergyCache& cache, const StructureModel& structure) {
    require_same_size(cache, structure);
    cache.stats.real_cache_evaluations += 1;
    cache.stats.point_cache_evaluations += 1;
    cache.stats.recip_cache_evaluations += 1;
    make_all_current(cache, structure);
    return (cache.real_energy + cache.point_energy) + cache.recip_energy;
}

void sync_recip_sums(SwapEnergyCache& cache) {
    if (cache.potentials.sums_behind) {
        sum_structure_factors(cache);
    }
}

} // namespace energy_cache
} // namespace orv::solve_steps
