/*
 * Adds sites to a structure by random trials and keeps the accepted trial of lowest energy. Each
 * trial copies the input and places the added kinds in order, trying mesh points in shuffled order
 * until one has the neighbours its rules ask for, keeps its distance from other added sites and
 * does not claim neighbours already taken. Claims shift the oxidation of the neighbours, so later
 * placements and the energy depend on earlier ones. Site images, links and candidate points are
 * computed once and shared, while the random generator and the candidate order run on from trial
 * to trial.
 */
#include "search/add_sites/add_sites_monte_carlo.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "model/geometry.hpp"
#include "model/structure_energy.hpp"
#include "model/text_format.hpp"
#include "search/add_sites/add_sites_mesh.hpp"
#include "search/add_sites/input_checks.hpp"
#include "search/cancel_poll.hpp"

namespace orv::solve_steps {
inline namespace add_sites {

namespace {

const char* const kNoFeasibleLine = "no_feasible_added_site_configuration";
const char* const kCancelled = "add-sites Monte Carlo cancelled";

// Both the cap on a measured distance and the starting value of the nearest-site searches. Those
// compare with a strict less-than, so a site at the cap is never chosen.
constexpr Real kFarAway = 1e18L;
constexpr Real kNoEnergy = 1e18L;
constexpr Real kChargeEpsilon = 1e-15L;
// A rule whose dist_max is above this has no upper limit; exactly 10000 is still a limit.
constexpr Real kUnboundedDistance = 10000;
constexpr std::int32_t kMaxToleranceRises = 1000;

std::string trial_count_message(std::int32_t n_monte_carlo) {
    return "add-sites Monte Carlo: trial count " + std::to_string(n_monte_carlo) +
           " is out of range";
}

std::string monitor_line(std::int32_t trial, std::int32_t accepted, Real best_energy) {
    return "trial=" + std::to_string(trial) + " accepted=" + std::to_string(accepted) +
           " best_energy=" + format_general6(best_energy);
}

bool changes_charge(Real delta) {
    return std::fabs(delta) > kChargeEpsilon;
}

Vec3 position(const StructureSite& site) {
    return {site.x, site.y, site.z};
}

// Every candidate meets every site, so a site's images are made once per site rather than once
// per distance.
using SiteImages = PeriodicImages;

// The square root is monotonic and correctly rounded, so the root of the least squared
// length is the least length, bit for bit; NaN lengths are passed over either way.
Real nearest_image_distance(const Vec3& origin, const SiteImages& images) {
    Real least = std::numeric_limits<Real>::infinity();
    for (const Vec3& image : images) {
        const Vec3 v = difference(origin, image);
        least = std::min(least, dot(v, v));
    }
    // With no images, or only NaN lengths, the least is still infinity and the cap turns it into
    // 1e18, which the searches treat as no site found.
    return std::min(kFarAway, std::sqrt(least));
}

// Indices of the input's sites by kind, ascending.
using SitesByKind = std::unordered_map<std::string, std::vector<std::size_t>>;

// Both vectors are indexed by input site; a link_site of -1 means that the site has no partner.
struct NeighborLinkTable {
    std::vector<std::int32_t> link_site;
    std::vector<Real> link_delta;
};

// One rule's hold on a neighbour: the site and its charge change, plus the partner linked to that
// site and the partner's change. An index of -1 stands for none.
struct NeighborClaim {
    std::int32_t site = -1;
    Real doxidation = 0;
    std::int32_t linked_site = -1;
    Real linked_delta = 0;
};

// Each site of the first rule's kind is linked to its nearest other input site of a kind that a
// later charge-changing rule names, so that a claim also moves that partner's charge.
NeighborLinkTable link_table(const StructureModel& structure, const std::vector<SiteImages>& images,
                             const AddedKind& added) {
    const std::size_t n = structure.sites.size();
    NeighborLinkTable table{std::vector<std::int32_t>(n, -1), std::vector<Real>(n, 0)};
    const std::vector<NeighborKind>& rules = added.neighbor_kinds;
    std::vector<std::pair<std::string, Real>> pairs;
    // Starts at 1 because the first rule describes the linked site itself, not its partner. A
    // non-empty list therefore also proves that rules.front() below exists.
    for (std::size_t r = 1; r < rules.size(); ++r) {
        if (changes_charge(rules[r].doxidation)) {
            pairs.emplace_back(rules[r].kind, rules[r].doxidation);
        }
    }
    if (pairs.empty()) {
        return table;
    }
    // When several rules name the same kind, the earliest one supplies the charge change. The
    // pointer refers into pairs, which must not change while the table is built.
    const auto first_pair_of = [&pairs](const std::string& kind) -> const Real* {
        for (const auto& [pair_kind, delta] : pairs) {
            if (pair_kind == kind) {
                return &delta;
            }
        }
        return nullptr;
    };
    for (std::size_t s = 0; s < n; ++s) {
        if (structure.sites[s].kind != rules.front().kind) {
            continue;
        }
        const Vec3 origin = to_cartesian(structure.lattice, position(structure.sites[s]));
        Real best = kFarAway;
        std::int32_t best_site = -1;
        Real best_delta = 0;
        for (std::size_t l = 0; l < n; ++l) {
            const Real* delta = l == s ? nullptr : first_pair_of(structure.sites[l].kind);
            if (delta == nullptr) {
                continue;
            }
            const Real d = nearest_image_distance(origin, images[l]);
            // Strict, so the partner with the lower index wins a tie.
            if (d < best) {
                best = d;
                best_site = static_cast<std::int32_t>(l);
                best_delta = *delta;
            }
        }
        table.link_site[s] = best_site;
        table.link_delta[s] = best_delta;
    }
    return table;
}

// Everything one trial changes; made afresh from the input at the start of every trial.
struct Trial {
    StructureModel working;
    std::vector<NeighborClaim> claims;
    // Runs parallel to added_images: entry n of both describes the same added site. The input's
    // sites keep their indices in working.sites, and added ones follow them.
    std::vector<std::size_t> added_sites; // indices into working.sites
    std::vector<SiteImages> added_images; // per added site
};

// What placing one added kind reads besides the trial.
struct KindContext {
    // The references and pointers here refer to data owned by the caller, which must stay in place
    // for as long as the context is used.
    const AddedKind& added;
    const NeighborLinkTable& links;
    Real min_added_distance;
    // Per rule: the input's sites of the rule's kind.
    std::vector<const std::vector<std::size_t>*> rule_sites;
    const std::vector<SiteImages>& input_images;
};

// claim_test_only means that the candidate passed every other test, so a higher tolerance could
// still admit it; failed means that no tolerance would help.
enum class Verdict { placed, failed, claim_test_only };

// The nearest site of the working structure of the rule's kind within its distance window: the
// input's sites, then those added in this trial, so that the lower index wins a tie.
std::int32_t claimed_neighbor(const Trial& trial, const KindContext& kind, std::size_t rule_index,
                              const Vec3& origin) {
    const NeighborKind& rule = kind.added.neighbor_kinds[rule_index];
    Real best = kFarAway;
    std::int32_t best_site = -1;
    const auto consider = [&](std::size_t site, const SiteImages& images) {
        const Real d = nearest_image_distance(origin, images);
        // Both ends are included: a window from 1.8 to 2.4 accepts a site at exactly 2.4.
        const bool within =
            rule.dist_min <= d && (d <= rule.dist_max || rule.dist_max > kUnboundedDistance);
        if (within && d < best) {
            best = d;
            best_site = static_cast<std::int32_t>(site);
        }
    };
    for (const std::size_t site : *kind.rule_sites[rule_index]) {
        consider(site, kind.input_images[site]);
    }
    for (std::size_t n = 0; n < trial.added_sites.size(); ++n) {
        const std::size_t site = trial.added_sites[n];
        if (trial.working.sites[site].kind == rule.kind) {
            consider(site, trial.added_images[n]);
        }
    }
    return best_site;
}

// Looks only at sites added in this trial, of whatever kind, not at the input's sites. A limit of
// zero or less, or NaN, switches the test off, and a distance equal to the limit passes.
bool too_close_to_added(const Trial& trial, const Vec3& origin, Real min_distance) {
    if (!(min_distance > 0)) {
        return false;
    }
    for (const SiteImages& images : trial.added_images) {
        if (nearest_image_distance(origin, images) < min_distance) {
            return true;
        }
    }
    return false;
}

// Whether the candidate's claims overlap the trial's earlier claims more than `tolerance` times.
bool claims_conflict(const std::vector<NeighborClaim>& candidate,
                     const std::vector<NeighborClaim>& listed, std::int32_t tolerance) {
    // One pair of claims can count twice, once for the shared site and once for the shared
    // partner. Such a pair gives 2, which conflicts at tolerance 0 and 1 and passes at 2. Claims
    // that change no charge add nothing.
    std::int64_t count = 0;
    for (const NeighborClaim& claim : candidate) {
        if (claim.site == -1) {
            continue;
        }
        for (const NeighborClaim& other : listed) {
            if (other.site == claim.site && changes_charge(claim.doxidation)) {
                ++count;
            }
            if (claim.linked_site != -1 && other.linked_site == claim.linked_site &&
                changes_charge(claim.linked_delta)) {
                ++count;
            }
            if (count > tolerance) {
                return true;
            }
        }
    }
    return false;
}

void place(Trial& trial, const AddedKind& added, const Vec3& point,
           std::vector<NeighborClaim>& claims) {
    // The size before the push is the index that the new site gets, so this line has to come
    // before the site is appended.
    trial.added_sites.push_back(trial.working.sites.size());
    trial.added_images.push_back(periodic_images(trial.working.lattice, point));
    trial.working.sites.push_back({added.kind, point[0], point[1], point[2], added.oxidation});
    std::vector<StructureSite>& sites = trial.working.sites;
    for (const NeighborClaim& claim : claims) {
        if (claim.site == -1) {
            continue;
        }
        if (changes_charge(claim.doxidation)) {
            // Changes add up when a tolerated overlap claims a site again: two claims of +1 take
            // an oxidation of -2 to 0.
            sites[static_cast<std::size_t>(claim.site)].oxidation += claim.doxidation;
        }
        if (claim.linked_site != -1 && changes_charge(claim.linked_delta)) {
            sites[static_cast<std::size_t>(claim.linked_site)].oxidation += claim.linked_delta;
        }
    }
    trial.claims.insert(trial.claims.end(), claims.begin(), claims.end());
}

// Runs the candidate tests in order and places the candidate when it passes them all.
Verdict try_candidate(Trial& trial, const KindContext& kind, const Vec3& point, std::int32_t placed,
                      std::int32_t tolerance, std::vector<NeighborClaim>& claims) {
    claims.clear();
    const Vec3 origin = to_cartesian(trial.working.lattice, point);
    const std::vector<NeighborKind>& rules = kind.added.neighbor_kinds;
    for (std::size_t r = 0; r < rules.size(); ++r) {
        const std::int32_t site = claimed_neighbor(trial, kind, r, origin);
        if (site == -1) {
            return Verdict::failed;
        }
        NeighborClaim claim{site, rules[r].doxidation, -1, 0};
        // Only input sites have a link entry. A neighbour added during this trial has an index
        // past the table and keeps the claim without a partner.
        if (static_cast<std::size_t>(site) < kind.input_images.size()) {
            claim.linked_site = kind.links.link_site[static_cast<std::size_t>(site)];
            claim.linked_delta = kind.links.link_delta[static_cast<std::size_t>(site)];
        }
        claims.push_back(claim);
    }
    if (too_close_to_added(trial, origin, kind.min_added_distance)) {
        return Verdict::failed;
    }
    // This test must stay last, since its verdict says that all the others passed. The first site
    // of each kind skips it, even when earlier kinds have already left claims in the trial.
    if (placed > 0 && !claims.empty() && !trial.claims.empty() &&
        claims_conflict(claims, trial.claims, tolerance)) {
        return Verdict::claim_test_only;
    }
    place(trial, kind.added, point, claims);
    return Verdict::placed;
}

struct Candidates {
    std::vector<std::array<Real, 3>> points;
    std::vector<std::uint64_t> order; // permuted in place by every shuffle of the call
};

// Places the kind's sites one pass at a time; a pass in which only claim tests failed is run
// again with a looser tolerance, at most kMaxToleranceRises times.
bool place_kind(Trial& trial, const KindContext& kind, Candidates& candidates,
                AddSitesRandom& random, CancelPoll& cancel) {
    const std::int32_t n_added = kind.added.n_added;
    // Asking for zero sites succeeds without a draw; a negative number fails the kind and with it
    // the trial.
    if (n_added < 1) {
        return n_added == 0;
    }
    std::int32_t placed = 0;
    std::int32_t tolerance = 0;
    std::int32_t retries = 0;
    std::vector<NeighborClaim> claims;
    for (;;) {
        shuffle_order(candidates.order, random);
        bool placed_one = false;
        bool claim_test_only = false;
        for (const std::uint64_t index : candidates.order) {
            // A pass over a fine mesh tests thousands of points against every site.
            cancel.tick();
            const Verdict verdict =
                try_candidate(trial, kind, candidates.points[index], placed, tolerance, claims);
            if (verdict == Verdict::placed) {
                placed_one = true;
                break;
            }
            // A single candidate stopped by the claim test alone is enough to rerun the pass, even
            // if all the others failed on distance.
            claim_test_only = claim_test_only || verdict == Verdict::claim_test_only;
        }
        if (placed_one) {
            ++placed;
            if (placed >= n_added) {
                return true;
            }
            continue;
        }
        // Tolerance and retries are not reset after a placement, so the limit of 1000 rises covers
        // all sites of the kind together, and later sites start with the tolerance already
        // reached.
        if (claim_test_only && retries < kMaxToleranceRises && placed < n_added) {
            ++retries;
            ++tolerance;
            continue;
        }
        return false;
    }
}

} // namespace

Real min_image_distance(const Lattice& lattice, const std::array<Real, 3>& p,
                        const std::array<Real, 3>& q) {
    return nearest_image_distance(to_cartesian(lattice, p), periodic_images(lattice, q));
}

AddSitesMonteCarloResult run_add_sites_monte_carlo(const StructureModel& structure,
                                                   const AddSitesMonteCarloSpec& spec,
                                                   const AddSitesMonteCarloOptions& options) {
    AddSitesMonteCarloResult result;
    result.best_structure = structure;
    // Nothing to add or no trials counts as success with the input unchanged; this returns before
    // any of the input checks run.
    if (spec.added_kinds.empty() || spec.n_monte_carlo == 0) {
        result.success = true;
        return result;
    }
    check_add_meshes(spec.add_meshes);
    // The smallest int32 has no positive counterpart, so std::abs further down would overflow on
    // it.
    if (spec.n_monte_carlo == std::numeric_limits<std::int32_t>::min()) {
        throw std::runtime_error(trial_count_message(spec.n_monte_carlo));
    }
    require_finite_add_sites_input(structure, spec, options);
    Candidates candidates{mesh_points(spec.add_meshes), {}};
    candidates.order.resize(candidates.points.size());
    // The order starts as 0, 1, 2 and so on; shuffles only swap entries, so each index stays valid
    // and appears once. Meshes of 0.5 on all axes give 8 points and the order 0 to 7.
    std::iota(candidates.order.begin(), candidates.order.end(), std::uint64_t{0});
    AddSitesRandom random(options.random_seed);
    CancelPoll cancel(options.cancel_callback, kCancelled);

    std::vector<SiteImages> input_images;
    input_images.reserve(structure.sites.size());
    SitesByKind sites_by_kind;
    for (std::size_t s = 0; s < structure.sites.size(); ++s) {
        input_images.push_back(periodic_images(structure.lattice, position(structure.sites[s])));
        sites_by_kind[structure.sites[s].kind].push_back(s);
    }
    // A kind absent from the input gets this empty list, because its rule can still be met by a
    // site added during the trial.
    const std::vector<std::size_t> no_sites;
    std::vector<NeighborLinkTable> links;
    std::vector<KindContext> kinds;
    // Each context keeps a reference to its element of links, so the vector must not reallocate
    // while it is filled.
    links.reserve(spec.added_kinds.size());
    kinds.reserve(spec.added_kinds.size());
    for (const AddedKind& added : spec.added_kinds) {
        links.push_back(link_table(structure, input_images, added));
        KindContext kind{
            added, links.back(), spec.min_distance_between_added_sites, {}, input_images};
        for (const NeighborKind& rule : added.neighbor_kinds) {
            const auto found = sites_by_kind.find(rule.kind);
            kind.rule_sites.push_back(found == sites_by_kind.end() ? &no_sites : &found->second);
        }
        kinds.push_back(std::move(kind));
    }

    // The sign is ignored: -5 runs five trials.
    const std::int32_t trials = std::abs(spec.n_monte_carlo);
    const std::int32_t monitor = spec.monte_carlo_monitor_index;
    Real best_energy = kNoEnergy;
    for (std::int32_t t = 0; t < trials; ++t) {
        ++result.attempted_trials;
        // Comes on top of the shuffle that place_kind does before each pass. Removing either
        // changes the draws that follow, and so the result for a given seed.
        shuffle_order(candidates.order, random);
        Trial trial{structure, {}, {}, {}};
        bool complete = true;
        for (std::size_t k = 0; k < kinds.size() && complete; ++k) {
            complete = place_kind(trial, kinds[k], candidates, random, cancel);
        }
        if (!complete) {
            continue;
        }
        ++result.accepted_trials;
        const Real energy =
            evaluate_structure_energy(trial.working, options.rg_find_factor, options.chop_level,
                                      [&cancel] { cancel.poll(); })
                .total;
        // The first accepted trial is taken whatever its energy, even above the 1e18 start value.
        // After that only a strictly lower energy replaces it, so the earliest of equal trials
        // stays.
        if (result.accepted_trials == 1 || energy < best_energy) {
            best_energy = energy;
            result.best_structure.sites = std::move(trial.working.sites);
        }
        // Rejected trials never get here, so they leave no line. With a monitor of 10 and 25
        // trials, lines can appear for trials 1, 10 and 20.
        if (monitor >= 1 && (t == 0 || (t + 1) % monitor == 0)) {
            result.log.push_back(monitor_line(t + 1, result.accepted_trials, best_energy));
        }
    }

    if (result.accepted_trials > 0) {
        result.success = true;
        result.best_energy = best_energy;
    } else {
        result.best_structure = structure;
        result.best_energy = kNoEnergy;
        // Replaces the log with this one marker line, and best_energy holds 1e18 rather than a
        // computed energy.
        result.log = {kNoFeasibleLine};
    }
    return result;
}

} // namespace add_sites
} // namespace orv::solve_steps
