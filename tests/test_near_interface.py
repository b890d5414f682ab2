"""The Python layer quenloc._near_interface: wavenumber branch, Gauss rule, the
memo and grouping layers around the native evaluators, backend choice, and the
NumPy fallbacks checked against closed forms and against the native module."""

import cmath
import math

import numpy as np
import pytest

from quenloc import _near_interface as ni
import quenloc
from quenloc import _np_drivers as npd
from quenloc import _settings as settings
from quenloc import _grouping as grouping

needs_native = pytest.mark.skipif(not ni.HAVE_NATIVE, reason="native module not built")
NAN = float("nan")
INF = float("inf")


def row_error(a, ref):
    """Per row: largest component difference over the largest |component| of the reference."""
    return np.abs(a - ref).max(axis=1) / np.abs(ref).max(axis=1)


# ----------------------------------------------------------------------------
# k_medium


@pytest.mark.parametrize(
    "k0, eps, mu",
    [
        (1.0, 2.25, 1.0),  # glass
        (2.0, -10.0 - 1.0j, 1.0),  # lossy metal
        (1.0, -10.0, 1.0),  # lossless metal
        (0.5, 12.25 - 0.07j, 1.0),  # high-index absorber
        (1.0, 2.0, 3.0 - 0.1j),  # magnetic, lossy through mu
        (1.0, -2.0 + 0.0j, 3.0),  # negative eps * mu from a magnetic metal
        (1.0, 1.0, 1.0),
    ],
)
def test_k_medium_branch(k0, eps, mu):
    k = quenloc.k_medium(k0, eps, mu)
    assert isinstance(k, complex)
    assert cmath.isclose(k * k, k0 * k0 * complex(eps) * complex(mu), rel_tol=1e-14)
    # decaying, on the sheet whose cuts fall into the lower half plane
    assert k.imag <= 0.0 and k.real >= 0.0


def test_k_medium_lossless_metal_decays():
    k = quenloc.k_medium(2.0, -10.0)
    assert k.real == 0.0
    assert k.imag == pytest.approx(-2.0 * math.sqrt(10.0), rel=1e-15)
    # vanishing loss approaches the lossless value continuously from the decaying side
    assert abs(quenloc.k_medium(2.0, -10.0 - 1e-12j) - k) < 1e-11


@pytest.mark.parametrize(
    "args, word",
    [
        ((0.0, 2.25), "k0"),
        ((-1.0, 2.25), "k0"),
        ((NAN, 2.25), "k0"),
        ((INF, 2.25), "k0"),
        ((1.0, complex(NAN, 0.0)), "eps"),
        ((1.0, complex(2.0, INF)), "eps"),
        ((1.0, 2.0, NAN), "mu"),
        ((1.0, 2.25 + 0.1j), "gain"),  # gain in eps
        ((1.0, 2.0, 1.0 + 1e-9j), "gain"),  # gain in mu
        ((1.0, -2.0 - 0.1j, -1.0), "gain"),  # two lossy-looking factors, gain in the product
        ((1.0, 1e200, 1e200), "overflows"),  # eps * mu beyond double precision
        ((1e300, 1e300), "overflows"),  # k0 * sqrt(eps)
    ],
)
def test_k_medium_rejects(args, word):
    with pytest.raises(ValueError, match=word):
        quenloc.k_medium(*args)


@pytest.mark.parametrize(
    "args, words",
    [
        ((1.0, "abc"), "eps must be a complex number, got 'abc'"),
        ((1.0, 2.25, None), "mu must be a complex number, got None"),
        (("one", 2.25), "k0 must be a real number, got 'one'"),
        # strings and bools that happen to convert are mistakes too
        ((1.0, "2.25"), "eps must be a complex number, got '2.25'"),
        (("1", 2.25), "k0 must be a real number, got '1'"),
        ((True, 2.25), "k0 must be a real number, got True"),
        ((1.0, 2.25, False), "mu must be a complex number, got False"),
        ((1.0 + 0j, 2.25), "k0 must be a real number, got (1+0j)"),
    ],
)
def test_k_medium_names_an_argument_that_is_not_a_number(args, words):
    with pytest.raises(TypeError) as info:
        quenloc.k_medium(*args)
    assert str(info.value) == words


