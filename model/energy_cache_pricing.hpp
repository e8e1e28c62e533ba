#pragma once

// Pricing arrangements from the reference of the energy cache (see ReferencePotentials).

#include <cstdint>
#include <span>

#include "model/energy_cache.hpp"

namespace orv::solve_steps {
inline namespace energy_cache {
namespace cache_detail {

// Sets the reference up on its first use. False when the memory limit rules it out or a
// reference charge is not finite (it would enter every price): the caller then keeps to the
// structure-factor sums.
bool use_reference(SwapEnergyCache& cache);

struct PartEnergies {
    Real real = 0;
    Real recip = 0;
};

// The real and reciprocal energies of the snapshot's charges, from the reference, which must
// be in use. written lists, in site order, the snapshot entries the incremental total has
// written since the last call.
PartEnergies snapshot_energies_from_reference(SwapEnergyCache& cache,
                                              std::span<const std::uint64_t> written);

} // namespace cache_detail
} // namespace energy_cache
} // namespace orv::solve_steps
