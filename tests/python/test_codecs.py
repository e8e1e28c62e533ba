"""The shared dictionary readers, seen through the two text writers."""

import types

import _orvpy
import pytest

from builders import delete


def poscar_lines(ready):
    return _orvpy.write_poscar_text(ready).split("\n")


def recipe_line(ready):
    lines = _orvpy.write_ready_file_text(ready).split("\n")
    return lines[lines.index("NRecipe 1") + 4]


@pytest.mark.parametrize(
    "edit, error, match",
    [
        (delete(["output_prefix"]), RuntimeError, "^Missing required key: output_prefix$"),
        (delete(["rg_find_factor"]), RuntimeError, "^Missing required key: rg_find_factor$"),
        (delete(["atoms"]), KeyError, "atoms"),
        (delete(["lattice"]), KeyError, "lattice"),
        (delete(["lattice", "b"]), KeyError, "b"),
        (delete(["supercell_expansion"]), KeyError, "supercell_expansion"),
        (delete(["recipes"]), KeyError, "recipes"),
        (delete(["recipes", 0, "modifications"]), KeyError, "modifications"),
        (delete(["recipes", 0, "oxidation"]), RuntimeError, "^Missing required key: oxidation$"),
        (delete(["recipes", 0, "from"]), RuntimeError, "^Missing required key: from$"),
        (delete(["recipes", 0, "random_pickup_trial"]), RuntimeError,
         "^Missing required key: random_pickup_trial$"),
        (delete(["recipes", 0, "modifications", 0, "to"]), KeyError, "kind"),
        (delete(["recipes", 0, "modifications", 0, "count"]), RuntimeError,
         "^Missing required key: count$"),
        (delete(["atoms", 1, "z"]), RuntimeError, "^Missing required key: z$"),
        (delete(["atoms", 0, "oxidation"]), RuntimeError, "^Missing required key: oxidation$"),
        (delete(["poscar_species_counts", 0, "count"]), RuntimeError,
         "^Missing required key: count$"),
    ],
)
def test_missing_keys(ready, edit, error, match):
    edit(ready)
    with pytest.raises(error, match=match):
        _orvpy.write_poscar_text(ready)


def test_read_order_decides_the_first_error(ready):
    # lattice comes before everything else, supercell_expansion before the required scalars,
    # output_prefix before atoms.
    del ready["lattice"], ready["output_prefix"]
    with pytest.raises(KeyError, match="lattice"):
        _orvpy.write_poscar_text(ready)
    ready = {"lattice": {"a": [1, 0, 0], "b": [0, 1, 0], "c": [0, 0, 1]}}
    with pytest.raises(KeyError, match="supercell_expansion"):
        _orvpy.write_poscar_text(ready)
    ready["supercell_expansion"] = [1, 1, 1]
    with pytest.raises(RuntimeError, match="^Missing required key: rg_find_factor$"):
        _orvpy.write_poscar_text(ready)
    ready["rg_find_factor"] = 1
    with pytest.raises(RuntimeError, match="^Missing required key: output_prefix$"):
        _orvpy.write_poscar_text(ready)
    ready["output_prefix"] = "x"
    ready["poscar_species_counts"] = [{"count": 1}]
    with pytest.raises(RuntimeError, match="^Missing required key: kind$"):
        _orvpy.write_poscar_text(ready)
    ready["poscar_species_counts"] = []
    with pytest.raises(KeyError, match="atoms"):
        _orvpy.write_poscar_text(ready)


def test_optional_keys_keep_defaults(ready):
    del ready["poscar_species_counts"], ready["chop_level"]
    lines = poscar_lines(ready)
    assert lines[5:7] == [" ", " "]


@pytest.mark.parametrize(
    "value, expected",
    [
        ((2, 2, 2, 9), "SupercellExpansion 2 2 2"),
        ([3, 1, 2], "SupercellExpansion 3 1 2"),
        ([True, 2, 1], "SupercellExpansion 1 2 1"),
    ],
)
def test_supercell_expansion_accepted(ready, value, expected):
    ready["supercell_expansion"] = value
    assert expected in _orvpy.write_ready_file_text(ready).split("\n")


@pytest.mark.parametrize(
    "value, error, match",
    [
        ([2, 2], IndexError, None),
        (2, TypeError, "^Object of type 'int' is not an instance of 'sequence'$"),
        ([2.0, 1, 1], RuntimeError, "^Unable to cast Python instance of type"),
        ([2**31, 1, 1], RuntimeError, "^Unable to cast Python instance of type"),
    ],
)
def test_supercell_expansion_refused(ready, value, error, match):
    ready["supercell_expansion"] = value
    with pytest.raises(error, match=match):
        _orvpy.write_poscar_text(ready)


@pytest.mark.parametrize(
    "vector, error, match",
    [
        ([1.0, 2.0, 3.0, 4.0], RuntimeError, "^Expected length-3 sequence$"),
        ([1.0, 2.0], RuntimeError, "^Expected length-3 sequence$"),
        (1.0, TypeError, "^Object of type 'float' is not an instance of 'sequence'$"),
        ("abc", RuntimeError, "^Unable to cast Python instance of type"),
        ([1.0, None, 0.0], RuntimeError, "^Unable to cast Python instance of type"),
    ],
)
def test_lattice_vector_refused(ready, vector, error, match):
    ready["lattice"]["a"] = vector
    with pytest.raises(error, match=match):
        _orvpy.write_poscar_text(ready)