# ----------------------------------------------------------------------------
# gauss_legendre


def test_gauss_legendre_exactness_cache_and_read_only():
    for n in (1, 3, 8, 13):
        x, w = quenloc.gauss_legendre(n)
        # exact for x^d up to d = 2n - 1, not for d = 2n
        for d in range(2 * n + 1):
            exact = 2.0 / (d + 1) if d % 2 == 0 else 0.0
            got = float(w @ x**d)
            if d < 2 * n:
                assert got == pytest.approx(exact, abs=1e-14)
            else:
                assert abs(got - exact) > 1e-12
    x, w = quenloc.gauss_legendre(8)
    assert quenloc.gauss_legendre(8)[0] is x and quenloc.gauss_legendre(8)[1] is w
    with pytest.raises(ValueError):
        x[0] = 0.0
    with pytest.raises(ValueError):
        quenloc.gauss_legendre(0)
    with pytest.raises(TypeError):
        quenloc.gauss_legendre(8.0)


# ----------------------------------------------------------------------------
# Equal media: the integrals have closed forms. With g = sqrt(lam^2 - k^2),
# s = z - zp and G = exp(-i k R) / R (R = sqrt(rho^2 + s^2)), the kernel gives
#   I0 = G,  I1 = G / k^2,  I2 = I3 = I5 = 0,  I4 = -(d^2 G / ds^2) / k^2.


def equal_media_truth(k, rho, s):
    r = math.hypot(rho, s)
    g = cmath.exp(-1j * k * r) / r
    a = 1j * k + 1.0 / r
    d1 = -a * g  # dG/dR
    d2 = (a * a + 1.0 / r**2) * g  # d2G/dR2
    gss = d2 * (s / r) ** 2 + d1 * (1.0 / r - s * s / r**3)
    return np.array([g, g / k**2, 0.0, 0.0, -gss / k**2, 0.0])


EQUAL_POINTS = [(0.0, 0.3, -0.2), (0.7, 0.0, 0.0), (1.5, 0.25, -0.5), (40.0, 0.5, -0.3), (2.0, 6.0, -4.0)]


@pytest.mark.parametrize("backend", [pytest.param("native", marks=needs_native), "numpy"])
def test_equal_media_closed_form(backend):
    k0 = 1.3
    k = quenloc.k_medium(k0, 1.0)
    rho, z, zp = (np.array(c) for c in zip(*EQUAL_POINTS))
    out = ni.six_point(k0, k, rho, z, zp, rtol=1e-10, backend=backend)
    truth = np.array([equal_media_truth(k0, r, a - b) for r, a, b in EQUAL_POINTS])
    assert (row_error(out, truth) < 1e-8).all()
    # component 0 on its own scale
    assert np.allclose(out[:, 0], truth[:, 0], rtol=1e-8, atol=0)


# ----------------------------------------------------------------------------
# Memo layer of six_point


@pytest.fixture
def recorded_batch(monkeypatch):
    calls = []
    real = ni._accel.near_interface_six_batch

    def spy(k_p, k_m, rho, z, zp, *rest):
        calls.append((np.array(rho), np.array(z), np.array(zp)))
        return real(k_p, k_m, rho, z, zp, *rest)

    monkeypatch.setattr(ni._accel, "near_interface_six_batch", spy)
    return calls


