"""The K lowest-energy arrangements of a walk, without keeping an entry for every arrangement.

A search keeps per-arrangement entries for its whole result (about 15 KB each at 64 sites, and
45 us each to write) or none. The walk itself, in windows of primary candidates, gives the
lowest energy of each window; the windows are then searched again, with entries, in order of
their lowest energy, keeping the K lowest entries seen, until the next window's lowest energy
is above the K-th kept. Only one window's entries are held at a time, and only the windows that
can hold one of the K are priced twice.
"""

import math
import re

from . import walk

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


def window_width(n_primaries, per_primary, n_sites, setup_sec, leaf_sec):
    """Primary candidates per window for the K lowest: the first pass costs setup_sec per
    window, the second about (entry_sec + leaf_sec) per arrangement of each of the few windows
    that hold one of the K."""
    entry_sec = ENTRY_SECONDS_PER_SITE * n_sites
    best = math.sqrt(n_primaries * per_primary * setup_sec / (3 * (entry_sec + leaf_sec)))
    return min(n_primaries, max(1, round(best / per_primary)))


def in_windows(model, windows, k, per_primary, n_sites, note=None):
    """The k lowest arrangements of the windows (lowest energy, first candidate, width) of a
    walk of model, each primary candidate with per_primary arrangements of the other recipes.
    Returns them and the number of entries the module's memory bound left out (then the K may
    miss some)."""
    entries_per_search = WINDOW_ENTRY_BYTES // (ENTRY_BYTES_PER_SITE * n_sites)
    lowest = Lowest(k)
    left_out = 0
    ordered = sorted(windows)
    for n, (window_min, offset, width) in enumerate(ordered):
        # Arrangements equal by symmetry give many windows the same lowest energy; one priced
        # after the K-th kept cannot displace it.
        if not lowest.takes(window_min, (offset, 0)):
            continue
        if note:
            note(f"window {n + 1} of at most {len(ordered)}")
        step = max(1, min(width, entries_per_search // per_primary))
        for sub in range(offset, offset + width, step):
            result = walk.search(model, sub, min(step, offset + width - sub), entries=True)
            left_out += entries_left_out(result["messages"])
            for i, entry in enumerate(result["window_evaluation"]["entries"]):
                snapshot = entry["snapshot"]
                lowest.offer(entry["energy"], (sub, i), snapshot["label"], snapshot["structure"])
            del result
    return lowest.arrangements(), left_out
