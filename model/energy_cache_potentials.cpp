#include "model/energy_cache_potentials.hpp"

#include <limits>

#include "model/ewald_geometry.hpp"

namespace orv::solve_steps::cache_detail {

namespace {

constexpr std::size_t kNoRow = std::numeric_limits<std::size_t>::max();

// P(i, j) written so that swapping i and j swaps only the factors of each product: the entry is
// the same number whichever of the two rows computes it.
Real recip_pair(const SwapEnergyCache& cache, std::uint64_t i, std::uint64_t j) {
    const std::size_t nk = cache.n_kpoints();
    const Real* ci = cache.cos_row(i);
    const Real* si = cache.sin_row(i);
    const Real* cj = cache.cos_row(j);
    const Real* sj = cache.sin_row(j);
    const Real* ck = cache.recip_coefficients.data();
    Real sum = 0;
    for (std::size_t k = 0; k < nk; ++k) {
        sum += ck[k] * (ci[k] * cj[k] + si[k] * sj[k]);
    }
    return sum;
}

bool has_row(const SwapEnergyCache& cache, std::uint64_t site) {
    return cache.potentials.row_slot[site] != kNoRow;
}

const Real* row_of(const SwapEnergyCache& cache, std::uint64_t site) {
    return cache.potentials.recip_rows.data() + cache.potentials.row_slot[site] * cache.n_sites;
}

void build_row(SwapEnergyCache& cache, std::uint64_t site) {
    SitePotentials& pot = cache.potentials;
    const std::size_t n = cache.n_sites;
    const std::size_t slot = pot.recip_rows.size() / n;
    pot.recip_rows.resize(pot.recip_rows.size() + n);
    Real* out = pot.recip_rows.data() + slot * n;
    for (std::size_t j = 0; j < n; ++j) {
        out[j] = j == site           ? pot.recip_diagonal[j]
                 : has_row(cache, j) ? row_of(cache, j)[site]
                                     : recip_pair(cache, site, j);
    }
    pot.row_slot[site] = slot;
}

// Rows must all exist before any is read: building one may move the others.
void ensure_rows(SwapEnergyCache& cache, std::span<const std::uint64_t> sites) {
    for (std::uint64_t site : sites) {
        if (!has_row(cache, site)) {
            build_row(cache, site);
        }
    }
}

void compute_potentials(SwapEnergyCache& cache) {
    SitePotentials& pot = cache.potentials;
    const std::size_t n = cache.n_sites;
    const std::size_t nk = cache.n_kpoints();
    const Real* q = cache.charge_snapshot.data();
    pot.real.assign(n, 0);
    pot.recip.assign(n, 0);
    pot.recip_diagonal.assign(n, 0);
    if (pot.row_slot.size() != n) {
        pot.row_slot.assign(n, kNoRow);
    }
    const Real* sc = cache.recip_sum_cos.data();
    const Real* ss = cache.recip_sum_sin.data();
    const Real* ck = cache.recip_coefficients.data();
    for (std::size_t i = 0; i < n; ++i) {
        const Real* row = cache.real_pair_matrix.data() + i * n;
        Real real = 0;
        for (std::size_t j = 0; j < n; ++j) {
            real += row[j] * q[j];
        }
        pot.real[i] = real;
        const Real* ci = cache.cos_row(i);
        const Real* si = cache.sin_row(i);
        Real recip = 0;
        Real diagonal = 0;
        for (std::size_t k = 0; k < nk; ++k) {
            recip += ck[k] * (ci[k] * sc[k] + si[k] * ss[k]);
            diagonal += ck[k] * (ci[k] * ci[k] + si[k] * si[k]);
        }
        pot.recip[i] = recip;
        pot.recip_diagonal[i] = diagonal;
    }
    pot.valid = true;
}

} // namespace

bool use_potentials(SwapEnergyCache& cache) {
    SitePotentials& pot = cache.potentials;
    if (pot.valid) {
        return true;
    }
    const std::size_t n = cache.n_sites;
    if (n == 0 || n > pot.memory_limit_bytes / sizeof(Real) / n) {
        return false;
    }
    compute_potentials(cache);
    return true;
}

Real potential_swap_real(const SwapEnergyCache& cache, std::uint64_t a, std::uint64_t b, Real dq) {
    const Real* phi = cache.potentials.real.data();
    const Real self = (cache.pair(a, a) - cache.pair(a, b) * 2) + cache.pair(b, b);
    return ((phi[a] - phi[b]) * (dq * 2) + self * (dq * dq)) * ewald::kHalfCoulomb;
}

Real potential_swap_recip(SwapEnergyCache& cache, std::uint64_t a, std::uint64_t b, Real dq) {
    if (cache.n_kpoints() == 0) {
        return 0;
    }
    if (!has_row(cache, a) && !has_row(cache, b)) {
        build_row(cache, a);
    }
    const Real ab = has_row(cache, a) ? row_of(cache, a)[b] : row_of(cache, b)[a];
    const SitePotentials& pot = cache.potentials;
    const Real self = (pot.recip_diagonal[a] - ab * 2) + pot.recip_diagonal[b];
    return (pot.recip[a] - pot.recip[b]) * (dq * 2) + self * (dq * dq);
}

void price_with_potentials(SwapEnergyCache& cache, SiteUpdateDelta& delta) {
    const auto& changed = delta.changed_indices;
    const auto& dq = delta.charge_deltas;
    const std::size_t m = changed.size();
    const SitePotentials& pot = cache.potentials;
    Real h = 0;
    for (std::size_t p = 0; p < m; ++p) {
        h += pot.real[changed[p]] * (dq[p] * 2);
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
    ensure_rows(cache, changed);
    Real recip = 0;
    for (std::size_t p = 0; p < m; ++p) {
        recip += pot.recip[changed[p]] * (dq[p] * 2);
    }
    for (std::size_t p = 0; p < m; ++p) {
        const Real* row = row_of(cache, changed[p]);
        for (std::size_t r = 0; r < m; ++r) {
            recip = recip + (dq[p] * row[changed[r]]) * dq[r];
        }
    }
    delta.recip_delta = recip;
}

void commit_to_potentials(SwapEnergyCache& cache, std::span<const std::uint64_t> sites,
                          std::span<const Real> charge_deltas) {
    SitePotentials& pot = cache.potentials;
    const std::size_t n = cache.n_sites;
    const bool has_recip = cache.n_kpoints() != 0;
    if (has_recip) {
        ensure_rows(cache, sites);
    }
    Real* phi = pot.real.data();
    Real* psi = pot.recip.data();
    for (std::size_t p = 0; p < sites.size(); ++p) {
        const Real d = charge_deltas[p];
        // Column of R: the potential of site i is sum_j R(i, j) q_j.
        const Real* column = cache.real_pair_matrix.data() + sites[p];
        for (std::size_t i = 0; i < n; ++i) {
            phi[i] += column[i * n] * d;
        }
        if (has_recip) {
            const Real* row = row_of(cache, sites[p]);
            for (std::size_t i = 0; i < n; ++i) {
                psi[i] += row[i] * d;
            }
        }
    }
    pot.sums_behind = pot.sums_behind || has_recip;
}

} // namespace orv::solve_steps::cache_detail