@needs_native
def test_memo_hands_unique_triples_once(recorded_batch):
    k = quenloc.k_medium(1.0, 2.25 - 0.02j)
    rho = np.array([1.0, 0.0, 1.0, -0.0, 2.0, 1.0, 0.0, 2.0, 2.0])
    z = np.array([0.1, 0.3, 0.1, 0.3, 0.0, 0.1, 0.3, -0.0, 0.0])
    zp = np.array([-0.2, -0.1, -0.2, -0.1, -0.0, -0.2, -0.1, 0.0, 0.0])
    out = ni.six_point(1.0, k, rho, z, zp, rtol=1e-9)

    assert len(recorded_batch) == 1
    sent = np.stack(recorded_batch[0], axis=1)
    # -0.0 and 0.0 are one value, so the nine points hold three distinct triples
    assert len(sent) == 3
    assert {tuple(map(float, t)) for t in sent} == {(1.0, 0.1, -0.2), (0.0, 0.3, -0.1), (2.0, 0.0, 0.0)}
    assert not np.signbit(sent[sent == 0.0]).any()
    for group in ([0, 2, 5], [1, 3, 6], [4, 7, 8]):
        for i in group[1:]:
            np.testing.assert_array_equal(out[i], out[group[0]])
    # each row is what the evaluator gives for that point on its own
    alone = ni.six_point(1.0, k, rho[[7]], z[[7]], zp[[7]], rtol=1e-9)
    np.testing.assert_array_equal(out[7], alone[0])


@needs_native
def test_memo_with_no_points_and_with_malformed_arrays(recorded_batch):
    out = ni.six_point(1.0, 1.5, [], [], [])
    assert out.shape == (0, 6) and out.dtype == np.complex128
    # shapes the memo cannot pair up reach the evaluator as they are, which reports them
    with pytest.raises(ValueError, match="^rho, z and zp must have the same length$"):
        ni.six_point(1.0, 1.5, [1.0, 2.0], [0.1], [-0.1])
    with pytest.raises(ValueError, match="^array has incorrect number of dimensions: 2; expected 1$"):
        ni.six_point(1.0, 1.5, [[1.0]], [0.1], [-0.1])


# ----------------------------------------------------------------------------
# Grouping layer of six_columns


@pytest.fixture
def recorded_columns(monkeypatch):
    calls = []
    real = ni._accel.near_interface_six_columns

    def spy(k_p, k_m, rho, offsets, z, zp, *rest):
        calls.append((np.array(rho), np.array(offsets), np.array(z), np.array(zp)))
        return real(k_p, k_m, rho, offsets, z, zp, *rest)

    monkeypatch.setattr(ni._accel, "near_interface_six_columns", spy)
    return calls


@needs_native
def test_columns_group_by_rho_whole_columns_per_call(recorded_columns):
    k = quenloc.k_medium(1.0, (3.5 - 0.01j) ** 2)
    rng = np.random.default_rng(3)
    rho = np.array([0.5, 2.0, 0.0, 0.5, -0.0, 2.0, 0.5, 7.0, 2.0, 0.0])
    z = rng.uniform(0.0, 1.0, rho.size)
    zp = -rng.uniform(0.0, 1.0, rho.size)
    out = ni.six_columns(1.0, k, rho, z, zp, p=2)

    # the calls hand over whole columns, in increasing rho, each column once
    col_rho = np.concatenate([c[0] for c in recorded_columns])
    sizes = np.concatenate([np.diff(c[1]) for c in recorded_columns])
    offsets = np.concatenate([[0], np.cumsum(sizes)])
    zs = np.concatenate([c[2] for c in recorded_columns])
    zps = np.concatenate([c[3] for c in recorded_columns])
    np.testing.assert_array_equal(col_rho, [0.0, 0.5, 2.0, 7.0])
    np.testing.assert_array_equal(offsets, [0, 3, 6, 9, 10])
    for c, r in enumerate(col_rho):
        members = np.flatnonzero(rho == r)  # caller's order within the column
        np.testing.assert_array_equal(zs[offsets[c] : offsets[c + 1]], z[members])
        np.testing.assert_array_equal(zps[offsets[c] : offsets[c + 1]], zp[members])
        # a column alone gives the same rows: the rule depends on its own members only
        alone = ni.six_columns(1.0, k, rho[members], z[members], zp[members], p=2)
        np.testing.assert_array_equal(out[members], alone)

    perm = rng.permutation(rho.size)
    shuffled = ni.six_columns(1.0, k, rho[perm], z[perm], zp[perm], p=2)
    np.testing.assert_array_equal(shuffled, out[perm])


