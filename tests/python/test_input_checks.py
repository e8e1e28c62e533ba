"""Input the module refuses: a number that is not finite, or a size whose work or memory is absurd.

Each case changes one value of a valid input and states the whole message. The sizes that ended
in bad_alloc run in a child process under a 4 GiB address-space limit, with a timeout.
"""

import json
import math
import os
import re
import resource
import subprocess
import sys
import textwrap

import _orvpy
import pytest

from builders import atom, cubic, edit, ready_model, recipe

NAN, INF = math.nan, math.inf
IDENTITY = [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0]]


def model():
    """A CsCl-like cell doubled along a, one Na -> K recipe (four supercell sites)."""
    return ready_model(
        cubic(4.0),
        [atom("Na", 1.0, (0.0, 0.0, 0.0)), atom("Cl", -1.0, (0.5, 0.5, 0.5))],
        [2, 1, 1],
        [recipe("Na", 1.0, 2, [("K", 1.0, 1)])],
        rg_find_factor=3,
        chop_level=8.0,
        output_prefix="NaCl",
    )


def sites(oxidation_of_first=1.0):
    """The four supercell sites as starting sites of a swap."""
    return [{"kind": k, "x": x, "y": 0.0, "z": 0.0, "oxidation": q}
            for k, x, q in [("Na", 0.0, oxidation_of_first), ("Cl", 0.25, -1.0),
                            ("Na", 0.5, 1.0), ("Cl", 0.75, -1.0)]]


def job():
    """Two sites towards four, Li to (Li, Na), without Ewald sums."""
    return {
        "structure": {"title": "LiO", "lattice": cubic(4.0),
                      "sites": [{"kind": "Li", "x": 0.0, "y": 0.0, "z": 0.0},
                                {"kind": "O", "x": 0.5, "y": 0.5, "z": 0.5}]},
        "composition": {"entries": [{"kind": "Li", "count": 1}, {"kind": "Na", "count": 1},
                                    {"kind": "O", "count": 2}],
                        "n_target_sites": 4},
        "charges": {"values": [{"kind": "Li", "oxidation": 1.0}, {"kind": "Na", "oxidation": 1.0},
                               {"kind": "O", "oxidation": -2.0}]},
        "recipes": [{"from": "Li", "to": ["Li", "Na"]}],
        "options": {"skip_ewald_evaluation": True},
    }


def solve(ready, **options):
    return _orvpy.solve({"ready": ready, "options": options})


READY_CASES = [
    ("atom position", solve, edit(["atoms", 0, "x"], NAN), "atom 0 (Na) has a non-finite x: nan"),
    ("lattice", solve, edit(["lattice", "b", 2], INF),
     "lattice vector b has a non-finite component: inf"),
    ("chop level", solve, edit(["chop_level"], NAN), "chop_level has a non-finite value: nan"),
    ("recipe charge", solve, edit(["recipes", 0, "oxidation"], -INF),
     "recipe 0 (Na) has a non-finite oxidation: -inf"),
    ("row charge", solve, edit(["recipes", 0, "modifications", 0, "oxidation"], NAN),
     "recipe 0 modification 0 (K) has a non-finite oxidation: nan"),
    # Every function that reads a ready dict refuses it, whether it prices it or not.
    ("poscar writer", _orvpy.write_poscar_text, edit(["atoms", 1, "oxidation"], INF),
     "atom 1 (Cl) has a non-finite oxidation: inf"),
    ("ready-file writer", _orvpy.write_ready_file_text, edit(["atoms", 1, "z"], NAN),
     "atom 1 (Cl) has a non-finite z: nan"),
    ("search space", _orvpy.analyze_search_space, edit(["lattice", "a", 0], NAN),
     "lattice vector a has a non-finite component: nan"),
    ("swap probe", lambda r: _orvpy.probe_swap_real_delta(r, 0, 1), edit(["atoms", 0, "y"], INF),
     "atom 0 (Na) has a non-finite y: inf"),
    ("swap loop", lambda r: _orvpy.compute_swap_loop(r), edit(["lattice", "c", 1], -INF),
     "lattice vector c has a non-finite component: -inf"),
]


@pytest.mark.parametrize("call, change, message", [c[1:] for c in READY_CASES],
                         ids=[c[0] for c in READY_CASES])
