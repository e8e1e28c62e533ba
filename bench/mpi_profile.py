"""Where the time of a coordinated exhaustive search goes, process by process.

Usage: python bench/mpi_profile.py [K] [--procs 2,4,8] [--lone]

The job and options are those of bench/mpi_scaling.py. Each process stamps the progress events
of its windows; rank 0 prints, per process: the set-up before its first window, the time inside
windows (pricing), the time between windows (the chunk hand-out rounds, which are collective, so
they include waiting for the slowest process), the time after its last window (the final rounds
and the wait for the others), and how many arrangements it priced. With --lone it runs, for
each count P, P searches at once that share nothing (each its own P-th of the job, no mpiexec),
and one such search alone: what the machine gives P processes that never wait for each other.
"""

import argparse
import json
import pathlib
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent


def child(n):
    from mpi4py import MPI

    sys.path.insert(0, str(HERE))
    import _orvpy
    from mpi_scaling import OPTIONS
    from real_size import ready_model

    comm = MPI.COMM_WORLD
    ready = ready_model(n)
    runtime: _orvpy.RuntimeOptions = {
        "use_mpi": True, "world_size": comm.Get_size(), "rank": comm.Get_rank()}
    marks: list[tuple[str, float]] = []
    options: _orvpy.SolveOptions = {
        **OPTIONS, "progress_callback": lambda event: marks.append(
            (event["stage"], time.perf_counter()))}
    comm.Barrier()
    start = time.perf_counter()
    result = _orvpy.solve({"ready": ready, "options": options, "runtime": runtime})
    end = time.perf_counter()
    chunks = [(stage, t) for stage, t in marks if stage.startswith("solve.chunk")]
    inside = between = 0.0
    for (s0, t0), (s1, t1) in zip(chunks, chunks[1:]):
        if s0 == "solve.chunk.started" and s1 == "solve.chunk":
            inside += t1 - t0
        elif s0 == "solve.chunk" and s1 == "solve.chunk.started":
            between += t1 - t0
    row = {"rank": comm.Get_rank(),
           "setup_s": (chunks[0][1] - start) if chunks else end - start,
           "inside_s": inside, "between_s": between,
           "after_s": (end - chunks[-1][1]) if chunks else 0.0,
           "wall_s": end - start,
           "windows": sum(1 for s, _ in chunks if s == "solve.chunk"),
           "count": result["summary"]["global_count_total"]}
    rows = comm.gather(row, root=0)
    if comm.Get_rank() == 0:
        print(json.dumps(rows))


def lone(n, p, r):
    sys.path.insert(0, str(HERE))
    import _orvpy
    from mpi_scaling import OPTIONS
    from real_size import ready_model

    ready = ready_model(n)
    options: _orvpy.SolveOptions = {**OPTIONS, "mpi_dynamic_chunking": False}
    runtime: _orvpy.RuntimeOptions = {"use_mpi": False, "world_size": p, "rank": r}
    start = time.perf_counter()
    result = _orvpy.solve({"ready": ready, "options": options, "runtime": runtime})
    print(json.dumps({"wall_s": time.perf_counter() - start,
                      "count": result["summary"]["global_count_total"]}))


def lone_table(n, counts):
    print(f"{'procs':>5} {'alone_M/s':>9} {'together_M/s (each)':>40}")
    for p in counts:
        def start(r):
            return subprocess.Popen([sys.executable, __file__, "--lone", str(n), str(p), str(r)],
                                    stdout=subprocess.PIPE, text=True)

        alone = json.loads(start(0).communicate()[0])
        together = [json.loads(q.communicate()[0]) for q in [start(r) for r in range(p)]]
        rates = " ".join(f"{r['count'] / r['wall_s'] / 1e6:.3f}" for r in together)
        print(f"{p:>5} {alone['count'] / alone['wall_s'] / 1e6:>9.3f} {rates:>40}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("k", nargs="?", type=int, default=3)
    parser.add_argument("--procs", default="2,4,8")
    parser.add_argument("--lone", action="store_true")
    args = parser.parse_args()
    if args.lone:
        lone_table(args.k, [int(x) for x in args.procs.split(",")])
        return
    mpiexec = pathlib.Path(sys.executable).parent / "mpiexec"
    for p in [int(x) for x in args.procs.split(",")]:
        cmd = [str(mpiexec), "-n", str(p), sys.executable, "-m", "mpi4py", __file__, "--child",
               str(args.k)]
        done = subprocess.run(cmd, capture_output=True, text=True, check=True)
        rows = json.loads(done.stdout.strip().splitlines()[-1])
        print(f"## {p} processes")
        print(f"{'rank':>4} {'setup_s':>8} {'inside_s':>9} {'between_s':>9} {'after_s':>8}"
              f" {'wall_s':>8} {'windows':>7} {'arrangements':>12}")
        for r in rows:
            print(f"{r['rank']:>4} {r['setup_s']:>8.2f} {r['inside_s']:>9.2f}"
                  f" {r['between_s']:>9.2f} {r['after_s']:>8.2f} {r['wall_s']:>8.2f}"
                  f" {r['windows']:>7} {r['count']:>12}")


if __name__ == "__main__":
    if len(sys.argv) > 4 and sys.argv[1] == "--lone":
        lone(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]))
    elif len(sys.argv) > 2 and sys.argv[1] == "--child":
        child(int(sys.argv[2]))
    else:
        main()
