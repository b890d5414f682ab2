"""The complex Bessel pair J0, J1(x)/x, the branch cut of the vertical
wavenumbers, the six-component spectral kernel and the Hankel functions, each
against an independent reference (SciPy, mpmath, identities)."""

import cmath
import math

import mpmath as mp
import numpy as np
import pytest
import scipy.special as sp

EPS = np.finfo(float).eps

# Method regions of the Bessel pair, by modulus of the argument.
REGIONS = {
    "series": (0.0, 8.0),
    "miller": (8.0, 25.0),
    "asymptotic": (25.0, np.inf),
}


def bessel_reference(x):
    x = np.asarray(x, dtype=complex)
    return sp.jv(0, x), sp.jv(1, x) / x


def bessel_scales(x, r0, r1):
    """Error scales: the reference's modulus, but near the zeros of J0 and J1
    no less than the size of the oscillating envelope e^|Im x| / sqrt|x|
    (for J1(x)/x one more factor 1/|x|).  Below |x| = 1 neither function has
    a zero and the envelope is taken at |x| = 1."""
    ax = np.maximum(np.abs(x), 1.0)
    env = np.exp(np.abs(x.imag)) / np.sqrt(ax)
    return np.maximum(np.abs(r0), env), np.maximum(np.abs(r1), env / ax)


def bessel_tolerance(region, x):
    """What each method can deliver, measured against SciPy:

    - series: the terms of the power series reach a few hundred in modulus
      near |x| = 8 before cancelling to J0, so a few 1e-14 is what remains;
    - Miller: the normalisation f(0) + 2 (f(2) + f(4) + ...) = 1 is a sum of
      terms of size ~ e^|Im x| that cancel down to 1, so its rounding error
      grows like eps e^|Im x| (about 1e-6 at |x| = 25 on the imaginary axis);
    - asymptotic: a few ulp.
    """
    if region == "series":
        return np.full(x.shape, 2e-13)
    if region == "miller":
        return 3e-14 + 0.5 * EPS * np.exp(np.abs(x.imag))
    return np.full(x.shape, 4e-15)


def sweep_points():
    """First quadrant up to modulus 200 (real axis and imaginary axis
    included), plus rings just inside and outside the method boundaries."""
    r = np.concatenate([np.linspace(0.01, 30.0, 700), np.linspace(30.0, 200.0, 400)])
    th = np.linspace(0.0, np.pi / 2, 31)
    grid = (r[None, :] * np.exp(1j * th[:, None])).ravel()
    ring_th = np.linspace(0.0, np.pi / 2, 61)
    rings = np.concatenate(
        [b * f * np.exp(1j * ring_th) for b in (8.0, 25.0) for f in (1 - 1e-12, 1 + 1e-12, 0.99, 1.01)]
    )
    x = np.concatenate([grid, rings])
    # exact zeros for the real axis and the imaginary axis
    x = np.where(np.abs(x.imag) < 1e-300, x.real + 0j, x)
    x = np.where(np.abs(x.real) < 1e-12 * np.abs(x), 1j * x.imag, x)
    return x


@pytest.fixture(scope="module")
def bessel_sweep(probe):
    x = sweep_points()
    j0, j1x = probe.bessel_j0_j1x(x)
    r0, r1 = bessel_reference(x)
    s0, s1 = bessel_scales(x, r0, r1)
    return x, np.abs(j0 - r0) / s0, np.abs(j1x - r1) / s1


@pytest.mark.parametrize("axis", ["real", "complex"])
@pytest.mark.parametrize("region", list(REGIONS))
def test_bessel_pair_against_scipy(bessel_sweep, region, axis):
    x, e0, e1 = bessel_sweep
    lo, hi = REGIONS[region]
    nx = x.real**2 + x.imag**2  # the squared modulus picks the method
    sel = (nx >= lo**2) & (nx < hi**2) & ((x.imag == 0) == (axis == "real"))
    assert sel.sum() > 100
    tol = bessel_tolerance(region, x[sel])
    for name, err in (("J0", e0[sel]), ("J1(x)/x", e1[sel])):
        worst = np.argmax(err / tol)
        assert err[worst] <= tol[worst], f"{name} at x = {x[sel][worst]!r}: error {err[worst]:.3e}"


