"""The two energy probes: parent-cell pricing, key orders, agreement and argument errors."""

import _orvpy
import pytest

from builders import A, CACHE_STATS_KEYS, COULOMB, MADELUNG_ROCK_SALT, cubic, ready_model
from builders import rock_salt_atoms

SWAP_KEYS = [
    "before", "delta", "after", "predicted_after", "before_point", "after_point",
    "point_delta", "recip_delta", "before_recip", "after_recip", "before_total", "after_total",
    "cache_stats",
]
SHORT_STATS_KEYS = [
    "full_evaluations", "diff_evaluations", "real_cache_evaluations", "point_cache_evaluations",
    "recip_cache_evaluations", "recip_state_rebuilds", "recip_incremental_updates",
    "recip_fallback_evaluations", "diff_cache_enabled", "real_pair_terms", "recip_kpoint_terms",
]
UPDATE_KEYS = [
    "before_total", "delta", "predicted_after_total", "after_total", "committed_total",
    "abs_error", "commit_abs_error", "cache_stats",
]


@pytest.fixture
def ready():
    """Conventional rock salt, Na at atoms 0-3 and Cl at 4-7, with a 2x2x2 expansion."""
    atoms = rock_salt_atoms()
    atoms[1]["kind"], atoms[1]["oxidation"] = "Mg", 2.0
    atoms[6]["kind"], atoms[6]["oxidation"] = "O", -2.0
    return ready_model(cubic(A), atoms, [2, 2, 2], [], rg_find_factor=1, output_prefix="NaCl")


def plain_rock_salt(ready):
    for atom, kind, q in zip(ready["atoms"], ["Na"] * 4 + ["Cl"] * 4, [1.0] * 4 + [-1.0] * 4):
        atom["kind"], atom["oxidation"] = kind, q
    return ready


def test_swap_probe_key_orders(ready):
    result = _orvpy.probe_swap_real_delta(ready, 0, 4)
    assert list(result) == SWAP_KEYS
    assert list(result["cache_stats"]) == SHORT_STATS_KEYS
    assert all(type(result[key]) is float for key in SWAP_KEYS[:-1])


def test_site_update_probe_key_orders(ready):
    result = _orvpy.probe_site_update_delta(ready, [0], [2.0])
    assert list(result) == UPDATE_KEYS
    assert list(result["cache_stats"]) == CACHE_STATS_KEYS
    assert all(type(result[key]) is float for key in UPDATE_KEYS[:-1])


def test_expansion_is_not_applied(ready):
    parent = dict(ready, supercell_expansion=[1, 1, 1])
    assert _orvpy.probe_swap_real_delta(ready, 1, 6) == _orvpy.probe_swap_real_delta(parent, 1, 6)
    assert _orvpy.probe_site_update_delta(ready, [7], [-2.0]) == \
        _orvpy.probe_site_update_delta(parent, [7], [-2.0])


def test_rock_salt_total_is_the_madelung_energy_of_the_parent_cell(ready):
    # Four ion pairs at r0 = a / 2 in the conventional cell; the 2x2x2 supercell would give 8x.
    expected = -4 * MADELUNG_ROCK_SALT * COULOMB / (A / 2)
    result = _orvpy.probe_swap_real_delta(plain_rock_salt(ready), 0, 1, rg_find_factor=4)
    assert result["before_total"] == pytest.approx(expected, rel=1e-6)


def test_same_site_changes_nothing(ready):
    result = _orvpy.probe_swap_real_delta(ready, 3, 3)
    assert (result["delta"], result["point_delta"], result["recip_delta"]) == (0.0, 0.0, 0.0)
    assert result["after"] == result["before"]
    assert result["after_total"] == result["before_total"]
    # Both deltas count; the charges never change, so the one reciprocal rebuild stays.
    assert result["cache_stats"]["diff_evaluations"] == 2
    assert result["cache_stats"]["recip_state_rebuilds"] == 1


@pytest.mark.parametrize("a, b", [(0, 4), (1, 3), (6, 1), (4, 6)])
def test_predicted_swap_agrees_with_recomputed(ready, a, b):
    result = _orvpy.probe_swap_real_delta(ready, a, b)
    assert result["delta"] != 0.0
    assert result["predicted_after"] == pytest.approx(result["after"], rel=1e-12, abs=1e-12)
    assert result["before_total"] + result["delta"] + result["recip_delta"] == pytest.approx(
        result["after_total"], rel=1e-12, abs=1e-12)
    assert result["point_delta"] == 0.0
    assert result["after_point"] == result["before_point"]
    stats = result["cache_stats"]
    # Two evaluations of each part, each on charges the cache did not hold, so two rebuilds.
    assert (stats["real_cache_evaluations"], stats["point_cache_evaluations"],
            stats["recip_cache_evaluations"], stats["recip_state_rebuilds"]) == (2, 2, 2, 2)
    assert stats["diff_evaluations"] == 2
    assert stats["full_evaluations"] == stats["recip_incremental_updates"] == 0


