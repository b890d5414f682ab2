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


@pytest.mark.parametrize("rho", [1e3, 1e4])
def test_equal_media_far_out(rho):
    vals, est = quenloc.six_integrals(1.0, 1.0, [rho], 0.0, -0.1, method="columns", rtol=1e-8, error=True)
    truth = np.array([equal_media_six(1.0, rho, 0.0, -0.1)], dtype=complex)
    assert_bounded(row_errors(vals, truth), est, 1e-8)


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
    gx, gw = ni.gauss_legendre(8)
    plain = ni._six_columns_numpy if backend == "numpy" else ni._native_six_columns
    want = plain(1.0, k_m, [0.0, 1.0, 4.0], [0, 1, 3, 4], z, zp, ni.LAM_MULT_FIXED_P, 3, ni.DETOUR_DEFAULT, 0, gx, gw)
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
