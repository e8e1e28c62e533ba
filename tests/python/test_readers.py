"""Reader functions: guider text files, their normalisation into guide and run inputs, WYC files."""

import _orvpy
import pytest

POSCAR = """NaCl test cell
1.0
 4.0 0.0 0.0
 0.0 4.0 0.0
 0.0 0.0 4.0
 Na Cl
 1 1
Direct
 0.0 0.0 0.0
 0.5 0.5 0.5
"""

GUIDER = """Target Na 0.25 Mg 0.25 Cl 0.5
NTargetSites 8
NumberFixedAt Cl
ShellWidth 1.5
StrictNoAddedSites True
WhichVASP /opt/vasp
# a comment line
====IonList====
Na 1
Mg 2
Cl -1
STOP
====InputFilename_Prefix_SapceGroup_Recipe_List====
{poscar} NaCl_Mg 221 NRecipe=1 ( Na -> Na Mg )
STOP
"""


@pytest.fixture
def job(tmp_path):
    (tmp_path / "POSCAR").write_text(POSCAR)
    guider = tmp_path / "guider.txt"
    guider.write_text(GUIDER.format(poscar="POSCAR"))
    return guider


def test_guider_text_dict_shape(job):
    d = _orvpy.parse_guider_text_file(str(job))
    assert list(d) == [
        "target_fractions", "number_fixed_at", "n_target_sites", "options", "ion_list",
        "recipe_lines", "sections", "scalar_fields", "sh_header_for_orv", "sh_header_for_vasp",
        "unknown_lines",
    ]
    assert d["target_fractions"] == {"Na": 0.25, "Mg": 0.25, "Cl": 0.5}
    assert d["number_fixed_at"] == "Cl"
    assert d["n_target_sites"] == 8
    assert list(d["options"]) == [
        "n_random_seeds", "shell_width", "wyc_identity_length", "abc_weights", "chop_level",
        "target_cpu_time_sec", "strict_no_added_sites", "skip_rg_optimization",
        "skip_ewald_evaluation",
    ]
    assert d["options"]["shell_width"] == 1.5
    assert d["options"]["strict_no_added_sites"] is True
    assert d["ion_list"] == {"Na": 1.0, "Mg": 2.0, "Cl": -1.0}
    assert d["recipe_lines"] == [{
        "poscar_filename": "POSCAR", "output_prefix": "NaCl_Mg", "space_group": 221,
        "declared_n_recipe": 1, "recipes": [{"from": "Na", "to": ["Na", "Mg"]}],
        "raw_line": "POSCAR NaCl_Mg 221 NRecipe=1 ( Na -> Na Mg )",
    }]
    assert [s["header"] for s in d["sections"]] == [
        "====IonList====", "====InputFilename_Prefix_SapceGroup_Recipe_List===="]
    assert d["sections"][0]["lines"] == ["Na 1", "Mg 2", "Cl -1"]
    assert {"key": "WhichVASP", "value": "/opt/vasp"} in d["scalar_fields"]
    assert d["unknown_lines"] == ["# a comment line"]


def test_kind_named_twice_keeps_first_position_and_later_value(tmp_path):
    (tmp_path / "POSCAR").write_text(POSCAR)
    guider = tmp_path / "g.txt"
    guider.write_text(GUIDER.format(poscar="POSCAR").replace(
        "Target Na 0.25 Mg 0.25 Cl 0.5", "Target Na 0.25 Cl 0.5 Na 0.125"))
    d = _orvpy.parse_guider_text_file(str(guider))
    assert list(d["target_fractions"].items()) == [("Na", 0.125), ("Cl", 0.5)]


def test_guide_input_written_from_a_guider_file(job):
    d = _orvpy.parse_guider_text_to_guide_input(str(job))
    # Built by hand from the two files: counts are fraction x 8, the title is the recipe prefix.
    expected = {
        "structure": {
            "title": "NaCl_Mg",
            "lattice": {"a": [4.0, 0.0, 0.0], "b": [0.0, 4.0, 0.0], "c": [0.0, 0.0, 4.0]},
            "sites": [
                {"kind": "Na", "x": 0.0, "y": 0.0, "z": 0.0, "oxidation": 0.0},
                {"kind": "Cl", "x": 0.5, "y": 0.5, "z": 0.5, "oxidation": 0.0},
            ],
            "fractional_coordinates": True,
        },
        "composition": {
            "entries": [{"kind": "Na", "count": 2}, {"kind": "Mg", "count": 2},
                        {"kind": "Cl", "count": 4}],
            "n_target_sites": 8,
            "number_fixed_at": "Cl",
        },
        "charges": {"values": [{"kind": "Na", "oxidation": 1.0}, {"kind": "Mg", "oxidation": 2.0},
                               {"kind": "Cl", "oxidation": -1.0}]},
        "recipes": [{"from": "Na", "to": ["Na", "Mg"]}],
        "symmetry": {"space_group": 221, "wyc_operations": [], "from_spglib": False},
        "options": {
            "n_random_seeds": 2000, "shell_width": 1.5, "wyc_identity_length": 0.2,
            "abc_weights": [2.0, 2.0, 1.0], "chop_level": 100.0, "target_cpu_time_sec": 600,
            "strict_no_added_sites": True, "skip_rg_optimization": False,
            "skip_ewald_evaluation": False, "fixed_rg_find_factor": None,
        },
        "supercell_expansion": None,
    }
    assert d == expected
    assert list(d) == list(expected)
    assert list(d["options"]) == list(expected["options"])
    # The written dict reads back as a guide input: the guide accepts it and meets the target.
    result = _orvpy.guide(d)
    assert result["diagnostics"]["supercell_expansion"] == [2, 2, 1]
    assert result["ready"]["recipes"][0]["modifications"] == [
        {"to": "Mg", "oxidation": 2.0, "count": 2}]