def test_lattice_vector_as_tuple_of_ints(ready):
    ready["lattice"]["a"] = (1, 2, 3)
    assert poscar_lines(ready)[2] == " 1.0000000000 2.0000000000 3.0000000000"


def test_from_kind_over_from_and_to_over_kind(ready):
    recipe = ready["recipes"][0]
    recipe["from_kind"] = "Cs"
    recipe["modifications"][0]["kind"] = "Rb"
    assert recipe_line(ready) == "Cs 1.000 2 1 K 1.000 1"
    del recipe["from"]
    del recipe["modifications"][0]["to"]
    assert recipe_line(ready) == "Cs 1.000 2 1 Rb 1.000 1"


def test_nested_values_go_through_dict_and_list(ready):
    # A read-only mapping is refused as an argument but works as a nested value, and any
    # iterable serves where a list is read.
    ready["lattice"] = types.MappingProxyType(ready["lattice"])
    ready["atoms"] = tuple(ready["atoms"])
    ready["recipes"] = (r for r in ready["recipes"])
    ready["poscar_species_counts"] = [list(e.items()) for e in ready["poscar_species_counts"]]
    lines = poscar_lines(ready)
    assert lines[5:7] == [" Na Cl", " 1 1"]
    assert len(lines) == 10


def test_nested_value_that_is_no_mapping(ready):
    ready["atoms"] = [5]
    with pytest.raises(TypeError):
        _orvpy.write_poscar_text(ready)
    ready["atoms"] = 5
    with pytest.raises(TypeError):
        _orvpy.write_poscar_text(ready)


@pytest.mark.parametrize(
    "key, value",
    [("output_prefix", b"bytes prefix"), ("output_prefix", bytearray(b"array"))],
)
def test_strings_from_bytes(ready, key, value):
    ready[key] = value
    assert poscar_lines(ready)[0] == bytes(value).decode()


def test_string_refused(ready):
    ready["output_prefix"] = 5
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type"):
        _orvpy.write_poscar_text(ready)
    ready["output_prefix"] = "lone \ud800 surrogate"
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type"):
        _orvpy.write_poscar_text(ready)


def test_result_string_that_is_not_utf8(ready):
    ready["output_prefix"] = b"\xff\xfe"
    with pytest.raises(UnicodeDecodeError):
        _orvpy.write_poscar_text(ready)


@pytest.mark.parametrize(
    "value, written",
    [(2, "2.000"), (True, "1.000"), (-0.5, "-0.500")],
)
def test_float_values_accept_ints_and_bools(ready, value, written):
    ready["atoms"][0]["oxidation"] = value
    line = _orvpy.write_ready_file_text(ready).split("\n")[5]
    assert line.startswith(f"Na {written} ")


@pytest.mark.parametrize("value", ["1.0", None, 1j])
def test_float_values_refused(ready, value):
    ready["atoms"][0]["oxidation"] = value
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type"):
        _orvpy.write_poscar_text(ready)


def test_keys_no_reader_names_are_ignored(ready):
    ready["extra"] = object()
    ready["atoms"][0]["spin"] = "up"
    assert poscar_lines(ready)[0] == "NaCl"


def test_ready_dict_writer_nested_key_orders():
    # The guide result carries the only ready dict the module writes; a two-site job with one
    # Li -> Na row and no Ewald sums keeps it instant.
    job = {
        "structure": {
            "title": "LiO",
            "lattice": {"a": [4.0, 0.0, 0.0], "b": [0.0, 4.0, 0.0], "c": [0.0, 0.0, 4.0]},
            "sites": [{"kind": "Li", "x": 0.0, "y": 0.0, "z": 0.0},
                      {"kind": "O", "x": 0.5, "y": 0.5, "z": 0.5}],
        },
        "composition": {"entries": [{"kind": "Li", "count": 1}, {"kind": "Na", "count": 1},
                                    {"kind": "O", "count": 2}],
                        "n_target_sites": 4},
        "charges": {"values": [{"kind": "Li", "oxidation": 1.0}, {"kind": "Na", "oxidation": 1.0},
                               {"kind": "O", "oxidation": -2.0}]},
        "recipes": [{"from": "Li", "to": ["Li", "Na"]}],
        "options": {"skip_ewald_evaluation": True},
    }
    ready = _orvpy.guide(job)["ready"]
    rows = [row for recipe in ready["recipes"] for row in recipe["modifications"]]
    assert ready["atoms"] and ready["poscar_species_counts"] and rows
    assert {tuple(a) for a in ready["atoms"]} == {("kind", "oxidation", "x", "y", "z")}
    assert {tuple(e) for e in ready["poscar_species_counts"]} == {("kind", "count")}
    assert {tuple(r) for r in ready["recipes"]} == {
        ("from", "oxidation", "random_pickup", "random_pickup_trial", "modifications")}
    assert {tuple(row) for row in rows} == {("to", "oxidation", "count")}
