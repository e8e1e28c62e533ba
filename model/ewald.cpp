/*
 * Computes the electrostatic energy of a periodic cell of point charges as an Ewald sum: a
 * screened pair sum in real space, a self term per charge and a sum over reciprocal vectors. The
 * model is checked and expanded first, and one set of parameters derived from the cell and the
 * site count then feeds all three parts, so their cutoffs and splitting width agree. Sites keep
 * one order throughout, which lets an ion index from the pair walk address the charges directly.
 */
#include "model/ewald.hpp"

#include <cmath>
#include <numbers>
#include <vector>

#include "model/ewald_geometry.hpp"
#include "model/ewald_phases.hpp"
#include "model/input_checks.hpp"
#include "model/supercell.hpp"
#include "model/text_format.hpp"

namespace orv {

namespace {

using ewald::Vec3;

} // namespace

EwaldEnergy evaluate_ready_energy(const ReadyModel& model, std::int32_t rg_find_factor,
                                  Real chop_level, const std::function<void()>& checkpoint) {
    require_finite_ready_model(model);
    require_finite(chop_level, "chop_level");
    EwaldEnergy result;
    result.rg_find_factor = rg_find_factor;
    const ExpandedSupercell supercell = expand_supercell(model);
    const std::size_t n = supercell.sites.size();
    result.n_sites = n;
    // An empty supercell leaves before make_parameters, so it needs no cell volume.
    if (n == 0) {
        return result;
    }
    const Lattice& cell = supercell.lattice;
    const ewald::Parameters p = ewald::make_parameters(cell, n, chop_level);

    std::vector<Vec3> fractional;
    std::vector<Real> charges;
    fractional.reserve(n);
    charges.reserve(n);
    for (const auto& site : supercell.sites) {
        fractional.push_back({site.x, site.y, site.z});
        charges.push_back(site.oxidation);
    }
    const auto images =
        ewald::make_real_space_images(cell, fractional, p, rg_find_factor, checkpoint);

    Real real_sum = 0;
    ewald::for_each_pair_in_range(images, p, [&](std::size_t i, const ewald::PairsOfIon& pairs) {
        if (checkpoint) {
            checkpoint();
        }
        const Real qi = charges[i];
        // Continues the running total instead of starting a subtotal per ion: floating-point
        // addition is not associative, so subtotals could change the last digits.
        Real sum = real_sum;
        for (std::size_t c = 0; c < pairs.count; ++c) {
            sum += ((pairs.screening[c] * charges[pairs.ion[c]]) * qi) / pairs.distance[c];
        }
        real_sum = sum;
    });
    result.real = real_sum * ewald::kHalfCoulomb;

    // The self term depends on squared charges alone, so exchanging the charges of two sites
    // leaves it unchanged up to rounding.
    Real q2 = 0;
    for (Real q : charges) {
        q2 += q * q;
    }
    result.point = p.point_prefactor * q2;

    const auto gvectors = ewald::collect_reciprocal_vectors(cell, p, rg_find_factor, checkpoint);
    const std::size_t nk = gvectors.size();
    ewald::PhaseRows phases(cell, gvectors);
    // Site by site, each vector's sums still take the sites in order.
    std::vector<Real> s_cos(nk, 0);
    std::vector<Real> s_sin(nk, 0);
    for (std::size_t i = 0; i < n; ++i) {
        if (checkpoint) {
            checkpoint();
        }
        const Real q = charges[i];
        phases.for_each(fractional[i], [&](std::size_t k, Real c, Real s) {
            s_cos[k] += q * c;
            s_sin[k] += q * s;
        });
    }
    result.recip = ewald::reciprocal_energy_from_sums(s_cos, s_sin, gvectors, p);
    result.total = result.recip + (result.point + result.real);
    return result;
}

std::string format_ewald_log_line(std::int32_t rg_find_factor, Real total, std::uint64_t n_sites,
                                  const std::string& suffix) {
    // An empty model has no per-atom energy; write zero rather than NaN.
    const Real per_atom = n_sites == 0 ? Real(0) : total / static_cast<Real>(n_sites);
    // A total of -12.5 over 4 sites gives -3.125 eV per atom. The suffix follows the closing
    // parenthesis directly, so it must bring its own separator.
    return "RGFindFactor= " + std::to_string(rg_find_factor) +
           ": total_e= " + format_fixed(total, 10) + " eV (" + format_fixed(per_atom, 10) +
           " eV/atom, Nsite= " + std::to_string(n_sites) + ")" + suffix;
}

} // namespace orv
