"""Ctrl-C at real size: an interrupt inside one long window of `solve` or `run` of the bundled
example with four Mg on the Na sites and four O on the Cl sites (one window of 32 primary
candidates prices 32 x C(32, 4) = 1,150,720 arrangements, close to a minute)."""

import pathlib
import shutil
import signal
import subprocess
import sys
import textwrap
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLE = ROOT / "examples" / "nacl_mg_o"
TWO_PLUS_TWO = "Target\tNa 0.46875 Mg 0.03125 Cl 0.46875 O 0.03125"
FOUR_PLUS_FOUR = "Target\tNa 0.4375 Mg 0.0625 Cl 0.4375 O 0.0625"
EXHAUSTIVE = {"enumeration_exhaust_all": True, "enumeration_save_memory": True}
LATENCY_S = 0.5

# The child says when the call starts and, on KeyboardInterrupt, the monotonic time it saw the
# exception (one clock for every process of the machine). A busy thread keeps the interpreter
# lock most of the time, so every callback from the search first waits for it.
CHILD = textwrap.dedent(
    """
    import signal, sys, threading, time
    # A parent started in the background may have left SIGINT ignored for its children.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    sys.path[:0] = {path!r}
    import _orvpy
    def spin():
        while True:
            pass
    if {busy!r}:
        threading.Thread(target=spin, daemon=True).start()
    entry, job = {entry!r}, _orvpy.parse_guider_text_to_run_input({guider!r})
    options = {options!r}
    if entry == "solve":
        call = {{"ready": _orvpy.guide(job["guide"])["ready"], "options": options}}
    else:
        call = dict(job, solve=options)
    print("started", flush=True)
    try:
        getattr(_orvpy, entry)(call)
        print("returned", flush=True)
    except KeyboardInterrupt:
        print("interrupted", repr(time.monotonic()), flush=True)
    """
)


def four_plus_four_job(folder):
    """The example guider edited to 4 + 4, beside its POSCAR."""
    text = (EXAMPLE / "guider.txt").read_text()
    assert TWO_PLUS_TWO in text
    shutil.copy(EXAMPLE / "POSCAR", folder / "POSCAR")
    guider = folder / "guider.txt"
    guider.write_text(text.replace(TWO_PLUS_TWO, FOUR_PLUS_FOUR))
    return guider


@pytest.mark.parametrize("entry, busy", [("solve", False), ("run", False), ("solve", True)])
def test_interrupt_inside_a_window_raises_within_half_a_second(entry, busy, tmp_path):
    script = CHILD.format(path=sys.path, entry=entry, guider=str(four_plus_four_job(tmp_path)),
                          options=EXHAUSTIVE, busy=busy)
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True,
                             cwd=tmp_path)
    try:
        assert child.stdout.readline() == "started\n"
        # Past the guide and the search's set-up: well inside the first window.
        time.sleep(1.0)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=10)
    finally:
        child.kill()
        child.wait()
    word, seen = out.split()
    assert word == "interrupted"
    assert float(seen) - sent < LATENCY_S
