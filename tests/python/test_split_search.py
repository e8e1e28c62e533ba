"""A search split over work slices, merged with the reduction functions, finds what one unsplit
search finds."""

import _orvpy
import pytest

from builders import A, cubic, ready_model, recipe, rock_salt_atoms


def model():
    # Rock salt 2x1x1 (8 Na, 8 Cl): two Na -> Mg (28 arrangements) and one Cl -> O (8).
    recipes = [recipe("Na", 1.0, 8, [("Mg", 2.0, 2)]), recipe("Cl", -1.0, 8, [("O", -2.0, 1)])]
    return ready_model(cubic(A), rock_salt_atoms(), [2, 1, 1], recipes, rg_find_factor=2,
                       output_prefix="split")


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
