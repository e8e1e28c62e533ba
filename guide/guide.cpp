/*
 * Turns a parent structure, a target composition and recipes into a model ready for the search,
 * with a message log. The supercell is fixed first, because its cell count feeds the recipe
 * allocation. The allocation yields one working row per ion entry; the rows take the parent sites,
 * gain missing ions where operations exist, and then supply the atoms and pickup counts. The Ewald
 * factor comes last, since it is evaluated on the finished model. Cancellation travels as an
 * exception, so a stopped run returns no partial result.
 */
#include "guide/guide.hpp"

#include <optional>
#include <stdexcept>
#include <utility>

#include "guide/add_ions.hpp"
#include "guide/recipe_allocation.hpp"
#include "guide/supercell_expansion.hpp"
#include "model/ewald.hpp"
#include "model/input_checks.hpp"
#include "model/supercell.hpp"
#include "model/text_format.hpp"

namespace orv {

namespace {

using guide_steps::CellIonAllocation;

const char* const kExpansionMismatch = "explicit supercell expansion does not match n_target_sites";
const char* const kNoWycOperations = "[INFO] Recipe allocation flagged need_wyc; add_ions/WYC step "
                                     "is not yet extracted into the new core.";
const char* const kStubReached = "guide() core stub reached";
const char* const kCancelled = "run cancelled";

// An empty callback means the run cannot be cancelled; the test also avoids calling an empty
// std::function, which would throw.
void check_cancel(const GuideCancelCallback& cancel) {
    if (cancel && cancel()) {
        throw std::runtime_error(kCancelled);
    }
}

// What the guide hands its steps: they are stopped as the guide is, with the guide's message.
GuideCancelCallback cancel_for_steps(const GuideCancelCallback& cancel) {
    // Stays empty, so the steps see that there is nothing to ask.
    if (!cancel) {
        return {};
    }
    // Throws instead of returning true, which would make compute_add_ions stop with its own "ion
    // addition cancelled". The caller's callback is held by reference and must outlive this
    // wrapper.
    return [&cancel] {
        check_cancel(cancel);
        return false;
    };
}

// The count is of sites, not cells: an 8-site cell expanded 2x2x2 prints 64.
std::string explicit_expansion_line(const std::array<std::int32_t, 3>& n, std::int64_t count) {
    return "Explicit SupercellExpansion = [" + std::to_string(n[0]) + "," + std::to_string(n[1]) +
           "," + std::to_string(n[2]) + "]: ExpandedNAtomConfig= " + std::to_string(count);
}

std::string add_ions_tag(const std::string& kind) {
    return "[ADD_IONS " + kind + "] ";
}

std::string seed_line(const std::string& kind, const std::array<Real, 3>& seed) {
    return add_ions_tag(kind) + "seed=(" + format_fixed6(seed[0]) + "," + format_fixed6(seed[1]) +
           "," + format_fixed6(seed[2]) + ")";
}

std::string unsettled_message() {
    return "optimize_rg_find_factor: the Ewald totals did not settle up to RGFindFactor " +
           std::to_string(guide_steps::kMaxRgFindFactor);
}

// One ion entry of the allocation with the parent-cell sites it owns. Atoms are written from sites
// but pickup counts from allocation.n_primitive, so whatever adds sites must raise both.
struct WorkingRow {
    CellIonAllocation allocation;
    std::vector<StructureSite> sites;
};

// Groups only neighbouring sites of equal kind: Na Na Cl Na gives runs of 2, 1 and 1, not a merged
// Na run. The site order is kept, which matters because guide later deals the sites out in
// sequence.
std::vector<guide_steps::PrimitiveCellIon> ion_runs(const GuideInput& input) {
    std::vector<guide_steps::PrimitiveCellIon> runs;
    for (const auto& site : input.structure.sites) {
        if (!runs.empty() && runs.back().kind == site.kind) {
            ++runs.back().n;
        } else {
            runs.push_back({site.kind, 1, charge_of(input.charges, site.kind)});
        }
    }
    return runs;
}

// Works through the rows in order and changes them in place, so the row order affects the
// placements.
void add_ions_on_orbits(const GuideInput& input, std::vector<WorkingRow>& rows,
                        std::vector<std::string>& messages, const GuideCancelCallback& cancel) {
    const GuideOptions& o = input.options;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        WorkingRow& row = rows[i];
        if (row.allocation.delta_need <= 0) {
            continue;
        }
        guide_steps::AddIonsOptions options;
        options.shell_width = o.shell_width;
        options.wyc_identity_length = o.wyc_identity_length;
        options.abc_weights = o.abc_weights;
        options.n_random_seeds = o.n_random_seeds;
        // The row index, counted over skipped rows too, so the same input reproduces the same
        // placement.
        options.random_seed = static_cast<std::uint32_t>(i);
        std::vector<std::array<Real, 3>> existing;
        // Collected afresh for each row: sites just added to earlier rows count as existing for
        // the later ones.
        for (const auto& r : rows) {
            for (const auto& site : r.sites) {
                existing.push_back({site.x, site.y, site.z});
            }
        }
        // delta_need counts supercell sites; the parent cell gains that many, so the supercell
        // gains cells x delta_need.
        const guide_steps::AddIonsResult added = guide_steps::compute_add_ions(
            input.structure.lattice, existing, input.symmetry.wyc_operations,
            row.allocation.delta_need, options, cancel);
        const std::string& kind = row.allocation.kind;
        for (const auto& line : added.log) {
            messages.push_back(add_ions_tag(kind) + line);
        }
        for (const auto& seed : added.chosen_random_seeds) {
            messages.push_back(seed_line(kind, seed));
        }
        for (const auto& site : added.added_sites) {
            const auto& f = site.fractional;
            row.sites.push_back({kind, f[0], f[1], f[2], row.allocation.oxidation});
        }
        // guide multiplies this by the cell count for random_pickup, so the new sites must be
        // included: 4 sites plus 2 added, in 8 cells, give 48.
        row.allocation.n_primitive =
            static_cast<std::int32_t>(static_cast<std::int64_t>(row.allocation.n_primitive) +
                                      static_cast<std::int64_t>(added.added_sites.size()));
    }
}

} // namespace

