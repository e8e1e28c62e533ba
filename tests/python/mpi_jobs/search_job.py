"""One process of a coordinated search; rank 0 prints what every process found, as JSON.

Usage: mpiexec -n N python -m mpi4py search_job.py MODEL OPTIONS_JSON [SLOW]
MODEL is "split", "pair", "example:K" (the bundled example job with K + K substitutions) or
"example:first" (its first recipe alone: 496 arrangements, no nesting). With SLOW, a progress
callback sleeps that many seconds at every finished window, so that a budget is reached.
"""

import json
import pathlib
import sys
import time

from mpi4py import MPI

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))

import _orvpy  # noqa: E402
from mpi_models import pair_model, split_model  # noqa: E402


def model(name):
    if name == "split":
        return split_model()
    if name == "pair":
        return pair_model()
    guider = HERE.parents[2] / "examples" / "nacl_mg_o" / "guider.txt"
    ready = _orvpy.guide(_orvpy.parse_guider_text_to_run_input(str(guider))["guide"])["ready"]
    if name == "example:first":
        ready["recipes"] = ready["recipes"][:1]
        return ready
    for recipe in ready["recipes"]:
        recipe["modifications"][0]["count"] = int(name.split(":")[1])
    return ready


def main():
    comm = MPI.COMM_WORLD
    runtime = {"use_mpi": True, "world_size": comm.Get_size(), "rank": comm.Get_rank()}
    options = json.loads(sys.argv[2])
    if len(sys.argv) > 3:
        pause = float(sys.argv[3])

        def slow(event):
            if event["stage"] == "solve.chunk":
                time.sleep(pause)

        options["progress_callback"] = slow
    result = _orvpy.solve({"ready": model(sys.argv[1]), "options": options, "runtime": runtime})
    entries = result.get("window_evaluation", {}).get("entries", [])
    mine = {"primaries": sorted({e["candidate_index"] for e in entries}),
            "priced": [e["candidate_index"] for e in entries],
            "local_reduction": result["local_reduction"],
            "messages": [m for m in result["messages"] if "adaptive" in m or "budget" in m]}
    everyone = comm.gather(mine, root=0)
    if comm.Get_rank() == 0:
        merged = _orvpy.combine_local_reductions([p["local_reduction"] for p in everyone])
        print(json.dumps({"ranks": everyone, "merged": merged}))


main()
