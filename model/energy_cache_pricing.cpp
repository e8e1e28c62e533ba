#include "model/energy_cache_pricing.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "model/energy_cache_potentials.hpp"
#include "model/energy_cache_state.hpp"
#include "model/ewald_geometry.hpp"

namespace orv::solve_steps {
inline namespace energy_cache {
namespace cache_detail {

namespace {

constexpr std::size_t kNoSlot = std::numeric_limits<std::size_t>::max();
constexpr Real kNotComputed = std::numeric_limits<Real>::quiet_NaN();

// Gives the site a slot of the pair table, growing it when it is full, and copies the real
// pair entries between it and every slot given so far.
std::size_t slot_of(SwapEnergyCache& cache, std::uint64_t site) {
    ReferencePotentials& ref = cache.reference;
    std::size_t& slot = ref.slot[site];
    if (slot != kNoSlot) {
        return slot;
    }
    const std::size_t n = cache.n_sites;
    if (ref.slots_used == ref.capacity) {
        const std::size_t grown = std::min(n, std::max<std::size_t>(16, ref.capacity * 2));
        std::vector<Real> pairs(grown * grown * 2, kNotComputed);
        for (std::size_t a = 0; a < ref.slots_used; ++a) {
            std::copy_n(ref.pairs.begin() + static_cast<std::ptrdiff_t>(a * ref.capacity * 2),
                        ref.slots_used * 2,
                        pairs.begin() + static_cast<std::ptrdiff_t>(a * grown * 2));
        }
        ref.pairs = std::move(pairs);
        ref.capacity = grown;
    }
    slot = ref.slots_used++;
    ref.slot_site.push_back(site);
    const Real* rows = cache.real_pair_matrix.data();
    Real* table = ref.pairs.data();
    const std::size_t stride = ref.capacity;
    for (std::size_t t = 0; t <= slot; ++t) {
        const std::uint64_t other = ref.slot_site[t];
        table[(slot * stride + t) * 2] = rows[site * n + other];
        table[(t * stride + slot) * 2] = rows[other * n + site];
    }
    return slot;
}

using ListedSite = ReferencePotentials::ListedSite;

// Rows p, ..., p + R - 1 of the sum below: inner_p = sum_q A(p, q) d_q, each a chain of its
// own in q order, sharing the loads of d_q and of the column slots.
template <std::size_t R>
void add_rows(std::size_t p, std::size_t m, const ListedSite* list, Real ListedSite::*v,
              const Real* table, std::size_t stride, Real& total) {
    const Real* row[R];
    Real inner[R];
    for (std::size_t r = 0; r < R; ++r) {
        row[r] = table + list[p + r].slot * stride * 2;
        inner[r] = 0;
    }
    for (std::size_t q = 0; q < m; ++q) {
        const std::size_t column = list[q].slot * 2;
        const Real dq = list[q].delta;
        for (std::size_t r = 0; r < R; ++r) {
            inner[r] += row[r][column] * dq;
        }
    }
    for (std::size_t r = 0; r < R; ++r) {
        total += (list[p + r].*v * 2 + inner[r]) * list[p + r].delta;
    }
}

// The change of the quadratic form sum_ij q_i q_j A(i, j) from the reference's charges, given
// the change d_p of each listed site p and the reference's potential v_p there:
// sum_p d_p (2 v_p + sum_q A(p, q) d_q), with A(p, q) = table[(slot_p * stride + slot_q) * 2].
Real quadratic_change(const std::vector<ListedSite>& diff, Real ListedSite::*v, const Real* table,
                      std::size_t stride) {
    const std::size_t m = diff.size();
    const ListedSite* list = diff.data();
    Real total = 0;
    std::size_t p = 0;
    for (; p + 4 <= m; p += 4) {
        add_rows<4>(p, m, list, v, table, stride, total);
    }
    if (p + 2 <= m) {
        add_rows<2>(p, m, list, v, table, stride, total);
        p += 2;
    }
    if (p < m) {
        add_rows<1>(p, m, list, v, table, stride, total);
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

// Lists the site at position `at` of the sites away from the reference.
void list_site(SwapEnergyCache& cache, std::size_t at, std::uint64_t site, Real dq) {
    ReferencePotentials& ref = cache.reference;
    const ListedSite listed{site, slot_of(cache, site), dq, ref.real[site], ref.recip[site], true};
    ref.diff.insert(ref.diff.begin() + static_cast<std::ptrdiff_t>(at), listed);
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
    ref.diff.clear();
    for (std::size_t c = 0; c < count; ++c) {
        const std::uint64_t i = candidates[c];
        Real dq = 0;
        if (away_from_reference(q[i], r[i], dq)) {
            list_site(cache, ref.diff.size(), i, dq);
        }
    }
    ref.diff_current = true;
}

// Brings the site's entry of the sites away from the reference up to its snapshot charge.
void follow_site(SwapEnergyCache& cache, std::uint64_t site) {
    ReferencePotentials& ref = cache.reference;
    const auto at =
        std::lower_bound(ref.diff.begin(), ref.diff.end(), site,
                         [](const ListedSite& l, std::uint64_t s) { return l.site < s; });
    const bool listed = at != ref.diff.end() && at->site == site;
    Real dq = 0;
    if (!away_from_reference(cache.charge_snapshot[site], ref.charges[site], dq)) {
        if (listed) {
            ref.diff.erase(at);
        }
    } else if (listed) {
        at->delta = dq;
    } else {
        list_site(cache, static_cast<std::size_t>(at - ref.diff.begin()), site, dq);
    }
}

// Whether a pair entry still holds kNotComputed, or any value that is not finite (recomputing
// one gives it again), told by the exponent bits alone: cheaper than a compare of the number.
bool not_computed(const Real& entry) {
    if constexpr (kComparesBits) {
        return (charge_bits(entry).exponent & 0x7FFFu) == 0x7FFFu;
    } else {
        return !std::isfinite(entry);
    }
}

// Computes the entries of P that the pairs of a newly listed site with every listed site lack;
// those among the others were computed when they were listed.
void complete_recip_pairs(SwapEnergyCache& cache) {
    ReferencePotentials& ref = cache.reference;
    const std::size_t stride = ref.capacity;
    Real* pairs = ref.pairs.data();
    for (const ListedSite& p : ref.diff) {
        if (!p.fresh) {
            continue;
        }
        for (const ListedSite& q : ref.diff) {
            Real& entry = pairs[(p.slot * stride + q.slot) * 2 + 1];
            if (not_computed(entry)) {
                entry = recip_pair(cache, std::min(p.site, q.site), std::max(p.site, q.site));
                pairs[(q.slot * stride + p.slot) * 2 + 1] = entry;
            }
        }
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
    ref.slot_site.clear();
    ref.slots_used = 0;
    ref.capacity = 0;
    ref.pairs.clear();
    invalidate(cache, {.reference_listing = true});
    ref.ready = true;
    return true;
}

PartEnergies snapshot_energies_from_reference(SwapEnergyCache& cache,
                                              std::span<const std::uint64_t> written) {
    ReferencePotentials& ref = cache.reference;
    if (ref.diff_current) {
        for (const std::uint64_t site : written) {
            follow_site(cache, site);
        }
    } else {
        scan_snapshot(cache);
    }
    PartEnergies e{ref.real_energy, ref.recip_energy};
    if (ref.diff.empty()) {
        return e;
    }
    const Real h = quadratic_change(ref.diff, &ListedSite::real, ref.pairs.data(), ref.capacity);
    e.real = ref.real_energy + h * ewald::kHalfCoulomb;
    if (cache.n_kpoints() != 0) {
        complete_recip_pairs(cache);
        e.recip = ref.recip_energy + quadratic_change(ref.diff, &ListedSite::recip,
                                                      ref.pairs.data() + 1, ref.capacity);
    }
    for (ListedSite& l : ref.diff) {
        l.fresh = false;
    }
    return e;
}

} // namespace cache_detail
} // namespace energy_cache
} // namespace orv::solve_steps
