"""Accuracy of near_interface_six_batch and near_interface_six_columns against
independent truth: the closed forms of equal media, and for unequal media the
mpmath evaluation of tests/reference.py along a path of its own.

The error of a row is the largest deviation over the six components divided
by the largest reference magnitude of that row."""

import cmath

import numpy as np
import pytest
from mpmath import mp
from reference import equal_media_six, reference_six

K_P = 1.0
RTOL = 1e-10
LAM_MULT = 20.0
DEPTH = 20
DETOUR = 0.5
P = 3

BATCH_TOL = 1e-8
COLUMN_TOL = 1e-7

MEDIA = {
    "metal": K_P * cmath.sqrt(-10 - 1j),  # Im k_m < 0, surface pole just below the real axis
    "high_index": 3.5 - 0.01j,
    "nearly_equal": 1.0001 - 1e-5j,
    "glass": 1.5,
}

# Columns of (rho, members (z, zp)), lengths in units of 1 / k_p: on the axis,
# small rho with one member on the interface, rho = 40 with one member on the
# interface, and a pair 30 apart.
COLUMNS_FULL = (
    (0.0, ((0.3, -0.2),)),
    (0.05, ((0.0, 0.0), (0.1, -0.1))),
    (40.0, ((0.0, 0.0), (0.5, -0.5))),
    (2.0, ((27.0, -3.0),)),
)
COLUMNS_SHORT = (
    (0.0, ((0.3, -0.2),)),
    (0.05, ((0.0, 0.0),)),
    (40.0, ((0.0, 0.0),)),
    (2.0, ((27.0, -3.0),)),
)
MEDIUM_COLUMNS = {"metal": COLUMNS_FULL, "high_index": COLUMNS_FULL, "nearly_equal": COLUMNS_SHORT, "glass": COLUMNS_SHORT}


def equal_columns(k):
    """The same kinds of column for equal media of wavenumber k, plus a
    source deep below an observer on the interface."""
    return (
        (0.0, ((0.3 / k, -0.2 / k),)),
        (0.05 / k, ((0.0, 0.0), (0.1 / k, -0.1 / k))),
        (1.0 / k, ((0.0, 0.0),)),
        (40.0 / k, ((0.0, 0.0), (0.5 / k, -0.5 / k))),
        (2.0 / k, ((27.0 / k, -3.0 / k), (0.0, -30.0 / k))),
    )


def flatten(columns):
    """(rho per column, offsets, z, zp, rho per member) of a column layout."""
    rho = np.array([c[0] for c in columns], dtype=float)
    offsets = np.cumsum([0] + [len(c[1]) for c in columns])
    z = np.array([m[0] for c in columns for m in c[1]], dtype=float)
    zp = np.array([m[1] for c in columns for m in c[1]], dtype=float)
    return rho, offsets, z, zp, np.repeat(rho, np.diff(offsets))


def run_batch(accel, gauss8, k_m, rho, z, zp):
    gx, gw = gauss8
    return accel.near_interface_six_batch(K_P, k_m, rho, z, zp, RTOL, LAM_MULT, DEPTH, DETOUR, gx, gw)


def run_columns(accel, gauss8, k_m, rho, offsets, z, zp, p=P):
    gx, gw = gauss8
    return accel.near_interface_six_columns(K_P, k_m, rho, offsets, z, zp, LAM_MULT, p, DETOUR, 0, gx, gw)


def row_errors(got, ref):
    return np.max(np.abs(got - ref), axis=1) / np.max(np.abs(ref), axis=1)


def assert_rows(err, tol, rho, z, zp):
    bad = [f"(rho={r:g}, z={a:g}, zp={b:g}): {e:.2e}" for e, r, a, b in zip(err, rho, z, zp) if not e <= tol]
    assert not bad, f"rows above {tol:g}: " + "; ".join(bad)


def references(k_m, rho, z, zp):
    return np.array([reference_six(K_P, k_m, r, a, b) for r, a, b in zip(rho, z, zp)])


# ---------------------------------------------------------------------------
# The reference itself.


@pytest.mark.parametrize(
    "k, rho, z, zp",
    [
        (1.0, 0.0, 0.3, -0.2),  # on the axis: real-axis tail
        (2.5, 0.8, 4.8, -7.2),  # s >= rho: real-axis tail with J0
        (1.0, 3.0, 0.2, -0.3),  # s < rho: Hankel rays
        (1.0, 0.05, 0.0, 0.0),  # on the interface, small rho: long real stretch, then rays
        (2.5, 16.0, 0.0, 0.0),  # on the interface, large rho: rays from the end of the detour
    ],
)
def test_reference_reproduces_equal_media_closed_forms(k, rho, z, zp):
    ref = np.array(reference_six(k, k, rho, z, zp))
    exact = np.array(equal_media_six(k, rho, z, zp))
    assert np.max(np.abs(ref - exact)) <= 1e-12 * np.max(np.abs(exact))


