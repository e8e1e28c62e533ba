"""Searches at the size users run them: peak memory, result-dict cost, Ctrl-C latency, budgets.

Usage: python bench/real_size.py [memory|dicts|footprint|cancel|budget|run|all]

The job is the bundled example (rock salt, 2x2x2, 64 sites, image-range factor 3) with n Mg2+
on the Na+ sites and n O2- on the Cl- sites ("n+n"). Each figure is taken in a fresh child
process so that peak resident memory belongs to that measurement alone.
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
import tracemalloc

HERE = pathlib.Path(__file__).resolve().parent
EXAMPLE = HERE.parent / "examples" / "nacl_mg_o"
GUIDER = EXAMPLE / "guider.txt"


def ready_model(n, expansion=None):
    """The example's ready model with n substitutions per recipe; `expansion` shrinks the
    supercell (each recipe then takes every site of its kind)."""
    import _orvpy

    job = _orvpy.parse_guider_text_to_run_input(str(GUIDER))
    ready = _orvpy.guide(job["guide"])["ready"]
    if expansion is not None:
        ready["supercell_expansion"] = list(expansion)
        cells = expansion[0] * expansion[1] * expansion[2]
    for recipe in ready["recipes"]:
        recipe["modifications"][0]["count"] = n
        if expansion is not None:
            own = sum(1 for a in ready["atoms"] if a["kind"] == recipe["from"])
            recipe["random_pickup"] = own * cells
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


def entries_line(result):
    return [m for m in result["messages"] if "enumeration_entries_kept" in m]


def entries_bytes(result):
    """Bytes tracemalloc sees go when the entries list of a result is dropped."""
    evaluation = result["window_evaluation"]
    count = len(evaluation["entries"])
    held = tracemalloc.get_traced_memory()[0]
    evaluation["entries"] = []
    return count, held - tracemalloc.get_traced_memory()[0]


def child(kind, n, options):
    """Runs one measurement in this process and prints its figures as JSON."""
    import _orvpy

    expansion = options.pop("bench_expansion", None)
    ready = ready_model(n, expansion)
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
            "messages": entries_line(result),
        }
    elif kind == "after_search":
        # From the last window's event to the return: post-loop steps, swap stage, result dict.
        marks = []
        options["progress_callback"] = lambda event: marks.append(
            (event["stage"], time.perf_counter()))
        result = _orvpy.solve({"ready": ready, "options": options})
        end = time.perf_counter()
        last = max(t for stage, t in marks if stage == "solve.chunk")
        out = {"after_search_s": end - last,
               "entries": len(result["window_evaluation"]["entries"])}
    elif kind == "footprint":
        tracemalloc.start()
        result = _orvpy.solve({"ready": ready, "options": options})
        count, size = entries_bytes(result)
        out = {"sites": len(result["best"]["structure"]["sites"]), "entries": count,
               "bytes_per_entry": size / max(1, count),
               "list_items": len(result["search_space"]["entries"][0]["first_candidate_labels"])}
    elif kind == "run":
        job = _orvpy.parse_guider_text_to_run_input(str(GUIDER))
        counts = {"Na": 32 - n, "Mg": n, "Cl": 32 - n, "O": n}
        for entry in job["guide"]["composition"]["entries"]:
            entry["count"] = counts[entry["kind"]]
        start = time.perf_counter()
        result = _orvpy.run(job)["solve"]
        out = {"wall_s": time.perf_counter() - start,
               "global_count_total": result["summary"]["global_count_total"],
               "entries": len(result["window_evaluation"]["entries"]),
               "messages": entries_line(result)}
    elif kind == "cancel":
        out = interrupted_after_one_second(
            lambda: _orvpy.solve({"ready": ready, "options": options}))
    elif kind.startswith("cancel_run_"):
        sites = int(kind.rsplit("_", 1)[1])
        with tempfile.TemporaryDirectory() as folder:
            path = guider_job(n, sites, pathlib.Path(folder))
            job = _orvpy.parse_guider_text_to_run_input(str(path))
            out = interrupted_after_one_second(lambda: _orvpy.run({**job, "solve": options}))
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
    print("## cost per entry (default solve, 2+2 and 3+3; kept minus save-memory)")
    for n in (2, 3):
        kept = run_child("solve", n, {})
        lean = run_child("solve", n, {"enumeration_save_memory": True})
        if "error" in kept or "error" in lean or not kept["entries"]:
            print(n, kept, lean)
            continue
        per = (kept["wall_s"] - lean["wall_s"]) / kept["entries"] * 1e6
        print(f"{n}+{n}: {kept['entries']} entries, {kept['wall_s']:.2f} s kept vs "
              f"{lean['wall_s']:.2f} s saved: {per:.1f} us per entry (search + dict)")
        kept = run_child("after_search", n, {})
        lean = run_child("after_search", n, {"enumeration_save_memory": True})
        per = (kept["after_search_s"] - lean["after_search_s"]) / kept["entries"] * 1e6
        print(f"{n}+{n}: after the last window {kept['after_search_s']:.3f} s kept vs "
              f"{lean['after_search_s']:.3f} s saved: {per:.2f} us per entry (dict written, "
              f"native entries freed)")


def footprint():
    print("## result dict bytes per entry (tracemalloc), 2+2 on 32 and 64 sites")
    rows = []
    for expansion in ([2, 2, 1], [2, 2, 2]):
        r = run_child("footprint", 2, {"bench_expansion": expansion, "swap": False})
        rows.append(r)
        print(json.dumps(r))
    if all("error" not in r for r in rows):
        (a, b) = rows
        per_site = (b["bytes_per_entry"] - a["bytes_per_entry"] -
                    16 * (b["list_items"] - a["list_items"])) / (b["sites"] - a["sites"])
        fixed = b["bytes_per_entry"] - per_site * b["sites"] - 16 * b["list_items"]
        print(f"fit (two lists of 8-byte slots): {fixed:.0f} bytes per entry + "
              f"{per_site:.1f} per site")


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


def run_job():
    print("## run of the example guider job, default options")
    for n in (2, 4):
        print(f"{n}+{n}: {json.dumps(run_child('run', n, {}, timeout=900))}")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], int(sys.argv[3]), json.loads(sys.argv[4]))
        sys.exit(0)
    what = sys.argv[1] if len(sys.argv) > 1 else "all"
    steps = {"memory": memory, "dicts": dicts, "footprint": footprint, "cancel": cancel,
             "budget": budget, "run": run_job}
    for name, step in steps.items():
        if what in (name, "all"):
            step()
