"""Dict fuzzer for the _orvpy module: mutated calls of every function, run in child processes.

    python tests/fuzz/fuzz_module.py --calls 100000 [--workers 4] [--seed 1] [--absurd]

A call may fail only with the documented exception kinds (RuntimeError, KeyError, TypeError,
ValueError with UnicodeDecodeError, IndexError, OverflowError; MemoryError is allowed but
reported). A crash of the child, a call that runs longer than --timeout seconds, any other
exception, and the "unknown exception" RuntimeError of a non-standard native exception are
findings: each is written, as the call that caused it, to --out. --absurd first sets every size
of every function, one at a time, to the edges of its native width and to non-finite values.
Exit status 1 when there is a finding.
"""

import argparse
import collections
import fnmatch
import json
import math
import os
import pathlib
import selectors
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import module_calls  # noqa: E402
import mutations  # noqa: E402

EXPECTED = (RuntimeError, KeyError, TypeError, ValueError, IndexError, OverflowError)
# Subclasses of the expected kinds that no function documents.
UNEXPECTED = (RecursionError, NotImplementedError)
UNKNOWN_NATIVE = ("Caught an unknown exception!", "Caught an unknown nested exception!")
SLOW = 2.0  # seconds: reported, not a finding
MEMORY_LIMIT = 2 << 30  # address space of a child: a huge allocation fails instead of swapping


def functions(module):
    return [name for name in sorted(module_calls.calls()) if hasattr(module, name)]


def call_of(stream, index, names, table, files):
    if stream == "absurd":
        probes = absurd_probes(names, table)
        return probes[index] if index < len(probes) else None
    return mutations.generate(stream, index, names, table, files)


_probes = {}


def absurd_probes(names, table):
    key = tuple(names)
    if key not in _probes:
        _probes[key] = mutations.absurd_calls({n: table[n] for n in names})
    return _probes[key]


def classify(error):
    if isinstance(error, MemoryError):
        return "memory"
    if isinstance(error, UNEXPECTED) or not isinstance(error, EXPECTED):
        return "unexpected"
    if isinstance(error, RuntimeError) and str(error) in UNKNOWN_NATIVE:
        return "unexpected"
    return "expected"


def worker(args):
    """Runs calls [first, first + count) of the stream and reports each on the pipe."""
    import resource

    import _orvpy

    resource.setrlimit(resource.RLIMIT_AS, (MEMORY_LIMIT, MEMORY_LIMIT))
    out = os.fdopen(args.pipe, "w", buffering=1)
    table = module_calls.calls()
    files = module_calls.example_files()
    names = functions(_orvpy)
    scratch = pathlib.Path(args.scratch)
    write_files(scratch, files)
    os.chdir(scratch)
    skip = set(json.loads(pathlib.Path(args.skip).read_text())) if args.skip else set()
    known = known_patterns(args.known)
    for index in range(args.first, args.first + args.count):
        generated = call_of(args.stream, index, names, table, files)
        if generated is None:
            break
        name, call, signature = generated
        notes = mutations.notes_of(signature)
        if skip.intersection(notes):
            out.write(f"S {index}\n")
            continue
        if any(fnmatch.fnmatchcase(note, pattern) for note in notes for pattern in known):
            out.write(f"K {index}\n")
            continue
        (scratch / "current.repr").write_text(repr({"function": name, **call}))
        write_files(scratch, call["files"])
        out.write(f"B {index}\n")
        started = time.monotonic()
        try:
            getattr(_orvpy, name)(*call["args"], **call["kwargs"])
            outcome, kind, message = "ok", "-", ""
        except BaseException as error:  # noqa: B036 - every kind is sorted below
            outcome, kind, message = classify(error), type(error).__name__, str(error)
        for path in call["files"]:
            (scratch / path).unlink(missing_ok=True)
        message = message[:200].encode("unicode_escape").decode("ascii")
        out.write(f"E {index} {time.monotonic() - started:.3f} {outcome} {kind} {message}\n")
    out.write("D\n")


def known_patterns(path):
    """The mutation patterns of a file of open findings: one per line, "#" starts a comment."""
    if not path:
        return []
    lines = pathlib.Path(path).read_text().splitlines()
    return [line.strip() for line in lines if line.strip() and not line.startswith("#")]


def write_files(root, files):
    for name, data in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)


