"""Wall time and lowest energy of each way to search the bundled example, on one process.

Usage: python bench/search_modes.py [K ...] [--modes a,b,...] [--repeat R] [--budget S]

The job is the bundled example (rock salt, 2x2x2, 64 sites, the guide's image-range factor)
with K Mg2+ on the Na+ sites and K O2- on the Cl- sites (default K = 2 3 4). Modes:

  exhaustive   every arrangement, no entries, no swap stage
  default      the default options: one window of primary candidates, then the swap stage
  lean         the same without the per-entry list (enumeration_save_memory)
  budget       the whole range under a time budget of S seconds (running_index_delta -S, default
               3), the stride planned from the measured window cost, no entries, no swap stage
  generalized  compute_generalized_swap_loop with its default 20 starts over a cation and an
               anion group

Each case runs R times (default 1) in a fresh child process; the best wall time is printed with
the lowest energy found and the arrangements priced. The exhaustive 4 + 4 job (1.29 billion
arrangements) is not run: time it with `python bench/mpi_scaling.py 4 --procs 8`.
"""

import argparse
import json
import pathlib
import subprocess
import sys
import time
from typing import Any

HERE = pathlib.Path(__file__).resolve().parent

LEAN: dict[str, Any] = {"enumeration_save_memory": True}
CHARGES: list[Any] = [{"kind": "Na", "oxidation": 1.0}, {"kind": "Mg", "oxidation": 2.0},
           {"kind": "Cl", "oxidation": -1.0}, {"kind": "O", "oxidation": -2.0}]
GROUPS: list[Any] = [{"name": "cation", "source_kind": "Na", "allowed": ["Na", "Mg"]},
          {"name": "anion", "source_kind": "Cl", "allowed": ["Cl", "O"]}]


def child(mode, k, budget):
    sys.path.insert(0, str(HERE))
    import _orvpy
    from real_size import ready_model

    ready = ready_model(k)
    start = time.perf_counter()
    if mode == "generalized":
        swapped = _orvpy.compute_generalized_swap_loop(ready, {
            "site_groups": GROUPS, "element_charges": CHARGES,
            "rg_find_factor": ready["rg_find_factor"], "chop_level": ready["chop_level"]})
        wall = time.perf_counter() - start
        # What it prices is exchanges, not arrangements of the window walk.
        out = {"e_min": swapped["best_energy"],
               "priced": swapped["cache_stats"]["diff_evaluations"]}
    else:
        options: Any = {"exhaustive": dict(LEAN, enumeration_exhaust_all=True,
                                      swap_loop_enabled=False),
                   "default": {},
                   "lean": LEAN,
                   "budget": dict(LEAN, enumeration_exhaust_all=True,
                                  running_index_delta=-budget,
                                  adaptive_stride_scale_secondary=False,
                                  swap_loop_enabled=False)}[mode]
        result = _orvpy.solve({"ready": ready, "options": options})
        wall = time.perf_counter() - start
        summary = result["summary"]
        out = {"e_min": summary["global_e_min"], "priced": summary["global_count_total"]}
    out["wall_s"] = wall
    print(json.dumps(out))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("k", nargs="*", type=int, default=[2, 3, 4])
    parser.add_argument("--modes", default="exhaustive,default,lean,budget,generalized")
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--budget", type=int, default=3)
    args = parser.parse_args()
    print(f"{'job':>5} {'mode':>12} {'best wall_s':>11} {'arrangements':>13} {'lowest eV':>14}")
    for k in args.k:
        for mode in args.modes.split(","):
            if mode == "exhaustive" and k >= 4:
                print(f"{k}+{k}".rjust(5), f"{mode:>12}", "skipped: see bench/mpi_scaling.py")
                continue
            runs = []
            for _ in range(args.repeat):
                cmd = [sys.executable, __file__, "--child", mode, str(k), str(args.budget)]
                done = subprocess.run(cmd, capture_output=True, text=True, check=True,
                                      timeout=3600)
                runs.append(json.loads(done.stdout.strip().splitlines()[-1]))
            best = min(runs, key=lambda r: r["wall_s"])
            print(f"{k}+{k}".rjust(5), f"{mode:>12} {best['wall_s']:>11.3f}"
                  f" {str(best['priced']):>13} {best['e_min']:>14.6f}", flush=True)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    else:
        main()
