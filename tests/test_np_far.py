"""The NumPy twin of the far-zone path (quenloc._np_far): its pieces against
exact arithmetic and mpmath, both methods against the equal-media closed
forms out to k rho = 1e8 and against the native far-zone functions, and the
public API on both backends for points of the far zone."""

import cmath
import math
from fractions import Fraction

import numpy as np
import pytest
from field_reference import as_complex, curl_green_homogeneous, green_homogeneous
from mpmath import mp
from reference import equal_media_six
from test_near_interface import _raised

import quenloc
from quenloc import _near_interface as ni
from quenloc import _np_far as nf
from quenloc._field_kernels import FIELDS, GREEN
from quenloc._kernels import SIX

needs_native = pytest.mark.skipif(not ni.HAVE_NATIVE, reason="native module not built")

GX, GW = quenloc.gauss_legendre(8)
RTOL = 1e-10
NAN = float("nan")

# family: kernels, the native adaptive and column functions, their keywords
FAMILIES = {
    "six": (SIX, "six_far_batch", "six_far_columns_rtol", {}),
    "green": (GREEN, "field_far_batch", "field_far_columns_rtol", {"n_integrals": 5}),
    "fields": (FIELDS, "field_far_batch", "field_far_columns_rtol", {"n_integrals": 10}),
}

# Two loops (glass, a dense medium), one loop around both branch points
# (nearly equal media), and a surface pole inside a loop (metal at rho 60)
# or swept over, its residue taken on the circle (metal from rho 1e3).
MEDIA = {
    "glass": 1.5 - 0.01j,
    "nearly equal": 1.0001 - 1e-6j,
    "metal": cmath.sqrt(-10 - 1j),
    "dense": cmath.sqrt(80 - 1j),
}

# and a low-loss metal, whose pole's residue is taken from rho = 60 on
CROSS_MEDIA = {**MEDIA, "low-loss metal": cmath.sqrt(-2.5 - 0.1j)}

# rho, z, zp: observer and source close to the interface compared with rho
POINTS = (np.array([60.0, 1e3, 1e6]), np.array([0.3, 0.0, 2.0]), np.array([-0.2, -1.0, 0.0]))


def native(name, keywords):
    fn = getattr(ni._ext, name)
    return lambda *args: fn(*args, **keywords)


def row_errors(got, ref):
    return np.abs(got - ref).max(axis=1) / np.abs(ref).max(axis=1)


# ----------------------------------------------------------------------------
# The pieces against exact arithmetic and mpmath


# scale of a, largest b: the products of the far zone (|c| up to a few
# hundred, rho up to 1e8 / k), and operands whose splitting would overflow
@pytest.mark.parametrize("scale, b_max", [(1.0, 1e8), (300.0, 1e8), (2.0**600, 1e8), (2.0**1000, 1e6),
                                          (1e-150, 1e8)])
def test_two_product_is_exact(scale, b_max):
    # c rho must be carried to better than its rounding (the native code's fma)
    rng = np.random.default_rng(7)
    a = rng.uniform(-2.0, 2.0, 200) * scale
    b = rng.uniform(0.5, b_max, 200)
    p, e = nf.two_product(a, b)
    assert all(Fraction(float(x)) + Fraction(float(y)) == Fraction(float(u)) * Fraction(float(v))
               for x, y, u, v in zip(p, e, a, b))
    assert (p == a * b).all()


def _exact(z):
    return mp.mpc(mp.mpf(float(z.real)), mp.mpf(float(z.imag)))


# medium, rho: loop nodes next to a branch point at k rho = 1e8 and 1e6, and
# the nodes of a residue circle
NODE_CASES = [("glass", 1e8, "loop"), ("nearly equal", 1e6, "loop"), ("low-loss metal", 1e3, "residue")]


