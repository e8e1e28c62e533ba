"""The add-sites Monte Carlo file reader's function, its spec dict and run_add_sites_monte_carlo."""

import copy
import math
import pathlib
import subprocess
import sys

import _orvpy
import pytest

from builders import A, ANIONS, CATIONS, COULOMB, MADELUNG_ROCK_SALT, cubic, delete, edit

SPEC_KEYS = [
    "present", "n_add_kind", "add_meshes", "min_distance_between_added_sites", "n_monte_carlo",
    "monte_carlo_monitor_index", "added_kinds",
]
RESULT_KEYS = [
    "success", "best_structure", "best_energy", "accepted_trials", "attempted_trials", "log",
]

# Four Cl- fill the octahedral holes of an fcc Na+ cell: each hole is the only mesh point of a
# half-cell mesh with a Na+ at a/2, and the holes are a/sqrt(2) apart.
MC_FILE = """# rock salt from its cation half
NAddKind = 1
AddMeshes 0.5 0.5 0.5
MinDistanceBetweenAddedSites 3.9
NMonteCarlo -2
MonteCarloMonitorIndex 1
Cl 4 {q} Na 0 2.8 2.9
"""


def sodium_cell(charge=1.0):
    sites = [{"kind": "Na", "x": x, "y": y, "z": z, "oxidation": charge} for x, y, z in CATIONS]
    return {"title": "Na fcc", "lattice": cubic(A), "sites": sites,
            "fractional_coordinates": True}


def chlorine_spec(charge=-1.0):
    return {
        "add_meshes": [0.5, 0.5, 0.5],
        "min_distance_between_added_sites": 3.9,
        "n_monte_carlo": -2,
        "monte_carlo_monitor_index": 1,
        "added_kinds": [{
            "kind": "Cl", "n_added": 4, "oxidation": charge,
            "neighbor_kinds": [{"kind": "Na", "doxidation": 0.0, "dist_min": 2.8,
                                "dist_max": 2.9}],
        }],
    }


def rock_salt_energy(scale):
    """Four ion pairs at r0 = a/2 (Madelung); charges scaled by s scale the energy by s^2."""
    return -4 * MADELUNG_ROCK_SALT * COULOMB * scale**2 / (A / 2)


# The default image-range factor 1 leaves this small cell's sum unsettled; 4 is well past it.
SETTLED = {"rg_find_factor": 4}


@pytest.mark.parametrize("scale", [1.0, 2.0])
def test_fills_the_holes_of_rock_salt(scale):
    result = _orvpy.run_add_sites_monte_carlo(sodium_cell(scale), chlorine_spec(-scale), SETTLED)
    assert list(result) == RESULT_KEYS
    assert result["success"] is True
    assert result["best_energy"] == pytest.approx(rock_salt_energy(scale), rel=1e-6)
    assert (result["accepted_trials"], result["attempted_trials"]) == (2, 2)
    best = result["best_structure"]
    assert best["title"] == "Na fcc" and best["lattice"] == cubic(A)
    holes = sorted((s["x"], s["y"], s["z"]) for s in best["sites"][4:])
    assert holes == sorted(ANIONS)
    assert [s["kind"] for s in best["sites"]] == ["Na"] * 4 + ["Cl"] * 4
    energy = f"{result['best_energy']:g}"
    assert result["log"] == [f"trial={t} accepted={t} best_energy={energy}" for t in (1, 2)]


def test_file_spec_dict_shape_and_use(tmp_path):
    path = tmp_path / "mc.txt"
    path.write_text(MC_FILE.format(q=-1))
    spec = _orvpy.parse_add_sites_monte_carlo_spec(str(path))
    assert list(spec) == SPEC_KEYS
    assert spec["present"] is True and spec["n_add_kind"] == 1
    expected = chlorine_spec()
    for key in SPEC_KEYS[2:]:
        assert spec[key] == expected[key], key
    # The two keys the file adds are ignored.
    assert _orvpy.run_add_sites_monte_carlo(sodium_cell(), spec) == \
        _orvpy.run_add_sites_monte_carlo(sodium_cell(), expected)