@pytest.mark.parametrize("trailing", ["", "/"])
def test_base_dir_rules(tmp_path, trailing):
    elsewhere = tmp_path / "cells"
    elsewhere.mkdir()
    (elsewhere / "POSCAR").write_text(POSCAR.replace("4.0", "5.0"))
    (tmp_path / "POSCAR").write_text(POSCAR)
    guider = tmp_path / "guider.txt"
    guider.write_text(GUIDER.format(poscar="POSCAR"))
    beside = _orvpy.parse_guider_text_to_guide_input(str(guider))
    assert beside["structure"]["lattice"]["a"] == [4.0, 0.0, 0.0]
    based = _orvpy.parse_guider_text_to_guide_input(str(guider), str(elsewhere) + trailing)
    assert based["structure"]["lattice"]["a"] == [5.0, 0.0, 0.0]
    by_name = _orvpy.parse_guider_text_to_guide_input(guider_path=str(guider),
                                                      base_dir=str(elsewhere))
    assert by_name == based


def test_run_input_written_from_a_guider_file(job):
    d = _orvpy.parse_guider_text_to_run_input(str(job))
    assert list(d) == ["guide", "solve", "runtime"]
    assert d["solve"] == {}
    assert d["runtime"] == {"use_mpi": False, "world_size": 1, "rank": 0}
    assert list(d["runtime"]) == ["use_mpi", "world_size", "rank"]
    assert d["guide"] == _orvpy.parse_guider_text_to_guide_input(str(job))


@pytest.mark.parametrize(
    "call, error, match",
    [
        (lambda p: _orvpy.parse_guider_text_file(str(p / "missing.txt")), RuntimeError,
         "^Could not open guider text file: .*missing.txt$"),
        (lambda p: _orvpy.parse_guider_text_to_guide_input(str(p / "missing.txt")), RuntimeError,
         "^Could not open guider text file: "),
        (lambda p: _orvpy.parse_wyc_file(str(p / "missing.wyc")), RuntimeError,
         "^Could not open wyc file: "),
    ],
)
def test_missing_files(tmp_path, call, error, match):
    with pytest.raises(error, match=match):
        call(tmp_path)


@pytest.mark.parametrize(
    "replace, error",
    [(("NTargetSites 8", "NTargetSites eight"), ValueError),
     (("NTargetSites 8", "NTargetSites 99999999999"), IndexError),
     (("Mg 2\n", "Mg two\n"), ValueError)],
)
def test_numbers_that_do_not_convert(tmp_path, replace, error):
    guider = tmp_path / "g.txt"
    guider.write_text(GUIDER.format(poscar="POSCAR").replace(*replace))
    with pytest.raises(error):
        _orvpy.parse_guider_text_file(str(guider))


def test_positional_only_readers(job):
    with pytest.raises(TypeError):
        _orvpy.parse_guider_text_file(path=str(job))
    # bytes are accepted as paths
    assert _orvpy.parse_guider_text_file(str(job).encode())["n_target_sites"] == 8


WYC = """wyc_header 2
first 1 0 0 0  0 1 0 0  0 0 1 0
second -1 0 0 0.5
 0 -1 0 0.5
 0 0 1 0.25
trailing tokens are ignored
"""


def test_wyc_file_and_symmetry_model(tmp_path):
    path = tmp_path / "ops.wyc"
    path.write_text(WYC)
    d = _orvpy.parse_wyc_file(str(path))
    assert list(d) == ["header_key", "declared_n_wyc", "entries"]
    assert d["header_key"] == "wyc_header" and d["declared_n_wyc"] == 2
    assert d["entries"][1] == {
        "label": "second",
        "matrix": [[-1.0, 0.0, 0.0, 0.5], [0.0, -1.0, 0.0, 0.5], [0.0, 0.0, 1.0, 0.25]],
    }
    model = _orvpy.parse_wyc_file_to_symmetry_model(str(path), 225)
    assert list(model) == ["space_group", "from_spglib", "wyc_operations"]
    assert model["space_group"] == 225 and model["from_spglib"] is False
    assert model["wyc_operations"] == [e["matrix"] for e in d["entries"]]
    with pytest.raises(TypeError):
        _orvpy.parse_wyc_file_to_symmetry_model(str(path), 225.0)


def test_wyc_missing_value_names_row_and_column(tmp_path):
    path = tmp_path / "short.wyc"
    path.write_text("h 1\nonly 1 0 0 0 0 1 0 0 0 0 1\n")
    with pytest.raises(RuntimeError,
                       match=r"^Missing matrix value for wyc entry 0 \(row 2, col 3\) in: "):
        _orvpy.parse_wyc_file(str(path))