def test_bessel_at_zero_and_tiny_arguments(probe):
    j0, j1x = probe.bessel_j0_j1x(np.array([0j, 1e-12 + 0j, 1e-12j]))
    assert np.all(j0 == 1.0) and np.all(j1x == 0.5)
    # |x|^2 just below and just above 1e-12: two-term Taylor form, then the series
    th = np.linspace(0.0, np.pi / 2, 7)
    x = np.concatenate([(1e-6 * (1 - 1e-9)) * np.exp(1j * th), (1e-6 * (1 + 1e-9)) * np.exp(1j * th)])
    j0, j1x = probe.bessel_j0_j1x(x)
    with mp.workdps(30):
        r0 = np.array([complex(mp.besselj(0, complex(v))) for v in x])
        r1 = np.array([complex(mp.besselj(1, complex(v)) / complex(v)) for v in x])
    np.testing.assert_allclose(j0, r0, rtol=2 * EPS, atol=0)
    np.testing.assert_allclose(j1x, r1, rtol=2 * EPS, atol=0)


def test_bessel_on_method_boundaries(probe):
    """|x| = 8 and |x| = 25 exactly, and one ulp to either side: the methods
    that meet there agree with each other and with SciPy."""
    exact = np.array([8, 8j, 25, 25j, 7 + 24j, 24 + 7j, 15 + 20j], dtype=complex)
    assert np.all(np.isin(np.abs(exact) ** 2, [64.0, 625.0]))
    j0, j1x = probe.bessel_j0_j1x(exact)
    r0, r1 = bessel_reference(exact)
    s0, s1 = bessel_scales(exact, r0, r1)
    assert np.all(np.abs(j0 - r0) / s0 < 2e-13)
    assert np.all(np.abs(j1x - r1) / s1 < 2e-13)
    for b in (8.0, 25.0):
        below, above = np.nextafter(b, 0.0), np.nextafter(b, 100.0)
        (jb, ja), (kb, ka) = probe.bessel_j0_j1x(np.array([below, above], dtype=complex))
        assert abs(jb - ja) < 1e-13 * abs(jb) + 1e-15
        assert abs(kb - ka) < 1e-13 * abs(kb) + 1e-15


def test_bessel_symmetry_and_real_path(probe):
    x = np.array([3.0, 0.7 + 2.0j, 12.0 - 5.0j, 40.0 + 3.0j, 1e-7 + 1e-7j, 9.0])
    j0p, j1p = probe.bessel_j0_j1x(x)
    j0n, j1n = probe.bessel_j0_j1x(-x)
    # J0 even and J1(x)/x even: exactly the same outputs for -x
    assert np.array_equal(j0p, j0n) and np.array_equal(j1p, j1n)
    # real negative arguments and a -0.0 imaginary part take the real path,
    # whose imaginary outputs are +0.0
    xr = np.array([-3.0 + 0j, complex(3.0, -0.0), complex(-3.0, -0.0), complex(30.0, -0.0), complex(-12.0, -0.0)])
    j0, j1x = probe.bessel_j0_j1x(xr)
    assert not np.any(np.signbit(j0.imag)) and not np.any(np.signbit(j1x.imag))
    assert np.all(j0.imag == 0.0) and np.all(j1x.imag == 0.0)
    ref0, ref1 = probe.bessel_j0_j1x(np.abs(xr.real).astype(complex))
    assert np.array_equal(j0, ref0) and np.array_equal(j1x, ref1)


def test_bessel_named_values(probe):
    (j0_2, j0_30i), (j1x_2, j1x_30i) = probe.bessel_j0_j1x(np.array([2.0, 30j]))
    # J1(x)/x, not J1(x)
    assert j1x_2 == pytest.approx(sp.jv(1, 2.0) / 2, rel=1e-14)
    assert j1x_2.real == pytest.approx(0.2883624, abs=1e-7)
    # on the imaginary axis J0(iy) = I0(y), J1(iy)/(iy) = I1(y)/y, unscaled
    assert j0_30i.real == pytest.approx(7.8167e11, rel=1e-4)
    assert abs(j0_30i - sp.iv(0, 30.0)) < 1e-14 * sp.iv(0, 30.0)
    assert abs(j1x_30i - sp.iv(1, 30.0) / 30.0) < 1e-14 * sp.iv(1, 30.0) / 30.0


