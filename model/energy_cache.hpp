#pragma once

// The energy cache splits the Ewald sum of one fixed supercell into geometry, computed once, and
// charge-dependent sums that follow every swap and site update incrementally.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "model/records.hpp"

namespace orv::solve_steps {
inline namespace energy_cache {

struct CacheStats {
    std::int32_t full_evaluations = 0;
    std::int32_t diff_evaluations = 0;
    std::int32_t real_cache_evaluations = 0;
    std::int32_t real_incremental_updates = 0;
    std::int32_t point_cache_evaluations = 0;
    std::int32_t point_incremental_updates = 0;
    std::int32_t recip_cache_evaluations = 0;
    std::int32_t recip_state_rebuilds = 0;
    std::int32_t recip_incremental_updates = 0;
    std::int32_t recip_fallback_evaluations = 0;
    bool diff_cache_enabled = false;
    std::int32_t real_pair_terms = 0;
    std::int32_t recip_kpoint_terms = 0;
};

// A change of some site charges priced against the snapshot, before the cache applies it.
struct SiteUpdateDelta {
    Real real_delta = 0;
    Real point_delta = 0;
    Real recip_delta = 0;
    std::vector<std::uint64_t> changed_indices;
    std::vector<Real> charge_deltas;
    std::vector<Real> delta_sum_cos;
    std::vector<Real> delta_sum_sin;
};

// Working space of the per-candidate paths. Each cache owns its own, so two caches never share
// it, and once it has grown those paths allocate nothing. It is not part of the cache's value:
// no result depends on what it held before a call.
struct CacheScratch {
    SiteUpdateDelta delta;
    std::vector<std::uint64_t> seen; // per site: the call generation that last listed it
    std::vector<Real> row_weights;   // cos and sin of the sites whose reciprocal rows are built
    std::vector<std::uint64_t> candidates; // n entries: sites whose charge may have changed
    std::uint64_t generation = 0;
};

// The reciprocal pair matrix P(i, j) = sum_k c_k cos(G_k . (r_i - r_j)) may take this many bytes
// (n * n values) before the cache gives up its site potentials: 1 GiB, reached at 8192 sites,
// where the real pair matrix already takes as much.
inline constexpr std::size_t kSitePotentialMemoryLimit = std::size_t(1) << 30;

// Per-site potentials: with them a change of m sites is priced in O(m^2) and committed in O(m)
// or, every few commits, O(m n), where the structure-factor sums need O(m n_k) for either. The
// reciprocal energy is sum_ij q_i q_j P(i, j), so the potentials are the two halves of one
// quadratic form each. They are kept for a base set of charges; the snapshot differs from it on
// the moved sites, whose share each price adds (the search moves a few sites back and forth, so
// they stay few), until there are more than kFoldAfter of them and they are folded into the
// potentials. Built on the first delta or commit after a reciprocal rebuild; a rebuild drops
// them.
struct SitePotentials {
    static constexpr std::size_t kFoldAfter = 16;
    // Knob for tests: the cache keeps to the structure-factor sums when n * n values of P would
    // exceed it.
    std::size_t memory_limit_bytes = kSitePotentialMemoryLimit;
    bool valid = false;
    // recip_sum_cos and recip_sum_sin lag the snapshot: commits priced through the potentials
    // and arrangements priced from the reference leave them behind; see sync_recip_sums.
    bool sums_behind = false;
    std::vector<Real> base;           // the charges the potentials belong to
    std::vector<Real> real;           // sum_j R(i, j) base_j
    std::vector<Real> recip;          // sum_j P(i, j) base_j
    std::vector<Real> recip_diagonal; // P(i, i)
    Real real_energy = 0;             // the real and reciprocal energies of base
    Real recip_energy = 0;
    // The sites whose snapshot charge differs from base, in site order, and snapshot minus base
    // for each.
    std::vector<std::uint64_t> moved;
    std::vector<Real> moved_delta;
    // Rows of P for the sites that have changed so far, each built once with O(n n_k) work:
    // site i's row starts at recip_rows[row_slot[i] * n]. They depend on the geometry only and
    // so outlive every rebuild. Every entry is one number whichever row holds it and whenever
    // that row was built: sum_k c_k (cos(k, i) cos(k, j) + sin(k, i) sin(k, j)), whose products
    // commute exactly.
    std::vector<std::size_t> row_slot;
    std::vector<Real> recip_rows;
    // Empty, or per site whether the rows hold its column (see restrict_pair_rows); the other
    // entries, and the reciprocal potentials and diagonal entries of the other sites, are NaN.
    std::vector<char> row_columns;
    // Per site, how many swap prices have asked for it: decides whose row a pair builds.
    std::vector<std::uint64_t> touches;
};

// The energy of an arrangement q priced from one fixed reference r, the charges the cache was
// built with, over the sites S where q differs from r (d = q - r, S in site order):
//   E(q) = E(r) + sum_{i in S} 2 d_i phi_i + sum_{i, j in S} d_i d_j A(i, j)
// for the real part (A = R, times h) and the reciprocal part (A = P) apart. It is a function of
// q alone, however a search reaches q and wherever its walk started, so that equal arrangements
// price the same number on every rank and split of a search. Set up on first use, O(n^2 + n n_k),
// within the memory limit of the site potentials.
struct ReferencePotentials {
    // An integer multiple of 2^-64: sums of such numbers are exact, so they do not depend on the
    // order of their terms, and a price can be moved by the sites that change alone.
    __extension__ typedef __int128 Fixed;
    struct FixedPair {
        Fixed real = 0;
        Fixed recip = 0;
    };
    // A pair entry as an integer multiple of 2^-53, so that a product with a delta is one
    // machine multiply.
    struct PairUnits {
        std::int64_t real = 0;
        std::int64_t recip = 0;
    };
    bool ready = false;
    bool ruled_out = false;    // a charge of r is not finite
    std::vector<Real> charges; // r
    std::vector<Real> real;    // sum_j R(i, j) r_j
    std::vector<Real> recip;   // sum_j P(i, j) r_j
    Real real_energy = 0;      // the real and reciprocal energies of r
    Real recip_energy = 0;
    // The sites where the snapshot differs from r, in site order. The incremental total moves
    // them with the sites it writes; any other write of the snapshot clears diff_current, and
    // the next price scans the snapshot again.
    // Small, since a walk lists and unlists sites at every step; the delta (snapshot minus r)
    // is read from the snapshot where the sums in Real need it.
    struct ListedSite {
        std::uint64_t site = 0;
        std::uint32_t slot = 0; // in the pair tables below
        // The delta as a small integer, where it is one (see the exact sums below).
        std::int32_t units = 0;
        bool exact = false;
        bool fresh = true; // listed since the price that last completed the pairs of P
    };
    bool diff_current = false;
    std::vector<ListedSite> diff;
    // P between the sites that have differed from r so far, each entry computed once, O(n_k),
    // when a price first needs it, by the formula of the rows of SitePotentials. A search moves
    // charges within its recipes' pools only, and needs few of the n * n entries. Site i has
    // slot[i] (or none); the pair (a, b) of slots is pairs[(a * capacity + b) * 2 + 1], NaN
    // until computed, beside R(site of a, site of b) at pairs[(a * capacity + b) * 2], copied
    // when a slot is given: a price reads both parts from one table as small as the pools, and
    // its reciprocal sum finds the lines its real sum has just read.
    std::vector<std::size_t> slot;
    std::vector<std::uint64_t> slot_site;
    std::size_t slots_used = 0;
    std::size_t capacity = 0;
    std::vector<Real> pairs;
    // Where every listed delta is a small integer, the quadratic form is summed exactly in
    // Fixed: sum_p D_p (2 V_p + D_p A(p, p) + 2 sum_{q < p} D_q A(p, q)), with V truncated to
    // Fixed and A rounded to PairUnits. Its value is the same integer whichever sites changed since
    // the last price, so a price moves by the changed sites' rows alone and still depends on the
    // arrangement only. fixed_pairs runs beside pairs (slot a, b at a * capacity + b), symmetric,
    // and holds kNoPair where P is not computed yet; the fixed potentials are those of every site,
    // set up with the reference. A cache whose tables or potentials pass the exact range keeps to
    // the sums in Real.
    std::vector<PairUnits> fixed_pairs;
    std::vector<Real> deltas; // scratch of the sums in Real: the delta of each listed site
    std::vector<FixedPair> fixed_potentials;
    bool fixed_in_range = false; // every entry of R and P and every potential is in range
    bool fixed_current = false;  // fixed_sum is the form of diff
    FixedPair fixed_sum;
};

struct SwapEnergyCache {
    std::int32_t rg_find_factor = 0;
    Real chop_level = 0;
    std::uint64_t n_sites = 0;
    Real point_prefactor = 0;
    // n * n, row-major: entry (i, j) is the sum over images of erfc(se * d) / d.
    std::vector<Real> real_pair_matrix;
    std::vector<Real> recip_coefficients;
    // cos and sin of G_k . r_i for n_k vectors and n sites, stored site-major (row i, column k)
    // so that the per-move deltas read each site's values as one contiguous run.
    std::vector<Real> recip_cos;
    std::vector<Real> recip_sin;
    std::vector<Real> charge_snapshot;
    // Every snapshot entry is a finite number in canonical form, so that a structure whose
    // charges have the same bits has the same charges. Conservative: false may be wrong, true
    // never is.
    bool snapshot_plain = false;
    Real real_energy = 0;
    bool real_valid = false;
    Real point_energy = 0;
    bool point_valid = false;
    std::vector<Real> recip_sum_cos;
    std::vector<Real> recip_sum_sin;
    Real recip_energy = 0;
    bool recip_valid = false;
    CacheStats stats;
    SitePotentials potentials;
    ReferencePotentials reference;
    CacheScratch scratch;

    std::size_t n_kpoints() const { return recip_coefficients.size(); }
    Real pair(std::uint64_t i, std::uint64_t j) const { return real_pair_matrix[i * n_sites + j]; }
    const Real* cos_row(std::uint64_t site) const { return recip_cos.data() + site * n_kpoints(); }
    const Real* sin_row(std::uint64_t site) const { return recip_sin.data() + site * n_kpoints(); }
};

// Throws when the lattice, a site position or the chop level is not finite, and when the tables
// would pass the memory limit of model/input_checks.hpp. `checkpoint`, when given, is called as
// evaluate_ready_energy calls its own (between the planes of the image walk and of the
// reciprocal cube and between the ions of the pair terms and of the phase tables): at a large
// factor a build takes seconds, and it is stopped by throwing from the check point.
SwapEnergyCache create_swap_energy_cache(const StructureModel& structure,
                                         std::int32_t rg_find_factor, Real chop_level,
                                         const std::function<void()>& checkpoint = {});

// Builds the cache and, in the same pass over the pair terms and phases, the full Ewald energy
// of `reference_charges` (one per site) on the structure's sites: evaluate_ready_energy of a
// model whose supercell has those sites and charges, the same terms summed in the same order,
// so the same bit for bit. `checkpoint` as above, also between the ions of the reference's
// structure-factor sums.
SwapEnergyCache create_swap_energy_cache(const StructureModel& structure,
                                         std::int32_t rg_find_factor, Real chop_level,
                                         std::span<const Real> reference_charges,
                                         EwaldEnergy& reference,
                                         const std::function<void()>& checkpoint = {});

// Takes the cache back to the state its build left it in, as far as any result can tell: no
// snapshot, every part stale, the counters as the build set them. The geometry stays, so a
// later search of the same sites with the same factor and chop level can take the cache over
// instead of building its own.
void reset_to_built(SwapEnergyCache& cache);

// Takes the cache back to the state its build left it in for every charge it has seen, as
// reset_to_built does, but keeps the reciprocal pair rows and the diagonal of P: numbers of the
// geometry alone, each the same bits whichever row holds it and in whatever order the rows were
// built. A cache primed once so serves one arrangement of its sites after another, each priced
// as on a fresh copy of the build.
void reset_keeping_pair_rows(SwapEnergyCache& cache);

// Builds the reciprocal pair rows of `sites` that the cache does not hold yet, four sites per pass
// over the phase tables, ahead of the prices that would otherwise build them one at a time as
// they first meet a site: the same numbers, bit for bit, whoever builds them. Does nothing where
// no price reads rows (no reciprocal vectors, or n * n values past the site potentials' memory
// limit). Moves no counter. Returns how many rows it built; throws when a site is out of range,
// before building any.
std::size_t build_pair_rows(SwapEnergyCache& cache, std::span<const std::uint64_t> sites);

// Has the pair rows the cache builds from now on hold the columns of `sites` alone, for a caller
// whose prices and commits change the charges of those sites only (a swap loop's groups): a row
// then costs a pass over their phase tables instead of all of them, and its entries are the
// same numbers. A delta or commit that changes the charge of another site throws
// std::logic_error, and the cache is then to be dropped. Throws std::runtime_error when a site
// is out of range and std::logic_error when the cache already holds rows.
// reset_keeping_pair_rows keeps the restriction with the rows; reset_to_built drops both.
void restrict_pair_rows(SwapEnergyCache& cache, std::span<const std::uint64_t> sites);

// Every evaluation, delta and commit requires the structure the cache was built on (same sites in
// the same order; kinds and charges may differ) and throws when the site count differs.
Real evaluate_real_energy_from_cache(SwapEnergyCache& cache, const StructureModel& structure);
Real evaluate_point_energy_from_cache(SwapEnergyCache& cache, const StructureModel& structure);
Real evaluate_recip_energy_from_cache(SwapEnergyCache& cache, const StructureModel& structure);
Real evaluate_total_with_cache(SwapEnergyCache& cache, const StructureModel& structure);
void rebuild_recip_state(SwapEnergyCache& cache, const StructureModel& structure);

// Brings recip_sum_cos and recip_sum_sin up to the snapshot charges when the potentials or the
// reference have left them behind; the reciprocal energy does not move.
void sync_recip_sums(SwapEnergyCache& cache);

} // namespace energy_cache
} // namespace orv::solve_steps

// The exchanges of two sites' charges, defined in energy_cache_swaps.cpp, and the site updates
// and incremental totals, defined in energy_cache_deltas.cpp.
#include "model/energy_cache_deltas.hpp"
#include "model/energy_cache_swaps.hpp"
