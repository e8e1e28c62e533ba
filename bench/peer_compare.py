"""orv against pymatgen, side by side in one run: full Ewald sums, a swap delta and the search.

Usage (after bench/setup-peer-env.sh):

    bench/.venv-peer/bin/python bench/peer_compare.py [--proven-minimum] [--repeats N]

1. Full Ewald sum of rock salt with 216 and 512 ions: orv with image-range factor 3 (a search
   of a model without recipes prices only its reference sum) against pymatgen's
   EwaldSummation(...).total_energy with its defaults; the two totals must agree.
2. Median swap delta at 512 ions from bench/bench_energy.cpp (pymatgen has no such update).
3. Exhaustive search of the bundled example job (2 Mg on Na and 2 O on Cl of a 64-site rock-salt
   supercell, enumeration_save_memory, no swap stage) against pymatgen's
   OrderDisorderedStructureTransformation, whose Ewald minimiser must reach the same minimum.
4. With --proven-minimum, the same for 3 + 3 substitutions (24.6 million arrangements for orv;
   several minutes for each side).
5. With --bigger, the jobs past what pymatgen's minimiser takes on: the exhaustive search of a
   512-site supercell (rock salt 4x4x4, 2 Mg on Na and 1 O on Cl, 8.36 million arrangements),
   the 3 + 3 and 4 + 4 jobs (1.29 billion arrangements) on 8 processes, and a start of the
   generalised swap loop at 512 sites (12 Mg and 12 O, the cations one group) from
   bench/bench_generalized_swap.cpp, alone in its call and among 5.

Times are medians of --repeats runs (default 3; the searches run once) taken in this one process,
so that the ratios compare like with like on a shared machine.
"""

import argparse
import json
import pathlib
import statistics
import subprocess
import sys
import time

import _orvpy
from pymatgen.analysis.ewald import EwaldSummation
from pymatgen.core import Lattice, Structure
from pymatgen.transformations.standard_transformations import (
    OrderDisorderedStructureTransformation,
)

ROOT = pathlib.Path(__file__).resolve().parent.parent
GUIDER = ROOT / "examples" / "nacl_mg_o" / "guider.txt"
A = 5.64
CATIONS = [(0, 0, 0), (0, 0.5, 0.5), (0.5, 0, 0.5), (0.5, 0.5, 0)]
ANIONS = [(0.5, 0, 0), (0, 0.5, 0), (0, 0, 0.5), (0.5, 0.5, 0.5)]
# Energies of one arrangement from the two codes agree to well below this (eV); the codes pick
# their own cut-offs, so they do not agree bit for bit.
AGREE_EV = 1e-4


def timed(call, repeats):
    """Median wall time of `repeats` calls and the last result."""
    times = []
    result = None
    for _ in range(repeats):
        start = time.perf_counter()
        result = call()
        times.append(time.perf_counter() - start)
    return statistics.median(times), result


def rock_salt_ready(side, rg):
    atoms = [{"kind": "Na", "oxidation": 1.0, "x": x, "y": y, "z": z} for x, y, z in CATIONS]
    atoms += [{"kind": "Cl", "oxidation": -1.0, "x": x, "y": y, "z": z} for x, y, z in ANIONS]
    return {
        "lattice": {"a": [A, 0.0, 0.0], "b": [0.0, A, 0.0], "c": [0.0, 0.0, A]},
        "atoms": atoms,
        "poscar_species_counts": [{"kind": "Na", "count": 4}, {"kind": "Cl", "count": 4}],
        "supercell_expansion": [side, side, side],
        "rg_find_factor": rg,
        "output_prefix": "NaCl",
        "recipes": [],
    }


def orv_full_sum(ready):
    """Total of orv's reference Ewald sum: a search without recipes prices nothing else."""
    result = _orvpy.solve({"ready": ready, "options": {"swap_loop_enabled": False}})
    return result["best"]["energy"]


def rock_salt_structure(side, occupancy=None):
    """pymatgen's rock salt expanded side^3 times; `occupancy` makes it disordered."""
    cation = occupancy[0] if occupancy else {"Na+": 1}
    anion = occupancy[1] if occupancy else {"Cl-": 1}
    species = [cation] * 4 + [anion] * 4
    s = Structure(Lattice.cubic(A), species, CATIONS + ANIONS)
    s.make_supercell([side, side, side])
    return s


def row(name, orv_s, peer_s, extra=""):
    ratio = peer_s / orv_s if orv_s > 0 else float("inf")
    print(f"{name:<44} {orv_s:>10.4f} s {peer_s:>10.4f} s {ratio:>8.2f}x  {extra}")


def full_sums(repeats):
    for side in (3, 4):
        n = 8 * side**3
        ready = rock_salt_ready(side, 3)
        t_orv, e_orv = timed(lambda: orv_full_sum(ready), repeats)
        structure = rock_salt_structure(side)
        t_peer, e_peer = timed(lambda: EwaldSummation(structure).total_energy, repeats)
        agree = abs(e_orv - e_peer) < AGREE_EV * n / 64
        row(f"full Ewald sum, rock salt {n} ions", t_orv, t_peer,
            f"orv {e_orv:.6f} eV, pymatgen {e_peer:.6f} eV, agree: {agree}")


def bench_program(name):
    """A program of bench/, built here in Release if needed."""
    build = ROOT / "build" / "bench"
    bin_dir = pathlib.Path(sys.executable).parent
    subprocess.run([bin_dir / "cmake", "-S", ROOT, "-B", build, "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=Release", "-DORV_BUILD_TESTS=OFF",
                    "-DORV_BUILD_MODULE=OFF", "-DORV_BUILD_BENCH=ON",
                    f"-DCMAKE_MAKE_PROGRAM={bin_dir / 'ninja'}"],
                   check=True, capture_output=True)
    subprocess.run([bin_dir / "cmake", "--build", build, "--target", name],
                   check=True, capture_output=True)
    return build / name


