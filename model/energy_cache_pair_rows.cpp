#include "model/energy_cache_pair_rows.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <vector>

#include "model/energy_cache_potentials.hpp"

namespace orv::solve_steps {
inline namespace energy_cache {
namespace cache_detail {

namespace {

const char* const kRowSiteOutOfRange = "pair row site index is out of range";

// The entries (g, j) of G rows for J columns j: one pass over the phase tables of the columns.
// Every load is an extended-precision one, the dearest step here, so a tile shares each table
// value among its G rows and each weight among its J columns; each entry still sums over k in
// order, so the numbers are those of any other tile shape.
template <std::size_t G, std::size_t J>
void fill_tile(const SwapEnergyCache& cache, const std::size_t* columns, Real* const* out,
               const Real* weights) {
    const std::size_t nk = cache.n_kpoints();
    const Real* ck = cache.recip_coefficients.data();
    const Real* cos_of[J];
    const Real* sin_of[J];
    for (std::size_t c = 0; c < J; ++c) {
        cos_of[c] = cache.cos_row(columns[c]);
        sin_of[c] = cache.sin_row(columns[c]);
    }
    Real acc[G][J] = {};
    for (std::size_t k = 0; k < nk; ++k) {
        const Real coefficient = ck[k];
        const Real* w = weights + k * G * 2;
        for (std::size_t c = 0; c < J; ++c) {
            const Real cj = cos_of[c][k];
            const Real sj = sin_of[c][k];
            for (std::size_t g = 0; g < G; ++g) {
                acc[g][c] += coefficient * (w[2 * g] * cj + w[2 * g + 1] * sj);
            }
        }
    }
    for (std::size_t g = 0; g < G; ++g) {
        for (std::size_t c = 0; c < J; ++c) {
            out[g][columns[c]] = acc[g][c];
        }
    }
}

// Columns per tile for G rows: about four accumulators, which is what the eight registers of the
// floating-point stack hold beside the operands.
template <std::size_t G> inline constexpr std::size_t kTileColumns = G == 1 ? 4 : G == 2 ? 2 : 1;

// Fills the rows of G sites. weights holds cos(k, i) and sin(k, i) of each site i of the group,
// interleaved per k. Entries that earlier rows hold are copied: the same numbers, without the
// work.
template <std::size_t G>
void fill_rows(const SwapEnergyCache& cache, const std::uint64_t* group, Real* const* out,
               const Real* weights) {
    constexpr std::size_t kColumns = kTileColumns<G>;
    const std::size_t n = cache.n_sites;
    std::size_t pending[kColumns];
    std::size_t waiting = 0;
    for (std::size_t j = 0; j < n; ++j) {
        if (!in_columns(cache, j)) {
            for (std::size_t g = 0; g < G; ++g) {
                out[g][j] = std::numeric_limits<Real>::quiet_NaN();
            }
            continue;
        }
        if (has_row(cache, j)) {
            const Real* known = row_of(cache, j);
            for (std::size_t g = 0; g < G; ++g) {
                out[g][j] = known[group[g]];
            }
            continue;
        }
        pending[waiting++] = j;
        if (waiting == kColumns) {
            fill_tile<G, kColumns>(cache, pending, out, weights);
            waiting = 0;
        }
    }
    for (std::size_t c = 0; c < waiting; ++c) {
        fill_tile<G, 1>(cache, pending + c, out, weights);
    }
}

} // namespace

// Builds the rows of up to kRowGroup sites that have none yet, all distinct.
void build_row_group(SwapEnergyCache& cache, const std::uint64_t* group, std::size_t size) {
    SitePotentials& pot = cache.potentials;
    const std::size_t n = cache.n_sites;
    const std::size_t nk = cache.n_kpoints();
    std::vector<Real>& weights = cache.scratch.row_weights;
    weights.resize(nk * size * 2);
    for (std::size_t g = 0; g < size; ++g) {
        const Real* ci = cache.cos_row(group[g]);
        const Real* si = cache.sin_row(group[g]);
        for (std::size_t k = 0; k < nk; ++k) {
            weights[(k * size + g) * 2] = ci[k];
            weights[(k * size + g) * 2 + 1] = si[k];
        }
    }
    const std::size_t first = pot.recip_rows.size() / n;
    pot.recip_rows.resize(pot.recip_rows.size() + size * n);
    Real* out[kRowGroup] = {};
    for (std::size_t g = 0; g < size; ++g) {
        out[g] = pot.recip_rows.data() + (first + g) * n;
    }
    switch (size) {
    case 1:
        fill_rows<1>(cache, group, out, weights.data());
        break;
    case 2:
        fill_rows<2>(cache, group, out, weights.data());
        break;
    case 3:
        fill_rows<3>(cache, group, out, weights.data());
        break;
    default:
        fill_rows<kRowGroup>(cache, group, out, weights.data());
        break;
    }
    for (std::size_t g = 0; g < size; ++g) {
        pot.row_slot[group[g]] = first + g;
    }
}

void prepare_rows(SwapEnergyCache& cache) {
    SitePotentials& pot = cache.potentials;
    if (pot.row_slot.size() != cache.n_sites) {
        pot.row_slot.assign(cache.n_sites, kNoRow);
        pot.touches.assign(cache.n_sites, 0);
        pot.recip_rows.clear();
    }
}

void ensure_rows(SwapEnergyCache& cache, std::span<const std::uint64_t> sites) {
    prepare_rows(cache);
    std::uint64_t group[kRowGroup];
    std::size_t size = 0;
    for (std::uint64_t site : sites) {
        if (!has_row(cache, site) && std::find(group, group + size, site) == group + size) {
            group[size++] = site;
            if (size == kRowGroup) {
                build_row_group(cache, group, size);
                size = 0;
            }
        }
    }
    if (size != 0) {
        build_row_group(cache, group, size);
    }
}

Real recip_pair(const SwapEnergyCache& cache, std::uint64_t i, std::uint64_t j) {
    const Real* ck = cache.recip_coefficients.data();
    const Real* ci = cache.cos_row(i);
    const Real* si = cache.sin_row(i);
    const Real* cj = cache.cos_row(j);
    const Real* sj = cache.sin_row(j);
    Real acc = 0;
    for (std::size_t k = 0; k < cache.n_kpoints(); ++k) {
        acc += ck[k] * (ci[k] * cj[k] + si[k] * sj[k]);
    }
    return acc;
}

const Real* recip_row(const SwapEnergyCache& cache, std::uint64_t site) {
    return row_of(cache, site);
}

} // namespace cache_detail
} // namespace energy_cache
} // namespace orv::solve_steps

