"""Search space analysis and the decoding of single candidates."""

import itertools
import math

import _orvpy
import pytest

from builders import recipe

DECODERS = [_orvpy.decode_candidate_assignment, _orvpy.decode_candidate_assignment_ld]

needs_analysis = pytest.mark.skipif(
    not hasattr(_orvpy, "analyze_search_space"),
    reason="analyze_search_space is not registered in this build",
)


def na_recipe(random_pickup, rows):
    """Na+ sites that become other singly charged kinds; rows are (to, count)."""
    return recipe("Na", 1.0, random_pickup, [(to, 1.0, n) for to, n in rows])


def kind_counts(random_pickup, rows):
    """Own kind first, then every row with a positive count that is not a vacancy."""
    kinds = [n for to, n in rows if n > 0 and to != "vac"]
    return [random_pickup - sum(kinds)] + kinds


def arrangements(counts):
    return math.factorial(sum(counts)) // math.prod(math.factorial(c) for c in counts)


def unrank(counts, index):
    """The index-th (1-based) arrangement in lexicographic order, with exact integers."""
    left = list(counts)
    out = []
    for _ in range(sum(counts)):
        for kind, n in enumerate(left):
            if n == 0:
                continue
            left[kind] -= 1
            block = arrangements(left)
            if index <= block:
                out.append(kind)
                break
            index -= block
            left[kind] += 1
    return out


def brute_force(counts):
    """Every arrangement, sorted: an enumeration that shares nothing with the decoders."""
    sequence = [kind for kind, n in enumerate(counts) for _ in range(n)]
    return sorted(set(itertools.permutations(sequence)))


@pytest.mark.parametrize("decode", DECODERS)
@pytest.mark.parametrize(
    "random_pickup, rows",
    [
        (6, [("K", 2)]),
        (5, [("K", 1), ("Rb", 2)]),
        (4, [("K", 1), ("vac", 1)]),  # a vacancy row is no kind of its own
        (3, [("K", 1), ("K", 1)]),  # two rows of one name are two kinds
        (3, [("K", 0), ("Rb", 1)]),
    ],
)
def test_every_candidate_matches_the_brute_force_enumeration(decode, random_pickup, rows):
    r = na_recipe(random_pickup, rows)
    names = ["Na"] + [to for to, n in rows if n > 0 and to != "vac"]
    expected = brute_force(kind_counts(random_pickup, rows))
    for index, arrangement in enumerate(expected, start=1):
        result = decode(r, index)
        assert list(result) == ["indices", "labels"]
        assert result["indices"] == list(arrangement)
        assert result["labels"] == [names[kind] for kind in arrangement]


@pytest.mark.parametrize("decode", DECODERS)
@pytest.mark.parametrize(
    "index, indices",
    [
        # Own kind 4, one row of 2: 6!/(4! 2!) = 15 candidates.
        (1, [0, 0, 0, 0, 1, 1]),
        (2, [0, 0, 0, 1, 0, 1]),
        (15, [1, 1, 0, 0, 0, 0]),
    ],
)
def test_candidates_worked_out_by_hand(decode, index, indices):
    result = decode(na_recipe(6, [("K", 2)]), index)
    assert result["indices"] == indices
    assert result["labels"] == [["Na", "K"][kind] for kind in indices]


@pytest.mark.parametrize("decode", DECODERS)
@pytest.mark.parametrize("index", [0, 16, 2**40])
def test_index_outside_the_count_leaves_the_own_kind_everywhere(decode, index):
    result = decode(na_recipe(6, [("K", 2)]), index)
    assert result == {"indices": [0] * 6, "labels": ["Na"] * 6}


class Index:
    def __index__(self):
        return 2


@pytest.mark.parametrize("index, meant", [(3, 3), (True, 1), (Index(), 2)])
def test_integer_index_conversions(index, meant):
    r = na_recipe(5, [("K", 1), ("Rb", 2)])
    assert _orvpy.decode_candidate_assignment(r, index) == \
        _orvpy.decode_candidate_assignment(r, meant)
    assert _orvpy.decode_candidate_assignment(recipe=r, index=index)["indices"] == \
        unrank([2, 1, 2], meant)


@pytest.mark.parametrize("index", [3.0, -1, 2**64, "3", None])
def test_integer_index_refused(index):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        _orvpy.decode_candidate_assignment(na_recipe(6, [("K", 2)]), index)


