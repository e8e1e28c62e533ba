"""Run a substitution job described by a guider text file and write its best arrangement.

Usage: python run_guider_job.py [guider.txt] [--out best.POSCAR]

Reads the job (and the POSCAR file its first recipe line names), runs the guide and the search in
one call, prints the chosen supercell, the image-range factor, the lowest and highest energies and
the number of arrangements priced, and writes the lowest-energy arrangement as a POSCAR file.
"""

import argparse
import pathlib
import sys

import _orvpy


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


def main(argv=None):
    here = pathlib.Path(__file__).resolve().parent
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("guider", nargs="?", default=str(here / "nacl_mg_o" / "guider.txt"))
    parser.add_argument("--out", default="best.POSCAR", help="where to write the best arrangement")
    args = parser.parse_args(argv)

    job = _orvpy.parse_guider_text_to_run_input(args.guider)
    result = _orvpy.run(job)
    guide, search = result["guide"], result["solve"]
    summary = search["summary"]

    n1, n2, n3 = guide["diagnostics"]["supercell_expansion"]
    print(f"supercell expansion:   {n1} x {n2} x {n3}")
    print(f"image-range factor:    {guide['diagnostics']['rg_find_factor']}")
    print(f"lowest energy (eV):    {summary['global_e_min']:.6f}")
    print(f"highest energy (eV):   {summary['global_e_max']:.6f}")
    print(f"arrangements priced:   {summary['global_count_total']}")

    best = search["best"]
    out = pathlib.Path(args.out)
    out.write_text(poscar_of_structure(best["structure"], best["label"]))
    print(f"best arrangement:      {best['label']} ({best['energy']:.6f} eV) -> {out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
