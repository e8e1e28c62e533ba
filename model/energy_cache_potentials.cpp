#include "model/energy_cache_potentials.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <vector>

#include "model/energy_cache_state.hpp"
#include "model/ewald_geometry.hpp"

namespace orv::solve_steps {
inline namespace energy_cache {
namespace cache_detail {

void potentials_of(const SwapEnergyCache& cache, const Real* q, const Real* sc, const Real* ss,
                   std::vector<Real>& real, std::vector<Real>& recip, bool row_columns_only) {
    const std::size_t n = cache.n_sites;
    const std::size_t nk = cache.n_kpoints();
    const bool every_site = !row_columns_only || cache.potentials.row_columns.empty();
    real.assign(n, 0);
    recip.assign(n, every_site ? Real(0) : std::numeric_limits<Real>::quiet_NaN());
    const Real* ck = cache.recip_coefficients.data();
    // Four sites a pass, so that the charges, coefficients and sums are loaded once for the four;
    // each potential still sums over j or k in order.
    constexpr std::size_t kSites = 4;
    std::size_t i = 0;
    for (; i + kSites <= n; i += kSites) {
        const Real* r0 = cache.real_pair_matrix.data() + i * n;
        const Real* r1 = r0 + n;
        const Real* r2 = r1 + n;
        const Real* r3 = r2 + n;
        Real a0 = 0;
        Real a1 = 0;
        Real a2 = 0;
        Real a3 = 0;
        for (std::size_t j = 0; j < n; ++j) {
            const Real qj = q[j];
            a0 += r0[j] * qj;
            a1 += r1[j] * qj;
            a2 += r2[j] * qj;
            a3 += r3[j] * qj;
        }
        real[i] = a0;
        real[i + 1] = a1;
        real[i + 2] = a2;
        real[i + 3] = a3;
    }
    for (; i < n; ++i) {
        const Real* row = cache.real_pair_matrix.data() + i * n;
        Real r = 0;
        for (std::size_t j = 0; j < n; ++j) {
            r += row[j] * q[j];
        }
        real[i] = r;
    }
    std::size_t sites[kSites];
    std::size_t waiting = 0;
    for (std::size_t site = 0; site < n; ++site) {
        if (!every_site && !in_columns(cache, site)) {
            continue;
        }
        sites[waiting++] = site;
        if (waiting < kSites) {
            continue;
        }
        waiting = 0;
        const Real* c0 = cache.cos_row(sites[0]);
        const Real* c1 = cache.cos_row(sites[1]);
        const Real* c2 = cache.cos_row(sites[2]);
        const Real* c3 = cache.cos_row(sites[3]);
        const Real* s0 = cache.sin_row(sites[0]);
        const Real* s1 = cache.sin_row(sites[1]);
        const Real* s2 = cache.sin_row(sites[2]);
        const Real* s3 = cache.sin_row(sites[3]);
        Real p0 = 0;
        Real p1 = 0;
        Real p2 = 0;
        Real p3 = 0;
        for (std::size_t k = 0; k < nk; ++k) {
            const Real coefficient = ck[k];
            const Real c = sc[k];
            const Real si = ss[k];
            p0 += coefficient * (c0[k] * c + s0[k] * si);
            p1 += coefficient * (c1[k] * c + s1[k] * si);
            p2 += coefficient * (c2[k] * c + s2[k] * si);
            p3 += coefficient * (c3[k] * c + s3[k] * si);
        }
        recip[sites[0]] = p0;
        recip[sites[1]] = p1;
        recip[sites[2]] = p2;
        recip[sites[3]] = p3;
    }
    for (std::size_t w = 0; w < waiting; ++w) {
        const Real* ci = cache.cos_row(sites[w]);
        const Real* si = cache.sin_row(sites[w]);
        Real p = 0;
        for (std::size_t k = 0; k < nk; ++k) {
            p += ck[k] * (ci[k] * sc[k] + si[k] * ss[k]);
        }
        recip[sites[w]] = p;
    }
}

bool fits_memory_limit(const SwapEnergyCache& cache) {
    const std::size_t n = cache.n_sites;
    return n != 0 && n <= cache.potentials.memory_limit_bytes / sizeof(Real) / n;
}

namespace {

// P(i, i) of four sites, as recip_pair gives each, in one pass: the coefficients are loaded once
// for the four, and the four sums do not wait on one another.
void diagonal_of_four(const SwapEnergyCache& cache, const std::size_t* sites, Real* diagonal) {
    const Real* ck = cache.recip_coefficients.data();
    const Real* c0 = cache.cos_row(sites[0]);
    const Real* c1 = cache.cos_row(sites[1]);
    const Real* c2 = cache.cos_row(sites[2]);
    const Real* c3 = cache.cos_row(sites[3]);
    const Real* s0 = cache.sin_row(sites[0]);
    const Real* s1 = cache.sin_row(sites[1]);
    const Real* s2 = cache.sin_row(sites[2]);
    const Real* s3 = cache.sin_row(sites[3]);
    Real a0 = 0;
    Real a1 = 0;
    Real a2 = 0;
    Real a3 = 0;
    for (std::size_t k = 0; k < cache.n_kpoints(); ++k) {
        const Real coefficient = ck[k];
        a0 += coefficient * (c0[k] * c0[k] + s0[k] * s0[k]);
        a1 += coefficient * (c1[k] * c1[k] + s1[k] * s1[k]);
        a2 += coefficient * (c2[k] * c2[k] + s2[k] * s2[k]);
        a3 += coefficient * (c3[k] * c3[k] + s3[k] * s3[k]);
    }
    diagonal[sites[0]] = a0;
    diagonal[sites[1]] = a1;
    diagonal[sites[2]] = a2;
    diagonal[sites[3]] = a3;
}

void compute_potentials(SwapEnergyCache& cache) {
    SitePotentials& pot = cache.potentials;
    const std::size_t n = cache.n_sites;
    pot.base = cache.charge_snapshot;
    // Outside the columns of the rows no price reads a reciprocal potential.
    potentials_of(cache, pot.base.data(), cache.recip_sum_cos.data(), cache.recip_sum_sin.data(),
                  pot.real, pot.recip, true);
    pot.moved.clear();
    pot.moved_delta.clear();
    prepare_rows(cache);
    if (pot.recip_diagonal.size() != n) { // the geometry's, computed once
        // Outside the columns of the rows no price reads it.
        pot.recip_diagonal.assign(n, std::numeric_limits<Real>::quiet_NaN());
        std::size_t sites[4];
        std::size_t waiting = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (!in_columns(cache, i)) {
                continue;
            }
            sites[waiting++] = i;
            if (waiting == 4) {
                diagonal_of_four(cache, sites, pot.recip_diagonal.data());
                waiting = 0;
            }
        }
        for (std::size_t w = 0; w < waiting; ++w) {
            pot.recip_diagonal[sites[w]] = recip_pair(cache, sites[w], sites[w]);
        }
    }
    pot.real_energy = cache.real_energy;
    pot.recip_energy = cache.recip_energy;
    pot.valid = true;
}

// The potentials of site c for the snapshot: the base's plus the share of the moved sites.
// Rows of R stand in for its columns: R is symmetric up to the rounding of the distances.
Real snapshot_real(const SwapEnergyCache& cache, std::uint64_t c) {
    const SitePotentials& pot = cache.potentials;
    Real v = pot.real[c];
    for (std::size_t p = 0; p < pot.moved.size(); ++p) {
        v += cache.pair(pot.moved[p], c) * pot.moved_delta[p];
    }
    return v;
}

Real snapshot_recip(const SwapEnergyCache& cache, std::uint64_t c) {
    const SitePotentials& pot = cache.potentials;
    Real v = pot.recip[c];
    for (std::size_t p = 0; p < pot.moved.size(); ++p) {
        v += row_of(cache, pot.moved[p])[c] * pot.moved_delta[p];
    }
    return v;
}

// Folds the moved sites into the potentials, which then belong to the snapshot.
void fold_moved(SwapEnergyCache& cache) {
    SitePotentials& pot = cache.potentials;
    const std::size_t n = cache.n_sites;
    const bool has_recip = cache.n_kpoints() != 0;
    Real* phi = pot.real.data();
    Real* psi = pot.recip.data();
    for (std::size_t p = 0; p < pot.moved.size(); ++p) {
        const std::uint64_t site = pot.moved[p];
        const Real d = pot.moved_delta[p];
        const Real* row_r = cache.real_pair_matrix.data() + site * n;
        for (std::size_t i = 0; i < n; ++i) {
            phi[i] += row_r[i] * d;
        }
        if (has_recip) {
            const Real* row_k = row_of(cache, site);
            for (std::size_t i = 0; i < n; ++i) {
                if (in_columns(cache, i)) {
                    psi[i] += row_k[i] * d;
                }
            }
        }
        pot.base[site] = cache.charge_snapshot[site];
    }
    pot.moved.clear();
    pot.moved_delta.clear();
}

} // namespace

bool use_potentials(SwapEnergyCache& cache) {
    if (cache.potentials.valid) {
        return true;
    }
    // Both the potentials and the structure-factor path start from the snapshot's sums.
    sync_recip_sums(cache);
    if (!fits_memory_limit(cache)) {
        return false;
    }
    compute_potentials(cache);
    return true;
}

Real potential_swap_real(const SwapEnergyCache& cache, std::uint64_t a, std::uint64_t b, Real dq) {
    const Real s = snapshot_real(cache, a) - snapshot_real(cache, b);
    const Real self = (cache.pair(a, a) - cache.pair(a, b) * 2) + cache.pair(b, b);
    return (s * (dq * 2) + self * (dq * dq)) * ewald::kHalfCoulomb;
}

Real potential_swap_recip(SwapEnergyCache& cache, std::uint64_t a, std::uint64_t b, Real dq) {
    if (cache.n_kpoints() == 0) {
        return 0;
    }
    require_in_columns(cache, a);
    require_in_columns(cache, b);
    SitePotentials& pot = cache.potentials;
    if (!has_row(cache, a) && !has_row(cache, b)) {
        // A row prices every pair of its site, so it goes to the site priced more often: the
        // one a scan holds fixed, or the one that takes part in every pair.
        const std::uint64_t site = pot.touches[a] >= pot.touches[b] ? a : b;
        build_row_group(cache, &site, 1);
    }
    pot.touches[a] += 1;
    pot.touches[b] += 1;
    const Real s = snapshot_recip(cache, a) - snapshot_recip(cache, b);
    const Real self =
        (pot.recip_diagonal[a] - pair_from_rows(cache, a, b) * 2) + pot.recip_diagonal[b];
    return s * (dq * 2) + self * (dq * dq);
}

void price_with_potentials(SwapEnergyCache& cache, SiteUpdateDelta& delta) {
    const auto& changed = delta.changed_indices;
    const auto& dq = delta.charge_deltas;
    const std::size_t m = changed.size();
    if (cache.n_kpoints() != 0) {
        for (const std::uint64_t site : changed) {
            require_in_columns(cache, site);
        }
    }
    Real h = 0;
    for (std::size_t p = 0; p < m; ++p) {
        h += snapshot_real(cache, changed[p]) * (dq[p] * 2);
    }
    for (std::size_t p = 0; p < m; ++p) {
        for (std::size_t r = 0; r < m; ++r) {
            h = h + (dq[p] * cache.pair(changed[p], changed[r])) * dq[r];
        }
    }
    delta.real_delta = h * ewald::kHalfCoulomb;

    if (cache.n_kpoints() == 0) {
        delta.recip_delta = 0;
        return;
    }
    // An entry of P is the same number in either site's row and, on the diagonal, in
    // recip_diagonal: one row per pair of changed sites is enough, and a pair of which neither
    // site has one builds it for the first. A scan whose pairs share one site reads them all from
    // that site's row, instead of building one for every site it meets.
    for (std::size_t p = 0; p < m; ++p) {
        for (std::size_t r = p + 1; r < m; ++r) {
            if (!has_row(cache, changed[p]) && !has_row(cache, changed[r])) {
                ensure_rows(cache, std::span(&changed[p], 1));
            }
        }
    }
    const SitePotentials& pot = cache.potentials;
    Real recip = 0;
    for (std::size_t p = 0; p < m; ++p) {
        recip += snapshot_recip(cache, changed[p]) * (dq[p] * 2);
    }
    for (std::size_t p = 0; p < m; ++p) {
        const std::uint64_t a = changed[p];
        for (std::size_t r = 0; r < m; ++r) {
            const std::uint64_t b = changed[r];
            const Real entry = p == r ? pot.recip_diagonal[a] : pair_from_rows(cache, a, b);
            recip = recip + (dq[p] * entry) * dq[r];
        }
    }
    delta.recip_delta = recip;
}

void track_moved_sites(SwapEnergyCache& cache, std::span<const std::uint64_t> sites) {
    SitePotentials& pot = cache.potentials;
    const bool has_recip = cache.n_kpoints() != 0;
    if (has_recip) {
        for (const std::uint64_t site : sites) {
            require_in_columns(cache, site);
        }
        ensure_rows(cache, sites); // a moved site's row gives its reciprocal share
    }
    for (std::uint64_t site : sites) {
        const Real now = cache.charge_snapshot[site];
        const auto at = std::lower_bound(pot.moved.begin(), pot.moved.end(), site);
        const auto slot = at - pot.moved.begin();
        const bool listed = at != pot.moved.end() && *at == site;
        if (same_charge(now, pot.base[site])) {
            if (listed) {
                pot.moved.erase(at);
                pot.moved_delta.erase(pot.moved_delta.begin() + slot);
            }
        } else if (listed) {
            pot.moved_delta[slot] = now - pot.base[site];
        } else {
            pot.moved.insert(at, site);
            pot.moved_delta.insert(pot.moved_delta.begin() + slot, now - pot.base[site]);
        }
    }
    // The energies of the snapshot, from the base's and the moved sites alone: they do not
    // depend on the commits that led there, so one arrangement prices the same number however
    // a search reaches it (between folds).
    Real h = 0;
    Real recip = 0;
    const std::size_t m = pot.moved.size();
    const Real* d = pot.moved_delta.data();
    for (std::size_t p = 0; p < m; ++p) {
        h += pot.real[pot.moved[p]] * (d[p] * 2);
        if (has_recip) {
            recip += pot.recip[pot.moved[p]] * (d[p] * 2);
        }
    }
    for (std::size_t p = 0; p < m; ++p) {
        const Real* row = has_recip ? row_of(cache, pot.moved[p]) : nullptr;
        for (std::size_t r = 0; r < m; ++r) {
            h = h + (d[p] * cache.pair(pot.moved[p], pot.moved[r])) * d[r];
            if (has_recip) {
                recip = recip + (d[p] * row[pot.moved[r]]) * d[r];
            }
        }
    }
    cache.real_energy = pot.real_energy + h * ewald::kHalfCoulomb;
    cache.recip_energy = pot.recip_energy + recip;
    if (m > SitePotentials::kFoldAfter) {
        fold_moved(cache);
        pot.real_energy = cache.real_energy;
        pot.recip_energy = cache.recip_energy;
    }
    pot.sums_behind = pot.sums_behind || has_recip;
}

} // namespace cache_detail
} // namespace energy_cache
} // namespace orv::solve_steps
