"""The combined run, and the README's main command on the bundled example."""

import math
import os
import pathlib
import subprocess
import sys

import _orvpy
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLE = ROOT / "examples" / "nacl_mg_o" / "guider.txt"


@pytest.fixture(scope="module")
def job():
    return _orvpy.parse_guider_text_to_run_input(str(EXAMPLE))


@pytest.fixture(scope="module")
def result(job):
    return _orvpy.run(job)


def test_run_result_pairs_guide_and_solve(result):
    assert list(result) == ["guide", "solve"]
    guide_messages = result["guide"]["diagnostics"]["messages"]
    solve_messages = result["solve"]["messages"]
    assert guide_messages[-1] == "guide() core stub reached"
    assert solve_messages[-1] == "run() core stub reached"
    # The guide's lines stay in the guide's list; the search's list starts with its own lines.
    assert not set(guide_messages) & set(solve_messages)
    assert solve_messages[0] == "[SOLVE] single-configuration shared-Ewald path reached"


def test_run_from_a_file_uses_the_default_search(job, result):
    explicit = dict(job, solve={})
    again = _orvpy.run(explicit)
    assert again["solve"]["messages"] == result["solve"]["messages"]
    loop = result["solve"]["local_enumeration_loop"]
    # Default search: one window of 32 primary candidates, then the swap stage seeded from the
    # best arrangement.
    assert loop["chunk_limit"] == 32 and loop["processed_chunks"] == 1
    assert "[SOLVE] swap_seed_source=1" in result["solve"]["messages"]


def test_run_equals_guide_then_solve(job, result):
    guided = _orvpy.guide(job["guide"])
    assert guided == result["guide"]
    searched = _orvpy.solve({"ready": guided["ready"]})
    assert searched["summary"]["global_e_min"] == result["solve"]["summary"]["global_e_min"]
    assert searched["messages"] == result["solve"]["messages"][:-1]


def test_run_is_positional_only(job):
    with pytest.raises(TypeError):
        _orvpy.run(input=job)
    with pytest.raises(KeyError, match="guide"):
        _orvpy.run({})


def test_main_command_writes_a_poscar_the_reader_reads_back(tmp_path):
    out = tmp_path / "best.POSCAR"
    done = subprocess.run(
        [sys.executable, str(ROOT / "examples" / "run_guider_job.py"), "--out", str(out)],
        capture_output=True, text=True, timeout=300, cwd=tmp_path,
        env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"),
    )
    assert done.returncode == 0, done.stderr
    report = done.stdout.splitlines()
    assert report[0] == "supercell expansion:   2 x 2 x 2"
    assert report[4].startswith("arrangements priced:   ")
    # Read the written file back through the POSCAR reader of a guider job.
    guider = tmp_path / "again.txt"
    guider.write_text(
        "Target Na 1\nNTargetSites 64\n"
        "====InputFilename_Prefix_SapceGroup_Recipe_List====\n"
        f"{out.name} again 1 NRecipe=0 x\nSTOP\n")
    structure = _orvpy.parse_guider_text_to_guide_input(str(guider))["structure"]
    kinds = [site["kind"] for site in structure["sites"]]
    assert len(kinds) == 64
    assert {k: kinds.count(k) for k in set(kinds)} == {"Na": 30, "Mg": 2, "Cl": 30, "O": 2}


def test_vacancy_example_places_the_vacancy_beside_the_calcium():
    """The README's vacancy recipe: a kind X of charge 0 that the search places like any other."""
    job = _orvpy.parse_guider_text_to_run_input(
        str(ROOT / "examples" / "nacl_ca_vacancy" / "guider.txt"))
    job["solve"] = {"enumeration_exhaust_all": True, "enumeration_save_memory": True}
    search = _orvpy.run(job)["solve"]
    # One Ca and one X on 32 Na sites.
    assert search["summary"]["global_count_total"] == 32 * 31

    def ca_x_distance(structure):
        side = structure["lattice"]["a"][0]
        ca, x = (next(s for s in structure["sites"] if s["kind"] == k) for k in ("Ca", "X"))
        return math.dist([0, 0, 0], [min(abs(ca[c] - x[c]), 1 - abs(ca[c] - x[c])) * side
                                     for c in "xyz"])

    # Against the Na lattice the vacancy is a charge of -1 and the Ca one of +1: they sit on
    # nearest Na sites (a / sqrt(2) for the 5.64 A parent cell) at the lowest energy and half
    # the body diagonal of the 11.28 A supercell apart at the highest.
    assert ca_x_distance(search["best"]["structure"]) == pytest.approx(5.64 / math.sqrt(2))
    assert ca_x_distance(search["worst"]["structure"]) == pytest.approx(5.64 * math.sqrt(3))
    kinds = [s["kind"] for s in search["best"]["structure"]["sites"]]
    assert {k: kinds.count(k) for k in set(kinds)} == {"Na": 30, "Ca": 1, "X": 1, "Cl": 32}
