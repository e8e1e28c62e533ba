"""The generalised swap loop at 512 sites: time budgets kept to about one closing full sum, the
records of starts the budget cut, and starts that do not depend on the ones run before them."""

import time

import _orvpy
import pytest

from builders import A, cubic, ready_model, recipe, rock_salt_atoms

BEFORE_START = "[GENERALIZED_SWAP] time budget exhausted before next start"
# The work between two check points at 512 sites, at most: one pair row, or a start's cached
# total, or its site potentials and 64 prices (about 0.01 s each, twice that on a busy machine).
CHECK_INTERVAL = 0.03
DURING_SEARCH = "[GENERALIZED_SWAP] time budget exhausted during local search"


def rock_salt_512(rg_find_factor):
    """Rock salt 4 x 4 x 4: 12 Mg2+ among the 256 Na+ sites and 12 O2- among the 256 Cl-."""
    recipes = [recipe("Na", 1.0, 256, [("Mg", 2.0, 12)]),
               recipe("Cl", -1.0, 256, [("O", -2.0, 12)])]
    return ready_model(cubic(A), rock_salt_atoms(), [4, 4, 4], recipes,
                       rg_find_factor=rg_find_factor, output_prefix="NaCl")


def cations(**extra):
    """All 256 cations one group, each kind with its usual charge."""
    options = {
        "site_groups": [{"name": "cation", "source_kind": "Na", "allowed": ["Na", "Mg"]}],
        "element_charges": [{"kind": "Na", "oxidation": 1.0}, {"kind": "Mg", "oxidation": 2.0},
                            {"kind": "Cl", "oxidation": -1.0}, {"kind": "O", "oxidation": -2.0}],
    }
    options.update(extra)
    return options


def timed(ready, options):
    start = time.monotonic()
    result = _orvpy.compute_generalized_swap_loop(ready, options)
    return time.monotonic() - start, result


def one_full_sum(ready, rg):
    """A call without starts: the groups prepared and the prepared arrangement's full sum."""
    return max(timed(ready, cations(rg_find_factor=rg, start_index_offset=1,
                                    number_starts=1))[0] for _ in range(2))


# A call whose budget is spent before its first start does the work of a call without starts: the
# prepared arrangement's full sum, which costs less than a cache build that prices it on the way.
SAME_WORK = 0.015


@pytest.mark.wall_clock
@pytest.mark.parametrize("rg", [1, 3])
def test_a_budget_spent_before_any_start_costs_one_full_sum_and_no_cache_build(rg):
    ready = rock_salt_512(rg)
    alone = _orvpy.compute_generalized_swap_loop(
        ready, cations(rg_find_factor=rg, start_index_offset=1, number_starts=1))
    overruns = []
    for _ in range(3):
        before = one_full_sum(ready, rg)
        elapsed, result = timed(ready, cations(rg_find_factor=rg, number_starts=50,
                                               time_budget_sec=1e-6))
        overruns.append(elapsed - max(before, one_full_sum(ready, rg)))
        if overruns[-1] <= SAME_WORK:
            break
    assert min(overruns) <= SAME_WORK, overruns
    assert result["starts"] == [] and result["log"] == [BEFORE_START]
    assert result["initial_energy"] == alone["initial_energy"]


# At factor 4 a budget of 0.05 s runs out inside the first start's cache build.
@pytest.mark.wall_clock
@pytest.mark.parametrize("budget, rg", [(0.3, 1), (1.0, 1), (0.3, 3), (1.0, 3), (0.05, 4)])
def test_budget_overruns_by_at_most_one_closing_sum(budget, rg):
    ready = rock_salt_512(rg)
    # The best of three tries, each timed with a full sum on both sides of the call, for a
    # machine whose load changes.
    overruns = []
    for _ in range(3):
        before = one_full_sum(ready, rg)
        elapsed, result = timed(ready, cations(rg_find_factor=rg, number_starts=50,
                                               time_budget_sec=budget))
        full_sum = max(before, one_full_sum(ready, rg))
        overruns.append(elapsed - budget - max(0.1, full_sum))
        if overruns[-1] <= CHECK_INTERVAL:
            break
    assert min(overruns) <= CHECK_INTERVAL, overruns
    starts = result["starts"]
    assert len(starts) < 50 and result["log"][-1] == BEFORE_START
    # Only the start the budget ran out in can read as cut, and the log says so.
    assert not any(start["stopped_by_time_budget"] for start in starts[:-1])
    cut = bool(starts) and starts[-1]["stopped_by_time_budget"]
    assert (DURING_SEARCH in result["log"]) == cut
    if cut:
        assert result["stopped_by_no_improvement"] is False


@pytest.mark.wall_clock
def test_a_start_cut_in_its_local_search_reads_as_cut():
    ready = rock_salt_512(1)
    alone = cations(start_index_offset=1, number_starts=2)
    prepared = one_full_sum(ready, 1)
    took, full = timed(ready, alone)
    [whole] = full["starts"]
    assert whole["accepted_moves"] > 1 and not whole["stopped_by_time_budget"]
    # Out halfway through the start's own work.
    _, result = timed(ready, {**alone, "time_budget_sec": (prepared + took) / 2})
    [start] = result["starts"]
    assert start["stopped_by_time_budget"] is True
    assert start["accepted_moves"] < whole["accepted_moves"]
    assert result["stopped_by_no_improvement"] is False
    assert result["log"][0] == DURING_SEARCH and len(result["log"]) == 2
    assert start["initial_energy"] == whole["initial_energy"]
    # The moves follow the whole start's, but a last one chosen from a scan the budget cut,
    # which is no better than the whole scan's choice.
    moves = result["accepted"]
    for got, want in zip(moves[:-1], full["accepted"]):
        assert got == want
    if moves:
        last = full["accepted"][len(moves) - 1]
        assert moves[-1]["denrg"] >= last["denrg"]


def test_each_start_as_if_it_ran_alone():
    ready = rock_salt_512(1)
    options = cations(number_starts=3, max_steps_per_start=3, seed=5)
    together = _orvpy.compute_generalized_swap_loop(ready, options)
    for s in range(3):
        alone = _orvpy.compute_generalized_swap_loop(
            ready, {**options, "start_index_offset": s, "number_starts": s + 1})
        assert alone["starts"] == [together["starts"][s]]
        assert alone["accepted"] == [m for m in together["accepted"] if m["start_index"] == s]
        assert alone["initial_energy"] == together["initial_energy"]
    assert together["accepted_moves"] > 0