def test_bessel_j0_alone_is_the_pairs_j0(probe):
    """bessel_j0 skips the J1 work but must give the very bits of the pair's
    J0 (the adaptive rule's nodes and decisions depend on them): dense
    random arguments in every method region, both signs of both parts, the
    real axis, the method boundaries and one ulp either side, tiny values."""
    rng = np.random.default_rng(20)
    r = np.concatenate(
        [rng.uniform(0.0, 8.0, 40000), rng.uniform(8.0, 25.0, 40000), 25.0 * np.exp(rng.uniform(0, 4, 40000))]
    )
    x = r * np.exp(1j * rng.uniform(-np.pi, np.pi, r.size))
    edges = np.array([1e-6, 8.0, 25.0])
    ring = np.concatenate([np.nextafter(edges, 0.0), edges, np.nextafter(edges, np.inf)])
    th = np.linspace(-np.pi, np.pi, 41)
    x = np.concatenate([x, r[:20000] + 0j, -r[:20000] + 0j, (ring[:, None] * np.exp(1j * th)).ravel(),
                        np.array([0j, complex(3.0, -0.0), complex(-30.0, -0.0), 1e-300 + 1e-300j]), sweep_points()])
    j0, _ = probe.bessel_j0_j1x(x)
    alone = probe.bessel_j0(x)
    same = j0.view(np.uint64) == alone.view(np.uint64)
    assert same.all(), x.repeat(2)[~same][:5]


# ---------------------------------------------------------------------------
# Complex square root and reciprocal


def library_special_values():
    """Arguments where the conventions matter: signed zeros on either part,
    the cut (negative real axis) from both sides, infinities, NaN, the
    smallest subnormals and the largest doubles."""
    inf, nan, tiny, huge = math.inf, math.nan, 5e-324, 1.7976931348623157e308
    parts = [0.0, -0.0, 1.0, -1.0, 4.0, -4.0, tiny, -tiny, 2.2250738585072014e-308, huge, -huge, 3e-160, 7e153, inf,
             -inf, nan]
    return np.array([complex(a, b) for a in parts for b in parts])


def same_value(a, b):
    """Equal, with the same sign (of zero, too), or both NaN."""
    return (np.isnan(a) & np.isnan(b)) | ((a == b) & (np.signbit(a) == np.signbit(b)))


def ulps(got, exact):
    return np.abs(got - exact) / np.spacing(np.abs(exact))


def wide_arguments(n, seed):
    rng = np.random.default_rng(seed)

    def part():
        return rng.choice([-1.0, 1.0], n) * 10.0 ** rng.uniform(-300, 300, n)

    return np.concatenate([part() + 1j * part(), rng.standard_normal(n) + 1j * rng.standard_normal(n),
                           rng.standard_normal(n) + 1e-9j * rng.standard_normal(n)])


@pytest.mark.parametrize("name", ["csqrt", "recip"])
def test_square_root_and_reciprocal_special_values_as_the_library(probe, name):
    """On zeros, infinities, NaN and extreme magnitudes ours returns what
    the C library returns (std::sqrt, complex 1 / z), signs of zero
    included: gamma_cut's branch depends on sqrt(-x - 0i) = -i sqrt(x)."""
    z = library_special_values()
    ours = getattr(probe, name)(z, False)
    lib = getattr(probe, name)(z, True)
    if name == "recip":
        # Finite nonzero arguments are rounded differently (conj(z) / |z|^2
        # against the library's scaled division), within 2 ulp below.
        finite = np.isfinite(z) & (z != 0)
        ours, lib, z = ours[~finite], lib[~finite], z[~finite]
    for part in ("real", "imag"):
        ok = same_value(getattr(ours, part), getattr(lib, part))
        assert ok.all(), [(complex(a), complex(b), complex(c)) for a, b, c in zip(z[~ok], ours[~ok], lib[~ok])][:4]
    # the cut: sqrt(-4 - 0i) = -2i, sqrt(-4 + 0i) = +2i
    assert np.array_equal(probe.csqrt(np.array([complex(-4.0, -0.0), complex(-4.0, 0.0)]), False), [-2j, 2j])


