"""Render the POSCAR and ready-file text of a ready model stored as JSON."""

import json
import pathlib
import sys

import _orvpy


def main() -> int:
    here = pathlib.Path(__file__).resolve().parent
    path = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else here / "nacl_ready.json"
    ready = json.loads(path.read_text())
    print("=== POSCAR ===")
    print(_orvpy.write_poscar_text(ready))
    print("=== ready file ===")
    print(_orvpy.write_ready_file_text(ready))
    return 0


if __name__ == "__main__":
    sys.exit(main())
