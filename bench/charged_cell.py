"""orv against pymatgen on a cell with a net charge: every arrangement of one composition.

Usage: bench/.venv-peer/bin/python bench/charged_cell.py

Rock salt doubled along a (16 sites) with two Mg2+ on the eight Na+ sites and one O2- on the
eight Cl- sites: a net charge of +1 e, 224 arrangements. orv prices every one of them (an
exhaustive search that keeps its entries, image-range factor 3); pymatgen's EwaldSummation prices
the same site lists with its defaults, which add the energy of a neutralising background. Prints
the spread of the differences, the background term computed from orv's own Ewald parameter, and
whether the two codes order the arrangements alike.
"""

import math

import _orvpy
from pymatgen.analysis.ewald import EwaldSummation
from pymatgen.core import Lattice, Structure

A = 5.64
CATIONS = [(0, 0, 0), (0, 0.5, 0.5), (0.5, 0, 0.5), (0.5, 0.5, 0)]
ANIONS = [(0.5, 0, 0), (0, 0.5, 0), (0, 0, 0.5), (0.5, 0.5, 0.5)]
COULOMB = 14.399645  # e^2 / (4 pi eps0) in eV A, as pymatgen's EwaldSummation.CONV_FACT


def recipe(source, charge, to, to_charge, count):
    return {"from": source, "oxidation": charge, "random_pickup": 8, "random_pickup_trial": 1,
            "modifications": [{"to": to, "oxidation": to_charge, "count": count}]}


def ready():
    atoms = [{"kind": "Na", "oxidation": 1.0, "x": x, "y": y, "z": z} for x, y, z in CATIONS]
    atoms += [{"kind": "Cl", "oxidation": -1.0, "x": x, "y": y, "z": z} for x, y, z in ANIONS]
    return {"lattice": {"a": [A, 0.0, 0.0], "b": [0.0, A, 0.0], "c": [0.0, 0.0, A]},
            "atoms": atoms, "supercell_expansion": [2, 1, 1], "rg_find_factor": 3,
            "output_prefix": "NaCl_Mg2_O1", "recipes": [recipe("Na", 1.0, "Mg", 2.0, 2),
                                                        recipe("Cl", -1.0, "O", -2.0, 1)]}


def peer_structure(structure):
    lat = structure["lattice"]
    sites = structure["sites"]
    s = Structure(Lattice([lat["a"], lat["b"], lat["c"]]), [x["kind"] for x in sites],
                  [[x["x"], x["y"], x["z"]] for x in sites])
    s.add_oxidation_state_by_site([x["oxidation"] for x in sites])
    return s


def main():
    result = _orvpy.solve({"ready": ready(), "options": {"enumeration_exhaust_all": True,
                                                         "swap_loop_enabled": False}})
    entries = result["window_evaluation"]["entries"]
    orv = [e["energy"] for e in entries]
    peer = [EwaldSummation(peer_structure(e["snapshot"]["structure"])).total_energy
            for e in entries]
    diff = [a - b for a, b in zip(orv, peer)]
    sites = entries[0]["snapshot"]["structure"]["sites"]
    charge = sum(x["oxidation"] for x in sites)
    volume = 2 * A**3
    # orv's Ewald parameter; the background energy is -pi Q^2 k / (2 V eta).
    eta = math.pi * (len(sites) / math.sqrt(2) / volume**2) ** (1 / 3)
    background = -math.pi * charge**2 * COULOMB / (2 * volume * eta)
    rank = sorted(range(len(orv)), key=lambda i: (round(orv[i], 6), i))
    rank_peer = sorted(range(len(peer)), key=lambda i: (round(peer[i], 6), i))
    print(f"{len(entries)} arrangements of {len(sites)} sites, net charge {charge:+g} e")
    print(f"orv      lowest {min(orv):.6f} eV, highest {max(orv):.6f} eV")
    print(f"pymatgen lowest {min(peer):.6f} eV, highest {max(peer):.6f} eV")
    print(f"orv - pymatgen: {min(diff):.6f} to {max(diff):.6f} eV "
          f"(spread {max(diff) - min(diff):.1e} eV)")
    print(f"minus the background term at orv's eta = {eta:.6f} 1/A^2: {-background:.6f} eV")
    print(f"same order of the 224 arrangements: {rank == rank_peer}; same lowest: "
          f"{rank[0] == rank_peer[0]}")


if __name__ == "__main__":
    main()
