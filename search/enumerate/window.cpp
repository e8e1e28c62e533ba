/*
 * Decodes windows of the primary recipe's candidates and turns assignments into labelled
 * structures. build_primary_slice_window fills a window whose next_offset and decode_cache_parity
 * let the next call carry on. make_candidate_blueprint prepares the expanded base sites, the site
 * pool of each recipe and the charges. From it, apply_candidate_labels writes a whole candidate,
 * while LeafRelabeller updates one structure step by step, setting charges at once and holding
 * back the kind names of index lists until labelled is called. build_candidate_ready makes a
 * standalone model of one candidate.
 */
#include "search/enumerate/window.hpp"

#include <algorithm>
#include <limits>

#include "model/conversions.hpp"
#include "model/supercell.hpp"
#include "search/enumerate/decoding.hpp"

namespace orv::solve_steps {
inline namespace enumerate {

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

Real charge_of(const std::vector<std::pair<std::string, Real>>& charges, const std::string& kind) {
    for (const auto& [name, charge] : charges) {
        if (name == kind) {
            return charge;
        }
    }
    return 0;
}

} // namespace

// Prefers the labels of the candidate at hand and falls back to the recipe's candidate 1 when that
// entry is missing or blank. The pointer refers into candidates or summary, so it holds only while
// they stay alive and unchanged; null means neither has the recipe.
const std::vector<std::string>*
candidate_labels_for(const SearchSpaceSummary& summary,
                     const std::vector<CandidateWindowEntry>& candidates, std::size_t recipe) {
    if (recipe < candidates.size() && !candidates[recipe].candidate_labels.empty()) {
        return &candidates[recipe].candidate_labels;
    }
    if (recipe < summary.entries.size()) {
        return &summary.entries[recipe].first_candidate_labels;
    }
    return nullptr;
}

void build_primary_slice_window(PrimarySliceWindow& window, const std::vector<ReadyRecipe>& recipes,
                                const SearchSpaceSummary& summary, std::uint64_t offset,
                                std::int32_t window_size, std::uint64_t stride,
                                bool decode_cache_parity, std::vector<std::int32_t>* scratch_a,
                                std::vector<std::int32_t>* scratch_b) {
    // Keep the candidate list's storage from the previous window.
    std::vector<CandidateWindowEntry> candidates = std::move(window.candidates);
    candidates.clear();
    window = PrimarySliceWindow{};
    window.candidates = std::move(candidates);

    const std::int32_t recipe_index = summary.work_slice.primary_recipe_index;
    window.recipe_index = recipe_index;
    // An unusable primary index gives an empty window that still records the index, with has_more
    // false.
    if (recipe_index < 0 || static_cast<std::size_t>(recipe_index) >= recipes.size() ||
        static_cast<std::size_t>(recipe_index) >= summary.work_slice.recipe_ranges.size()) {
        return;
    }
    const ReadyRecipe& recipe = recipes[static_cast<std::size_t>(recipe_index)];
    const RecipeRange& range =
        summary.work_slice.recipe_ranges[static_cast<std::size_t>(recipe_index)];
    const std::uint64_t s = range.start;
    const std::uint64_t e = range.end;
    // For a share of offsets 6 to 8 and a requested offset of 1, available is 3, end_index 9 and
    // start_index 8, the last two being 1-based candidate numbers.
    const std::uint64_t available = e >= s ? e - s + 1 : 0;
    window.end_index = e + 1;
    window.available_count = available;
    window.requested_offset = std::min(offset, available);
    window.start_index = s + window.requested_offset + 1;

    std::vector<std::int32_t> own_a;
    std::vector<std::int32_t> own_b;
    std::vector<std::int32_t>& list_a = scratch_a != nullptr ? *scratch_a : own_a;
    std::vector<std::int32_t>& list_b = scratch_b != nullptr ? *scratch_b : own_b;
    // The in-place decoders leave positions they do not reach as they were, so a list of the wrong
    // length is first filled with candidate 1.
    if (static_cast<std::int64_t>(list_a.size()) != recipe.random_pickup) {
        list_a = decode_candidate_assignment_indices(recipe, 1);
    }
    if (&list_b != &list_a && list_b.size() != list_a.size()) {
        list_b = list_a;
    }

    const std::uint64_t step = stride == 0 ? 1 : stride;
    std::uint64_t pos = window.requested_offset;
    bool parity = decode_cache_parity;
    if (window_size > 0 && offset < available) {
        const LegacyCommonDecodeCache cache =
            build_legacy_common_decode_cache(recipe, s + 1, e + 1);
        // Steps left, rounded up: available 10, pos 4 and step 3 give 5 / 3 + 1 = 2, for positions
        // 4 and 7. pos is below available here, so the subtraction cannot wrap.
        window.candidates.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(
            static_cast<std::uint64_t>(window_size), (available - pos - 1) / step + 1)));
        do {
            if (s == kU64Max || pos > kU64Max - 1 - s) {
                break; // the candidate index would not fit in 64 bits
            }
            const std::uint64_t index = s + pos + 1;
            // Decodes alternate between list_a through the cache and list_b by the plain walk. The
            // final parity is stored in the window so that a caller can pass it back and keep the
            // alternation going.
            std::vector<std::int32_t>& list = parity ? list_a : list_b;
            if (parity) {
                decode_candidate_assignment_indices_legacy_with_common_into(recipe, index, cache,
                                                                            list);
            } else {
                decode_candidate_assignment_indices_legacy_into(recipe, index, list);
            }
            window.candidates.push_back(
                {index, list, decode_candidate_assignment_labels_from_indices(recipe, list)});
            parity = !parity;
            // Compares before adding so that a huge stride cannot overflow: at pos 8 of 10 with
            // step 5, pos becomes 10 and has_more ends up false.
            pos = step >= available - pos ? available : pos + step;
        } while (window.candidates.size() < static_cast<std::size_t>(window_size) &&
                 pos < available);
    }
    window.decoded_count = window.candidates.size();
    window.next_offset = pos;
    window.has_more = window.next_offset < available;
    window.decode_cache_parity = parity;
}

