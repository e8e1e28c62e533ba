"""Ctrl-C at real size: an interrupt inside one long window of `solve` or `run` of the bundled
example with four Mg on the Na sites and four O on the Cl sites (one window of 32 primary
candidates prices 32 x C(32, 4) = 1,150,720 arrangements, close to a minute), and at a random
moment of every other function whose call can last seconds, at 512 sites; then the interpreter's
exit while a daemon thread works inside such a call. The children import this file for the calls
they make."""

import os
import pathlib
import random
import subprocess
import sys
import textwrap

import pytest

import _orvpy
import builders
from interrupting import interrupt

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLE = ROOT / "examples" / "nacl_mg_o"
EXHAUSTIVE = {"enumeration_exhaust_all": True, "enumeration_save_memory": True}
LATENCY_S = 0.5

# --- every long function ----------------------------------------------------------------------

TWELVE = {"Na": 244, "Mg": 12, "Cl": 244, "O": 12}
FOUR = {"Na": 28, "Mg": 4, "Cl": 28, "O": 4}
SAVE_MEMORY = {"enumeration_save_memory": True}


def rock_salt(edge, n):
    """The conventional rock-salt cell edge x edge x edge, n Mg on Na and n O on Cl."""
    pool = 4 * edge**3
    return builders.ready_model(
        builders.cubic(builders.A), builders.rock_salt_atoms(), (edge, edge, edge),
        [builders.recipe("Na", 1.0, pool, [("Mg", 2.0, n)]),
         builders.recipe("Cl", -1.0, pool, [("O", -2.0, n)])],
        rg_find_factor=2, output_prefix=f"rock_salt_{2 * pool}")


def canonical_structure(ready):
    return _orvpy.compute_swap_loop(ready, {"max_swap": 1})["final_structure"]


def shuffled_sites(ready, seed=5):
    """The canonical arrangement with the kinds of each recipe's pool shuffled."""
    sites = [dict(site) for site in canonical_structure(ready)["sites"]]
    rng = random.Random(seed)
    for pool in (("Na", "Mg"), ("Cl", "O")):
        members = [i for i, site in enumerate(sites) if site["kind"] in pool]
        species = [(sites[i]["kind"], sites[i]["oxidation"]) for i in members]
        rng.shuffle(species)
        for i, (kind, oxidation) in zip(members, species):
            sites[i]["kind"], sites[i]["oxidation"] = kind, oxidation
    return sites


def guide_at_factor(guide, factor):
    return dict(guide, options=dict(guide["options"], fixed_rg_find_factor=factor))


def example_job(counts=None, n_target_sites=None):
    job = _orvpy.parse_guider_text_to_run_input(str(EXAMPLE / "guider.txt"))
    if counts is not None:
        for entry in job["guide"]["composition"]["entries"]:
            entry["count"] = counts[entry["kind"]]
        job["guide"]["composition"]["n_target_sites"] = n_target_sites
    return job


def lithium_spec(n_monte_carlo, window):
    """Li+ added next to a Na+, which it takes to 0, and a Cl-; `window` bounds both distances."""
    low, high = window
    return {"add_meshes": [0.05, 0.05, 0.05], "min_distance_between_added_sites": 3.0,
            "n_monte_carlo": n_monte_carlo, "monte_carlo_monitor_index": 1,
            "added_kinds": [{"kind": "Li", "n_added": 4, "oxidation": 1.0, "neighbor_kinds": [
                {"kind": "Na", "doxidation": -1.0, "dist_min": low, "dist_max": high},
                {"kind": "Cl", "doxidation": 0.5, "dist_min": low, "dist_max": high}]}]}


def swap_groups(number_starts):
    return {"number_starts": number_starts, "site_groups": [
        {"name": "cations", "source_kind": "Na", "allowed": ["Na", "Mg"]},
        {"name": "anions", "source_kind": "Cl", "allowed": ["Cl", "O"]}]}


def rock_salt_512_positions():
    """Fractional positions of the 512 sites in the cell of edge 4a."""
    return [[(x + i) / 4, (y + j) / 4, (z + k) / 4]
            for x, y, z in builders.CATIONS + builders.ANIONS
            for i in range(4) for j in range(4) for k in range(4)]


IDENTITY = [[[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0]]]
FLAT = {"a": [builders.A, 0.0, 0.0], "b": [0.0, builders.A, 0.0], "c": [0.0, 0.0, 0.0]}