def test_ready_dict_with_a_non_finite_number(call, change, message):
    with pytest.raises(RuntimeError, match=f"^{re.escape(message)}$"):
        call(change(model()))


OPTION_CASES = [
    ("solve starting site", lambda: solve(model(), swap_loop_starting_sites=sites(NAN)),
     "swap_loop_starting_sites entry 0 (Na) has a non-finite oxidation: nan"),
    ("run starting site",
     lambda: _orvpy.run({"guide": job(), "solve": {"swap_loop_starting_sites": sites(INF)}}),
     "swap_loop_starting_sites entry 0 (Na) has a non-finite oxidation: inf"),
    ("swap loop chop level", lambda: _orvpy.compute_swap_loop(model(), {"chop_level": INF}),
     "chop_level has a non-finite value: inf"),
    ("swap loop starting site",
     lambda: _orvpy.compute_swap_loop(model(), {"starting_sites": sites(-INF)}),
     "starting_sites entry 0 (Na) has a non-finite oxidation: -inf"),
    ("probe chop level", lambda: _orvpy.probe_swap_real_delta(model(), 0, 1, chop_level=NAN),
     "chop_level has a non-finite value: nan"),
    ("site update chop level",
     lambda: _orvpy.probe_site_update_delta(model(), [0], [2.0], chop_level=INF),
     "chop_level has a non-finite value: inf"),
]


@pytest.mark.parametrize("call, message", [c[1:] for c in OPTION_CASES],
                         ids=[c[0] for c in OPTION_CASES])
def test_option_with_a_non_finite_number(call, message):
    with pytest.raises(RuntimeError, match=f"^{re.escape(message)}$"):
        call()


GUIDE_CASES = [
    ("lattice", edit(["structure", "lattice", "a", 1], NAN),
     "lattice vector a has a non-finite component: nan"),
    ("site position", edit(["structure", "sites", 1, "y"], INF),
     "site 1 (O) has a non-finite y: inf"),
    # The structure dict refuses every number it reads, a charge the guide ignores included.
    ("site charge", edit(["structure", "sites", 0, "oxidation"], NAN),
     "site 0 (Li) has a non-finite oxidation: nan"),
    ("charge", edit(["charges", "values", 2, "oxidation"], -INF),
     "charges entry 2 (O) has a non-finite oxidation: -inf"),
    ("shell width", edit(["options", "shell_width"], NAN),
     "shell_width has a non-finite value: nan"),
    ("identity length", edit(["options", "wyc_identity_length"], INF),
     "wyc_identity_length has a non-finite value: inf"),
    ("weights", edit(["options", "abc_weights"], [2.0, NAN, 1.0]),
     "abc_weights has a non-finite component: nan"),
    ("chop level", edit(["options", "chop_level"], INF), "chop_level has a non-finite value: inf"),
    ("wyc operation",
     edit(["symmetry"], {"wyc_operations": [IDENTITY, [IDENTITY[0], [0, 1, 0, NAN], IDENTITY[2]]]}),
     "wyc_operations entry 1 has a non-finite matrix entry: nan"),
]


@pytest.mark.parametrize("call", [_orvpy.guide, lambda g: _orvpy.run({"guide": g})],
                         ids=["guide", "run"])
@pytest.mark.parametrize("change, message", [c[1:] for c in GUIDE_CASES],
                         ids=[c[0] for c in GUIDE_CASES])
def test_guide_input_with_a_non_finite_number(call, change, message):
    with pytest.raises(RuntimeError, match=f"^{re.escape(message)}$"):
        call(change(job()))


def test_a_documented_failure_of_the_read_order_comes_first():
    # The structure is checked once it is read whole: a site without "x" is found first.
    bad = edit(["structure", "lattice", "a", 0], NAN)(job())
    del bad["structure"]["sites"][1]["x"]
    with pytest.raises(RuntimeError, match="^Missing required key: x$"):
        _orvpy.guide(bad)