def test_file_without_naddkind_line(tmp_path):
    path = tmp_path / "mc.txt"
    path.write_text("AddMeshes 0.5 0.5 0.5\nNMonteCarlo 3\n")
    assert _orvpy.parse_add_sites_monte_carlo_spec(str(path).encode()) == {
        "present": False, "n_add_kind": 0, "add_meshes": [0.0, 0.0, 0.0],
        "min_distance_between_added_sites": 0.0, "n_monte_carlo": 0,
        "monte_carlo_monitor_index": 0, "added_kinds": [],
    }


def test_parse_is_positional_only(tmp_path):
    path = tmp_path / "mc.txt"
    path.write_text(MC_FILE.format(q=-1))
    with pytest.raises(TypeError):
        _orvpy.parse_add_sites_monte_carlo_spec(path=str(path))


@pytest.mark.parametrize(
    "text, error, match",
    [(MC_FILE.format(q="minus"), ValueError, None),
     (MC_FILE.replace("NMonteCarlo -2", "NMonteCarlo 99999999999").format(q=-1), IndexError,
      None),
     (MC_FILE.replace("AddMeshes 0.5 0.5 0.5", "AddMeshes 0.5").format(q=-1), RuntimeError,
      "^Malformed AddMeshes line in "),
     (MC_FILE.replace("Cl 4 {q} Na 0 2.8 2.9", "Cl 4 -1 Na 0"), RuntimeError,
      "^Malformed NEIGHBORKIND payload in ")],
)
def test_file_errors(tmp_path, text, error, match):
    path = tmp_path / "mc.txt"
    path.write_text(text)
    with pytest.raises(error, match=match) as caught:
        _orvpy.parse_add_sites_monte_carlo_spec(str(path))
    if match:
        assert str(caught.value).endswith("in " + str(path))


def test_unopenable_file(tmp_path):
    missing = str(tmp_path / "absent.txt")
    with pytest.raises(RuntimeError) as caught:
        _orvpy.parse_add_sites_monte_carlo_spec(missing)
    assert str(caught.value) == "Could not open solver text file: " + missing


@pytest.mark.parametrize(
    "change, error, match",
    [(delete(["add_meshes"]), KeyError, "add_meshes"),
     (delete(["added_kinds"]), KeyError, "added_kinds"),
     (delete(["added_kinds", 0, "neighbor_kinds"]), KeyError, "neighbor_kinds"),
     (delete(["min_distance_between_added_sites"]), RuntimeError,
      "^Missing required key: min_distance_between_added_sites$"),
     (delete(["n_monte_carlo"]), RuntimeError, "^Missing required key: n_monte_carlo$"),
     (delete(["monte_carlo_monitor_index"]), RuntimeError,
      "^Missing required key: monte_carlo_monitor_index$"),
     (delete(["added_kinds", 0, "kind"]), RuntimeError, "^Missing required key: kind$"),
     (delete(["added_kinds", 0, "n_added"]), RuntimeError, "^Missing required key: n_added$"),
     (delete(["added_kinds", 0, "oxidation"]), RuntimeError,
      "^Missing required key: oxidation$"),
     (delete(["added_kinds", 0, "neighbor_kinds", 0, "kind"]), RuntimeError,
      "^Missing required key: kind$"),
     (delete(["added_kinds", 0, "neighbor_kinds", 0, "doxidation"]), RuntimeError,
      "^Missing required key: doxidation$"),
     (delete(["added_kinds", 0, "neighbor_kinds", 0, "dist_min"]), RuntimeError,
      "^Missing required key: dist_min$"),
     (delete(["added_kinds", 0, "neighbor_kinds", 0, "dist_max"]), RuntimeError,
      "^Missing required key: dist_max$"),
     (edit(["add_meshes"], [0.5, 0.5]), RuntimeError, "^Expected length-3 sequence$"),
     (edit(["add_meshes"], 0.5), TypeError, "is not an instance of 'sequence'"),
     (edit(["n_monte_carlo"], 2.0), RuntimeError, "^Unable to cast Python instance of type"),
     (edit(["added_kinds"], [3]), TypeError, None),
     (edit(["add_meshes"], [0.0, 0.5, 0.5]), RuntimeError,
      r"^AddMeshes values must be in \(0, 1\]$")],
)
def test_spec_errors(change, error, match):
    with pytest.raises(error, match=match):
        _orvpy.run_add_sites_monte_carlo(sodium_cell(), change(chlorine_spec()))


