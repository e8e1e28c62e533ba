#include "model/ewald.hpp"

#include <cmath>
#include <numbers>
#include <vector>

#include "model/ewald_geometry.hpp"
#include "model/supercell.hpp"
#include "model/text_format.hpp"

namespace orv {

namespace {

using ewald::Vec3;

struct HomePoint {
    Real fa, fb, fc;
    Vec3 r;
    Real q;
};

} // namespace

EwaldEnergy evaluate_ready_energy(const ReadyModel& model, std::int32_t rg_find_factor,
                                  Real chop_level) {
    EwaldEnergy result;
    result.rg_find_factor = rg_find_factor;
    const ExpandedSupercell supercell = expand_supercell(model);
    const std::size_t n = supercell.sites.size();
    result.n_sites = n;
    if (n == 0) {
        return result;
    }
    const Lattice& cell = supercell.lattice;
    const ewald::Parameters p = ewald::make_parameters(cell, n, chop_level);

    std::vector<HomePoint> home;
    home.reserve(n);
    for (const auto& site : supercell.sites) {
        home.push_back({site.x, site.y, site.z, ewald::cartesian(cell, site.x, site.y, site.z),
                        site.oxidation});
    }

    // Image positions are recomputed from shifted fractional coordinates, not by adding the
    // translation, so that every image point is rounded the same way as in the cache.
    const auto images = ewald::collect_lattice_images(cell, p, rg_find_factor);
    std::vector<Vec3> image_points;
    image_points.reserve(images.size() * n);
    for (const auto& t : images) {
        const Real i = static_cast<Real>(t[0]);
        const Real j = static_cast<Real>(t[1]);
        const Real k = static_cast<Real>(t[2]);
        for (const auto& h : home) {
            image_points.push_back(ewald::cartesian(cell, h.fa + i, h.fb + j, h.fc + k));
        }
    }

    Real real_sum = 0;
    for (const auto& pt : home) {
        const Vec3* image = image_points.data();
        for (std::size_t cell_index = 0; cell_index < images.size(); ++cell_index, image += n) {
            for (std::size_t r = 0; r < n; ++r) {
                const Real d = ewald::distance(image[r], pt.r);
                if (p.zero_threshold < d && d < p.rmax) {
                    real_sum += ((std::erfc(p.se * d) * home[r].q) * pt.q) / d;
                }
            }
        }
    }
    result.real = real_sum * ewald::kHalfCoulomb;

    Real q2 = 0;
    for (const auto& pt : home) {
        q2 += pt.q * pt.q;
    }
    result.point = p.point_prefactor * q2;

    const auto gvectors = ewald::collect_reciprocal_vectors(cell, p, rg_find_factor);
    const Real four_eta = 4 * p.eta;
    Real recip_sum = 0;
    for (const auto& g : gvectors) {
        Real s_cos = 0;
        Real s_sin = 0;
        for (const auto& pt : home) {
            const Real phase = (pt.r[0] * g.gx + pt.r[1] * g.gy) + pt.r[2] * g.gz;
            s_cos += pt.q * std::cos(phase);
            s_sin += pt.q * std::sin(phase);
        }
        recip_sum += ((s_sin * s_sin + s_cos * s_cos) * std::exp(-g.g2 / four_eta)) / g.g2;
    }
    const Real two_pi = 2 * std::numbers::pi_v<Real>;
    result.recip = ((two_pi / p.volume) * ewald::kCoulomb) * recip_sum;
    result.total = result.recip + (result.point + result.real);
    return result;
}

std::string format_ewald_log_line(std::int32_t rg_find_factor, Real total, std::uint64_t n_sites,
                                  const std::string& suffix) {
    // An empty model has no per-atom energy; write zero rather than NaN.
    const Real per_atom = n_sites == 0 ? Real(0) : total / static_cast<Real>(n_sites);
    return "RGFindFactor= " + std::to_string(rg_find_factor) +
           ": total_e= " + format_fixed(total, 10) + " eV (" + format_fixed(per_atom, 10) +
           " eV/atom, Nsite= " + std::to_string(n_sites) + ")" + suffix;
}

} // namespace orv
