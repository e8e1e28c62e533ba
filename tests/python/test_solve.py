"""The search entry point: input and option reading, the result dictionaries, and an exhaustive
search against independently priced arrangements. Callbacks, signals and the interpreter lock:
test_solve_callbacks.py."""

import itertools
import time

import _orvpy
import pytest

from builders import LOCAL_REDUCTION_KEYS, RecordingDict, atom, lattice, recipe
from solve_models import BASIS, BIG, CELL, HUGE, ready, solve, substitution_model

pytestmark = pytest.mark.skipif(
    not hasattr(_orvpy, "solve"), reason="solve is not registered in this build"
)


def window_indices(result):
    return [c["candidate_index"] for c in result["search_space"]["primary_slice_window"]
            ["candidates"]]


# ---------------------------------------------------------------------------------------------
# Options


@pytest.mark.parametrize("model, has_more", [(BIG, True), (substitution_model((4, 4, 2), 1),
                                                           False)])
@pytest.mark.parametrize("request_dict", [{}, {"options": {}}])
def test_default_options_walk_one_window_of_32(model, has_more, request_dict):
    result = _orvpy.solve({"ready": model} | request_dict)
    assert window_indices(result) == list(range(1, 33))
    loop = result["local_enumeration_loop"]
    assert (loop["processed_chunks"], loop["processed_candidates"]) == (1, 32)
    assert (loop["chunk_limit"], loop["max_chunks"], loop["next_offset"]) == (32, 1, 32)
    assert loop["has_more"] is has_more


@pytest.mark.parametrize(
    "options, stride",
    [
        ({}, 1),
        ({"running_index_delta": 500}, 500),
        ({"running_index_delta": 500, "local_enumeration_stride": 1}, 1),
        ({"running_index_delta": 500, "local_enumeration_stride": 3}, 3),
        ({"running_index_delta": 1}, 1),
        ({"running_index_delta": 2}, 2),
        ({"local_enumeration_stride": 7}, 7),
    ],
)
def test_stride_rule(options, stride):
    result = solve(BIG, swap=False, **options)
    assert window_indices(result) == [1 + stride * k for k in range(32)]
    assert result["local_enumeration_loop"]["next_offset"] == 32 * stride


SWAP_LINE = "[SOLVE] swap_loop_enabled=true mode=1 max_swap=2"


@pytest.mark.parametrize(
    "options, enabled",
    [
        ({}, True),
        ({"swap": False}, False),
        ({"swap": False, "swap_loop_enabled": True}, True),
        ({"swap_loop_enabled": False}, False),
        ({"swap": 0}, False),
        # An unknown mode is read as given and runs as best improvement.
        ({"swap_loop_mode": 5, "swap_loop_seed_source": 7}, True),
    ],
)
def test_swap_is_the_default_of_swap_loop_enabled(options, enabled):
    messages = solve(BIG, **options)["messages"]
    assert (SWAP_LINE in messages) is enabled


OPTION_KEYS = [
    "verbose", "create_recipe_strict_mode", "print_stablest_unstablest", "running_index_delta",
    "running_index_monitor", "local_enumeration_offset", "local_enumeration_limit",
    "local_enumeration_max_chunks", "local_enumeration_stride", "enumeration_exhaust_all",
    "enumeration_save_memory", "mpi_adaptive_stride_sync", "mpi_dynamic_chunking",
    "mpi_chunk_min", "mpi_chunk_max", "mpi_scheduler_heartbeat", "adaptive_stride_override_9",
    "adaptive_stride_override_19", "adaptive_stride_scale_secondary", "swap", "max_swap",
    "swap_loop_enabled", "swap_loop_mode", "swap_loop_seed_source", "swap_loop_starting_sites",
    "progress_include_best_structure", "restart_recipe_filename", "progress_callback",
]


