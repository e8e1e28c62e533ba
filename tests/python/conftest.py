import copy

import pytest


def _ready():
    return {
        "lattice": {"a": [4.0, 0.0, 0.0], "b": [0.0, 4.0, 0.0], "c": [0.0, 0.0, 4.0]},
        "atoms": [
            {"kind": "Na", "oxidation": 1.0, "x": 0.0, "y": 0.0, "z": 0.0},
            {"kind": "Cl", "oxidation": -1.0, "x": 0.5, "y": 0.5, "z": 0.5},
        ],
        "poscar_species_counts": [{"kind": "Na", "count": 1}, {"kind": "Cl", "count": 1}],
        "supercell_expansion": [2, 1, 1],
        "rg_find_factor": 3,
        "chop_level": 8.0,
        "output_prefix": "NaCl",
        "recipes": [
            {
                "from": "Na",
                "oxidation": 1.0,
                "random_pickup": 2,
                "random_pickup_trial": 1,
                "modifications": [{"to": "K", "oxidation": 1.0, "count": 1}],
            }
        ],
    }


@pytest.fixture
def ready():
    """A small ready model: a CsCl-like cell doubled along a, one Na -> K recipe."""
    return copy.deepcopy(_ready())
