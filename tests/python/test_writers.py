import _orvpy
import pytest

SEPARATOR = "=" * 154
LEGEND = (
    "kind=oxidation=random_pickup=random_pickup_trial="
    '[[[to_which(kind;"vac"->delete)=to_which(oxidation)=to_which(number)]]]'
)
TIPS = (
    'Tips on SWAP: "STOPSWAP.txt" created during swap() '
    "will abort swap() in the middle of swap()."
)


def lines_of(text):
    return text.split("\n")


def line_starting(text, prefix):
    found = [line for line in lines_of(text) if line.startswith(prefix)]
    assert len(found) == 1, (prefix, found)
    return found[0]


def test_ready_file_text_whole(ready):
    # Written out by hand from the row table of the ready-file layout.
    expected = "\n".join(
        [
            "vec_a 4.0000000000 0.0000000000 0.0000000000",
            "vec_b 0.0000000000 4.0000000000 0.0000000000",
            "vec_c 0.0000000000 0.0000000000 4.0000000000",
            "NAtomConfig 2",
            "AtomConfig",
            "Na 1.000 0.0000000000 0.0000000000 0.0000000000",
            "Cl -1.000 0.5000000000 0.5000000000 0.5000000000",
            "SupercellExpansion 2 1 1",
            "ChopLevel 8",
            "RGFindFactor 3",
            "OutputPrefix NaCl_001",
            "verbose(Yes1No0) 0",
            "CreateRecipeStrictMode(Yes1No0) 0",
            "PrintTheStablestUnstablest(Yes1No0) 1",
            "RunningIndexDelta(Negative:TargetCPUTimeInSec) -600",
            "RunningIndexMonitor(No-1) 10000",
            "Swap(NotSteepest2Yes1No0;For_PrintTheStablestUnstablest=1_Only) 1",
            "MaxSwap(NoLimit-1) 100",
            "RestartRecipeFilename(IfNo;none) none",
            SEPARATOR,
            "NRecipe 1",
            SEPARATOR,
            LEGEND,
            SEPARATOR,
            "Na 1.000 2 1 K 1.000 1",
            SEPARATOR,
            "NEnergyTableLine(if-1,auto) 1",
            SEPARATOR,
            "-1000000000000000000000000000 0 X",
            SEPARATOR,
            TIPS,
        ]
    )
    assert _orvpy.write_ready_file_text(ready) == expected


def test_poscar_text_whole(ready):
    ready["lattice"]["b"] = [0.25, 4.0, -1.5]
    expected = (
        "NaCl\n"
        "1.0\n"
        " 4.0000000000 0.0000000000 0.0000000000\n"
        " 0.2500000000 4.0000000000 -1.5000000000\n"
        " 0.0000000000 0.0000000000 4.0000000000\n"
        " Na Cl\n"
        " 1 1\n"
        "Direct\n"
        " 0.0000000000 0.0000000000 0.0000000000\n"
        " 0.5000000000 0.5000000000 0.5000000000"
    )
    assert _orvpy.write_poscar_text(ready) == expected


@pytest.mark.parametrize(
    "options, prefix, expected_line",
    [
        ({}, "ChopLevel ", "ChopLevel 8"),
        ({"chop_level": 12}, "ChopLevel ", "ChopLevel 12"),
        ({"running_index_delta": 250, "target_cpu_time_sec": 5},
         "RunningIndexDelta", "RunningIndexDelta(Negative:TargetCPUTimeInSec) 250"),
        ({"running_index_delta": 0, "target_cpu_time_sec": 120},
         "RunningIndexDelta", "RunningIndexDelta(Negative:TargetCPUTimeInSec) -120"),
        # 64-bit on the line: a delta beyond the 32-bit range is written in full.
        ({"running_index_delta": 2**40},
         "RunningIndexDelta", f"RunningIndexDelta(Negative:TargetCPUTimeInSec) {2**40}"),
        ({"verbose": 1, "create_recipe_strict_mode": 1, "print_stablest_unstablest": 0},
         "verbose", "verbose(Yes1No0) 1"),
        ({"create_recipe_strict_mode": 1},
         "CreateRecipeStrictMode", "CreateRecipeStrictMode(Yes1No0) 1"),
        ({"running_index_monitor": -1}, "RunningIndexMonitor", "RunningIndexMonitor(No-1) -1"),
        ({"swap": 2}, "Swap(", "Swap(NotSteepest2Yes1No0;For_PrintTheStablestUnstablest=1_Only) 2"),
        ({"max_swap": -1}, "MaxSwap", "MaxSwap(NoLimit-1) -1"),
        ({"restart_recipe_filename": "old.txt"},
         "RestartRecipeFilename", "RestartRecipeFilename(IfNo;none) old.txt"),
        ({"n_energy_table_line": -1}, "NEnergyTableLine", "NEnergyTableLine(if-1,auto) -1"),
        ({"output_prefix_suffix": "_run7"}, "OutputPrefix", "OutputPrefix NaCl_run7"),
        ({"unknown_key": 99}, "MaxSwap", "MaxSwap(NoLimit-1) 100"),
    ],
)
def test_ready_file_options(ready, options, prefix, expected_line):
    assert line_starting(_orvpy.write_ready_file_text(ready, options), prefix) == expected_line