def test_columns_reject_unpaired_arrays():
    with pytest.raises(ValueError, match="same length"):
        ni.six_columns(1.0, 1.5, [1.0, 2.0], [0.1], [-0.1], backend="numpy")
    with pytest.raises(ValueError, match="1-D"):
        ni.six_columns(1.0, 1.5, [[1.0]], [[0.1]], [[-0.1]], backend="numpy")


# ----------------------------------------------------------------------------
# NumPy fallbacks against the native evaluators, one sample per regime.

MEDIA = {
    "equal": 1.0,
    "glass": 1.5,
    "high_index": 3.5 - 0.01j,
    "lossy_metal": cmath.sqrt(-10.0 - 1.0j),
    "nearly_equal": 1.0001 - 1e-5j,
}
# rho = 0, small rho, ordinary, rho = 40, on the interface, large separations
SAMPLE = np.array(
    [
        (0.0, 0.3, -0.1),
        (0.01, 0.2, -0.05),
        (1.0, 0.1, -0.2),
        (40.0, 0.5, -0.3),
        (1.0, 0.0, 0.0),
        (3.0, 20.0, -15.0),
        (0.0, 30.0, -10.0),
    ]
)


@needs_native
@pytest.mark.parametrize("medium", list(MEDIA))
def test_adaptive_fallback_matches_native(medium):
    gx, gw = quenloc.gauss_legendre(8)
    k_m = quenloc.k_medium(1.0, MEDIA[medium] ** 2)
    rho, z, zp = SAMPLE.T
    args = (1.0, k_m, rho, z, zp, 1e-8, 20.0, 20, 0.5, gx, gw)
    native = ni._accel.near_interface_six_batch(*args)
    fallback = npd.six_point_numpy(*args)
    assert np.isfinite(native).all()
    assert (row_error(fallback, native) < 5e-8).all()


@needs_native
@pytest.mark.parametrize("medium", list(MEDIA))
def test_column_fallback_matches_native(medium):
    k_m = quenloc.k_medium(1.0, MEDIA[medium] ** 2)
    rho, z, zp = SAMPLE.T
    # three members share rho = 1.0 (one on the interface), two share rho = 0
    native = ni.six_columns(1.0, k_m, rho, z, zp, p=3, backend="native")
    fallback = ni.six_columns(1.0, k_m, rho, z, zp, p=3, backend="numpy")
    assert np.isfinite(native).all()
    assert (row_error(fallback, native) < 1e-11).all()
    # and the fixed rule is an integral of the same thing as the adaptive one
    adaptive = ni.six_point(1.0, k_m, rho, z, zp, rtol=1e-11, backend="native")
    assert (row_error(native, adaptive) < 1e-6).all()


@needs_native
def test_column_fallback_skips_dead_blocks_like_native():
    # Widely separated members: whole blocks of nodes underflow and are skipped;
    # a column with lam_mult below 1.1 runs its real stretch backwards.
    gx, gw = quenloc.gauss_legendre(4)
    args = (1.0, 1.5 - 0.05j, [0.5, -3.0, 2.0], [0, 3, 3, 5], [0.0, 5.0, 50.0, 0.4, 0.5],
            [0.0, -5.0, -50.0, -0.1, -0.0])
    for lam_mult, p in ((20.0, 2), (1.05, 0)):
        native = ni._accel.near_interface_six_columns(*args, lam_mult, p, 0.5, 0, gx, gw)
        fallback = npd.six_columns_numpy(*args, lam_mult, p, 0.5, 0, gx, gw)
        assert (row_error(fallback, native) < 1e-11).all()


# ----------------------------------------------------------------------------
# Errors look the same on both paths.

BATCH_BAD = [
    dict(rho=[[1.0]]),
    dict(z=[[0.1]], zp=np.zeros((1, 1, 1))),
    dict(rho=2.0),
    dict(z=[0.1, 0.2]),
    dict(gx=[0.0, 1.0], gw=[2.0], z=[-1.0]),
    dict(gx=[], gw=[], rho=[], z=[], zp=[]),
    dict(z=[-1e-300]),
    dict(zp=[NAN]),
    dict(rho=[0.0], z=[-0.0], zp=[0.0]),
    dict(rho=[1, 1, -1, 1], z=[0.1] * 4, zp=[-0.1, -0.1, -0.1, 0.5]),
    dict(rho=[1, 1, 1, -1], z=[0.1] * 4, zp=[-0.1, -0.1, 0.5, -0.1]),
]

