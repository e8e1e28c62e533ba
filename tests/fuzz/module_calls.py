"""Valid calls of every _orvpy function, the starting points of the dict fuzzer.

Each entry of CALLS gives, for one function, a list of base calls: positional arguments, keyword
arguments and the files the call reads (name -> bytes, written into the worker's scratch folder
before the call). The models are small, so that a valid call takes milliseconds.
"""

import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "python"))

from builders import (  # noqa: E402
    A, ANIONS, CATIONS, atom, cubic, lattice, ready_model, recipe, rock_salt_atoms)

IDENTITY = [[1.0, 0.0, 0.0, 0.0], [0.0, 1.0, 0.0, 0.0], [0.0, 0.0, 1.0, 0.0]]
INVERSION = [[-1.0, 0.0, 0.0, 0.5], [0.0, -1.0, 0.0, 0.5], [0.0, 0.0, -1.0, 0.5]]

# Keys whose value sets how much work a valid call does (trial counts, rounds, windows, Ewald
# ranges, site counts): the fuzzer keeps them small, and only the absurd-size probe gives them
# values far outside any real job.
WORK_KEYS = {
    "n_random_seeds", "target_cpu_time_sec", "chop_level", "fixed_rg_find_factor",
    "rg_find_factor", "n_target_sites", "count", "n", "supercell_expansion", "expansion",
    "running_index_delta", "running_index_monitor", "local_enumeration_limit",
    "local_enumeration_max_chunks", "enumeration_exhaust_all", "max_swap", "mpi_chunk_min",
    "mpi_chunk_max", "number_starts", "max_steps_per_start", "random_shuffle_steps",
    "time_budget_sec", "n_monte_carlo", "monte_carlo_monitor_index", "n_added", "add_meshes",
    "random_pickup", "random_pickup_trial", "n_to_add", "n_atom_config", "supercell_exp",
    "shell_width", "min_distance_between_added_sites", "dist_max", "site_a", "site_b",
}

# Names of the positional arguments, so that the size rules above also reach them.
ARG_NAMES = {
    "compute_supercell_expansion": ["lattice", "n_atom_config", "n_target_sites"],
    "compute_recipe_allocation": ["primitive_cellions", "target_counts", "supercell_exp",
                                  "strict_no_added_sites", "recipes", "charges"],
    "compute_add_ions": ["lattice", "existing_fractional", "wyc_operations", "n_to_add",
                         "options"],
    "probe_swap_real_delta": ["ready", "site_a", "site_b", "rg_find_factor", "chop_level"],
    "probe_site_update_delta": ["ready", "changed_indices", "new_oxidations", "new_kinds",
                                "rg_find_factor", "chop_level"],
}

EXAMPLE = ROOT / "examples" / "nacl_mg_o"


def example_files():
    files = {"job/guider.txt": (EXAMPLE / "guider.txt").read_bytes(),
             "job/POSCAR": (EXAMPLE / "POSCAR").read_bytes()}
    for data in ("poscar", "wyc", "guider"):
        for path in sorted((ROOT / "tests" / "data" / data).glob("*")):
            files[f"data/{data}/{path.name}"] = path.read_bytes()
    add_sites = EXAMPLE / "add_sites_monte_carlo.txt"
    files["job/add_sites.txt"] = add_sites.read_bytes() if add_sites.exists() else (
        b"NAddKind 1\nAddMeshes 0.5 0.5 0.5\nMinDistanceBetweenAddedSites 2\nNMonteCarlo 4\n"
        b"MonteCarloMonitorIndex 1\nF 1 -1 Na 1 1 4\n")
    return files


def site(kind, p, oxidation=None):
    s = {"kind": kind, "x": p[0], "y": p[1], "z": p[2]}
    if oxidation is not None:
        s["oxidation"] = oxidation
    return s


def structure(title="NaCl"):
    return {"title": title, "lattice": cubic(A),
            "sites": [site("Na", p, 1.0) for p in CATIONS] + [site("Cl", p, -1.0) for p in ANIONS],
            "fractional_coordinates": True}