namespace guide_steps {

// The options are tried in order of precedence: skipping the evaluation wins over a fixed factor,
// which wins over skipping the search. Otherwise factors rise from 1 until two successive totals
// agree.
RgFindFactorResult optimize_rg_find_factor(const GuideOptions& options, std::uint64_t n_sites,
                                           const EwaldAtFactor& evaluate,
                                           const GuideCancelCallback& cancel) {
    RgFindFactorResult result;
    const std::int32_t fixed = options.fixed_rg_find_factor;
    // Logs before asking for cancellation, and stamps the factor itself, so the result does not
    // depend on evaluate having set it.
    auto evaluate_and_log = [&](std::int32_t factor, const char* suffix) {
        EwaldEnergy e = evaluate(factor);
        e.rg_find_factor = factor;
        result.log.push_back(format_ewald_log_line(factor, e.total, n_sites, suffix));
        check_cancel(cancel);
        return e;
    };
    if (options.skip_ewald_evaluation) {
        // Without an evaluation a fixed factor is still passed on; zero or negative means none was
        // fixed and gives 1.
        const std::int32_t factor = fixed >= 2 ? fixed : 1;
        result.ewald.rg_find_factor = factor;
        result.log.push_back("RGFindFactor= " + std::to_string(factor) +
                             ": total_e= skipped *write_only");
        return result;
    }
    if (fixed >= 1) {
        result.ewald = evaluate_and_log(fixed, " *fixed");
        return result;
    }
    if (options.skip_rg_optimization) {
        result.ewald = evaluate_and_log(1, " *skipped");
        return result;
    }
    EwaldEnergy previous = evaluate_and_log(1, "");
    for (std::int32_t g = 2; g <= kMaxRgFindFactor; ++g) {
        EwaldEnergy current = evaluate_and_log(g, "");
        // Exact equality, with no tolerance: a difference in the last bit moves on to the next
        // factor.
        if (current.total == previous.total) {
            // The current factor is already logged, so the line before last belongs to the
            // previous one. Equal totals at 3 and 4 mark and return 3, the cheaper of the two.
            result.log[result.log.size() - 2] += " *";
            result.ewald = previous;
            return result;
        }
        previous = current;
    }
    // Reached when no two successive totals up to and including kMaxRgFindFactor were equal; no
    // unsettled factor is returned.
    throw std::runtime_error(unsettled_message());
}

RgFindFactorResult optimize_rg_find_factor(const ReadyModel& ready, const GuideOptions& options,
                                           const GuideCancelCallback& cancel) {
    const Real chop = options.chop_level;
    // A sum at a large factor takes seconds: it is asked inside the sums too.
    std::function<void()> checkpoint;
    // Without a callback the checkpoint stays empty instead of wrapping a test that could never
    // fire.
    if (cancel) {
        checkpoint = [&cancel] { check_cancel(cancel); };
    }
    return optimize_rg_find_factor(
        options, supercell_site_count(ready),
        [&](std::int32_t factor) { return evaluate_ready_energy(ready, factor, chop, checkpoint); },
        cancel);
}

} // namespace guide_steps

