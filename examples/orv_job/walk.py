"""The default and the exhaustive walk as consecutive searches, each of a window of primary
candidates, merged as one walk.

Every arrangement has one energy however a walk reaches it, so consecutive windows merged in
order find what one search of their union finds: the same minimum, maximum and count, and among
equal energies the first one walked. Splitting gives the command what one long search cannot:
progress after each window at no cost to the walk (the module's progress callback costs a
nested walk about 5 % at 64 sites, one call per arrangement), and the lowest energy of each
window, which is all the first pass of the K lowest needs.

Each window is sized from what the first one measured, so that the set-up of a search (its
reference sum and energy cache) stays near 1 % of its walk.
"""

import math
import time

import _orvpy

WINDOW_CANDIDATES = 4096  # primary candidates decoded at once inside one search
FIRST_WINDOW_ARRANGEMENTS = 250_000  # a walk this short is one search: no set-up to share
FIRST_CAPPED_ARRANGEMENTS = 4096
SETUP_SHARE = 0.01
LEAST_WINDOW_SEC = 2.0
# What a progress callback costs: each event about 25 us; in a walk with other recipes, a call
# of the module's own monitor after every arrangement, about 0.075 us (both at 64 sites).
EVENT_SEC = 25e-6
MONITOR_SEC = 0.075e-6
MAX_PROGRESS_SHARE = 0.01


def progress_share(per_primary, inner, window, leaf_sec):
    """What the progress callback would cost a walk whose arrangements cost leaf_sec each."""
    events = 2 / (window * per_primary)
    cost = 0.0
    if inner is not None:
        events += 1 / inner + 1 / 1000
        cost += MONITOR_SEC
    return (cost + events * EVENT_SEC) / leaf_sec


class Merged:
    """The merge of consecutive windows: strictly lower and strictly higher energies win, so
    ties keep the earlier window's arrangement, as in one walk."""

    def __init__(self):
        self.priced = 0
        self.e_min, self.e_max = math.inf, -math.inf
        self.best = self.worst = None

    def add(self, result):
        summary = result["summary"]
        if not summary["global_count_total"]:
            return
        self.priced += summary["global_count_total"]
        if summary["global_e_min"] < self.e_min:
            self.e_min, self.best = summary["global_e_min"], result["best"]
        if summary["global_e_max"] > self.e_max:
            self.e_max, self.worst = summary["global_e_max"], result["worst"]


def search(model, offset, width, callback=None, entries=False):
    """One search of primary candidates offset .. offset + width - 1, no swap stage."""
    limit = min(width, WINDOW_CANDIDATES)
    options: _orvpy.SolveOptions = {
        "local_enumeration_offset": offset, "local_enumeration_limit": limit,
        "local_enumeration_max_chunks": max(1, width // limit),
        "enumeration_save_memory": not entries, "swap": False}
    if callback is not None:
        options["progress_callback"] = callback
    return _orvpy.solve({"ready": model, "options": options})


def walk(model, first, end, per_primary, inner, progress=None, cap=None):
    """Walks primary candidates first .. end - 1 of model in windows, at most cap(set-up
    seconds, seconds per arrangement) candidates wide when cap is given. Returns the merge and
    the windows as (lowest energy, first candidate, width)."""
    merged = Merged()
    windows = []
    offset = first
    # With a cap, the windows have to be small from the first on.
    first_window = FIRST_WINDOW_ARRANGEMENTS if cap is None else FIRST_CAPPED_ARRANGEMENTS
    width = max(1, -(-first_window // per_primary))
    callback = None
    setup_sec = leaf_sec = None
    max_width = end
    while offset < end:
        width = min(width, end - offset, max_width)
        if width > WINDOW_CANDIDATES:
            width -= width % WINDOW_CANDIDATES
        started = time.monotonic()
        result = search(model, offset, width, callback)
        spent = time.monotonic() - started
        priced = result["summary"]["global_count_total"]
        merged.add(result)
        if priced:
            windows.append((result["summary"]["global_e_min"], offset, width))
        offset = result["local_enumeration_loop"]["next_offset"]
        if progress is not None:
            progress.advance(merged.priced, merged.e_min)
        if setup_sec is None:
            # A search's set-up is its reference sum and a cache build that costs a tenth of it.
            setup_sec = 1.1 * result["summary"]["total_cpu_time"]
            leaf_sec = max(1e-7, (spent - setup_sec) / max(1, priced))
            if progress is not None and progress.enabled and progress_share(
                    per_primary, inner, min(width, WINDOW_CANDIDATES), leaf_sec) <= \
                    MAX_PROGRESS_SHARE:
                callback = progress.callback
            if cap is not None:
                max_width = max(1, cap(setup_sec, leaf_sec))
        assert leaf_sec is not None  # set with setup_sec, on the first window
        target = max(LEAST_WINDOW_SEC, setup_sec / SETUP_SHARE)
        width = max(1, round(target / leaf_sec / per_primary))
        if not result["local_enumeration_loop"]["has_more"]:
            break
    return merged, windows


def swap_stage(model, best):
    """The module's swap stage from a walk's best arrangement: a search that walks nothing (its
    window starts past the last candidate), seeded with the best arrangement's sites."""
    options: _orvpy.SolveOptions = {
        "local_enumeration_offset": 2**64 - 1, "enumeration_save_memory": True,
        "swap_loop_seed_source": 3, "swap_loop_starting_sites": best["structure"]["sites"]}
    return _orvpy.solve({"ready": model, "options": options})
