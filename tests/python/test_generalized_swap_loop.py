"""The generalised swap loop through the module: options read, result shapes and key orders."""

import math
import types

import _orvpy
import pytest

from builders import A, CACHE_STATS_KEYS, RecordingDict, cubic, ready_model, recipe, rock_salt_atoms

CAST = "Unable to cast Python instance of type "
EMPTY_MESSAGE = "compute_generalized_swap_loop: site_groups must not be empty"

OPTION_KEYS = [
    "number_starts", "start_index_offset", "start_index_stride", "max_steps_per_start",
    "random_shuffle_steps", "rg_find_factor", "chop_level", "improvement_tol",
    "time_budget_sec", "seed", "site_groups", "element_charges", "site_charges",
]
RESULT_KEYS = [
    "best_structure", "initial_energy", "best_energy", "starts_evaluated", "accepted_moves",
    "stopped_by_no_improvement", "group_by_site", "cache_stats", "starts", "accepted", "log",
]
START_KEYS = ["start_index", "initial_energy", "final_energy", "accepted_moves",
              "stopped_by_time_budget"]
MOVE_KEYS = [
    "start_index", "step", "site_a", "site_b", "group_a", "group_b", "kind_a_before",
    "kind_b_before", "denrg", "energy_after",
]


@pytest.fixture
def ready():
    """Rock salt doubled along a; two Mg2+ and two O2- start on neighbouring sites."""
    recipes = [recipe("Na", 1.0, 1, [("Mg", 2.0, 2)]), recipe("Cl", -1.0, 1, [("O", -2.0, 2)])]
    return ready_model(cubic(A), rock_salt_atoms(), [2, 1, 1], recipes, rg_find_factor=1,
                       output_prefix="NaCl")


def charged(**extra):
    """Cation and anion groups, each kind with its usual charge; one start unless told."""
    options = {
        "number_starts": 1,
        "site_groups": [
            {"name": "cation", "source_kind": "Na", "allowed": ["Na", "Mg"]},
            {"name": "anion", "source_kind": "Cl", "allowed": ["Cl", "O"]},
        ],
        "element_charges": [{"kind": "Na", "oxidation": 1.0}, {"kind": "Mg", "oxidation": 2.0},
                            {"kind": "Cl", "oxidation": -1.0}, {"kind": "O", "oxidation": -2.0}],
    }
    options.update(extra)
    return options


def test_result_dict_shapes_and_key_orders(ready):
    result = _orvpy.compute_generalized_swap_loop(ready, charged(number_starts=2))
    assert list(result) == RESULT_KEYS
    structure = result["best_structure"]
    assert list(structure) == ["title", "lattice", "sites", "fractional_coordinates"]
    assert structure["title"] == "NaCl::canonical"
    assert len(structure["sites"]) == 16
    for site in structure["sites"]:
        assert list(site) == ["kind", "x", "y", "z", "oxidation"]
    assert list(result["cache_stats"]) == CACHE_STATS_KEYS
    assert type(result["cache_stats"]["diff_cache_enabled"]) is bool
    assert result["group_by_site"] == (["cation"] * 4 + ["anion"] * 4) * 2
    assert [list(start) for start in result["starts"]] == [START_KEYS, START_KEYS]
    assert [start["start_index"] for start in result["starts"]] == [0, 1]
    # Both starts ran to the end of their local search.
    assert [start["stopped_by_time_budget"] for start in result["starts"]] == [False, False]
    assert result["accepted"], "the canonical start has an improving exchange"
    for move in result["accepted"]:
        assert list(move) == MOVE_KEYS
        assert all(type(move[key]) is int for key in MOVE_KEYS[:4])
        assert all(type(move[key]) is float for key in MOVE_KEYS[-2:])
    assert all(type(result[key]) is int for key in ("starts_evaluated", "accepted_moves"))
    assert result["log"][0].startswith("[GENERALIZED_SWAP] best start=0 energy=")
    assert result["best_energy"] < result["initial_energy"]


def test_no_completed_start(ready):
    result = _orvpy.compute_generalized_swap_loop(ready, charged(start_index_offset=1))
    assert result["best_energy"] == math.inf
    assert result["starts"] == [] and result["accepted"] == [] and result["log"] == []
    assert result["starts_evaluated"] == 0
    assert result["stopped_by_no_improvement"] is True


def test_options_are_read_in_order_and_unknown_keys_ignored(ready):
    options = RecordingDict(charged(number_starts=2, start_index_offset=0, start_index_stride=1,
                                    max_steps_per_start=100, random_shuffle_steps=256,
                                    rg_find_factor=1, chop_level=8.0, improvement_tol=1e-12,
                                    time_budget_sec=0.0, seed=0, site_charges=[]))
    group = RecordingDict({"site_indices": [], "allowed": ["Na", "Mg"], "source_kind": "Na",
                           "name": "cation"})
    options["site_groups"] = [group, options["site_groups"][1]]
    options["unknown"] = "ignored"
    options.fetched.clear()
    result = _orvpy.compute_generalized_swap_loop(ready, options)
    assert options.fetched == OPTION_KEYS
    assert group.fetched == ["name", "source_kind", "allowed", "site_indices"]
    # Every value given is the default: the same run as with two starts and nothing else.
    assert result == _orvpy.compute_generalized_swap_loop(ready, charged(number_starts=2))