COLUMN_BAD = [
    dict(offsets=[[0, 2]]),
    dict(zp=5.0),
    dict(offsets=[0, 1, 2]),
    dict(zp=[-0.1]),
    dict(offsets=[1, 2]),
    dict(rho=[1.0, 1.0, 1.0], offsets=[0, 3, 2, 2], z=[0.1, 0.2], zp=[-0.1, -0.1]),
    dict(gx=[], gw=[], p=99),
    dict(p=21, z=[-1.0, 0.1]),
    dict(z=[0.1, NAN]),
    dict(rho=[0.0], z=[0.1, 0.0], zp=[-0.1, 0.0]),
    dict(rho=[1.0, -1.0], offsets=[0, 1, 2], z=[0.1, 0.1], zp=[0.5, -0.1]),
    dict(rho=[-1.0, 1.0], offsets=[0, 1, 2], z=[0.1, 0.1], zp=[-0.1, 0.5]),
    dict(k_p=NAN),
    dict(k_p=0.0, k_m=0.0),
    dict(lam_mult=-1.0),
    dict(rho=[INF]),
    dict(rho=[1e12]),
    dict(p=20),
]


def _batch_args(over):
    gx, gw = quenloc.gauss_legendre(8)
    kw = dict(k_p=1.0, k_m=1.5 - 0.05j, rho=[1.0], z=[0.1], zp=[-0.1], rtol=1e-8, lam_mult=20.0, depth=20,
              detour=0.5, gx=gx, gw=gw)
    kw.update(over)
    return kw


def _columns_args(over):
    gx, gw = quenloc.gauss_legendre(8)
    kw = dict(k_p=1.0, k_m=1.5 - 0.05j, rho=[1.0], offsets=[0, 2], z=[0.1, 0.2], zp=[-0.1, -0.1],
              lam_mult=20.0, p=2, detour=0.5, n_threads=0, gx=gx, gw=gw)
    kw.update(over)
    return kw


def _raised(fn, kw):
    with pytest.raises(Exception) as info:
        fn(**kw)
    return type(info.value), str(info.value)


@needs_native
@pytest.mark.parametrize("over", BATCH_BAD)
def test_batch_errors_match_native(over):
    kw = _batch_args(over)
    native = _raised(ni._accel.near_interface_six_batch, kw)
    assert native[0] is ValueError
    assert _raised(npd.six_point_numpy, kw) == native


@needs_native
@pytest.mark.parametrize("over", COLUMN_BAD)
def test_column_errors_match_native(over):
    kw = _columns_args(over)
    native = _raised(ni._accel.near_interface_six_columns, kw)
    assert native[0] is ValueError
    assert _raised(npd.six_columns_numpy, kw) == native


@pytest.mark.parametrize("backend", [pytest.param("native", marks=needs_native), "numpy"])
def test_ray_failure_raises_on_both_paths(backend):
    # rtol = 0 (below the public range): no panel of a nonzero tail is ever quiet
    evaluate = ni._accel.near_interface_six_batch if backend == "native" else npd.six_point_numpy
    gx, gw = quenloc.gauss_legendre(8)
    args = (np.array([0.0, 1.0]), np.array([0.1, 0.0]), np.array([-0.1, 0.0]), 0.0, 20.0, 1, 0.5, gx, gw)
    with pytest.raises(RuntimeError, match="^rotated tail did not go quiet inside the panel budget$"):
        evaluate(1.0, 1.5 - 0.05j, *args)


# ----------------------------------------------------------------------------
# Backend choice


def _forbid(*_args, **_kw):
    raise AssertionError("the native evaluator must not be called")


