"""The column method to a requested tolerance: rows within rtol over ranges
of rho, error estimates (of both methods) that bound the true error, the adaptive fallback,
and a fixed p that keeps the plain rule.  Truth: the closed forms of equal
media and the mpmath reference of tests/reference.py."""

import cmath

import numpy as np
import pytest
from reference import equal_media_six, reference_six

import quenloc
from quenloc import _near_interface as ni
from quenloc import _np_drivers as npd
from quenloc import _np_column as npc
from quenloc import _settings as settings
from quenloc import _np_drivers

# The column method's estimate is the difference between the rules at p - 1
# and p, the rows come from the rule at p; the adaptive method's is the
# difference from a second evaluation on other nodes.  Over the accuracy
# report the true error stayed within this factor of the estimate (bench/results/accuracy.md) wherever it
# was above rounding.
SAFETY = 10.0
ROUNDING = 1e-13


def row_errors(got, ref):
    return np.max(np.abs(got - ref), axis=-1) / np.max(np.abs(ref), axis=-1)


def assert_bounded(err, est, rtol):
    assert (err <= rtol).all(), f"rows above rtol {rtol:g}: {np.sort(err)[-3:]}"
    assert (err <= SAFETY * est + ROUNDING).all(), f"estimates too small: {(err / est)[err > ROUNDING].max():.3g}"


@pytest.mark.parametrize("method", ["columns", "batch"])
@pytest.mark.parametrize("rtol", [1e-6, 1e-8, 1e-10])
@pytest.mark.parametrize("height", [(0.0, 0.0), (0.0, -0.1), (0.5, -0.5)], ids=["interface", "shallow", "apart"])
def test_equal_media_over_a_range_of_rho(method, rtol, height):
    # The first measurement of the column method found errors of 4e-7 at p = 3
    # along the interface at rho = 38.71: every rho counts, not one value.
    rho = np.linspace(0.5, 60.0, 120)
    z, zp = np.full(rho.size, height[0]), np.full(rho.size, height[1])
    vals, est = quenloc.six_integrals(1.0, 1.0, rho, z, zp, method=method, rtol=rtol, error=True)
    truth = np.array([equal_media_six(1.0, r, a, b) for r, a, b in zip(rho, z, zp)], dtype=complex)
    assert_bounded(row_errors(vals, truth), est, rtol)


@pytest.mark.parametrize("rho", [1e3, 5e3])
def test_equal_media_far_out(rho):
    vals, est = quenloc.six_integrals(1.0, 1.0, [rho], 0.0, -0.1, method="columns", rtol=1e-8, error=True)
    truth = np.array([equal_media_six(1.0, rho, 0.0, -0.1)], dtype=complex)
    assert_bounded(row_errors(vals, truth), est, 1e-8)
    # farther out the near path does not reach rtol 1e-8 for every medium (bench/distance_accuracy.py):
    # refused outside the far zone (high above the interface)
    with pytest.raises(ValueError, match="lies beyond the near path's range at rtol 1e-08 \\(5000\\)"):
        quenloc.six_integrals(1.0, 1.0, [6e3], 3e3, -0.1, method="columns", rtol=1e-8)


UNEQUAL = [
    ("nearly equal", 1.0001 - 1e-6j, 56.0, 0.001, -0.14),
    ("high index", 6.0 - 0.1j, 51.0, 0.0, -0.1),
    ("metal", cmath.sqrt(-10 - 1j), 40.0, 0.0, 0.0),
    ("glass", 1.5, 5.0, 0.3, -0.2),
]


@pytest.mark.parametrize("method", ["columns", "batch"])
@pytest.mark.parametrize("name, k_m, rho, z, zp", UNEQUAL, ids=[u[0] for u in UNEQUAL])
def test_unequal_media_where_the_fixed_rule_fell_short(method, name, k_m, rho, z, zp):
    truth = np.array([reference_six(1.0, k_m, rho, z, zp)], dtype=complex)
    for rtol in (1e-8, 1e-10):
        vals, est = quenloc.six_integrals(1.0, k_m, [rho], z, zp, method=method, rtol=rtol, error=True)
        assert_bounded(row_errors(vals, truth), est, rtol)