@pytest.mark.parametrize("medium", ["glass", "metal"])
def test_reference_matches_plain_real_axis_integration(medium):
    """On the axis with s > 0 the integrals converge on the real axis itself,
    through the branch points (and, for the metal, just over the surface pole):
    no detour, no branch choice besides the limit from above."""
    k_m = MEDIA[medium]
    z, zp = 0.3, -0.2
    with mp.workdps(30):
        kp, km = mp.mpf(K_P), mp.mpc(k_m)
        cache = {}

        def six(lam):
            if lam not in cache:
                g_p, g_m = mp.sqrt(lam**2 - kp**2), mp.sqrt(lam**2 - km**2)
                e = 2 * lam * mp.exp(g_m * zp - g_p * z)
                v = e / (kp**2 * g_m + km**2 * g_p)
                d = g_p - g_m
                cache[lam] = (e / (g_p + g_m), v, d * v, -g_p * d * v, -g_p * g_m * v, g_m * d * v)
            return cache[lam]

        pole = cmath.sqrt(K_P**2 * k_m**2 / (K_P**2 + k_m**2)).real
        points = sorted({0.0, K_P, abs(k_m.real), pole - 0.02, pole, pole + 0.02, 3.0}) + [mp.inf]
        vals = []
        for c in range(6):
            v, err = mp.quad(lambda lam: six(lam)[c], points, error=True)
            assert err < 1e-20
            vals.append(complex(v))
    direct = np.array(vals)
    ref = np.array(reference_six(K_P, k_m, 0.0, z, zp))
    assert np.max(np.abs(ref - direct)) <= 1e-12 * np.max(np.abs(direct))


# ---------------------------------------------------------------------------
# Equal media: closed forms.


@pytest.mark.parametrize("k", [1.0, 2.5])
def test_batch_equal_media_closed_forms(accel, gauss8, k):
    _, _, z, zp, rho = flatten(equal_columns(k))
    exact = np.array([equal_media_six(k, r, a, b) for r, a, b in zip(rho, z, zp)])
    gx, gw = gauss8
    got = accel.near_interface_six_batch(k, k, rho, z, zp, RTOL, LAM_MULT, DEPTH, DETOUR, gx, gw)
    assert_rows(row_errors(got, exact), 1e-9, rho, z, zp)


@pytest.mark.parametrize("k", [1.0, 2.5])
def test_columns_equal_media_closed_forms(accel, gauss8, k):
    rho_c, offsets, z, zp, rho = flatten(equal_columns(k))
    exact = np.array([equal_media_six(k, r, a, b) for r, a, b in zip(rho, z, zp)])
    gx, gw = gauss8
    got = accel.near_interface_six_columns(k, k, rho_c, offsets, z, zp, LAM_MULT, P, DETOUR, 0, gx, gw)
    assert_rows(row_errors(got, exact), COLUMN_TOL, rho, z, zp)


# ---------------------------------------------------------------------------
# Unequal media: the high-precision reference.


@pytest.mark.parametrize("medium", list(MEDIA))
def test_batch_unequal_media(accel, gauss8, medium):
    k_m = MEDIA[medium]
    _, _, z, zp, rho = flatten(MEDIUM_COLUMNS[medium])
    got = run_batch(accel, gauss8, k_m, rho, z, zp)
    assert_rows(row_errors(got, references(k_m, rho, z, zp)), BATCH_TOL, rho, z, zp)


@pytest.mark.parametrize("medium", list(MEDIA))
def test_columns_unequal_media(accel, gauss8, medium):
    k_m = MEDIA[medium]
    rho_c, offsets, z, zp, rho = flatten(MEDIUM_COLUMNS[medium])
    got = run_columns(accel, gauss8, k_m, rho_c, offsets, z, zp)
    assert_rows(row_errors(got, references(k_m, rho, z, zp)), COLUMN_TOL, rho, z, zp)
    assert_rows(row_errors(got, run_batch(accel, gauss8, k_m, rho, z, zp)), COLUMN_TOL, rho, z, zp)


def test_column_error_falls_as_p_grows(accel, gauss8):
    """The metal at rho = 40: the surface pole sits 0.006 below the real axis
    and the Hankel rays start close to it, so the fixed rule needs resolution."""
    k_m = MEDIA["metal"]
    rho_c, offsets, z, zp, rho = flatten(((40.0, ((0.0, 0.0), (0.5, -0.5))),))
    ref = references(k_m, rho, z, zp)
    errs = [row_errors(run_columns(accel, gauss8, k_m, rho_c, offsets, z, zp, p), ref).max() for p in (1, 2, 3, 4)]
    assert all(b < a / 10 for a, b in zip(errs, errs[1:])), errs
    assert errs[-1] < 1e-9, errs