class Run:
    """One child process working through a range of call indices."""

    def __init__(self, args, first, end, skip_file, log):
        self.first, self.end, self.current, self.started = first, end, None, None
        self.last = first - 1
        self.scratch = pathlib.Path(tempfile.mkdtemp(prefix="orv_fuzz_module_", dir=args.tmp))
        read, write = os.pipe()
        command = [sys.executable, str(pathlib.Path(__file__).resolve()), "--worker",
                   "--stream", args.stream, "--first", str(first), "--count", str(end - first),
                   "--scratch", str(self.scratch), "--pipe", str(write), "--skip", skip_file,
                   "--known", args.known or ""]
        self.process = subprocess.Popen(command, pass_fds=(write,), stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=log,
                                        start_new_session=True)
        os.close(write)
        self.pipe, self.pending = read, b""

    def lines(self):
        """The complete lines that have arrived; an empty list at the end of the stream."""
        data = os.read(self.pipe, 65536)
        if not data:
            return []
        *complete, self.pending = (self.pending + data).split(b"\n")
        return [line.decode() for line in complete] or [""]

    def stop(self):
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.process.wait()
        os.close(self.pipe)
        shutil.rmtree(self.scratch, ignore_errors=True)
        # A child killed after MPICH started in it (mpi4py, imported by the MPI options) leaves
        # its shared-memory segment, named after its process id in hex.
        for segment in pathlib.Path("/dev/shm").glob(f"mpich_shm_{self.process.pid:x}_*"):
            segment.unlink(missing_ok=True)


