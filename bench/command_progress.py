"""What the main command's progress costs a search, three ways, on the 3 + 3 rock-salt job of
tests/data/jobs (or the guider files given):

    python bench/command_progress.py [--repeat N] [--primaries N] [--job guider.txt ...]

1. one progress event, from a walk that sends one per arrangement (the Ca + vacancy job with its
   Cl recipe, which places nothing, kept as the innermost loop);
2. the module's progress callback on one search of the job's first PRIMARIES candidates: the
   events and the monitor the search then calls after every arrangement;
3. the same candidates walked as the command walks them (orv_job.walk: consecutive searches,
   each window sized from the first), against one search.

Each measurement is the searching thread's processor time (which a loaded machine disturbs less
than the clock), taken as the median over --repeat rounds of the ratio of a run to the mean of
the plain runs on either side of it. JSON lines.
"""

import argparse
import json
import pathlib
import statistics
import sys
import time
from typing import Unpack

import _orvpy

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "examples"))

import run_guider_job  # noqa: E402  (the command's own choice of model)
from orv_job import walk  # noqa: E402


def cpu(call):
    started = time.thread_time()
    call()
    return time.thread_time() - started


def median_share(plain, other, repeat):
    """Median of other / mean(plain before, plain after) - 1, in percent."""
    ratios = []
    for _ in range(repeat):
        before, run, after = cpu(plain), cpu(other), cpu(plain)
        ratios.append(run / ((before + after) / 2) - 1)
    return round(100 * statistics.median(ratios), 2)


def guided(job):
    ready = _orvpy.guide(_orvpy.parse_guider_text_to_guide_input(str(job)))["ready"]
    return run_guider_job.search_model(ready)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=9)
    parser.add_argument("--primaries", type=int, default=320)
    parser.add_argument("--job", nargs="*",
                        default=[str(ROOT / "tests" / "data" / "jobs" / "rock_salt_3_3.txt")])
    args = parser.parse_args()

    job = ROOT / "tests" / "data" / "jobs" / "rock_salt_ca_x.txt"
    ready = _orvpy.guide(_orvpy.parse_guider_text_to_guide_input(str(job)))["ready"]
    options: _orvpy.SolveOptions = {
        "enumeration_exhaust_all": True, "enumeration_save_memory": True, "swap": False}
    events: list[_orvpy.ProgressEvent] = []
    plain = min(cpu(lambda: _orvpy.solve({"ready": ready, "options": options}))
                for _ in range(args.repeat))
    shown = min(cpu(lambda: _orvpy.solve({"ready": ready, "options": {
        **options, "progress_callback": events.append}})) for _ in range(args.repeat))
    n_events = len(events) // args.repeat
    print(json.dumps({"job": job.name, "what": "one event", "events": n_events,
                      "us_per_event": round((shown - plain) / n_events * 1e6, 1)}))

    for job in args.job:
        model = guided(job)
        space = _orvpy.analyze_search_space(model)
        product, inner = run_guider_job.per_primary(space)
        n = args.primaries

        def one(**extra: "Unpack[_orvpy.SolveOptions]"):
            return lambda: _orvpy.solve({"ready": model, "options": {
                "local_enumeration_limit": n, "enumeration_save_memory": True, "swap": False,
                **extra}})

        events = []
        callback = median_share(one(), one(progress_callback=events.append), args.repeat)
        split = median_share(one(), lambda: walk.walk(model, 0, n, product, inner), args.repeat)
        print(json.dumps({
            "job": pathlib.Path(job).name, "primaries": n, "arrangements": n * product,
            "search_s": round(cpu(one()), 3),
            "callback_percent": callback, "events": len(events) // args.repeat,
            "split_walk_percent": split}))


if __name__ == "__main__":
    main()