@pytest.mark.parametrize("name,exact", [("csqrt", mp.sqrt), ("recip", lambda v: 1 / v)])
def test_square_root_and_reciprocal_within_two_ulp(probe, name, exact):
    """Against 60-digit values, over magnitudes from 1e-300 to 1e300 (where
    the sum of squares must be rescaled) and for parts of very different
    size: at most 2 ulp per part, as the library itself."""
    z = wide_arguments(3000, seed=21)
    ours = getattr(probe, name)(z, False)
    with mp.workdps(60):
        ref = np.array([complex(exact(mp.mpc(complex(v)))) for v in z])
    for part in ("real", "imag"):
        r = getattr(ref, part)
        keep = np.abs(r) > 1e-300  # parts that are not subnormal
        err = ulps(getattr(ours, part)[keep], r[keep])
        assert err.max() <= 2.0, z[keep][np.argmax(err)]


def test_exponential_is_the_library_s(probe):
    """The kernel's exponential skips cexp's call but not its arithmetic: the
    same bits as the library's, from deep decay to growth, for phases from
    0 (both signs) to 1e6 and for arguments beyond the shortcut's range."""
    rng = np.random.default_rng(22)
    x = np.concatenate([rng.uniform(-745.0, 710.0, 20000), [0.0, -0.0, 700.0, -700.0, 700.5, -744.0, 709.9]])
    y = np.concatenate([rng.uniform(-1, 1, x.size - 7) * 10.0 ** rng.uniform(-320, 6, x.size - 7), np.zeros(7)])
    negative_zero = np.array([complex(v, -0.0) for v in x[-7:]])
    z = np.concatenate([x + 1j * y, negative_zero, [complex(1.0, math.inf), complex(math.nan, 1.0)]])
    ours, lib = probe.cexp(z, False), probe.cexp(z, True)
    for part in ("real", "imag"):
        ok = same_value(getattr(ours, part), getattr(lib, part))
        assert ok.all(), z[~ok][:4]


def test_square_root_on_the_branch_factors(probe):
    """The branch cut of the vertical wavenumber with the inline root: the
    sign flip across Re lam = k below the real axis, none above, and exact
    values where the root is real or imaginary."""
    assert probe.gamma_cut(complex(1.0, 0.0), 1.0) == 0
    assert probe.gamma_cut(complex(5.0, 0.0), 4.0) == 3.0
    assert probe.gamma_cut(complex(0.0, 0.0), 2.0) == 2j
    for k in (1.0, 2.5):
        below = [probe.gamma_cut(complex(k + d, -0.5), k) for d in (-1e-12, 1e-12)]
        assert abs(below[0] + below[1]) < 1e-6 * abs(below[0])


# ---------------------------------------------------------------------------
# Branch cut of the vertical wavenumber


def test_gamma_cut_named_values(probe):
    assert probe.gamma_cut(0.5, 1.0) == pytest.approx(1j * math.sqrt(0.75), rel=1e-15)
    assert probe.gamma_cut(2.0, 1.0) == pytest.approx(math.sqrt(3.0), rel=1e-15)
    assert probe.gamma_cut(1.0, 1.0) == 0
    for k in (1.0, 3.0, 1.5 - 0.01j, 3 - 0.4j, cmath.sqrt(-10 - 1j)):
        assert probe.gamma_cut(0.0, k) == pytest.approx(1j * k, rel=1e-15)


WAVENUMBERS = [1.0, 2.5, 1.5 - 0.01j, 3.0 - 0.4j, cmath.sqrt(-10 - 1j), 0.3 - 5.0j]