@pytest.mark.parametrize(
    "extra, check",
    [
        ({"number_starts": 4, "start_index_offset": 1, "start_index_stride": 2},
         lambda r: [s["start_index"] for s in r["starts"]] == [1, 3]),
        ({"max_steps_per_start": 0}, lambda r: r["accepted"] == []),
        ({"improvement_tol": 1e9}, lambda r: r["accepted"] == []),
        ({"time_budget_sec": 1e-9},
         lambda r: r["log"] == ["[GENERALIZED_SWAP] time budget exhausted before next start"]),
        ({"number_starts": 2, "random_shuffle_steps": 0},
         lambda r: r["starts"][0]["initial_energy"] == r["starts"][1]["initial_energy"]),
        ({"element_charges": [], "max_steps_per_start": 0,
          "site_charges": [{"kind": "Mg", "site_group": "cation", "oxidation": 3.0}]},
         lambda r: [s["oxidation"] for s in r["best_structure"]["sites"][:3]] == [3.0, 3.0, 1.0]),
        ({"site_groups": [{"name": "few", "source_kind": "K", "allowed": [],
                           "site_indices": [0, 2, 9]}]},
         lambda r: [i for i, g in enumerate(r["group_by_site"]) if g] == [0, 2, 9]),
    ],
)
def test_each_option_reaches_the_loop(ready, extra, check):
    assert check(_orvpy.compute_generalized_swap_loop(ready, charged(**extra)))


# A chop level of -1 counts every distance up to 10 angstrom as zero.
@pytest.mark.parametrize("key, value", [("rg_find_factor", 2), ("chop_level", -1),
                                        ("seed", 17)])
def test_energy_options_change_the_run(ready, key, value):
    base = charged(number_starts=2, max_steps_per_start=0)
    changed = _orvpy.compute_generalized_swap_loop(ready, {**base, key: value})
    plain = _orvpy.compute_generalized_swap_loop(ready, base)
    # The seed moves only the shuffled start; the Ewald settings every energy.
    assert changed["starts"][1]["initial_energy"] != plain["starts"][1]["initial_energy"]


@pytest.mark.parametrize("seed", [0, 1, 4294967295, True])
def test_seed_accepts_the_uint32_range(ready, seed):
    result = _orvpy.compute_generalized_swap_loop(ready, charged(seed=seed, number_starts=2))
    assert result["starts_evaluated"] == 2


@pytest.mark.parametrize(
    "extra",
    [
        {"seed": -1},
        {"seed": 2**32},
        {"seed": 1.0},
        {"number_starts": 2.0},
        {"max_steps_per_start": 2**31},
        {"chop_level": "8"},
        {"site_groups": [{"name": "g", "source_kind": "Na", "allowed": [],
                          "site_indices": [1.0]}]},
        {"site_groups": [{"name": "g", "source_kind": "Na", "allowed": [],
                          "site_indices": [-1]}]},
        {"site_groups": [{"name": "g", "source_kind": "Na", "allowed": [1]}]},
        {"element_charges": [{"kind": "Na", "oxidation": "1"}]},
        # Options are read in order: the bad count fails before the missing name is seen.
        {"number_starts": 1.5, "site_groups": [{"source_kind": "Na", "allowed": []}]},
    ],
)
def test_refused_values(ready, extra):
    with pytest.raises(RuntimeError, match=CAST):
        _orvpy.compute_generalized_swap_loop(ready, charged(**extra))


@pytest.mark.parametrize(
    "extra, error, message",
    [
        ({"site_groups": [{"name": "g", "source_kind": "Na"}]}, KeyError, "allowed"),
        ({"site_groups": [{"source_kind": "Na", "allowed": []}]}, RuntimeError,
         "Missing required key: name"),
        # The name is read before "allowed" is looked up.
        ({"site_groups": [{"source_kind": "Na"}]}, RuntimeError, "Missing required key: name"),
        ({"site_groups": [{"name": "g", "allowed": []}]}, RuntimeError,
         "Missing required key: source_kind"),
        ({"element_charges": [{"oxidation": 1.0}]}, RuntimeError, "Missing required key: kind"),
        ({"element_charges": [{"kind": "Na"}]}, RuntimeError,
         "Missing required key: oxidation"),
        ({"site_charges": [{"kind": "Na", "oxidation": 1.0}]}, RuntimeError,
         "Missing required key: site_group"),
        ({"site_groups": []}, RuntimeError, EMPTY_MESSAGE),
        ({"site_groups": 5}, TypeError, "'int' object is not iterable"),
    ],
)
def test_missing_keys_and_loop_errors(ready, extra, error, message):
    with pytest.raises(error) as caught:
        _orvpy.compute_generalized_swap_loop(ready, charged(**extra))
    assert message in str(caught.value)


def test_default_options_have_no_groups(ready):
    with pytest.raises(RuntimeError, match=EMPTY_MESSAGE):
        _orvpy.compute_generalized_swap_loop(ready)


def test_groups_as_a_tuple_of_mappings(ready):
    options = charged()
    from_lists = _orvpy.compute_generalized_swap_loop(ready, options)
    options["site_groups"] = tuple(
        types.MappingProxyType({**group, "allowed": tuple(group["allowed"])})
        for group in options["site_groups"])
    options["element_charges"] = (types.MappingProxyType(e) for e in options["element_charges"])
    assert _orvpy.compute_generalized_swap_loop(ready=ready, options=options) == from_lists
