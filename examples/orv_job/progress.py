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

    def start(self, step, total=None, budget=None):
        """Begins a step: `total` arrangements to price when known, a time budget in seconds."""
        self.stop()
        if not self.enabled:
            return
        self._step, self._total, self._budget = step, total, budget
        self._event = None
        self._note = None
        self._started = time.monotonic()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="progress", daemon=True)
        self._thread.start()

    def callback(self, event):
        """The module's progress callback."""
        self._event = event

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
        if event is not None:
            priced = event["processed_candidates"]
            text = f"{priced:,} arrangements"
            if self._total:
                text += f" of {self._total:,} ({100 * priced / self._total:.1f} %)"
            parts.append(text)
            if event["elapsed_sec"] > 0:
                parts.append(f"{count(priced / event['elapsed_sec'])}/s")
            if math.isfinite(event["local_e_min"]):
                parts.append(f"best {event['local_e_min']:.6f} eV")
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