@pytest.mark.parametrize("a, b", [(8, 0), (0, 8), (2**64 - 1, 3)])
def test_swap_probe_rejects_an_index_past_the_ready_atoms(ready, a, b):
    # The 2x2x2 supercell has 64 sites, but the probe counts ready atoms.
    bad = a if a >= 8 else b
    with pytest.raises(RuntimeError, match=rf"site index {bad} .*\b8 ready atoms"):
        _orvpy.probe_swap_real_delta(ready, a, b)


def test_swap_probe_arguments(ready):
    by_name = _orvpy.probe_swap_real_delta(ready=ready, site_a=0, site_b=4, rg_find_factor=1,
                                           chop_level=8.0)
    assert _orvpy.probe_swap_real_delta(ready, 0, 4) == by_name
    assert _orvpy.probe_swap_real_delta(ready, 0, 4, 1, 8) == by_name
    assert _orvpy.probe_swap_real_delta(ready, 0, 4, rg_find_factor=2) != by_name
    with pytest.raises(TypeError):
        _orvpy.probe_swap_real_delta(ready, -1, 4)


def test_current_charges_give_zero(ready):
    result = _orvpy.probe_site_update_delta(ready, [1, 6, 0], [2.0, -2.0, 1.0])
    assert result["delta"] == 0.0
    assert result["abs_error"] == pytest.approx(0.0, abs=1e-12)
    assert result["commit_abs_error"] == pytest.approx(0.0, abs=1e-12)
    assert result["after_total"] == pytest.approx(result["before_total"], rel=1e-14)


@pytest.mark.parametrize(
    "indices, charges",
    [([0], [2.0]), ([1, 4], [1.0, -2.0]), ([0, 1, 2, 3], [0.0, 0.0, 3.0, 1.0])],
)
def test_predicted_update_agrees_with_recomputed(ready, indices, charges):
    result = _orvpy.probe_site_update_delta(ready, indices, charges)
    assert result["delta"] != 0.0
    assert result["predicted_after_total"] == pytest.approx(result["after_total"], rel=1e-12)
    assert result["committed_total"] == pytest.approx(result["after_total"], rel=1e-12)
    assert result["abs_error"] < 1e-9 and result["commit_abs_error"] < 1e-9
    assert result["abs_error"] == pytest.approx(
        abs(result["predicted_after_total"] - result["after_total"]), abs=1e-12)
    assert result["cache_stats"]["real_incremental_updates"] == 1


def test_doubling_every_charge_quadruples_the_total(ready):
    charges = [2 * atom["oxidation"] for atom in ready["atoms"]]
    result = _orvpy.probe_site_update_delta(ready, range(8), charges)
    assert result["after_total"] == pytest.approx(4 * result["before_total"], rel=1e-12)
    assert result["delta"] == pytest.approx(3 * result["before_total"], rel=1e-12)


def test_new_kinds_change_only_labels(ready):
    plain = _orvpy.probe_site_update_delta(ready, [0, 5], [2.0, -2.0])
    labelled = _orvpy.probe_site_update_delta(ready, [0, 5], [2.0, -2.0], ["Mg", "O"])
    assert labelled == plain


@pytest.mark.parametrize(
    "indices, charges, kinds, message",
    [
        ([0, 0], [1.0, 1.0], [], "changed site indices must be unique"),
        # The unique check runs with the delta, before the kinds are looked at.
        ([0, 0], [1.0, 1.0], ["K"], "changed site indices must be unique"),
        ([0], [1.0, 2.0], [], "changed_indices and new_oxidations must have the same length"),
        ([0, 1], [1.0, 1.0], ["K"],
         "new_kinds must be empty or have the same length as changed_indices"),
        ([8], [1.0], [], "changed site index is out of range"),
    ],
)
def test_site_update_errors(ready, indices, charges, kinds, message):
    with pytest.raises(RuntimeError) as caught:
        _orvpy.probe_site_update_delta(ready, indices, charges, kinds)
    assert str(caught.value) == message


@pytest.mark.parametrize(
    "indices, kinds",
    [((0, 5), ["Mg", "O"]), ((i for i in (0, 5)), ("Mg", "O")), ({0: 1, 5: 2}.keys(), [])],
)
def test_site_update_accepts_sequences(ready, indices, kinds):
    reference = _orvpy.probe_site_update_delta(ready, [0, 5], [2.0, -2.0])
    assert _orvpy.probe_site_update_delta(ready, indices, [2.0, -2.0], kinds) == reference


def test_site_update_arguments(ready):
    by_name = _orvpy.probe_site_update_delta(ready=ready, changed_indices=[0],
                                             new_oxidations=[2.0], new_kinds=[],
                                             rg_find_factor=1, chop_level=8.0)
    assert _orvpy.probe_site_update_delta(ready, [0], [2.0]) == by_name
    with pytest.raises(TypeError):
        _orvpy.probe_site_update_delta(ready, [0], [2.0], "K")