STEP_CASES = [
    ("allocation ion",
     lambda: _orvpy.compute_recipe_allocation([{"kind": "Li", "n": 1, "oxidation": NAN}], [], 1,
                                              False, [], {"values": []}),
     "primitive_cellions entry 0 (Li) has a non-finite oxidation: nan"),
    ("allocation charge",
     lambda: _orvpy.compute_recipe_allocation([], [], 1, False, [],
                                              {"values": [{"kind": "Li", "oxidation": INF}]}),
     "charges entry 0 (Li) has a non-finite oxidation: inf"),
    ("add ions lattice",
     lambda: _orvpy.compute_add_ions({"a": [4, 0, 0], "b": [0, INF, 0], "c": [0, 0, 4]}, [],
                                     [IDENTITY], 1),
     "lattice vector b has a non-finite component: inf"),
    ("add ions position",
     lambda: _orvpy.compute_add_ions(cubic(4.0), [[0, 0, 0], [0, 0, NAN]], [IDENTITY], 1),
     "existing_fractional entry 1 has a non-finite component: nan"),
    ("add ions weights",
     lambda: _orvpy.compute_add_ions(cubic(4.0), [], [IDENTITY], 1,
                                     {"abc_weights": [INF, 2, 1]}),
     "abc_weights has a non-finite component: inf"),
]


@pytest.mark.parametrize("call, message", [c[1:] for c in STEP_CASES],
                         ids=[c[0] for c in STEP_CASES])
def test_guide_step_with_a_non_finite_number(call, message):
    with pytest.raises(RuntimeError, match=f"^{re.escape(message)}$"):
        call()


def swap_options(**extra):
    options = {"number_starts": 1,
               "site_groups": [{"name": "cations", "source_kind": "Na", "allowed": ["Na", "K"]}],
               "element_charges": [{"kind": "Na", "oxidation": 1.0},
                                   {"kind": "K", "oxidation": 1.0}]}
    options.update(extra)
    return options


def cell():
    return {"title": "NaCl", "lattice": cubic(4.0), "fractional_coordinates": True,
            "sites": [{"kind": "Na", "x": 0.0, "y": 0.0, "z": 0.0, "oxidation": 1.0},
                      {"kind": "Cl", "x": 0.5, "y": 0.5, "z": 0.5, "oxidation": -1.0}]}


def spec():
    """One F- on eight mesh points, 1.5 to 2.5 angstrom from Na."""
    return {"add_meshes": [0.5, 0.5, 0.5], "min_distance_between_added_sites": 0.0,
            "n_monte_carlo": 1, "monte_carlo_monitor_index": 0,
            "added_kinds": [{"kind": "F", "n_added": 1, "oxidation": -1.0,
                             "neighbor_kinds": [{"kind": "Na", "doxidation": 0.0,
                                                 "dist_min": 1.5, "dist_max": 2.5}]}]}


SEARCH_CASES = [
    ("swap budget", lambda: _orvpy.compute_generalized_swap_loop(
        model(), swap_options(time_budget_sec=NAN)), "time_budget_sec has a non-finite value: nan"),
    ("swap tolerance", lambda: _orvpy.compute_generalized_swap_loop(
        model(), swap_options(improvement_tol=-INF)),
     "improvement_tol has a non-finite value: -inf"),
    ("swap charge", lambda: _orvpy.compute_generalized_swap_loop(
        model(), swap_options(site_charges=[{"kind": "K", "site_group": "cations",
                                             "oxidation": INF}])),
     "site_charges entry 0 (K) has a non-finite oxidation: inf"),
    ("swap model", lambda: _orvpy.compute_generalized_swap_loop(
        edit(["atoms", 1, "oxidation"], NAN)(model()), swap_options()),
     "atom 1 (Cl) has a non-finite oxidation: nan"),
    ("monte carlo structure", lambda: _orvpy.run_add_sites_monte_carlo(
        edit(["sites", 1, "x"], INF)(cell()), spec()), "site 1 (Cl) has a non-finite x: inf"),
    ("monte carlo charge", lambda: _orvpy.run_add_sites_monte_carlo(
        cell(), edit(["added_kinds", 0, "oxidation"], NAN)(spec())),
     "added_kinds entry 0 (F) has a non-finite oxidation: nan"),
    ("monte carlo rule", lambda: _orvpy.run_add_sites_monte_carlo(
        cell(), edit(["added_kinds", 0, "neighbor_kinds", 0, "dist_min"], -INF)(spec())),
     "added_kinds entry 0 (F) neighbor_kinds entry 0 (Na) has a non-finite dist_min: -inf"),
    ("monte carlo chop level", lambda: _orvpy.run_add_sites_monte_carlo(
        cell(), spec(), {"chop_level": NAN}), "chop_level has a non-finite value: nan"),
]


