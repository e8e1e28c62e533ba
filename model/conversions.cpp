#include "model/conversions.hpp"

#include <map>
#include <string>

#include "model/supercell.hpp"

namespace orv::solve_steps {

std::vector<std::vector<std::uint64_t>> recipe_pools(const std::vector<StructureSite>& sites,
                                                     const std::vector<ReadyRecipe>& recipes) {
    std::map<std::string, std::vector<std::uint64_t>> sites_of_kind;
    for (std::uint64_t i = 0; i < sites.size(); ++i) {
        sites_of_kind[sites[i].kind].push_back(i);
    }
    std::vector<std::vector<std::uint64_t>> pools;
    pools.reserve(recipes.size());
    for (const auto& recipe : recipes) {
        const auto found = sites_of_kind.find(recipe.from);
        pools.push_back(found == sites_of_kind.end() ? std::vector<std::uint64_t>{}
                                                     : found->second);
    }
    return pools;
}

StructureWithPools materialize_canonical_structure_with_pools(const ReadyModel& model) {
    StructureWithPools out;
    ExpandedSupercell supercell = expand_supercell(model);
    out.structure.title = model.output_prefix + "::canonical";
    out.structure.lattice = supercell.lattice;
    out.structure.fractional_coordinates = true;
    out.structure.sites = std::move(supercell.sites);

    out.pools = recipe_pools(out.structure.sites, model.recipes);

    // Every recipe starts at the first site of its own kind, so a later recipe of the same kind
    // overwrites what an earlier one wrote there.
    for (std::size_t r = 0; r < model.recipes.size(); ++r) {
        const auto& pool = out.pools[r];
        std::size_t cursor = 0;
        for (const auto& row : model.recipes[r].modifications) {
            if (row.count <= 0 || is_vacancy_row(row)) {
                continue;
            }
            for (std::int32_t taken = 0; taken < row.count && cursor < pool.size(); ++taken) {
                auto& site = out.structure.sites[pool[cursor++]];
                site.kind = row.to;
                site.oxidation = row.oxidation;
            }
        }
    }
    return out;
}

StructureModel materialize_canonical_structure(const ReadyModel& model) {
    return std::move(materialize_canonical_structure_with_pools(model).structure);
}

StructureModel structure_from_ready(const ReadyModel& model) {
    StructureModel structure;
    structure.title = model.output_prefix;
    structure.lattice = model.lattice;
    structure.fractional_coordinates = true;
    structure.sites.reserve(model.atoms.size());
    for (const auto& atom : model.atoms) {
        structure.sites.push_back({atom.kind, atom.x, atom.y, atom.z, atom.oxidation});
    }
    return structure;
}

ReadyModel ready_view_from_structure(const StructureModel& structure, std::int32_t rg_find_factor) {
    ReadyModel model;
    model.lattice = structure.lattice;
    model.atoms.reserve(structure.sites.size());
    for (const auto& site : structure.sites) {
        model.atoms.push_back({site.kind, site.oxidation, site.x, site.y, site.z});
    }
    model.supercell_expansion = {1, 1, 1};
    model.rg_find_factor = rg_find_factor;
    model.chop_level = 8.0L;
    model.output_prefix = structure.title;
    return model;
}

} // namespace orv::solve_steps