@pytest.mark.parametrize("k", WAVENUMBERS)
def test_gamma_cut_square_and_real_axis(probe, k):
    rng = np.random.default_rng(7)
    lams = list(rng.uniform(-6, 6, 40) + 1j * rng.uniform(-6, 6, 40)) + list(np.linspace(0.0, 10.0, 201))
    for lam in lams:
        g = probe.gamma_cut(lam, k)
        assert abs(g * g - (lam * lam - k * k)) <= 1e-14 * (abs(lam) ** 2 + abs(k) ** 2)
    # no cut meets the positive real axis: Re gamma >= 0 there for Im k <= 0
    for lam in np.linspace(0.0, 10.0, 2001):
        assert probe.gamma_cut(lam, k).real >= 0.0


@pytest.mark.parametrize("k", [1.0, 2.5])
@pytest.mark.parametrize("depth_below", [1e-3, 0.5, 3.0])
def test_gamma_cut_branch_line_below_k(probe, k, depth_below):
    """The cut falls vertically from k: crossing Re lam = k below the real
    axis flips the sign, crossing it above the real axis does not."""
    d = 1e-12
    left, right = probe.gamma_cut(k - d - 1j * depth_below, k), probe.gamma_cut(k + d - 1j * depth_below, k)
    assert abs(left + right) < 1e-6 * abs(left)
    assert abs(left - right) > abs(left)
    up_left, up_right = probe.gamma_cut(k - d + 1j * depth_below, k), probe.gamma_cut(k + d + 1j * depth_below, k)
    assert abs(up_left - up_right) < 1e-6 * abs(up_left)


# ---------------------------------------------------------------------------
# Six-component kernel, against mpmath

def vertical_wavenumber(lam, k):
    """sqrt(lam^2 - k^2) on the sheet with Re >= 0, the limit from above the
    real axis where the root is imaginary.  It is the wavenumber of the
    kernel wherever the path goes: the closed first quadrant, and the region
    Re(lam^2 - k^2) > 0 to the right (where the rays run)."""
    lam, k = mp.mpc(lam), mp.mpc(k)
    assert (lam.real >= 0 and lam.imag >= 0) or (lam.real > 0 and (lam * lam - k * k).real > 0)
    return mp.sqrt(lam * lam - k * k)


def kernel_reference(lam, z, zp, k_p, k_m, kp2=None, km2=None):
    with mp.workdps(40):
        kp2 = mp.mpc(k_p) ** 2 if kp2 is None else mp.mpc(kp2)
        km2 = mp.mpc(k_m) ** 2 if km2 is None else mp.mpc(km2)
        g_p, g_m = vertical_wavenumber(lam, k_p), vertical_wavenumber(lam, k_m)
        e = 2 * mp.mpc(lam) * mp.exp(g_m * zp - g_p * z)
        u = e / (g_p + g_m)
        v = e / (kp2 * g_m + km2 * g_p)
        w = v * (g_p - g_m)
        return np.array([complex(c) for c in (u, v, w, -g_p * w, -g_p * g_m * v, g_m * w)])


def kernel_error_scale(lam, k_p, k_m, ref):
    """Per component: its modulus, floored at 1e-3 of the row's largest."""
    return np.maximum(np.abs(ref), 1e-3 * np.abs(ref).max())


MEDIA = [
    (1.0, 1.5 - 0.01j),
    (1.0, 3.0 - 0.4j),
    (1.0, cmath.sqrt(-10 - 1j)),  # metal: |Im k_m| >> Re k_m
    (2.0, 1.2 - 0.3j),
]
KERNEL_LAMS = [
    0.3,
    1.0 + 0.0j,
    1.7,
    0.6 + 0.4j,
    1.25 + 0.05j,
    4.0 + 2.0j,
    12.0 + 0.0j,
    20.0 + 7.0j,  # on an upper ray from 13
    13.0 + 3.0 * cmath.exp(-0.25j * math.pi),  # on a lower ray from 13
]


@pytest.mark.parametrize("k_p,k_m", MEDIA)
def test_core_six_against_mpmath(probe, k_p, k_m):
    z, zp = 0.2, -0.15
    for lam in KERNEL_LAMS:
        got = np.array(probe.core_six(lam, z, zp, k_p, k_m))
        ref = kernel_reference(lam, z, zp, k_p, k_m)
        assert np.all(np.abs(got - ref) <= 1e-14 * kernel_error_scale(lam, k_p, k_m, ref)), (lam, got, ref)