@pytest.mark.parametrize("delta", [3, -5])
def test_options_are_fetched_in_read_order(delta):
    values = {
        "verbose": False, "create_recipe_strict_mode": False, "print_stablest_unstablest": False,
        "running_index_delta": delta, "running_index_monitor": 10,
        "local_enumeration_offset": 0, "local_enumeration_limit": 4,
        "local_enumeration_max_chunks": 1, "local_enumeration_stride": 1,
        "enumeration_exhaust_all": False, "enumeration_save_memory": False,
        "mpi_adaptive_stride_sync": False, "mpi_dynamic_chunking": False,
        "mpi_chunk_min": 512, "mpi_chunk_max": 20000, "mpi_scheduler_heartbeat": 16,
        "adaptive_stride_override_9": 0, "adaptive_stride_override_19": 0,
        "adaptive_stride_scale_secondary": True, "swap": False, "max_swap": 2,
        "swap_loop_enabled": False, "swap_loop_mode": 1, "swap_loop_seed_source": 1,
        "swap_loop_starting_sites": [], "progress_include_best_structure": False,
        "restart_recipe_filename": "", "progress_callback": None,
    }
    options = RecordingDict(reversed(list(values.items())))
    options["misspelt_swap"] = True
    _orvpy.solve({"ready": substitution_model((3, 1, 1), 1), "options": options})
    # A time budget never looks at the stride.
    assert options.fetched == [k for k in OPTION_KEYS
                               if delta >= 0 or k != "local_enumeration_stride"]


@pytest.mark.parametrize(
    "options, error, match",
    [
        ({"progress_callback": 5}, RuntimeError, "^progress_callback must be callable$"),
        ({"progress_callback": "print"}, RuntimeError, "^progress_callback must be callable$"),
        ({"progress_callback": 5, "restart_recipe_filename": 5}, RuntimeError,
         "^Unable to cast Python instance of type "),
        ({"max_swap": 2**31}, RuntimeError, "^Unable to cast Python instance of type "),
        ({"swap_loop_mode": 2**31}, RuntimeError, "^Unable to cast Python instance of type "),
        ({"local_enumeration_offset": -1}, RuntimeError,
         "^Unable to cast Python instance of type "),
        ({"swap_loop_starting_sites": [{"kind": "Na"}]}, RuntimeError,
         "^Missing required key: x$"),
        ({"swap_loop_starting_sites": 5}, TypeError, "not iterable"),
    ],
)
def test_option_failures(options, error, match):
    start = time.monotonic()
    with pytest.raises(error, match=match):
        solve(HUGE, running_index_delta=-20, enumeration_exhaust_all=True, **options)
    assert time.monotonic() - start < 1.0  # the search never started


@pytest.mark.parametrize(
    "request_dict, error",
    [
        ({}, KeyError),
        ({"ready": BIG, "options": 5}, TypeError),
        ({"ready": BIG, "runtime": [1]}, TypeError),
        ({"ready": BIG, "runtime": {"world_size": 1.5}}, RuntimeError),
    ],
)
def test_input_failures(request_dict, error):
    with pytest.raises(error):
        _orvpy.solve(request_dict)


def test_runtime_reaches_the_search():
    events = []
    result = _orvpy.solve({"ready": BIG, "runtime": {"use_mpi": True, "world_size": 3, "rank": 2},
                           "options": {"swap": False, "progress_callback": events.append}})
    slice_ = result["search_space"]["work_slice"]
    assert (slice_["world_size"], slice_["rank"]) == (3, 2)
    reduction = result["local_reduction"]
    assert (reduction["world_size"], reduction["rank"]) == (3, 2)
    assert {(e["rank"], e["world_size"]) for e in events} == {(2, 3)}


# ---------------------------------------------------------------------------------------------
# The result dictionary

RESULT_KEYS = ["summary", "energy_table", "search_space", "window_evaluation",
               "local_enumeration_loop", "local_reduction", "best", "worst", "messages"]
SUMMARY_KEYS = ["global_e_min", "global_e_max", "total_cpu_time", "global_count_total"]
TABLE_KEYS = ["count", "sum_e", "sum_e2", "min_e", "max_e"]
SPACE_KEYS = ["entries", "primary_recipe_index", "total_candidate_count_log10", "work_slice",
              "first_enumeration", "primary_slice_window"]
