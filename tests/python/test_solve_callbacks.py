"""The search entry point's callbacks, signals and the interpreter lock: progress events, a
callback that raises, other threads running while `solve` works and Ctrl-C."""

import _thread
import math
import signal
import subprocess
import sys
import textwrap
import threading
import time

import _orvpy
import pytest

from solve_models import BIG, HUGE, solve

pytestmark = pytest.mark.skipif(
    not hasattr(_orvpy, "solve"), reason="solve is not registered in this build"
)

EVENT_KEYS = [
    "stage", "rank", "world_size", "processed_chunks", "processed_candidates", "next_offset",
    "available_count", "has_more", "local_e_min", "local_e_max", "monitoring_index",
    "adaptive_stride", "active_stride", "secondary_recipe_index", "secondary_index",
    "secondary_jobsize", "elapsed_sec", "best_structure", "best_structure_present",
]


def test_progress_events():
    events = []
    solve(BIG, progress_callback=events.append)
    assert all(list(event) == EVENT_KEYS for event in events)
    first = events[0]
    assert first["stage"] == "solve.chunk.started"
    # Nothing has been priced yet.
    assert (first["local_e_min"], first["local_e_max"]) == (math.inf, -math.inf)
    assert first["best_structure_present"] is False
    assert first["best_structure"]["sites"] == []
    assert first["available_count"] == math.comb(32, 4)
    stages = [event["stage"] for event in events]
    assert stages[-2:] == ["solve.swap.started", "solve.swap.done"]


def test_progress_callback_none_runs_without_events():
    assert solve(BIG, progress_callback=None)["local_enumeration_loop"]["processed_chunks"] == 1


def test_progress_exception_leaves_solve_unchanged():
    error = ValueError("stop here")
    calls = []

    def progress(event):
        calls.append(event["stage"])
        raise error

    with pytest.raises(ValueError) as raised:
        solve(BIG, progress_callback=progress)
    assert raised.value is error
    assert calls == ["solve.chunk.started"]


def test_solve_is_positional_only():
    for keyword in ("input", "arg0", "dict"):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            _orvpy.solve(**{keyword: {"ready": BIG}})


# A time-budgeted walk through HUGE that runs for several seconds unless something stops it.
LONG_SEARCH = {"running_index_delta": -30, "enumeration_exhaust_all": True,
               "enumeration_save_memory": True, "swap": False}


class Stop(Exception):
    pass


def test_other_threads_run_while_solve_works():
    # The other thread interrupts the search once it has run a while; with the lock held for
    # the whole search it could not, and solve would return normally seconds later.
    ticks = []

    def ticker():
        while len(ticks) < 20:
            ticks.append(time.monotonic())
            time.sleep(0.005)
        _thread.interrupt_main()

    def stop(signum, frame):
        raise Stop

    thread = threading.Thread(target=ticker)
    previous = signal.signal(signal.SIGINT, stop)
    try:
        start = time.monotonic()
        thread.start()
        with pytest.raises(Stop):
            solve(HUGE, **LONG_SEARCH)
        elapsed = time.monotonic() - start
    finally:
        # A late interrupt must reach our handler, not the test runner's.
        try:
            thread.join()
        finally:
            signal.signal(signal.SIGINT, previous)
    assert elapsed < 2.0


INTERRUPTED_CHILD = textwrap.dedent(
    """
    import signal, sys, time
    # A parent started in the background may have left SIGINT ignored for its children.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    sys.path[:0] = {path!r}
    import _orvpy
    model = {model!r}
    print("started", flush=True)
    start = time.monotonic()
    try:
        _orvpy.solve({{"ready": model, "options": {options!r}}})
    except KeyboardInterrupt:
        print("interrupted", time.monotonic() - start, flush=True)
    """
)


def test_interrupt_raises_keyboard_interrupt_within_a_second():
    script = INTERRUPTED_CHILD.format(path=sys.path, model=HUGE, options=LONG_SEARCH)
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "started\n"
        time.sleep(1.0)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=10)
        assert time.monotonic() - sent < 1.0
    finally:
        child.kill()
        child.wait()
    word, elapsed = out.split()
    assert word == "interrupted"
    assert float(elapsed) < 2.5  # the search alone runs for several seconds
