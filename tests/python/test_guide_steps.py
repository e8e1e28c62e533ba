"""The single guide steps: supercell expansion, recipe allocation and ion addition."""

import json
import subprocess
import sys
import textwrap
import types

import _orvpy
import pytest

from builders import cubic

IDENTITY = [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0]]


def translation(tx, ty, tz):
    return [[1, 0, 0, tx], [0, 1, 0, ty], [0, 0, 1, tz]]


def constant(tx, ty, tz):
    """Zero rotation: every draw lands on (tx, ty, tz)."""
    return [[0, 0, 0, tx], [0, 0, 0, ty], [0, 0, 0, tz]]


# ---- Supercell expansion ----

def test_supercell_expansion_of_a_cubic_cell():
    r = _orvpy.compute_supercell_expansion(cubic(3.0), 10, 100)
    assert list(r) == ["expansion", "expanded_n_atom_config", "log"]
    # a, b, c, a; 120 - 100 ties 100 - 80 and the smaller expansion is kept
    assert r["expansion"] == [2, 2, 2]
    assert r["expanded_n_atom_config"] == 80
    assert r["log"] == [
        "SupercellExpansion = [1,1,1]: ExpandedNAtomConfig= 10",
        "SupercellExpansion = [2,1,1]: ExpandedNAtomConfig= 20",
        "SupercellExpansion = [2,2,1]: ExpandedNAtomConfig= 40",
        "SupercellExpansion = [2,2,2]: ExpandedNAtomConfig= 80 *",
        "SupercellExpansion = [3,2,2]: ExpandedNAtomConfig= 120",
        "ExpandedNAtomConfig ~ NTargetSites: SupercellExpansion = [2,2,2]",
    ]


def test_supercell_expansion_parent_above_target():
    r = _orvpy.compute_supercell_expansion(lattice=cubic(3.0), n_atom_config=8, n_target_sites=7)
    assert r == {"expansion": [1, 1, 1], "expanded_n_atom_config": 8,
                 "log": ["NAtomConfig > NTargetSites: SupercellExpansion = [1, 1, 1]"]}


def test_supercell_expansion_argument_checks():
    with pytest.raises(TypeError, match="incompatible function arguments"):
        _orvpy.compute_supercell_expansion(cubic(3.0), 2**31, 10)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        _orvpy.compute_supercell_expansion(types.MappingProxyType(cubic(3.0)), 1, 10)
    with pytest.raises(RuntimeError, match="the parent cell has no sites"):
        _orvpy.compute_supercell_expansion(cubic(3.0), 0, 10)
    with pytest.raises(KeyError, match="c"):
        _orvpy.compute_supercell_expansion({"a": [1, 0, 0], "b": [0, 1, 0]}, 1, 10)


# A zero vector grows one axis alone, a log line a step. A ticker thread runs while the call
# works, stops while the lines are written into the result (the call holds the lock then) and
# runs again while the call frees its own copy of them, before it returns.
FREED_CHILD = textwrap.dedent(
    """
    import json, sys, threading, time
    sys.path[:0] = {path!r}
    import _orvpy
    ticks, done = [], threading.Event()
    def tick():
        while not done.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.001)
    ticker = threading.Thread(target=tick)
    ticker.start()
    lines = len(_orvpy.compute_supercell_expansion({flat!r}, 1, {steps!r})["log"])
    returned = time.monotonic()
    done.set()
    ticker.join()
    pause, resumed = max((b - a, b) for a, b in zip(ticks, ticks[1:]))
    after = sum(resumed <= t < returned for t in ticks)
    print(json.dumps({{"lines": lines, "pause": pause, "ticks_after_pause": after}}))
    """
)


