"""Self-checks of tests/emitter_reference.py against independent truth: the
homogeneous closed forms, reciprocity, the boundary conditions at the
interface, finite differences, the image dipole of a perfect conductor,
energy conservation, the quasi-static limit and the plasmon pole of a
lossless metal."""

import math
import re

import numpy as np
import pytest
from emitter_reference import rates_reference, scattered_green

METAL = -10 - 1j
GLASS = 2.25


def rel(a, b):
    """Largest entry difference over the largest entry of b."""
    return float(np.abs(a - b).max() / np.abs(b).max())


def g0(k, r, rs):
    """(I + grad grad / k^2) exp(-i k R) / (4 pi R)."""
    d = np.subtract(r, rs, dtype=float)
    R = np.linalg.norm(d)
    u = d / R
    q = 1j / (k * R)
    g = np.exp(-1j * k * R) / (4 * np.pi * R)
    return g * ((1 - q + q * q) * np.eye(3) - (1 - 3 * q + 3 * q * q) * np.outer(u, u))


def curl_g0(k, r, rs):
    """(curl G0)_ij = eps_ikj d_k g: the gradient of g crossed into the identity."""
    d = np.subtract(r, rs, dtype=float)
    R = np.linalg.norm(d)
    grad = -(1j * k + 1 / R) * np.exp(-1j * k * R) / (4 * np.pi * R) * d / R
    gx, gy, gz = grad
    return np.array([[0, -gz, gy], [gz, 0, -gx], [-gy, gx, 0]])


# ---------------------------------------------------------------------------
# The Green's function.


@pytest.mark.parametrize(
    "r, r_source",
    [((0.3, -0.2, 0.4), (-0.1, 0.25, 0.15)), ((0.3, -0.2, -0.4), (-0.1, 0.25, 0.0))],
    ids=["above", "below"],
)
def test_equal_media_scatter_nothing(r, r_source):
    G, C = scattered_green(1.0, GLASS, GLASS, r, r_source, curl=True)
    assert not G.any() and not C.any()


@pytest.mark.parametrize(
    "r, r_source",
    [
        ((0.3, 0.4, 0.3), (0.0, 0.0, -0.2)),
        ((0.0, 0.0, 0.4), (0.0, 0.0, -0.3)),  # on the axis: rho = 0
        ((0.7, -0.5, -0.6), (0.1, 0.2, 0.3)),  # transmitted down
        ((1.0, 0.2, 0.0), (0.0, 0.0, -0.5)),  # observer on the interface
        ((0.7, 0.9, 0.7), (0.1, -0.2, 0.0)),  # source on the interface
        ((2.5, -1.5, 0.8), (0.0, 0.0, -0.4)),  # a few wavelengths apart
    ],
    ids=["up", "axis", "down", "observer_on_interface", "source_on_interface", "far"],
)
def test_equal_media_transmit_the_homogeneous_field(r, r_source):
    k = math.sqrt(GLASS)
    G, C = scattered_green(1.0, GLASS, GLASS, r, r_source, curl=True)
    assert rel(G, g0(k, r, r_source)) < 1e-13
    assert rel(C, curl_g0(k, r, r_source)) < 1e-13


@pytest.mark.parametrize("eps_l", [METAL, GLASS], ids=["metal", "glass"])
@pytest.mark.parametrize(
    "r, r_source",
    [
        ((0.3, -0.2, 0.4), (-0.1, 0.25, 0.15)),  # both above
        ((0.3, -0.2, -0.4), (-0.1, 0.25, -0.15)),  # both below
        ((0.3, -0.2, 0.4), (-0.1, 0.25, -0.15)),  # transmitted up one way, down the other
    ],
    ids=["above", "below", "up_and_down"],
)
def test_reciprocity(eps_l, r, r_source):
    A = scattered_green(1.0, 1.0, eps_l, r, r_source)
    B = scattered_green(1.0, 1.0, eps_l, r_source, r)
    assert rel(A, B.T) < 1e-14


def _image(k, r, rs):
    """Image in a perfect conductor: a vertical dipole's is equal and parallel,
    a horizontal one's reversed, at the mirrored point."""
    M = np.diag([-1.0, -1.0, 1.0])
    mirrored = (rs[0], rs[1], -rs[2])
    return g0(k, r, mirrored) @ M, curl_g0(k, r, mirrored) @ M


@pytest.mark.parametrize(
    "r, r_source",
    [((0.0, 0.0, 0.01), (0.0, 0.0, 0.01)), ((0.02, -0.01, 0.03), (0.0, 0.01, 0.015))],
    ids=["same_point", "apart"],
)
def test_good_conductor_approaches_the_image_dipole(r, r_source):
    """The deviation from the image falls like the skin depth, 1 / |k2|."""
    dev = {}
    for eps in (-1e6 - 1e3j, -1e10 - 1e7j):
        G, C = scattered_green(1.0, 1.0, eps, r, r_source, curl=True)
        Gi, Ci = _image(1.0, r, r_source)
        dev[eps] = (rel(G, Gi), rel(C, Ci))
        skin = 1 / math.sqrt(abs(eps))
        assert dev[eps][0] < 0.2 * skin and dev[eps][1] < 200 * skin, dev
    big, small = dev.values()
    for a, b in zip(big, small):
        assert 50 < a / b < 200, dev
    if r == r_source:  # quasi-static image of a vertical dipole, 2 / (4 pi k^2 (2h)^3)
        h = r[2]
        assert abs(G[2, 2] / (2 / (4 * math.pi * (2 * h) ** 3)) - 1) < 1e-3


