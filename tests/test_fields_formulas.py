"""The kernel table and the assembly of G and curl G (quenloc._fields) against
independent truth.

The ten integrals are computed here by a slow composite Gauss-Legendre
quadrature of the package's kernels along a path of this file's own (a half
ellipse over the branch points and the surface-plasmon pole, then the real
axis, or vertical rays with the Bessel functions split into Hankel halves),
assembled by the package, and compared with the plane-wave reference of
tests/field_reference.py (which knows nothing of the kernels), with the
homogeneous closed forms for equal media, and with reciprocity."""

import math

import numpy as np
import pytest
from field_reference import as_complex, curl_green_homogeneous, green_homogeneous
from mpmath import mp
from scipy import special

import quenloc
from quenloc._field_kernels import INTEGRALS, N_INTEGRALS, kernels
from quenloc._fields import assemble_curl_green, assemble_green
from quenloc._kernels import six_kernel as six_kernel

K0 = 1.0
TOL = 1e-10

MEDIA = {  # (eps_p, eps_m)
    "equal": (2.25, 2.25),
    "glass": (1.0, 2.25),
    "high_index": (1.0, 36 - 1.2j),  # k_m = 6 - 0.1i
    "metal": (1.0, -10 - 1j),  # surface-plasmon pole 0.006 below the real axis
    "nearly_equal": (1.0, (1.0001 - 1e-6j) ** 2),
}

POINTS = {  # observer r, source r'
    "axis": ((0.0, 0.0, 0.3), (0.0, 0.0, -0.2)),
    "observer_on_interface": ((0.6, 0.8, 0.0), (0.0, 0.0, -0.4)),
    "source_on_interface": ((1.5, 0.5, 0.4), (0.2, 0.1, 0.0)),
    "both_on_interface": ((3.0, 4.0, 0.0), (0.0, 0.0, 0.0)),
}


# ---------------------------------------------------------------------------
# Slow quadrature of the ten integrals.

_GX, _GW = np.polynomial.legendre.leggauss(32)
_ORDERS = np.array([1 if i.bessel in ("J1", "J1/x") else 0 for i in INTEGRALS])
_OVER_X = np.array([i.bessel == "J1/x" for i in INTEGRALS])


def bessel_factors(x, kind):
    """Each integral's Bessel factor at x, shape (n, 10): J_n(x) (kind 0) or the
    Hankel half H_n^(kind)(x) / 2, divided by x for the J1/x integrals."""
    x = x[:, None]
    if kind == 0:
        b = special.jv(_ORDERS, x)
        with np.errstate(invalid="ignore", divide="ignore"):
            b = np.where(_OVER_X, b / x, b)
        at_zero = x[:, 0] == 0
        b[at_zero] = np.where(_OVER_X, 0.5, np.where(_ORDERS == 0, 1.0, 0.0))
        return b
    h = (special.hankel1 if kind == 1 else special.hankel2)(_ORDERS, x) / 2
    return np.where(_OVER_X, h / x, h)


def spectral_integrals(k_p, k_m, rho, z, zp, refine=1):
    """The ten integrals of quenloc._field_kernels.INTEGRALS at one point."""
    s = z - zp
    marks = [k_p, k_m.real]
    if k_p**2 + k_m**2 != 0:
        marks.append(abs(np.sqrt(k_p**2 * k_m**2 / (k_p**2 + k_m**2) + 0j).real))
    a = 1.3 * max(marks)
    gap = a - max(marks)
    # Arch height: |J(lam rho)| grows like exp(rho Im lam); e^2 keeps double precision.
    h = 0.4 * a if rho == 0 else min(0.4 * a, 2.0 / rho)
    osc = 4.0 / rho / refine if rho > 0 else math.inf
    dec = 4.0 / s / refine if s > 0 else math.inf

    def grow(start, stop, cap):
        edges = [start]
        while edges[-1] < stop:
            edges.append(min(stop, edges[-1] + min(0.5 * (gap + edges[-1] - start), cap)))
        return np.array(edges)

    n_head = math.ceil(2.0 * a / min(0.4 * h / refine, osc))
    pieces = [
        (
            lambda t: a * (1 - np.cos(t)) / 2 + 1j * h * np.sin(t),
            lambda t: a * np.sin(t) / 2 + 1j * h * np.cos(t),
            np.linspace(0.0, np.pi, n_head + 1),
            0,
        )
    ]
    if rho == 0 or s >= rho / 4:
        stop = max(a, k_p, abs(k_m)) + 45.0 / s
        pieces.append((lambda t: t + 0j, lambda t: np.ones_like(t) + 0j, grow(a, stop, min(osc, dec)), 0))
    else:
        edges = grow(0.0, 45.0 / rho, min(osc, dec))
        for kind, sign in ((1, 1.0), (2, -1.0)):
            pieces.append((lambda t, g=sign: a + g * 1j * t, lambda t, g=sign: g * 1j * np.ones_like(t), edges, kind))

    out = np.zeros(N_INTEGRALS, dtype=complex)
    for path, dpath, edges, kind in pieces:
        half, mid = np.diff(edges) / 2, (edges[1:] + edges[:-1]) / 2
        t = (mid[:, None] + half[:, None] * _GX).ravel()
        w = (half[:, None] * _GW).ravel() * dpath(t)
        lam = path(t)
        out += np.sum(kernels(lam, z, zp, k_p, k_m) * bessel_factors(lam * rho, kind) * w[:, None], axis=0)
    return out


