"""The pairwise swap loop through the module: option reading, result shapes and replays."""

import types

import _orvpy
import pytest

from builders import A, CACHE_STATS_KEYS, cubic, ready_model, recipe, rock_salt_atoms

MODE_MESSAGE = "compute_swap_loop: mode must be 1 (best improvement) or 2 (first improvement)"
SIZE_MESSAGE = (
    "compute_swap_loop: starting_sites size does not match the canonical supercell expansion "
    "of the input ReadyModel"
)
OVERRIDE_LINE = "[SWAP] using caller-provided starting_sites override"
CAST = "Unable to cast Python instance of type "

RESULT_KEYS = [
    "final_structure", "initial_total_energy", "final_total_energy", "de_min_swap",
    "swap_count", "stopped_by_max_swap", "stopped_by_no_improvement", "cache_stats",
    "committed_swaps", "log",
]
SWAP_KEYS = [
    "round", "recipe_index", "site_a_supercell_index", "site_b_supercell_index",
    "kind_a_before", "kind_b_before", "energy_after", "denrg",
]


@pytest.fixture
def ready():
    """Rock salt doubled along a; two Mg2+ and two O2- start on neighbouring sites."""
    recipes = [recipe("Na", 1.0, 1, [("Mg", 2.0, 2)]), recipe("Cl", -1.0, 1, [("O", -2.0, 2)])]
    # The loop takes its own factor from the options, not the model's 3.
    return ready_model(cubic(A), rock_salt_atoms(), [2, 1, 1], recipes, rg_find_factor=3,
                       output_prefix="NaCl")


def supercell_sites(ready):
    """Sites of a supercell doubled along a, as site dicts, before any recipe is applied."""
    return [
        {"kind": a["kind"], "x": (a["x"] + i) / 2, "y": a["y"], "z": a["z"],
         "oxidation": a["oxidation"]}
        for i in range(2)
        for a in ready["atoms"]
    ]


def mixed_start(ready):
    """Mg on cation sites 0 and 9, O on anion sites 5 and 12: a start with room to improve."""
    sites = supercell_sites(ready)
    for index, (kind, oxidation) in {0: ("Mg", 2.0), 9: ("Mg", 2.0),
                                     5: ("O", -2.0), 12: ("O", -2.0)}.items():
        sites[index]["kind"] = kind
        sites[index]["oxidation"] = oxidation
    return sites


def test_result_dict_shapes_and_key_orders(ready):
    result = _orvpy.compute_swap_loop(ready)
    assert list(result) == RESULT_KEYS
    structure = result["final_structure"]
    assert list(structure) == ["title", "lattice", "sites", "fractional_coordinates"]
    assert structure["title"] == "NaCl::canonical"
    assert structure["lattice"] == {"a": [2 * A, 0.0, 0.0], "b": [0.0, A, 0.0],
                                    "c": [0.0, 0.0, A]}
    assert structure["fractional_coordinates"] is True
    assert len(structure["sites"]) == 16
    for site in structure["sites"]:
        assert list(site) == ["kind", "oxidation", "x", "y", "z"]
    assert list(result["cache_stats"]) == CACHE_STATS_KEYS
    assert type(result["cache_stats"]["diff_cache_enabled"]) is bool
    assert result["committed_swaps"], "the canonical start has an improving exchange"
    for swap in result["committed_swaps"]:
        assert list(swap) == SWAP_KEYS
        assert all(type(swap[key]) is int for key in SWAP_KEYS[:4])
    assert all(type(line) is str for line in result["log"])
    assert type(result["swap_count"]) is int
    assert type(result["initial_total_energy"]) is float


def test_defaults_are_best_improvement_100_rounds_factor_1_chop_8(ready):
    result = _orvpy.compute_swap_loop(ready)
    explicit = {"mode": 1, "max_swap": 100, "rg_find_factor": 1, "chop_level": 8.0}
    assert _orvpy.compute_swap_loop(ready, explicit) == result
    assert _orvpy.compute_swap_loop(ready=ready, options={"unknown": "ignored"}) == result
    assert result["log"][0].startswith("[SWAP] mode=1 max_swap=100 initial_total_e=")
    assert result["log"][-2].startswith("[SWAP] verify rg=1 chop=8 incremental=")