def test_curl_is_the_curl():
    """curl G against central differences of G (reflected above a lossy metal;
    the differenced values need no more than double precision)."""
    r, rs = np.array([0.3, -0.2, 0.4]), (-0.1, 0.25, 0.15)
    step = 1e-5
    grad = []  # grad[k][l, j] = d_k G_lj
    for k in range(3):
        e = np.zeros(3)
        e[k] = step
        plus, minus = (scattered_green(1.0, 1.0, METAL, r + sign * e, rs, dps=16) for sign in (1, -1))
        grad.append((plus - minus) / (2 * step))
    curl = np.array([grad[(i + 1) % 3][(i + 2) % 3] - grad[(i + 2) % 3][(i + 1) % 3] for i in range(3)])
    _, C = scattered_green(1.0, 1.0, METAL, r, rs, curl=True)
    assert rel(C, curl) < 1e-8


# Boundary conditions across z = 0 (mu = 1): tangential E and all of H are
# continuous and eps E_z is.  G's rows carry the observer's field, so they obey
# them on the observer side; on the source side its columns do (reciprocity),
# and so do the columns of curl G, the electric field at r' of the magnetic
# dipole curl puts at r.
_OFF = 1e-12


def _sides_observer(eps_l, r_source):
    """(G, curl G) with the observer just above and just below (x, y, 0), whole fields."""
    k1, k2 = 1.0, np.sqrt(complex(eps_l))
    top, bottom = (0.35, -0.2, 0.0), (0.35, -0.2, -_OFF)
    Gt, Ct = scattered_green(1.0, 1.0, eps_l, top, r_source, curl=True)
    Gb, Cb = scattered_green(1.0, 1.0, eps_l, bottom, r_source, curl=True)
    if r_source[2] > 0:  # reflected part above plus the upper medium's own field
        Gt, Ct = Gt + g0(k1, top, r_source), Ct + curl_g0(k1, top, r_source)
    else:
        Gb, Cb = Gb + g0(k2, bottom, r_source), Cb + curl_g0(k2, bottom, r_source)
    return (Gt, Ct), (Gb, Cb)


@pytest.mark.parametrize("r_source", [(-0.1, 0.25, -0.3), (-0.1, 0.25, 0.3)], ids=["source_below", "source_above"])
def test_observer_side_boundary_conditions(r_source):
    (Gt, Ct), (Gb, Cb) = _sides_observer(METAL, r_source)
    assert rel(Gt[:2], Gb[:2]) < 1e-10
    assert rel(1.0 * Gt[2], METAL * Gb[2]) < 1e-10
    assert rel(Ct, Cb) < 1e-10


def test_source_side_boundary_conditions():
    r = (0.35, -0.2, 0.4)
    low, high = (-0.1, 0.25, 0.0), (-0.1, 0.25, _OFF)
    Gl, Cl = scattered_green(1.0, 1.0, METAL, r, low, curl=True)  # transmitted up
    Gh, Ch = scattered_green(1.0, 1.0, METAL, r, high, curl=True)
    Gh, Ch = Gh + g0(1.0, r, high), Ch + curl_g0(1.0, r, high)
    for A, B in ((Gh, Gl), (Ch, Cl)):
        assert rel(A[:, :2], B[:, :2]) < 1e-10
        assert rel(1.0 * A[:, 2], METAL * B[:, 2]) < 1e-10


@pytest.mark.parametrize(
    "eps_u, eps_l, h", [(1.0, METAL, 0.3), (1.0, GLASS, 0.5), (2.25, 1.5, 0.2)], ids=["metal", "glass", "denser_above"]
)
def test_green_at_the_emitter_matches_the_rate_integrals(eps_u, eps_l, h):
    r0 = (0.1, -0.2, h)
    G = scattered_green(1.0, eps_u, eps_l, r0, r0)
    rates = rates_reference(1.0, eps_u, eps_l, h)
    assert abs(G[2, 2] - rates["gs_zz"]) < 1e-14 * abs(rates["gs_zz"])
    assert abs(G[0, 0] - rates["gs_xx"]) < 1e-14 * abs(rates["gs_xx"])
    assert abs(G[1, 1] - G[0, 0]) < 1e-14 * abs(G[0, 0])
    off = G - np.diag(np.diag(G))
    assert np.abs(off).max() < 1e-14 * abs(G[2, 2])


# ---------------------------------------------------------------------------
# Decay rates.