namespace orv::solve_steps {
inline namespace energy_cache {

void restrict_pair_rows(SwapEnergyCache& cache, std::span<const std::uint64_t> sites) {
    for (const std::uint64_t site : sites) {
        if (site >= cache.n_sites) {
            throw std::runtime_error(cache_detail::kRowSiteOutOfRange);
        }
    }
    if (!cache.potentials.recip_rows.empty()) {
        throw std::logic_error("pair rows are restricted to some columns before any is built");
    }
    std::vector<char> columns(cache.n_sites, 0);
    for (const std::uint64_t site : sites) {
        columns[site] = 1;
    }
    cache.potentials.row_columns = std::move(columns);
}

std::size_t build_pair_rows(SwapEnergyCache& cache, std::span<const std::uint64_t> sites) {
    for (const std::uint64_t site : sites) {
        if (site >= cache.n_sites) {
            throw std::runtime_error(cache_detail::kRowSiteOutOfRange);
        }
        if (!cache_detail::in_columns(cache, site)) {
            throw std::logic_error(cache_detail::kOutsideRowColumns);
        }
    }
    if (cache.n_kpoints() == 0 || !cache_detail::fits_memory_limit(cache)) {
        return 0;
    }
    const std::size_t before = cache.potentials.recip_rows.size();
    cache_detail::ensure_rows(cache, sites);
    return (cache.potentials.recip_rows.size() - before) / cache.n_sites;
}

} // namespace energy_cache
} // namespace orv::solve_steps