@pytest.mark.parametrize(
    "options, error, message",
    [
        ({"mode": 2.0}, RuntimeError, CAST),
        ({"mode": 3}, RuntimeError, MODE_MESSAGE),
        ({"mode": 0}, RuntimeError, MODE_MESSAGE),
        # Every option is read before the loop checks the mode.
        ({"mode": 3, "max_swap": "1"}, RuntimeError, CAST),
        ({"mode": 3, "chop_level": "8"}, RuntimeError, CAST),
        ({"rg_find_factor": 2**31}, RuntimeError, CAST),
        ({"starting_sites": 5}, TypeError, "'int' object is not iterable"),
        ({"starting_sites": [{"kind": "Na", "x": 0.0, "y": 0.0}]}, RuntimeError,
         "Missing required key: z"),
        ({"starting_sites": [{"kind": "Na", "x": 0.0, "y": 0.0, "z": 0.0}]}, RuntimeError,
         SIZE_MESSAGE),
    ],
)
def test_option_errors(ready, options, error, message):
    with pytest.raises(error) as caught:
        _orvpy.compute_swap_loop(ready, options)
    assert str(caught.value).startswith(message)


def test_starting_sites_as_a_tuple_of_mappings(ready):
    sites = mixed_start(ready)
    from_list = _orvpy.compute_swap_loop(ready, {"starting_sites": sites})
    as_tuple = tuple(types.MappingProxyType(site) for site in sites)
    assert _orvpy.compute_swap_loop(ready, {"starting_sites": as_tuple}) == from_list
    assert from_list["log"][0] == OVERRIDE_LINE
    assert from_list["initial_total_energy"] != _orvpy.compute_swap_loop(ready)[
        "initial_total_energy"]


def test_site_without_oxidation_reads_charge_zero(ready):
    sites = mixed_start(ready)
    sites[3]["oxidation"] = 0.0
    explicit = _orvpy.compute_swap_loop(ready, {"starting_sites": sites, "max_swap": 1})
    del sites[3]["oxidation"]
    assert _orvpy.compute_swap_loop(ready, {"starting_sites": sites, "max_swap": 1}) == explicit


@pytest.mark.parametrize("mode", [1, 2])
def test_replaying_committed_swaps_gives_final_structure(ready, mode):
    start = mixed_start(ready)
    result = _orvpy.compute_swap_loop(ready, {"mode": mode, "max_swap": 0,
                                              "starting_sites": start})
    assert result["committed_swaps"]
    replay = [dict(site) for site in start]
    energy = result["initial_total_energy"]
    for swap in result["committed_swaps"]:
        a, b = swap["site_a_supercell_index"], swap["site_b_supercell_index"]
        assert a < b
        assert (swap["kind_a_before"], swap["kind_b_before"]) == (replay[a]["kind"],
                                                                  replay[b]["kind"])
        assert swap["denrg"] < 0
        assert 1 <= swap["round"] <= result["swap_count"]
        energy += swap["denrg"]
        assert swap["energy_after"] == pytest.approx(energy, abs=1e-9)
        for key in ("kind", "oxidation"):
            replay[a][key], replay[b][key] = replay[b][key], replay[a][key]
    got = [(s["kind"], s["oxidation"], s["x"], s["y"], s["z"])
           for s in result["final_structure"]["sites"]]
    assert got == [(s["kind"], s["oxidation"], s["x"], s["y"], s["z"]) for s in replay]
    assert result["stopped_by_no_improvement"] and not result["stopped_by_max_swap"]
    assert result["final_total_energy"] < result["initial_total_energy"]
    assert result["final_total_energy"] == pytest.approx(energy, abs=1e-8)
    assert result["de_min_swap"] == pytest.approx(
        result["final_total_energy"] - result["initial_total_energy"], abs=1e-12)


def test_max_swap_one_stops_on_the_round_limit(ready):
    result = _orvpy.compute_swap_loop(ready, {"max_swap": 1, "starting_sites": mixed_start(ready)})
    assert result["swap_count"] == 1
    assert result["stopped_by_max_swap"] and not result["stopped_by_no_improvement"]
    assert {swap["round"] for swap in result["committed_swaps"]} == {1}
    assert "[SWAP] reached max_swap; stopping" in result["log"]


def test_model_without_recipes_is_a_no_op(ready):
    ready["recipes"] = []
    result = _orvpy.compute_swap_loop(ready)
    assert result["log"] == [
        "[SWAP] canonical state has no swappable recipe pools; loop is a no-op"]
    assert result["final_total_energy"] == result["initial_total_energy"]
    assert result["de_min_swap"] == 0.0
    assert result["committed_swaps"] == []
    assert result["stopped_by_no_improvement"] is True
