"""quenloc.green_tensor and quenloc.dipole_field, by both methods and both
backends, against independent truth: the homogeneous closed forms when the
two media are equal, the plane-wave reference of tests/field_reference.py,
reciprocity between two lossless media, and the stationary-phase far field;
quenloc.field_quantity against values worked by hand."""

import cmath
import math
import re

import numpy as np
import pytest
from field_reference import as_complex, curl_green_homogeneous, green_homogeneous
from test_fields_formulas import MEDIA, POINTS, rel, truth

import quenloc

RTOL = 1e-10
# G and curl G are sums of the integrals times directions: their error over
# their largest entry stays within this multiple of the integrals' rtol.
SLACK = 10.0

METHODS = [(m, b) for m in ("batch", "columns") for b in ("native", "numpy")]
METHOD_IDS = [f"{m}-{b}" for m, b in METHODS]


def fields(eps_p, eps_m, r, rs, method, backend, **options):
    return quenloc.green_tensor(1.0, eps_p, eps_m, r, rs, curl=True, method=method, backend=backend, rtol=RTOL,
                                **options)


def homogeneous(k, r, rs):
    return [np.array(as_complex(f(k, r, rs))) for f in (green_homogeneous, curl_green_homogeneous)]


EQUAL_POINTS = {
    "near": ((0.05, -0.02, 0.03), (0.0, 0.0, -0.04)),
    "far": ((40.0, -25.0, 12.0), (0.0, 0.0, -3.0)),
    "axis_near": ((0.0, 0.0, 0.02), (0.0, 0.0, -0.01)),
    "axis_far": ((1.0, 2.0, 30.0), (1.0, 2.0, -5.0)),
    "observer_on_interface": ((0.6, 0.8, 0.0), (0.0, 0.0, -0.4)),
    "source_on_interface": ((1.5, 0.5, 0.4), (0.2, 0.1, 0.0)),
    "both_on_interface": ((3.0, 4.0, 0.0), (0.0, 0.0, 0.0)),
    # the far zone (the far-zone path)
    "far_zone": ((3e4, 4e4, 0.5), (0.0, 0.0, -0.2)),
}


@pytest.mark.parametrize("method, backend", METHODS, ids=METHOD_IDS)
def test_equal_media_give_the_homogeneous_dyadic_green_function(method, backend):
    """Every entry of G and curl G, near and far, on the axis and on the
    interface, all points in one call."""
    eps = 2.25
    r = np.array([p[0] for p in EQUAL_POINTS.values()])
    rs = np.array([p[1] for p in EQUAL_POINTS.values()])
    G, C = fields(eps, eps, r, rs, method, backend)
    assert G.shape == C.shape == (len(EQUAL_POINTS), 3, 3)
    bad = []
    for n, name in enumerate(EQUAL_POINTS):
        G_ref, C_ref = homogeneous(math.sqrt(eps), r[n], rs[n])
        eg, ec = rel(G[n], G_ref), rel(C[n], C_ref)
        if not (eg < SLACK * RTOL and ec < SLACK * RTOL):
            bad.append(f"{name}: G {eg:.1e}, curl G {ec:.1e}")
    assert not bad, "; ".join(bad)


@pytest.mark.parametrize("method, backend", METHODS, ids=METHOD_IDS)
def test_equal_media_out_to_the_end_of_the_far_zone(method, backend):
    # k rho = 9e7: the horizontal distance, computed from the points in double precision, holds
    # the phase only to a few ulp of k rho, so rtol must leave room for that; within it the
    # fields meet rtol, and below it rtol is refused, naming the floor
    r, rs = np.array([[6e7, 1.0, 0.8], [6e7, -1e4, 0.0]]), np.array([0.0, 0.0, -0.3])
    G, C = quenloc.green_tensor(1.0, 2.25, 2.25, r, rs, curl=True, method=method, backend=backend, rtol=1e-7)
    for n in range(2):
        G_ref, C_ref = homogeneous(1.5, r[n], rs)
        assert rel(G[n], G_ref) < 1e-7 and rel(C[n], C_ref) < 1e-7
    with pytest.raises(ValueError, match=r"rtol = 1e-10 is below what the horizontal distance .* only to about 4\.0e-08"):
        quenloc.green_tensor(1.0, 2.25, 2.25, r, rs, method=method, backend=backend, rtol=1e-10)