# Each case: (function, arguments of a call of many seconds) and a short call of the same
# function whose result the child prints after the interrupt. Built in the child, which imports
# this file.
LONG_CALLS = {
    # 64 + 64 from a shuffled start: some forty rounds, about 4 s.
    "compute_swap_loop": lambda: ("compute_swap_loop", [rock_salt(4, 64), {
        "starting_sites": shuffled_sites(rock_salt(4, 64)), "max_swap": 0,
        "rg_find_factor": 2}]),
    # Its starts and steps are the loop's check points: short at 64 sites.
    "compute_generalized_swap_loop": lambda: (
        "compute_generalized_swap_loop", [rock_salt(2, 4), swap_groups(100000)]),
    # All 256 cations one group: a start's pair scans and rows, asked every few pairs.
    "compute_generalized_swap_loop/512": lambda: (
        "compute_generalized_swap_loop", [rock_salt(4, 12), {
            "number_starts": 1000, "site_groups": [
                {"name": "cations", "source_kind": "Na", "allowed": ["Na", "Mg"]}],
            "element_charges": [{"kind": "Na", "oxidation": 1.0},
                                {"kind": "Mg", "oxidation": 2.0}]}]),
    # A window no mesh point meets: every trial walks the 8000 points a thousand times.
    "run_add_sites_monte_carlo/placements": lambda: (
        "run_add_sites_monte_carlo",
        [canonical_structure(rock_salt(4, 12)), lithium_spec(1000, (2.3, 2.6)), {}]),
    # Every trial succeeds and is priced by a full Ewald sum.
    "run_add_sites_monte_carlo/pricing": lambda: (
        "run_add_sites_monte_carlo",
        [canonical_structure(rock_salt(4, 12)), lithium_spec(100000, (1.0, 3.0)), {}]),
    # One Ewald sum at factor 40 takes several seconds.
    "guide": lambda: ("guide", [guide_at_factor(example_job(TWELVE, 512)["guide"], 40)]),
    # A zero vector grows alone, one log line a step.
    "compute_supercell_expansion": lambda: ("compute_supercell_expansion", [FLAT, 1, 10**7]),
    # 2000 trials of 12 points, each priced against 524 positions: about 25 s.
    "compute_add_ions": lambda: ("compute_add_ions", [
        builders.cubic(4 * builders.A), rock_salt_512_positions(), IDENTITY, 12, {}]),
    "solve": lambda: ("solve", [{"ready": rock_salt(4, 12), "options": EXHAUSTIVE}]),
    "run": lambda: ("run", [dict(example_job(TWELVE, 512), solve=EXHAUSTIVE)]),
    # At factor 30 one cache build or full Ewald sum takes seconds: the loops' own builds and
    # closing sums, the solve's reference and cache.
    "compute_swap_loop/factor_30": lambda: (
        "compute_swap_loop", [rock_salt(4, 12), {"rg_find_factor": 30}]),
    "compute_generalized_swap_loop/factor_30": lambda: (
        "compute_generalized_swap_loop", [rock_salt(4, 12), dict(swap_groups(3),
                                                                  rg_find_factor=30)]),
    "solve/factor_30": lambda: (
        "solve", [{"ready": dict(rock_salt(4, 12), rg_find_factor=30), "options": SAVE_MEMORY}]),
}

# `solve` and `run` of the example job at 4 + 4, interrupted well inside their first window:
# 32 primary candidates, each with C(32, 4) arrangements of the other recipe.
WINDOW_CALLS = {
    "solve/window": lambda: ("solve", [
        {"ready": _orvpy.guide(example_job(FOUR, 64)["guide"])["ready"], "options": EXHAUSTIVE}]),
    "run/window": lambda: ("run", [dict(example_job(FOUR, 64), solve=EXHAUSTIVE)]),
}

CALLS = {**LONG_CALLS, **WINDOW_CALLS}

SHORT_CALLS = {
    "compute_swap_loop": lambda: ("compute_swap_loop", [rock_salt(2, 4), {}]),
    "compute_generalized_swap_loop": lambda: (
        "compute_generalized_swap_loop", [rock_salt(2, 4), swap_groups(3)]),
    "run_add_sites_monte_carlo": lambda: (
        "run_add_sites_monte_carlo",
        [canonical_structure(rock_salt(2, 2)), lithium_spec(3, (1.0, 3.0)), {}]),
    "guide": lambda: ("guide", [example_job()["guide"]]),
    "compute_supercell_expansion": lambda: (
        "compute_supercell_expansion", [builders.cubic(builders.A), 8, 512]),
    "compute_add_ions": lambda: ("compute_add_ions", [
        builders.cubic(builders.A), [[0.0, 0.0, 0.0], [0.5, 0.5, 0.5]], IDENTITY, 2,
        {"n_random_seeds": 20}]),
    "solve": lambda: ("solve", [{"ready": rock_salt(2, 2), "options": SAVE_MEMORY}]),
    "run": lambda: ("run", [dict(example_job(), solve=SAVE_MEMORY)]),
}


# The interrupt comes at a random moment up to this far into the call: an expansion grows its log
# a line a step, millions of them, and must still answer at once.
LATEST_SIGNAL_S = {"compute_supercell_expansion": 3.0}


def short_call_of(case):
    return SHORT_CALLS[case.split("/")[0]]


def comparable(result):
    """The result without the one entry that differs from call to call, a time measured."""
    if isinstance(result, dict):
        return {key: comparable(value) for key, value in result.items()
                if key != "total_cpu_time"}
    if isinstance(result, list):
        return [comparable(value) for value in result]
    return result


