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

from orv_job import checks, lowest, output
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
                  have (about a million arrangements a second at 64 sites).
  --budget S      a walk that spreads over all candidates and ends after S seconds: for jobs
                  too large to walk whole. It ends early, exhaustive, when the whole walk fits.
  --swap-starts N a local search from N starts: for the largest jobs, where a walk samples too
                  little; repeatable with the same --seed. Not proven the minimum either.
"""

# The module reports progress each time the innermost loop of a walk ends, every 1000
# arrangements and twice a window, each report costing about 15 us; an arrangement costs about
# 1.2 us at 64 sites, more in larger cells.
EVENT_SEC = 15e-6
LEAF_SEC_PER_SITE = 1.2e-6 / 64
MAX_PROGRESS_SHARE = 0.02
WINDOW_ARRANGEMENTS = 4096  # a window of exhaustive or budgeted walks prices at least this many
INT32_MAX = 2**31 - 1

UPDATE = re.compile(r"\[SOLVE\] adaptive_running_index_update monitoring=(\d+) stride=(\d+)")
ENTRIES_KEPT = re.compile(r"\[SOLVE\] enumeration_entries_kept=(\d+) left_out=(\d+)")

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
                        "OUT-1 ... OUT-K (best.POSCAR: best-1.POSCAR, ...), finding them "
                        "window by window without keeping every entry; with --budget, from the "
                        "kept entries (needs --keep-entries)")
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
        parser.error("--top with --budget takes the K lowest of the kept entries: add "
                     "--keep-entries")
    if args.keep_entries and args.swap_starts:
        parser.error("--keep-entries keeps the entries of a walk, not of --swap-starts")
    return args


def read_job(guider):
    """The guider file as read, then the run input with its POSCAR; a number that does not
    convert is put down to the file that held it."""
    with reading(guider):
        intermediate = _orvpy.parse_guider_text_file(guider)
    poscar = intermediate["recipe_lines"][0]["poscar_filename"]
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


def progress_share(space, ready, window):
    """What the module's progress reports would cost the walk, as a share of it."""
    product, inner = per_primary(space)
    reports = 2 / (window * product)
    if inner is not None:
        reports += 1 / inner + 1 / 1000
    return reports * EVENT_SEC / (LEAF_SEC_PER_SITE * n_sites(ready))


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


