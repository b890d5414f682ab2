"""quenloc.green_tensor and quenloc.dipole_field with source and observer on
either side of the interface, by both methods and both backends: the
homogeneous closed forms for equal media (scattered part exactly 0),
reciprocity for every placement, the mpmath plane-wave reference of
tests/emitter_reference.py for the reflected and transmitted parts, the
near and far paths across their switch-over, and the errors."""

import ast
import json
import math
from pathlib import Path

import numpy as np
import pytest
from field_reference import as_complex, curl_green_homogeneous, green_homogeneous

import quenloc
from quenloc import _near_interface_ext as ext
from quenloc._np_contour import gauss_legendre

RTOL = 1e-10
SLACK = 10.0  # G is sums of the integrals times directions (as for the transmitted field)

METHODS = [(m, b) for m in ("batch", "columns") for b in ("native", "numpy")]
METHOD_IDS = [f"{m}-{b}" for m, b in METHODS]

# Observer, source: one of each placement, on the axis, on the interface, and far along it.
PAIRS = {
    "above": ((0.3, -0.4, 0.5), (0.1, 0.0, 0.2)),
    "above_axis": ((0.0, 0.0, 1.5), (0.0, 0.0, 0.02)),
    "above_observer_on_interface": ((1.2, 0.5, 0.0), (0.0, 0.0, 0.3)),
    "below": ((0.3, 0.2, -0.6), (0.0, -0.1, -0.25)),
    "below_source_on_interface": ((-0.7, 0.4, -0.2), (0.0, 0.0, 0.0)),
    "down": ((0.5, 0.5, -0.3), (0.0, 0.0, 0.4)),
    "down_axis": ((0.0, 0.0, -2.0), (0.0, 0.0, 0.1)),
    "up": ((0.2, 0.0, 0.3), (0.0, 0.0, -0.2)),
    "far_zone_above": ((300.0, 400.0, 0.5), (0.0, 0.0, 0.3)),
    "far_zone_down": ((0.0, 800.0, -0.2), (0.0, 0.0, 0.4)),
}
OBS = np.array([p[0] for p in PAIRS.values()])
SRC = np.array([p[1] for p in PAIRS.values()])


def rel(a, b):
    """Largest error over the largest entry; the error itself where the truth
    underflows to zero (deep inside a metal)."""
    scale = np.abs(np.asarray(b)).max()
    return float(np.abs(np.asarray(a) - np.asarray(b)).max() / (scale if scale > 0 else 1.0))


@pytest.mark.parametrize("method, backend", METHODS, ids=METHOD_IDS)
def test_equal_media_every_placement(method, backend):
    """One call with every placement: the total is the homogeneous G (with its
    curl), the scattered part exactly zero (the reflection amplitudes carry
    k_m^2 - k_p^2 as a product)."""
    eps = 2.25
    G, C = quenloc.green_tensor(1.0, eps, eps, OBS, SRC, curl=True, method=method, backend=backend, rtol=RTOL)
    S, SC = quenloc.green_tensor(1.0, eps, eps, OBS, SRC, part="scattered", curl=True, method=method,
                                 backend=backend, rtol=RTOL)
    for n, name in enumerate(PAIRS):
        G_ref = np.array(as_complex(green_homogeneous(1.5, OBS[n], SRC[n])))
        C_ref = np.array(as_complex(curl_green_homogeneous(1.5, OBS[n], SRC[n])))
        assert rel(G[n], G_ref) < SLACK * RTOL, name
        assert rel(C[n], C_ref) < SLACK * RTOL, name
        across = name.startswith(("up", "down", "far_zone_down"))
        if across:  # no direct term across the interface: the scattered part is the field
            np.testing.assert_array_equal(S[n], G[n])
        else:
            assert not S[n].any() and not SC[n].any(), name


LOSSY = [2.25, -10 - 1j, 0.5 - 0.2j, -20 - 0.1j]


@pytest.mark.parametrize("method", ["batch", "columns"])
@pytest.mark.parametrize("eps_m", LOSSY)
def test_reciprocity_for_every_placement(method, eps_m):
    """G(r, r') = G(r', r)^T: above and below each pair with itself swapped
    (the two exchange sides), and across by two different families (the
    field transmitted upwards against the one transmitted downwards).  A
    point on the interface is the upper medium's limit as an observer and
    the lower one's as a source, so those pairs are left out."""
    keep = [n for n, name in enumerate(PAIRS) if "interface" not in name]
    G = quenloc.green_tensor(1.0, 1.0, eps_m, OBS[keep], SRC[keep], method=method, rtol=RTOL)
    H = quenloc.green_tensor(1.0, 1.0, eps_m, SRC[keep], OBS[keep], method=method, rtol=RTOL)
    for n, name in enumerate(np.array(list(PAIRS))[keep]):
        assert rel(G[n], H[n].T) < SLACK * RTOL, name


def test_the_upward_field_is_the_one_of_before_bit_for_bit():
    """A mix of placements takes each one's own points: the transmitted rows
    are the rows of a call with those points alone."""
    up = [n for n, name in enumerate(PAIRS) if name == "up"]
    for method in ("batch", "columns"):
        mixed = quenloc.green_tensor(1.0, 1.0, -10 - 1j, OBS, SRC, method=method, curl=True)
        alone = quenloc.green_tensor(1.0, 1.0, -10 - 1j, OBS[up], SRC[up], method=method, curl=True)
        for a, b in zip(mixed, alone):
            np.testing.assert_array_equal(a[up], b)