@pytest.mark.parametrize("medium, rho, where", NODE_CASES)
def test_nodes_carry_the_roots_and_the_hankel_phase_of_the_exact_node(medium, rho, where):
    # At the node lam = c + o (c and o doubles, lam rounded) the roots must
    # be those of the exact sum (lam rounded keeps lam - k only to
    # ulp(k) / |o|), and the Hankel half that of lam rho exactly: x = lam rho
    # rounded is off by up to ulp(k rho) = 1e-8 at k rho = 1e8, which the
    # twist turns back.
    k_m = CROSS_MEDIA[medium]
    media = nf.media_of(1.0, k_m)
    fp = nf.far_path(1.0, k_m, rho, 0.0, 0.0)
    assert fp.ok and fp.residue == (where == "residue")
    if where == "loop":
        org, _ = nf.loop_origins(media, [fp])
    else:
        org, _, _ = nf.residue_origins(media, [fp])
    o = np.array([3.0 - 2.0j, 0.5j, -1.25 + 0.3j, 2.2 - 4.1j, 1e-3 + 1e-3j]) / rho
    nd = nf.far_nodes(media, org, np.zeros(o.size, dtype=np.intp), o)
    halves = nf.hankel_halves(nd, FIELDS)
    with mp.workdps(40):
        kp, km = mp.mpf(1), _exact(complex(k_m))
        for j in range(o.size):
            lam = _exact(org.c[0]) + _exact(o[j])
            want = {
                "g_p": mp.sqrt(1j * (lam + kp)) * mp.sqrt(-1j * (lam - kp)),
                "g_m": mp.sqrt(1j * (lam + km)) * mp.sqrt(-1j * (lam - km)),
                "H0/2": mp.hankel2(0, lam * rho) / 2,
                "H1/2": mp.hankel2(1, lam * rho) / 2,
            }
            got = {"g_p": nd.g_p[j], "g_m": nd.g_m[j], "H0/2": halves[j, 0], "H1/2": halves[j, 3]}
            for what in want:
                err = abs(_exact(got[what]) - want[what]) / abs(want[what])
                assert err < 1e-14, f"{what} at node {j}: {float(err):.2e}"


# ----------------------------------------------------------------------------
# Equal media: closed forms out to k rho = 1e8


@pytest.mark.parametrize("k_rho", [1e2, 1e4, 1e6, 1e8])
@pytest.mark.parametrize("backend", ["numpy", pytest.param("native", marks=needs_native)])
def test_equal_media_closed_forms_far_out(k_rho, backend):
    k = 1.5
    rho = k_rho / k
    z = np.array([0.0, 0.4, 0.0])
    zp = np.array([-0.3, 0.0, 0.0])
    truth = np.array([equal_media_six(k, rho, a, b) for a, b in zip(z, zp)], dtype=complex)
    r = np.full(3, rho)
    if backend == "numpy":
        point = nf.far_point_numpy(SIX, k, k, r, z, zp, RTOL, 4.0, 20, 0.5, GX, GW)
        cols = nf.far_columns_rtol_numpy(SIX, k, k, r[:1], [0, 3], z, zp, 4.0, 2.0, 1, GX, GW, RTOL, 2, 12, True, 1e6)
    else:
        point = ni._ext.six_far_batch(k, k, r, z, zp, RTOL, 4.0, 20, 0.5, GX, GW)
        cols = ni._ext.six_far_columns_rtol(k, k, r[:1], [0, 3], z, zp, 4.0, 2.0, 1, GX, GW, RTOL, 2, 12, True, 1e6)
    assert (row_errors(point, truth) <= RTOL).all()
    assert (row_errors(cols[0], truth) <= RTOL).all()
    assert cols[3][0] <= RTOL
    # W, W_P and W_M vanish exactly for equal media (k_m^2 - k_p^2 = 0)
    assert (point[:, [2, 3, 5]] == 0).all() and (cols[0][:, [2, 3, 5]] == 0).all()


# The near path (head arch, real stretch, Hankel rays) is another contour for
# the same integrals: where both hold they must agree.  Metal has its pole
# inside the loop around k_p at rho 60 and swept over (its residue taken) at
# rho 200; the low-loss metal at both.
NEAR_BATCH = {"six": ("accel", "near_interface_six_batch", {}), "green": ("ext", "field_batch", {"n_integrals": 5}),
              "fields": ("ext", "field_batch", {"n_integrals": 10})}


@needs_native
@pytest.mark.parametrize("family", FAMILIES)
@pytest.mark.parametrize("medium", CROSS_MEDIA)
def test_both_twin_methods_match_the_near_path(family, medium):
    kernels = FAMILIES[family][0]
    module, name, kw = NEAR_BATCH[family]
    k_m = CROSS_MEDIA[medium]
    rho = np.array([60.0, 60.0, 200.0, 200.0])
    z = np.array([0.3, 0.0, 0.0, 0.5])
    zp = np.array([-0.2, 0.0, -0.4, -0.1])
    near = getattr({"accel": ni._accel, "ext": ni._ext}[module], name)(1.0, k_m, rho, z, zp, 1e-12, 4.0, 30, 0.5,
                                                                        GX, GW, **kw)
    point = nf.far_point_numpy(kernels, 1.0, k_m, rho, z, zp, RTOL, 4.0, 20, 0.5, GX, GW)
    cols = nf.far_columns_rtol_numpy(kernels, 1.0, k_m, rho[[0, 2]], [0, 2, 4], z, zp, 4.0, 2.0, 1, GX, GW, RTOL,
                                     2, 12, False, 1e6)[0]
    assert (row_errors(point, near) <= 5 * RTOL).all()
    assert (row_errors(cols, near) <= 5 * RTOL).all()


# ----------------------------------------------------------------------------
# The twin against the native far-zone functions