CandidateBlueprint make_candidate_blueprint(const ReadyModel& model) {
    CandidateBlueprint blueprint;
    ExpandedSupercell supercell = expand_supercell(model);
    blueprint.base.title = model.output_prefix;
    blueprint.base.lattice = supercell.lattice;
    blueprint.base.fractional_coordinates = true;
    blueprint.base.sites = std::move(supercell.sites);

    blueprint.pools = recipe_pools(blueprint.base.sites, model.recipes);
    blueprint.charges.reserve(model.recipes.size());
    for (const auto& recipe : model.recipes) {
        auto& charges = blueprint.charges.emplace_back();
        charges.emplace_back(recipe.from, recipe.oxidation);
        for (const auto& row : recipe.modifications) {
            if (row.count < 1 || is_vacancy_row(row)) {
                continue;
            }
            // A kind named twice keeps one entry with the last row's charge, and a row leading
            // back to the recipe's own kind replaces the own charge. Names must be unique here
            // because charge_of stops at the first match.
            const auto same = std::find_if(charges.begin(), charges.end(),
                                           [&](const auto& c) { return c.first == row.to; });
            if (same != charges.end()) {
                same->second = row.oxidation;
            } else {
                charges.emplace_back(row.to, row.oxidation);
            }
        }
    }
    for (const auto& pool : blueprint.pools) {
        blueprint.pooled_sites.insert(blueprint.pooled_sites.end(), pool.begin(), pool.end());
    }
    // Pools may overlap, and unique drops only neighbouring duplicates, so the sort has to come
    // first.
    std::sort(blueprint.pooled_sites.begin(), blueprint.pooled_sites.end());
    blueprint.pooled_sites.erase(
        std::unique(blueprint.pooled_sites.begin(), blueprint.pooled_sites.end()),
        blueprint.pooled_sites.end());
    return blueprint;
}

void apply_candidate_labels(const CandidateBlueprint& blueprint, const SearchSpaceSummary& summary,
                            const std::vector<CandidateWindowEntry>& candidates,
                            StructureModel& structure) {
    // Restoring the base first keeps sites beyond the end of a label list from showing the
    // previous candidate. The structure must hold the blueprint's sites in the same order.
    for (std::uint64_t i : blueprint.pooled_sites) {
        structure.sites[i].kind = blueprint.base.sites[i].kind;
        structure.sites[i].oxidation = blueprint.base.sites[i].oxidation;
    }
    // Recipes of one `from` kind share a pool: the later one wins where they overlap.
    for (std::size_t k = 0; k < blueprint.pools.size(); ++k) {
        const auto& pool = blueprint.pools[k];
        const std::vector<std::string>* labels = candidate_labels_for(summary, candidates, k);
        if (pool.empty() || labels == nullptr) {
            continue;
        }
        const std::size_t n = std::min(labels->size(), pool.size());
        for (std::size_t l = 0; l < n; ++l) {
            StructureSite& site = structure.sites[pool[l]];
            site.kind = (*labels)[l];
            site.oxidation = charge_of(blueprint.charges[k], site.kind);
        }
    }
}