@pytest.mark.parametrize("method, backend", METHODS, ids=METHOD_IDS)
@pytest.mark.parametrize("medium", ["glass", "high_index", "metal", "nearly_equal"])
def test_fields_match_the_plane_wave_reference(field_truth, medium, method, backend):
    eps_p, eps_m = MEDIA[medium]
    r = np.array([p[0] for p in POINTS.values()])
    rs = np.array([p[1] for p in POINTS.values()])
    G, C = fields(eps_p, eps_m, r, rs, method, backend)
    bad = []
    for n, name in enumerate(POINTS):
        G_ref, C_ref = truth(field_truth, medium, POINTS[name][0], POINTS[name][1])
        eg, ec = rel(G[n], G_ref), rel(C[n], C_ref)
        if not (eg < SLACK * RTOL and ec < SLACK * RTOL):
            bad.append(f"{name}: G {eg:.1e}, curl G {ec:.1e}")
    assert not bad, "; ".join(bad)


@pytest.mark.parametrize("method", ["batch", "columns"])
def test_reciprocity_between_two_lossless_media(method):
    """G(r, r') = M G'(M r', M r)^T M: G' has the media swapped, its source at
    the mirrored observer and its observer at the mirrored source (both
    computed with the source below), M = diag(1, 1, -1)."""
    M = np.diag([1.0, 1.0, -1.0])
    r = np.array([[0.0, 0.0, 0.7], [1.1, -0.4, 0.0], [2.0, 1.5, 0.5], [6.0, -3.0, 1.0]])
    rs = np.array([[0.0, 0.0, -0.3], [0.2, 0.3, -0.6], [-0.5, 0.5, 0.0], [0.0, 0.0, -2.0]])
    G = quenloc.green_tensor(1.0, 1.0, 2.25, r, rs, method=method, rtol=RTOL)
    G_swapped = quenloc.green_tensor(1.0, 2.25, 1.0, rs @ M, r @ M, method=method, rtol=RTOL)
    for n in range(r.shape[0]):
        assert rel(G[n], M @ G_swapped[n].T @ M) < SLACK * RTOL, n


def far_field(k_p, k_m, r, rs):
    """The stationary-phase limit of G: the transmitted plane wave in the
    direction of r from the point of the interface above the source."""
    d = np.array(r, dtype=float) - np.array([rs[0], rs[1], 0.0])
    R0 = np.linalg.norm(d)
    rho = math.hypot(d[0], d[1])
    cos_t, sin_t = d[2] / R0, rho / R0
    phi = math.atan2(d[1], d[0])
    kzp = k_p * cos_t
    kzm = cmath.sqrt(k_m * k_m - (k_p * sin_t) ** 2)
    if kzm.imag > 0:
        kzm = -kzm
    t_s = 2.0 / (kzp + kzm)  # t_s / kz_m
    t_p = 2.0 * k_m * k_p / (k_p**2 * kzm + k_m**2 * kzp)  # t_p / kz_m
    phi_hat = np.array([-math.sin(phi), math.cos(phi), 0.0])
    theta_hat = np.array([cos_t * math.cos(phi), cos_t * math.sin(phi), -sin_t])
    p_m = np.array([kzm * math.cos(phi), kzm * math.sin(phi), -k_p * sin_t]) / k_m
    dyad = t_s * np.outer(phi_hat, phi_hat) + t_p * np.outer(theta_hat, p_m)
    return k_p * cos_t / (4 * math.pi) * dyad * cmath.exp(1j * kzm * rs[2]) * cmath.exp(-1j * k_p * R0) / R0