def kernel_sites():
    """(name, k_m, value of the six components at lam, z = zp = 0) for every
    implementation of the kernel: the native CoreSix and column factors, and
    the NumPy fallback's kernel and column factors.  With z = zp = 0 the
    exponential is 1, so the column factors (weight 1) are the kernel."""
    from quenloc import _kernels
    from quenloc import _np_column as npc

    def native_factors(probe, lam, k_p, k_m):
        fr, fi = (np.asarray(a) for a in probe.column_factors([lam], [1.0], k_p, k_m)[4:])
        return fr + 1j * fi

    return {
        "CoreSix": lambda probe, lam, k_p, k_m: np.array(probe.core_six(lam, 0.0, 0.0, k_p, k_m)),
        "column_factors": native_factors,
        "numpy six_kernel": lambda probe, lam, k_p, k_m: _kernels.six_kernel(
            np.array([lam], dtype=complex), np.zeros(1), np.zeros(1), complex(k_p), complex(k_m)
        )[0],
        "numpy column_factors": lambda probe, lam, k_p, k_m: npc.column_factors(
            np.array([lam], dtype=complex), np.ones(1, dtype=complex), complex(k_p), complex(k_m)
        )[2][:, 0],
    }


FAR_MEDIA = {"metal": cmath.sqrt(-10 - 1j), "nearly equal": 1.0001 - 1e-5j, "glass": 1.5}


@pytest.mark.parametrize("site", list(kernel_sites()))
@pytest.mark.parametrize("medium", list(FAR_MEDIA))
def test_kernel_difference_components_far_out(probe, site, medium):
    """W, W_P and W_M carry g_p - g_m, which far out is a small difference of
    two large, nearly equal roots (relative size (k_m^2 - k_p^2) / (2 lam^2)):
    every implementation keeps all digits of it, on the real axis and on both
    rays, against the 34-digit kernel of the reference."""
    import reference

    evaluate = kernel_sites()[site]
    k_p, k_m = 1.0, FAR_MEDIA[medium]
    for big in (30.0, 300.0, 3000.0):
        for lam in (big, big + 0.3 * big * cmath.exp(0.25j * math.pi), big + 0.3 * big * cmath.exp(-0.25j * math.pi)):
            got = evaluate(probe, lam, k_p, k_m)
            with mp.workdps(reference.DPS):
                lm, kp, km = mp.mpc(lam), mp.mpc(k_p), mp.mpc(k_m)
                ref = np.array([complex(c) for c in reference._kernel(lm, kp, km, kp * kp, km * km, 0, 0)])
            err = np.abs(got - ref) / np.abs(ref)
            assert np.all(err <= 2e-15), (lam, err)


@pytest.mark.parametrize("site", list(kernel_sites()))
def test_kernel_difference_components_vanish_for_equal_media(probe, site):
    evaluate = kernel_sites()[site]
    for k in (1.0, 2.5):
        for lam in (0.3, 0.6 + 0.4j, 7.0, 300.0, 40.0 + 10.0 * cmath.exp(-0.25j * math.pi)):
            got = evaluate(probe, lam, k, complex(k))
            assert np.all(got[[2, 3, 5]] == 0), (k, lam, got)
            assert np.all(np.isfinite(got)) and np.all(got[[0, 1, 4]] != 0)


def test_core_six_special_points(probe):
    k_p, k_m, z, zp = 1.0, 1.5 - 0.01j, 0.2, -0.15
    assert all(c == 0 for c in probe.core_six(0.0, z, zp, k_p, k_m))
    # at the upper branch point g_p = 0: components 3 and 4 vanish
    at_kp = probe.core_six(1.0, z, zp, k_p, k_m)
    assert at_kp[3] == 0 and at_kp[4] == 0
    ref = kernel_reference(1.0, z, zp, k_p, k_m)
    assert np.all(np.abs(np.array(at_kp) - ref) <= 1e-14 * kernel_error_scale(1.0, k_p, k_m, ref))
    # far along the real axis the vertical decay underflows: exact zeros, no NaN
    for lam in (1e4, 1e6, 1e12, 1e100):
        out = np.array(probe.core_six(lam, z, zp, k_p, k_m))
        assert np.all(out == 0), (lam, out)


