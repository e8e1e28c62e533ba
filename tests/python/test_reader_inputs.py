"""The files behind every reader function: the 256 MiB limit, endless and slow streams, Ctrl-C
while a read waits on a FIFO, and a leading UTF-8 byte-order mark. Every read of a stream runs
in a child interpreter with a timeout, so that a read that never ends cannot take the run down
with it."""

import json
import os
import pathlib
import shutil
import subprocess
import sys
import textwrap
import time

import _orvpy
import pytest

from interrupting import interrupt

ROOT = pathlib.Path(__file__).resolve().parents[2]
DATA = ROOT / "tests" / "data"
LIMIT = 256 * 2**20
TOO_LARGE = "Input file is larger than the limit of 268435456 bytes: "
BOM = b"\xef\xbb\xbf"

POSCAR = "NaCl\n1.0\n4 0 0\n0 4 0\n0 0 4\nNa Cl\n1 1\nDirect\n0 0 0\n0.5 0.5 0.5\n"
WYC = "WYC 1 identity 1 0 0 0 0 1 0 0 0 0 1 0\n"
ADD_SITES = (DATA / "add_sites_monte_carlo" / "two_kinds.txt").read_text()


def guider_naming(poscar):
    return (DATA / "guider" / "target_first.txt").read_text().replace(
        "../poscar/rock_salt_primitive_cartesian.vasp", str(poscar))


# Each reader by the file it reads: (name, the call on a path, what the file holds when valid).
# A POSCAR is reached through a guider file that names it by its absolute path.
def read_guider(path):
    return _orvpy.parse_guider_text_file(path)


def read_poscar(path, folder):
    guider = pathlib.Path(folder) / "guider.txt"
    guider.write_text(guider_naming(path))
    return _orvpy.parse_guider_text_to_guide_input(str(guider))


def read_poscar_for_run(path, folder):
    guider = pathlib.Path(folder) / "guider.txt"
    guider.write_text(guider_naming(path))
    return _orvpy.parse_guider_text_to_run_input(str(guider))


def read_wyc(path):
    return _orvpy.parse_wyc_file(path)


def read_symmetry(path):
    return _orvpy.parse_wyc_file_to_symmetry_model(path, 225)


def read_add_sites(path):
    return _orvpy.parse_add_sites_monte_carlo_spec(path)


# The child calls one reader on `path`, its guider (if any) written into `folder`, and prints
# how long the call took, how many bytes the process read meanwhile and what it raised.
STREAM_CHILD = textwrap.dedent(
    """
    import json, sys, time
    sys.path[:0] = {sys_path!r}
    sys.path.insert(0, {tests!r})
    import test_reader_inputs as t

    def bytes_read():
        with open("/proc/self/io") as io:
            return int(next(l for l in io if l.startswith("rchar:")).split()[1])

    reader = getattr(t, {reader!r})
    args = ({path!r}, {folder!r}) if {through_guider!r} else ({path!r},)
    before, start = bytes_read(), time.monotonic()
    try:
        reader(*args)
        error = None
    except Exception as e:
        error = [type(e).__name__, str(e)]
    seconds, read = time.monotonic() - start, bytes_read() - before
    # The same number of bytes read plainly: what the device itself takes to make them.
    start = time.monotonic()
    with open({path!r}, "rb", buffering=0) as device:
        piece = bytearray(2**20)
        for _ in range({limit} // 2**20 + 1):
            device.readinto(piece)
    plain = time.monotonic() - start
    print(json.dumps({{"error": error, "seconds": seconds, "read": read, "plain": plain}}))
    """
)

READERS = {
    "guider": ("read_guider", False),
    "poscar": ("read_poscar", True),
    "poscar_for_run": ("read_poscar_for_run", True),
    "wyc": ("read_wyc", False),
    "symmetry": ("read_symmetry", False),
    "add_sites": ("read_add_sites", False),
}


def read_stream_in_child(reader, path, folder):
    name, through_guider = READERS[reader]
    script = STREAM_CHILD.format(sys_path=sys.path, tests=str(pathlib.Path(__file__).parent),
                                 reader=name, path=path, folder=str(folder),
                                 through_guider=through_guider, limit=LIMIT)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=60, cwd=folder)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


ENDLESS = [("/dev/zero", r) for r in READERS] + [("/dev/urandom", r) for r in ("guider", "poscar")]


@pytest.mark.parametrize("stream, reader", ENDLESS)
def test_endless_stream_refused_at_the_limit(stream, reader, tmp_path):
    out = read_stream_in_child(reader, stream, tmp_path)
    assert out["error"] == ["RuntimeError", TOO_LARGE + stream]
    # Read once up to the limit, in pieces of at most 1 MiB, and no further.
    assert LIMIT < out["read"] <= LIMIT + 2 * 2**20


