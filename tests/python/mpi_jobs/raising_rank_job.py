"""An exhaustive search with dynamic chunking in which one process's call ends by an exception
that its script catches: rank 1's progress callback raises, or rank 1 is interrupted by SIGINT,
or rank 0's guide fails inside `run` before its search begins. The other processes finish their
searches; rank 0 prints what every process got, as JSON.

Usage: mpiexec -n N python -m mpi4py raising_rank_job.py raise|sigint|guide
"""

import json
import os
import pathlib
import signal
import sys

from mpi4py import MPI

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))

import _orvpy  # noqa: E402
from mpi_models import chunk_options, wide_model  # noqa: E402

# A launcher started in the background may have left SIGINT ignored.
signal.signal(signal.SIGINT, signal.default_int_handler)
comm = MPI.COMM_WORLD
rank = comm.Get_rank()
how = sys.argv[1]
events = []


def progress(event):
    events.append(event["stage"])
    if rank == 1 and len(events) == 3:
        if how == "raise":
            raise ValueError("rank 1's callback gives up")
        os.kill(os.getpid(), signal.SIGINT)


options = chunk_options(2, progress_callback=progress, enumeration_save_memory=True)
runtime = {"use_mpi": True, "world_size": comm.Get_size(), "rank": rank}
try:
    if how == "guide":
        guider = pathlib.Path(__file__).resolve().parents[3] / "examples/nacl_mg_o/guider.txt"
        job = _orvpy.parse_guider_text_to_run_input(str(guider))
        if rank == 0:
            job["guide"]["structure"]["sites"] = []
        job["solve"] = chunk_options(2, enumeration_save_memory=True)
        job["runtime"] = runtime
        result = _orvpy.run(job)["solve"]
    else:
        result = _orvpy.solve({"ready": wide_model(), "options": options, "runtime": runtime})
    mine = {"rank": rank, "ended": "normally",
            "processed": result["local_reduction"]["processed_candidates"],
            "has_more": result["local_reduction"]["has_more"]}
except (ValueError, KeyboardInterrupt, RuntimeError) as error:
    mine = {"rank": rank, "ended": type(error).__name__, "processed": 0, "has_more": None}
everyone = comm.gather(mine, root=0)
if rank == 0:
    print(json.dumps(everyone))
