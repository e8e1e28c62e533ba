"""Searches at the size users run them: peak memory, result-dict cost, Ctrl-C latency, budgets.

Usage: python bench/real_size.py [memory|dicts|cancel|budget|all]

The job is the bundled example (rock salt, 2x2x2, 64 sites, image-range factor 3) with n Mg2+
on the Na+ sites and n O2- on the Cl- sites. Each figure is taken in a fresh child process so
that peak resident memory belongs to that measurement alone.
"""

import json
import os
import pathlib
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
EXAMPLE = HERE.parent / "examples" / "nacl_mg_o"
GUIDER = EXAMPLE / "guider.txt"


def ready_model(n):
    import _orvpy

    job = _orvpy.parse_guider_text_to_run_input(str(GUIDER))
    ready = _orvpy.guide(job["guide"])["ready"]
    for recipe in ready["recipes"]:
        recipe["modifications"][0]["count"] = n
    return ready


def guider_job(n, sites, folder):
    """The example guider edited to n Mg on the Na sites and n O on the Cl sites of a supercell
    of `sites` sites, written beside its POSCAR in `folder`; returns its path."""
    text = GUIDER.read_text()
    dopant = n / sites
    target = f"Target\tNa {0.5 - dopant!r} Mg {dopant!r} Cl {0.5 - dopant!r} O {dopant!r}"
    lines = [target if line.startswith("Target") else
             f"NTargetSites {sites}" if line.startswith("NTargetSites") else line
             for line in text.splitlines()]
    shutil.copy(EXAMPLE / "POSCAR", folder / "POSCAR")
    path = folder / "guider.txt"
    path.write_text("\n".join(lines) + "\n")
    return path


def interrupted_after_one_second(call):
    """Seconds from a SIGINT sent 1 s into `call` to its KeyboardInterrupt."""
    signal.setitimer(signal.ITIMER_REAL, 1.0)
    signal.signal(signal.SIGALRM, lambda *_: os.kill(os.getpid(), signal.SIGINT))
    start = time.perf_counter()
    try:
        call()
        return {"error": "returned before the interrupt"}
    except KeyboardInterrupt:
        return {"latency_s": time.perf_counter() - start - 1.0}


def child(kind, n, options):
    """Runs one measurement in this process and prints its figures as JSON."""
    import _orvpy

    ready = ready_model(n)
    if kind == "solve":
        start = time.perf_counter()
        result = _orvpy.solve({"ready": ready, "options": options})
        wall = time.perf_counter() - start
        summary = result["summary"]
        entries = result.get("window_evaluation", {}).get("entries", [])
        out = {
            "wall_s": wall,
            "global_e_min": summary["global_e_min"],
            "global_count_total": summary["global_count_total"],
            "entries": len(entries),
            "messages": [m for m in result["messages"] if "entries" in m],
        }
    elif kind == "cancel":
        out = interrupted_after_one_second(
            lambda: _orvpy.solve({"ready": ready, "options": options}))
    elif kind.startswith("cancel_run_"):
        sites = int(kind.rsplit("_", 1)[1])
        with tempfile.TemporaryDirectory() as folder:
            path = guider_job(n, sites, pathlib.Path(folder))
            job = _orvpy.parse_guider_text_to_run_input(str(path))
            out = interrupted_after_one_second(lambda: _orvpy.run(dict(job, solve=options)))
    out["peak_rss_mb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps(out))


def run_child(kind, n, options, timeout=600):
    cmd = [sys.executable, __file__, "--child", kind, str(n), json.dumps(options)]
    done = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
    if done.returncode != 0:
        return {"error": done.stderr.strip().splitlines()[-1:] or done.returncode}
    return json.loads(done.stdout.strip().splitlines()[-1])


def memory():
    print("## default solve, peak memory (n Mg on Na + n O on Cl, 64 sites)")
    cases = [(3, {}), (3, {"enumeration_save_memory": True}), (3, {"running_index_delta": -10})]
    for n, options in cases:
        r = run_child("solve", n, options)
        print(f"{n}+{n} {json.dumps(options):40s} {json.dumps(r)}")


def dicts():
    print("## result dict cost per entry (default solve, 2+2 and 3+3)")
    for n in (2, 3):
        kept = run_child("solve", n, {})
        lean = run_child("solve", n, {"enumeration_save_memory": True})
        if "error" in kept or "error" in lean or not kept["entries"]:
            print(n, kept, lean)
            continue
        per = (kept["wall_s"] - lean["wall_s"]) / kept["entries"] * 1e6
        print(f"{n}+{n}: {kept['entries']} entries, {kept['wall_s']:.2f} s kept vs "
              f"{lean['wall_s']:.2f} s saved: {per:.1f} us per entry (search + dict)")


def cancel():
    options = {"enumeration_exhaust_all": True, "enumeration_save_memory": True}
    print("## SIGINT 1 s into an exhaustive solve of 4+4 (no entries)")
    print(json.dumps(run_child("cancel", 4, options, timeout=120)))
    print("## SIGINT 1 s into an exhaustive run of the guider edited to 4+4")
    print(json.dumps(run_child("cancel_run_64", 4, options, timeout=120)))
    # At 512 sites one Ewald sum of the guide's factor search takes about a second, and the
    # signal arrives during one: the latency is what is left of that sum.
    print("## SIGINT 1 s into a run of the guider edited to 32+32 on 512 sites (guide)")
    print(json.dumps(run_child("cancel_run_512", 32, options, timeout=120)))


def budget():
    print("## time budget with default options otherwise, 4+4")
    for seconds in (3, 10):
        r = run_child("solve", 4, {"running_index_delta": -seconds}, timeout=300)
        print(f"budget {seconds} s: {json.dumps(r)}")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], int(sys.argv[3]), json.loads(sys.argv[4]))
        sys.exit(0)
    what = sys.argv[1] if len(sys.argv) > 1 else "all"
    for name in ("memory", "dicts", "cancel", "budget"):
        if what in (name, "all"):
            globals()[name]()