def test_environment_forces_numpy(monkeypatch):
    if ni.HAVE_NATIVE:
        monkeypatch.setattr(ni._accel, "near_interface_six_batch", _forbid)
        monkeypatch.setattr(ni._accel, "near_interface_six_columns", _forbid)
    monkeypatch.setenv("QUENLOC_BACKEND", "numpy")
    a = ni.six_point(1.0, 1.5, [0.5], [0.2], [-0.1], rtol=1e-6)
    b = ni.six_columns(1.0, 1.5, [0.5], [0.2], [-0.1], p=1)
    assert a.shape == b.shape == (1, 6)
    assert row_error(b, a)[0] < 1e-5


@needs_native
def test_auto_takes_native_and_reads_the_environment_per_call(monkeypatch, recorded_batch):
    monkeypatch.delenv("QUENLOC_BACKEND", raising=False)
    ni.six_point(1.0, 1.5, [0.5], [0.2], [-0.1], rtol=1e-6)
    assert len(recorded_batch) == 1
    monkeypatch.setenv("QUENLOC_BACKEND", "numpy")
    ni.six_point(1.0, 1.5, [0.5], [0.2], [-0.1], rtol=1e-6)
    assert len(recorded_batch) == 1
    ni.six_point(1.0, 1.5, [0.5], [0.2], [-0.1], rtol=1e-6, backend="native")
    assert len(recorded_batch) == 2


def test_backend_errors(monkeypatch):
    with pytest.raises(ValueError, match="backend"):
        ni.six_point(1.0, 1.5, [0.5], [0.2], [-0.1], backend="fortran")
    with pytest.raises(ValueError, match="backend"):
        ni.six_columns(1.0, 1.5, [0.5], [0.2], [-0.1], backend="")
    monkeypatch.setenv("QUENLOC_BACKEND", "gpu")
    with pytest.raises(ValueError, match="QUENLOC_BACKEND"):
        ni.six_point(1.0, 1.5, [0.5], [0.2], [-0.1])
    monkeypatch.delenv("QUENLOC_BACKEND")
    monkeypatch.setattr(ni, "HAVE_NATIVE", False)
    with pytest.raises(ImportError, match="backend='numpy'"):
        ni.six_columns(1.0, 1.5, [0.5], [0.2], [-0.1], backend="native")
    # without the native module, auto falls back
    if ni._accel is not None:
        monkeypatch.setattr(ni._accel, "near_interface_six_batch", _forbid)
    assert ni.six_point(1.0, 1.5, [0.5], [0.2], [-0.1], rtol=1e-6).shape == (1, 6)


# ----------------------------------------------------------------------------
# Pieces: long calls go to the evaluator in bounded pieces (Ctrl-C lands
# between them); rows never depend on the cut.


@pytest.fixture
def smallest_pieces(monkeypatch):
    # no time budget: one unit per piece, one restart block (32 members) per slice of a column
    monkeypatch.setattr(quenloc._grouping, "PIECE_SECONDS", 0.0)
    monkeypatch.setattr(quenloc._grouping, "FIRST_PIECE_UNITS", 1.0)


@pytest.fixture
def recorded_rtol_columns(monkeypatch):
    calls = []
    real = ni._ext.six_columns_rtol

    def spy(k_p, k_m, rho, offsets, z, zp, *rest):
        calls.append((np.array(rho), np.array(offsets), np.array(z), np.array(zp)))
        return real(k_p, k_m, rho, offsets, z, zp, *rest)

    monkeypatch.setattr(ni._ext, "six_columns_rtol", spy)
    return calls