// Builds result.ready in place through a reference, so each step below sees what the earlier ones
// filled in.
GuideResult guide(const GuideInput& input, const GuideCancelCallback& cancel) {
    GuideResult result;
    ReadyModel& ready = result.ready;
    ready.lattice = input.structure.lattice;
    ready.output_prefix = input.structure.title;
    ready.chop_level = input.options.chop_level;
    const auto site_count = static_cast<std::int32_t>(input.structure.sites.size());
    const GuideCancelCallback step_cancel = cancel_for_steps(cancel);

    std::array<std::int32_t, 3> n{1, 1, 1};
    std::vector<std::string> supercell_lines;
    if (input.has_supercell_expansion) {
        n = input.supercell_expansion;
        // A product past the int64 range can match no int32 target.
        const std::optional<std::int64_t> p = checked_product({n[0], site_count, n[1], n[2]});
        // Cells times parent sites must hit the target exactly: 2x2x2 of an 8-site cell passes
        // only for 64.
        if (!p || *p != input.composition.n_target_sites) {
            throw std::runtime_error(kExpansionMismatch);
        }
        supercell_lines.push_back(explicit_expansion_line(n, *p));
    }
    // Comes after the explicit expansion's check, so a mismatch is reported first, but before the
    // lattice is used to compute an expansion.
    require_finite_guide_input(input);
    if (!input.has_supercell_expansion) {
        auto expansion = guide_steps::compute_supercell_expansion(
            input.structure.lattice, site_count, input.composition.n_target_sites, step_cancel);
        n = expansion.expansion;
        supercell_lines = std::move(expansion.log);
    }
    ready.supercell_expansion = n;
    // Provisional; the Ewald step near the end replaces it.
    ready.rg_find_factor = 1;
    const auto cells = static_cast<std::int32_t>(static_cast<std::int64_t>(n[0]) * n[1] * n[2]);

    guide_steps::RecipeAllocationResult allocation = guide_steps::compute_recipe_allocation(
        ion_runs(input), input.composition.entries, cells, input.options.strict_no_added_sites,
        input.recipes, input.charges);

    std::vector<WorkingRow> rows;
    rows.reserve(allocation.cellions.size());
    std::size_t next_site = 0;
    const auto& sites = input.structure.sites;
    for (const auto& cellion : allocation.cellions) {
        WorkingRow row{cellion, {}};
        // Sites are dealt out in input order, never matched by kind: counts of 4 and 4 take sites
        // 0-3 and 4-7. This relies on the entries following the order of ion_runs. The second
        // condition leaves a row short once the sites run out.
        for (std::int32_t k = 0; k < cellion.n_primitive && next_site < sites.size(); ++k) {
            row.sites.push_back(sites[next_site++]);
        }
        rows.push_back(std::move(row));
    }

    const bool have_operations = !input.symmetry.wyc_operations.empty();
    std::vector<std::string> add_ion_lines;
    if (allocation.need_wyc) {
        if (have_operations) {
            add_ions_on_orbits(input, rows, add_ion_lines, step_cancel);
        } else {
            // Not an error: the run goes on with the rows as they are and only leaves this note.
            add_ion_lines.push_back(kNoWycOperations);
        }
    }

    for (const auto& row : rows) {
        const auto& a = row.allocation;
        for (const auto& site : row.sites) {
            ready.atoms.push_back({a.kind, a.oxidation, site.x, site.y, site.z});
        }
        // One count per row, in the same order as the atoms just written, so the counts describe
        // consecutive blocks of ready.atoms.
        ready.poscar_species_counts.push_back(
            {a.kind, static_cast<std::int32_t>(row.sites.size())});
    }

    for (const auto& f : allocation.final_recipes) {
        ReadyRecipe recipe;
        recipe.from = f.from;
        recipe.oxidation = f.oxidation;
        for (const auto& row : rows) {
            if (row.allocation.kind == f.from) {
                // Supercell sites of the kind: 4 parent sites in 8 cells give 32. With no matching
                // row the field keeps its default.
                recipe.random_pickup = static_cast<std::int32_t>(static_cast<std::int64_t>(cells) *
                                                                 row.allocation.n_primitive);
                break;
            }
        }
        recipe.random_pickup_trial = f.random_pickup_trial;
        recipe.modifications = f.modifications;
        // Negative too: sites that could not be added stay visible in the ready file.
        if (f.vac != 0) {
            recipe.modifications.push_back({kVacancyKind, 0, f.vac});
        }
        ready.recipes.push_back(std::move(recipe));

        ResolvedAssignment assignment;
        assignment.from = f.from;
        // Reads the allocation's own list, so the vacancy entry added to the recipe above does not
        // appear among the assigned counts.
        for (const auto& m : f.modifications) {
            assignment.assigned_counts.push_back({m.to, m.count});
        }
        result.resolved_assignments.push_back(std::move(assignment));
    }

    // Gets the caller's callback unwrapped, because it already stops through check_cancel with the
    // guide's message.
    guide_steps::RgFindFactorResult rg =
        guide_steps::optimize_rg_find_factor(ready, input.options, cancel);
    ready.rg_find_factor = rg.ewald.rg_find_factor;
    result.rg_find_factor = rg.ewald.rg_find_factor;

    // Counts parent-cell atoms, not supercell ones; it differs from the input's site count only
    // when ions could be added.
    result.n_atom_config = allocation.need_wyc && have_operations
                               ? static_cast<std::int32_t>(ready.atoms.size())
                               : site_count;
    result.supercell_expansion = n;

    auto& messages = result.messages;
    // Moves the strings out, so a log must not be read again after it has been appended.
    auto append = [&messages](std::vector<std::string>& lines) {
        for (auto& line : lines) {
            messages.push_back(std::move(line));
        }
    };
    // The message order is not the order of work: ion additions come before the supercell lines,
    // though the supercell was settled first.
    append(add_ion_lines);
    append(supercell_lines);
    append(allocation.log);
    append(rg.log);
    // Closes the messages of every run that completes, whichever path it took.
    messages.push_back(kStubReached);
    return result;
}

} // namespace orv