@pytest.mark.wall_clock
def test_supercell_expansion_frees_its_log_without_the_lock():
    flat = {"a": [3.0, 0.0, 0.0], "b": [0.0, 3.0, 0.0], "c": [0.0, 0.0, 0.0]}
    steps = 2 * 10**6
    done = subprocess.run(
        [sys.executable, "-c", FREED_CHILD.format(path=sys.path, flat=flat, steps=steps)],
        capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    out = json.loads(done.stdout)
    assert out["lines"] > steps
    # The longest pause is the writing of the lines. Freeing two million strings takes a tenth
    # of a second or more, a hundred ticks; with the copy freed under the lock as well, the
    # ticker would resume only as the call returns, for a tick or two.
    assert out["ticks_after_pause"] >= 10, out


# ---- Recipe allocation ----

CHARGES = {"values": [{"kind": "Li", "oxidation": 1.0}, {"kind": "Na", "oxidation": 2.0}]}


def allocate(targets, strict=False, ions=None, recipes=None):
    return _orvpy.compute_recipe_allocation(
        ions if ions is not None else [{"kind": "Li", "n": 10, "oxidation": 1.0}],
        [{"kind": k, "count": n} for k, n in targets], 1, strict,
        recipes if recipes is not None else [{"from": "Li", "to": ["Li", "Na"]}], CHARGES)


def test_recipe_allocation_dict():
    r = allocate([("Li", 6), ("Na", 2)])
    assert list(r) == ["cellions", "final_recipes", "need_wyc", "log"]
    # need 6 + 2 = 8 of 10: two vacancies; Na only receives sites
    assert r["cellions"] == [
        {"kind": "Li", "n_primitive": 10, "oxidation": 1.0, "need": 8, "delta_need": -2,
         "skipped_in_other_recipe": False, "has_recipe": True},
        {"kind": "Na", "n_primitive": 0, "oxidation": 2.0, "need": 0, "delta_need": 0,
         "skipped_in_other_recipe": True, "has_recipe": False},
    ]
    assert [list(c) for c in r["cellions"]] == [[
        "kind", "n_primitive", "oxidation", "need", "delta_need", "skipped_in_other_recipe",
        "has_recipe"]] * 2
    assert r["final_recipes"] == [
        {"from": "Li", "oxidation": 1.0, "random_pickup": 10, "random_pickup_trial": 1,
         "vac": 2, "modifications": [{"to": "Na", "oxidation": 2.0, "number": 2}]}]
    assert list(r["final_recipes"][0]) == [
        "from", "oxidation", "random_pickup", "random_pickup_trial", "vac", "modifications"]
    assert list(r["final_recipes"][0]["modifications"][0]) == ["to", "oxidation", "number"]
    assert r["need_wyc"] is False
    assert r["log"] == ["For n(Li)= 8: Needs -2 (currently, 10)", "... n(Na)= 2"]


@pytest.mark.parametrize(
    "strict, targets, match",
    [
        (True, [("Li", 6), ("Na", 5)],
         r"^StrictNoAddedSites could not satisfy the target count for Na\. Remaining=1\.$"),
        (2, [("Li", 6), ("Na", 3)],
         r"^StrictNoAddedSites could not fully distribute the available source sites for Li\. "
         r"Remaining capacity=1\.$"),
    ],
)
def test_recipe_allocation_strict_failures(strict, targets, match):
    with pytest.raises(RuntimeError, match=match):
        allocate(targets, strict=strict)


def test_recipe_allocation_argument_conversion():
    # None reads as false (plain mode: no error for an unmet target)
    assert allocate([("Li", 6), ("Na", 5)], strict=None)["need_wyc"] is True
    with pytest.raises(TypeError, match="incompatible function arguments"):
        allocate([("Li", 6)], strict="yes")
    with pytest.raises(TypeError, match="incompatible function arguments"):
        _orvpy.compute_recipe_allocation((), [], 1, False, [], CHARGES)
    # an ion without oxidation is neutral; entries may be any mapping
    r = allocate([("O", 3)], ions=[types.MappingProxyType({"kind": "O", "n": 3})], recipes=[])
    assert r["cellions"][0]["oxidation"] == 0.0
    assert r["final_recipes"][0]["oxidation"] == 0.0
    with pytest.raises(RuntimeError, match="^Missing required key: n$"):
        allocate([], ions=[{"kind": "O"}], recipes=[])


# ---- Ion addition ----

def add(n_to_add, operations=(IDENTITY,), existing=((0.0, 0.0, 0.0),), options=None, edge=4.0):
    return _orvpy.compute_add_ions(cubic(edge), [list(p) for p in existing],
                                   [op for op in operations], n_to_add,
                                   {"n_random_seeds": 5} if options is None else options)


def test_nothing_to_add_needs_no_operation():
    r = _orvpy.compute_add_ions(cubic(4.0), [], [], 0)
    assert r == {"added_sites": [], "chosen_random_seeds": [], "neighbor_distance_max": 0.0,
                 "log": []}
    with pytest.raises(RuntimeError,
                       match="^compute_add_ions requires at least one WYC operation$"):
        _orvpy.compute_add_ions(cubic(4.0), [], [], 1)


def test_add_ions_dict_and_reproducibility():
    options = {"n_random_seeds": 8, "random_seed": 17, "wyc_identity_length": 0.5}
    r = add(2, options=options)
    assert list(r) == ["added_sites", "chosen_random_seeds", "neighbor_distance_max", "log"]
    assert [list(s) for s in r["added_sites"]] == [["fractional", "cartesian"]] * 2
    for s in r["added_sites"]:
        assert all(0.0 <= x < 1.0 for x in s["fractional"])
        assert s["cartesian"] == pytest.approx([4.0 * x for x in s["fractional"]], abs=1e-12)
    # identity orbit: each accepted draw adds one point and is its own seed
    assert r["chosen_random_seeds"] == [s["fractional"] for s in r["added_sites"]]
    assert add(2, options=options) == r
    assert add(2, options=dict(options, random_seed=18)) != r
    scores = [float(line.split()[1]) for line in r["log"]]
    assert scores == sorted(set(scores))
    assert all(line.split()[0].endswith("/8") for line in r["log"])
    assert scores[-1] == pytest.approx(r["neighbor_distance_max"], rel=1e-5)


def test_add_ions_default_trial_count_and_no_trial():
    # one cheap point per trial; the log lines count the trials
    assert add(1, options={})["log"][0].startswith("0/2000 ")
    r = add(1, options={"n_random_seeds": 0})
    assert r["neighbor_distance_max"] == -1e18 and isinstance(r["neighbor_distance_max"], float)
    assert r["added_sites"] == [] and r["log"] == []


def test_add_ions_score_by_hand():
    # every trial lands on the cell centre: 8 corners, weighted length sqrt(4 + 4 + 1) = 3
    r = add(1, operations=[constant(0.5, 0.5, 0.5)], edge=2.0)
    assert r["log"] == ["0/5 3"]
    assert r["neighbor_distance_max"] == 3.0
    assert r["added_sites"] == [{"fractional": [0.5, 0.5, 0.5], "cartesian": [1.0, 1.0, 1.0]}]


def test_orbit_is_cut_at_the_requested_count():
    ops = [IDENTITY, translation(0.5, 0, 0), translation(0, 0.5, 0), translation(0, 0, 0.5)]
    r = add(6, operations=ops, existing=(),
            options={"n_random_seeds": 1, "wyc_identity_length": 0.01}, edge=6.0)
    assert len(r["added_sites"]) == 6
    assert len(r["chosen_random_seeds"]) == 2
    second = r["chosen_random_seeds"][1]
    assert r["added_sites"][4]["fractional"] == second
    assert r["added_sites"][5]["fractional"] == pytest.approx(
        [(second[0] + 0.5) % 1.0, second[1], second[2]], abs=1e-15)


@pytest.mark.parametrize(
    "existing, operations, options, error, match",
    [
        ([[0.0, 0.0]], [IDENTITY], {}, RuntimeError,
         "^Each existing fractional position must be a length-3 sequence$"),
        ([3], [IDENTITY], {}, TypeError, "^Object of type 'int' is not an instance of 'sequence'$"),
        ([["a", 0, 0]], [IDENTITY], {}, RuntimeError, "^Unable to cast Python instance of type "),
        # four rows fail before the options are read
        ([], [IDENTITY + [[0, 0, 0, 1]]], {"n_random_seeds": "x"}, RuntimeError,
         "^Each WYC operation must have exactly 3 rows$"),
        ([], [[[1, 0, 0], [0, 1, 0], [0, 0, 1]]], {}, RuntimeError,
         "^Each WYC operation row must have exactly 4 columns$"),
        ([], [[[1, 0, 0, 0], 5, [0, 0, 1, 0]]], {}, TypeError,
         "^Object of type 'int' is not an instance of 'sequence'$"),
        ([], [IDENTITY], {"abc_weights": [1, 2]}, RuntimeError, "^Expected length-3 sequence$"),
        ([], [IDENTITY], {"random_seed": -1}, RuntimeError,
         "^Unable to cast Python instance of type "),
        ([], [IDENTITY], {"n_random_seeds": 2.0}, RuntimeError,
         "^Unable to cast Python instance of type "),
    ],
)
def test_add_ions_input_failures(existing, operations, options, error, match):
    with pytest.raises(error, match=match):
        _orvpy.compute_add_ions(cubic(4.0), existing, operations, 1, options)


def test_add_ions_accepts_tuples_inside_lists_only():
    r = _orvpy.compute_add_ions(cubic(4.0), [(0, 0, 0)], [tuple(map(tuple, IDENTITY))], 1,
                                {"n_random_seeds": 2, "abc_weights": (1, 1, 1)})
    assert len(r["added_sites"]) == 1
    with pytest.raises(TypeError, match="incompatible function arguments"):
        _orvpy.compute_add_ions(cubic(4.0), ((0, 0, 0),), [IDENTITY], 1)