# ---------------------------------------------------------------------------
# A source deep in an optically dense lower medium, observer at the interface:
# z - zp is large, yet the kernel does not decay like exp(-lam (z - zp)) below
# Re k_m, since g_m is nearly imaginary there and the observer height gives no
# decay.  The spectrum between 2.2 k_p and Re k_m is alive.

DEEP = [(2.0, 0.0, -30.0), (2.0, 0.0, -20.0), (0.0, 0.0, -30.0)]


@pytest.mark.parametrize("rho, z, zp", DEEP)
def test_batch_deep_source_in_dense_medium(accel, gauss8, rho, z, zp):
    k_m = MEDIA["high_index"]
    got = run_batch(accel, gauss8, k_m, [rho], [z], [zp])
    assert_rows(row_errors(got, references(k_m, [rho], [z], [zp])), BATCH_TOL, [rho], [z], [zp])


@pytest.mark.parametrize("rho, z, zp", DEEP)
def test_columns_deep_source_in_dense_medium(accel, gauss8, rho, z, zp):
    k_m = MEDIA["high_index"]
    got = run_columns(accel, gauss8, k_m, [rho], [0, 1], [z], [zp])
    assert_rows(row_errors(got, references(k_m, [rho], [z], [zp])), COLUMN_TOL, [rho], [z], [zp])


# ---------------------------------------------------------------------------
# Water-like dense medium (eps = 80), pairs far apart vertically: the whole
# tail beyond lam_top is subnormal, so rtol times its running sum underflows
# to 0 and only the rule for panels of exact zeros lets the rays stop before
# the Hankel functions give up.

WATER = cmath.sqrt(80.0)


@pytest.mark.parametrize("backend", ["native", "numpy"])
@pytest.mark.parametrize("rho, z, zp", [(1.0, 27.125, -27.125), (0.0, 30.0, -25.0), (10.0, 40.0, -20.0)])
def test_far_pairs_in_a_dense_medium_with_a_subnormal_tail(backend, rho, z, zp):
    import quenloc._near_interface as ni

    got = ni.six_point(K_P, WATER, [rho], [z], [zp], rtol=RTOL, backend=backend)
    assert_rows(row_errors(got, references(WATER, [rho], [z], [zp])), BATCH_TOL, [rho], [z], [zp])


# ---------------------------------------------------------------------------
# Metal-like media with Re eps just below -1: the surface-plasmon pole of the
# V-type components lies beyond both wavenumbers, next to (or, lossless, on)
# the real axis; the head must pass over it.

PLASMONIC = {"eps -1.5-0.05j": -1.5 - 0.05j, "eps -1.5-1e-6j": -1.5 - 1e-6j, "eps -1.2-0.1j": -1.2 - 0.1j}


@pytest.mark.parametrize("eps", list(PLASMONIC))
@pytest.mark.parametrize("method", ["batch", "columns"])
def test_surface_pole_beyond_both_wavenumbers(eps, method):
    import quenloc

    k_m = quenloc.k_medium(K_P, PLASMONIC[eps])
    rho, z, zp = np.array([0.0, 1.0, 5.0]), np.array([0.3, 0.1, 0.0]), np.array([-0.2, -0.1, -0.1])
    got = quenloc.six_integrals(K_P, k_m, rho, z, zp, method=method, p=P)
    tol = BATCH_TOL if method == "batch" else COLUMN_TOL
    assert_rows(row_errors(got, references(k_m, rho, z, zp)), tol, rho, z, zp)


@pytest.mark.parametrize("scale", [1e-14, 1.0, 1e14])
def test_accuracy_does_not_depend_on_the_unit_of_length(scale):
    # Equal media near the source, in units where k = 1 / scale: the same rows
    # up to the scale, for both methods.
    import quenloc

    k = 1.0 / scale
    rho, z, zp = np.array([0.0, 0.05, 0.3]) * scale, np.array([0.1, 0.0, 0.2]) * scale, -0.1 * scale
    for method in ("batch", "columns"):
        got = quenloc.six_integrals(k, k, rho, z, zp, method=method)
        truth = np.array([equal_media_six(k, r, a, zp) for r, a in zip(rho, z)], dtype=complex)
        assert_rows(row_errors(got, truth), BATCH_TOL if method == "batch" else COLUMN_TOL, rho, z, [zp] * 3)