def wavenumbers(medium):
    eps_p, eps_m = MEDIA[medium]
    return K0 * math.sqrt(eps_p), quenloc.k_medium(K0, eps_m)


def offsets(r, r_source):
    x, y = r[0] - r_source[0], r[1] - r_source[1]
    return x, y, math.hypot(x, y)


def integrals_at(medium, points):
    """F (n, 10) and the horizontal offsets of a list of (r, r') pairs."""
    k_p, k_m = wavenumbers(medium)
    F, xs, ys, rhos = [], [], [], []
    for r, rs in points:
        x, y, rho = offsets(r, rs)
        F.append(spectral_integrals(k_p, k_m, rho, r[2], rs[2]))
        xs.append(x)
        ys.append(y)
        rhos.append(rho)
    return np.array(F), np.array(xs), np.array(ys), np.array(rhos)


def truth(field_truth, medium, r, rs):
    eps_p, eps_m = MEDIA[medium]
    if medium == "equal":
        k = math.sqrt(eps_p)
        G, C = green_homogeneous(k, r, rs), curl_green_homogeneous(k, r, rs)
    else:
        # 20 digits are plenty for a 1e-10 comparison and halve the cost.
        G, C = field_truth(K0, eps_p, eps_m, r, rs, dps=20, n_gauss=14)
    return tuple(np.array(as_complex(m)) for m in (G, C))


def rel(a, b):
    return np.abs(a - b).max() / np.abs(b).max()


# ---------------------------------------------------------------------------
# Assembly against the plane-wave reference.


@pytest.mark.parametrize("medium", list(MEDIA))
def test_assembled_fields_match_plane_wave_reference(field_truth, medium):
    """All points of one medium are assembled in one vectorised call."""
    points = list(POINTS.values())
    F, x, y, rho = integrals_at(medium, points)
    k_p, _ = wavenumbers(medium)
    G = assemble_green(F, x, y, rho)
    C = assemble_curl_green(F, x, y, rho, k_p)
    assert G.shape == C.shape == (len(points), 3, 3)
    bad = []
    for n, (name, (r, rs)) in enumerate(POINTS.items()):
        G_ref, C_ref = truth(field_truth, medium, r, rs)
        eg, ec = rel(G[n], G_ref), rel(C[n], C_ref)
        if not (eg < TOL and ec < TOL):
            bad.append(f"{name}: G {eg:.1e}, curl G {ec:.1e}")
    assert not bad, "; ".join(bad)


@pytest.mark.parametrize("method", ["batch", "columns"])
def test_six_integrals_supply_U_and_V_PM(field_truth, method):
    """The first two integrals are the package's own U and V_PM."""
    points = list(POINTS.values())
    F, x, y, rho = integrals_at("metal", points)
    k_p, k_m = wavenumbers("metal")
    z = np.array([r[2] for r, _ in points])
    zp = np.array([rs[2] for _, rs in points])
    six = quenloc.six_integrals(k_p, k_m, rho, z, zp, method=method)
    F[:, 0] = six[:, quenloc.U]
    F[:, 1] = six[:, quenloc.V_PM]
    G = assemble_green(F, x, y, rho)
    for n, (r, rs) in enumerate(points):
        G_ref, _ = truth(field_truth, "metal", r, rs)
        assert rel(G[n], G_ref) < 1e-9


