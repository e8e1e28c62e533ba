"""Real jobs of 2 and 3 processes under mpiexec: coordinated searches end together, price every
arrangement once, and a failing process ends the job instead of leaving the others waiting."""

import importlib.util
import json
import os
import re
import pathlib
import shutil
import subprocess
import sys
import time

import _orvpy
import pytest

from mpi_models import chunk_options, pair_model, split_model

JOBS = pathlib.Path(__file__).resolve().parent / "mpi_jobs"
MPIEXEC = shutil.which("mpiexec", path=str(pathlib.Path(sys.executable).parent)) or shutil.which(
    "mpiexec")

pytestmark = pytest.mark.skipif(
    MPIEXEC is None or importlib.util.find_spec("mpi4py") is None,
    reason="needs mpiexec and mpi4py (scripts/setup-env.sh installs mpich and mpi4py)")


def mpi_run(n, script, *args, timeout=60):
    cmd = [MPIEXEC, "-n", str(n), sys.executable, "-m", "mpi4py", str(JOBS / script), *args]
    env = dict(os.environ)
    if "ASAN_OPTIONS" in env:
        # LeakSanitizer's exit-time tracer crashes now and then in the ranks of an MPICH job;
        # the module's leaks are checked by every other test of the sanitized pass.
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, cwd=JOBS,
                          env=env)


def coordinated(n, model, options, timeout=60):
    done = mpi_run(n, "search_job.py", model, json.dumps(options), timeout=timeout)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


def alone(model, options):
    return _orvpy.solve({"ready": model, "options": options})


@pytest.mark.parametrize("n, chunk", [(2, 5), (3, 5), (3, 40)])
def test_dynamic_chunks_price_every_arrangement_once(n, chunk):
    # 28 primary candidates: chunks of 5 leave a remainder, a chunk of 40 covers all in one.
    job = coordinated(n, "split", chunk_options(chunk))
    whole = alone(split_model(), chunk_options(chunk))["summary"]
    merged = job["merged"]
    assert merged["global_e_min"] == whole["global_e_min"]
    assert merged["global_e_max"] == whole["global_e_max"]
    assert merged["total_processed_candidates"] == whole["global_count_total"] == 28 * 8
    primaries = [i for rank in job["ranks"] for i in rank["primaries"]]
    assert sorted(primaries) == list(range(1, 29))


def test_more_processes_than_primary_candidates():
    job = coordinated(3, "pair", chunk_options(1))
    assert sorted(i for rank in job["ranks"] for i in rank["primaries"]) == [1, 2]
    assert job["merged"]["total_processed_candidates"] == 2
    assert job["merged"]["global_e_min"] == alone(pair_model(), chunk_options(1))["summary"][
        "global_e_min"]


BUDGET_CASES = {
    "dynamic_chunking": {"mpi_dynamic_chunking": True},
    "stride_sync": {"mpi_adaptive_stride_sync": True},
    "both": {"mpi_dynamic_chunking": True, "mpi_adaptive_stride_sync": True},
}


@pytest.mark.wall_clock
@pytest.mark.parametrize("extra", BUDGET_CASES.values(), ids=BUDGET_CASES.keys())
def test_a_time_budget_ends_every_process(extra):
    # The example job with 3 + 3 substitutions walked whole at stride 1 (24.6 million
    # arrangements) takes far longer than the 4 s budget, so each process stops when its own
    # clock passes it, at its own moment.
    options = {"running_index_delta": -4, "swap_loop_enabled": False,
               "enumeration_save_memory": True, "enumeration_exhaust_all": True,
               "mpi_chunk_min": 64,
               "adaptive_stride_override_9": 1, "adaptive_stride_override_19": 1, **extra}
    job = coordinated(2, "example:3", options)
    for rank in job["ranks"]:
        assert any("budget_reached" in line for line in rank["messages"]), rank["messages"]
        synced = [line for line in rank["messages"] if "adaptive_running_index_sync" in line]
        # The budget may end a process between monitoring 9 and 19 while another goes on.
        assert bool(synced) == ("mpi_adaptive_stride_sync" in extra)


@pytest.mark.wall_clock
def test_every_process_walks_with_rank_0_stride():
    options = {"running_index_delta": -4, "swap_loop_enabled": False,
               "enumeration_save_memory": True, "adaptive_stride_scale_secondary": False,
               "mpi_adaptive_stride_sync": True}
    job = coordinated(3, "example:3", options)
    synced = [[line.rsplit("=", 1)[1] for line in rank["messages"]
               if "adaptive_running_index_sync" in line] for rank in job["ranks"]]
    assert synced[0] and synced == [synced[0]] * 3


def test_a_failing_process_ends_the_job():
    start = time.monotonic()
    done = mpi_run(3, "failing_job.py", timeout=10)
    assert done.returncode != 0
    assert "rank 1 gives up" in done.stderr
    assert time.monotonic() - start < 10


def pinned(stride, **extra):
    """A time budget far from reached, both planned strides pinned, chunks of 4, entries kept."""
    return {"running_index_delta": -60, "enumeration_exhaust_all": True,
            "adaptive_stride_override_9": stride, "adaptive_stride_override_19": stride,
            "mpi_dynamic_chunking": True, "local_enumeration_limit": 4, "mpi_chunk_min": 4,
            "mpi_chunk_max": 4, "swap_loop_enabled": False, **extra}