ENTRY_KEYS = ["from", "random_pickup", "random_pickup_trial", "unchanged_count",
              "assigned_counts", "jobsize_u64", "jobsize_ld", "jobsize_saturated",
              "first_candidate_indices", "first_candidate_labels", "candidate_count_log10"]
SLICE_KEYS = ["integer_job", "primary_recipe_index", "world_size", "rank",
              "has_saturated_jobsize", "recipe_ranges"]
FIRST_KEYS = ["recipe_index", "candidate_index", "candidate_indices", "candidate_labels"]
WINDOW_KEYS = ["recipe_index", "start_index", "end_index", "available_count", "decoded_count",
               "requested_offset", "next_offset", "has_more", "candidates"]
EVALUATION_KEYS = ["recipe_index", "local_e_min", "local_e_max", "local_best_candidate_index",
                   "local_worst_candidate_index", "local_count_total", "entries"]
EVALUATION_ENTRY_KEYS = ["candidate_index", "energy", "candidate_indices", "candidate_labels",
                         "snapshot"]
LOOP_KEYS = ["initial_offset", "chunk_limit", "max_chunks", "exhaust_all", "processed_chunks",
             "processed_candidates", "next_offset", "has_more"]
SNAPSHOT_KEYS = ["structure", "energy", "label"]
STRUCTURE_KEYS = ["title", "lattice", "sites", "fractional_coordinates"]


def test_result_key_order():
    result = solve(BIG)
    assert list(result) == RESULT_KEYS
    assert list(result["summary"]) == SUMMARY_KEYS
    assert list(result["energy_table"]) == TABLE_KEYS
    space = result["search_space"]
    assert list(space) == SPACE_KEYS
    assert list(space["entries"][0]) == ENTRY_KEYS
    assert list(space["entries"][0]["assigned_counts"][0]) == ["kind", "count"]
    assert list(space["work_slice"]) == SLICE_KEYS
    assert list(space["work_slice"]["recipe_ranges"][0]) == ["recipe_index", "start", "end"]
    assert list(space["first_enumeration"]) == FIRST_KEYS
    assert list(space["primary_slice_window"]) == WINDOW_KEYS
    assert list(space["primary_slice_window"]["candidates"][0]) == \
        ["candidate_index", "candidate_indices", "candidate_labels"]
    evaluation = result["window_evaluation"]
    assert list(evaluation) == EVALUATION_KEYS
    assert list(evaluation["entries"][0]) == EVALUATION_ENTRY_KEYS
    assert list(evaluation["entries"][0]["snapshot"]) == SNAPSHOT_KEYS
    assert list(result["local_enumeration_loop"]) == LOOP_KEYS
    assert list(result["local_reduction"]) == LOCAL_REDUCTION_KEYS
    assert list(result["local_reduction"]["local_energy_table"]) == TABLE_KEYS
    for key in ("best", "worst"):
        assert list(result[key]) == SNAPSHOT_KEYS
        assert list(result[key]["structure"]) == STRUCTURE_KEYS
        assert list(result[key]["structure"]["sites"][0]) == \
            ["kind", "x", "y", "z", "oxidation"]
    assert all(isinstance(line, str) for line in result["messages"])


def test_local_reduction_round_trips_through_the_scalar_extract():
    reduction = solve(BIG)["local_reduction"]
    scalars = _orvpy.extract_local_reduction_scalars(reduction)
    kept = [key for key in LOCAL_REDUCTION_KEYS if key not in ("local_best_structure",
                                                     "local_worst_structure")]
    assert list(scalars) == kept
    assert scalars == {key: reduction[key] for key in kept}


def test_result_string_that_is_not_utf8_fails_while_the_dict_is_built():
    model = dict(BIG, output_prefix=b"\xff")  # read byte for byte, written back as str
    with pytest.raises(UnicodeDecodeError):
        solve(model)
    assert solve(BIG, swap=False)["best"]["label"] == "T::best"  # still usable


