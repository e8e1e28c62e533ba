"""Models and options shared by the in-process and the multi-process coordination tests."""

from builders import A, cubic, ready_model, recipe, rock_salt_atoms


def split_model():
    # Rock salt 2x1x1 (8 Na, 8 Cl): two Na -> Mg (28 primary candidates), one Cl -> O (8 each).
    recipes = [recipe("Na", 1.0, 8, [("Mg", 2.0, 2)]), recipe("Cl", -1.0, 8, [("O", -2.0, 1)])]
    return ready_model(cubic(A), rock_salt_atoms(), [2, 1, 1], recipes, rg_find_factor=2,
                       output_prefix="mpi")


def wide_model():
    # As split_model, with three Na -> Mg: 56 primary candidates.
    recipes = [recipe("Na", 1.0, 8, [("Mg", 2.0, 3)]), recipe("Cl", -1.0, 8, [("O", -2.0, 1)])]
    return ready_model(cubic(A), rock_salt_atoms(), [2, 1, 1], recipes, rg_find_factor=2,
                       output_prefix="mpi")


def pair_model():
    # One Mg on a pick-up of two Na sites: 2 primary candidates.
    recipes = [recipe("Na", 1.0, 2, [("Mg", 2.0, 1)])]
    return ready_model(cubic(A), rock_salt_atoms(), [1, 1, 1], recipes, rg_find_factor=2,
                       output_prefix="pair")


def chunk_options(chunk, **extra):
    """Exhaustive, dynamic chunks of exactly `chunk` primary candidates."""
    options = {"enumeration_exhaust_all": True, "swap_loop_enabled": False,
               "mpi_dynamic_chunking": True, "local_enumeration_limit": chunk,
               "mpi_chunk_min": chunk, "mpi_chunk_max": chunk}
    options.update(extra)
    return options
