"""Speed-up of a coordinated exhaustive search on 1, 2, 4 and 8 processes.

Usage: python bench/mpi_scaling.py [K] [--procs 1,2,4,8]

The job is the bundled example (rock salt, 2x2x2, 64 sites) with K Mg2+ on the Na+ sites and K
O2- on the Cl- sites (default 4), searched exhaustively without the per-entry list, with dynamic
chunking. Each process count is one mpiexec job; the wall time is rank 0's, from just before the
search to the merged result, so interpreter start and the guide are left out.
"""

import argparse
import json
import pathlib
import subprocess
import sys
import time
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    import _orvpy

HERE = pathlib.Path(__file__).resolve().parent
OPTIONS: "_orvpy.SolveOptions" = {"enumeration_exhaust_all": True,
                                  "enumeration_save_memory": True,
                                  "mpi_dynamic_chunking": True, "mpi_chunk_min": 16,
                                  "local_enumeration_limit": 16}


def child(n):
    from mpi4py import MPI

    sys.path.insert(0, str(HERE))
    import _orvpy
    from real_size import ready_model

    comm = MPI.COMM_WORLD
    ready = ready_model(n)
    runtime: _orvpy.RuntimeOptions = {
        "use_mpi": True, "world_size": comm.Get_size(), "rank": comm.Get_rank()}
    comm.Barrier()
    start = time.perf_counter()
    result = _orvpy.solve({"ready": ready, "options": OPTIONS, "runtime": runtime})
    reductions = comm.gather(result["local_reduction"], root=0)
    if comm.Get_rank() == 0:
        assert reductions is not None  # the root gets the list
        merged = _orvpy.combine_local_reductions(reductions)
        print(json.dumps({"wall_s": time.perf_counter() - start,
                          "count": merged["total_processed_candidates"],
                          "e_min": merged["global_e_min"]}))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("k", nargs="?", type=int, default=4)
    parser.add_argument("--procs", default="1,2,4,8")
    args = parser.parse_args()
    mpiexec = pathlib.Path(sys.executable).parent / "mpiexec"
    rows = []
    for p in [int(x) for x in args.procs.split(",")]:
        cmd = [str(mpiexec), "-n", str(p), sys.executable, "-m", "mpi4py", __file__, "--child",
               str(args.k)]
        done = subprocess.run(cmd, capture_output=True, text=True, check=True)
        rows.append((p, json.loads(done.stdout.strip().splitlines()[-1])))
    base = rows[0][1]["wall_s"]
    print(f"{'procs':>5} {'wall_s':>9} {'speed-up':>8} {'arrangements':>13} {'e_min':>14}")
    for p, r in rows:
        print(f"{p:>5} {r['wall_s']:>9.2f} {base / r['wall_s']:>8.2f} {r['count']:>13}"
              f" {r['e_min']:>14.6f}")


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--child":
        child(int(sys.argv[2]))
    else:
        main()
