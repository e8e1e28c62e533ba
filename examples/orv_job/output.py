"""Output files of the example commands: POSCAR text, checked early and written whole or not at
all."""

import os
import pathlib
import tempfile

import _orvpy

from .command import JobError


def poscar_of_structure(structure, title):
    """POSCAR text of an explicit structure: sites grouped by kind, in order of first appearance."""
    kinds = []
    for site in structure["sites"]:
        if site["kind"] not in kinds:
            kinds.append(site["kind"])
    atoms: list[_orvpy.ReadyAtom] = [
        {"kind": s["kind"], "oxidation": s["oxidation"], "x": s["x"], "y": s["y"], "z": s["z"]}
        for kind in kinds
        for s in structure["sites"]
        if s["kind"] == kind
    ]
    ready: _orvpy.ReadyModel = {
        "lattice": structure["lattice"],
        "atoms": atoms,
        "poscar_species_counts": [
            {"kind": kind, "count": sum(1 for a in atoms if a["kind"] == kind)} for kind in kinds
        ],
        "supercell_expansion": [1, 1, 1],
        "rg_find_factor": 1,
        "output_prefix": title,
        "recipes": [],
    }
    return _orvpy.write_poscar_text(ready) + "\n"


def numbered(path, number):
    """best.POSCAR -> best-3.POSCAR; POSCAR -> POSCAR-3."""
    path = pathlib.Path(path)
    return path.with_name(f"{path.stem}-{number}{path.suffix}")


def check_writable(paths):
    """Fails at once, before any search, where one of the paths could not be written: a missing
    folder, a directory of that name, a folder that takes no new file."""
    probed = set()
    for path in map(pathlib.Path, paths):
        folder = path.parent
        if path.is_dir():
            raise JobError(f"cannot write {path}: it is a directory")
        if not folder.is_dir():
            reason = "is not a folder" if folder.exists() else "does not exist"
            raise JobError(f"cannot write {path}: the folder {folder} {reason}")
        if folder in probed:
            continue
        # The files are written by renaming a new file in the same folder, so the folder has to
        # take one; permission bits alone do not say so (root, read-only mounts, ACLs).
        try:
            fd, probe = tempfile.mkstemp(dir=folder, prefix=f".{path.name}.", suffix=".probe")
        except OSError as error:
            raise JobError(f"cannot write {path}: {error.strerror}") from error
        os.close(fd)
        os.unlink(probe)
        probed.add(folder)


def _new_file_mode():
    mask = os.umask(0)
    os.umask(mask)
    return 0o666 & ~mask


def write_atomically(path, text):
    """Writes text to a new file beside path and renames it over path, so that a kill, a full disk
    or any other failure leaves either the old file or the whole new one, never a part."""
    path = pathlib.Path(path)
    try:
        mode = path.stat().st_mode & 0o7777
    except FileNotFoundError:
        mode = _new_file_mode()
    try:
        fd, temporary = tempfile.mkstemp(dir=path.parent, prefix=f".{path.name}.", suffix=".tmp")
    except OSError as error:
        raise JobError(f"cannot write {path}: {error.strerror}") from error
    try:
        with os.fdopen(fd, "w") as out:
            out.write(text)
            out.flush()
            os.fsync(out.fileno())
        os.chmod(temporary, mode)
        os.replace(temporary, path)
    except BaseException as error:
        try:
            os.unlink(temporary)
        except FileNotFoundError:
            pass
        if isinstance(error, OSError):
            raise JobError(f"cannot write {path}: {error.strerror or error}") from error
        raise
    # The rename itself reaches the disk only with the folder.
    folder = os.open(path.parent, os.O_RDONLY)
    try:
        os.fsync(folder)
    finally:
        os.close(folder)