def swap_delta():
    """Median swap delta at 512 ions from bench_energy."""
    out = subprocess.run([bench_program("bench_energy")], check=True, capture_output=True,
                         text=True)
    for line in out.stdout.splitlines():
        figures = json.loads(line)
        if figures.get("n_sites") == 512 and "swap_delta_us" in figures:
            name = f"swap delta, 512 ions (factor {figures.get('rg_find_factor')})"
            print(f"{name:<44} {figures['swap_delta_us']:>10.3f} us {'(none)':>12}")
            return


def example_ready(n):
    job = _orvpy.parse_guider_text_to_run_input(str(GUIDER))
    ready = _orvpy.guide(job["guide"])["ready"]
    for recipe in ready["recipes"]:
        recipe["modifications"][0]["count"] = n
    return ready


def orv_search(ready):
    options: _orvpy.SolveOptions = {"enumeration_exhaust_all": True,
                                    "enumeration_save_memory": True,
                                    "swap_loop_enabled": False}
    return _orvpy.solve({"ready": ready, "options": options})["summary"]


def peer_search(n):
    """pymatgen's Ewald minimiser over the same disordered supercell; its lowest ordering."""
    side = 2
    sites = 4 * side**3
    occupancy = ({"Na+": (sites - n) / sites, "Mg2+": n / sites},
                 {"Cl-": (sites - n) / sites, "O2-": n / sites})
    disordered = rock_salt_structure(side, occupancy)
    ordered = OrderDisorderedStructureTransformation().apply_transformation(disordered)
    return EwaldSummation(ordered).total_energy


def search(n):
    ready = example_ready(n)
    start = time.perf_counter()
    summary = orv_search(ready)
    t_orv = time.perf_counter() - start
    start = time.perf_counter()
    e_peer = peer_search(n)
    t_peer = time.perf_counter() - start
    e_orv = summary["global_e_min"]
    count = summary["global_count_total"]
    row(f"exhaustive search, example {n}+{n} (64 sites)", t_orv, t_peer,
        f"{count} arrangements, {count / t_orv:,.0f}/s; minimum orv {e_orv:.6f} eV, "
        f"pymatgen {e_peer:.6f} eV, same: {abs(e_orv - e_peer) < AGREE_EV}")


def orv_only(name, seconds, extra=""):
    print(f"{name:<44} {seconds:>10.4f} s {'-':>12} {'-':>9}  {extra}")


def big_search():
    ready = rock_salt_ready(4, 3)
    ready["output_prefix"] = "NaCl_Mg_O"
    ready["recipes"] = [
        {"from": "Na", "oxidation": 1.0, "random_pickup": 256, "random_pickup_trial": 1,
         "modifications": [{"to": "Mg", "oxidation": 2.0, "count": 2}]},
        {"from": "Cl", "oxidation": -1.0, "random_pickup": 256, "random_pickup_trial": 1,
         "modifications": [{"to": "O", "oxidation": -2.0, "count": 1}]}]
    start = time.perf_counter()
    summary = orv_search(ready)
    seconds = time.perf_counter() - start
    count = summary["global_count_total"]
    orv_only("exhaustive search, 512 sites, 2 Mg + 1 O", seconds,
             f"{count} arrangements, {count / seconds:,.0f}/s")


def on_processes(n, procs):
    """The n + n job of bench/mpi_scaling.py, exhaustive with dynamic chunks, on `procs`."""
    mpiexec = pathlib.Path(sys.executable).parent / "mpiexec"
    done = subprocess.run([mpiexec, "-n", str(procs), sys.executable, "-m", "mpi4py",
                           ROOT / "bench" / "mpi_scaling.py", "--child", str(n)],
                          check=True, capture_output=True, text=True)
    figures = json.loads(done.stdout.strip().splitlines()[-1])
    seconds, count = figures["wall_s"], figures["count"]
    orv_only(f"exhaustive search, example {n}+{n}, {procs} processes", seconds,
             f"{count} arrangements, {count / seconds:,.0f}/s; minimum {figures['e_min']:.6f} eV")


def swap_starts_at_512():
    out = subprocess.run([bench_program("bench_generalized_swap"), "time", "5"], check=True,
                         capture_output=True, text=True)
    for line in out.stdout.splitlines():
        figures = json.loads(line)
        if figures.get("sites") == 512 and "start_alone_s" in figures:
            orv_only(f"generalised swap start, 512 sites, factor {figures['rg']}",
                     figures["start_alone_s"],
                     f"alone in its call; {figures['start_in_call_s']:.3f} s among "
                     f"{figures['starts']}")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--proven-minimum", action="store_true",
                        help="also search the 3 + 3 job to its proven minimum (minutes)")
    parser.add_argument("--bigger", action="store_true",
                        help="also the 512-site search, 8-process searches and the 512-site "
                        "generalised swap loop (orv alone; minutes)")
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args(argv)
    print(f"{'':<44} {'orv':>12} {'pymatgen':>12} {'ratio':>9}")
    full_sums(args.repeats)
    swap_delta()
    search(2)
    if args.proven_minimum:
        search(3)
    if args.bigger:
        big_search()
        on_processes(3, 8)
        on_processes(4, 8)
        swap_starts_at_512()
    return 0


if __name__ == "__main__":
    sys.exit(main())
