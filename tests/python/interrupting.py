"""SIGINT sent to a child process at a moment of its call, and how long the child took to raise
KeyboardInterrupt, as the interrupt tests read it."""

import select
import signal
import time


def interrupt(child, delay, timeout, begun="started"):
    """Waits for the child's line `begun`, sends SIGINT `delay` seconds later and returns the
    seconds from the signal to the KeyboardInterrupt the child reports on its next line
    ("interrupted <monotonic time>"), with the lines after it. Kills the child in any case."""
    try:
        # A call that holds the interpreter lock on another thread keeps the child from ever
        # saying it has begun.
        ready, _, _ = select.select([child.stdout], [], [], 20)
        assert ready, f"the child never said {begun!r}"
        assert child.stdout.readline() == begun + "\n"
        time.sleep(delay)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=timeout)
    finally:
        child.kill()
        child.wait()
    seen, *rest = out.splitlines()
    word, when = seen.split()
    assert word == "interrupted", f"SIGINT {delay:.3f} s in: {seen}"
    return float(when) - sent, rest