@needs_native
def test_rows_do_not_depend_on_the_pieces(smallest_pieces, recorded_batch, recorded_columns, recorded_rtol_columns):
    k = quenloc.k_medium(1.0, -10 - 1j)
    gx, gw = quenloc.gauss_legendre(8)
    # Three columns of 80 members on a uniform grid (the member sums' recurrence
    # runs along it); the member with the smallest z - zp, which sizes each
    # column's rule, sits in the middle slice.
    n = 80
    rho = np.repeat([0.0, 0.7, 3.0], n)
    z = np.tile(np.linspace(0.05, 2.0, n), 3)
    zp = np.full(rho.size, -0.1)
    z[40::n], zp[40::n] = 0.0, -0.01
    whole_args = ([0.0, 0.7, 3.0], [0, n, 2 * n, 3 * n], z, zp)
    cols = ni.six_columns(1.0, k, rho, z, zp, p=2)
    # every column was cut into slices of 32 members (the last one shorter), each
    # carrying after its own members the column's probe members it lacks (at most
    # three: they size the column's rule and choose its resolution)
    assert len(recorded_columns) == 3 * 3
    for (r, off, zs, zps), own in zip(recorded_columns, 3 * [32, 32, 16]):
        assert own < len(zs) <= own + 3
    whole = ni._accel.near_interface_six_columns(1.0, k, *whole_args, 20.0, 2, 0.5, 0, gx, gw)
    np.testing.assert_array_equal(cols, whole)

    # to a tolerance: the slices choose the whole column's resolution and its estimates
    vals, err = ni.six_columns(1.0, k, rho, z, zp, rtol=1e-9, error=True)
    assert len(recorded_rtol_columns) == 3 * 3
    whole = ni._ext.six_columns_rtol(1.0, k, *whole_args, settings.LAM_MULT_DEFAULT, settings.DETOUR_COLUMNS, 0, gx, gw, 1e-9,
                                        settings.first_resolution(1e-9), settings.P_SEARCH_MAX, True,
                                        ni._resources.COLUMN_NODES_MAX)
    np.testing.assert_array_equal(vals, whole[0])
    np.testing.assert_array_equal(err, whole[1])

    pts = ni.six_point(1.0, k, rho, z, zp, rtol=1e-8)
    assert len(recorded_batch) > 1
    alone = ni._accel.near_interface_six_batch(1.0, k, rho, z, zp, 1e-8, settings.LAM_MULT_DEFAULT, settings.DEFAULT_DEPTH, 0.5, gx, gw)
    np.testing.assert_array_equal(pts, alone)


def test_pieces_give_every_thread_a_column(smallest_pieces):
    # Columns of at most 32 members are never sliced; a piece of whole columns
    # holds at least one per thread, but the last.
    counts = np.array([5, 32, 0, 7, 20, 1, 9, 3])
    offsets = np.concatenate([[0], np.cumsum(counts)])
    z = np.linspace(0.0, 1.0, offsets[-1])
    zp = np.full(z.size, -0.1)
    rho = np.linspace(0.0, 3.0, counts.size)
    for team in (1, 2, 3):
        pieces = list(grouping.column_pieces(1.0, 1.5, rho, offsets, z, zp, 20.0, min_columns=team))
        assert all(extra.size == 0 for *_, extra in pieces)
        assert [c for cols, _, _ in pieces for c in cols] == [0, 1, 3, 4, 5, 6, 7]
        assert all(len(cols) >= team for cols, _, _ in pieces[:-1])
        assert np.array_equal(np.concatenate([m for _, m, _ in pieces]), np.arange(z.size))


def test_fallback_budget_and_memory_stay_bounded(monkeypatch):
    # An rtol no rule can meet refines every segment; the fallback holds a
    # bounded number of segments per level and stops at the work budget.
    import tracemalloc

    monkeypatch.setattr(quenloc._np_contour, "MAX_POINT_EVALS", 200_000)
    gx, gw = quenloc.gauss_legendre(8)
    tracemalloc.start()
    try:
        with pytest.raises(RuntimeError, match="^adaptive integration used up its budget"):
            npd.six_point_numpy(1.0, 1.5, np.array([1.0, 2.0]), np.array([0.5, 0.1]), np.array([-0.1, -0.2]), 1e-300,
                                20.0, 64, 0.5, gx, gw)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 400e6


def test_fallback_depth_limit_matches_native():
    gx, gw = quenloc.gauss_legendre(8)
    with pytest.raises(ValueError, match=r"^depth must be at most 64 \(bisection levels, 0 \.\. 64\)$"):
        npd.six_point_numpy(1.0, 1.5, np.array([1.0]), np.array([0.5]), np.array([-0.1]), 1e-8, 20.0, 65, 0.5, gx, gw)