@pytest.mark.parametrize("eps_m", [2.25, -10 - 1j], ids=["glass", "metal"])
def test_far_field_is_the_stationary_phase_limit(eps_m):
    """At 30 degrees from the normal the relative difference falls like 1/(k R)."""
    k_m = quenloc.k_medium(1.0, eps_m)
    rs = (0.3, -0.2, -0.4)
    errors = []
    for R0 in (50.0, 200.0, 800.0):
        r = (rs[0] + R0 * 0.5 * math.cos(0.7), rs[1] + R0 * 0.5 * math.sin(0.7), R0 * math.sqrt(3) / 2)
        # (the far-field error is of order 1/(kR); rtol 1e-8 is accepted out to k rho = 5e3)
        G = quenloc.green_tensor(1.0, 1.0, eps_m, r, rs, rtol=1e-8)
        errors.append(rel(G, far_field(1.0, k_m, r, rs)) * R0)
    assert max(errors) < 3.0, errors
    # O(1/kR): k R times the error settles, so the error itself falls 16 times.
    assert errors[2] < 1.5 * errors[1]


def test_dipole_field_is_the_green_tensor_times_the_moment_in_si_units():
    """E = (k0^2 / eps0) G p and H = i omega curl G p, lengths in nanometres;
    for equal media E is the textbook dipole field."""
    k0 = 2 * math.pi / 633.0
    p = np.array([1e-30, 2e-30j, -0.5e-30])
    r = np.array([[40.0, -30.0, 50.0], [0.0, 0.0, 80.0]])
    rs = np.array([5.0, 0.0, -20.0])
    E, H = quenloc.dipole_field(k0, 2.25, 2.25, p, r, rs, H=True, length_unit=1e-9)
    eps0, c = 8.8541878128e-12, 299792458.0
    k = k0 * 1.5 / 1e-9  # in 1/m
    for n in range(2):
        d = (r[n] - rs) * 1e-9
        R = np.linalg.norm(d)
        u = d / R
        g = cmath.exp(-1j * k * R) / (4 * math.pi * 2.25 * eps0 * R)
        # The field of a dipole in a medium of permittivity eps (time factor e^{+i omega t}):
        E_ref = g * (k**2 * np.cross(np.cross(u, p), u)
                     + (3 * u * (u @ p) - p) * (1 / R**2 + 1j * k / R))
        H_ref = (c * k**2 / 1.5) * np.cross(u, p) * (1 - 1j / (k * R)) * cmath.exp(-1j * k * R) / (4 * math.pi * R)
        assert np.abs(E[n] - E_ref).max() < 1e-9 * np.abs(E_ref).max()
        assert np.abs(H[n] - H_ref).max() < 1e-9 * np.abs(H_ref).max()


@pytest.mark.parametrize("eps_m", [-10 - 1j, -5 - 0.5j])
def test_surface_plasmon_wavelength_along_a_metal(eps_m):
    """Far along the interface Ez of a vertical dipole is the surface plasmon:
    the slope of its phase is Re k_sp, k_sp = k0 sqrt(eps_m eps_p / (eps_m + eps_p))."""
    rho = np.linspace(60.0, 150.0, 181)
    r = np.stack([rho, np.zeros_like(rho), np.full_like(rho, 0.02)], axis=-1)
    E = quenloc.dipole_field(1.0, 1.0, eps_m, [0.0, 0.0, 1.0], r, [0.0, 0.0, -0.1], rtol=1e-8)
    k = -np.polyfit(rho, np.unwrap(np.angle(E[:, 2])), 1)[0]
    k_sp = np.sqrt(eps_m / (eps_m + 1.0)).real
    assert abs(k - k_sp) < 2e-4 * k_sp


# Bad input to the fields is refused before any work, naming the argument.
FIELD_BAD = [
    # a moment that does not broadcast with the points
    (dict(p=np.ones((7, 3))), ValueError,
     r"p of shape \(7, 3\) does not broadcast with the points: r of shape \(20, 10, 3\)"),
    (dict(length_unit=1e-103), ValueError, r"length_unit must be within 1e-30 \.\. 1e\+30"),
    (dict(length_unit=1e-109), ValueError, "length_unit must be within"),
    (dict(length_unit=1e103), ValueError, "length_unit must be within"),
    (dict(n_threads=2**31), ValueError, "n_threads must be at most"),
    (dict(rtol="tight"), TypeError, "rtol must be a real number"),
    # k0 per metre with points in nanometres: the message says what to check
    (dict(k0=2 * np.pi / 633e-9), ValueError,
     r"the horizontal distances .* got 200; r, r_source and 1/k0 are in one unit of length, and k0 = 9\.926e\+06"),
    (dict(r_far=True), ValueError, r"the horizontal distances \|r - r_source\| must be at most 1e\+08 / max"),
]


