"""Run a substitution job described by a guider text file and write its best arrangement.

Usage: python run_guider_job.py [guider.txt] [--out best.POSCAR]
           [--exhaustive | --budget SECONDS | --swap-starts N [--seed S] [--budget SECONDS]]
           [--top K] [--keep-entries] [--strict] [--progress] [--debug]

Reads the job (and the POSCAR file its first recipe line names), runs the guide, checks the
guided job, searches it and prints the chosen supercell, the image-range factor, the lowest and
highest energies, how many arrangements were priced of how many and how, and the time taken;
writes the lowest-energy arrangement as a POSCAR file.
"""

import argparse
import math
import pathlib
import re
import sys
import time

import _orvpy

from orv_job import checks, lowest, output, walk
from orv_job.command import JobError, reading, run
from orv_job.progress import Progress

HERE = pathlib.Path(__file__).resolve().parent

WALKS = """\
which walk:
  (none)          the module's default walk: the first 32 candidates of the largest recipe,
                  each with every arrangement of the others, then a few swaps from the best.
                  Quick, but a sample: its lowest energy is not proven the minimum.
  --exhaustive    every arrangement, in order; the lowest energy is the minimum. Use it when
                  the count printed by a first run is what this machine prices in the time you
                  have (0.5 to 1 million arrangements a second at 64 sites).
  --budget S      a walk that spreads over all candidates and ends after S seconds: for jobs
                  too large to walk whole. It ends early, exhaustive, when the whole walk fits.
  --swap-starts N a local search from N starts: for the largest jobs, where a walk samples too
                  little; repeatable with the same --seed. Not proven the minimum either.
"""

DEFAULT_WINDOW = 32  # the module's default walk: one window of 32 primary candidates
WINDOW_ARRANGEMENTS = 4096  # a window of one long search prices at least this many
INT32_MAX = 2**31 - 1
# The cheapest arrangement measured (64 sites, walked without entries): the progress callback
# of a search that cannot be split is installed when it costs at most 2 % even at this price.
CHEAPEST_LEAF_SEC = 1.5e-6
MAX_PROGRESS_SHARE = 0.02

UPDATE = re.compile(r"\[SOLVE\] adaptive_running_index_update monitoring=(\d+) stride=(\d+)")

PROGRESS = Progress(False)


def positive(text):
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be 1 or more, not {value}")
    return value


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        description=__doc__.splitlines()[0], epilog=WALKS,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("guider", nargs="?", default=str(HERE / "nacl_mg_o" / "guider.txt"),
                        help="the job (default: the bundled example)")
    parser.add_argument("--out", default="best.POSCAR",
                        help="where to write the best arrangement (default: best.POSCAR); its "
                        "folder is checked before the search")
    parser.add_argument("--exhaustive", action="store_true",
                        help="price every arrangement (enumeration_exhaust_all): the lowest "
                        "energy is then the minimum")
    parser.add_argument("--budget", type=positive, metavar="SECONDS",
                        help="end the walk after SECONDS (whole seconds): a time budget "
                        "(running_index_delta -SECONDS) with enumeration_exhaust_all, so that "
                        "only the budget ends it, and its stride planned from the measured cost "
                        "of a candidate (adaptive_stride_scale_secondary off), so that the walk "
                        "spreads over all candidates and uses the budget; with --swap-starts, "
                        "the loop's time_budget_sec")
    parser.add_argument("--swap-starts", type=positive, metavar="N",
                        help="instead of a walk, the generalised swap loop from N starts on the "
                        "guided model (one group per recipe, at the guide's image-range factor)")
    parser.add_argument("--seed", type=int, default=0,
                        help="seed of the swap starts, 0 to 4294967295 (default 0): the same "
                        "seed gives the same starts")
    parser.add_argument("--top", type=positive, metavar="K",
                        help="also write the K lowest-energy arrangements of the walk as "
                        "OUT-1 ... OUT-K (best.POSCAR: best-1.POSCAR, ...), found window by "
                        "window without keeping every entry; with --keep-entries, from the kept "
                        "entries (with --budget, whose walk is one search, --keep-entries is "
                        "needed)")
    parser.add_argument("--keep-entries", action="store_true",
                        help="keep the per-arrangement entries in the result (without it the "
                        "search runs with enumeration_save_memory): about 15 KB each at 64 "
                        "sites, up to the module's memory bound; only --top reads them")
    parser.add_argument("--strict", action="store_true",
                        help="make the checks' warnings errors: exit status 2 before the search")
    parser.add_argument("--progress", action="store_true",
                        help="show progress on stderr also when it is not a terminal")
    parser.add_argument("--debug", action="store_true",
                        help="show the traceback of an error")
    args = parser.parse_args(argv)
    if args.swap_starts and args.exhaustive:
        parser.error("--swap-starts and --exhaustive are two different searches")
    if args.budget and args.exhaustive:
        parser.error("--budget and --exhaustive: a budgeted walk that fits in its budget is "
                     "exhaustive; give one of them")
    if args.seed != 0 and not args.swap_starts:
        parser.error("--seed is the seed of --swap-starts")
    if not 0 <= args.seed <= 2**32 - 1:
        parser.error("--seed must be 0 to 4294967295")
    if args.top and args.swap_starts:
        parser.error("--top takes the lowest arrangements of a walk, not of --swap-starts")
    if args.top and args.budget and not args.keep_entries:
        parser.error("--top with --budget takes the K lowest of the entries the budgeted walk "
                     "kept: add --keep-entries")
    if args.keep_entries and args.swap_starts:
        parser.error("--keep-entries keeps the entries of a walk, not of --swap-starts")
    return args