@needs_native
@pytest.mark.parametrize("family", FAMILIES)
@pytest.mark.parametrize("medium", MEDIA)
def test_adaptive_twin_matches_native(family, medium):
    kernels, batch, _, kw = FAMILIES[family]
    rho, z, zp = POINTS
    args = (1.0, MEDIA[medium], rho, z, zp, RTOL, 4.0, 20, 0.5, GX, GW)
    twin = nf.far_point_numpy(kernels, *args)
    ref = native(batch, kw)(*args)
    assert twin.shape == ref.shape == (3, kernels.nc)
    assert np.isfinite(ref).all() and (row_errors(twin, ref) <= 5 * RTOL).all()


@needs_native
@pytest.mark.parametrize("family", FAMILIES)
@pytest.mark.parametrize("medium", MEDIA)
@pytest.mark.parametrize("max_nodes", [1.0, 600.0, 1e6])
def test_column_twin_matches_native(family, medium, max_nodes):
    # Columns at rho 60, 1e3 and 1e6, and one at rho 5 (empty one between)
    # where no far-zone path fits for glass; a budget of 600 nodes stops the
    # search early (or keeps the rule of two loops from being built), 1
    # keeps every column from being built.
    kernels, _, columns, kw = FAMILIES[family]
    rho = np.array([5.0, 60.0, 1e3, 1e3, 1e6])
    offsets = np.array([0, 2, 5, 5, 7, 9])
    z = np.array([0.1, 0.0, 0.3, 0.0, 0.1, 0.0, 0.2, 2.0, 0.0])
    zp = np.array([0.0, -0.2, -0.2, -0.1, -1.0, 0.0, -0.5, 0.0, -3.0])
    args = (1.0, MEDIA[medium], rho, offsets, z, zp, 4.0, 2.0, 1, GX, GW, RTOL, 2, 12, True, max_nodes)
    vals, errs, p, est = nf.far_columns_rtol_numpy(kernels, *args)
    n_vals, n_errs, n_p, n_est = native(columns, kw)(*args)
    assert vals.shape == n_vals.shape == (9, kernels.nc) and errs.shape == n_errs.shape == (9,)
    busy = np.diff(offsets) > 0
    built = n_p > 0
    assert (p > 0).tolist() == built.tolist()
    assert (np.abs(p[built] - n_p[built]) <= 1).all()
    skipped = busy & ~built
    assert np.isinf(est[skipped]).all() and np.isinf(n_est[skipped]).all()
    assert (est[~busy] == 0).all() and (n_est[~busy] == 0).all()
    if medium == "glass":
        assert skipped[0]  # no path fits glass at rho 5
    if max_nodes == 1.0:
        assert not built.any()
    rows = np.repeat(built, np.diff(offsets))
    assert np.isnan(vals[~rows]).all() and np.isnan(errs[~rows]).all()
    good = rows & np.repeat(n_est <= RTOL, np.diff(offsets))
    same_p = np.repeat(p == n_p, np.diff(offsets))
    # rows of a column that reached rtol agree within a few rtol; at the
    # same p the rules are the same and so are the estimates, to rounding
    # (which far out, at k rho = 1e6, reaches 1e-12 .. 1e-11 of the rows)
    assert (row_errors(vals[good], n_vals[good]) <= 5 * RTOL).all()
    sure = built & (p == n_p)
    assert np.allclose(est[sure], n_est[sure], rtol=0.1, atol=0.1 * RTOL)
    assert np.allclose(errs[rows & same_p], n_errs[rows & same_p], rtol=0.1, atol=0.1 * RTOL)


BATCH_BAD = [
    dict(rho=[[1e3]]),
    dict(z=[0.1, 0.2]),
    dict(gx=[0.0, 1.0], gw=[2.0], z=[-1.0]),
    dict(depth=65, z=[-1.0]),
    dict(zp=[NAN]),
    dict(rho=[-1.0]),
    dict(rho=[5.0]),  # no far-zone path fits (glass)
    dict(rho=[1e3, 2e3, 5.0], z=[0.1] * 3, zp=[-0.1] * 3),
]

COLUMN_BAD = [
    dict(offsets=[[0, 2]]),
    dict(offsets=[0, 1, 2]),
    dict(offsets=[1, 2]),
    dict(gx=[], gw=[], rtol=0.0),
    dict(rtol=float("inf")),
    dict(p_first=0),
    dict(p_first=3, p_last=2),
    dict(p_last=21),
    dict(max_nodes=0.5),
    dict(z=[0.1, NAN]),
    dict(rho=[-1e3]),
]


def _batch_args(over):
    kw = dict(k_p=1.0, k_m=1.5 - 0.01j, rho=[1e3], z=[0.1], zp=[-0.1], rtol=1e-8, lam_mult=4.0, depth=20,
              detour=0.5, gx=GX, gw=GW)
    kw.update(over)
    return kw