def test_core_six_reads_stored_squares(probe):
    k_p, k_m, z, zp, lam = 1.0, 1.5 - 0.01j, 0.2, -0.15, 0.6 + 0.4j
    base = np.array(probe.core_six(lam, z, zp, k_p, k_m))
    for kw in (dict(kp2=1.3 + 0.1j), dict(km2=2.0 - 0.5j)):
        changed = np.array(probe.core_six(lam, z, zp, k_p, k_m, **kw))
        assert changed[0] == base[0]
        assert np.all(changed[1:] != base[1:])
        ref = kernel_reference(lam, z, zp, k_p, k_m, **kw)
        assert np.all(np.abs(changed - ref) <= 1e-14 * kernel_error_scale(lam, k_p, k_m, ref))


@pytest.mark.parametrize("lam", [0.4, 1.2 + 0.3j, 7.0, 30.0 + 0.0j, 2.0 + 0.5j])
@pytest.mark.parametrize("rho", [0.35, 2.0])
def test_j0_core_is_kernel_times_bessel(probe, lam, rho):
    k_p, k_m, z, zp = 1.0, 3.0 - 0.4j, 0.05, -0.02
    kernel = np.array(probe.core_six(lam, z, zp, k_p, k_m))
    got = np.array(probe.j0_core(lam, rho, z, zp, k_p, k_m))
    np.testing.assert_allclose(got, kernel * sp.jv(0, lam * rho), rtol=1e-12, atol=0)
    # rho = 0: J0(0) = 1, the kernel unchanged
    assert np.array_equal(np.array(probe.j0_core(lam, 0.0, z, zp, k_p, k_m)), kernel)


# ---------------------------------------------------------------------------
# Hankel functions of order 0 (xsf)


def hankel_points():
    r = np.array([1e-3, 0.3, 1.0, 4.5, 9.0, 17.0, 40.0, 150.0])
    th = np.linspace(-np.pi + 0.1, np.pi - 0.1, 13)
    return (r[None, :] * np.exp(1j * th[:, None])).ravel()


def test_hankel_against_scipy(probe):
    for z in hankel_points():
        # both kinds grow like e^|Im z| in one half plane: relative comparison
        for ours, ref in ((probe.hankel1(z), sp.hankel1(0, z)), (probe.hankel2(z), sp.hankel2(0, z))):
            assert abs(ours - ref) <= 1e-13 * abs(ref), (z, ours, ref)


@pytest.mark.parametrize("z", [0.3 + 0.2j, 5.0 - 3.0j, -2.0 + 7.0j, -9.0 - 1.0j, 30.0 + 30.0j, 12.0 - 12.0j])
def test_hankel_against_mpmath(probe, z):
    # SciPy's Hankel functions share their implementation with xsf; mpmath is independent
    with mp.workdps(30):
        refs = complex(mp.hankel1(0, z)), complex(mp.hankel2(0, z))
    for ours, ref in zip((probe.hankel1(z), probe.hankel2(z)), refs):
        assert abs(ours - ref) <= 1e-13 * abs(ref), (z, ours, ref)


# ---------------------------------------------------------------------------
# Hankel functions of order 0 by their large-argument expansion (the rays)


def ray_arguments(radii):
    """lam rho on the two rays at +-45 degrees and beside them, out to the
    imaginary axis where the decaying half is tiny."""
    th = np.array([0.0, 0.1, math.pi / 8, math.pi / 4 - 0.01, math.pi / 4, math.pi / 4 + 0.01, math.pi / 3,
                   math.pi / 2])
    th = np.concatenate([th, -th[1:]])
    return (np.asarray(radii, dtype=float)[:, None] * np.exp(1j * th[None, :])).ravel()


@pytest.mark.parametrize("kind", [1, 2])
def test_hankel_expansion_against_mpmath(probe, kind):
    """From |z| = QL_HANKEL_BIG on, the expansion is good to 1e-15 relative
    in the right half plane, for the growing and the decaying kind alike."""
    big = probe.QL_HANKEL_BIG
    z = ray_arguments([big, big * (1 + 1e-12), 21.0, 25.0, 40.0, 100.0])
    ours = probe.hankel0(kind, z, True)
    f = mp.hankel1 if kind == 1 else mp.hankel2
    with mp.workdps(30):
        ref = np.array([complex(f(0, complex(v))) for v in z])
    err = np.abs(ours - ref) / np.abs(ref)
    assert err.max() <= 1e-15, z[np.argmax(err)]