def _rates(eps_u, eps_l, k1h):
    """rates_reference at k0 = 1 for a height given as k1 h."""
    out = rates_reference(1.0, eps_u, eps_l, k1h / math.sqrt(eps_u))
    assert out["path_gap"] < 1e-15  # the two paths agree
    return out


def test_equal_media():
    out = _rates(2.25, 2.25, 0.7)
    for key in ("perp", "par"):
        assert out[key] == pytest.approx(1, abs=1e-15)
    for key in ("up_perp", "up_par", "down_perp", "down_par"):
        assert out[key] == pytest.approx(0.5, abs=1e-15)


@pytest.mark.parametrize("k1h", [0.05, 1.0, 7.0])
@pytest.mark.parametrize("eps_u, eps_l", [(1.0, 2.25), (2.25, 1.5)], ids=["glass_below", "glass_above"])
def test_lossless_lower_medium_conserves_energy(eps_u, eps_l, k1h):
    out = _rates(eps_u, eps_l, k1h)
    for o in ("perp", "par"):
        assert abs(out[o] - out["up_" + o] - out["down_" + o]) < 1e-12 * out[o]


def _image_rates(k1h):
    """Perfect conductor: the image dipole's field at the emitter."""
    r0 = (0.0, 0.0, k1h)
    G, _ = _image(1.0, r0, r0)
    return 1 - 6 * math.pi * G[2, 2].imag, 1 - 6 * math.pi * G[0, 0].imag


@pytest.mark.parametrize("eps_l", [-1e6 - 1e3j, -1e10 - 1e7j])
def test_good_conductor_doubles_perp_and_kills_par(eps_l):
    skin = 1 / math.sqrt(abs(eps_l))
    for k1h in (0.03, 0.01):
        out = _rates(1.0, eps_l, k1h)
        perp, par = _image_rates(k1h)
        assert abs(perp - 2) < 1e-3 and abs(par) < 1e-3  # the image dipole itself
        assert abs(out["perp"] - perp) < 20 * skin and abs(out["par"] - par) < 10 * skin


def test_quasi_static_quenching():
    """total - radiated -> -(3 / (8 (k1 h)^3)) Im[(eps_l - eps_u) / (eps_l + eps_u)] for perp, half for par."""
    beta = (METAL - 1) / (METAL + 1)
    errors = []
    for k1h in (0.04, 0.02, 0.01):
        out = _rates(1.0, METAL, k1h)
        qs = -3 / (8 * k1h**3) * beta.imag
        errors.append(
            (abs((out["perp"] - out["up_perp"]) / qs - 1), abs((out["par"] - out["up_par"]) / (qs / 2) - 1))
        )
    for a, b in zip(errors, errors[1:]):
        assert b[0] < a[0] / 3 and b[1] < a[1] / 3, errors
    assert max(errors[-1]) < 2e-3, errors


@pytest.mark.parametrize("k1h", [0.02, 0.05, 0.1, 0.2, 1.0])
def test_plasmon_part_of_a_lossy_metal_near_it(k1h):
    out = _rates(1.0, -10 - 0.3j, k1h)
    for o in ("perp", "par"):
        assert 0 < out["sp_" + o] < out[o] - out["up_" + o]


@pytest.mark.parametrize("k1h", [0.2, 1.0])
def test_lossless_metal_loses_only_to_the_plasmon(k1h):
    """With eps_l real no power is absorbed: what is not radiated leaves as the
    plasmon."""
    out = _rates(1.0, -10.0, k1h)
    for o in ("perp", "par"):
        assert abs(out[o] - out["up_" + o] - out["sp_" + o]) < 1e-12 * out[o]


# ---------------------------------------------------------------------------
# Inputs.


@pytest.mark.parametrize(
    "kwargs, name",
    [
        ({"eps_l": 2 + 1j}, "eps_l"),
        ({"eps_l": 0}, "eps_l"),
        ({"eps_u": -1.0}, "eps_u"),
        ({"eps_u": 1 - 0.1j}, "eps_u"),
        ({"k0": 0.0}, "k0"),
        ({"k0": math.inf}, "k0"),
        ({"r": (0.1, 0.2, 0.0), "r_source": (0.0, 0.0, 0.0)}, "r, r_source"),
        ({"r": (0.1, 0.2)}, "r"),
        ({"r_source": (0.1, math.nan, 0.3)}, "r_source"),
        ({"r": (300.0, 0.0, 0.01), "r_source": (0.0, 0.0, 0.01)}, "r, r_source"),
    ],
)
def test_green_refuses_bad_input(kwargs, name):
    args = {"k0": 1.0, "eps_u": 1.0, "eps_l": METAL, "r": (0.1, 0.2, 0.3), "r_source": (0.0, 0.0, 0.2)}
    args.update(kwargs)
    with pytest.raises(ValueError, match=f"^{re.escape(name)}[ :]"):
        scattered_green(**args)


@pytest.mark.parametrize("h", [0.0, -0.1, math.nan])
def test_rates_refuse_bad_height(h):
    with pytest.raises(ValueError, match="^h "):
        rates_reference(1.0, 1.0, METAL, h)
