"""Crystals, recipes, ready models, dictionary edits and key lists shared by the module tests."""

A = 5.64  # rock-salt cell edge, angstrom
COULOMB = 14.39964547058623  # e^2 / (4 pi eps0) in eV angstrom
MADELUNG_ROCK_SALT = 1.747565  # textbook value

# Fractional positions in the conventional rock-salt cell.
CATIONS = [(0.0, 0.0, 0.0), (0.0, 0.5, 0.5), (0.5, 0.0, 0.5), (0.5, 0.5, 0.0)]
ANIONS = [(0.5, 0.0, 0.0), (0.0, 0.5, 0.0), (0.0, 0.0, 0.5), (0.5, 0.5, 0.5)]

# The counters of a swap loop or a site update, in dict order.
CACHE_STATS_KEYS = [
    "full_evaluations", "diff_evaluations", "real_cache_evaluations",
    "real_incremental_updates", "point_cache_evaluations", "point_incremental_updates",
    "recip_cache_evaluations", "recip_state_rebuilds", "recip_incremental_updates",
    "recip_fallback_evaluations", "diff_cache_enabled", "real_pair_terms", "recip_kpoint_terms",
]

# A process's local reduction dict, in dict order.
LOCAL_REDUCTION_KEYS = [
    "rank", "world_size", "primary_recipe_index", "processed_chunks", "processed_candidates",
    "initial_offset", "next_offset", "has_more", "exhaust_all", "has_samples", "local_e_min",
    "local_e_max", "local_best_candidate_index", "local_worst_candidate_index",
    "local_de_min_swap", "local_swap_count", "local_best_structure", "local_worst_structure",
    "local_best_structure_present", "local_worst_structure_present", "local_energy_table",
]


def lattice(lengths):
    a, b, c = lengths
    return {"a": [a, 0.0, 0.0], "b": [0.0, b, 0.0], "c": [0.0, 0.0, c]}


def cubic(a):
    return lattice((a, a, a))


def atom(kind, oxidation, position):
    x, y, z = position
    return {"kind": kind, "oxidation": oxidation, "x": x, "y": y, "z": z}


def rock_salt_atoms():
    """The conventional cell: Na+ at atoms 0-3, Cl- at 4-7."""
    return [atom("Na", 1.0, p) for p in CATIONS] + [atom("Cl", -1.0, p) for p in ANIONS]


def recipe(own, oxidation, random_pickup, rows):
    """One draw of `random_pickup` sites of kind `own`; rows are (to, oxidation, count)."""
    return {
        "from": own,
        "oxidation": oxidation,
        "random_pickup": random_pickup,
        "random_pickup_trial": 1,
        "modifications": [{"to": to, "oxidation": q, "count": n} for to, q, n in rows],
    }


def ready_model(cell, atoms, expansion, recipes, *, rg_find_factor, output_prefix,
                chop_level=None, poscar_species_counts=None):
    """A ready dict with its keys in the order the guide writes them."""
    model = {"lattice": cell, "atoms": atoms}
    if poscar_species_counts is not None:
        model["poscar_species_counts"] = poscar_species_counts
    model["supercell_expansion"] = list(expansion)
    model["rg_find_factor"] = rg_find_factor
    if chop_level is not None:
        model["chop_level"] = chop_level
    model["output_prefix"] = output_prefix
    model["recipes"] = recipes
    return model


class RecordingDict(dict):
    """Remembers which keys were fetched, in order."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.fetched = []

    def __getitem__(self, key):
        self.fetched.append(key)
        return super().__getitem__(key)


def edit(path, value=None, delete=False):
    """A change to a nested dict or list: sets, or deletes, the entry at `path`."""

    def apply(nested):
        target = nested
        for step in path[:-1]:
            target = target[step]
        if delete:
            del target[path[-1]]
        else:
            target[path[-1]] = value
        return nested

    return apply


def delete(path):
    return edit(path, delete=True)
