"""The K lowest-energy arrangements of a walk, without keeping an entry for every arrangement.

A search keeps per-arrangement entries only for its whole result (about 15 KB each at 64 sites,
and 45 us each to write), or keeps none. The K lowest are therefore found in windows of primary
candidates, each window a search of its own: a first pass prices every window without entries
and keeps only its lowest energy; a second pass searches again, with entries, the windows in
order of their lowest energy, keeps the K lowest entries seen and stops at the first window
whose lowest energy is above the K-th. Only one window's entries are held at a time, and
besides the walk itself only the windows that can hold one of the K are priced twice.
"""

import math
import re

import _orvpy

ENTRY_BYTES_PER_SITE = 230  # a kept entry's dicts at 64 sites: 14.7 KB
ENTRY_SECONDS_PER_SITE = 45e-6 / 64
WINDOW_ENTRY_BYTES = 64 << 20  # the entries one search of the second pass may hold
LEFT_OUT = re.compile(r"\[SOLVE\] enumeration_entries_kept=(\d+) left_out=(\d+)")


def entries_left_out(messages):
    for line in messages:
        found = LEFT_OUT.match(line)
        if found:
            return int(found.group(2))
    return 0


class Lowest:
    """The k lowest (energy, walk position) seen, each with its label and structure; among equal
    energies the one priced first in the walk comes first."""

    def __init__(self, k):
        self.k = k
        self.kept = []

    def takes(self, energy, position):
        """Whether an arrangement of this energy at this walk position would be kept."""
        return len(self.kept) < self.k or (energy, position) < self.kept[-1][0]

    def offer(self, energy, position, label, structure):
        if not self.takes(energy, position):
            return
        self.kept.append(((energy, position), label, structure))
        self.kept.sort(key=lambda item: item[0])
        del self.kept[self.k:]

    def arrangements(self):
        return [(key[0], label, structure) for key, label, structure in self.kept]


def from_entries(entries, k):
    lowest = Lowest(k)
    for i, entry in enumerate(entries):
        snapshot = entry["snapshot"]
        lowest.offer(entry["energy"], (0, i), snapshot["label"], snapshot["structure"])
    return lowest.arrangements()


def _window(ready, offset, limit, entries):
    options = {"local_enumeration_offset": offset, "local_enumeration_limit": limit,
               "local_enumeration_max_chunks": 1, "enumeration_save_memory": not entries,
               "swap": False}
    return _orvpy.solve({"ready": ready, "options": options})


def in_windows(ready, first, end, k, per_primary, n_sites, setup_sec, leaf_sec, note=None):
    """The k lowest of primary candidates first..end-1 of ready, each with every arrangement of
    the other recipes (per_primary of them). setup_sec is what one search costs before its first
    arrangement, leaf_sec what one arrangement costs. Returns the arrangements and the number of
    entries the module's memory bound left out (then the K may miss some)."""
    n_primaries = end - first
    entry_sec = ENTRY_SECONDS_PER_SITE * n_sites
    # Windows of W arrangements: the first pass costs setup_sec per window, the second about
    # (entry_sec + leaf_sec) * W for each of the few windows that hold one of the K.
    best_window = math.sqrt(n_primaries * per_primary * setup_sec / (3 * (entry_sec + leaf_sec)))
    width = min(n_primaries, max(1, round(best_window / per_primary)))
    entries_per_search = WINDOW_ENTRY_BYTES // (ENTRY_BYTES_PER_SITE * n_sites)
    sub_width = max(1, min(width, entries_per_search // per_primary))

    windows = []
    starts = range(first, end, width)
    for n, offset in enumerate(starts):
        if note:
            note(f"first pass, window {n + 1} of {len(starts)}")
        summary = _window(ready, offset, min(width, end - offset), False)["summary"]
        if summary["global_count_total"]:
            windows.append((summary["global_e_min"], offset))

    lowest = Lowest(k)
    left_out = 0
    windows.sort()
    for n, (window_min, offset) in enumerate(windows):
        # Arrangements equal by symmetry give many windows the same lowest energy; one priced
        # after the K-th kept cannot displace it.
        if not lowest.takes(window_min, (offset, 0)):
            continue
        if note:
            note(f"second pass, window {n + 1} of at most {len(windows)}")
        for sub in range(offset, min(offset + width, end), sub_width):
            result = _window(ready, sub, min(sub_width, offset + width - sub, end - sub), True)
            left_out += entries_left_out(result["messages"])
            for i, entry in enumerate(result["window_evaluation"]["entries"]):
                snapshot = entry["snapshot"]
                lowest.offer(entry["energy"], (sub, i), snapshot["label"], snapshot["structure"])
            del result
    return lowest.arrangements(), left_out
