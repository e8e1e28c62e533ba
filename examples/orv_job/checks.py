"""Checks of a guided job before its search: mistakes that the module accepts as documented but
that a user would want to hear about (charges, fractions, vacancies, composition)."""

from collections import Counter
from typing import Any

VACANCY = "vac"  # the ready recipes' own label for a vacancy row, which the search passes over


def formula(counts):
    """'Na30 Mg2 Cl30 O2' in the order the counts were made; kinds with count 0 left out."""
    return " ".join(f"{kind}{n}" for kind, n in counts.items() if n) or "nothing"


def cell_sites(ready, space):
    """Kind and charge of every site of the arrangements the search walks, as counts: the
    supercell's sites outside every recipe's pool, and each recipe's pool as its first
    candidate labels it (every candidate of a recipe holds the same kinds)."""
    cells = 1
    for n in ready["supercell_expansion"]:
        cells *= n
    sites: Counter[tuple[str, float]] = Counter()
    for atom in ready["atoms"]:
        sites[atom["kind"], atom["oxidation"]] += cells
    for recipe, entry in zip(ready["recipes"], space["entries"]):
        charge = {recipe["from"]: recipe["oxidation"]}
        for row in recipe["modifications"]:
            charge.setdefault(row["to"], row["oxidation"])
        sites[recipe["from"], recipe["oxidation"]] -= entry["random_pickup"]
        for kind in entry["first_candidate_labels"]:
            sites[kind, charge.get(kind, 0.0)] += 1
    return sites


def composition(sites, guide_input=None):
    """Sites per kind; with the guide input, in the order of its target composition."""
    counts: Counter[str] = Counter()
    if guide_input is not None:
        for entry in guide_input["composition"]["entries"]:
            counts[entry["kind"]] = 0
    for (kind, _), n in sites.items():
        counts[kind] += n
    return counts


def net_charge(sites):
    return sum(n * charge for (_, charge), n in sites.items())


def _signed(value):
    return f"{value:+g}"


def job_warnings(intermediate, guide_input, ready, space):
    """The warnings, one line each, in the order a user would mend them."""
    warnings = []
    charged = {entry["kind"] for entry in guide_input["charges"]["values"]}
    named = []
    for entry in guide_input["composition"]["entries"]:
        named.append(entry["kind"])
    for recipe in guide_input["recipes"]:
        named += [recipe["from"], *recipe["to"]]
    named += [site["kind"] for site in guide_input["structure"]["sites"]]
    uncharged = [k for k in dict.fromkeys(named) if k not in charged and k != VACANCY]
    if uncharged:
        kinds: str | list[str] = ", ".join(uncharged)
        warnings.append(
            f"{kinds} {'has' if len(uncharged) == 1 else 'have'} no charge in the ion list and "
            f"{'counts' if len(uncharged) == 1 else 'count'} as charge 0 (the ion list gives "
            f"{', '.join(sorted(charged)) or 'none'})")

    fractions = intermediate["target_fractions"]
    total = sum(fractions.values())
    if abs(total - 1) > 1e-4:
        wanted = {e["kind"]: e["count"] for e in guide_input["composition"]["entries"]}
        n_sites = guide_input["composition"]["n_target_sites"]
        warnings.append(
            f"the target fractions sum to {total:.6g}, not 1: of {n_sites} target sites they ask "
            f"for {sum(wanted.values())} ({formula(wanted)})")

    for recipe in ready["recipes"]:
        kinds = [recipe["from"]] + [r["to"] for r in recipe["modifications"] if r["to"] != VACANCY]
        for row in recipe["modifications"]:
            if row["to"] == VACANCY and row["count"] > 0:
                hint = " ".join([*kinds, "X"])
                warnings.append(
                    f"the composition leaves {row['count']} of the {recipe['from']} sites empty "
                    f"(a \"vac\" row), which the search passes over: they stay "
                    f"{recipe['from']}. Give vacancies a kind of their own with charge 0, for "
                    f"example `X 0` in the ion list and `( {recipe['from']} -> {hint} )`")

    sites = cell_sites(ready, space)
    held = composition(sites, guide_input)
    target: Counter[str] = Counter()
    for entry in guide_input["composition"]["entries"]:
        target[entry["kind"]] += entry["count"]
    kinds = list(dict.fromkeys([*target, *held]))
    if any(held[k] != target[k] for k in kinds):
        why = []
        for entry in space["entries"]:
            if entry["jobsize_u64"] == 0:
                placed = sum(c["count"] for c in entry["assigned_counts"]
                             if c["kind"] != entry["from"])
                why.append(f"recipe {entry['from']} asks for {placed} substitutions on "
                           f"{entry['random_pickup']} {entry['from']} site(s) and has no "
                           f"arrangement, so they stay {entry['from']}")
        warnings.append(
            f"the supercell will hold {formula({k: held[k] for k in kinds})} "
            f"({sum(held.values())} sites), the target asks for "
            f"{formula({k: target[k] for k in kinds})} ({sum(target.values())} sites)"
            + "".join(f"; {reason}" for reason in why))

    net = net_charge(sites)
    if abs(net) > 1e-9:
        parts: Any = Counter()  # sums of charges: floats, where Counter's type allows ints
        for (kind, charge), n in sites.items():
            parts[kind] += n * charge
        contributions = ", ".join(
            f"{kind}{held[kind]} {_signed(parts[kind])}" for kind in held if held[kind])
        warnings.append(
            f"the supercell's net charge is {_signed(net)} ({contributions}): its energies are "
            f"those of a charged cell in a uniform compensating background")
    return warnings