ROWS = Path(__file__).resolve().parents[1] / "bench" / "results" / "emitter_reference_rows.json"


def _cached_fields():
    """The reference rows of bench/emitter_accuracy.py by medium: the report's
    media and a low-loss metal, every placement, heights 1e-3 .. 1e2 / k0."""
    out = {}
    for key, row in json.loads(ROWS.read_text()).items():
        what = ast.literal_eval(key)  # ("green", eps, r, r_source), a repr written by the bench
        if what[0] == "green":
            v = np.array([complex(a, b) for a, b in row])
            out.setdefault(complex(what[1]), []).append((what[2], what[3], v[:9].reshape(3, 3), v[9:].reshape(3, 3)))
    return out


CACHED = _cached_fields()


@pytest.mark.parametrize("eps", sorted(CACHED, key=lambda e: (e.real, e.imag)), ids=str)
@pytest.mark.parametrize("method", ["batch", "columns"])
def test_fields_match_the_plane_wave_reference(eps, method):
    """The scattered part (the whole field across) and its curl, every row
    within SLACK rtol of its largest entry."""
    rows = CACHED[eps]
    r = np.array([row[0] for row in rows])
    rs = np.array([row[1] for row in rows])
    G, C = quenloc.green_tensor(1.0, 1.0, eps, r, rs, part="scattered", curl=True, method=method, rtol=RTOL)
    for n, (a, b, G_ref, C_ref) in enumerate(rows):
        assert rel(G[n], G_ref) < SLACK * RTOL, (a, b)
        assert rel(C[n], C_ref) < SLACK * RTOL, (a, b)


@pytest.mark.parametrize("placement", [1, 2, 3])
@pytest.mark.parametrize("eps_m", [2.25, -10 - 1j, -20 - 0.1j, 0.5])
def test_near_and_far_paths_agree_across_the_switch_over(placement, eps_m):
    """The adaptive method along both paths at 1, 2 and 5 times the
    switch-over distance, on and off the interface: two independent paths
    through the complex plane."""
    k_m = quenloc.k_medium(1.0, eps_m)
    gx, gw = gauss_legendre(8)
    rho = np.array([50.0, 100.0, 250.0]) / min(1.0, abs(k_m))
    z = np.array([0.0, 0.8, 1.5])
    zp = np.array([0.0, -0.4, 0.0])
    n = 11 if placement == 3 else 10  # a reflection leaves out B5 = B4
    near = ext.side_batch(1.0, k_m, rho, z, zp, 1e-12, 4.0, 40, 0.5, gx, gw, n, placement)
    far = ext.side_far_batch(1.0, k_m, rho, z, zp, 1e-12, 4.0, 40, 0.5, gx, gw, n, placement)
    assert np.all(np.abs(near - far).max(axis=1) < 1e-10 * np.abs(near).max(axis=1))


def test_dipole_field_on_either_side():
    """E and H below the interface for a dipole above it, against G and
    curl G: E = (k0^2 / eps0) G p, H = i omega (curl G) p in SI units."""
    p = np.array([1e-30, 0.0, 2e-30j])
    r, rs = [[0.2, 0.1, -0.3], [0.5, 0.0, 0.4]], [0.0, 0.0, 0.2]
    E, H = quenloc.dipole_field(1.0, 1.0, 2.25, p, r, rs, H=True, part="scattered")
    G, C = quenloc.green_tensor(1.0, 1.0, 2.25, r, rs, curl=True, part="scattered")
    eps0, c = 8.8541878128e-12, 299792458.0
    np.testing.assert_allclose(E, (G @ p) / eps0, rtol=1e-15)
    np.testing.assert_allclose(H, 1j * c * (C @ p), rtol=1e-15)


@pytest.mark.parametrize("r, rs, part, message", [
    ([0, 0, 0.3], [0, 0, 0.3], "total", "r and r_source coincide"),
    ([0, 0, -0.3], [0, 0, -0.3], "total", "r and r_source coincide"),
    ([1, 0, 0], [1, 0, 0], "scattered", "its image meet on the interface"),
    ([0, 0, 0.3], [0, 0, 0.2], "reflected", "part must be 'total' or 'scattered'"),
])
def test_bad_placements_are_named(r, rs, part, message):
    with pytest.raises(ValueError, match=message):
        quenloc.green_tensor(1.0, 1.0, -10 - 1j, r, rs, part=part)


def test_the_scattered_part_at_the_source_is_finite():
    """At r = r' the scattered part is the field the emitter sees: for a
    perfect conductor (|eps| large) the image dipole's near field."""
    h = 0.01
    S = quenloc.green_tensor(1.0, 1.0, -1e8 - 1e5j, [0, 0, h], [0, 0, h], part="scattered", rtol=1e-12)
    image = 1.0 / (4 * math.pi * (2 * h) ** 3)  # (I + grad grad / k^2) 1/(4 pi R) of the image, k = 1
    assert abs(S[2, 2] / (2 * image) - 1) < 1e-3 and abs(S[0, 0] / image - 1) < 1e-3
    assert abs(S[0, 1]) < 1e-12 * abs(S[2, 2])
