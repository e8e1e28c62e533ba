"""The README's main command, run as a user runs it: options, output, checks, errors, safe
writes, Ctrl-C, and the add-sites example's factor and input check."""

import os
import pathlib
import re
import resource
import signal
import subprocess
import sys
import time

import _orvpy
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
COMMAND = ROOT / "examples" / "run_guider_job.py"
ADD_SITES = ROOT / "examples" / "run_add_sites.py"
JOBS = ROOT / "tests" / "data" / "jobs"
EXAMPLE = ROOT / "examples" / "nacl_mg_o" / "guider.txt"
ENV = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")


def command(*args, cwd, script=COMMAND, timeout=300, **kwargs):
    return subprocess.run([sys.executable, str(script), *map(str, args)], capture_output=True,
                          text=True, timeout=timeout, cwd=cwd, env=ENV, **kwargs)


def field(stdout, name):
    """The value of one `name:   value` line of the command's report."""
    for line in stdout.splitlines():
        if line.startswith(f"{name}:"):
            return line.split(":", 1)[1].strip()
    raise AssertionError(f"no {name} line in\n{stdout}")


def read_poscar(path):
    """A written POSCAR file read back by the module's own reader, through a guider job."""
    guider = path.parent / f"{path.name}.guider.txt"
    guider.write_text("Target X 1\nNTargetSites 1\n"
                      "====InputFilename_Prefix_SapceGroup_Recipe_List====\n"
                      f"{path.name} again 1 NRecipe=0 x\nSTOP\n")
    return _orvpy.parse_guider_text_to_guide_input(str(guider))["structure"]


def priced(structure, guider, factor):
    """The full Ewald sum of a structure read back, each site charged as the guider's ion list
    says: a search of a model without recipes prices only its reference arrangement."""
    charges = {}
    for entry in _orvpy.parse_guider_text_to_guide_input(str(guider))["charges"]["values"]:
        charges.setdefault(entry["kind"], entry["oxidation"])
    atoms = [{"kind": s["kind"], "oxidation": charges[s["kind"]], "x": s["x"], "y": s["y"],
              "z": s["z"]} for s in structure["sites"]]
    kinds = list(dict.fromkeys(a["kind"] for a in atoms))
    ready = {"lattice": structure["lattice"], "atoms": atoms,
             "poscar_species_counts": [{"kind": k, "count": 0} for k in kinds],
             "supercell_expansion": [1, 1, 1], "rg_find_factor": factor, "chop_level": 100.0,
             "output_prefix": "again", "recipes": []}
    return _orvpy.solve({"ready": ready, "options": {"swap": False}})["best"]["energy"]


def kinds_of(structure):
    kinds = [site["kind"] for site in structure["sites"]]
    return {k: kinds.count(k) for k in set(kinds)}


def module_run(guider, **options):
    job = _orvpy.parse_guider_text_to_run_input(str(guider))
    return _orvpy.run(dict(job, solve=options))["solve"]