def test_reciprocity_between_lossless_media():
    """G(r, r') for the source below equals M G'(M r', M r)^T M, where G' has the
    media swapped (and so again the source below) and M = diag(1, 1, -1)."""
    eps_low, eps_up = 2.25, 1.0
    M = np.diag([1.0, 1.0, -1.0])
    pairs = [
        ((0.0, 0.0, 0.7), (0.0, 0.0, -0.3)),
        ((1.1, -0.4, 0.0), (0.2, 0.3, -0.6)),
        ((2.0, 1.5, 0.5), (-0.5, 0.5, 0.0)),
    ]
    for r, rs in pairs:
        x, y, rho = offsets(r, rs)
        F = spectral_integrals(math.sqrt(eps_up), math.sqrt(eps_low) + 0j, rho, r[2], rs[2])
        G = assemble_green(F, x, y, rho)
        # Swapped media: the old observer, mirrored, is the new source.
        src, obs = M @ np.array(r), M @ np.array(rs)
        F2 = spectral_integrals(math.sqrt(eps_low), math.sqrt(eps_up) + 0j, rho, obs[2], src[2])
        G2 = assemble_green(F2, obs[0] - src[0], obs[1] - src[1], rho)
        assert rel(G, M @ G2.T @ M) < 1e-11, (r, rs)


# ---------------------------------------------------------------------------
# The kernel table.

LAMS = np.array([0.3 + 0.2j, 1.2 + 0.05j, 3.0, 7.5 - 2.0j, 40.0 + 10.0j])


@pytest.mark.parametrize("medium", ["glass", "high_index", "metal", "nearly_equal"])
def test_kernel_identities(medium):
    """U and V_PM are the existing six's kernels; lam^2 K_V = K_U - K_VPM, so that
    the J0 integral of V_LLX's kernel needs no integral of its own."""
    k_p, k_m = wavenumbers(medium)
    z, zp = 0.2, -0.1
    K = kernels(LAMS, z, zp, k_p, k_m)
    six = six_kernel(LAMS, np.full(LAMS.shape, z), np.full(LAMS.shape, zp), complex(k_p), k_m)
    assert np.allclose(K[:, 0], six[:, quenloc.U], rtol=1e-14, atol=0)
    assert np.allclose(K[:, 1], six[:, quenloc.V_PM], rtol=1e-14, atol=0)
    assert np.allclose(K[:, 2], K[:, 0] - K[:, 1], rtol=1e-12, atol=0)


def test_w_kernels_keep_their_digits_for_nearly_equal_media():
    """K_W from (k_m^2 - k_p^2) / (g_p + g_m) K_V, against 40-digit g_p - g_m."""
    k_p, k_m = wavenumbers("nearly_equal")
    lam = np.array([0.5 + 0.3j, 2.0, 30.0, 400.0])
    K = kernels(lam, 0.0, 0.0, k_p, k_m)
    with mp.workdps(40):
        kp, km = mp.mpf(k_p), mp.mpc(k_m)
        for n, l in enumerate(lam):
            lm = mp.mpc(l)
            g_p, g_m = mp.sqrt(lm**2 - kp**2), mp.sqrt(lm**2 - km**2)
            k_v = 2 * lm / (kp**2 * g_m + km**2 * g_p)
            exact = complex(lm**2 * (g_p - g_m) * k_v)
            assert abs(K[n, 6] - exact) < 1e-14 * abs(exact)
            assert K[n, 7] == K[n, 6]


@pytest.mark.parametrize("index", range(N_INTEGRALS), ids=[i.name for i in INTEGRALS])
def test_kernel_growth_is_as_tabled(index):
    """|kernel / E| ~ lam^growth on the real axis (z = zp = 0, so E = 1)."""
    k_p, k_m = wavenumbers("metal")
    K = kernels(np.array([1e4, 1e5]), 0.0, 0.0, k_p, k_m)[:, index]
    slope = math.log10(abs(K[1]) / abs(K[0]))
    assert abs(slope - INTEGRALS[index].growth) < 0.01


# ---------------------------------------------------------------------------
# Arguments.


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: assemble_green(np.zeros((2, 4)), [1.0, 0.0], [0.0, 1.0], [1.0, 1.0]), "at least 5"),
        (lambda: assemble_curl_green(np.zeros((2, 5)), [1.0, 0.0], [0.0, 1.0], [1.0, 1.0], 1.0), "at least 10"),
        (lambda: assemble_green(np.zeros((2, 5)), [1.0, 0.0], [0.0, 1.0], [1.0, 2.0]), "rho must be hypot"),
        (lambda: assemble_green(np.zeros((3, 5)), [1.0, 0.0], [0.0, 1.0], [1.0, 1.0]), "do not broadcast"),
        (lambda: assemble_green(np.zeros((1, 5)), [0.0], [0.0], [-1.0]), "rho must be finite and >= 0"),
    ],
    ids=["green_columns", "curl_columns", "rho_mismatch", "shapes", "negative_rho"],
)
def test_assembly_rejects_bad_arguments(call, message):
    with pytest.raises(ValueError, match=message):
        call()
