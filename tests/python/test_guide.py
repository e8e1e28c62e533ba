"""The guide entry point: its input dictionary, its result dictionary and the frame rules."""

import copy
import re
import types

import _orvpy
import pytest

from builders import A, ANIONS, CATIONS, COULOMB, MADELUNG_ROCK_SALT, cubic, edit

WRITE_ONLY = "RGFindFactor= 1: total_e= skipped *write_only"
STUB = "guide() core stub reached"


def site(kind, p):
    return {"kind": kind, "x": p[0], "y": p[1], "z": p[2]}


def rock_salt_job():
    """Conventional rock salt, 8 sites towards 64: a 2 x 2 x 2 supercell, Na -> Na only."""
    return {
        "structure": {
            "title": "NaCl",
            "lattice": cubic(A),
            "sites": [site("Na", p) for p in CATIONS] + [site("Cl", p) for p in ANIONS],
        },
        "composition": {"entries": [{"kind": "Na", "count": 32}, {"kind": "Cl", "count": 32}],
                        "n_target_sites": 64},
        "charges": {"values": [{"kind": "Na", "oxidation": 1.0},
                               {"kind": "Cl", "oxidation": -1.0}]},
        "recipes": [{"from": "Na", "to": ["Na"]}],
    }


def small_job():
    """Two sites, Li to (Li, Na); evaluated without Ewald sums so that it stays instant."""
    return {
        "structure": {
            "title": "LiO",
            "lattice": cubic(4.0),
            "sites": [site("Li", (0.0, 0.0, 0.0)), site("O", (0.5, 0.5, 0.5))],
        },
        "composition": {"entries": [{"kind": "Li", "count": 1}, {"kind": "Na", "count": 1},
                                    {"kind": "O", "count": 2}],
                        "n_target_sites": 4},
        "charges": {"values": [{"kind": "Li", "oxidation": 1.0}, {"kind": "Na", "oxidation": 1.0},
                               {"kind": "O", "oxidation": -2.0}]},
        "recipes": [{"from": "Li", "to": ["Li", "Na"]}],
        "options": {"skip_ewald_evaluation": True},
    }


@pytest.fixture(scope="module")
def rock_salt_result():
    return _orvpy.guide(rock_salt_job())


def messages(result):
    return result["diagnostics"]["messages"]


# ---- Result dictionary ----

def test_result_key_orders(rock_salt_result):
    r = rock_salt_result
    assert list(r) == ["ready", "diagnostics"]
    assert list(r["diagnostics"]) == [
        "n_atom_config", "supercell_expansion", "rg_find_factor", "resolved_assignments",
        "messages",
    ]
    assert list(r["ready"]) == [
        "lattice", "atoms", "poscar_species_counts", "supercell_expansion", "rg_find_factor",
        "chop_level", "output_prefix", "recipes",
    ]
    assignments = _orvpy.guide(small_job())["diagnostics"]["resolved_assignments"]
    assert [list(a) for a in assignments] == [["from", "assigned_counts"]] * 2
    assert list(assignments[0]["assigned_counts"][0]) == ["kind", "count"]


def test_rock_salt_guide_gives_the_madelung_energy(rock_salt_result):
    d = rock_salt_result["diagnostics"]
    assert d["supercell_expansion"] == [2, 2, 2]
    assert d["n_atom_config"] == 8
    factor = d["rg_find_factor"]
    assert rock_salt_result["ready"]["rg_find_factor"] == factor
    lines = [m for m in d["messages"] if m.startswith("RGFindFactor= ")]
    # one line per factor up to the first repeat; the chosen one is the line before last
    assert len(lines) == factor + 1
    assert [line.endswith(" *") for line in lines] == [i + 1 == factor for i in range(len(lines))]
    chosen = re.match(r"RGFindFactor= (\d+): total_e= (-?\d+\.\d{10}) eV \(.* Nsite= 64\) \*$",
                      lines[factor - 1])
    assert chosen and int(chosen.group(1)) == factor
    total = float(chosen.group(2))
    assert float(lines[factor].split()[3]) == total
    # 32 ion pairs, each -M k q^2 / r0 with r0 = a / 2
    madelung = -total / 32 * (A / 2) / COULOMB
    assert madelung == pytest.approx(MADELUNG_ROCK_SALT, rel=1e-6)
    assert d["messages"][-1] == STUB