@pytest.mark.parametrize("over, exc, message", FIELD_BAD)
def test_bad_field_input_is_named_before_any_work(monkeypatch, over, exc, message):
    def forbidden(*args, **kwargs):
        raise AssertionError("reached the evaluation")

    for name in ("_point", "_columns"):
        monkeypatch.setattr(quenloc._near_interface, name, forbidden)
    over = dict(over)
    k0 = over.pop("k0", 2 * np.pi / 633.0)
    r = np.zeros((20, 10, 3))
    r[..., 0] = np.linspace(0.0, 200.0, 20)[:, None]
    r[..., 2] = np.linspace(10.0, 50.0, 10)[None, :]
    if over.pop("r_far", False):
        r[0, 0, 0] = 1e13
    p = over.pop("p", [0.0, 0.0, 1e-30])
    over.setdefault("length_unit", 1e-9)
    with pytest.raises(exc, match=message):
        quenloc.dipole_field(k0, 1.0, -10 - 1j, p, r, [0.0, 0.0, -10.0], **over)


def test_a_moment_too_large_for_double_precision_is_named():
    # 1e300 C m makes E overflow: refused, not returned as inf
    with pytest.raises(ValueError, match="E overflows double precision .* lower [|]p[|]"):
        quenloc.dipole_field(1.0, 1.0, 2.25, [1e300, 0.0, 0.0], [0.3, 0.0, 0.2], [0.0, 0.0, -0.1])
    # the far end of length_unit still gives finite fields for a molecule's moment
    for unit in (1e-30, 1e30):
        E, H = quenloc.dipole_field(1.0, 1.0, 2.25, [1e-30, 0.0, 0.0], [0.3, 0.0, 0.2], [0.0, 0.0, -0.1],
                                    H=True, length_unit=unit)
        assert np.isfinite(E).all() and np.isfinite(H).all() and np.abs(E).max() > 0


# What is mapped of a field, by hand: |E|^2 = 25 + 1 = 26 and 4; Ex = 3 + 4i and 0; Ey = i and 0; Ez = 0 and -2.
FIELD = np.array([[3 + 4j, 1j, 0.0], [0.0, 0.0, -2.0]])
QUANTITIES = [
    ("abs2", None, [26.0, 4.0]),
    ("abs", None, [math.sqrt(26.0), 2.0]),
    ("abs2", "x", [25.0, 0.0]),
    ("abs", 0, [5.0, 0.0]),
    ("re", "x", [3.0, 0.0]),
    ("im", "x", [4.0, 0.0]),
    ("phase", "y", [math.pi / 2, 0.0]),
    ("phase", 2, [0.0, math.pi]),
]


@pytest.mark.parametrize("lazy", [False, True], ids=["numpy", "dask"])
@pytest.mark.parametrize("quantity, component, expected", QUANTITIES)
def test_field_quantity_of_a_field_worked_by_hand(quantity, component, expected, lazy):
    field = FIELD
    if lazy:
        da = pytest.importorskip("dask.array")
        field = da.from_array(FIELD, chunks=(1, 3))
    got = np.asarray(quenloc.field_quantity(field, quantity, component))
    assert got.shape == (2,)
    assert np.allclose(got, expected, rtol=1e-15, atol=0.0)


@pytest.mark.parametrize(
    "quantity, component, message",
    [("re", None, "quantity 're' needs a component"), ("modulus", "x", "quantity must be one of abs2, abs"),
     ("abs", 3, "component must be None, 'x', 'y', 'z', 0, 1 or 2, got 3"),
     ("abs", True, "component must be None"), ("abs", "w", "component must be None")],
)
def test_field_quantity_names_a_bad_argument(quantity, component, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        quenloc.field_quantity(FIELD, quantity, component)