def test_structure_is_read_first():
    structure = sodium_cell()
    del structure["title"]
    with pytest.raises(RuntimeError, match="^Missing required key: title$"):
        _orvpy.run_add_sites_monte_carlo(structure, {})


@pytest.mark.parametrize(
    "reshape",
    [lambda s: s | {"added_kinds": tuple(s["added_kinds"])},
     lambda s: s | {"added_kinds": [list(k.items()) for k in s["added_kinds"]]},
     lambda s: s | {"added_kinds": [k | {"neighbor_kinds": tuple(k["neighbor_kinds"])}
                                    for k in s["added_kinds"]]},
     lambda s: s | {"add_meshes": (0.5, 0.5, 0.5), "present": "ignored"}],
    ids=["tuple_of_kinds", "kinds_as_pairs", "tuple_of_rules", "tuple_meshes_extra_key"],
)
def test_any_sequence_of_mappings(reshape):
    plain = _orvpy.run_add_sites_monte_carlo(sodium_cell(), chlorine_spec())
    assert _orvpy.run_add_sites_monte_carlo(sodium_cell(), reshape(chlorine_spec())) == plain


def test_options_omitted_are_the_defaults():
    defaults = {"random_seed": 0, "rg_find_factor": 1, "chop_level": 8.0}
    assert _orvpy.run_add_sites_monte_carlo(sodium_cell(), chlorine_spec()) == \
        _orvpy.run_add_sites_monte_carlo(structure=sodium_cell(), spec=chlorine_spec(),
                                         options=defaults)


@pytest.mark.parametrize(
    "options, error",
    [({"random_seed": -1}, RuntimeError), ({"random_seed": 2**32}, RuntimeError),
     ({"random_seed": 1.0}, RuntimeError), ({"rg_find_factor": 2**31}, RuntimeError),
     ({"chop_level": "8"}, RuntimeError), (SETTLED | {"random_seed": 2**32 - 1}, None),
     (SETTLED | {"chop_level": 10, "unknown": "ignored"}, None)],
)
def test_options(options, error):
    if error is None:
        result = _orvpy.run_add_sites_monte_carlo(sodium_cell(), chlorine_spec(), options)
        assert result["best_energy"] == pytest.approx(rock_salt_energy(1.0), rel=1e-6)
    else:
        with pytest.raises(error, match="^Unable to cast Python instance of type"):
            _orvpy.run_add_sites_monte_carlo(sodium_cell(), chlorine_spec(), options)


@pytest.mark.parametrize(
    "change",
    [edit(["added_kinds"], []), edit(["added_kinds"], ()), edit(["n_monte_carlo"], 0)],
    ids=["empty_list", "empty_tuple", "no_trials"],
)
def test_nothing_to_place_returns_the_input(change):
    structure = sodium_cell()
    spec = change(chlorine_spec())
    spec["add_meshes"] = [0.0, 2.0, -1.0]  # not looked at
    result = _orvpy.run_add_sites_monte_carlo(structure, spec)
    assert result == {"success": True, "best_structure": structure, "best_energy": 0.0,
                      "accepted_trials": 0, "attempted_trials": 0, "log": []}


def test_infeasible_spec_returns_the_input():
    structure = sodium_cell()
    spec = edit(["added_kinds", 0, "neighbor_kinds", 0, "dist_max"], 2.5)(chlorine_spec())
    before = copy.deepcopy(spec)
    result = _orvpy.run_add_sites_monte_carlo(structure, spec)
    assert result == {"success": False, "best_structure": structure, "best_energy": 1e18,
                      "accepted_trials": 0, "attempted_trials": 2,
                      "log": ["no_feasible_added_site_configuration"]}
    assert spec == before and structure == sodium_cell()


def test_bundled_example_runs():
    script = pathlib.Path(__file__).resolve().parents[2] / "examples" / "run_add_sites.py"
    out = subprocess.run([sys.executable, str(script)], capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0] == "success:               True"
    energy = float(lines[1].split(":")[1])
    assert math.isfinite(energy) and energy < 0
    assert any(line.startswith("  trial=") for line in lines)
    # Each F- takes its own Na+ to 2+: two new sites and two changed ones.
    changed = lines[lines.index("new and changed sites:") + 1:]
    assert sorted(line.split()[0] + line.split()[-1] for line in changed) == \
        ["F-1", "F-1", "Na+2", "Na+2"]
