"""Rank 0 prices small jobs on the side, alone, with each coordination option, while the other
processes never call the module; every process then meets at a barrier and says so."""

import pathlib
import sys

from mpi4py import MPI

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))

import _orvpy  # noqa: E402
from mpi_models import split_model  # noqa: E402

RUNTIMES = [None, {"use_mpi": False, "world_size": 2, "rank": 0},
            {"use_mpi": True, "world_size": 1, "rank": 0}]
OPTIONS = [{"mpi_dynamic_chunking": True}, {"mpi_adaptive_stride_sync": True},
           {"mpi_dynamic_chunking": True, "mpi_adaptive_stride_sync": True,
            "running_index_delta": -1}]

comm = MPI.COMM_WORLD
if comm.Get_rank() == 0:
    for runtime in RUNTIMES:
        for options in OPTIONS:
            call = {"ready": split_model(), "options": dict(options, swap_loop_enabled=False)}
            if runtime is not None:
                call["runtime"] = runtime
            _orvpy.solve(call)
comm.barrier()
print("rank %d done" % comm.Get_rank(), flush=True)
