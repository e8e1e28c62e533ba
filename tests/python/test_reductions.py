"""Reading, merging and writing the per-process summaries of an MPI job."""

import _orvpy
import pytest

from builders import LOCAL_REDUCTION_KEYS, RecordingDict, cubic

STRUCTURE_KEYS = {"local_best_structure", "local_worst_structure"}
SCALAR_KEYS = [key for key in LOCAL_REDUCTION_KEYS if key not in STRUCTURE_KEYS]

GLOBAL_SCALAR_KEYS = [
    "world_size", "contributing_ranks", "total_processed_candidates", "total_processed_chunks",
    "any_has_more", "any_exhaust_all", "has_samples", "global_e_min", "global_e_max",
    "which_rank_global_e_min", "which_rank_global_e_max", "global_e_min_candidate_index",
    "global_e_max_candidate_index", "global_de_min_swap", "global_swap_count",
    "total_de_min_swap", "total_swap_count", "global_best_structure_present",
    "global_worst_structure_present", "primary_recipe_index", "primary_recipe_consistent",
    "global_energy_table",
]
GLOBAL_KEYS = (GLOBAL_SCALAR_KEYS[:17] + ["global_best_structure", "global_worst_structure"]
               + GLOBAL_SCALAR_KEYS[17:])

EMPTY_TABLE = {"count": 0, "sum_e": 0.0, "sum_e2": 0.0, "min_e": 0.0, "max_e": 0.0}
EMPTY_STRUCTURE = {
    "title": "",
    "lattice": {"a": [0.0, 0.0, 0.0], "b": [0.0, 0.0, 0.0], "c": [0.0, 0.0, 0.0]},
    "sites": [],
    "fractional_coordinates": True,
}


def structure(title, kind="Na"):
    return {
        "title": title,
        "lattice": cubic(3.0),
        "sites": [{"kind": kind, "x": 0.0, "y": 0.25, "z": 0.5, "oxidation": 1.0}],
        "fractional_coordinates": True,
    }


def table(count, sum_e, sum_e2, min_e, max_e):
    return {"count": count, "sum_e": sum_e, "sum_e2": sum_e2, "min_e": min_e, "max_e": max_e}


# Three processes. A and C hold samples and tie on the minimum (A, the earlier, keeps it); C has
# the highest maximum; B has no samples, but its non-empty table and its counters still count.
A = dict(rank=0, world_size=3, primary_recipe_index=0, processed_chunks=2,
          processed_candidates=2**32, has_more=True, has_samples=True, local_e_min=-5.0,
          local_e_max=-1.0, local_best_candidate_index=7, local_worst_candidate_index=9,
          local_de_min_swap=-0.5, local_swap_count=3, local_best_structure=structure("A best"),
          local_worst_structure=structure("A worst"), local_best_structure_present=True,
          local_worst_structure_present=True,
          local_energy_table=table(10, -30.0, 100.0, -5.0, -1.0))
B = dict(rank=1, world_size=3, primary_recipe_index=0, processed_chunks=1,
          processed_candidates=5, exhaust_all=True, local_e_min=-99.0, local_e_max=99.0,
          local_energy_table=table(2, -4.0, 8.0, -6.0, -2.0))
C = dict(rank=2, world_size=3, primary_recipe_index=1, processed_chunks=1,
          processed_candidates=7, has_samples=True, local_e_min=-5.0, local_e_max=0.5,
          local_best_candidate_index=11, local_worst_candidate_index=12,
          local_de_min_swap=-0.25, local_swap_count=1, local_best_structure=structure("C best"),
          local_worst_structure=structure("C worst"), local_best_structure_present=True,
          local_worst_structure_present=True,
          local_energy_table=table(4, -8.0, 20.0, -4.5, 0.5))

# Worked out by hand from the merge rules: sums over all three, energies over A and C only.
MERGED_SCALARS = {
    "world_size": 3, "contributing_ranks": 2, "total_processed_candidates": 2**32 + 12,
    "total_processed_chunks": 4, "any_has_more": True, "any_exhaust_all": True,
    "has_samples": True, "global_e_min": -5.0, "global_e_max": 0.5,
    "which_rank_global_e_min": 0, "which_rank_global_e_max": 2,
    "global_e_min_candidate_index": 7, "global_e_max_candidate_index": 12,
    "global_de_min_swap": -0.5, "global_swap_count": 3, "total_de_min_swap": -0.75,
    "total_swap_count": 4, "global_best_structure_present": True,
    "global_worst_structure_present": True, "primary_recipe_index": 0,
    "primary_recipe_consistent": False,
    "global_energy_table": table(16, -42.0, 128.0, -6.0, 0.5),
}


def full_local():
    """Every key present with a value other than its default."""
    return A | {"initial_offset": 8, "next_offset": 40, "exhaust_all": True}


def test_extract_of_an_empty_dict_gives_the_defaults():
    assert list(_orvpy.extract_local_reduction_scalars({}).items()) == [
        ("rank", 0), ("world_size", 1), ("primary_recipe_index", -1), ("processed_chunks", 0),
        ("processed_candidates", 0), ("initial_offset", 0), ("next_offset", 0),
        ("has_more", False), ("exhaust_all", False), ("has_samples", False),
        ("local_e_min", 0.0), ("local_e_max", 0.0), ("local_best_candidate_index", 0),
        ("local_worst_candidate_index", 0), ("local_de_min_swap", 0.0), ("local_swap_count", 0),
        ("local_best_structure_present", False), ("local_worst_structure_present", False),
        ("local_energy_table", EMPTY_TABLE),
    ]