// True when no site lies in two pools: {0, 1} and {1, 2} add up to 4, but only 3 sites are
// distinct. Writes are tracked per recipe, so with a shared site, restoring the base for one
// recipe would erase the label of another.
bool LeafRelabeller::covers(const CandidateBlueprint& blueprint) {
    std::size_t pooled = 0;
    for (const auto& pool : blueprint.pools) {
        pooled += pool.size();
    }
    return pooled == blueprint.pooled_sites.size();
}

LeafRelabeller::LeafRelabeller(const CandidateBlueprint& blueprint, const ReadyModel& model)
    : blueprint_(blueprint), written_(model.recipes.size(), 0), applied_(model.recipes.size()),
      indices_(model.recipes.size(), nullptr), kinds_from_(model.recipes.size(), std::string::npos),
      kinds_pending_(model.recipes.size()) {
    // Kinds are stored in enumeration order, so a decoded index picks its name and charge
    // directly.
    kinds_.reserve(model.recipes.size());
    for (std::size_t k = 0; k < model.recipes.size(); ++k) {
        auto& kinds = kinds_.emplace_back();
        for (const auto& kind : recipe_enumeration_kinds(model.recipes[k])) {
            kinds.emplace_back(kind.kind, charge_of(blueprint.charges[k], kind.kind));
        }
    }
}

// Resets positions that a longer earlier assignment wrote and the present one does not reach: with
// 5 written and n = 3, positions 3 and 4 return to the base.
void LeafRelabeller::restore_base_after(std::size_t recipe, std::size_t n,
                                        StructureModel& structure) {
    const auto& pool = blueprint_.pools[recipe];
    for (std::size_t l = n; l < written_[recipe]; ++l) {
        const StructureSite& base = blueprint_.base.sites[pool[l]];
        structure.sites[pool[l]].kind = base.kind;
        structure.sites[pool[l]].oxidation = base.oxidation;
        written_sites_.push_back(pool[l]);
    }
    written_[recipe] = n;
}

void LeafRelabeller::take_labels(std::size_t recipe, const std::vector<std::string>* labels,
                                 StructureModel& structure) {
    const auto& pool = blueprint_.pools[recipe];
    const std::size_t n = labels == nullptr ? 0 : std::min(labels->size(), pool.size());
    for (std::size_t l = 0; l < n; ++l) {
        StructureSite& site = structure.sites[pool[l]];
        site.kind = (*labels)[l];
        site.oxidation = charge_of(blueprint_.charges[recipe], site.kind);
        written_sites_.push_back(pool[l]);
    }
    restore_base_after(recipe, n, structure);
    // The names are already written, so the index bookkeeping is dropped: the null pointer makes
    // labelled skip this recipe, and the emptied applied_ makes a later index list be compared
    // afresh.
    applied_[recipe].clear();
    indices_[recipe] = nullptr;
    kinds_from_[recipe] = std::string::npos;
    kinds_pending_[recipe].clear();
}

// The caller promises that positions before `from` are unchanged since the last call; they are
// skipped unless the length differs.
void LeafRelabeller::take_indices(std::size_t recipe, const std::vector<std::int32_t>& indices,
                                  std::size_t from, StructureModel& structure) {
    const auto& pool = blueprint_.pools[recipe];
    const auto& kinds = kinds_[recipe];
    const std::size_t n = std::min(indices.size(), pool.size());
    std::vector<std::int32_t>& applied = applied_[recipe];
    if (applied.size() != n) {
        // -1 equals no kind index, so each position counts as changed.
        applied.assign(n, -1);
        from = 0;
    }
    // A step to the next candidate rewrites a run of positions of which few really change.
    for (std::size_t l = from; l < n; ++l) {
        if (applied[l] != indices[l]) {
            applied[l] = indices[l];
            structure.sites[pool[l]].oxidation = kinds[static_cast<std::size_t>(indices[l])].second;
            written_sites_.push_back(pool[l]);
        }
    }
    restore_base_after(recipe, n, structure);
    // Keeps the address, not a copy: the list must stay alive and in place, since labelled reads
    // it later. The run start only moves down until then, so calls with `from` 5, 3 and 7 leave it
    // at 3.
    indices_[recipe] = &indices;
    kinds_from_[recipe] = std::min(kinds_from_[recipe], from);
}