def read_job(guider):
    """The guider file as read, then the run input with its POSCAR; a number that does not
    convert is put down to the file that held it."""
    with reading(guider):
        intermediate = _orvpy.parse_guider_text_file(guider)
    poscar: str | pathlib.Path = intermediate["recipe_lines"][0]["poscar_filename"]
    poscar = pathlib.Path(guider).parent / poscar
    with reading(poscar):
        job = _orvpy.parse_guider_text_to_run_input(guider)
    return intermediate, job


def places_something(recipe):
    return any(row["count"] > 0 and row["to"] != checks.VACANCY for row in recipe["modifications"])


def search_model(ready):
    """The ready model without the recipes that place nothing (kinds the job does not
    substitute). They change no site and leave every energy as it is, but with one of them as
    the innermost loop the module reports progress once per arrangement."""
    kept = [recipe for recipe in ready["recipes"] if places_something(recipe)]
    return dict(ready, recipes=kept) if kept else ready


def total_arrangements(space):
    if any(entry["jobsize_saturated"] for entry in space["entries"]):
        return 10 ** space["total_candidate_count_log10"]
    total = 1
    for entry in space["entries"]:
        total *= max(1, entry["jobsize_u64"])
    return total


def per_primary(space):
    """Arrangements priced under each candidate of the primary recipe, and the size of the
    innermost loop (None without other recipes)."""
    product, inner = 1, None
    for k, entry in enumerate(space["entries"]):
        if k != space["primary_recipe_index"]:
            inner = max(1, entry["jobsize_u64"])
            product *= inner
    return product, inner


def n_sites(ready):
    cells = math.prod(ready["supercell_expansion"])
    return cells * len(ready["atoms"])


def factor_text(guided):
    factor = guided["diagnostics"]["rg_find_factor"]
    chosen = [line for line in guided["diagnostics"]["messages"]
              if line.startswith(f"RGFindFactor= {factor}:")]
    line = chosen[-1] if chosen else ""
    if line.endswith("*write_only"):
        return f"{factor} (SkipEwaldEvaluation: no energy was checked at any factor)"
    if line.endswith("*skipped"):
        return (f"{factor} (SkipRGOptimization: not checked; energies at factor 1 can be tens of "
                "eV from converged)")
    if line.endswith("*fixed"):
        return f"{factor} (fixed by the job: convergence not checked)"
    return f"{factor} (converged: the total at {factor + 1} equals the total at {factor})"


