"""Arrangements a second of the 512-site exhaustive search (rock salt 4x4x4, 2 Mg2+ on the Na+
sites and 1 O2- on the Cl- sites, 8.36 million arrangements), one thread, no per-entry list.

Usage: python bench/sparse_walk_512.py [--repeat N]

Each run is a fresh child process; the figure is the search's own wall time.
"""

import argparse
import json
import pathlib
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
OPTIONS = {"enumeration_exhaust_all": True, "enumeration_save_memory": True,
           "swap_loop_enabled": False}


def child():
    import _orvpy

    sys.path.insert(0, str(HERE))
    from real_size import ready_model

    ready = ready_model(1, (4, 4, 4))
    ready["recipes"][0]["modifications"][0]["count"] = 2
    start = time.perf_counter()
    result = _orvpy.solve({"ready": ready, "options": OPTIONS})
    wall = time.perf_counter() - start
    count = result["summary"]["global_count_total"]
    print(json.dumps({"wall_s": wall, "count": count, "per_s": count / wall,
                      "e_min": result["summary"]["global_e_min"]}))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=1)
    args = parser.parse_args()
    for _ in range(args.repeat):
        done = subprocess.run([sys.executable, __file__, "--child"], capture_output=True,
                              text=True, check=True)
        print(done.stdout.strip().splitlines()[-1])


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child()
    else:
        main()