# The child reports the time it saw KeyboardInterrupt, whether the arguments of the interrupted
# call are as they were, and then the result of the short call of the same function.
CASE_CHILD = textwrap.dedent(
    """
    import copy, signal, sys, threading, time
    # A parent started in the background may have left SIGINT ignored for its children.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    sys.path[:0] = {path!r}
    import _orvpy
    import test_interrupts as cases
    def spin():
        while True:
            pass
    function, arguments = cases.CALLS[{case!r}]()
    before = copy.deepcopy(arguments)
    if {busy!r}:
        threading.Thread(target=spin, daemon=True).start()
    print("started", flush=True)
    try:
        getattr(_orvpy, function)(*arguments)
        print("returned", flush=True)
    except KeyboardInterrupt:
        print("interrupted", repr(time.monotonic()), flush=True)
    print("unchanged" if arguments == before else "changed", flush=True)
    function, arguments = cases.short_call_of({case!r})()
    print(repr(cases.comparable(getattr(_orvpy, function)(*arguments))), flush=True)
    """
)

FRESH_CHILD = textwrap.dedent(
    """
    import sys
    sys.path[:0] = {path!r}
    import _orvpy
    import test_interrupts as cases
    for case in {cases!r}:
        function, arguments = cases.SHORT_CALLS[case]()
        print(repr(cases.comparable(getattr(_orvpy, function)(*arguments))))
    """
)


@pytest.fixture(scope="module")
def fresh_results():
    """The result of each short call, made in a process of its own that was never interrupted."""
    script = FRESH_CHILD.format(path=sys.path, cases=list(SHORT_CALLS))
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=120, check=True)
    return dict(zip(SHORT_CALLS, done.stdout.splitlines()))


def interrupted_result(case, busy, delay):
    """SIGINT `delay` seconds into the long call `case`, made in a child: KeyboardInterrupt within
    half a second and the arguments unchanged; then the child's result of the short call."""
    script = CASE_CHILD.format(path=sys.path, case=case, busy=busy)
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True)
    latency, (unchanged, result) = interrupt(child, delay, timeout=60)
    assert latency < LATENCY_S, f"SIGINT {delay:.3f} s in"
    assert unchanged == "unchanged"
    return result


# A busy Python thread keeps the lock most of the time, so that every ask first waits for it.
@pytest.mark.parametrize("case, busy",
                         [("solve/window", False), ("run/window", False), ("solve/window", True)])
def test_interrupt_inside_a_window_raises_within_half_a_second(case, busy, fresh_results):
    # Past the guide and the search's set-up.
    result = interrupted_result(case, busy, 1.0)
    assert result == fresh_results[case.split("/")[0]]


# The swap loop asks most often.
@pytest.mark.wall_clock
@pytest.mark.parametrize("case, busy", [(case, False) for case in LONG_CALLS] +
                         [("compute_swap_loop", True)])
def test_interrupt_at_a_random_moment_of_a_long_call(case, busy, fresh_results):
    result = interrupted_result(case, busy, random.uniform(0.05, LATEST_SIGNAL_S.get(case, 1.5)))
    assert result == fresh_results[case.split("/")[0]]


# --- interpreter exit while a daemon thread works inside a call ------------------------------

EXIT_CHILD = textwrap.dedent(
    """
    import sys, threading, time
    sys.path[:0] = {path!r}
    import _orvpy
    import test_interrupts as cases
    function, arguments = cases.CALLS[{case!r}]()
    inside = threading.Event()
    def work():
        inside.set()
        getattr(_orvpy, function)(*arguments)
    threading.Thread(target=work, daemon=True).start()
    inside.wait()
    time.sleep({delay!r})
    """
)

EXIT_CALLS = {"solve": "solve/window", "run": "run/window", "compute_add_ions": "compute_add_ions"}


# CPython ends a daemon thread that asks for the lock once the interpreter is finalising; the
# call's threads must then end quietly however far the call has got. In the checked pass the
# children keep every memory check but the leak check at exit: the thread still inside a call
# holds its memory then, and LeakSanitizer's tracer (GCC 12) crashes on that thread's dynamic TLS.
@pytest.mark.parametrize("entry", list(EXIT_CALLS))
def test_interpreter_exit_with_a_daemon_thread_inside_a_call(entry):
    env = dict(os.environ)
    if "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    children = [
        subprocess.Popen(
            [sys.executable, "-c",
             EXIT_CHILD.format(path=sys.path, case=EXIT_CALLS[entry],
                               delay=random.uniform(0.0, 1.0))],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=env)
        for _ in range(20)]
    codes = []
    try:
        for child in children:
            _, err = child.communicate(timeout=120)
            codes.append((child.returncode, err.strip().splitlines()[-1:]))
    finally:
        for child in children:
            child.kill()
            child.wait()
    assert codes == [(0, [])] * 20
