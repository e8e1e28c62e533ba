"""Place new sites into a crystal with the add-sites Monte Carlo and print the best placement.

Usage: python run_add_sites.py [add_sites.txt] [--guider guider.txt] [--cells 2 2 2] [--seed N]
           [--rg N] [--debug]

Reads the crystal from the POSCAR file a guider text file names, with the charges of its ion
list, repeats it into a supercell, and reads the placement rules from an add-sites Monte Carlo
file; runs the trials at the image-range factor the guide of the same guider file chooses (or
--rg) and prints whether a placement was found, its energy, the factor, the trial counts, the
monitor lines and the new and changed sites of the best placement.
"""

import argparse
import pathlib
import sys

import _orvpy

from orv_job.command import JobError, reading, run


def charged_structure(job):
    """The guider's parent crystal, each site with the first charge its ion list gives its kind."""
    charges: dict[str, float] = {}
    for entry in job["charges"]["values"]:
        charges.setdefault(entry["kind"], entry["oxidation"])
    structure = job["structure"]
    for site in structure["sites"]:
        site["oxidation"] = charges[site["kind"]]
    return structure


def supercell(structure, cells):
    """The structure repeated n1 x n2 x n3 times; fractional coordinates are rescaled."""
    n1, n2, n3 = cells
    cell = structure["lattice"]
    sites = [
        dict(site, x=(site["x"] + i) / n1, y=(site["y"] + j) / n2, z=(site["z"] + k) / n3)
        for i in range(n1)
        for j in range(n2)
        for k in range(n3)
        for site in structure["sites"]
    ]
    lattice = {axis: [n * v for v in cell[axis]] for axis, n in zip("abc", cells)}
    return dict(structure, lattice=lattice, sites=sites)


def main(argv=None):
    here = pathlib.Path(__file__).resolve().parent / "nacl_mg_o"
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("spec", nargs="?", default=str(here / "add_sites_monte_carlo.txt"))
    parser.add_argument("--guider", default=str(here / "guider.txt"))
    parser.add_argument("--cells", type=int, nargs=3, default=[2, 2, 2],
                        help="repetitions of the cell along a, b and c; the file's mesh is a "
                        "fraction of the supercell")
    parser.add_argument("--seed", type=int, default=0, help="random seed, 0 to 4294967295")
    parser.add_argument("--rg", type=int, metavar="N",
                        help="image-range factor of the energies (default: the one the guide of "
                        "the guider file chooses, where the Ewald total has converged; at 1 "
                        "the energies can be tens of eV off)")
    parser.add_argument("--debug", action="store_true", help="show the traceback of an error")
    args = parser.parse_args(argv)
    if args.rg is not None and args.rg < 1:
        parser.error("--rg must be 1 or more")

    with reading(args.spec):
        spec = _orvpy.parse_add_sites_monte_carlo_spec(args.spec)
    if not spec["present"]:
        raise JobError(f"{args.spec} holds no NAddKind line: not an add-sites Monte Carlo file")
    if spec["n_add_kind"] < 1:
        raise JobError(f"{args.spec} declares no kinds to add (NAddKind {spec['n_add_kind']})")
    with reading(args.guider):
        job = _orvpy.parse_guider_text_to_guide_input(args.guider)
    if args.rg is None:
        factor = _orvpy.guide(job)["diagnostics"]["rg_find_factor"]
        origin = f"the guide's for {args.guider}"
    else:
        factor, origin = args.rg, "--rg"
    structure = supercell(charged_structure(job), args.cells)
    result = _orvpy.run_add_sites_monte_carlo(
        structure, spec, {"random_seed": args.seed, "rg_find_factor": factor})

    print(f"success:               {result['success']}")
    print(f"best energy (eV):      {result['best_energy']:.6f}")
    print(f"image-range factor:    {factor} ({origin})")
    print(f"trials accepted:       {result['accepted_trials']} of {result['attempted_trials']}")
    print("log:")
    for line in result["log"]:
        print(f"  {line}")
    if result["success"]:
        print("new and changed sites:")
        before = structure["sites"]
        for i, site in enumerate(result["best_structure"]["sites"]):
            if i < len(before) and site["oxidation"] == before[i]["oxidation"]:
                continue
            print(f"  {site['kind']:<2} {site['x']:.4f} {site['y']:.4f} {site['z']:.4f}"
                  f"  charge {site['oxidation']:+g}")
    return 0


if __name__ == "__main__":
    sys.exit(run(main))