# The clock apart, so that the checked pass, where reading through the instrumented reader takes
# several times longer, still checks the limit above.
@pytest.mark.wall_clock
@pytest.mark.parametrize("stream, reader", ENDLESS)
def test_endless_stream_refused_without_delay(stream, reader, tmp_path):
    out = read_stream_in_child(reader, stream, tmp_path)
    # Within a second of the time the device takes to make those bytes at all: /dev/zero makes
    # them at memory speed, /dev/urandom at 150 to 500 MB/s, depending on the machine's load.
    assert out["seconds"] < out["plain"] + 1.0


def sparse(path, head, size):
    """`head`, then zeros up to `size` bytes that take no disk space."""
    path.write_bytes(head.encode())
    os.truncate(path, size)
    return str(path)


@pytest.mark.parametrize("reader", list(READERS))
def test_file_one_byte_above_the_limit_refused(reader, tmp_path):
    head = {"guider": guider_naming("POSCAR"), "wyc": WYC, "symmetry": WYC,
            "add_sites": ADD_SITES}.get(reader, POSCAR)
    path = sparse(tmp_path / "big", head, LIMIT + 1)
    name, through_guider = READERS[reader]
    call = globals()[name]
    start = time.monotonic()
    with pytest.raises(RuntimeError) as caught:
        call(path, tmp_path) if through_guider else call(path)
    assert str(caught.value) == TOO_LARGE + path
    # Refused by its size, before any of it is read.
    assert time.monotonic() - start < 0.5


# A file of exactly the limit is read: a valid file padded with zeros that the reader never
# looks at (after the last WYC entry, the last added kind, the last coordinate line).
@pytest.mark.parametrize("reader, head",
                         [("wyc", WYC), ("add_sites", ADD_SITES), ("poscar", POSCAR)])
def test_file_of_exactly_the_limit_read(reader, head, tmp_path):
    name, through_guider = READERS[reader]
    call = globals()[name]
    original = tmp_path / "small"
    original.write_text(head)
    path = sparse(tmp_path / "big", head, LIMIT)
    if through_guider:
        assert call(path, tmp_path)["structure"] == call(str(original), tmp_path)["structure"]
    else:
        assert call(path) == call(str(original))


# The child waits in a reader on a FIFO; the parent sends SIGINT once it is waiting.
FIFO_CHILD = textwrap.dedent(
    """
    import sys, time
    sys.path[:0] = {sys_path!r}
    sys.path.insert(0, {tests!r})
    import test_reader_inputs as t
    reader = getattr(t, {reader!r})
    args = ({path!r}, {folder!r}) if {through_guider!r} else ({path!r},)
    print("started", flush=True)
    try:
        reader(*args)
        print("returned", flush=True)
    except KeyboardInterrupt:
        print("interrupted", repr(time.monotonic()), flush=True)
    """
)

# What writes into the FIFO: a byte every 20 ms, a writer that holds it open and never writes,
# or nobody, so that the reader waits in the open itself.
FEEDERS = {
    "slow": "import time\nf = open({fifo!r}, 'wb', buffering=0)\n"
            "while True:\n    f.write(b'x')\n    time.sleep(0.02)\n",
    "silent": "import time\nf = open({fifo!r}, 'wb', buffering=0)\ntime.sleep(60)\n",
    "absent": None,
}


@pytest.mark.parametrize(
    "feeder, reader",
    [(f, r) for f in FEEDERS for r in ("guider", "poscar")]
    + [("slow", "poscar_for_run"), ("slow", "wyc"), ("slow", "symmetry"),
       ("slow", "add_sites")],
)
def test_ctrl_c_while_reading_a_fifo_raises_quickly(feeder, reader, tmp_path):
    fifo = tmp_path / "stream"
    os.mkfifo(fifo)
    name, through_guider = READERS[reader]
    children = []
    try:
        if FEEDERS[feeder]:
            children.append(subprocess.Popen(
                [sys.executable, "-c", FEEDERS[feeder].format(fifo=str(fifo))]))
        script = FIFO_CHILD.format(sys_path=sys.path, tests=str(pathlib.Path(__file__).parent),
                                   reader=name, path=str(fifo), folder=str(tmp_path),
                                   through_guider=through_guider)
        child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE,
                                 text=True, cwd=tmp_path)
        latency, _ = interrupt(child, 0.5, timeout=10)
    finally:
        for feeder_process in children:
            feeder_process.kill()
            feeder_process.wait()
    assert latency < 0.5


