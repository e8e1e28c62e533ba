#pragma once

// Pricing and committing charge changes through the site potentials of the energy cache (see
// SitePotentials). The formulas are those of the structure-factor path with
// sum_j R(i, j) q_j and sum_k c_k (cos(k, i) S_cos(k) + sin(k, i) S_sin(k)) read from the
// potentials instead of summed anew.

#include <cstdint>
#include <span>
#include <vector>

#include "model/energy_cache.hpp"
#include "model/energy_cache_pair_rows.hpp"

namespace orv::solve_steps {
inline namespace energy_cache {
namespace cache_detail {

// Whether n * n values of P fit the potentials' memory limit.
bool fits_memory_limit(const SwapEnergyCache& cache);

// sum_j R(i, j) q_j and sum_j P(i, j) q_j of every site i, given the structure-factor sums sc
// and ss of the charges q; with `row_columns_only`, the second is NaN outside the columns of the
// pair rows.
void potentials_of(const SwapEnergyCache& cache, const Real* q, const Real* sc, const Real* ss,
                   std::vector<Real>& real, std::vector<Real>& recip,
                   bool row_columns_only = false);

// Makes the potentials belong to the snapshot, computing them in O(n^2 + n n_k) when they do
// not. Requires the reciprocal state to be current for the snapshot. False when the memory limit
// rules them out: the caller then prices through the structure-factor sums.
bool use_potentials(SwapEnergyCache& cache);

// Energy changes of moving charge dq from site b to site a (a != b), in eV.
Real potential_swap_real(const SwapEnergyCache& cache, std::uint64_t a, std::uint64_t b, Real dq);
Real potential_swap_recip(SwapEnergyCache& cache, std::uint64_t a, std::uint64_t b, Real dq);

// Fills real_delta and recip_delta of a change listed in changed_indices and charge_deltas.
void price_with_potentials(SwapEnergyCache& cache, SiteUpdateDelta& delta);

// Follows the listed sites after their snapshot entries have changed.
void track_moved_sites(SwapEnergyCache& cache, std::span<const std::uint64_t> sites);

} // namespace cache_detail
} // namespace energy_cache
} // namespace orv::solve_steps
