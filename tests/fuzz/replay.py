"""Replays one call kept by the dict fuzzer and prints how it ended, as one line of JSON.

    python tests/fuzz/replay.py FINDING.repr

The file holds a Python literal {"function", "args", "kwargs", "files"} after its comment lines;
the files are written into a fresh scratch folder, which becomes the working directory, and the
call runs under the fuzzer's address-space limit. A crash or a hang shows as no output at all.
"""

import json
import math
import os
import pathlib
import resource
import sys
import tempfile

MEMORY_LIMIT = 2 << 30


def load(path):
    text = pathlib.Path(path).read_text()
    return eval(text, {"inf": math.inf, "nan": math.nan})  # noqa: S307 - our own literals


def replay(spec):
    import _orvpy

    with tempfile.TemporaryDirectory(prefix="orv_replay_") as scratch:
        for name, data in spec.get("files", {}).items():
            target = pathlib.Path(scratch) / name
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_bytes(data)
        os.chdir(scratch)
        resource.setrlimit(resource.RLIMIT_AS, (MEMORY_LIMIT, MEMORY_LIMIT))
        try:
            getattr(_orvpy, spec["function"])(*spec["args"], **spec.get("kwargs", {}))
        except BaseException as error:  # noqa: B036 - the caller sorts the kinds
            return {"outcome": "raised", "kind": type(error).__name__, "message": str(error)}
        return {"outcome": "ok", "kind": None, "message": ""}


if __name__ == "__main__":
    print(json.dumps(replay(load(sys.argv[1]))), flush=True)