def test_bundled_example_says_what_it_sampled(tmp_path):
    done = command("--out", tmp_path / "best.POSCAR", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    assert field(done.stdout, "arrangements priced") == "15872 of 246016 (6.45 %)"
    assert field(done.stdout, "walk").startswith("sampled: the first 32 of 496 Na candidates")
    assert "not proven the minimum" in field(done.stdout, "walk")
    assert field(done.stdout, "image-range factor") == \
        "3 (converged: the total at 4 equals the total at 3)"
    assert field(done.stdout, "composition") == "Na30 Mg2 Cl30 O2 (64 sites)"
    assert re.fullmatch(r"\d+\.\d\d s \(guide \d+\.\d\d s, search \d+\.\d\d s\)",
                        field(done.stdout, "time"))


# Each mistake of a job, in the smallest file that shows it, and what the warnings must say.
MISTAKES = [
    ("misspelt.txt", ["Mgg has no charge in the ion list and counts as charge 0",
                      "net charge is -1 (Na3 +3, Mgg1 +0, Cl4 -4)"]),
    ("fractions.txt", ["the target fractions sum to 1.125, not 1: of 8 target sites they ask "
                       "for 9 (Na4 Mg1 Cl4)",
                       "the supercell will hold Na3 Mg1 Cl4 (8 sites), the target asks for Na4 "
                       "Mg1 Cl4 (9 sites)", "net charge is +1"]),
    ("inversion.txt", ["the supercell will hold Mg4 Al2 O8 (14 sites), the target asks for Mg2 "
                       "Al4 O8 (14 sites); recipe Mg asks for 4 substitutions on 2 Mg site(s)",
                       "net charge is -2 (Mg4 +8, Al2 +6, O8 -16)"]),
    ("vacancy_by_composition.txt", ["the composition leaves 1 of the O sites empty (a \"vac\" "
                                    "row), which the search passes over: they stay O",
                                    "`X 0` in the ion list and `( O -> O X )`",
                                    "the supercell will hold Ce2 Gd2 O8",
                                    "net charge is -2"]),
]


@pytest.mark.parametrize("job,expected", MISTAKES, ids=[m[0] for m in MISTAKES])
def test_mistakes_are_warned_and_the_run_goes_on(tmp_path, job, expected):
    done = command(JOBS / job, "--exhaustive", "--out", tmp_path / "best.POSCAR", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    warnings = done.stderr.splitlines()
    assert all(line.startswith("warning: ") for line in warnings)
    for text in expected:
        assert any(text in line for line in warnings), (text, warnings)
    assert (tmp_path / "best.POSCAR").exists()
    # The net charge warned of is the one of the arrangement the module finds.
    best = module_run(JOBS / job, enumeration_exhaust_all=True)["best"]["structure"]
    net = sum(site["oxidation"] for site in best["sites"])
    assert any(f"net charge is {net:+g}" in line for line in warnings)


@pytest.mark.parametrize("job,expected", MISTAKES, ids=[m[0] for m in MISTAKES])
def test_strict_makes_the_warnings_errors(tmp_path, job, expected):
    done = command(JOBS / job, "--strict", "--out", tmp_path / "best.POSCAR", cwd=tmp_path)
    assert done.returncode == 2
    assert done.stdout == ""
    errors = done.stderr.splitlines()
    assert errors and all(line.startswith("error: ") for line in errors)
    assert any(expected[0] in line for line in errors)
    assert not (tmp_path / "best.POSCAR").exists()


@pytest.mark.parametrize("job", [EXAMPLE, JOBS / "vacancy_kind.txt",
                                 JOBS / "fluorite_y2_x1.txt", JOBS / "rock_salt_ca_x.txt"])
def test_a_sound_job_has_no_warning_even_when_strict(tmp_path, job):
    done = command(job, "--strict", "--out", tmp_path / "best.POSCAR", cwd=tmp_path)
    assert done.returncode == 0 and done.stderr == ""


# The bundled example; a recipe whose other kinds (Cl) are placed by no recipe; a fluorite with
# two nested recipes.
@pytest.mark.parametrize("job", [EXAMPLE, JOBS / "rock_salt_ca_x.txt",
                                 JOBS / "fluorite_y2_x1.txt"])
def test_exhaustive_equals_the_modules_exhaustive_search(tmp_path, job):
    done = command(job, "--exhaustive", "--out", tmp_path / "best.POSCAR", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    module = module_run(job, enumeration_exhaust_all=True, enumeration_save_memory=True)
    summary = module["summary"]
    count = summary["global_count_total"]
    assert field(done.stdout, "arrangements priced") == f"{count} of {count} (100 %)"
    assert field(done.stdout, "lowest energy (eV)") == f"{summary['global_e_min']:.6f}"
    assert field(done.stdout, "highest energy (eV)") == f"{summary['global_e_max']:.6f}"
    assert field(done.stdout, "walk").startswith("exhaustive: every arrangement priced")
    # The file holds the module's best arrangement.
    written = read_poscar(tmp_path / "best.POSCAR")
    assert kinds_of(written) == kinds_of(module["best"]["structure"])
    factor = int(field(done.stdout, "image-range factor").split()[0])
    assert priced(written, job, factor) == pytest.approx(summary["global_e_min"], abs=1e-8)


def test_default_walk_prices_what_the_modules_default_search_prices(tmp_path):
    job = JOBS / "fluorite_y2_x1.txt"
    done = command(job, "--out", tmp_path / "best.POSCAR", cwd=tmp_path)
    summary = module_run(job)["summary"]
    assert field(done.stdout, "arrangements priced").startswith(
        f"{summary['global_count_total']} of 31744 ")
    assert field(done.stdout, "lowest energy (eV)") == f"{summary['global_e_min']:.6f}"


def test_swap_starts_are_reproducible_by_seed(tmp_path):
    runs = []
    for name in ("a", "b"):
        out = tmp_path / f"{name}.POSCAR"
        done = command(JOBS / "fluorite_y2_x1.txt", "--swap-starts", 6, "--seed", 11,
                       "--out", out, cwd=tmp_path)
        assert done.returncode == 0, done.stderr
        report = [line for line in done.stdout.splitlines()
                  if not line.startswith(("time:", "best arrangement:"))]
        runs.append((report, out.read_text()))
    assert runs[0] == runs[1]
    report = runs[0][0]
    assert field("\n".join(report), "swap starts").startswith("6 of 6 (seed 11)")
    lowest = float(field("\n".join(report), "lowest energy (eV)"))
    minimum = module_run(JOBS / "fluorite_y2_x1.txt", enumeration_exhaust_all=True,
                         enumeration_save_memory=True)["summary"]["global_e_min"]
    assert lowest >= minimum - 1e-6
    structure = read_poscar(tmp_path / "a.POSCAR")
    assert kinds_of(structure) == {"Ce": 30, "Y": 2, "O": 63, "X": 1}


# The K lowest of a walk against every entry of the same walk, kept and sorted: one recipe
# walked whole, and two nested recipes in the default walk.
@pytest.mark.parametrize("job,walk,k", [
    (JOBS / "rock_salt_ca_x.txt", ["--exhaustive"], 12),
    (JOBS / "fluorite_y2_x1.txt", [], 7),
])
def test_top_k_files_hold_the_k_lowest_arrangements(tmp_path, job, walk, k):
    done = command(job, *walk, "--top", k, "--out", tmp_path / "best.POSCAR", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    options = {"enumeration_exhaust_all": True} if walk else {}
    entries = module_run(job, swap=False, **options)["window_evaluation"]["entries"]
    expected = sorted(entry["energy"] for entry in entries)[:k]
    lines = done.stdout.splitlines()
    rows = lines[lines.index(f"lowest {k} (eV):") + 1:]
    assert [row.split()[1] for row in rows] == [f"{energy:.6f}" for energy in expected]
    factor = int(field(done.stdout, "image-range factor").split()[0])
    for i, energy in enumerate(expected, 1):
        path = tmp_path / f"best-{i}.POSCAR"
        assert rows[i - 1].endswith(f"-> {path}")
        structure = read_poscar(path)
        assert priced(structure, job, factor) == pytest.approx(energy, abs=1e-8)
    assert not (tmp_path / f"best-{k + 1}.POSCAR").exists()


@pytest.fixture
def read_only_folder(tmp_path):
    folder = tmp_path / "read-only"
    folder.mkdir()
    folder.chmod(0o555)
    immutable = False
    if os.access(folder, os.W_OK):
        # Root writes through permission bits; an immutable folder takes no new file from anyone.
        done = subprocess.run(["chattr", "+i", str(folder)], capture_output=True)
        immutable = done.returncode == 0
    try:
        (folder / "probe").touch()
    except OSError:
        yield folder
    else:
        pytest.skip("no folder here refuses new files")
    finally:
        if immutable:
            subprocess.run(["chattr", "-i", str(folder)], check=True)
        folder.chmod(0o755)


@pytest.mark.parametrize("where,message", [
    ("missing/best.POSCAR", "the folder missing does not exist"),
    ("folder", "it is a directory"),
    ("read-only/best.POSCAR", "cannot write read-only/best.POSCAR: "),
])
def test_an_unwritable_output_fails_before_the_search(request, tmp_path, where, message):
    (tmp_path / "folder").mkdir()
    if where.startswith("read-only"):
        request.getfixturevalue("read_only_folder")
    started = time.monotonic()
    # A walk of half a minute or more: the check must come first.
    done = command(JOBS / "rock_salt_3_3.txt", "--exhaustive", "--out", where, cwd=tmp_path)
    assert time.monotonic() - started < 20
    assert done.returncode == 2
    assert done.stdout == ""
    assert len(done.stderr.splitlines()) == 1 and message in done.stderr
    assert done.stderr.startswith("error: cannot write ")
    if where.startswith("read-only"):
        assert os.listdir(tmp_path / "read-only") == []


def test_a_failed_write_leaves_the_good_file(tmp_path):
    out = tmp_path / "best.POSCAR"
    assert command("--out", out, cwd=tmp_path).returncode == 0
    good = out.read_bytes()

    def small_files():
        # A disk that fills up after 1000 bytes of a file.
        resource.setrlimit(resource.RLIMIT_FSIZE, (1000, 1000))

    done = command(JOBS / "fluorite_y2_x1.txt", "--out", out, cwd=tmp_path,
                   preexec_fn=small_files)
    assert done.returncode == 2
    assert done.stderr.strip() == f"error: cannot write {out}: File too large"
    assert out.read_bytes() == good
    assert sorted(os.listdir(tmp_path)) == ["best.POSCAR"]


@pytest.mark.parametrize("guider,message", [
    ("missing.txt", "error: Could not open guider text file: missing.txt"),
    ("no_poscar.txt", "error: Could not open POSCAR file: no_poscar.vasp"),
    ("not_a_number.txt", "error: a number in not_a_number.txt does not convert (stoi)"),
])
def test_a_bad_input_is_one_line_and_status_2(tmp_path, guider, message):
    body = "Target Na 0.5 Cl 0.5\nNTargetSites {}\n" \
           "====InputFilename_Prefix_SapceGroup_Recipe_List====\n{} p 1 NRecipe=0 x\nSTOP\n"
    (tmp_path / "no_poscar.txt").write_text(body.format(8, "no_poscar.vasp"))
    (tmp_path / "not_a_number.txt").write_text(body.format("eight", "no_poscar.vasp"))
    done = command(guider, cwd=tmp_path)
    assert (done.returncode, done.stdout, done.stderr) == (2, "", message + "\n")
    debug = command(guider, "--debug", cwd=tmp_path)
    assert debug.returncode == 2 and "Traceback" in debug.stderr


PROGRESS_LINE = (r"search: \d+\.\d s, [\d,]+ arrangements of 24,601,600 \([\d.e-]+ %\), "
                 r"[\d.]+ [kM]?/s, best -\d+\.\d{6} eV")


def test_progress_on_request_then_ctrl_c_ends_with_one_line_and_status_130(tmp_path):
    out = tmp_path / "best.POSCAR"
    child = subprocess.Popen(
        [sys.executable, str(COMMAND), str(JOBS / "rock_salt_3_3.txt"), "--exhaustive",
         "--progress", "--out", str(out)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        text=True, cwd=tmp_path, env=ENV)
    try:
        # Into a pipe, a line two seconds in and then every five seconds; the counts come once
        # the first window has ended (later in a checked build).
        shown = []
        while not shown or not re.fullmatch(PROGRESS_LINE + "\n", shown[-1]):
            shown.append(child.stderr.readline())
            assert len(shown) < 12 and shown[-1].startswith("search: "), shown
        child.send_signal(signal.SIGINT)
        stdout, stderr = child.communicate(timeout=30)
    finally:
        child.kill()
    assert child.returncode == 130
    lines = stderr.splitlines()
    assert lines[-1] == "interrupted"
    assert all(re.fullmatch(PROGRESS_LINE, line) for line in lines[:-1])
    assert stdout == "" and not out.exists()


def test_without_progress_a_long_walk_is_silent_until_ctrl_c(tmp_path):
    child = subprocess.Popen(
        [sys.executable, str(COMMAND), str(JOBS / "rock_salt_3_3.txt"), "--exhaustive",
         "--out", str(tmp_path / "best.POSCAR")], stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, text=True, cwd=tmp_path, env=ENV)
    try:
        time.sleep(3)
        child.send_signal(signal.SIGINT)
        stdout, stderr = child.communicate(timeout=30)
    finally:
        child.kill()
    assert (child.returncode, stdout, stderr) == (130, "", "interrupted\n")


@pytest.mark.wall_clock
def test_a_budgeted_walk_shows_the_time_left(tmp_path):
    # A budget well past the first line's 2 s: a walk whose stride was planned from a slow first
    # window can end its range in half its budget.
    done = command(JOBS / "rock_salt_3_3.txt", "--budget", 6, "--progress",
                   "--out", tmp_path / "best.POSCAR", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    lines = done.stderr.splitlines()
    assert lines and all(re.fullmatch(r"search: \d+\.\d s, .*\d+\.\d s left", line)
                         for line in lines), lines
    assert field(done.stdout, "walk").startswith(("cut by the 6 s budget", "sampled within"))


def test_add_sites_prices_at_the_guides_factor(tmp_path):
    done = command(script=ADD_SITES, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert field(done.stdout, "image-range factor").startswith("3 (the guide's for ")
    # pymatgen's EwaldSummation of the same placement: -317.16161466 eV.
    assert float(field(done.stdout, "best energy (eV)")) == pytest.approx(-317.161615, abs=2e-6)
    unconverged = command("--rg", 1, script=ADD_SITES, cwd=tmp_path)
    assert field(unconverged.stdout, "image-range factor") == "1 (--rg)"
    assert float(field(unconverged.stdout, "best energy (eV)")) > -300


@pytest.mark.parametrize("text", ["", "# AddMeshes 0.1 0.1 0.1\nNMonteCarlo 10\n"])
def test_add_sites_refuses_a_file_without_nadd_kind(tmp_path, text):
    spec = tmp_path / "spec.txt"
    spec.write_text(text)
    done = command(spec, script=ADD_SITES, cwd=tmp_path)
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr == f"error: {spec} holds no NAddKind line: not an add-sites Monte Carlo " \
                          "file\n"


# The files a user hands to pymatgen (run where pymatgen is installed, e.g. bench/.venv-peer):
# the same lattice, the same sites and kinds as the module's own reader sees.
def test_top_k_files_read_back_by_pymatgen(tmp_path):
    pymatgen_core = pytest.importorskip("pymatgen.core")
    job = JOBS / "rock_salt_ca_x.txt"
    done = command(job, "--exhaustive", "--top", 3, "--out", tmp_path / "best.POSCAR",
                   cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    for i in range(1, 4):
        path = tmp_path / f"best-{i}.POSCAR"
        ours = read_poscar(path)
        theirs = pymatgen_core.Structure.from_file(str(path))
        assert len(theirs) == len(ours["sites"])
        assert [site.specie.symbol for site in theirs] == [
            re.sub(r"[^A-Za-z].*", "", site["kind"]) for site in ours["sites"]]
        for site, mine in zip(theirs, ours["sites"]):
            assert site.frac_coords == pytest.approx([mine["x"], mine["y"], mine["z"]], abs=1e-9)
