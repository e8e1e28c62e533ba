/*
 * Works out how the sites of an expanded cell are shared among the target kinds: which stay, which
 * are relabelled and how many are vacant or missing. Rows are built from the ion runs and the
 * targets, then walked in order to fill needs, recipes and log lines. Strict mode adds a pass
 * before that walk, which reserves sites for each kind's own target, and a check after it that no
 * target is left short. Both strict passes and the walk share one list of unmet target counts, so
 * row order matters.
 */
#include "guide/recipe_allocation.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "model/input_checks.hpp"

namespace orv::guide_steps {

namespace {

// Guide counts are int32; products and differences wrap instead of overflowing.
std::int32_t narrow(std::int64_t value) {
    // A product of two int32 values always fits the int64 argument, so only this conversion can
    // wrap: 2147483648 becomes -2147483648.
    return static_cast<std::int32_t>(value);
}

std::string str(std::int32_t value) {
    return std::to_string(value);
}

std::string information_line(const std::string& kind, std::int32_t delta_need, std::int32_t need,
                             std::int32_t cur) {
    return "[INFO] Additional sites are required for " + kind + ": DNeed=" + str(delta_need) +
           " (Need=" + str(need) + ", current=" + str(cur) + ")";
}

std::string count_line(const std::string& kind, std::int32_t need, std::int32_t delta_need,
                       std::int32_t cur) {
    return "For n(" + kind + ")= " + str(need) + ": Needs " + str(delta_need) + " (currently, " +
           str(cur) + ")";
}

std::string modification_line(const RecipeModification& m) {
    return "... n(" + m.to + ")= " + str(m.count);
}

std::string inexact_target_message(const std::string& kind, std::int32_t delta_need) {
    return "StrictNoAddedSites requires an exact target count for non-recipe species " + kind +
           ". Delta=" + str(delta_need) + ".";
}

std::string undistributed_message(const std::string& kind, std::int32_t avail) {
    return "StrictNoAddedSites could not fully distribute the available source sites for " + kind +
           ". Remaining capacity=" + str(avail) + ".";
}

std::string unmet_target_message(const std::string& kind, std::int32_t remaining) {
    return "StrictNoAddedSites could not satisfy the target count for " + kind +
           ". Remaining=" + str(remaining) + ".";
}

// Returns an index rather than a count because strict mode keeps its unmet counts in a parallel
// vector. Only the first entry of a repeated kind is ever found.
std::optional<std::size_t> first_target(const std::vector<CompositionEntry>& targets,
                                        const std::string& kind) {
    for (std::size_t i = 0; i < targets.size(); ++i) {
        if (targets[i].kind == kind) {
            return i;
        }
    }
    return std::nullopt;
}

// A kind without a target counts as wanting 0 sites, so outside strict mode a row without a recipe
// then turns all its sites into vacancies.
std::int32_t target_of(const std::vector<CompositionEntry>& targets, const std::string& kind) {
    const auto i = first_target(targets, kind);
    return i ? targets[*i].count : 0;
}

// The first spec of a kind wins. The pointer refers into `recipes` and is valid only as long as
// that vector is unchanged.
const RecipeSpec* first_spec(const std::vector<RecipeSpec>& recipes, const std::string& kind) {
    for (const auto& spec : recipes) {
        if (spec.from == kind) {
            return &spec;
        }
    }
    return nullptr;
}

bool is_destination(const std::vector<RecipeSpec>& recipes, const std::string& kind) {
    return std::any_of(recipes.begin(), recipes.end(), [&](const RecipeSpec& spec) {
        return std::find(spec.to.begin(), spec.to.end(), kind) != spec.to.end();
    });
}

} // namespace

// Final recipes follow the order of the rows, but a skipped row has none, so an index into one
// list does not fit the other.
RecipeAllocationResult
compute_recipe_allocation(const std::vector<PrimitiveCellIon>& primitive_cellions,
                          const std::vector<CompositionEntry>& target_counts,
                          std::int32_t supercell_exp, bool strict_no_added_sites,
                          const std::vector<RecipeSpec>& recipes, const ChargeMap& charges) {
    require_finite_oxidations(primitive_cellions, "primitive_cellions entry");
    require_finite_charges(charges);
    const bool strict = strict_no_added_sites;
    RecipeAllocationResult result;
    auto& rows = result.cellions;
    for (const auto& ion : primitive_cellions) {
        rows.push_back({ion.kind, ion.n, ion.oxidation, 0, 0, false, false});
    }
    // The search covers rows added by earlier targets too, so a kind listed twice gets one row.
    for (const auto& entry : target_counts) {
        const bool known = std::any_of(rows.begin(), rows.end(), [&](const CellIonAllocation& r) {
            return r.kind == entry.kind;
        });
        if (!known) {
            rows.push_back({entry.kind, 0, charge_of(charges, entry.kind), 0, 0, false, false});
        }
    }
    auto current = [&](const CellIonAllocation& row) {
        return narrow(static_cast<std::int64_t>(row.n_primitive) * supercell_exp);
    };

    // Strict mode first lets every row keep what its own target asks for; only the rest of its
    // sites can be relabelled into other kinds.
    std::vector<std::int32_t> remaining;
    std::vector<std::int32_t> leftover(rows.size(), 0);
    if (strict && !target_counts.empty()) {
        for (const auto& entry : target_counts) {
            remaining.push_back(entry.count);
        }
        for (std::size_t r = 0; r < rows.size(); ++r) {
            const auto j = first_target(target_counts, rows[r].kind);
            if (!j) {
                continue;
            }
            const std::int32_t cur = current(rows[r]);
            // With a target of 10 and 16 current sites, 10 are kept, the target has 0 left to meet
            // and 6 sites can be relabelled. With a target of 20, all 16 are kept and 4 must come
            // from another kind's recipe.
            const std::int32_t m = std::min(remaining[*j], cur);
            remaining[*j] = narrow(static_cast<std::int64_t>(remaining[*j]) - m);
            leftover[r] = narrow(static_cast<std::int64_t>(cur) - m);
        }
    }

    for (std::size_t r = 0; r < rows.size(); ++r) {
        auto& row = rows[r];
        const std::int32_t cur = current(row);
        const RecipeSpec* spec = first_spec(recipes, row.kind);
        FinalRecipe final_recipe{row.kind, row.oxidation, cur, 1, 0, {}};
        if (spec == nullptr) {
            // Such a kind is accounted for by the recipe that produces it, so its need stays 0 and
            // it gets neither a log line nor a final recipe.
            if (is_destination(recipes, row.kind)) {
                row.skipped_in_other_recipe = true;
                continue;
            }
            row.need = target_of(target_counts, row.kind);
            row.delta_need = narrow(static_cast<std::int64_t>(row.need) - cur);
            // No recipe can add or remove sites of this kind, so in strict mode its count must
            // already match exactly.
            if (strict && row.need != cur) {
                throw std::runtime_error(inexact_target_message(row.kind, row.delta_need));
            }
            // Needing 12 with 8 present gives a difference of 4, asks for added sites and leaves
            // vac at -4; needing 6 gives vac 2.
            if (!strict && row.delta_need > 0) {
                result.need_wyc = true;
                result.log.push_back(information_line(row.kind, row.delta_need, row.need, cur));
            }
            result.log.push_back(count_line(row.kind, row.need, row.delta_need, cur));
            final_recipe.vac = strict ? 0 : narrow(-static_cast<std::int64_t>(row.delta_need));
            result.final_recipes.push_back(std::move(final_recipe));
            continue;
        }

        row.has_recipe = true;
        if (strict) {
            std::int32_t avail = leftover[r];
            for (const auto& to : spec->to) {
                // The first pass has already reserved the sites this kind keeps, so taking them
                // here would count them twice.
                if (to == row.kind) {
                    continue;
                }
                std::int32_t take = 0;
                if (const auto i = first_target(target_counts, to)) {
                    // Destinations are served in the order the spec lists them, each limited by
                    // its unmet target and by the sites left. With 6 sites left and unmet targets
                    // of 4 and 3, the first takes 4 and the second 2, leaving 1 for a later recipe
                    // row to supply.
                    take = std::min(remaining[*i], avail);
                    remaining[*i] = narrow(static_cast<std::int64_t>(remaining[*i]) - take);
                    avail = narrow(static_cast<std::int64_t>(avail) - take);
                }
                // A destination with nothing to take is still recorded, with a count of 0.
                final_recipe.modifications.push_back({to, charge_of(charges, to), take});
            }
            row.need = cur;
            row.delta_need = 0;
            // Strict mode has no vacancies to absorb surplus sites, so each one must have found a
            // destination.
            if (avail != 0) {
                throw std::runtime_error(undistributed_message(row.kind, avail));
            }
        } else {
            std::int64_t sum = 0;
            // The row's own target counts only if the spec lists its kind as a destination. With 8
            // sites and targets of 5 for itself and 2 for another listed kind, the need is 7 and
            // vac is 1, and only the 2 become a modification.
            for (const auto& to : spec->to) {
                const std::int32_t wanted = target_of(target_counts, to);
                sum += wanted;
                if (to != row.kind) {
                    final_recipe.modifications.push_back({to, charge_of(charges, to), wanted});
                }
            }
            row.need = narrow(sum);
            row.delta_need = narrow(static_cast<std::int64_t>(row.need) - cur);
            if (row.delta_need > 0) {
                result.need_wyc = true;
                result.log.push_back(information_line(row.kind, row.delta_need, row.need, cur));
            }
            final_recipe.vac = narrow(static_cast<std::int64_t>(cur) - row.need);
        }
        result.log.push_back(count_line(row.kind, row.need, row.delta_need, cur));
        for (const auto& m : final_recipe.modifications) {
            result.log.push_back(modification_line(m));
        }
        // The move comes last because the log lines above still read the modifications.
        result.final_recipes.push_back(std::move(final_recipe));
    }

    if (strict) {
        // Runs after all rows because any later recipe could still have met a target. A nonzero
        // count on a repeated target entry is never reduced and so ends here as an error.
        for (std::size_t i = 0; i < remaining.size(); ++i) {
            if (remaining[i] != 0) {
                throw std::runtime_error(unmet_target_message(target_counts[i].kind, remaining[i]));
            }
        }
    }
    return result;
}

} // namespace orv::guide_steps