def walk_options(args, space, ready):
    options = {"enumeration_save_memory": not args.keep_entries}
    product, _ = per_primary(space)
    window = 32
    if args.exhaustive or args.budget:
        window = min(INT32_MAX, max(32, -(-WINDOW_ARRANGEMENTS // product)))
        options.update(enumeration_exhaust_all=True, local_enumeration_limit=window)
    if args.budget:
        options.update(running_index_delta=-args.budget, adaptive_stride_scale_secondary=False)
    if PROGRESS.enabled and progress_share(space, ready, window) <= MAX_PROGRESS_SHARE:
        options["progress_callback"] = PROGRESS.callback
    return options


def describe_walk(args, result, total):
    space = result["search_space"]
    loop = result["local_enumeration_loop"]
    priced = result["energy_table"]["count"]
    if priced >= total:
        return "exhaustive: every arrangement priced, so the lowest energy is the minimum"
    primary = space["entries"][space["primary_recipe_index"]]
    available = max(1, primary["jobsize_u64"])
    unproven = "the lowest energy is not proven the minimum"
    if args.budget:
        strides = {int(m): int(s) for line in result["messages"]
                   for m, s in UPDATE.findall(line)}
        stride = strides.get(19, strides.get(9, 1))
        cut = any(line.startswith("[SOLVE] adaptive_time_budget_reached")
                  for line in result["messages"])
        covered = min(loop["next_offset"], available)
        if cut and covered < available:
            return (f"cut by the {args.budget} s budget at {primary['from']} candidate {covered} "
                    f"of {available}, walking every {stride}th: {unproven}")
        ended = ", ended by the budget" if cut else ""
        return (f"sampled within the {args.budget} s budget: every {stride}th of {available} "
                f"{primary['from']} candidates, each with all of the other recipes{ended}: "
                f"{unproven}")
    return (f"sampled: the first {loop['next_offset'] - loop['initial_offset']} of {available} "
            f"{primary['from']} candidates, each with all of the other recipes: {unproven} "
            f"(--exhaustive, --budget, --swap-starts search further)")


def swap_stage_text(result):
    found = {}
    for line in result["messages"]:
        for key in ("swap_count", "swap_loop_enabled"):
            if line.startswith(f"[SOLVE] {key}="):
                found[key] = line.split("=", 1)[1].split()[0]
    if "swap_loop_enabled" not in found:
        return None
    lowered = result["energy_table"]["min_e"] - result["best"]["energy"]
    if result["best"]["label"].endswith("::swap_best") and lowered > 1e-9:
        return f"{found.get('swap_count', 0)} swaps from the walk's best lowered it by " \
               f"{lowered:.6f} eV"
    return f"{found.get('swap_count', 0)} swaps; none lowered the walk's best"


def swap_starts(args, ready):
    """The generalised swap loop on the guided model: a group per recipe that places something,
    each site taking its recipe's charge for its kind."""
    groups, charges = {}, []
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
    options = {"number_starts": args.swap_starts, "seed": args.seed,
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
            f"{args.swap_starts - 1} shuffled ones: the lowest energy is not proven the minimum",
        ]
        best = {"structure": result["best_structure"], "energy": result["best_energy"],
                "label": f"{ready['output_prefix']}::generalized_swap_best"}
    else:
        model = search_model(ready)
        model_space = _orvpy.analyze_search_space(model) if model is not ready else space
        options = walk_options(args, model_space, model)
        PROGRESS.start("search", total=total, budget=args.budget)
        result = _orvpy.solve({"ready": model, "options": options})
        PROGRESS.stop()
        summary = result["summary"]
        priced = summary["global_count_total"]
        lines += [
            f"lowest energy (eV):    {summary['global_e_min']:.6f}",
            f"highest energy (eV):   {summary['global_e_max']:.6f}",
            f"arrangements priced:   {priced} of {total:.6g} ({100 * priced / total:.3g} %)"
            if isinstance(total, float) else
            f"arrangements priced:   {priced} of {total} ({100 * priced / total:.3g} %)",
            f"walk:                  {describe_walk(args, result, total)}",
        ]
        stage = swap_stage_text(result)
        if stage:
            lines.append(f"swap stage:            {stage}")
        if args.keep_entries:
            kept = [ENTRIES_KEPT.match(line) for line in result["messages"]]
            kept = next((m for m in kept if m), None)
            count = len(result["window_evaluation"]["entries"])
            lines.append(f"entries kept:          {count}" + (
                f", {kept.group(2)} left out by the module's bound" if kept and int(kept.group(2))
                else ""))
        best = result["best"]
    search_sec = time.monotonic() - searched
    lines.append(f"composition:           {checks.formula(held)} ({sum(held.values())} sites)")
    for line in lines:
        print(line)

    arrangements = None
    if args.top:
        top_started = time.monotonic()
        entries = result["window_evaluation"]["entries"]
        left_out = lowest.entries_left_out(result["messages"])
        if args.keep_entries and (args.budget or not left_out):
            arrangements = lowest.from_entries(entries, args.top)
        else:
            loop = result["local_enumeration_loop"]
            product, _ = per_primary(model_space)
            PROGRESS.start(f"lowest {args.top}")
            arrangements, left_out = lowest.in_windows(
                model, loop["initial_offset"], loop["next_offset"], args.top, product,
                n_sites(model), setup_sec=2 * summary["total_cpu_time"],
                leaf_sec=search_sec / max(1, priced), note=PROGRESS.note)
            PROGRESS.stop()
        top_sec = time.monotonic() - top_started
    del result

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