def test_every_member_of_a_column_meets_rtol():
    # The resolution is decided on three probe members; the far ones, whose
    # rows are smallest, must meet rtol as well as the near one.
    k_m = quenloc.k_medium(1.0, -10 - 1j)
    z = np.linspace(0.0, 8.0, 40)
    res = ni._columns(1.0, k_m, np.full(z.size, 7.0), z, np.full(z.size, -0.1), rtol=1e-9, error=True)
    truth = np.array([reference_six(1.0, k_m, 7.0, a, -0.1) for a in z[::13]], dtype=complex)
    assert_bounded(row_errors(res.values[::13], truth), res.errors[::13], 1e-9)
    assert res.p.size == 1 and res.p[0] >= 2


def test_a_column_the_rule_cannot_bring_to_rtol_goes_to_the_adaptive_method(monkeypatch):
    monkeypatch.setattr(ni, "P_SEARCH_MAX", 2)  # too coarse for 1e-10 at rho = 30
    rho, z, zp = np.array([30.0, 30.0, 0.5]), np.array([0.0, 0.4, 0.2]), np.array([-0.1, -0.1, -0.1])
    res = ni._columns(1.0, 1.0, rho, z, zp, rtol=1e-10, error=True)
    far = res.col_rho == 30.0
    assert res.p[far].tolist() == [0]
    truth = np.array([equal_media_six(1.0, *pt) for pt in zip(rho, z, zp)], dtype=complex)
    assert_bounded(row_errors(res.values, truth), res.errors, 1e-10)
    # the fallback's rows are the adaptive method's
    np.testing.assert_array_equal(res.values[:2], ni.six_point(1.0, 1.0, rho[:2], z[:2], zp[:2], rtol=1e-10))


@pytest.mark.parametrize("backend", ["native", "numpy"])
def test_a_fixed_p_gives_the_plain_rule(backend):
    k_m = quenloc.k_medium(1.0, 2.25 - 0.01j)
    rho, z, zp = np.array([0.0, 1.0, 1.0, 4.0]), np.array([0.3, 0.0, 0.6, 0.2]), np.full(4, -0.1)
    gx, gw = quenloc.gauss_legendre(8)
    plain = npd.six_columns_numpy if backend == "numpy" else ni._accel.near_interface_six_columns
    want = plain(1.0, k_m, [0.0, 1.0, 4.0], [0, 1, 3, 4], z, zp, settings.LAM_MULT_FIXED_P, 3, settings.DETOUR_DEFAULT, 0, gx, gw)
    got = ni.six_columns(1.0, k_m, rho, z, zp, p=3, backend=backend)
    np.testing.assert_array_equal(got, want)
    # asking for estimates does not change the rows
    again, est = ni.six_columns(1.0, k_m, rho, z, zp, p=3, error=True, backend=backend)
    np.testing.assert_array_equal(again, want)
    assert (est > 0).all()


def test_native_search_and_numpy_twin_choose_alike():
    k_m = quenloc.k_medium(1.0, -10 - 1j)
    rho = np.repeat([0.0, 2.0, 12.0], 9)
    z = np.tile(np.linspace(0.0, 3.0, 9), 3)
    zp = np.full(rho.size, -0.1)
    native = ni._columns(1.0, k_m, rho, z, zp, rtol=1e-9, error=True, backend="native")
    twin = ni._columns(1.0, k_m, rho, z, zp, rtol=1e-9, error=True, backend="numpy")
    np.testing.assert_array_equal(native.p, twin.p)
    assert row_errors(twin.values, native.values).max() < 1e-12
    np.testing.assert_allclose(twin.errors, native.errors, rtol=1e-3, atol=1e-14)


# A column's memory budget: its rule is never built past it, and a column
# whose rule at the first resolution already exceeds it goes to the adaptive
# method at once.
@pytest.mark.parametrize("backend", ["native", "numpy"])
def test_a_column_beyond_its_budget_goes_to_the_adaptive_method_at_once(backend, monkeypatch):
    from quenloc import _resources

    # a budget that admits the near column's first rule (p = 3 at rtol 1e-10) and not the far one's
    # (high above the interface, outside the far zone, the far column is a near-path rule)
    p_first = settings.first_resolution(1e-10)
    near, far = (npc.column_node_estimate(r, 1.0, 1.0, s, settings.LAM_MULT_DEFAULT, p_first, 8)
                 for r, s in ((0.5, 0.3), (300.0, 100.1)))
    monkeypatch.setattr(_resources, "COLUMN_NODES_MAX", int(0.5 * (near + far)))
    built = []
    real_rule = _np_drivers.column_rule
    monkeypatch.setattr(_np_drivers, "column_rule", lambda *a, **k: built.append(a[0]) or real_rule(*a, **k))
    rho, z, zp = np.array([300.0, 300.0, 0.5, 0.5]), np.array([100.0, 100.4, 0.2, 0.3]), np.full(4, -0.1)
    res = ni._columns(1.0, 1.0, rho, z, zp, rtol=1e-10, error=True, backend=backend)
    far = res.col_rho == 300.0
    assert res.p[far].tolist() == [0] and np.isinf(res.estimate[far]).all()
    assert res.p[~far][0] >= 1
    # the far column's rows are the adaptive method's, bit for bit
    np.testing.assert_array_equal(res.values[:2], ni.six_point(1.0, 1.0, rho[:2], z[:2], zp[:2], rtol=1e-10,
                                                               backend=backend))
    truth = np.array([equal_media_six(1.0, *pt) for pt in zip(rho, z, zp)], dtype=complex)
    assert_bounded(row_errors(res.values, truth), res.errors, 1e-10)
    if backend == "numpy":
        assert 300.0 not in built  # nothing of the far column was built


