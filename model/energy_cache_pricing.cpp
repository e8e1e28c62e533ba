#include "model/energy_cache_pricing.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "model/energy_cache_currency.hpp"
#include "model/energy_cache_potentials.hpp"
#include "model/ewald_geometry.hpp"

namespace orv::solve_steps::cache_detail {

namespace {

constexpr std::size_t kNoSlot = std::numeric_limits<std::size_t>::max();
constexpr Real kNotComputed = std::numeric_limits<Real>::quiet_NaN();

// Gives the site a slot of the pair table, growing the table when it is full.
std::size_t slot_of(ReferencePotentials& ref, std::size_t n, std::uint64_t site) {
    std::size_t& slot = ref.slot[site];
    if (slot != kNoSlot) {
        return slot;
    }
    if (ref.slots_used == ref.capacity) {
        const std::size_t grown = std::min(n, std::max<std::size_t>(16, ref.capacity * 2));
        std::vector<Real> pairs(grown * grown, kNotComputed);
        for (std::size_t a = 0; a < ref.slots_used; ++a) {
            std::copy_n(ref.pairs.begin() + static_cast<std::ptrdiff_t>(a * ref.capacity),
                        ref.slots_used, pairs.begin() + static_cast<std::ptrdiff_t>(a * grown));
        }
        ref.pairs = std::move(pairs);
        ref.capacity = grown;
    }
    slot = ref.slots_used++;
    return slot;
}

// The change of the quadratic form sum_ij q_i q_j A(i, j) from the reference's charges, given
// the change d_p of each listed site p and the reference's potential v_p there:
// sum_p d_p (2 v_p + sum_q A(p, q) d_q). Each inner sum is a chain of its own, so that they
// overlap.
template <class Entry>
Real quadratic_change(std::size_t m, const Real* v, const Real* d, const Entry& entry) {
    Real total = 0;
    for (std::size_t p = 0; p < m; ++p) {
        Real inner = 0;
        for (std::size_t q = 0; q < m; ++q) {
            inner += entry(p, q) * d[q];
        }
        total += (v[p] * 2 + inner) * d[p];
    }
    return total;
}

// Whether the snapshot's charge q of a site differs from the reference's, r, and by how much.
bool away_from_reference(const Real& q, const Real& r, Real& dq) {
    if (same_charge(q, r)) {
        return false;
    }
    dq = q - r;
    return dq != 0; // NaN != 0: a NaN counts as a change
}

void scan_snapshot(SwapEnergyCache& cache) {
    ReferencePotentials& ref = cache.reference;
    const Real* q = cache.charge_snapshot.data();
    const Real* r = ref.charges.data();
    std::vector<std::uint64_t>& candidates = cache.scratch.candidates;
    candidates.resize(cache.n_sites);
    const std::size_t count = list_possible_changes(
        cache.n_sites, [&](std::size_t i) -> const Real& { return q[i]; },
        [&](std::size_t i) -> const Real& { return r[i]; }, candidates.data());
    ref.diff_sites.clear();
    ref.diff_deltas.clear();
    for (std::size_t c = 0; c < count; ++c) {
        const std::uint64_t i = candidates[c];
        Real dq = 0;
        if (away_from_reference(q[i], r[i], dq)) {
            ref.diff_sites.push_back(i);
            ref.diff_deltas.push_back(dq);
        }
    }
    ref.diff_current = true;
}

// Brings the site's entry of the sites away from the reference up to its snapshot charge.
void follow_site(ReferencePotentials& ref, const std::vector<Real>& snapshot, std::uint64_t site) {
    const auto at = std::lower_bound(ref.diff_sites.begin(), ref.diff_sites.end(), site);
    const auto slot = ref.diff_deltas.begin() + (at - ref.diff_sites.begin());
    const bool listed = at != ref.diff_sites.end() && *at == site;
    Real dq = 0;
    if (!away_from_reference(snapshot[site], ref.charges[site], dq)) {
        if (listed) {
            ref.diff_sites.erase(at);
            ref.diff_deltas.erase(slot);
        }
    } else if (listed) {
        *slot = dq;
    } else {
        ref.diff_sites.insert(at, site);
        ref.diff_deltas.insert(slot, dq);
    }
}

} // namespace

bool use_reference(SwapEnergyCache& cache) {
    ReferencePotentials& ref = cache.reference;
    if (ref.ready) {
        return true;
    }
    if (ref.ruled_out || !fits_memory_limit(cache) || ref.charges.size() != cache.n_sites) {
        return false;
    }
    for (const Real q : ref.charges) {
        if (!std::isfinite(q)) {
            ref.ruled_out = true;
            return false;
        }
    }
    std::vector<Real> sc;
    std::vector<Real> ss;
    sum_structure_factors_of(cache, ref.charges.data(), sc, ss);
    potentials_of(cache, ref.charges.data(), sc.data(), ss.data(), ref.real, ref.recip);
    ref.real_energy = real_energy_of(cache, [&](std::size_t i) { return ref.charges[i]; });
    ref.recip_energy = recip_energy_of_sums(cache, sc.data(), ss.data());
    ref.slot.assign(cache.n_sites, kNoSlot);
    ref.slots_used = 0;
    ref.capacity = 0;
    ref.pairs.clear();
    ref.diff_current = false;
    ref.ready = true;
    return true;
}

PartEnergies snapshot_energies_from_reference(SwapEnergyCache& cache,
                                              std::span<const std::uint64_t> written) {
    ReferencePotentials& ref = cache.reference;
    if (ref.diff_current) {
        for (const std::uint64_t site : written) {
            follow_site(ref, cache.charge_snapshot, site);
        }
    } else {
        scan_snapshot(cache);
    }
    const std::vector<std::uint64_t>& sites = ref.diff_sites;
    const Real* d = ref.diff_deltas.data();
    const std::size_t m = sites.size();
    PartEnergies e{ref.real_energy, ref.recip_energy};
    if (m == 0) {
        return e;
    }
    const std::size_t n = cache.n_sites;
    CacheScratch& s = cache.scratch;
    std::vector<Real>& v = s.reference_values;
    v.resize(m);
    for (std::size_t p = 0; p < m; ++p) {
        v[p] = ref.real[sites[p]];
    }
    const Real* rows = cache.real_pair_matrix.data();
    const Real h = quadratic_change(m, v.data(), d, [&](std::size_t p, std::size_t q) {
        return rows[sites[p] * n + sites[q]];
    });
    e.real = ref.real_energy + h * ewald::kHalfCoulomb;
    if (cache.n_kpoints() == 0) {
        return e;
    }

    std::vector<std::size_t>& slots = s.reference_slots;
    slots.resize(m);
    for (std::size_t p = 0; p < m; ++p) {
        slots[p] = slot_of(ref, n, sites[p]);
        v[p] = ref.recip[sites[p]];
    }
    const std::size_t stride = ref.capacity;
    Real* pairs = ref.pairs.data();
    for (std::size_t p = 0; p < m; ++p) {
        for (std::size_t q = p; q < m; ++q) {
            Real& entry = pairs[slots[p] * stride + slots[q]];
            if (std::isnan(entry)) {
                entry = recip_pair(cache, sites[p], sites[q]);
                pairs[slots[q] * stride + slots[p]] = entry;
            }
        }
    }
    const Real recip = quadratic_change(m, v.data(), d, [&](std::size_t p, std::size_t q) {
        return pairs[slots[p] * stride + slots[q]];
    });
    e.recip = ref.recip_energy + recip;
    return e;
}

} // namespace orv::solve_steps::cache_detail
