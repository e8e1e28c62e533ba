"""Rank 1 fails before its search while the others wait for it in their first chunk round."""

import pathlib
import sys

from mpi4py import MPI

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))

import _orvpy  # noqa: E402
from mpi_models import chunk_options, split_model  # noqa: E402

comm = MPI.COMM_WORLD
if comm.Get_rank() == 1:
    raise ValueError("rank 1 gives up")
runtime = {"use_mpi": True, "world_size": comm.Get_size(), "rank": comm.Get_rank()}
_orvpy.solve({"ready": split_model(), "options": chunk_options(5), "runtime": runtime})