def test_energy_table_default_line_is_written_unchanged(ready):
    text = _orvpy.write_ready_file_text(ready, {"energy_table_default_line": "  -5 0 Y  "})
    assert lines_of(text)[-3] == "  -5 0 Y  "


def test_model_chop_level_does_not_reach_ready_file(ready):
    ready["chop_level"] = 3.0
    assert line_starting(_orvpy.write_ready_file_text(ready), "ChopLevel ") == "ChopLevel 8"


@pytest.mark.parametrize(
    "prefix, expected",
    [
        ("Na Cl\tbulk", "OutputPrefix Na_Cl_bulk_001"),
        ("a\nb\rc\vd\fe", "OutputPrefix a_b_c_d_e_001"),
        ("", "OutputPrefix orvpy_001"),
    ],
)
def test_ready_file_prefix(ready, prefix, expected):
    ready["output_prefix"] = prefix
    text = _orvpy.write_ready_file_text(ready)
    assert line_starting(text, "OutputPrefix") == expected


def test_poscar_keeps_prefix_unchanged(ready):
    ready["output_prefix"] = "Na Cl"
    assert lines_of(_orvpy.write_poscar_text(ready))[0] == "Na Cl"
    ready["output_prefix"] = ""
    assert lines_of(_orvpy.write_poscar_text(ready))[0] == ""


def recipe_block(text):
    lines = lines_of(text)
    legend = lines.index(LEGEND)
    assert lines[legend + 1] == SEPARATOR
    end = lines.index(SEPARATOR, legend + 2)
    return lines[legend + 2 : end]


def test_recipes_counted_and_written_only_with_modifications(ready):
    ready["recipes"] = [
        {"from": "Cl", "oxidation": -1.0, "random_pickup": 2, "random_pickup_trial": 1,
         "modifications": []},
        {"from": "Na", "oxidation": 1.0, "random_pickup": 2, "random_pickup_trial": 1,
         "modifications": [{"to": "vac", "oxidation": 0.0, "count": 1}]},
        {"from": "Na", "oxidation": 2.0, "random_pickup": 4, "random_pickup_trial": 7,
         "modifications": [{"to": "Mg", "oxidation": 2.0, "count": 1},
                           {"to": "vac", "oxidation": 0.0, "count": 1}]},
    ]
    text = _orvpy.write_ready_file_text(ready)
    assert line_starting(text, "NRecipe") == "NRecipe 2"
    assert recipe_block(text) == [
        "Na 1.000 2 1 vac 0.000 1",
        "Na 2.000 4 7 Mg 2.000 1 vac 0.000 1",
    ]


def test_model_without_recipes(ready):
    ready["recipes"] = []
    text = _orvpy.write_ready_file_text(ready)
    assert line_starting(text, "NRecipe") == "NRecipe 0"
    assert recipe_block(text) == []


def test_model_without_atoms(ready):
    ready["atoms"] = []
    poscar = _orvpy.write_poscar_text(ready)
    assert poscar.endswith("Direct\n")
    lines = lines_of(_orvpy.write_ready_file_text(ready))
    assert lines[3:6] == ["NAtomConfig 0", "AtomConfig", "SupercellExpansion 2 1 1"]


def test_empty_species_list(ready):
    ready["poscar_species_counts"] = []
    lines = lines_of(_orvpy.write_poscar_text(ready))
    assert lines[5] == " "
    assert lines[6] == " "


def test_species_lines_come_from_species_counts_not_atoms(ready):
    ready["poscar_species_counts"] = [{"kind": "X", "count": 7}]
    lines = lines_of(_orvpy.write_poscar_text(ready))
    assert lines[5:7] == [" X", " 7"]


@pytest.mark.parametrize(
    "value, ready_file, poscar",
    [
        (0.5, "0.5000000000", "0.5000000000"),
        (1.0 / 3.0, "0.3333333333", "0.3333333333"),
        (2.0 / 3.0, "0.6666666667", "0.6666666667"),
        (-0.25, "-0.2500000000", "-0.2500000000"),
    ],
)
def test_coordinate_decimals(ready, value, ready_file, poscar):
    ready["atoms"] = [{"kind": "Na", "oxidation": 2.0, "x": value, "y": 0.0, "z": 0.0}]
    atom_line = lines_of(_orvpy.write_ready_file_text(ready))[5]
    assert atom_line == f"Na 2.000 {ready_file} 0.0000000000 0.0000000000"
    assert lines_of(_orvpy.write_poscar_text(ready))[8] == f" {poscar} 0.0000000000 0.0000000000"


@pytest.mark.parametrize(
    "options, match",
    [
        ({"max_swap": "ten"}, "Unable to cast Python instance of type"),
        ({"verbose": 2**31}, "Unable to cast Python instance of type"),
        ({"restart_recipe_filename": 5}, "Unable to cast Python instance of type"),
    ],
)
def test_ready_file_option_cast_failures(ready, options, match):
    with pytest.raises(RuntimeError, match=match):
        _orvpy.write_ready_file_text(ready, options)
