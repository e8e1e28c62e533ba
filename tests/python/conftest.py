import signal

import pytest

from builders import atom, cubic, ready_model, recipe

# A test run started in the background by a non-interactive shell has SIGINT ignored, and an
# ignored signal stays ignored in every child: the interrupt tests' children would never see
# theirs. A handled one is reset to the default in a child, whose interpreter then installs its
# own handler.
signal.signal(signal.SIGINT, signal.default_int_handler)


@pytest.fixture
def ready():
    """A small ready model: a CsCl-like cell doubled along a, one Na -> K recipe."""
    return ready_model(
        cubic(4.0),
        [atom("Na", 1.0, (0.0, 0.0, 0.0)), atom("Cl", -1.0, (0.5, 0.5, 0.5))],
        [2, 1, 1],
        [recipe("Na", 1.0, 2, [("K", 1.0, 1)])],
        rg_find_factor=3,
        chop_level=8.0,
        output_prefix="NaCl",
        poscar_species_counts=[{"kind": "Na", "count": 1}, {"kind": "Cl", "count": 1}],
    )