def test_ready_dict_round_trips_through_the_text_writers(rock_salt_result):
    ready = rock_salt_result["ready"]
    job = rock_salt_job()
    expected_poscar = "\n".join(
        ["NaCl", "1.0"]
        + [" " + " ".join(f"{v:.10f}" for v in job["structure"]["lattice"][k]) for k in "abc"]
        + [" Na Cl", " 4 4", "Direct"]
        + [" " + " ".join(f"{v:.10f}" for v in (s["x"], s["y"], s["z"]))
           for s in job["structure"]["sites"]]
    )
    assert _orvpy.write_poscar_text(ready) == expected_poscar
    text = _orvpy.write_ready_file_text(ready).split("\n")
    assert "SupercellExpansion 2 2 2" in text
    assert f"RGFindFactor {ready['rg_find_factor']}" in text
    assert "Na 1.000 0.0000000000 0.5000000000 0.5000000000" in text
    assert "Cl -1.000 0.5000000000 0.5000000000 0.5000000000" in text
    # recipes without rows are not written
    assert "NRecipe 0" in text


def test_missing_sites_give_negative_vacancy_rows():
    job = small_job()
    job["composition"]["entries"][0]["count"] = 4  # Li 4 + Na 1 of 2 Li sites
    r = _orvpy.guide(job)
    assert messages(r)[0].startswith("[INFO] Recipe allocation flagged need_wyc;")
    assert r["diagnostics"]["n_atom_config"] == 2
    li = r["ready"]["recipes"][0]
    assert li["from"] == "Li" and li["random_pickup"] == 2
    assert li["modifications"] == [{"to": "Na", "oxidation": 1.0, "count": 1},
                                   {"to": "vac", "oxidation": 0.0, "count": -3}]
    assert r["diagnostics"]["resolved_assignments"][0] == {
        "from": "Li", "assigned_counts": [{"kind": "Na", "count": 1}]}
    text = _orvpy.write_ready_file_text(r["ready"]).split("\n")
    assert "Li 1.000 2 1 Na 1.000 1 vac 0.000 -3" in text


# ---- Frame rules ----

def test_argument_is_positional_only():
    with pytest.raises(TypeError, match="incompatible function arguments"):
        _orvpy.guide(input=small_job())
    with pytest.raises(TypeError, match="incompatible function arguments"):
        _orvpy.guide(arg0=small_job())


def test_mapping_proxy_is_refused_as_argument_but_accepted_inside():
    with pytest.raises(TypeError, match="incompatible function arguments"):
        _orvpy.guide(types.MappingProxyType(small_job()))
    job = small_job()
    plain = _orvpy.guide(job)
    job["composition"] = types.MappingProxyType(job["composition"])
    job["structure"]["lattice"] = types.MappingProxyType(job["structure"]["lattice"])
    assert _orvpy.guide(job) == plain

    class Job(dict):
        pass

    assert _orvpy.guide(Job(small_job())) == plain


# ---- Reader ----

