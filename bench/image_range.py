"""The Ewald total of one arrangement of the bundled example at image-range factors 1 to 5.

Usage: python bench/image_range.py          (pymatgen's total is added where pymatgen imports,
                                             as in bench/.venv-peer)

Prints the guide's own factor search for the example job, then the total of its first
(canonical) arrangement, two Mg on the first Na sites and two O on the first Cl sites of the
64-site supercell, priced by orv at each factor and by pymatgen's EwaldSummation with its
defaults, with the difference between the two.
"""

import pathlib

import _orvpy

ROOT = pathlib.Path(__file__).resolve().parent.parent
GUIDER = ROOT / "examples" / "nacl_mg_o" / "guider.txt"


def ready_of_sites(structure, factor):
    """A ready model without recipes: a search of it prices its one arrangement."""
    atoms = [{k: s[k] for k in ("kind", "oxidation", "x", "y", "z")} for s in structure["sites"]]
    return {"lattice": structure["lattice"], "atoms": atoms, "supercell_expansion": [1, 1, 1],
            "rg_find_factor": factor, "output_prefix": "one", "recipes": []}


def orv_total(structure, factor):
    result = _orvpy.solve({"ready": ready_of_sites(structure, factor),
                           "options": {"swap_loop_enabled": False}})
    return result["best"]["energy"]


def pymatgen_total(structure):
    try:
        from pymatgen.analysis.ewald import EwaldSummation
        from pymatgen.core import Lattice, Structure
    except ImportError:
        return None
    lat = structure["lattice"]
    sites = structure["sites"]
    peer = Structure(Lattice([lat["a"], lat["b"], lat["c"]]), [s["kind"] for s in sites],
                     [[s["x"], s["y"], s["z"]] for s in sites])
    peer.add_oxidation_state_by_site([s["oxidation"] for s in sites])
    return EwaldSummation(peer).total_energy


def main():
    job = _orvpy.parse_guider_text_to_run_input(str(GUIDER))
    guided = _orvpy.guide(job["guide"])
    print("guide's factor search (the parent supercell, no substitution):")
    for line in guided["diagnostics"]["messages"]:
        if line.startswith("RGFindFactor="):
            print("   ", line)
    ready = guided["ready"]
    first = _orvpy.solve({"ready": ready, "options": {"local_enumeration_limit": 1,
                                                      "swap_loop_enabled": False}})
    entry = first["window_evaluation"]["entries"][0]
    structure = entry["snapshot"]["structure"]
    peer = pymatgen_total(structure)
    print(f"canonical arrangement (candidate {entry['candidate_index']}), total energy in eV:")
    print("factor           orv" + ("        pymatgen    orv - pymatgen" if peer else ""))
    for factor in range(1, 6):
        e = orv_total(structure, factor)
        line = f"{factor:>6} {e:>13.8f}"
        if peer is not None:
            line += f" {peer:>15.8f} {e - peer:>17.2e}"
        print(line)
    print(f"guide's factor: {ready['rg_find_factor']}; the search priced this arrangement at "
          f"{entry['energy']:.8f} eV")


if __name__ == "__main__":
    main()