def long_window(per_primary):
    """Primary candidates per window of a long search: few windows, so few progress events."""
    return min(INT32_MAX, max(DEFAULT_WINDOW, -(-WINDOW_ARRANGEMENTS // per_primary)))


def one_search(args, model, space):
    """A walk that has to be one search: a time budget plans its stride over the whole range,
    and kept entries are bounded per search."""
    product, inner = per_primary(space)
    options: _orvpy.SolveOptions = {"enumeration_save_memory": not args.keep_entries}
    window = DEFAULT_WINDOW
    if args.budget or args.exhaustive:
        window = long_window(product)
        options.update({"enumeration_exhaust_all": True, "local_enumeration_limit": window})
    if args.budget:
        options.update({"running_index_delta": -args.budget,
                        "adaptive_stride_scale_secondary": False})
    leaf_sec = CHEAPEST_LEAF_SEC
    if args.keep_entries:
        leaf_sec += lowest.ENTRY_SECONDS_PER_SITE * n_sites(model)
    share = walk.progress_share(product, inner, window, leaf_sec)
    if args.budget and inner is not None:
        share -= walk.MONITOR_SEC / leaf_sec  # a budgeted walk has the monitor anyway
    if PROGRESS.enabled and share <= MAX_PROGRESS_SHARE:
        options["progress_callback"] = PROGRESS.callback
    result = _orvpy.solve({"ready": model, "options": options})
    loop = result["local_enumeration_loop"]
    strides = {int(m): int(s) for line in result["messages"] for m, s in UPDATE.findall(line)}
    summary = result["summary"]
    swaps = [line.split("=")[1] for line in result["messages"]
             if line.startswith("[SOLVE] swap_count=")]
    return {
        "e_min": summary["global_e_min"], "e_max": summary["global_e_max"],
        "priced": summary["global_count_total"], "walk_min": result["energy_table"]["min_e"],
        "best": result["best"], "first": loop["initial_offset"], "next": loop["next_offset"],
        "stride": strides.get(19, strides.get(9, 1)),
        "cut": any(line.startswith("[SOLVE] adaptive_time_budget_reached")
                   for line in result["messages"]),
        "swaps": int(swaps[0]) if swaps else None,
        "entries": result["window_evaluation"]["entries"],
        "left_out": lowest.entries_left_out(result["messages"]), "windows": None,
    }


def split_walk(args, model, space):
    """The default or the exhaustive walk, in consecutive searches (orv_job.walk)."""
    product, inner = per_primary(space)
    primary = space["entries"][space["primary_recipe_index"]]
    end = max(1, primary["jobsize_u64"])
    if not args.exhaustive:
        end = min(end, DEFAULT_WINDOW)
    cap = None
    if args.top:
        def cap(setup_sec, leaf_sec):
            return lowest.window_width(end, product, n_sites(model), setup_sec, leaf_sec)
    merged, windows = walk.walk(model, 0, end, product, inner, PROGRESS, cap)
    if not merged.priced:
        return one_search(args, model, space)  # nothing to split: the module's fallbacks
    outcome = {
        "e_min": merged.e_min, "e_max": merged.e_max, "priced": merged.priced,
        "walk_min": merged.e_min, "best": merged.best,
        "first": 0, "next": end, "stride": 1, "cut": False, "swaps": None, "entries": None,
        "left_out": 0, "windows": windows,
    }
    if not args.exhaustive:
        # The module's default search ends with its swap stage from the best arrangement.
        stage = walk.swap_stage(model, merged.best)
        outcome["swaps"] = next(int(line.split("=")[1]) for line in stage["messages"]
                                if line.startswith("[SOLVE] swap_count="))
        if stage["best"]["energy"] < merged.e_min:
            outcome["best"] = stage["best"]
            outcome["e_min"] = stage["best"]["energy"]
        outcome["e_max"] = max(outcome["e_max"], stage["best"]["energy"])
    return outcome


def describe_walk(args, outcome, space, total):
    if outcome["priced"] >= total:
        return "exhaustive: every arrangement priced, so the lowest energy is the minimum"
    primary = space["entries"][space["primary_recipe_index"]]
    available = max(1, primary["jobsize_u64"])
    unproven = "the lowest energy is not proven the minimum"
    kind = primary["from"]
    if args.budget:
        covered = min(outcome["next"], available)
        stride = outcome["stride"]
        if outcome["cut"] and covered < available:
            return (f"cut by the {args.budget} s budget at {kind} candidate {covered} of "
                    f"{available}, walking every {stride}th: {unproven}")
        ended = ", ended by the budget" if outcome["cut"] else ""
        return (f"sampled within the {args.budget} s budget: every {stride}th of {available} "
                f"{kind} candidates, each with all of the other recipes{ended}: {unproven}")
    return (f"sampled: the first {outcome['next'] - outcome['first']} of {available} {kind} "
            f"candidates, each with all of the other recipes: {unproven} (--exhaustive, "
            f"--budget, --swap-starts search further)")


def swap_stage_text(outcome):
    if outcome["swaps"] is None:
        return None
    lowered = outcome["walk_min"] - outcome["best"]["energy"]
    if outcome["best"]["label"].endswith("::swap_best") and lowered > 1e-9:
        return f"{outcome['swaps']} swaps from the walk's best lowered it by {lowered:.6f} eV"
    return f"{outcome['swaps']} swaps; none lowered the walk's best"


def swap_starts(args, ready):
    """The generalised swap loop on the guided model: a group per recipe that places something,
    each site taking its recipe's charge for its kind."""
    groups: dict[str, _orvpy.SiteGroup] = {}
    charges: list[_orvpy.SiteCharge] = []
    for recipe in ready["recipes"]:
        if not places_something(recipe):
            continue
        group = groups.setdefault(recipe["from"], {"name": recipe["from"],
                                                   "source_kind": recipe["from"],
                                                   "allowed": [recipe["from"]]})
        charges.append({"kind": recipe["from"], "site_group": recipe["from"],
                        "oxidation": recipe["oxidation"]})
        for row in recipe["modifications"]:
            if row["to"] != checks.VACANCY:
                if row["to"] not in group["allowed"]:
                    group["allowed"].append(row["to"])
                charges.append({"kind": row["to"], "site_group": recipe["from"],
                                "oxidation": row["oxidation"]})
    if not groups:
        raise JobError("--swap-starts: no recipe of the job places anything")
    options: _orvpy.GeneralizedSwapOptions = {
        "number_starts": args.swap_starts, "seed": args.seed,
        "rg_find_factor": ready["rg_find_factor"], "chop_level": ready["chop_level"],
        "site_groups": list(groups.values()), "site_charges": charges}
    if args.budget:
        options["time_budget_sec"] = float(args.budget)
    return _orvpy.compute_generalized_swap_loop(ready, options)


def write_lowest(args, arrangements, left_out):
    rows = []
    for i, (energy, label, structure) in enumerate(arrangements, 1):
        path = output.numbered(args.out, i)
        output.write_atomically(path, output.poscar_of_structure(structure, f"{label} top_{i}"))
        rows.append(f"  {i:>3}  {energy:.6f}  {label}  -> {path}")
    note = f", of the entries kept ({left_out} left out)" if left_out else ""
    print(f"lowest {len(arrangements)}{note} (eV):")
    for row in rows:
        print(row)


def main(argv):
    global PROGRESS
    args = parse_arguments(argv)
    PROGRESS = Progress(args.progress or sys.stderr.isatty())
    out_paths = [args.out] + [output.numbered(args.out, i) for i in range(1, (args.top or 0) + 1)]
    output.check_writable(out_paths)

    started = time.monotonic()
    intermediate, job = read_job(args.guider)
    PROGRESS.start("guide")
    guided = _orvpy.guide(job["guide"])
    PROGRESS.stop()
    guide_sec = time.monotonic() - started
    ready = guided["ready"]
    space = _orvpy.analyze_search_space(ready)
    warnings = checks.job_warnings(intermediate, job["guide"], ready, space)
    for text in warnings:
        print(f"{'error' if args.strict else 'warning'}: {text}", file=sys.stderr)
    if warnings and args.strict:
        return 2

    n1, n2, n3 = guided["diagnostics"]["supercell_expansion"]
    held = checks.composition(checks.cell_sites(ready, space), job["guide"])
    total = total_arrangements(space)
    searched = time.monotonic()
    lines = [f"supercell expansion:   {n1} x {n2} x {n3}",
             f"image-range factor:    {factor_text(guided)}"]
    if args.swap_starts:
        PROGRESS.start("generalised swap loop", budget=args.budget)
        result = swap_starts(args, ready)
        PROGRESS.stop()
        cut = any("time budget exhausted" in line for line in result["log"])
        lines += [
            f"lowest energy (eV):    {result['best_energy']:.6f}",
            f"swap starts:           {result['starts_evaluated']} of {args.swap_starts} "
            f"(seed {args.seed}{', cut by the budget' if cut else ''}), "
            f"{result['accepted_moves']} exchanges accepted",
            "walk:                  local search from the guided arrangement and "
            f"{max(0, result['starts_evaluated'] - 1)} shuffled ones: the lowest energy is not "
            "proven the minimum",
        ]
        best = {"structure": result["best_structure"], "energy": result["best_energy"],
                "label": f"{ready['output_prefix']}::generalized_swap_best"}
    else:
        model = search_model(ready)
        model_space = _orvpy.analyze_search_space(model) if model is not ready else space
        PROGRESS.start("search", total=total, budget=args.budget)
        if args.budget or args.keep_entries or model_space["primary_recipe_index"] < 0:
            outcome = one_search(args, model, model_space)
        else:
            outcome = split_walk(args, model, model_space)
        PROGRESS.stop()
        priced = outcome["priced"]
        # A count past 2^64 is known only as its logarithm.
        of = f"{total:.6g}" if isinstance(total, float) else f"{total}"
        lines += [
            f"lowest energy (eV):    {outcome['e_min']:.6f}",
            f"highest energy (eV):   {outcome['e_max']:.6f}",
            f"arrangements priced:   {priced} of {of} ({100 * priced / total:.3g} %)",
            f"walk:                  {describe_walk(args, outcome, model_space, total)}",
        ]
        stage = swap_stage_text(outcome)
        if stage:
            lines.append(f"swap stage:            {stage}")
        if args.keep_entries:
            left = outcome["left_out"]
            lines.append(f"entries kept:          {len(outcome['entries'])}"
                         + (f", {left} left out by the module's bound" if left else ""))
        best = outcome["best"]
    search_sec = time.monotonic() - searched
    lines.append(f"composition:           {checks.formula(held)} ({sum(held.values())} sites)")
    for line in lines:
        print(line)

    arrangements = None
    if args.top:
        top_started = time.monotonic()
        left_out = outcome["left_out"]
        if outcome["windows"] is None:
            arrangements = lowest.from_entries(outcome["entries"], args.top)
        else:
            product, _ = per_primary(model_space)
            PROGRESS.start(f"lowest {args.top}")
            arrangements, left_out = lowest.in_windows(model, outcome["windows"], args.top,
                                                       product, n_sites(model), PROGRESS.note)
            PROGRESS.stop()
        top_sec = time.monotonic() - top_started
    outcome = None

    times = f"guide {guide_sec:.2f} s, search {search_sec:.2f} s"
    if arrangements is not None:
        times += f", lowest {args.top} {top_sec:.2f} s"
    print(f"time:                  {time.monotonic() - started:.2f} s ({times})")
    output.write_atomically(args.out, output.poscar_of_structure(best["structure"], best["label"]))
    print(f"best arrangement:      {best['label']} ({best['energy']:.6f} eV) -> {args.out}")
    if arrangements is not None:
        write_lowest(args, arrangements, left_out)
    return 0


if __name__ == "__main__":
    sys.exit(run(main, cleanup=lambda: PROGRESS.stop()))
