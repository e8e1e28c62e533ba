"""One process of a coordinated search; rank 0 prints what every process found, as JSON.

Usage: mpiexec -n N python -m mpi4py search_job.py MODEL OPTIONS_JSON
MODEL is "split", "pair" or "example:K" (the bundled example job with K + K substitutions).
"""

import json
import pathlib
import sys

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
    for recipe in ready["recipes"]:
        recipe["modifications"][0]["count"] = int(name.split(":")[1])
    return ready


def main():
    comm = MPI.COMM_WORLD
    runtime = {"use_mpi": True, "world_size": comm.Get_size(), "rank": comm.Get_rank()}
    result = _orvpy.solve({"ready": model(sys.argv[1]), "options": json.loads(sys.argv[2]),
                           "runtime": runtime})
    entries = result.get("window_evaluation", {}).get("entries", [])
    mine = {"primaries": sorted({e["candidate_index"] for e in entries}),
            "local_reduction": result["local_reduction"],
            "messages": [m for m in result["messages"] if "adaptive" in m or "budget" in m]}
    everyone = comm.gather(mine, root=0)
    if comm.Get_rank() == 0:
        merged = _orvpy.combine_local_reductions([p["local_reduction"] for p in everyone])
        print(json.dumps({"ranks": everyone, "merged": merged}))


main()