void LeafRelabeller::take_changes(std::size_t recipe, const std::vector<std::int32_t>& indices,
                                  const std::vector<std::size_t>& changed,
                                  StructureModel& structure) {
    const auto& pool = blueprint_.pools[recipe];
    const std::size_t n = std::min(indices.size(), pool.size());
    std::vector<std::int32_t>& applied = applied_[recipe];
    // Single changes can build only on the same list object at the same length; otherwise the
    // whole list is taken.
    if (applied.size() != n || indices_[recipe] != &indices) {
        take_indices(recipe, indices, 0, structure);
        return;
    }
    const auto& kinds = kinds_[recipe];
    auto& pending = kinds_pending_[recipe];
    for (std::size_t l : changed) {
        if (l < n && applied[l] != indices[l]) {
            applied[l] = indices[l];
            structure.sites[pool[l]].oxidation = kinds[static_cast<std::size_t>(indices[l])].second;
            written_sites_.push_back(pool[l]);
            // Positions from kinds_from_ on are covered by the waiting run, so only earlier ones
            // join the backlog, where a position may appear more than once.
            if (l < kinds_from_[recipe]) {
                pending.push_back(l);
            }
        }
    }
    // A long backlog is written as a run instead.
    if (pending.size() > n) {
        // With n = 4, a backlog of 2, 3, 2, 3, 2 becomes a run from position 2.
        for (std::size_t l : pending) {
            kinds_from_[recipe] = std::min(kinds_from_[recipe], l);
        }
        pending.clear();
    }
}

// Writes the names held back so far, reading the index lists as they stand now, so a position that
// changed several times gets its last kind. It needs the same structure the take methods wrote to;
// a second call with nothing new writes nothing.
const StructureModel& LeafRelabeller::labelled(StructureModel& structure) {
    for (std::size_t k = 0; k < indices_.size(); ++k) {
        if (indices_[k] == nullptr) {
            continue;
        }
        const auto& pool = blueprint_.pools[k];
        const auto& kinds = kinds_[k];
        const std::vector<std::int32_t>& indices = *indices_[k];
        const std::size_t n = std::min(indices.size(), pool.size());
        for (std::size_t l : kinds_pending_[k]) {
            if (l < n) {
                structure.sites[pool[l]].kind = kinds[static_cast<std::size_t>(indices[l])].first;
            }
        }
        kinds_pending_[k].clear();
        if (kinds_from_[k] == std::string::npos) {
            continue;
        }
        for (std::size_t l = kinds_from_[k]; l < n; ++l) {
            structure.sites[pool[l]].kind = kinds[static_cast<std::size_t>(indices[l])].first;
        }
        kinds_from_[k] = std::string::npos;
    }
    return structure;
}

ReadyModel build_candidate_ready(const ReadyModel& model, const SearchSpaceSummary& summary,
                                 const std::vector<CandidateWindowEntry>& candidates) {
    const CandidateBlueprint blueprint = make_candidate_blueprint(model);
    StructureModel structure = blueprint.base;
    apply_candidate_labels(blueprint, summary, candidates, structure);

    ReadyModel out;
    out.lattice = structure.lattice;
    // The atoms below already cover the expanded supercell, so expanding again would multiply
    // them.
    out.supercell_expansion = {1, 1, 1};
    out.rg_find_factor = model.rg_find_factor;
    out.chop_level = model.chop_level;
    out.output_prefix = model.output_prefix;
    out.atoms.reserve(structure.sites.size());
    auto& species = out.poscar_species_counts;
    for (auto& site : structure.sites) {
        // Species are listed by first appearance: sites A, A, B, A give A 3 and B 1. Counting must
        // precede the push below, which moves the kind out of the site.
        const auto counted =
            std::find_if(species.begin(), species.end(),
                         [&](const CompositionEntry& c) { return c.kind == site.kind; });
        if (counted != species.end()) {
            counted->count += 1;
        } else {
            species.push_back({site.kind, 1});
        }
        out.atoms.push_back({std::move(site.kind), site.oxidation, site.x, site.y, site.z});
    }
    return out;
}

ReadyModel build_candidate_ready(const ReadyModel& model, const SearchSpaceSummary& summary,
                                 const CandidateWindowEntry& candidate) {
    std::vector<CandidateWindowEntry> candidates(model.recipes.size());
    // The window must already be in the summary, as its recipe index says where the candidate
    // goes. The other recipes' blank entries fall back to candidate 1; with an index of -1 the
    // given candidate is not used.
    const std::int32_t recipe_index = summary.primary_slice_window.recipe_index;
    if (recipe_index >= 0 && static_cast<std::size_t>(recipe_index) < candidates.size()) {
        candidates[static_cast<std::size_t>(recipe_index)] = candidate;
    }
    return build_candidate_ready(model, summary, candidates);
}

} // namespace enumerate
} // namespace orv::solve_steps