@pytest.mark.parametrize("index", [7, 7.0, True])
def test_float_index_accepts_numbers(index):
    r = na_recipe(6, [("K", 2)])
    assert _orvpy.decode_candidate_assignment_ld(r, index)["indices"] == \
        unrank([4, 2], int(index))


@pytest.mark.parametrize("index", ["7", None, 7j])
def test_float_index_refused(index):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        _orvpy.decode_candidate_assignment_ld(na_recipe(6, [("K", 2)]), index)


def test_float_index_arrives_as_a_double():
    # C(58, 29) is about 3.0e16, above 2^53, so 2^53 + 1 is no double: it rounds (to even)
    # down to 2^53. Every intermediate of the float80 walk is an integer below 2^61 here, so
    # the float80 decoder is exact for indices that do arrive unrounded.
    r = na_recipe(58, [("K", 29)])
    counts = [29, 29]
    assert arrangements(counts) > 2**53
    assert unrank(counts, 2**53) != unrank(counts, 2**53 + 1)
    assert _orvpy.decode_candidate_assignment(r, 2**53 + 1)["indices"] == \
        unrank(counts, 2**53 + 1)
    assert _orvpy.decode_candidate_assignment_ld(r, 2**53 + 1)["indices"] == \
        unrank(counts, 2**53)
    assert _orvpy.decode_candidate_assignment_ld(r, 2**53 + 2)["indices"] == \
        unrank(counts, 2**53 + 2)


def rename(old, new):
    def edit(r):
        r[new] = r.pop(old)

    return edit


def delete(*keys):
    def edit(r):
        for key in keys:
            del r[key]

    return edit


def delete_in_row(key):
    def edit(r):
        del r["modifications"][0][key]

    return edit


def row_key_renamed(old, new):
    def edit(r):
        row = r["modifications"][0]
        row[new] = row.pop(old)

    return edit


@pytest.mark.parametrize("decode", DECODERS)
@pytest.mark.parametrize(
    "edit, error, match",
    [
        # The ready dict reader would take these spellings; a lone recipe is read strictly.
        (rename("from", "from_kind"), RuntimeError, "^Missing required key: from$"),
        (row_key_renamed("to", "kind"), RuntimeError, "^Missing required key: to$"),
        (delete("oxidation"), RuntimeError, "^Missing required key: oxidation$"),
        (delete("random_pickup_trial"), RuntimeError,
         "^Missing required key: random_pickup_trial$"),
        (delete("modifications"), KeyError, "modifications"),
        (delete("modifications", "random_pickup"), RuntimeError,
         "^Missing required key: random_pickup$"),
        (delete_in_row("oxidation"), RuntimeError, "^Missing required key: oxidation$"),
        (delete_in_row("count"), RuntimeError, "^Missing required key: count$"),
    ],
)
def test_recipe_keys(decode, edit, error, match):
    r = na_recipe(6, [("K", 2)])
    edit(r)
    with pytest.raises(error, match=match):
        decode(r, 1)


@pytest.mark.parametrize("decode", DECODERS)
def test_modifications_from_any_iterable_of_mappings(decode):
    r = na_recipe(6, [("K", 2)])
    r["modifications"] = (list(row.items()) for row in r["modifications"])
    assert decode(r, 15)["labels"] == ["K", "K", "Na", "Na", "Na", "Na"]


@pytest.mark.parametrize("decode", DECODERS)
@pytest.mark.parametrize("modifications", [5, [5]])
def test_modifications_that_are_no_list_of_mappings(decode, modifications):
    r = na_recipe(6, [])
    r["modifications"] = modifications
    with pytest.raises(TypeError):
        decode(r, 1)


@pytest.mark.parametrize("decode", DECODERS)
def test_negative_random_pickup(decode):
    with pytest.raises(ValueError):
        decode(na_recipe(-1, []), 1)


@pytest.mark.parametrize("decode", DECODERS)
def test_random_pickup_zero_decodes_to_nothing(decode):
    assert decode(na_recipe(0, []), 1) == {"indices": [], "labels": []}


ENTRY_KEYS = [
    "from", "random_pickup", "random_pickup_trial", "unchanged_count", "assigned_counts",
    "jobsize_u64", "jobsize_ld", "jobsize_saturated", "first_candidate_indices",
    "first_candidate_labels", "candidate_count_log10",
]


@needs_analysis
def test_analysis_without_recipes(ready):
    ready["recipes"] = []
    result = _orvpy.analyze_search_space(ready)
    assert result == {"total_candidate_count_log10": 0.0, "primary_recipe_index": -1,
                      "entries": []}
    assert list(result) == ["total_candidate_count_log10", "primary_recipe_index", "entries"]


