"""The generalised swap loop through the module: seeded starts repeat across processes, and runs
split over start offsets add up to one run."""

import json
import subprocess
import sys

import _orvpy
import pytest

from builders import A, cubic, ready_model, recipe, rock_salt_atoms

# Runs the loop on the JSON request read from stdin and prints what the checks compare, every
# float as its exact hexadecimal form.
CHILD = """
import json, sys
import _orvpy
request = json.load(sys.stdin)
result = _orvpy.compute_generalized_swap_loop(request["ready"], request["options"])
hexed = lambda d: {k: v.hex() if isinstance(v, float) else v for k, v in d.items()}
print(json.dumps({"starts": [hexed(s) for s in result["starts"]],
                  "accepted": [hexed(m) for m in result["accepted"]]}))
"""


@pytest.fixture
def ready():
    """Rock salt doubled along a: two Mg2+ among the eight cations, two O2- among the anions."""
    recipes = [recipe("Na", 1.0, 1, [("Mg", 2.0, 2)]), recipe("Cl", -1.0, 1, [("O", -2.0, 2)])]
    return ready_model(cubic(A), rock_salt_atoms(), [2, 1, 1], recipes, rg_find_factor=1,
                       output_prefix="NaCl")


def options(**changes):
    base = {
        "number_starts": 6,
        "random_shuffle_steps": 24,
        "seed": 12345,
        "site_groups": [
            {"name": "cat", "source_kind": "Na", "allowed": ["Na", "Mg"]},
            {"name": "an", "source_kind": "Cl", "allowed": ["Cl", "O"]},
        ],
        "element_charges": [
            {"kind": "Na", "oxidation": 1.0}, {"kind": "Mg", "oxidation": 2.0},
            {"kind": "Cl", "oxidation": -1.0}, {"kind": "O", "oxidation": -2.0},
        ],
    }
    base.update(changes)
    return base


def hexed(record):
    return {k: v.hex() if isinstance(v, float) else v for k, v in record.items()}


def run_in_child(ready, opts):
    done = subprocess.run([sys.executable, "-c", CHILD], input=json.dumps(
        {"ready": ready, "options": opts}), capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.mark.parametrize("seed", [0, 12345, 2**32 - 1])
def test_a_seed_gives_the_same_starts_and_moves_in_separate_processes(ready, seed):
    opts = options(seed=seed)
    first = run_in_child(ready, opts)
    second = run_in_child(ready, opts)
    assert first == second
    assert first["accepted"], "the fixture must leave room to improve"
    here = _orvpy.compute_generalized_swap_loop(ready, opts)
    assert first == {"starts": [hexed(s) for s in here["starts"]],
                     "accepted": [hexed(m) for m in here["accepted"]]}


def shuffled_kinds(ready, seed, start):
    """The arrangement start `start` searches from: the only start, with no exchange after."""
    result = _orvpy.compute_generalized_swap_loop(ready, options(
        seed=seed, number_starts=start + 1, start_index_offset=start, max_steps_per_start=0))
    assert [s["start_index"] for s in result["starts"]] == [start]
    return [site["kind"] for site in result["best_structure"]["sites"]]


@pytest.mark.parametrize("seeds", [(0, 1), (12345, 54321)])
def test_different_seeds_shuffle_differently_but_leave_start_zero_alone(ready, seeds):
    canonical = shuffled_kinds(ready, seeds[0], 0)
    assert shuffled_kinds(ready, seeds[1], 0) == canonical
    kinds = {seed: [shuffled_kinds(ready, seed, start) for start in range(1, 5)]
             for seed in seeds}
    for arrangement in kinds[seeds[0]] + kinds[seeds[1]]:
        # Exchanges stay inside a sublattice: cations first in each cell of 8 sites.
        assert sorted(arrangement) == sorted(canonical)
        cations = arrangement[0:4] + arrangement[8:12]
        assert sorted(cations) == ["Mg"] * 2 + ["Na"] * 6
    assert any(k != canonical for k in kinds[seeds[0]]), "shuffles must move something"
    assert any(a != b for a, b in zip(kinds[seeds[0]], kinds[seeds[1]]))


@pytest.mark.parametrize("stride, number_starts", [(2, 6), (3, 7)])
def test_runs_over_offsets_with_a_common_stride_add_up_to_one_run(ready, stride,
                                                                  number_starts):
    whole = _orvpy.compute_generalized_swap_loop(ready, options(number_starts=number_starts))
    assert len(whole["starts"]) == number_starts
    starts, moves, best = [], [], []
    for offset in range(stride):
        part = _orvpy.compute_generalized_swap_loop(ready, options(
            number_starts=number_starts, start_index_offset=offset,
            start_index_stride=stride))
        assert [s["start_index"] for s in part["starts"]] == list(
            range(offset, number_starts, stride))
        starts += part["starts"]
        moves += part["accepted"]
        best.append(part["best_energy"])
    # Sorting is stable, so each start's moves keep their commit order.
    assert sorted(starts, key=lambda s: s["start_index"]) == whole["starts"]
    assert sorted(moves, key=lambda m: m["start_index"]) == whole["accepted"]
    assert min(best) == whole["best_energy"]