@pytest.mark.parametrize(
    "change, error, match",
    [
        (edit(["structure"], delete=True), KeyError, "structure"),
        (edit(["composition"], delete=True), KeyError, "composition"),
        (edit(["composition", "entries"], delete=True), KeyError, "entries"),
        (edit(["charges"], delete=True), KeyError, "charges"),
        (edit(["recipes"], delete=True), KeyError, "recipes"),
        (edit(["composition", "n_target_sites"], delete=True), RuntimeError,
         "^Missing required key: n_target_sites$"),
        (edit(["composition", "entries", 0, "kind"], delete=True), RuntimeError,
         "^Missing required key: kind$"),
        (edit(["composition", "entries", 0, "count"], delete=True), RuntimeError,
         "^Missing required key: count$"),
        (edit(["structure", "title"], delete=True), RuntimeError, "^Missing required key: title$"),
        (edit(["supercell_expansion"], [2, 2]), RuntimeError,
         "^supercell_expansion must be a length-3 sequence$"),
        (edit(["supercell_expansion"], [2, 0, 1]), RuntimeError,
         "^supercell_expansion values must be positive$"),
        (edit(["supercell_expansion"], [2.0, 2, 1]), RuntimeError,
         "^Unable to cast Python instance of type "),
        (edit(["supercell_expansion"], 5), TypeError,
         "^Object of type 'int' is not an instance of 'sequence'$"),
        (edit(["symmetry"], None), TypeError, "NoneType"),
        (edit(["options"], None), TypeError, "NoneType"),
        (edit(["symmetry"], {"wyc_operations": [{"rows": []}]}), RuntimeError,
         "^wyc_operations dict entry must contain `matrix`$"),
        (edit(["symmetry"], {"wyc_operations": [[[1, 0, 0, 0], [0, 1, 0, 0]]]}), RuntimeError,
         "^wyc_operations entry must have exactly 3 rows$"),
        (edit(["symmetry"], {"wyc_operations": [[[1, 0, 0], [0, 1, 0], [0, 0, 1]]]}),
         RuntimeError, "^wyc_operations row must have exactly 4 columns$"),
        (edit(["symmetry"], {"wyc_operations": [[[1, 0, 0, 0], 7, [0, 0, 1, 0]]]}), TypeError,
         "^Object of type 'int' is not an instance of 'sequence'$"),
        (edit(["symmetry"], {"wyc_operations": [{"matrix": 3}]}), TypeError,
         "^Object of type 'int' is not an instance of 'sequence'$"),
        (edit(["options", "fixed_rg_find_factor"], 2.5), RuntimeError,
         "^Unable to cast Python instance of type "),
        (edit(["options", "abc_weights"], [1.0, 2.0]), RuntimeError,
         "^Expected length-3 sequence$"),
        (edit(["recipes", 0, "to"], "Na"), RuntimeError,
         "^Unable to cast Python instance of type "),
    ],
)
def test_reader_failures(change, error, match):
    with pytest.raises(error, match=match):
        _orvpy.guide(change(small_job()))


def test_read_order_decides_the_first_failure():
    job = small_job()
    del job["charges"]
    job["composition"] = {"entries": []}
    with pytest.raises(RuntimeError, match="^Missing required key: n_target_sites$"):
        _orvpy.guide(job)
    job = small_job()
    job["supercell_expansion"] = [1, 1]
    job["symmetry"] = None
    job["options"] = None
    with pytest.raises(RuntimeError, match="length-3"):
        _orvpy.guide(job)
    job["supercell_expansion"] = None
    with pytest.raises(TypeError):  # symmetry is read before options
        _orvpy.guide(job)


def supercell_lines(result):
    return [m for m in messages(result) if "SupercellExpansion" in m]


def test_supercell_expansion_none_or_explicit():
    job = small_job()
    job["supercell_expansion"] = None
    # 2 sites towards 4: (1,1,1) 2, (2,1,1) 4, (2,2,1) 8 -> (2,1,1)
    assert supercell_lines(_orvpy.guide(job))[1] == \
        "SupercellExpansion = [2,1,1]: ExpandedNAtomConfig= 4 *"
    job["supercell_expansion"] = (1, 2, 1)
    r = _orvpy.guide(job)
    assert supercell_lines(r) == ["Explicit SupercellExpansion = [1,2,1]: ExpandedNAtomConfig= 4"]
    assert r["ready"]["supercell_expansion"] == [1, 2, 1]
    job["supercell_expansion"] = [1, 1, 1]
    with pytest.raises(RuntimeError,
                       match="^explicit supercell expansion does not match n_target_sites$"):
        _orvpy.guide(job)


@pytest.mark.parametrize(
    "options, rg_line",
    [
        ({}, WRITE_ONLY),
        ({"fixed_rg_find_factor": None}, WRITE_ONLY),
        ({"fixed_rg_find_factor": 0}, WRITE_ONLY),
        ({"fixed_rg_find_factor": 3}, "RGFindFactor= 3: total_e= skipped *write_only"),
    ],
)
def test_fixed_factor(options, rg_line):
    job = small_job()
    job["options"].update(options)
    assert messages(_orvpy.guide(job))[-2] == rg_line


