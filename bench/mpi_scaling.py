"""Speed-up of a coordinated exhaustive search on 1, 2, 4 and 8 processes.

Usage: python bench/mpi_scaling.py [K] [--procs 1,2,4,8] [--best-of N] [--before DIR]

The job is the bundled example (rock salt, 2x2x2, 64 sites) with K Mg2+ on the Na+ sites and K
O2- on the Cl- sites (default 4), searched exhaustively without the per-entry list, with dynamic
chunking. Each process count is one mpiexec job; the wall time is rank 0's, from just before the
search to the merged result, so interpreter start and the guide are left out. Each figure is the
best of N jobs. With --before, DIR holds another build of the module (its _orvpy*.so), and every
job of the installed build is followed by the same job of that one, so that both meet the same
load of the machine; the table then gives both speed-ups, each against its own one-process run.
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


def child(n, module_dir=None):
    from mpi4py import MPI

    sys.path.insert(0, str(HERE))
    if module_dir:
        sys.path.insert(0, module_dir)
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


def job(p, k, module_dir=None) -> dict:
    mpiexec = pathlib.Path(sys.executable).parent / "mpiexec"
    cmd = [str(mpiexec), "-n", str(p), sys.executable, "-m", "mpi4py", __file__, "--child",
           str(k)] + ([module_dir] if module_dir else [])
    done = subprocess.run(cmd, capture_output=True, text=True, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("k", nargs="?", type=int, default=4)
    parser.add_argument("--procs", default="1,2,4,8")
    parser.add_argument("--best-of", type=int, default=1)
    parser.add_argument("--before", help="folder of another build of the module")
    args = parser.parse_args()
    builds = [None] + ([args.before] if args.before else [])
    procs = [int(x) for x in args.procs.split(",")]
    best: dict[tuple[str | None, int], dict] = {}
    for _ in range(args.best_of):
        for p in procs:
            for build in builds:
                r = job(p, args.k, build)
                if (build, p) not in best or r["wall_s"] < best[(build, p)]["wall_s"]:
                    best[(build, p)] = r
    header = f"{'procs':>5} {'wall_s':>9} {'speed-up':>8} {'arrangements':>13} {'e_min':>14}"
    if args.before:
        header += f" {'before_s':>9} {'before_x':>8}"
    print(header)
    for p in procs:
        r = best[(None, p)]
        line = (f"{p:>5} {r['wall_s']:>9.2f} {best[(None, procs[0])]['wall_s'] / r['wall_s']:>8.2f}"
                f" {r['count']:>13} {r['e_min']:>14.6f}")
        if args.before:
            b = best[(args.before, p)]
            assert (b["count"], b["e_min"]) == (r["count"], r["e_min"]), (b, r)
            base = best[(args.before, procs[0])]["wall_s"]
            line += f" {b['wall_s']:>9.2f} {base / b['wall_s']:>8.2f}"
        print(line)


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--child":
        child(int(sys.argv[2]), sys.argv[3] if len(sys.argv) > 3 else None)
    else:
        main()