@pytest.mark.parametrize("call, message", [c[1:] for c in SEARCH_CASES],
                         ids=[c[0] for c in SEARCH_CASES])
def test_local_search_with_a_non_finite_number(call, message):
    with pytest.raises(RuntimeError, match=f"^{re.escape(message)}$"):
        call()


def test_the_supercell_expansion_still_takes_any_lattice():
    # Documented: a NaN length only steers the axis choice (c is never chosen).
    result = _orvpy.compute_supercell_expansion(
        {"a": [1, 0, 0], "b": [0, 1, 0], "c": [0, 0, NAN]}, 1, 4)
    assert result["expansion"] == [2, 2, 1]


def test_the_baselines_are_accepted():
    solve(model(), swap_loop_starting_sites=sites())
    _orvpy.run({"guide": job()})
    _orvpy.compute_swap_loop(model(), {"starting_sites": sites()})
    _orvpy.compute_add_ions(cubic(4.0), [[0, 0, 0]], [IDENTITY], 1, {"n_random_seeds": 2})
    _orvpy.compute_generalized_swap_loop(model(), swap_options())
    assert _orvpy.run_add_sites_monte_carlo(cell(), spec())["success"]


POSCAR = "t\n1\n4 0 0\n0 4 0\n0 0 4\nLi O\n1 1\nDirect\n0 0 0\n0.5 {y} 0.5\n"
GUIDER = ("Target Li 0.5 O 0.5\nNTargetSites 4\n{extra}"
          "====IonList====\nLi 1\nO -2\nSTOP\n"
          "====InputFilename_Prefix_SapceGroup_Recipe_List====\n"
          "POSCAR LiO 1 NRecipe=1 (Li -> Li Na)\nSTOP\n")


@pytest.mark.parametrize("extra, y, message", [
    ("ChopLevel nan\n", "0.5", "ChopLevel in {guider} has a non-finite value: nan"),
    ("ShellWidth inf\n", "0.5", "ShellWidth in {guider} has a non-finite value: inf"),
    ("", "nan", "POSCAR coordinate line 10 in {poscar} has a non-finite component: nan"),
], ids=["guider option", "guider option inf", "poscar coordinate"])
def test_files_with_a_non_finite_number(tmp_path, extra, y, message):
    (tmp_path / "POSCAR").write_text(POSCAR.format(y=y))
    guider = tmp_path / "guider.txt"
    guider.write_text(GUIDER.format(extra=extra))
    expected = message.format(guider=guider, poscar=tmp_path / "POSCAR")
    for read in (_orvpy.parse_guider_text_to_guide_input, _orvpy.parse_guider_text_to_run_input):
        with pytest.raises(RuntimeError, match=f"^{re.escape(expected)}$"):
            read(str(guider))


# ---------------------------------------------------------------------------------------------
# Sizes, each in a child process that may use at most 4 GiB of address space.

ADDRESS_SPACE = 4 << 30

CHILD = textwrap.dedent(
    """
    import json, resource, sys, time
    from math import inf, nan
    sys.path[:0] = {path!r}
    hard = resource.getrlimit(resource.RLIMIT_AS)[1]
    limit = {limit} if hard == resource.RLIM_INFINITY else min({limit}, hard)
    resource.setrlimit(resource.RLIMIT_AS, (limit, hard))
    import _orvpy
    start = time.monotonic()
    try:
        _orvpy.{function}(*{args!r})
        outcome = {{"error": None}}
    except Exception as e:
        outcome = {{"error": type(e).__name__, "message": str(e)}}
    outcome["seconds"] = time.monotonic() - start
    print(json.dumps(outcome))
    """
)


def in_child(function, *args):
    script = CHILD.format(path=sys.path, limit=ADDRESS_SPACE, function=function, args=args)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def memory_limit():
    """A quarter of the smaller of the machine's memory and the child's address space."""
    physical = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    hard = resource.getrlimit(resource.RLIMIT_AS)[1]
    space = ADDRESS_SPACE if hard == resource.RLIM_INFINITY else min(ADDRESS_SPACE, hard)
    return min(physical, space) // 4