def test_the_search_stops_at_the_budget():
    gx, gw = quenloc.gauss_legendre(8)
    k_m = quenloc.k_medium(1.0, 2.25)
    # a budget that admits p = 1 .. 3 but not 4 at rho = 2
    need = [npc.column_node_estimate(2.0, 1.0, k_m, 0.1, settings.LAM_MULT_DEFAULT, p, 8) for p in range(1, 6)]
    assert need == sorted(need)
    budget = 0.5 * (need[2] + need[3])
    args = (1.0, k_m, [2.0], [0, 1], [0.0], [-0.1], settings.LAM_MULT_DEFAULT, settings.DETOUR_COLUMNS, 1, gx, gw, 1e-15, 1, 10,
            False, budget)
    for search in (ni._ext.six_columns_rtol, npd.six_columns_rtol_numpy):
        vals, _, p, est = search(*args)
        assert p.tolist() == [3] and est[0] > 1e-15  # it stopped there, short of rtol
    # lam_mult = 1e-300 doubles the tail's steps from 1e-300 on, some 2000 panels: the rule stays
    # within the budget, and where it would not from the first resolution on (p = 12) nothing is built
    for p_first, want in ((1, lambda p: 1 <= p <= 7), (12, lambda p: p == 0)):
        vals, _, p, est = ni._ext.six_columns_rtol(1.0, k_m, [2.0], [0, 1], [0.0], [-0.1], 1e-300, 2.0, 1, gx,
                                                      gw, 1e-8, p_first, 20, False, 1 << 21)
        assert want(p[0]) and np.isnan(vals).all() == (p[0] == 0)


@pytest.mark.parametrize("max_nodes", [0.0, float("nan"), -1.0])
def test_the_search_needs_a_budget(max_nodes):
    gx, gw = quenloc.gauss_legendre(8)
    for search in (ni._ext.six_columns_rtol, npd.six_columns_rtol_numpy):
        with pytest.raises(ValueError, match="max_nodes must be a number >= 1"):
            search(1.0, 1.5, [2.0], [0, 1], [0.0], [-0.1], 4.0, 2.0, 1, gx, gw, 1e-8, 1, 10, False, max_nodes)


def test_a_fixed_p_beyond_the_budget_is_refused_before_any_work(monkeypatch):
    from quenloc import _resources

    monkeypatch.setattr(_resources, "available_memory", lambda: 1 << 28)  # 256 MiB
    monkeypatch.setattr(ni._accel, "near_interface_six_columns", None)  # nothing may run
    # high above the interface (outside the far zone) the column's rule is a near-path rule
    with pytest.raises(ValueError, match=r"the column rule at p = 10 for rho = 600 needs up to .* nodes, more than"):
        quenloc.six_integrals(1.0, 1.5, 600.0, [200.1, 200.2, 200.3, 200.4], -0.1, method="columns", p=10)


def test_the_budget_follows_memory_and_threads():
    from quenloc import _resources

    per_node = _resources.column_bytes_per_node(6)
    assert _resources.column_node_budget(6, 1, memory=1 << 40) == _resources.COLUMN_NODES_MAX
    assert _resources.column_node_budget(6, 1, memory=1 << 40, search=False) > _resources.COLUMN_NODES_MAX
    small = _resources.column_node_budget(6, 4, memory=1 << 30)
    assert small * per_node * 4 <= 0.5 * (1 << 30) < (small + 1) * per_node * 4
    # the fields' rules hold ten factors and three Bessel weights a node
    assert _resources.column_bytes_per_node(10, 3) > per_node
