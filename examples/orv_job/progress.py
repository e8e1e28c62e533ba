"""Progress of the long steps of a job on stderr, drawn by a thread of its own from the last
progress event the module sent.

The module's progress callback only keeps the event it is given: the callback runs on the
searching thread, and anything slow there slows the search. The thread redraws the line twice a
second on a terminal (a new line every five seconds into a file or pipe), from two seconds into a
step on, so that short steps print nothing.
"""

import math
import sys
import threading
import time

FIRST_LINE_AFTER = 2.0


def seconds(value):
    if value < 60:
        return f"{value:.1f} s"
    minutes, rest = divmod(int(value), 60)
    hours, minutes = divmod(minutes, 60)
    return f"{hours}:{minutes:02d}:{rest:02d}" if hours else f"{minutes}:{rest:02d}"


def count(value):
    for limit, unit in ((1e12, "T"), (1e9, "G"), (1e6, "M"), (1e3, "k")):
        if value >= limit:
            return f"{value / limit:.3g} {unit}"
    return f"{value:g}"


class Progress:
    def __init__(self, enabled, stream=None):
        self.stream = sys.stderr if stream is None else stream
        self.enabled = enabled
        self.terminal = self.stream.isatty()
        self.interval = 0.5 if self.terminal else 5.0
        self._thread = None
        self._stop = threading.Event()
        self._shown = False
        self._event = None
        self._note = None
        self._priced, self._best = 0, math.inf
        self._started = self._advanced = time.monotonic()

    def start(self, step, total=None, budget=None):
        """Begins a step: `total` arrangements to price when known, a time budget in seconds."""
        self.stop()
        if not self.enabled:
            return
        self._step, self._total, self._budget = step, total, budget
        self._event = None
        self._note = None
        self._priced, self._best = 0, math.inf
        self._started = self._advanced = time.monotonic()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="progress", daemon=True)
        self._thread.start()

    def callback(self, event):
        """The module's progress callback."""
        self._event = event

    def advance(self, priced, best):
        """A step made of several searches: what the finished ones priced and their best."""
        self._priced, self._best = priced, best
        self._advanced = time.monotonic()
        self._event = None

    def note(self, text):
        """Where a step is that sends no progress events of its own."""
        self._note = text

    def stop(self):
        if self._thread is not None:
            self._stop.set()
            self._thread.join()
            self._thread = None
        if self._shown and self.terminal:
            self.stream.write("\r\033[K")
            self.stream.flush()
        self._shown = False

    def line(self):
        elapsed = time.monotonic() - self._started
        parts = [f"{self._step}: {seconds(elapsed)}"]
        if self._note:
            parts.append(self._note)
        event = self._event
        priced, best = self._priced, self._best
        # A rate over finished searches only, unless an event says how far the current one is.
        spent = self._advanced - self._started
        if event is not None:
            priced += event["processed_candidates"]
            best = min(best, event["local_e_min"])
            spent = elapsed
        if priced or event is not None:
            text = f"{priced:,} arrangements"
            if self._total:
                text += f" of {self._total:,} ({100 * priced / self._total:.3g} %)"
            parts.append(text)
            if spent > 0:
                parts.append(f"{count(priced / spent)}/s")
        if math.isfinite(best):
            parts.append(f"best {best:.6f} eV")
        if self._budget:
            parts.append(f"{seconds(max(0.0, self._budget - elapsed))} left")
        return ", ".join(parts)

    def _run(self):
        wait = FIRST_LINE_AFTER
        while not self._stop.wait(wait):
            text = self.line()
            if self.terminal:
                self.stream.write(f"\r{text}\033[K")
            else:
                self.stream.write(text + "\n")
            self.stream.flush()
            self._shown = True
            wait = self.interval
