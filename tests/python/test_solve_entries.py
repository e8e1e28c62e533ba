"""Kept entries at real size: the memory bound and its message line, entry dicts written afresh
for every entry, and a time budget that holds with the result dict included. The large cases
run the bundled example job (64-site rock salt) with n Mg on Na and n O on Cl, each in a child
process of its own."""

import json
import os
import pathlib
import subprocess
import sys
import textwrap

import _orvpy
import pytest

from builders import A, cubic, ready_model, recipe, rock_salt_atoms

pytestmark = pytest.mark.skipif(
    not hasattr(_orvpy, "solve"), reason="solve is not registered in this build"
)

GUIDER = pathlib.Path(__file__).resolve().parents[2] / "examples" / "nacl_mg_o" / "guider.txt"
ENTRIES_LINE = "[SOLVE] enumeration_entries_kept="

CHILD = textwrap.dedent(
    """
    import json, resource, sys, time
    sys.path[:0] = {path!r}
    if {address_space!r}:
        hard = resource.getrlimit(resource.RLIMIT_AS)[1]
        resource.setrlimit(resource.RLIMIT_AS, ({address_space!r}, hard))
    import _orvpy
    job = _orvpy.parse_guider_text_to_run_input({guider!r})
    ready = _orvpy.guide(job["guide"])["ready"]
    for recipe in ready["recipes"]:
        recipe["modifications"][0]["count"] = {n!r}
    out = []
    for options in {runs!r}:
        start = time.monotonic()
        result = _orvpy.solve({{"ready": ready, "options": options}})
        elapsed = time.monotonic() - start
        out.append({{"elapsed": elapsed, "summary": result["summary"],
                     "entries": len(result["window_evaluation"]["entries"]),
                     "messages": result["messages"]}})
        del result
    print(json.dumps(out))
    """
)


def example_runs(n, runs, address_space=None, timeout=600):
    """Solves of the example with n + n substitutions, one after the other in one child."""
    script = CHILD.format(path=sys.path, address_space=address_space, guider=str(GUIDER), n=n,
                          runs=runs)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=timeout)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


def entry_lines(messages):
    return [line for line in messages if line.startswith(ENTRIES_LINE)]


@pytest.mark.address_space_limit
def test_default_solve_runs_to_the_end_in_3_gb_of_address_space():
    limit = 3 * 10**9
    kept, saved = example_runs(3, [{}, {"enumeration_save_memory": True}], address_space=limit)
    for key in ("global_e_min", "global_e_max", "global_count_total"):
        assert kept["summary"][key] == saved["summary"][key]

    count = kept["summary"]["global_count_total"]
    assert 0 < kept["entries"] < count  # 3 + 3 keeps more than fits
    physical = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    bound = min(2**30, physical // 8, limit // 4)
    line = (f"{ENTRIES_LINE}{kept['entries']} left_out={count - kept['entries']} "
            f"memory_bound_bytes={bound}")
    assert entry_lines(kept["messages"]) == [line]
    # The line, right after the local count, is the only difference.
    at = kept["messages"].index(line)
    assert kept["messages"][at - 1] == f"[SOLVE] enumeration_local_count={count}"
    assert kept["messages"][:at] + kept["messages"][at + 1:] == saved["messages"]


@pytest.mark.wall_clock
def test_three_second_budget_returns_within_four_seconds():
    [run] = example_runs(4, [{"running_index_delta": -3}], timeout=120)
    assert run["elapsed"] < 3 + max(1.0, 0.3)
    assert run["summary"]["global_count_total"] > 0


def small_model():
    """Mg on 1 of the 8 Na sites and O on 1 of the 8 Cl sites of a doubled rock-salt cell."""
    return ready_model(cubic(A), rock_salt_atoms(), [2, 1, 1],
                       [recipe("Na", 1.0, 8, [("Mg", 2.0, 1)]),
                        recipe("Cl", -1.0, 8, [("O", -2.0, 1)])],
                       rg_find_factor=1, chop_level=8.0, output_prefix="S")


def test_small_search_keeps_every_entry_without_the_line():
    result = _orvpy.solve({"ready": small_model(), "options": {"swap": False}})
    entries = result["window_evaluation"]["entries"]
    assert len(entries) == result["summary"]["global_count_total"] == 8 * 8
    assert entry_lines(result["messages"]) == []


def containers(value):
    """Every dict and list inside `value`, itself included."""
    if isinstance(value, dict):
        yield value
        for item in value.values():
            yield from containers(item)
    elif isinstance(value, list):
        yield value
        for item in value:
            yield from containers(item)


def test_entry_dicts_share_no_dict_or_list_and_match_the_best_snapshot():
    result = _orvpy.solve({"ready": small_model(), "options": {"swap": False}})
    entries = result["window_evaluation"]["entries"]
    seen = [id(c) for entry in entries for c in containers(entry)]
    assert len(seen) == len(set(seen))

    # The best snapshot is written by the general structure writer: same keys, order, values.
    # Symmetry-equal arrangements can be equal as doubles and still differ in the last bit of
    # their extended-precision energies, which decides the best: look among all of the lowest.
    low = min(entry["energy"] for entry in entries)
    best = json.dumps(result["best"]["structure"])
    lowest = [entry for entry in entries if entry["energy"] == low]
    first = next(entry for entry in lowest if json.dumps(entry["snapshot"]["structure"]) == best)
    assert first["candidate_index"] == result["window_evaluation"]["local_best_candidate_index"]
    assert first["snapshot"]["energy"] == result["best"]["energy"]
    assert first["snapshot"]["label"] == f"S::candidate_{first['candidate_index']}"

    entries[0]["snapshot"]["structure"]["sites"][0]["kind"] = "Zz"
    entries[0]["candidate_indices"].append(99)
    assert entries[1]["snapshot"]["structure"]["sites"][0]["kind"] != "Zz"
    assert 99 not in entries[1]["candidate_indices"]
