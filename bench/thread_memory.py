"""Searches with entries on several threads under an address-space limit: how each trial ends.

Usage:
  python bench/thread_memory.py threads [trials] [threads ...] [--limit-mb MB ...] [--n N ...]
  python bench/thread_memory.py squeeze [trials] [--headroom-mb MB ...]

Each trial is a fresh child process that lowers RLIMIT_AS and runs exhaustive `solve` calls of
the bundled example (64-site rock salt, n Mg on Na and n O on Cl) that keep their entries.

threads: the threads start at once, each with its own search. A thread ends with a result
(checked against the example's count) or an exception; the trial with the child's exit status
and its peak resident memory (--limit-mb 0: no limit). --hold keeps every result until all
threads have ended, as a caller that collects them does.

squeeze: one thread, one 2 + 2 search under 1 GB; once the search is under way, its progress
callback takes all but the headroom of the address space, so that the search runs out of
memory in the middle of the call on a thread that has never thrown: the call should end in
MemoryError, not the process.
"""

import argparse
import collections
import json
import pathlib
import subprocess
import sys
import textwrap
from typing import Any

ROOT = pathlib.Path(__file__).resolve().parents[1]
GUIDER = ROOT / "examples" / "nacl_mg_o" / "guider.txt"
# The children import the squeeze shared with the thread tests.
TESTS = ROOT / "tests" / "python"

# 32 Na and 32 Cl sites: C(32, n) arrangements per recipe.
COUNTS = {2: 496 ** 2, 3: 4960 ** 2}

PRELUDE = textwrap.dedent(
    """
    import json, resource, sys, threading
    sys.path[:0] = {path!r}
    if {limit!r}:
        resource.setrlimit(resource.RLIMIT_AS, ({limit!r}, resource.RLIM_INFINITY))
    import _orvpy
    job = _orvpy.parse_guider_text_to_run_input({guider!r})
    ready = _orvpy.guide(job["guide"])["ready"]
    for recipe in ready["recipes"]:
        recipe["modifications"][0]["count"] = {n!r}

    held = []

    def search(options):
        try:
            result = _orvpy.solve({{"ready": ready, "options": options}})
            count = result["summary"]["global_count_total"]
            kept = len(result["window_evaluation"]["entries"])
            if {hold!r}:
                held.append(result)
            del result
            return ["result", count, kept]
        except MemoryError:
            return ["MemoryError"]
        except BaseException as e:
            return [type(e).__name__, str(e)[:200]]
    """
)

THREADS = PRELUDE + textwrap.dedent(
    """
    outcomes = [None] * {threads!r}
    start = threading.Barrier({threads!r})

    def run(k):
        start.wait()
        outcomes[k] = search({{"enumeration_exhaust_all": True}})

    threads = [threading.Thread(target=run, args=(k,)) for k in range({threads!r})]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    held.clear()
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024
    print(json.dumps({{"outcomes": outcomes, "peak_rss_mb": peak}}))
    """
)

SQUEEZE = PRELUDE + textwrap.dedent(
    """
    import memory_squeeze
    squeeze = memory_squeeze.Squeeze({limit!r}, {headroom!r})
    outcomes = []
    thread = threading.Thread(target=lambda: outcomes.append(search(
        {{"enumeration_exhaust_all": True, "progress_callback": squeeze}})))
    thread.start()
    thread.join()
    squeeze.release()
    print(json.dumps({{"outcomes": outcomes}}))
    """
)


def trial(script, timeout):
    try:
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                              timeout=timeout)
    except subprocess.TimeoutExpired:
        return {"exit": "timeout"}
    out: dict[str, Any] = {"exit": done.returncode}
    lines = done.stdout.strip().splitlines()
    if done.returncode == 0 and lines:
        out.update(json.loads(lines[-1]))
    else:
        out["stderr"] = done.stderr.strip().splitlines()[-1:]
    return out


def tally(n, scripts, timeout):
    exits: collections.Counter[str] = collections.Counter()
    ends: collections.Counter[str] = collections.Counter()
    peaks = []
    for script in scripts:
        out = trial(script, timeout)
        exits[str(out["exit"])] += 1
        if "stderr" in out:
            ends[" ".join(out["stderr"])[:80]] += 1
        for o in out.get("outcomes", []):
            right = o[0] == "result" and o[1] == COUNTS[n]
            ends["result" if right else "wrong result" if o[0] == "result" else o[0]] += 1
        if "peak_rss_mb" in out:
            peaks.append(out["peak_rss_mb"])
    peak = f" peak_rss_mb {max(peaks)}" if peaks else ""
    return f"exits {dict(exits)} ends {dict(ends)}{peak}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["threads", "squeeze"])
    parser.add_argument("trials", type=int, nargs="?", default=3)
    parser.add_argument("threads", type=int, nargs="*", default=[4, 8])
    parser.add_argument("--limit-mb", type=int, nargs="+", default=[1000, 512])
    parser.add_argument("--n", type=int, nargs="+", default=[2, 3])
    parser.add_argument("--headroom-mb", type=int, nargs="+", default=[5, 20, 50, 100])
    parser.add_argument("--hold", action="store_true")
    parser.add_argument("--timeout", type=float, default=600)
    args = parser.parse_args()
    common = {"path": [str(TESTS)] + sys.path, "guider": str(GUIDER), "hold": args.hold}
    if args.mode == "squeeze":
        for headroom in args.headroom_mb:
            script = SQUEEZE.format(**common, limit=10**9, n=2, headroom=headroom * 10**6)
            print(f"2+2 limit=1000 MB headroom={headroom} MB: "
                  f"{tally(2, [script] * args.trials, args.timeout)}", flush=True)
        return
    for n in args.n:
        for limit in args.limit_mb:
            for threads in args.threads:
                script = THREADS.format(**common, limit=limit * 10**6, n=n, threads=threads)
                print(f"{n}+{n} limit={limit} MB threads={threads}: "
                      f"{tally(n, [script] * args.trials, args.timeout)}", flush=True)


if __name__ == "__main__":
    main()