# The model's factor 3 times the cell's saturated 2^31 - 1, so the cube's side is
# 2 * 6442450941 + 1 = 12884901883 and it would hold 2.14e30 vectors.
CUBE = ("the Ewald reciprocal cube at image-range factor 3 (6442450941 per axis; this cell takes "
        "2147483647 per factor) would need 2.14e+30 vectors, more than the limit of 2147483648 "
        "vectors")
# The cell takes one step per factor: (2 * 10^6 - 1)^3 cells.
WALK = ("the Ewald image walk at image-range factor 1000000 (1000000 per axis; this cell takes 1 "
        "per factor) would need 7999988000005999999 cells, more than the limit of 2147483648 cells")


@pytest.mark.address_space_limit
@pytest.mark.parametrize("length", [1e30, 1e308])
def test_a_huge_lattice_vector_fails_within_a_second(length):
    ready = edit(["lattice", "a"], [length, 0.0, 0.0])(model())
    outcome = in_child("solve", {"ready": ready})
    assert (outcome["error"], outcome["message"]) == ("RuntimeError", CUBE)
    assert outcome["seconds"] < 1.0


@pytest.mark.address_space_limit
def test_a_nan_coordinate_fails_instead_of_pricing_nan():
    outcome = in_child("solve", {"ready": edit(["atoms", 1, "x"], NAN)(model())})
    assert (outcome["error"], outcome["message"]) == (
        "RuntimeError", "atom 1 (Cl) has a non-finite x: nan")


@pytest.mark.address_space_limit
@pytest.mark.parametrize("function, args", [
    ("solve", ({"ready": edit(["rg_find_factor"], 10**6)(model())},)),
    ("guide", (edit(["options"], {"fixed_rg_find_factor": 10**6})(job()),)),
    ("compute_swap_loop", (model(), {"rg_find_factor": 10**6})),
], ids=["solve", "guide", "swap loop"])
def test_an_absurd_image_range_factor_says_what_the_walk_would_need(function, args):
    outcome = in_child(function, *args)
    assert (outcome["error"], outcome["message"]) == ("RuntimeError", WALK)
    assert outcome["seconds"] < 1.0


@pytest.mark.address_space_limit
@pytest.mark.parametrize("function, args, what", [
    ("solve", ({"ready": edit(["supercell_expansion"], [2000, 2000, 2000])(model())},),
     "the supercell expansion 2000 x 2000 x 2000 of 2 atoms (16000000000 sites)"),
    ("compute_swap_loop", (edit(["supercell_expansion"], [2000, 2000, 2000])(model()),),
     "the supercell expansion 2000 x 2000 x 2000 of 2 atoms (16000000000 sites)"),
    ("compute_supercell_expansion",
     ({"a": [4, 0, 0], "b": [0, 4, 0], "c": [0, 0, 0]}, 1, 2**31 - 1),
     "the supercell expansion log of 2147483649 lines (n_target_sites 2147483647)"),
    ("compute_add_ions", (cubic(4.0), [], [IDENTITY], 2**31 - 1),
     "compute_add_ions with n_to_add 2147483647"),
    ("solve", ({"ready": edit(["recipes", 0, "random_pickup"], 2**31 - 1)(model())},),
     "decoding an arrangement of the recipe for Na (2147483647 positions)"),
    ("decode_candidate_assignment",
     (recipe("Na", 1.0, 2**31 - 1, []), 1),
     "decoding an arrangement of the recipe for Na (2147483647 positions)"),
    ("decode_candidate_assignment_ld",
     (recipe("Na", 1.0, 2**31 - 1, []), 1.0),
     "decoding an arrangement of the recipe for Na (2147483647 positions)"),
], ids=["solve expansion", "swap loop expansion", "expansion log", "added ions",
        "solve pickup", "decode pickup", "decode pickup ld"])
def test_an_absurd_size_says_what_it_would_need_instead_of_bad_alloc(function, args, what):
    outcome = in_child(function, *args)
    assert outcome["error"] == "RuntimeError"
    pattern = (re.escape(what) + r" would need \d+ bytes, more than the limit of "
               + str(memory_limit()) + " bytes")
    assert re.fullmatch(pattern, outcome["message"]), outcome["message"]
    assert outcome["seconds"] < 1.0