class Fuzzer:
    def __init__(self, args):
        self.args = args
        self.out = pathlib.Path(args.out)
        self.out.mkdir(parents=True, exist_ok=True)
        self.skip_file = str(self.out / "skip.json")
        self.hangs_by_signature = collections.Counter()
        self.skip = set()
        self.outcomes = collections.Counter()
        self.kinds = collections.Counter()
        self.messages = collections.Counter()
        self.per_function = collections.Counter()
        self.findings = []
        self.memory = []
        self.slow = []
        self.log = open(self.out / "children.log", "ab")
        import _orvpy

        self.names = functions(_orvpy)
        self.table = module_calls.calls()
        self.files = module_calls.example_files()

    def describe(self, index):
        return call_of(self.args.stream, index, self.names, self.table, self.files)

    def record(self, kind, index, detail, spec_text):
        name, _, signature = self.describe(index)
        path = self.out / f"{kind}_{self.args.stream}_{index}_{name}.repr"
        path.write_text(f"# {kind} in {name}: {detail}\n# stream {self.args.stream}, call {index}:"
                        f" {signature}\n{spec_text}\n")
        self.findings.append((kind, name, signature, detail, str(path)))
        print(f"FINDING {kind}: {signature} ({detail}) -> {path}", flush=True)

    def spec_text(self, run, index):
        current = run.scratch / "current.repr"
        if current.exists():
            spec = eval(current.read_text(), {"inf": math.inf, "nan": math.nan})  # noqa: S307
            spec["files"] = {**self.files, **spec["files"]}
            return repr(spec)
        name, call, _ = self.describe(index)
        return repr({"function": name, **call, "files": {**self.files, **call["files"]}})

    def on_line(self, run, line):
        parts = line.split(" ", 5)
        if parts[0] == "B":
            run.current, run.started = int(parts[1]), time.monotonic()
        elif parts[0] == "S":
            self.outcomes["skipped"] += 1
        elif parts[0] == "K":
            self.outcomes["known"] += 1
        elif parts[0] == "E":
            index, seconds, outcome, kind = int(parts[1]), float(parts[2]), parts[3], parts[4]
            message = parts[5] if len(parts) > 5 else ""
            run.current, run.last = None, index
            name = self.describe(index)[0]
            self.per_function[name] += 1
            self.outcomes[outcome] += 1
            self.kinds[kind] += 1
            self.messages[(name, kind, message[:70])] += 1
            if outcome == "unexpected":
                self.record("exception", index, f"{kind}: {message}", self.spec_text(run, index))
            elif outcome == "memory":
                self.memory.append((name, self.describe(index)[2], message))
            if seconds > SLOW:
                self.slow.append((seconds, self.describe(index)[2]))
        elif parts[0] == "D":
            run.current = "done"

    def finish(self, run, kind, detail):
        """Ends `run`; a call in progress is a finding, and the rest of its range runs anew."""
        index = run.current
        if index is None:
            self.findings.append((kind, "-", "-", detail + " between two calls", "-"))
            print(f"FINDING {kind} between two calls after call {run.last}: {detail}", flush=True)
        if isinstance(index, int):
            self.per_function[self.describe(index)[0]] += 1
            self.outcomes[kind] += 1
            self.record(kind, index, detail, self.spec_text(run, index))
            if kind == "hang":
                # Each hang costs the whole timeout: a mutation seen in two hangs is not tried
                # again in this run.
                for note in mutations.notes_of(self.describe(index)[2]):
                    self.hangs_by_signature[note] += 1
                    if self.hangs_by_signature[note] == 2:
                        self.skip.add(note)
                # Children starting now read the file: it is replaced, never rewritten in place.
                partial = pathlib.Path(self.skip_file + ".partial")
                partial.write_text(json.dumps(sorted(self.skip)))
                os.replace(partial, self.skip_file)
        run.stop()
        if isinstance(index, int) and index + 1 < run.end:
            return (index + 1, run.end)
        if index is None and run.first <= run.last and run.last + 1 < run.end:
            return (run.last + 1, run.end)
        return None

    def main(self):
        pathlib.Path(self.skip_file).write_text("[]")
        total = self.args.calls
        if self.args.stream == "absurd":
            total = len(absurd_probes(self.names, self.table))
        pending = collections.deque((i, min(i + self.args.batch, total))
                                    for i in range(0, total, self.args.batch))
        selector = selectors.DefaultSelector()
        running = []
        begun = time.monotonic()
        while pending or running:
            while pending and len(running) < self.args.workers:
                run = Run(self.args, *pending.popleft(), self.skip_file, self.log)
                selector.register(run.pipe, selectors.EVENT_READ, run)
                running.append(run)
            for key, _ in selector.select(timeout=0.5):
                run = key.data
                lines = run.lines()
                for line in lines:
                    if line:
                        self.on_line(run, line)
                if lines:
                    continue
                selector.unregister(run.pipe)
                running.remove(run)
                code = run.process.wait()
                rest = None
                if run.current != "done":
                    rest = self.finish(run, "crash", f"child ended with status {code}")
                else:
                    run.stop()
                if rest:
                    pending.appendleft(rest)
            now = time.monotonic()
            for run in list(running):
                if isinstance(run.current, int) and now - run.started > self.args.timeout:
                    selector.unregister(run.pipe)
                    running.remove(run)
                    rest = self.finish(run, "hang", f"no answer within {self.args.timeout} s")
                    if rest:
                        pending.appendleft(rest)
        self.report(time.monotonic() - begun)
        return 1 if self.findings else 0

    def report(self, elapsed):
        done = sum(self.per_function.values())
        print(f"dict fuzzer ({self.args.stream}): {done} calls of {len(self.names)} functions "
              f"in {elapsed:.0f} s; skipped {self.outcomes['skipped']} calls of "
              f"{len(self.skip)} mutations that hung twice and {self.outcomes['known']} calls "
              f"with a mutation of an open finding")
        print("  outcomes: " + ", ".join(f"{k} {v}" for k, v in sorted(self.outcomes.items())))
        print("  kinds: " + ", ".join(f"{k} {v}" for k, v in sorted(self.kinds.items())))
        print("  calls per function: " + ", ".join(
            f"{k} {v}" for k, v in sorted(self.per_function.items())))
        for (name, kind, message), n in self.messages.most_common(self.args.top):
            print(f"  {n:6d} {name} {kind} {message}")
        for name, signature, message in self.memory:
            print(f"  MemoryError: {signature}: {message}")
        for seconds, signature in sorted(self.slow, reverse=True)[:20]:
            print(f"  slow call, {seconds:.1f} s: {signature}")
        by_kind = collections.Counter(kind for kind, *_ in self.findings)
        print("  findings: " + (", ".join(f"{k} {v}" for k, v in sorted(by_kind.items()))
                                or "none"))


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--calls", type=int, default=2000)
    p.add_argument("--workers", type=int, default=4)
    p.add_argument("--batch", type=int, default=500)
    p.add_argument("--timeout", type=float, default=10.0, help="seconds for one call")
    p.add_argument("--seed", default="1", help="stream of random calls")
    p.add_argument("--top", type=int, default=0, help="print the most frequent outcomes")
    p.add_argument("--absurd", action="store_true", help="run the absurd-size probe instead")
    p.add_argument("--known", help="file of mutation patterns of open findings, not tried")
    p.add_argument("--out", default=str(pathlib.Path(tempfile.gettempdir()) / "orv_fuzz_module"))
    p.add_argument("--tmp", default="/dev/shm" if os.access("/dev/shm", os.W_OK) else None)
    p.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--stream", help=argparse.SUPPRESS)
    p.add_argument("--first", type=int, help=argparse.SUPPRESS)
    p.add_argument("--count", type=int, help=argparse.SUPPRESS)
    p.add_argument("--scratch", help=argparse.SUPPRESS)
    p.add_argument("--pipe", type=int, help=argparse.SUPPRESS)
    p.add_argument("--skip", help=argparse.SUPPRESS)
    args = p.parse_args(argv)
    if args.stream is None:
        args.stream = "absurd" if args.absurd else f"random-{args.seed}"
    return args


if __name__ == "__main__":
    arguments = parse_args(sys.argv[1:])
    if arguments.worker:
        import faulthandler

        faulthandler.enable()
        worker(arguments)
    else:
        sys.exit(Fuzzer(arguments).main())