# One reader waits on a FIFO that nobody writes yet, on a thread of its own, while the main thread
# goes on: it reads a second FIFO, which SIGINT ends, and then writes the first one's text, which
# the waiting reader returns as it returns the same text from a file at that path.
WAITING_CHILD = textwrap.dedent(
    """
    import os, signal, sys, threading, time
    signal.signal(signal.SIGINT, signal.default_int_handler)
    sys.path[:0] = {sys_path!r}
    sys.path.insert(0, {tests!r})
    import _orvpy
    import test_reader_inputs as t
    reader = getattr(t, {reader!r})
    def call(path, folder):
        return reader(path, folder) if {through_guider!r} else reader(path)
    results = []
    waiting = threading.Thread(target=lambda: results.append(call({fifo!r}, {folder!r})),
                               daemon=True)
    waiting.start()
    time.sleep(0.3)
    print("running", flush=True)
    try:
        _orvpy.parse_wyc_file({second!r})
        print("returned", flush=True)
    except KeyboardInterrupt:
        print("interrupted", repr(time.monotonic()), flush=True)
    with open({fifo!r}, "w") as fifo:
        fifo.write({text!r})
    waiting.join(timeout=20)
    os.remove({fifo!r})
    with open({fifo!r}, "w") as plain:
        plain.write({text!r})
    print("same" if results == [call({fifo!r}, {folder!r})] else "differs", flush=True)
    """
)


def text_of(reader, folder):
    """A valid file for `reader`; a guider file names a POSCAR written beside it."""
    if reader == "guider":
        poscar = folder / "beside.vasp"
        poscar.write_text(POSCAR)
        return guider_naming(poscar)
    return {"wyc": WYC, "symmetry": WYC, "add_sites": ADD_SITES}.get(reader, POSCAR)


@pytest.mark.parametrize("reader", list(READERS))
def test_a_read_waiting_on_another_thread_leaves_the_main_thread_running(reader, tmp_path):
    name, through_guider = READERS[reader]
    fifo, second = tmp_path / "stream", tmp_path / "second"
    os.mkfifo(fifo)
    os.mkfifo(second)
    (tmp_path / "waiting").mkdir()
    script = WAITING_CHILD.format(
        sys_path=sys.path, tests=str(pathlib.Path(__file__).parent), reader=name,
        through_guider=through_guider, fifo=str(fifo), folder=str(tmp_path / "waiting"),
        second=str(second), text=text_of(reader, tmp_path))
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True,
                             cwd=tmp_path)
    # With the lock held by the waiting read, the main thread would never say it runs.
    latency, after = interrupt(child, 0.5, timeout=30, begun="running")
    assert latency < 0.5
    assert after == ["same"]


def with_mark(source, target):
    target.write_bytes(BOM + source.read_bytes())
    return str(target)


# Each reader's fixture and a copy with the mark in front read the same. The fixtures open with
# a comment, a Target line, an NAddKind line and a header key, so that the mark would otherwise
# land in an unknown line, hide the Target line, hide the NAddKind line or join the key.
@pytest.mark.parametrize(
    "reader, fixture",
    [(read_guider, "guider/full.txt"), (read_guider, "guider/target_first.txt"),
     (read_wyc, "wyc/two_ops_many_lines.wyc"), (read_wyc, "wyc/two_ops_one_line.wyc"),
     (read_add_sites, "add_sites_monte_carlo/two_kinds.txt")],
    ids=lambda v: v if isinstance(v, str) else v.__name__,
)
def test_byte_order_mark_skipped(reader, fixture, tmp_path):
    original = DATA / fixture
    assert reader(with_mark(original, tmp_path / original.name)) == reader(str(original))


# The POSCAR title, the one line a mark there would change, gives way to the recipe prefix here:
# the C++ tests compare the POSCAR read itself.
@pytest.mark.parametrize("marked", [("guider",), ("guider", "poscar")])
def test_byte_order_mark_skipped_in_a_guider_job(marked, tmp_path):
    """The guider file and the POSCAR file it names, as the normalisation reads them."""
    guider = DATA / "guider" / "target_first.txt"
    poscar = DATA / "poscar" / "rock_salt_primitive_cartesian.vasp"
    for folder, source in (("guider", guider), ("poscar", poscar)):
        (tmp_path / folder).mkdir()
        target = tmp_path / folder / source.name
        if folder in marked:
            with_mark(source, target)
        else:
            shutil.copy(source, target)
    copy = str(tmp_path / "guider" / guider.name)
    assert _orvpy.parse_guider_text_to_run_input(copy) == \
        _orvpy.parse_guider_text_to_run_input(str(guider))