def _columns_args(over):
    kw = dict(k_p=1.0, k_m=1.5 - 0.01j, rho=[1e3], offsets=[0, 2], z=[0.1, 0.2], zp=[-0.1, -0.1], lam_mult=4.0,
              detour=2.0, n_threads=0, gx=GX, gw=GW, rtol=1e-8, p_first=2, p_last=12, with_error=True,
              max_nodes=1e6)
    kw.update(over)
    return kw


@needs_native
@pytest.mark.parametrize("family", FAMILIES)
@pytest.mark.parametrize("over", BATCH_BAD)
def test_adaptive_errors_match_native(family, over):
    kernels, batch, _, kw = FAMILIES[family]
    args = _batch_args(over)
    expected = _raised(lambda **a: getattr(ni._ext, batch)(**a, **kw), args)
    assert _raised(lambda **a: nf.far_point_numpy(kernels, **a), args) == expected


@needs_native
@pytest.mark.parametrize("family", FAMILIES)
@pytest.mark.parametrize("over", COLUMN_BAD)
def test_column_errors_match_native(family, over):
    kernels, _, columns, kw = FAMILIES[family]
    args = _columns_args(over)
    expected = _raised(lambda **a: getattr(ni._ext, columns)(**a, **kw), args)
    assert expected[0] is ValueError
    assert _raised(lambda **a: nf.far_columns_rtol_numpy(kernels, **a), args) == expected


def test_empty_input():
    out = nf.far_point_numpy(FIELDS, 1.0, 1.5, [], [], [], RTOL, 4.0, 20, 0.5, GX, GW)
    assert out.shape == (0, 10)
    vals, errs, p, est = nf.far_columns_rtol_numpy(SIX, 1.0, 1.5, [1e3, 2e3], [0, 0, 0], [], [], 4.0, 2.0, 0, GX,
                                                   GW, RTOL, 2, 12, False, 1e6)
    assert vals.shape == (0, 6) and errs.shape == (0,) and p.tolist() == [0, 0] and est.tolist() == [0.0, 0.0]


# ----------------------------------------------------------------------------
# Through the public API: points of the far zone (and one near point) on both
# backends


@needs_native
@pytest.mark.parametrize("method", ["batch", "columns"])
@pytest.mark.parametrize("medium", ["glass", "metal"])
def test_six_integrals_numpy_backend_matches_native(method, medium):
    rho = np.array([0.7, 80.0, 80.0, 4e3, 1e6])
    z = np.array([0.2, 0.0, 0.3, 1.0, 0.0])
    zp = np.array([-0.1, -0.5, 0.0, -2.0, -10.0])
    assert ni.far_mask(1.0, MEDIA[medium], rho, z, zp, "numpy", RTOL)[1:].all()
    got = {b: quenloc.six_integrals(1.0, MEDIA[medium], rho, z, zp, method=method, backend=b, rtol=1e-8)
           for b in ("numpy", "native")}
    assert (row_errors(got["numpy"], got["native"]) <= 5e-8).all()


@pytest.mark.parametrize("method", ["batch", "columns"])
@pytest.mark.parametrize("backend", ["numpy", pytest.param("native", marks=needs_native)])
def test_green_tensor_far_out_in_equal_media(method, backend):
    # G and curl G of a homogeneous medium at k R from 1e3 to 1e5, along the
    # interface: every such point takes the far-zone path
    eps = 2.25
    k = math.sqrt(eps)
    r = np.array([[700.0, 100.0, 0.2], [-3e3, 5e3, 0.0], [5e4, 5e4, 1.0]])
    rs = np.array([0.0, 0.0, -0.5])
    G, C = quenloc.green_tensor(1.0, eps, eps, r, rs, curl=True, method=method, backend=backend, rtol=RTOL)
    for n in range(r.shape[0]):
        for got, f in ((G[n], green_homogeneous), (C[n], curl_green_homogeneous)):
            ref = np.array(as_complex(f(k, r[n], rs)))
            assert np.abs(got - ref).max() <= 10 * RTOL * np.abs(ref).max()


@needs_native
@pytest.mark.parametrize("method", ["batch", "columns"])
def test_green_tensor_numpy_backend_matches_native(method):
    r = np.array([[300.0, 40.0, 0.5], [3e4, -100.0, 0.0], [0.3, 0.0, 0.2]])
    rs = np.array([0.0, 0.0, -0.3])
    got = {b: quenloc.green_tensor(1.0, 1.0, -10 - 1j, r, rs, curl=True, method=method, backend=b, rtol=RTOL)
           for b in ("numpy", "native")}
    for j in range(2):
        a, b = got["numpy"][j].reshape(3, -1), got["native"][j].reshape(3, -1)
        assert (np.abs(a - b).max(axis=1) <= 10 * RTOL * np.abs(b).max(axis=1)).all()
