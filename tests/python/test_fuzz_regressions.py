"""Calls that once crashed, hung or failed oddly under the fuzzers, replayed in child processes.

Each kept input must now finish within a few seconds, either with a result or with one of the
documented exception kinds. The children all start together, so the table costs one timeout.
"""

import json
import pathlib
import subprocess
import sys
import tempfile
import time

import pytest

# The children run under the fuzzer's address-space limit (tests/fuzz/replay.py).
pytestmark = pytest.mark.address_space_limit

ROOT = pathlib.Path(__file__).resolve().parents[2]
KEPT = ROOT / "tests" / "data" / "fuzz_regressions"
REPLAY = ROOT / "tests" / "fuzz" / "replay.py"
TIMEOUT = 5  # seconds for a child; every kept call that is fixed answers in well under one
DOCUMENTED = {"RuntimeError", "KeyError", "TypeError", "ValueError", "UnicodeDecodeError",
              "IndexError", "OverflowError"}


def reads(reader, file, function):
    """A file under fuzz_regressions/<reader>/, given to the module function that reads it."""
    return (f"{reader}/{file}", {"function": function, "args": [str(KEPT / reader / file)]})


def kept_call(file):
    """A call the dict fuzzer wrote out, under fuzz_regressions/module/."""
    return (f"module/{file}", KEPT / "module" / file)


# The replay child runs under an RLIMIT_AS, which ASan's shadow memory cannot fit in.
pytestmark = pytest.mark.address_space_limit


# (kept input, the kind the call must end with: "ok", a documented exception kind, "raises"
# for any documented kind, or "working" for a call still at work when the replay gives up)
CASES = [
    (reads("guider_text", "long_kind_name.guider", "parse_guider_text_file"), "ok"),
    (reads("guider_text", "long_target_list.guider", "parse_guider_text_file"), "ok"),
    (reads("guider_text", "long_declared_count.guider", "parse_guider_text_file"), "ok"),
] + [
    (kept_call(file), "RuntimeError") for file in [
        "solve_lattice_component_1e4.repr",
        "compute_swap_loop_lattice_component_1e-300.repr",
        "guide_site_coordinate_inf.repr",
        "guide_charge_nan.repr",
        "solve_rg_find_factor_int32_max.repr",
        "solve_supercell_expansion_int32_max.repr",
        "guide_n_target_sites_int32_max.repr",
        "guide_composition_count_int32_min.repr",
        "compute_add_ions_n_to_add_int32_max.repr",
        "solve_random_pickup_int32_max.repr",
    ]
] + [
    # Trial counts at the int32 edge ask for hours of work, which is the caller's to ask for: the
    # call must still be at work (no crash, no early failure, no huge allocation) at the timeout.
    (kept_call(file), "working") for file in [
        "compute_add_ions_n_random_seeds_int32_max.repr",
        "compute_generalized_swap_loop_number_starts_int32_max.repr",
        "compute_generalized_swap_loop_random_shuffle_steps_int32_max.repr",
        "run_add_sites_monte_carlo_n_monte_carlo_int32_max.repr",
    ]
]


def case_of(entry):
    return entry.values if hasattr(entry, "values") else entry


def start(case, scratch):
    name, spec = case
    if isinstance(spec, pathlib.Path):
        path = spec
    else:
        path = pathlib.Path(scratch) / (name.replace("/", "_") + ".repr")
        path.write_text(repr(spec))
    return subprocess.Popen([sys.executable, str(REPLAY), str(path)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


@pytest.fixture(scope="module")
def outcomes():
    with tempfile.TemporaryDirectory() as scratch:
        children = {}
        for entry in CASES:
            case = case_of(entry)[0]
            children[case[0]] = start(case, scratch)
        results = {}
        deadline = time.monotonic() + TIMEOUT
        for name, child in children.items():
            try:
                out, err = child.communicate(timeout=max(0.0, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                child.kill()
                child.communicate()
                results[name] = {"outcome": "hang"}
                continue
            results[name] = (json.loads(out) if child.returncode == 0 and out else
                             {"outcome": f"crash (status {child.returncode})", "stderr": err})
        yield results


@pytest.mark.parametrize("case, expected", CASES, ids=[case_of(e)[0][0] for e in CASES])
def test_kept_input_ends_as_documented(outcomes, case, expected):
    result = outcomes[case[0]]
    if expected == "ok":
        assert result["outcome"] == "ok", result
    elif expected == "working":
        assert result["outcome"] == "hang", result
    else:
        assert result["outcome"] == "raised", result
        assert result["kind"] in DOCUMENTED, result
        if expected != "raises":
            assert result["kind"] == expected, result


def test_every_kept_call_has_a_case():
    """The reader inputs are listed by the C++ regression test; the module's calls here."""
    listed = {case_of(entry)[0][0] for entry in CASES}
    for path in (KEPT / "module").glob("*"):
        assert f"module/{path.name}" in listed, path
