"""A search split over work slices, merged with the reduction functions, finds what one unsplit
search finds."""

import _orvpy
import pytest


def model():
    # Rock salt 2x1x1 (8 Na, 8 Cl): two Na -> Mg (28 arrangements) and one Cl -> O (8).
    a = 5.64
    na = [(0, 0, 0), (0, .5, .5), (.5, 0, .5), (.5, .5, 0)]
    cl = [(.5, 0, 0), (0, .5, 0), (0, 0, .5), (.5, .5, .5)]
    atoms = [{"kind": "Na", "oxidation": 1.0, "x": x, "y": y, "z": z} for x, y, z in na]
    atoms += [{"kind": "Cl", "oxidation": -1.0, "x": x, "y": y, "z": z} for x, y, z in cl]
    return {
        "lattice": {"a": [a, 0, 0], "b": [0, a, 0], "c": [0, 0, a]},
        "atoms": atoms,
        "supercell_expansion": [2, 1, 1],
        "rg_find_factor": 2,
        "output_prefix": "split",
        "recipes": [
            {"from": "Na", "oxidation": 1.0, "random_pickup": 8, "random_pickup_trial": 1,
             "modifications": [{"to": "Mg", "oxidation": 2.0, "count": 2}]},
            {"from": "Cl", "oxidation": -1.0, "random_pickup": 8, "random_pickup_trial": 1,
             "modifications": [{"to": "O", "oxidation": -2.0, "count": 1}]},
        ],
    }


OPTIONS = {"enumeration_exhaust_all": True, "swap_loop_enabled": False,
           "local_enumeration_limit": 5}


def search(runtime):
    return _orvpy.solve({"ready": model(), "options": OPTIONS, "runtime": runtime})


@pytest.fixture(scope="module")
def whole():
    return search({})


@pytest.mark.parametrize("world", [2, 3, 4, 7])
def test_merged_slices_match_the_unsplit_search(whole, world):
    parts = [search({"use_mpi": True, "world_size": world, "rank": r}) for r in range(world)]
    merged = _orvpy.combine_local_reductions([p["local_reduction"] for p in parts])
    scalars = _orvpy.combine_local_reduction_scalars(
        [_orvpy.extract_local_reduction_scalars(p["local_reduction"]) for p in parts])

    assert merged["global_e_min"] == whole["summary"]["global_e_min"]
    assert merged["global_e_max"] == whole["summary"]["global_e_max"]
    # 28 primary candidates over the ranks, each with the 8 arrangements of the other recipe.
    assert merged["total_processed_candidates"] == 28 * 8
    assert merged["global_energy_table"]["count"] == 28 * 8
    assert merged["world_size"] == world and merged["contributing_ranks"] == world
    assert merged["primary_recipe_consistent"] is True
    # The rank holding the minimum sent the structure of that arrangement.
    holder = parts[merged["which_rank_global_e_min"]]
    assert merged["global_best_structure"] == holder["best"]["structure"]
    assert holder["best"]["structure"]["sites"] == whole["best"]["structure"]["sites"]
    for key in scalars:
        assert scalars[key] == merged[key], key