def test_extract_round_trip_drops_only_the_structures():
    summary = full_local()
    scalars = _orvpy.extract_local_reduction_scalars(summary)
    assert list(scalars) == SCALAR_KEYS
    assert scalars == {key: summary[key] for key in SCALAR_KEYS}


@pytest.mark.parametrize("with_structures", [True, False])
def test_reader_fetches_present_keys_in_table_order(with_structures):
    summary = RecordingDict(reversed(list(full_local().items())))
    summary["unknown"] = 1
    if with_structures:
        _orvpy.combine_local_reductions([summary])
        assert summary.fetched == LOCAL_REDUCTION_KEYS
    else:
        _orvpy.extract_local_reduction_scalars(summary)
        assert summary.fetched == SCALAR_KEYS


def test_reader_skips_absent_keys():
    summary = RecordingDict(local_e_max=2.0, rank=4, local_worst_structure=None)
    _orvpy.combine_local_reduction_scalars([summary])
    assert summary.fetched == ["rank", "local_e_max"]


@pytest.mark.parametrize(
    "key, value, expected",
    [
        ("processed_candidates", 2**64 - 1, 2**64 - 1),
        ("local_e_min", 3, 3.0),
        ("has_more", None, False),
        ("has_more", 0.0, False),
        ("has_more", 5, True),
        ("rank", True, 1),
        ("local_energy_table", [("count", 3)], EMPTY_TABLE | {"count": 3}),
    ],
)
def test_value_conversions(key, value, expected):
    assert _orvpy.extract_local_reduction_scalars({key: value})[key] == expected


@pytest.mark.parametrize(
    "key, value",
    [
        ("processed_candidates", -1),
        ("rank", 2**31),
        ("rank", 1.0),
        ("local_e_min", "1"),
        ("local_e_min", None),
        ("has_samples", "yes"),
        ("local_energy_table", {"count": -1}),
    ],
)
def test_values_that_do_not_convert(key, value):
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type "):
        _orvpy.extract_local_reduction_scalars({key: value})


def test_structures_are_never_read_by_the_scalar_functions():
    broken = {"local_best_structure": 5, "local_worst_structure": {"sites": []}}
    assert _orvpy.extract_local_reduction_scalars(broken) == \
        _orvpy.extract_local_reduction_scalars({})
    assert _orvpy.combine_local_reduction_scalars([A | broken, B, C | broken]) == MERGED_SCALARS


def test_scalar_merge_matches_hand_values():
    merged = _orvpy.combine_local_reduction_scalars([A, B, C])
    assert list(merged) == GLOBAL_SCALAR_KEYS
    assert merged == MERGED_SCALARS


def test_full_merge_picks_the_structures_of_the_holders():
    merged = _orvpy.combine_local_reductions([A, B, C])
    assert list(merged) == GLOBAL_KEYS
    assert merged["global_best_structure"] == structure("A best")
    assert merged["global_worst_structure"] == structure("C worst")
    del merged["global_best_structure"], merged["global_worst_structure"]
    assert merged == MERGED_SCALARS


def test_full_merge_resets_the_best_structure_of_a_holder_without_one():
    lower = dict(rank=3, has_samples=True, local_e_min=-9.0, local_e_max=-9.0)
    merged = _orvpy.combine_local_reductions([A, lower])
    assert merged["global_best_structure"] == EMPTY_STRUCTURE
    assert merged["global_best_structure_present"] is False
    assert merged["global_worst_structure"] == structure("A worst")


def test_none_structure_reads_as_empty_with_its_flag_kept():
    summary = dict(rank=5, has_samples=True, local_best_structure=None,
                    local_best_structure_present=True, local_worst_structure_present=True)
    merged = _orvpy.combine_local_reductions([summary])
    assert merged["global_best_structure"] == EMPTY_STRUCTURE
    assert merged["global_worst_structure"] == EMPTY_STRUCTURE
    assert merged["global_best_structure_present"] is True
    assert merged["global_worst_structure_present"] is True
    assert (merged["which_rank_global_e_min"], merged["which_rank_global_e_max"]) == (5, 5)


def test_invalid_structure_fails_in_the_full_merge():
    with pytest.raises(RuntimeError, match="^Missing required key: title$"):
        _orvpy.combine_local_reductions([{"local_worst_structure": {"sites": []}}])


@pytest.mark.parametrize(
    "combine", [_orvpy.combine_local_reductions, _orvpy.combine_local_reduction_scalars]
)
def test_elements_convert_through_the_dict_constructor(combine):
    merged = combine([[("rank", 2), ("has_samples", True), ("local_e_min", -1.5)]])
    assert (merged["which_rank_global_e_min"], merged["global_e_min"]) == (2, -1.5)
    with pytest.raises((TypeError, ValueError)):
        combine([(1, 2, 3)])
    with pytest.raises(TypeError, match="incompatible function arguments"):
        combine((A,))


@pytest.mark.parametrize(
    "combine", [_orvpy.combine_local_reductions, _orvpy.combine_local_reduction_scalars]
)
def test_empty_input_list(combine):
    merged = combine([])
    assert (merged["world_size"], merged["which_rank_global_e_min"]) == (0, -1)
    assert (merged["primary_recipe_index"], merged["primary_recipe_consistent"]) == (-1, True)
    assert merged["global_energy_table"] == EMPTY_TABLE


def test_keyword_arguments():
    assert _orvpy.combine_local_reductions(inputs=[]) == _orvpy.combine_local_reductions([])
    assert _orvpy.extract_local_reduction_scalars(summary={})["world_size"] == 1
    assert _orvpy.combine_local_reduction_scalars(inputs=[])["world_size"] == 0
