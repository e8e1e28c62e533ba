"""The CsCl-like models of the search entry point's tests and a call of `solve` on one."""

import math

import _orvpy

from builders import atom, lattice, ready_model, recipe

CELL = (4.0, 4.5, 5.0)
BASIS = [("Na", 1.0, (0.0, 0.0, 0.0)), ("Cl", -1.0, (0.5, 0.5, 0.5))]


def ready(expansion, recipes):
    """A CsCl-like cell, expanded; every recipe relabels all sites of its own kind."""
    return ready_model(lattice(CELL), [atom(*a) for a in BASIS], expansion, recipes,
                       rg_find_factor=1, chop_level=8.0, output_prefix="T")


def substitution_model(expansion, count):
    """All Na sites pooled, `count` of them become K: C(sites, count) arrangements."""
    sites = math.prod(expansion)
    return ready(expansion, [recipe("Na", 1.0, sites, [("K", 1.0, count)])])


BIG = substitution_model((4, 4, 2), 4)  # C(32, 4) = 35960 candidates
HUGE = substitution_model((4, 4, 4), 32)  # C(64, 32), about 1.8e18 candidates


def solve(model, **options):
    return _orvpy.solve({"ready": model, "options": options})
