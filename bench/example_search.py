"""Arrangements per second of the bundled example's exhaustive search on one process.

Usage: python bench/example_search.py [K ...]

The job is the bundled example (rock salt, 2x2x2, 64 sites, image-range factor 3) with K Mg2+ on
the Na+ sites and K O2- on the Cl- sites (default 2: 246,016 arrangements), searched exhaustively
without the per-entry list or the swap stage. Prints one JSON line per K: the solve's wall time,
the arrangements priced and their rate, and the lowest energy found.
"""

import json
import pathlib
import sys
import time
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    import _orvpy

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from real_size import ready_model  # noqa: E402

OPTIONS: "_orvpy.SolveOptions" = {"enumeration_exhaust_all": True,
                                  "enumeration_save_memory": True,
                                  "swap_loop_enabled": False, "local_enumeration_limit": 256}


def main(counts):
    import _orvpy

    for k in counts:
        ready = ready_model(k)
        start = time.perf_counter()
        result = _orvpy.solve({"ready": ready, "options": OPTIONS})
        wall = time.perf_counter() - start
        count = result["summary"]["global_count_total"]
        print(json.dumps({"k": k, "arrangements": count, "solve_s": round(wall, 3),
                          "arrangements_per_s": round(count / wall),
                          "global_e_min": result["summary"]["global_e_min"]}))


if __name__ == "__main__":
    main([int(a) for a in sys.argv[1:]] or [2])