@needs_analysis
def test_entry_keys_in_order_with_their_values(ready):
    # The fixture recipe puts K on one of two Na sites: 2!/(1! 1!) = 2 arrangements.
    result = _orvpy.analyze_search_space(ready=ready)
    assert list(result) == ["total_candidate_count_log10", "primary_recipe_index", "entries"]
    [entry] = result["entries"]
    assert list(entry) == ENTRY_KEYS
    assert [list(c) for c in entry["assigned_counts"]] == [["kind", "count"]] * 2
    assert entry == {
        "from": "Na",
        "random_pickup": 2,
        "random_pickup_trial": 1,
        "unchanged_count": 1,
        "assigned_counts": [{"kind": "K", "count": 1}, {"kind": "Na", "count": 1}],
        "jobsize_u64": 2,
        "jobsize_ld": 2.0,
        "jobsize_saturated": False,
        "first_candidate_indices": [0, 1],
        "first_candidate_labels": ["Na", "K"],
        "candidate_count_log10": pytest.approx(math.log10(2), rel=1e-15),
    }
    assert result["primary_recipe_index"] == 0
    assert result["total_candidate_count_log10"] == pytest.approx(math.log10(2), rel=1e-15)


@needs_analysis
def test_primary_recipe_and_total(ready):
    ready["recipes"] = [
        na_recipe(6, []),  # one arrangement: log 0
        na_recipe(4, [("K", 2)]),  # 4!/(2! 2!) = 6
        na_recipe(4, [("Rb", 2), ("vac", 1)]),  # also 6: the tie stays with the earlier recipe
        na_recipe(3, [("K", 1)]),  # 3
    ]
    result = _orvpy.analyze_search_space(ready)
    assert result["primary_recipe_index"] == 1
    assert result["total_candidate_count_log10"] == \
        pytest.approx(math.log10(6 * 6 * 3), rel=1e-14)
    entries = result["entries"]
    assert [e["jobsize_u64"] for e in entries] == [1, 6, 6, 3]
    assert entries[0]["assigned_counts"] == [{"kind": "Na", "count": 6}]
    assert entries[0]["candidate_count_log10"] == 0.0
    # The vacancy row is neither assigned nor taken from the unchanged count.
    assert entries[2]["unchanged_count"] == 2
    assert entries[2]["assigned_counts"] == [{"kind": "Rb", "count": 2},
                                             {"kind": "Na", "count": 2}]
    assert entries[2]["first_candidate_labels"] == ["Na", "Na", "Rb", "Rb"]


@needs_analysis
def test_saturated_count_is_written_unsigned(ready):
    ready["recipes"] = [na_recipe(70, [("K", 35)])]
    [entry] = _orvpy.analyze_search_space(ready)["entries"]
    assert math.comb(70, 35) > 2**64
    assert entry["jobsize_u64"] == 2**64 - 1
    assert entry["jobsize_saturated"] is True
    assert entry["jobsize_ld"] == pytest.approx(math.comb(70, 35), rel=1e-15)
    assert entry["candidate_count_log10"] == pytest.approx(math.log10(math.comb(70, 35)),
                                                           rel=1e-15)


@needs_analysis
def test_rows_above_the_pickup(ready):
    # 2!/3! has no arrangement, yet its logarithm, log10(1/3), still beats the start value -1.
    ready["recipes"] = [na_recipe(2, [("K", 3)])]
    result = _orvpy.analyze_search_space(ready)
    [entry] = result["entries"]
    assert entry["unchanged_count"] == -1
    assert entry["assigned_counts"] == [{"kind": "K", "count": 3}]
    assert (entry["jobsize_u64"], entry["jobsize_ld"]) == (0, 0.0)
    assert entry["candidate_count_log10"] == pytest.approx(math.log10(1 / 3), rel=1e-14)
    assert entry["first_candidate_indices"] == [0, 0]
    assert result["primary_recipe_index"] == 0


@needs_analysis
def test_analysis_reads_the_ready_dict(ready):
    ready["recipes"][0]["from_kind"] = ready["recipes"][0].pop("from")
    assert _orvpy.analyze_search_space(ready)["entries"][0]["from"] == "Na"
    ready["recipes"] = [na_recipe(-1, [])]
    with pytest.raises(ValueError):
        _orvpy.analyze_search_space(ready)
    del ready["output_prefix"]
    with pytest.raises(RuntimeError, match="^Missing required key: output_prefix$"):
        _orvpy.analyze_search_space(ready)