def test_options_default_and_single_key():
    job = small_job()
    del job["options"]
    r = _orvpy.guide(job)
    assert r["ready"]["chop_level"] == 100.0
    rg_lines = [m for m in messages(r) if m.startswith("RGFindFactor= ")]
    assert rg_lines[0].startswith("RGFindFactor= 1: total_e= -") and len(rg_lines) >= 2
    job["options"] = {"chop_level": 12.5, "skip_ewald_evaluation": 1}
    r = _orvpy.guide(job)
    assert r["ready"]["chop_level"] == 12.5
    assert messages(r)[-2] == WRITE_ONLY


def test_strict_option_reaches_the_allocation():
    job = small_job()
    job["options"]["strict_no_added_sites"] = 1
    job["composition"]["entries"][2]["count"] = 3
    with pytest.raises(RuntimeError, match=r"^StrictNoAddedSites requires an exact target count "
                                           r"for non-recipe species O\. Delta=1\.$"):
        _orvpy.guide(job)


def test_parent_without_sites_fails():
    job = small_job()
    job["structure"]["sites"] = []
    with pytest.raises(RuntimeError, match="the parent cell has no sites"):
        _orvpy.guide(job)


def test_flat_cell_ewald_failure_propagates():
    job = small_job()
    job["structure"]["lattice"]["c"] = [0.0, 0.0, 0.0]
    del job["options"]
    with pytest.raises(RuntimeError, match="no finite volume"):
        _orvpy.guide(job)


ADD_OPTIONS = {"n_random_seeds": 3, "shell_width": 0.5, "wyc_identity_length": 0.3,
               "abc_weights": [1.0, 1.0, 3.0]}
OPERATIONS = [
    [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0]],
    [[1, 0, 0, 0.5], [0, 1, 0, 0.5], [0, 0, 1, 0]],
]


def ion_job(operations):
    job = small_job()
    job["composition"]["entries"][0]["count"] = 3  # Li: 1 + 3 - 2 current = 2 to add
    job["supercell_expansion"] = [2, 1, 1]
    job["symmetry"] = {"space_group": 5, "from_spglib": True, "wyc_operations": operations}
    job["options"].update(ADD_OPTIONS)
    return job


@pytest.mark.parametrize(
    "operations",
    [OPERATIONS, [{"matrix": m} for m in OPERATIONS], [tuple(map(tuple, m)) for m in OPERATIONS]],
    ids=["rows", "matrix-dicts", "tuples"],
)
def test_added_ions_use_the_guide_options(operations):
    r = _orvpy.guide(ion_job(operations))
    job = small_job()
    existing = [[s["x"], s["y"], s["z"]] for s in job["structure"]["sites"]]
    direct = _orvpy.compute_add_ions(job["structure"]["lattice"], existing, OPERATIONS, 2,
                                     dict(ADD_OPTIONS, random_seed=0))
    expected = [f"[ADD_IONS Li] {line}" for line in direct["log"]] + [
        "[ADD_IONS Li] seed=(" + ",".join(f"{v:.6f}" for v in s) + ")"
        for s in direct["chosen_random_seeds"]
    ]
    assert messages(r)[:len(expected)] == expected
    assert messages(r)[len(expected)] == \
        "Explicit SupercellExpansion = [2,1,1]: ExpandedNAtomConfig= 4"
    atoms = r["ready"]["atoms"]
    assert [a["kind"] for a in atoms] == ["Li", "Li", "Li", "O"]
    assert [[a["x"], a["y"], a["z"]] for a in atoms[1:3]] == \
        [s["fractional"] for s in direct["added_sites"]]
    assert r["diagnostics"]["n_atom_config"] == 4
    assert r["ready"]["poscar_species_counts"] == [
        {"kind": "Li", "count": 3}, {"kind": "O", "count": 1}, {"kind": "Na", "count": 0}]
    # two cells of three Li sites
    assert r["ready"]["recipes"][0]["random_pickup"] == 6


def test_guide_does_not_change_its_argument():
    job = ion_job(OPERATIONS)
    before = copy.deepcopy(job)
    _orvpy.guide(job)
    assert job == before