@pytest.mark.parametrize("kind", [1, 2])
def test_hankel_expansion_far_out(probe, kind):
    """Up to |z| = 1e12, where e^{+-iz} must come from z as given (no digits
    lost to z - pi/4), against the reference's 34-digit expansion."""
    import reference

    z = ray_arguments([100.0, 1e3, 3.7e4, 1e6, 2.5e9, 1e12])
    ours = probe.hankel0(kind, z, True)
    with mp.workdps(reference.DPS):
        ref = np.array([complex(reference._hankel(mp.mpc(complex(v)), kind)) for v in z])
    # e^{+-Im z} far from the real axis under- or overflows
    keep = (np.abs(ref) > 1e-290) & (np.abs(ref) < 1e290)
    err = np.abs(ours[keep] - ref[keep]) / np.abs(ref[keep])
    assert err.max() <= 1e-15, z[keep][np.argmax(err)]


@pytest.mark.parametrize("kind", [1, 2])
def test_hankel_on_the_rays_against_scipy(probe, kind):
    """What the rays use: the expansion from QL_HANKEL_BIG on (in the right
    half plane), xsf below it and to the left, so below the threshold the
    value is xsf's own; both agree with SciPy within SciPy's own error."""
    big = probe.QL_HANKEL_BIG
    z = ray_arguments([0.3, 5.0, 15.0, np.nextafter(big, 0.0), big, 20.5, 40.0, 600.0])
    z = np.concatenate([z, -z[np.abs(z) > 1]])  # the left half plane: always xsf
    used = probe.hankel0(kind, z, False)
    ref = (sp.hankel1 if kind == 1 else sp.hankel2)(0, z)
    err = np.abs(used - ref) / np.abs(ref)
    assert err.max() <= 3e-15, z[np.argmax(err)]
    xsf_side = (z.real**2 + z.imag**2 < big**2) | (z.real < 0)
    xsf = np.array([(probe.hankel1 if kind == 1 else probe.hankel2)(v) for v in z[xsf_side]])
    assert np.array_equal(used[xsf_side], xsf)
    assert np.array_equal(used[~xsf_side], probe.hankel0(kind, z[~xsf_side], True))


def test_order_one_expansion_deep_in_the_lower_half_plane(probe):
    """H1 of the second kind from its expansion: 1e-15 relative from |z| = QL_HANKEL_BIG on (mpmath
    up to |z| = 40, where it is quick, SciPy's exponentially scaled H1 beyond), and finite down to
    where e^{Im z} underflows (xsf's order 1 overflows near Im z = -700 first)."""
    big = probe.QL_HANKEL_BIG
    near = ray_arguments([big, 21.0, 40.0])
    near = near[near.imag <= 0]
    with mp.workdps(30):
        ref = np.array([complex(mp.hankel2(1, mp.mpc(complex(v)))) for v in near])
    far = np.concatenate([ray_arguments([1e3, 1e5, 1e8]), [720 - 690j, 1e5 - 650j, 3e7 - 700j]])
    far = far[far.imag <= 0]
    z = np.concatenate([near, far])
    ref = np.concatenate([ref, sp.hankel2e(1, far) * np.exp(-1j * far)])
    ours = probe.hankel1_2_large(z)
    keep = np.abs(ref) > 1e-290  # e^{Im z} far below the real axis underflows
    err = np.abs(ours[keep] - ref[keep]) / np.abs(ref[keep])
    assert np.isfinite(ours).all() and err.max() <= 2e-15, z[keep][np.argmax(err)]
    # the far path's three factors there: finite, and H1 / x as its quotient
    for x in (720 - 690j, 1e5 - 650j):
        h0, h1, h1x = probe.hankel2_factors_far(x)
        assert np.isfinite([h0, h1, h1x]).all() and h1x == h1 / x
