"""Searches that keep entries on several threads at once, under an address-space limit: they
share one entry-memory bound, and each ends with a correct result or MemoryError, never with the
end of the process. Every case runs the bundled example job (64-site rock salt, 2 Mg on Na and
2 O on Cl, 246,016 arrangements) in a child process of its own, with a timeout."""

import json
import os
import pathlib
import re
import subprocess
import sys
import textwrap

import _orvpy
import pytest

pytestmark = [
    pytest.mark.skipif(not hasattr(_orvpy, "solve"),
                       reason="solve is not registered in this build"),
    pytest.mark.address_space_limit,
]

GUIDER = pathlib.Path(__file__).resolve().parents[2] / "examples" / "nacl_mg_o" / "guider.txt"
ENTRIES_LINE = re.compile(
    r"\[SOLVE\] enumeration_entries_kept=(\d+) left_out=(\d+) memory_bound_bytes=(\d+)")
EXHAUSTIVE = {"enumeration_exhaust_all": True}

PRELUDE = textwrap.dedent(
    """
    import json, resource, sys, threading
    sys.path[:0] = {path!r}
    hard = resource.getrlimit(resource.RLIMIT_AS)[1]
    limit = {limit!r} if hard == resource.RLIM_INFINITY else min({limit!r}, hard)
    resource.setrlimit(resource.RLIMIT_AS, (limit, hard))
    import _orvpy
    job = _orvpy.parse_guider_text_to_run_input({guider!r})
    ready = _orvpy.guide(job["guide"])["ready"]
    for recipe in ready["recipes"]:
        recipe["modifications"][0]["count"] = 2

    def search(options):
        try:
            result = _orvpy.solve({{"ready": ready, "options": options}})
            outcome = ["result", result["summary"], len(result["window_evaluation"]["entries"]),
                       [m for m in result["messages"] if "enumeration_entries_kept" in m]]
            del result
            return outcome
        except MemoryError:
            return ["MemoryError"]
        except BaseException as e:
            return [type(e).__name__, str(e)]

    def on_threads(options_of, count):
        outcomes = [None] * count
        start = threading.Barrier(count, timeout=120)
        def one(k):
            options = options_of(k)
            start.wait()
            outcomes[k] = search(options)
        threads = [threading.Thread(target=one, args=(k,)) for k in range(count)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return outcomes

    reference = search(dict({exhaustive!r}, enumeration_save_memory=True))
    """
)

# The round runs twice, so that the second finds the bound given back by the first.
CONCURRENT = PRELUDE + textwrap.dedent(
    """
    rounds = [on_threads(lambda k: {exhaustive!r}, {threads!r}) for _ in range(2)]
    print(json.dumps({{"reference": reference, "rounds": rounds}}))
    """
)

# Two searches held together twice: once both have kept their first entry (both shares open),
# and once both have priced their first window (both full: neither has given its share back).
PAIR = PRELUDE + textwrap.dedent(
    """
    lone = search({exhaustive!r})
    opened = threading.Barrier(2, timeout=120)
    filled = threading.Barrier(2, timeout=120)
    def options_of(k):
        waited = set()
        def on_event(event):
            if event["stage"] == "solve.nested" and event["secondary_index"] == 1:
                barrier = opened
            elif event["stage"] == "solve.chunk":
                barrier = filled
            else:
                return
            if barrier not in waited:
                waited.add(barrier)
                barrier.wait()
        return dict({exhaustive!r}, progress_callback=on_event)
    print(json.dumps({{"reference": reference, "lone": lone,
                       "pair": on_threads(options_of, 2)}}))
    """
)

# One thread whose progress callback, once the search is under way, takes all but `headroom`
# bytes of the address space: the search runs out of memory in the middle of the call, on a
# thread that has never thrown before.
SQUEEZED = PRELUDE + textwrap.dedent(
    """
    import memory_squeeze
    squeeze = memory_squeeze.Squeeze(limit, {headroom!r})
    outcomes = on_threads(lambda k: dict({exhaustive!r}, progress_callback=squeeze), 1)
    squeeze.release()
    print(json.dumps({{"reference": reference, "outcomes": outcomes}}))
    """
)


def in_child(template, limit, timeout=300, **fields):
    script = template.format(path=sys.path, limit=limit, guider=str(GUIDER),
                             exhaustive=EXHAUSTIVE, **fields)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=timeout)
    assert done.returncode == 0, done.stderr[-2000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


def process_bound(limit):
    physical = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    return min(2**30, physical // 8, limit // 4)


def kept_line(outcome):
    """(kept, left out, bound) of a result's entries line, checked against the result."""
    _, summary, kept, lines = outcome
    [line] = lines
    match = ENTRIES_LINE.fullmatch(line)
    assert match, line
    counts = tuple(int(g) for g in match.groups())
    assert counts[0] == kept
    assert counts[0] + counts[1] == summary["global_count_total"]
    return counts


def same_search(summary, reference):
    return all(summary[key] == reference[key]
               for key in ("global_e_min", "global_e_max", "global_count_total"))


def assert_correct_or_memory_error(outcome, reference, limit):
    assert outcome[0] in ("result", "MemoryError"), outcome
    if outcome[0] == "result":
        assert same_search(outcome[1], reference[1])
        assert kept_line(outcome)[2] <= process_bound(limit)


@pytest.mark.parametrize("trial", [1, 2])
@pytest.mark.parametrize("threads", [4, 8])
@pytest.mark.parametrize("limit", [10**9, 512 * 10**6], ids=["1GB", "512MB"])
def test_concurrent_searches_end_with_a_result_or_memory_error(limit, threads, trial):
    out = in_child(CONCURRENT, limit, threads=threads)
    assert out["reference"][0] == "result"
    assert out["reference"][1]["global_count_total"] == 496 * 496
    for outcomes in out["rounds"]:
        assert len(outcomes) == threads
        for outcome in outcomes:
            assert_correct_or_memory_error(outcome, out["reference"], limit)


def test_two_searches_at_once_each_keep_half_of_what_one_keeps_alone():
    limit = 10**9
    out = in_child(PAIR, limit)
    bound = process_bound(limit)
    lone_kept, _, lone_bound = kept_line(out["lone"])
    assert lone_bound == bound
    for outcome in out["pair"]:
        assert outcome[0] == "result", outcome
        assert same_search(outcome[1], out["reference"][1])
        kept, _, part = kept_line(outcome)
        assert part == bound // 2
        assert 2 * kept <= lone_kept <= 2 * kept + 2


@pytest.mark.parametrize("trial", [1, 2])
@pytest.mark.parametrize("headroom", [20 * 10**6, 50 * 10**6], ids=["20MB", "50MB"])
def test_a_search_that_runs_out_of_memory_on_its_thread_raises_memory_error(headroom, trial):
    out = in_child(SQUEEZED, 10**9, headroom=headroom)
    [outcome] = out["outcomes"]
    assert_correct_or_memory_error(outcome, out["reference"], 10**9)