def guide_input(n_target_sites=16, skip_ewald=False):
    return {
        "structure": structure(),
        "composition": {"entries": [{"kind": "Na", "count": n_target_sites // 2 - 1},
                                    {"kind": "Mg", "count": 1},
                                    {"kind": "Cl", "count": n_target_sites // 2}],
                        "n_target_sites": n_target_sites, "number_fixed_at": "Cl"},
        "charges": {"values": [{"kind": "Na", "oxidation": 1.0}, {"kind": "Mg", "oxidation": 2.0},
                               {"kind": "Cl", "oxidation": -1.0}]},
        "recipes": [{"from": "Na", "to": ["Na", "Mg"]}],
        "symmetry": {"space_group": 225, "wyc_operations": [IDENTITY, INVERSION],
                     "from_spglib": False},
        "options": {"n_random_seeds": 20, "skip_ewald_evaluation": skip_ewald,
                    "fixed_rg_find_factor": None},
        "supercell_expansion": None,
    }


def ready():
    """Rock salt doubled along a; Mg on two Na sites and O on two Cl sites."""
    recipes = [recipe("Na", 1.0, 1, [("Mg", 2.0, 2)]), recipe("Cl", -1.0, 1, [("O", -2.0, 2)])]
    return ready_model(cubic(A), rock_salt_atoms(), [2, 1, 1], recipes, rg_find_factor=1,
                       output_prefix="NaCl", chop_level=8.0,
                       poscar_species_counts=[{"kind": "Na", "count": 4},
                                              {"kind": "Cl", "count": 4}])


def small_ready():
    return ready_model(cubic(4.0), [atom("Na", 1.0, (0, 0, 0)), atom("Cl", -1.0, (0.5, 0.5, 0.5))],
                       [2, 1, 1], [recipe("Na", 1.0, 2, [("K", 1.0, 1), ("vac", 0.0, 0)])],
                       rg_find_factor=1, output_prefix="NaCl")


def solve_options():
    return {"verbose": False, "running_index_delta": 4, "local_enumeration_limit": 8,
            "swap": True, "max_swap": 2, "swap_loop_mode": 1, "swap_loop_seed_source": 1,
            "progress_include_best_structure": True, "progress_callback": None,
            "mpi_adaptive_stride_sync": False, "mpi_dynamic_chunking": False}


def runtime():
    return {"use_mpi": False, "world_size": 1, "rank": 0}


def energy_table():
    return {"count": 3, "sum_e": -6.0, "sum_e2": 14.0, "min_e": -3.0, "max_e": -1.0}


def local_reduction(rank=0):
    return {"rank": rank, "world_size": 2, "primary_recipe_index": 0, "processed_chunks": 1,
            "processed_candidates": 3, "initial_offset": 0, "next_offset": 3, "has_more": False,
            "exhaust_all": False, "has_samples": True, "local_e_min": -3.0 - rank,
            "local_e_max": -1.0, "local_best_candidate_index": 1,
            "local_worst_candidate_index": 2, "local_de_min_swap": -0.5, "local_swap_count": 1,
            "local_best_structure": structure("best"), "local_worst_structure": structure("worst"),
            "local_best_structure_present": True, "local_worst_structure_present": True,
            "local_energy_table": energy_table()}


def swap_options():
    return {"mode": 1, "max_swap": 4, "rg_find_factor": 1, "chop_level": 8.0,
            "starting_sites": []}


def generalized_options():
    return {"number_starts": 2, "start_index_offset": 0, "start_index_stride": 1,
            "max_steps_per_start": 8, "random_shuffle_steps": 16, "rg_find_factor": 1,
            "chop_level": 8.0, "improvement_tol": 1e-12, "time_budget_sec": 0.0, "seed": 7,
            "site_groups": [{"name": "cation", "source_kind": "Na", "allowed": ["Na", "Mg"],
                             "site_indices": []},
                            {"name": "anion", "source_kind": "Cl", "allowed": ["Cl", "O"]}],
            "element_charges": [{"kind": k, "oxidation": q}
                                for k, q in [("Na", 1.0), ("Mg", 2.0), ("Cl", -1.0), ("O", -2.0)]],
            "site_charges": [{"kind": "Mg", "site_group": "cation", "oxidation": 2.0}]}


def add_sites_spec():
    return {"present": True, "n_add_kind": 1, "add_meshes": [0.5, 0.5, 0.5],
            "min_distance_between_added_sites": 2.0, "n_monte_carlo": 4,
            "monte_carlo_monitor_index": 1,
            "added_kinds": [{"kind": "F", "n_added": 1, "oxidation": -1.0,
                             "neighbor_kinds": [{"kind": "Na", "doxidation": 1.0,
                                                 "dist_min": 1.0, "dist_max": 4.0}]}]}


def recipe_allocation_args():
    return ([{"kind": "Na", "n": 4, "oxidation": 1.0}, {"kind": "Cl", "n": 4, "oxidation": -1.0}],
            [{"kind": "Na", "count": 7}, {"kind": "Mg", "count": 1}, {"kind": "Cl", "count": 8}],
            2, False, [{"from": "Na", "to": ["Na", "Mg"]}, {"from": "Cl", "to": ["Cl"]}],
            {"values": [{"kind": "Na", "oxidation": 1.0}, {"kind": "Mg", "oxidation": 2.0},
                        {"kind": "Cl", "oxidation": -1.0}]})


def call(*args, files=None, **kwargs):
    return {"args": list(args), "kwargs": kwargs, "files": files or {}}


def calls():
    """Function name -> list of base calls."""
    wyc = ["data/wyc/two_ops_many_lines.wyc", "data/wyc/two_ops_one_line.wyc"]
    guider = ["job/guider.txt", "data/guider/full.txt"]
    table = {
        "guide": [call(guide_input()), call(guide_input(8, skip_ewald=True))],
        "solve": [call({"ready": ready(), "options": solve_options(), "runtime": runtime()}),
                  call({"ready": small_ready()})],
        "run": [call({"guide": guide_input(8), "solve": solve_options(), "runtime": runtime()})],
        "parse_guider_text_file": [call(p) for p in guider],
        "parse_add_sites_monte_carlo_spec": [call("job/add_sites.txt")],
        "run_add_sites_monte_carlo": [
            call(structure(), add_sites_spec(),
                 {"random_seed": 3, "rg_find_factor": 1, "chop_level": 8.0})],
        "parse_guider_text_to_guide_input": [call("job/guider.txt"),
                                             call(guider_path="job/guider.txt", base_dir="job")],
        "parse_guider_text_to_run_input": [call("job/guider.txt", "job/")],
        "compute_supercell_expansion": [call(cubic(A), 8, 64),
                                        call(lattice((3.0, 4.0, 5.0)), 2, 30)],
        "compute_recipe_allocation": [call(*recipe_allocation_args())],
        "write_ready_file_text": [call(ready(), {"max_swap": 3, "output_prefix_suffix": "_x"}),
                                  call(small_ready())],
        "write_poscar_text": [call(ready())],
        "decode_candidate_assignment": [call(recipe("Na", 1.0, 4, [("Mg", 2.0, 2)]), 5)],
        "decode_candidate_assignment_ld": [call(recipe("Na", 1.0, 4, [("Mg", 2.0, 2)]), 5.0)],
        "parse_wyc_file": [call(p) for p in wyc],
        "compute_add_ions": [call(cubic(4.0), [[0.0, 0.0, 0.0]], [IDENTITY, INVERSION], 1,
                                  {"shell_width": 1.0, "wyc_identity_length": 0.2,
                                   "abc_weights": [2.0, 2.0, 1.0], "n_random_seeds": 8,
                                   "random_seed": 1})],
        "parse_wyc_file_to_symmetry_model": [call(wyc[0], 225)],
        "combine_local_reductions": [call([local_reduction(0), local_reduction(1)])],
        "extract_local_reduction_scalars": [call(local_reduction())],
        "combine_local_reduction_scalars": [call([local_reduction(0), local_reduction(1)])],
        "probe_swap_real_delta": [call(ready(), 0, 4, 1, 8.0)],
        "probe_site_update_delta": [call(ready(), [0, 4], [2.0, -2.0], ["Mg", "O"], 1, 8.0),
                                    call(ready(), (1,), [1.0])],
        "analyze_search_space": [call(ready())],
        "compute_generalized_swap_loop": [call(ready(), generalized_options())],
        "compute_swap_loop": [call(ready(), swap_options())],
    }
    files = example_files()
    for entries in table.values():
        for entry in entries:
            entry["files"] = files
    return table