def example_first():
    guider = JOBS.parents[2] / "examples" / "nacl_mg_o" / "guider.txt"
    ready = _orvpy.guide(_orvpy.parse_guider_text_to_run_input(str(guider))["guide"])["ready"]
    ready["recipes"] = ready["recipes"][:1]
    return ready


def priced(job):
    return sorted(i for rank in job["ranks"] for i in rank["priced"])


@pytest.mark.parametrize("n", [2, 3, 5])
def test_chunks_walked_at_stride_1_price_what_one_process_prices(n):
    # The 496 arrangements of the example's first recipe, one-candidate monitoring windows
    # included: every candidate a process is handed is priced, once.
    whole = alone(example_first(), pinned(1))
    job = coordinated(n, "example:first", pinned(1))
    assert priced(job) == sorted(e["candidate_index"]
                                 for e in whole["window_evaluation"]["entries"])
    assert priced(job) == list(range(1, 497))
    assert job["merged"]["any_has_more"] is False
    assert job["merged"]["global_e_min"] == whole["summary"]["global_e_min"]


@pytest.mark.parametrize("n", [2, 3, 5])
def test_chunks_walked_at_stride_2_price_no_candidate_twice(n):
    # Each process walks its own ten monitoring windows at stride 1, so the set differs from one
    # process's by those; beyond them every other candidate of each chunk.
    whole = alone(example_first(), pinned(2))["summary"]["global_count_total"]
    job = coordinated(n, "example:first", pinned(2))
    got = priced(job)
    assert len(got) == len(set(got))
    assert whole <= len(got) <= whole + 10 * (n - 1)
    assert job["merged"]["any_has_more"] is False
    # No gap of two in the walk: each candidate is priced or skipped by the stride.
    assert got[0] == 1 and got[-1] >= 495
    assert all(b - a <= 2 for a, b in zip(got, got[1:]))


@pytest.mark.parametrize("n", [2, 3])
def test_a_budget_reached_prices_no_candidate_twice_and_says_there_is_more(n):
    # A progress callback slows every window of 4 to 0.1 s, so the one-second budget ends each
    # process long before the 496 candidates are priced.
    options = json.dumps(pinned(1, running_index_delta=-1))
    job = mpi_run(n, "search_job.py", "example:first", options, "0.1")
    assert job.returncode == 0, job.stderr
    job = json.loads(job.stdout.strip().splitlines()[-1])
    got = priced(job)
    assert len(got) == len(set(got)) < 496
    assert job["merged"]["any_has_more"] is True
    for rank in job["ranks"]:
        assert rank["local_reduction"]["has_more"] is True
        assert any("adaptive_time_budget_reached" in line for line in rank["messages"])


def test_one_rank_searching_alone_makes_no_collective_call():
    done = mpi_run(2, "lone_rank_job.py", timeout=60)
    assert done.returncode == 0, done.stderr
    # The two processes' lines may interleave.
    assert sorted(re.findall(r"rank (\d) done", done.stdout)) == ["0", "1"]


@pytest.mark.parametrize("how, error", [("raise", "ValueError"), ("sigint", "KeyboardInterrupt")])
def test_a_rank_whose_search_fails_lets_the_others_finish(how, error):
    done = mpi_run(4, "raising_rank_job.py", how, timeout=60)
    assert done.returncode == 0, done.stderr
    ranks = json.loads(done.stdout.strip().splitlines()[-1])
    assert [r["ended"] for r in ranks] == ["normally", error, "normally", "normally"]
    # 56 primary candidates, eight arrangements each: rank 1 priced a little before it failed,
    # and the others say that the job's results miss its work.
    assert 0 < 56 * 8 - sum(r["processed"] for r in ranks) < 56 * 8
    assert [r["has_more"] for r in ranks] == [True, None, True, True]


def test_a_rank_0_whose_guide_fails_still_hands_out_the_range():
    done = mpi_run(3, "raising_rank_job.py", "guide", timeout=60)
    assert done.returncode == 0, done.stderr
    ranks = json.loads(done.stdout.strip().splitlines()[-1])
    assert [r["ended"] for r in ranks] == ["RuntimeError", "normally", "normally"]
    assert ranks[1]["processed"] + ranks[2]["processed"] == 496 * 496
    assert ranks[1]["has_more"] is ranks[2]["has_more"] is True


def test_equal_minima_merged_under_dynamic_chunks_are_one_of_the_lowest_as_doubles():
    # The example's first recipe has sixteen symmetry-equal minima; which one the merge reports
    # depends on which process took which chunk, its energy does not.
    whole = alone(example_first(), pinned(1))
    lowest = whole["summary"]["global_e_min"]
    minima = {e["candidate_index"] for e in whole["window_evaluation"]["entries"]
              if e["energy"] == lowest}
    assert len(minima) == 16
    merged = coordinated(3, "example:first", pinned(1))["merged"]
    assert merged["global_e_min"] == lowest
    assert merged["global_e_min_candidate_index"] in minima