def test_model_without_recipes_keeps_minus_one_indices():
    result = solve(ready((1, 1, 1), []), swap=False)
    assert result["search_space"]["primary_recipe_index"] == -1
    assert result["window_evaluation"]["recipe_index"] == -1
    assert result["local_reduction"]["primary_recipe_index"] == -1
    assert result["best"]["label"] == "T::best"


# ---------------------------------------------------------------------------------------------
# An exhaustive search against independently priced arrangements


def supercell_sites(expansion):
    nx, ny, nz = expansion
    sites = []
    for kind, charge, (x, y, z) in BASIS:
        for i, j, k in itertools.product(range(nx), range(ny), range(nz)):
            sites.append([kind, charge, ((x + i) / nx, (y + j) / ny, (z + k) / nz)])
    return sites


def explicit_ready(expansion, sites):
    """The supercell written out atom by atom: a ready model with nothing left to choose."""
    model = ready((1, 1, 1), [])
    model["lattice"] = lattice([n * length for n, length in zip(expansion, CELL)])
    model["atoms"] = [atom(*site) for site in sites]
    return model


def full_sum(model):
    # A model without recipes is priced once, by the full Ewald sum, and reported as best.
    return solve(model, swap=False)["best"]["energy"]


def test_exhaustive_search_prices_every_arrangement():
    expansion = (3, 2, 1)
    model = ready(expansion, [recipe("Na", 1.0, 6, [("Mg", 2.0, 1)]),
                              recipe("Cl", -1.0, 6, [("O", -2.0, 1)])])
    result = solve(model, enumeration_exhaust_all=True, swap=False)

    # Every arrangement by hand: Mg on one of the six Na sites, O on one of the six Cl sites.
    base = supercell_sites(expansion)
    na = [n for n, site in enumerate(base) if site[0] == "Na"]
    cl = [n for n, site in enumerate(base) if site[0] == "Cl"]
    energies = {}
    for p, q in itertools.product(na, cl):
        sites = [list(site) for site in base]
        sites[p][:2] = ["Mg", 2.0]
        sites[q][:2] = ["O", -2.0]
        key = frozenset((k, round(x, 6), round(y, 6), round(z, 6)) for k, _, (x, y, z) in sites)
        energies[key] = full_sum(explicit_ready(expansion, sites))
    assert len(set(round(e, 9) for e in energies.values())) > 1

    table = result["energy_table"]
    assert table["count"] == result["summary"]["global_count_total"] == 36
    assert table["min_e"] == pytest.approx(min(energies.values()), rel=1e-9)
    assert table["max_e"] == pytest.approx(max(energies.values()), rel=1e-9)
    assert table["sum_e"] == pytest.approx(sum(energies.values()), rel=1e-9)
    assert result["summary"]["global_e_min"] == pytest.approx(min(energies.values()), rel=1e-9)
    assert result["summary"]["global_e_max"] == pytest.approx(max(energies.values()), rel=1e-9)

    # Each entry is one of the arrangements, each arrangement appears once, at its own energy.
    seen = set()
    for entry in result["window_evaluation"]["entries"]:
        structure = entry["snapshot"]["structure"]
        key = frozenset((s["kind"], round(s["x"], 6), round(s["y"], 6), round(s["z"], 6))
                        for s in structure["sites"])
        assert entry["energy"] == pytest.approx(energies[key], rel=1e-9)
        seen.add(key)
    assert seen == set(energies)
    assert result["best"]["energy"] == pytest.approx(min(energies.values()), rel=1e-9)
    assert result["worst"]["energy"] == pytest.approx(max(energies.values()), rel=1e-9)


@pytest.mark.parametrize("enabled", [True, False])
def test_the_cyclic_collector_is_left_as_it_was(enabled):
    # The collector is paused while the result is written, and only while it is.
    import gc

    was = gc.isenabled()
    (gc.enable if enabled else gc.disable)()
    try:
        assert solve(substitution_model((2, 1, 1), 1))["summary"]["global_count_total"] > 0
        assert gc.isenabled() is enabled
    finally:
        (gc.enable if was else gc.disable)()
