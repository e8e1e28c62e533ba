/*
 * Turns the site-group rules of a swap run into the integer tables and charged structure that the
 * pair scan works on. prepare expands the model into its canonical supercell, keep_rules filters
 * and checks the rules, and assign_groups gives each site at most one group name. From those names
 * prepare numbers groups and kinds, fills the group-by-kind tables, and last writes the charges
 * back onto the sites. The kept rules are pointers into the options, so the options must outlive
 * them.
 */
#include "search/swap_loops/generalized_swap_prepare.hpp"

#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

#include "model/conversions.hpp"

namespace orv::solve_steps {
inline namespace swap_loops {
namespace gswap_detail {

namespace {

const char* const kEmptyRulesMessage =
    "compute_generalized_swap_loop: site_groups must not be empty";

std::string duplicate_source_message(const std::string& kind) {
    return "compute_generalized_swap_loop: duplicate source_kind `" + kind +
           "` requires explicit site_indices for all duplicated rules";
}

std::string out_of_range_message(const std::string& name, std::uint64_t index,
                                 std::uint64_t n_sites) {
    return "compute_generalized_swap_loop: site_indices out of range for `" + name +
           "`: " + std::to_string(index) + " (n_sites=" + std::to_string(n_sites) + ")";
}

std::string conflict_message(std::uint64_t index) {
    return "compute_generalized_swap_loop: conflicting site_indices assignment for site " +
           std::to_string(index);
}

std::string site_charge_key(const std::string& kind, const std::string& group) {
    return kind + "@" + group;
}

struct KeptRules {
    std::vector<const SiteGroupRule*> rules;
    std::map<std::string, std::set<std::string>> allowed; // per group name
    // Holds a source kind only when exactly one kept rule names it, so a lookup by kind is never
    // ambiguous.
    std::map<std::string, const SiteGroupRule*> unique_by_source;
};

KeptRules keep_rules(const GeneralizedSwapOptions& options) {
    KeptRules kept;
    std::map<std::string, int> with_source;
    std::map<std::string, int> with_indices;
    for (const auto& rule : options.site_groups) {
        if (rule.name.empty() || rule.source_kind.empty()) {
            continue;
        }
        kept.rules.push_back(&rule);
        with_source[rule.source_kind] += 1;
        if (!rule.site_indices.empty()) {
            with_indices[rule.source_kind] += 1;
        }
        // The entry is created even when the rule allows nothing, because prepare finds the
        // unrestricted groups by their empty sets; rules sharing a name pool their kinds here.
        auto& set = kept.allowed[rule.name];
        for (const auto& kind : rule.allowed) {
            if (!kind.empty()) {
                set.insert(kind);
            }
        }
    }
    // Two rules for Na of which one has indices give n = 2 against 1 and throw; with indices on
    // both the counts match and the rules pass.
    for (const SiteGroupRule* rule : kept.rules) {
        const int n = with_source[rule->source_kind];
        if (n >= 2 && with_indices[rule->source_kind] != n) {
            throw std::runtime_error(duplicate_source_message(rule->source_kind));
        }
    }
    if (kept.rules.empty()) {
        throw std::runtime_error(kEmptyRulesMessage);
    }
    for (const SiteGroupRule* rule : kept.rules) {
        if (with_source[rule->source_kind] == 1) {
            kept.unique_by_source[rule->source_kind] = rule;
        }
    }
    return kept;
}

std::vector<std::string> assign_groups(const StructureWithPools& canonical, const ReadyModel& model,
                                       const KeptRules& kept) {
    const auto& sites = canonical.structure.sites;
    const std::uint64_t n = sites.size();
    std::vector<std::string> group(n);
    // Explicit indices go first and so take precedence over the pools and kinds below; two rules
    // may claim the same site only if they share a name.
    for (const SiteGroupRule* rule : kept.rules) {
        for (const std::uint64_t index : rule->site_indices) {
            if (index >= n) {
                throw std::runtime_error(out_of_range_message(rule->name, index, n));
            }
            if (!group[index].empty() && group[index] != rule->name) {
                throw std::runtime_error(conflict_message(index));
            }
            group[index] = rule->name;
        }
    }
    // The pools reach sites that the canonical fill relabelled away from their source kind.
    for (std::size_t r = 0; r < model.recipes.size(); ++r) {
        const auto found = kept.unique_by_source.find(model.recipes[r].from);
        if (found == kept.unique_by_source.end()) {
            continue;
        }
        // A site already named is left alone, so of several pools holding it the earliest recipe
        // with a matching rule decides.
        for (const std::uint64_t index : canonical.pools[r]) {
            if (group[index].empty()) {
                group[index] = found->second->name;
            }
        }
    }
    // What is left falls back on the kind the site has after the fill; a site with no match keeps
    // the empty name and belongs to no group.
    for (std::uint64_t i = 0; i < n; ++i) {
        if (!group[i].empty()) {
            continue;
        }
        const auto found = kept.unique_by_source.find(sites[i].kind);
        if (found != kept.unique_by_source.end()) {
            group[i] = found->second->name;
        }
    }
    return group;
}

// The size is read before the insertion, so new keys get 0, 1, 2 and so on in order of first
// sight, while a known key returns the id it has.
template <typename Key> std::size_t index_of(std::map<Key, std::size_t>& ids, const Key& key) {
    return ids.try_emplace(key, ids.size()).first->second;
}

} // namespace

PreparedState prepare(const ReadyModel& model, const GeneralizedSwapOptions& options) {
    StructureWithPools canonical = materialize_canonical_structure_with_pools(model);
    KeptRules kept = keep_rules(options);
    PreparedState state;
    // Needs the sites still inside canonical, so it has to run before the structure is moved out
    // on the next line.
    state.group_by_site = assign_groups(canonical, model, kept);
    state.structure = std::move(canonical.structure);
    auto& sites = state.structure.sites;

    // Later entries of equal keys win.
    std::map<std::string, Real> element_table;
    for (const auto& entry : options.element_charges) {
        element_table[entry.kind] = entry.oxidation;
    }
    std::map<std::string, Real> site_table;
    for (const auto& entry : options.site_charges) {
        site_table[site_charge_key(entry.kind, entry.site_group)] = entry.oxidation;
    }

    // A group given no allowed kinds admits every kind found on its own sites, so that its
    // members can still trade places; the narrower reading (only its lowest site's kind) would
    // forbid every exchange inside it.
    std::set<std::string> without_allowed;
    // Names are gathered before any kind is added, since after its first site a group's set is no
    // longer empty and its other kinds would be missed.
    for (const auto& [name, set] : kept.allowed) {
        if (set.empty()) {
            without_allowed.insert(name);
        }
    }
    for (std::size_t i = 0; i < sites.size(); ++i) {
        if (without_allowed.contains(state.group_by_site[i])) {
            kept.allowed[state.group_by_site[i]].insert(sites[i].kind);
        }
    }

    GroupTables& t = state.tables;
    // Seeding the empty name fixes id 0 for ungrouped sites, which the pair scan relies on to skip
    // them.
    std::map<std::string, std::size_t> group_ids{{std::string(), 0}};
    std::map<std::string, std::size_t> kind_ids;
    t.group_of_site.reserve(sites.size());
    t.kind_of_site.reserve(sites.size());
    for (std::size_t i = 0; i < sites.size(); ++i) {
        t.group_of_site.push_back(index_of(group_ids, state.group_by_site[i]));
        t.kind_of_site.push_back(index_of(kind_ids, sites[i].kind));
    }
    t.groups.resize(group_ids.size());
    for (const auto& [name, id] : group_ids) {
        t.groups[id] = name;
    }
    t.n_kinds = kind_ids.size();
    // One row per group, one column per kind present: with 2 kinds, group 2 and kind 1 share slot
    // 2 * 2 + 1 = 5. Row 0 has no allowed set and keeps its ones.
    t.allowed.assign(t.groups.size() * t.n_kinds, 1);
    t.charges.assign(t.groups.size() * t.n_kinds, std::nullopt);
    for (const auto& [kind, k] : kind_ids) {
        for (std::size_t g = 0; g < t.groups.size(); ++g) {
            const auto set = kept.allowed.find(t.groups[g]);
            if (set != kept.allowed.end()) {
                t.allowed[g * t.n_kinds + k] = set->second.contains(kind) ? 1 : 0;
            }
            // A charge for the kind in this group beats one for the kind alone; with neither the
            // slot stays empty and the site keeps its own charge.
            if (const auto q = site_table.find(site_charge_key(kind, t.groups[g]));
                q != site_table.end()) {
                t.charges[g * t.n_kinds + k] = q->second;
            } else if (const auto e = element_table.find(kind); e != element_table.end()) {
                t.charges[g * t.n_kinds + k] = e->second;
            }
        }
    }
    for (std::size_t i = 0; i < sites.size(); ++i) {
        sites[i].oxidation = t.charge(t.group_of_site[i], t.kind_of_site[i], sites[i].oxidation);
    }
    return state;
}

} // namespace gswap_detail
} // namespace swap_loops
} // namespace orv::solve_steps
