"""Search a guider job on several MPI processes that share out the candidates dynamically.

Usage: mpiexec -n N python -m mpi4py run_mpi_job.py [guider.txt] [--chunk 16]

Every process guides the same job and runs the exhaustive search (without keeping the per-entry
list); rank 0 hands out chunks of primary candidates as the processes ask for work. The
per-process summaries are gathered to rank 0, merged with combine_local_reductions, and rank 0
prints the lowest and highest energies, the number of arrangements priced and each rank's share.
"""

import argparse
import pathlib

from mpi4py import MPI

import _orvpy


def main(argv=None):
    here = pathlib.Path(__file__).resolve().parent
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("guider", nargs="?", default=str(here / "nacl_mg_o" / "guider.txt"))
    parser.add_argument("--chunk", type=int, default=16, help="primary candidates per chunk")
    args = parser.parse_args(argv)

    comm = MPI.COMM_WORLD
    job = _orvpy.parse_guider_text_to_run_input(args.guider)
    ready = _orvpy.guide(job["guide"])["ready"]
    options: _orvpy.SolveOptions = {
        "enumeration_exhaust_all": True,
        "enumeration_save_memory": True,
        "mpi_dynamic_chunking": True,
        "local_enumeration_limit": args.chunk,
        "mpi_chunk_min": args.chunk,
    }
    # The runtime dict tells the core it is one of several processes; the chunks come from rank 0.
    runtime: _orvpy.RuntimeOptions = {
        "use_mpi": True, "world_size": comm.Get_size(), "rank": comm.Get_rank()}
    result = _orvpy.solve({"ready": ready, "options": options, "runtime": runtime})

    reductions = comm.gather(result["local_reduction"], root=0)
    if comm.Get_rank() != 0:
        return
    assert reductions is not None  # the root gets the list
    merged = _orvpy.combine_local_reductions(reductions)
    print(f"processes:          {comm.Get_size()}")
    print(f"lowest energy:      {merged['global_e_min']:.6f} eV"
          f" (rank {merged['which_rank_global_e_min']})")
    print(f"highest energy:     {merged['global_e_max']:.6f} eV"
          f" (rank {merged['which_rank_global_e_max']})")
    print(f"arrangements:       {merged['total_processed_candidates']}")
    for r in reductions:
        print(f"  rank {r['rank']}: {r['processed_candidates']} arrangements"
              f" in {r['processed_chunks']} chunks")


if __name__ == "__main__":
    main()
