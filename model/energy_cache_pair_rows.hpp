#pragma once

// The rows of the reciprocal pair matrix P that the site potentials and the arrangement prices
// read (see SitePotentials): built a few sites per pass over the phase tables, optionally for
// some columns only.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <stdexcept>

#include "model/energy_cache.hpp"

namespace orv::solve_steps {
inline namespace energy_cache {
namespace cache_detail {

inline constexpr std::size_t kNoRow = std::numeric_limits<std::size_t>::max();
// Rows built together in one pass over the phase tables.
inline constexpr std::size_t kRowGroup = 4;
inline constexpr const char* kOutsideRowColumns =
    "a charge changes on a site outside the columns of the pair rows";

inline bool in_columns(const SwapEnergyCache& cache, std::uint64_t site) {
    const auto& columns = cache.potentials.row_columns;
    return columns.empty() || columns[site] != 0;
}

inline void require_in_columns(const SwapEnergyCache& cache, std::uint64_t site) {
    if (!in_columns(cache, site)) {
        throw std::logic_error(kOutsideRowColumns);
    }
}

inline bool has_row(const SwapEnergyCache& cache, std::uint64_t site) {
    return cache.potentials.row_slot[site] != kNoRow;
}

inline const Real* row_of(const SwapEnergyCache& cache, std::uint64_t site) {
    return cache.potentials.recip_rows.data() + cache.potentials.row_slot[site] * cache.n_sites;
}

// P(a, b) from whichever of the two sites has a row (one must): the same number in either.
inline Real pair_from_rows(const SwapEnergyCache& cache, std::uint64_t a, std::uint64_t b) {
    return has_row(cache, a) ? row_of(cache, a)[b] : row_of(cache, b)[a];
}

// Sizes the row bookkeeping for the cache's sites on first use.
void prepare_rows(SwapEnergyCache& cache);

// Builds the rows of up to kRowGroup sites that have none yet, all distinct.
void build_row_group(SwapEnergyCache& cache, const std::uint64_t* group, std::size_t size);

// Builds the rows of P that the sites lack. Rows must all exist before any is read: building
// one may move the others.
void ensure_rows(SwapEnergyCache& cache, std::span<const std::uint64_t> sites);

// P(i, j) = sum_k c_k (cos(k, i) cos(k, j) + sin(k, i) sin(k, j)), the number every row holds
// for the pair.
Real recip_pair(const SwapEnergyCache& cache, std::uint64_t i, std::uint64_t j);

// Test hook: read by the tests alone, which compare rows built in different orders. The row of
// P of a site whose row exists.
const Real* recip_row(const SwapEnergyCache& cache, std::uint64_t site);

} // namespace cache_detail
} // namespace energy_cache
} // namespace orv::solve_steps
