"""quenloc.decay_rates, ldos, quasi_static_rates and transfer_rate against
independent truth: the mpmath rates of tests/emitter_reference.py (two
integration paths; cached rows of bench/emitter_accuracy.py over the report's
media and heights 1e-3 .. 1e2 / k0, and a few computed here), equal media,
the perfect conductor, the quasi-static law, energy balance, the mirrored
emitter, and the Green tensor of the reference for the transfer."""

import ast
import json
import math
from pathlib import Path

import numpy as np
import pytest
from emitter_reference import rates_reference, scattered_green

import quenloc

RTOL = 1e-10
ROWS = Path(__file__).resolve().parents[1] / "bench" / "results" / "emitter_reference_rows.json"
METHODS = [(m, b) for m in ("batch", "columns") for b in ("native", "numpy")]
METHOD_IDS = [f"{m}-{b}" for m, b in METHODS]


def _cached_rates():
    rows = json.loads(ROWS.read_text())
    out = {}
    for key, ref in rows.items():
        what = ast.literal_eval(key)  # ("rates", eps, h) or ("green", eps, r, r_source), reprs by the bench
        if what[0] == "rates":
            out.setdefault(complex(what[1]), []).append((what[2], ref))
    return out


CACHED = _cached_rates()


@pytest.mark.parametrize("eps", sorted(CACHED, key=lambda e: (e.real, e.imag)), ids=str)
@pytest.mark.parametrize("method, rtol", [("batch", RTOL), ("columns", RTOL), ("columns", 1e-12)])
def test_rates_match_the_reference_over_heights(eps, method, rtol):
    """Totals, the radiated and the plasmon parts within 10 rtol at heights
    1e-3 .. 1e2 / k0."""
    hs = np.array([h for h, _ in CACHED[eps]])
    r = quenloc.decay_rates(1.0, 1.0, eps, hs, rtol=rtol, method=method)
    for o, parts in (("perp", r.perpendicular), ("par", r.parallel)):
        for i, (h, ref) in enumerate(CACHED[eps]):
            checks = [("total", ref[o]), ("up", ref["up_" + o])]
            if "down_" + o in ref:
                checks.append(("down", ref["down_" + o]))
            if "sp_" + o in ref:
                checks.append(("plasmon", ref["sp_" + o]))
            for field, truth in checks:
                got = getattr(parts, field)[i]
                assert abs(got - truth) <= 10 * rtol * abs(truth), (o, field, h, got, truth)


@pytest.mark.parametrize("method, backend", METHODS, ids=METHOD_IDS)
def test_rates_computed_here_for_a_metal_with_its_plasmon_near_the_light_line(method, backend):
    """eps = -1.5 - 0.01i: the pole sits close to the branch point, the
    plasmon channel dominates at k h ~ 1."""
    hs = np.array([0.02, 0.3, 2.0])
    r = quenloc.decay_rates(1.0, 1.0, -1.5 - 0.01j, hs, rtol=RTOL, method=method, backend=backend)
    for i, h in enumerate(hs):
        ref = rates_reference(1.0, 1.0, -1.5 - 0.01j, h)
        for o, parts in (("perp", r.perpendicular), ("par", r.parallel)):
            assert abs(parts.total[i] / ref[o] - 1) < 10 * RTOL
            assert abs(parts.plasmon[i] / ref["sp_" + o] - 1) < 10 * RTOL


def test_equal_media_leave_the_emitter_as_it_is():
    r = quenloc.decay_rates(1.0, 2.25, 2.25, [1e-3, 0.5, -0.5, 50.0])
    for parts in (r.perpendicular, r.parallel, r.isotropic):
        np.testing.assert_allclose(parts.total, 1.0, rtol=1e-13)
        np.testing.assert_allclose(parts.up, 0.5, rtol=1e-12)
        np.testing.assert_allclose(parts.down, 0.5, rtol=1e-12)
        assert not parts.nonradiative.any() and not parts.plasmon.any()


def test_perfect_conductor_doubles_the_perpendicular_rate_and_kills_the_parallel_one():
    """|eps| = 1e8: the image dipole, where the emitter is far beyond the
    skin depth 1e-4 / k0 and close on the scale of the wavelength."""
    hs = np.array([1e-2, 3e-2])
    r = quenloc.decay_rates(1.0, 1.0, -1e8 - 1e5j, hs)
    np.testing.assert_allclose(r.perpendicular.total, 2.0, atol=2e-3)
    assert np.all(r.parallel.total < 2e-3)
    np.testing.assert_allclose(r.perpendicular.up, 2.0, atol=2e-3)


@pytest.mark.parametrize("eps", [-10 - 1j, 2.25 - 0.5j, -20 - 0.1j])
def test_quenching_follows_the_quasi_static_law_near_the_interface(eps):
    """nonradiative / (the image's law) -> 1 as h -> 0, the difference
    shrinking at least in proportion to h; the parallel law is half the
    perpendicular one."""
    hs = np.array([4e-3, 2e-3, 1e-3])
    r = quenloc.decay_rates(1.0, 1.0, eps, hs)
    perp, par = quenloc.quasi_static_rates(1.0, 1.0, eps, hs)
    np.testing.assert_allclose(par, perp / 2, rtol=1e-15)
    beta = (eps - 1) / (eps + 1)
    np.testing.assert_allclose(perp, -3 / (8 * hs**3) * beta.imag, rtol=1e-14)
    for parts, law in ((r.perpendicular, perp), (r.parallel, par)):
        gap = np.abs(parts.nonradiative / law - 1)
        assert gap[-1] < 1e-2 and gap[1] < 0.6 * gap[0] and gap[2] < 0.6 * gap[1], gap


@pytest.mark.parametrize("eps_u, eps_l", [(1.0, 2.25), (2.25, 1.0), (1.0, 12.25), (1.77, 2.25)])
def test_a_lossless_lower_medium_absorbs_nothing(eps_u, eps_l):
    """Energy balance: the total from the Sommerfeld integrals equals the
    radiated parts from the one-dimensional integrals over angles, both
    sides of the interface."""
    hs = np.array([1e-3, 0.05, 1.0, 7.0, 80.0, -0.05, -2.0])
    r = quenloc.decay_rates(1.0, eps_u, eps_l, hs, rtol=RTOL)
    for parts in (r.perpendicular, r.parallel):
        np.testing.assert_allclose(parts.up + parts.down, parts.total, rtol=10 * RTOL)
        assert not parts.nonradiative.any()


def test_an_emitter_below_is_the_mirrored_emitter_above():
    """Two families (reflected below, reflected above) and the radiated parts
    with the half-spaces exchanged."""
    hs = np.array([0.01, 0.4, 3.0])
    below = quenloc.decay_rates(1.0, 1.0, 2.25, -hs)
    above = quenloc.decay_rates(1.0, 2.25, 1.0, hs)
    for a, b in ((below.perpendicular, above.perpendicular), (below.parallel, above.parallel)):
        np.testing.assert_allclose(a.total, b.total, rtol=10 * RTOL)
        np.testing.assert_allclose(a.up, b.down, rtol=10 * RTOL)
        np.testing.assert_allclose(a.down, b.up, rtol=10 * RTOL)


def test_orientations_and_estimates():
    r = quenloc.decay_rates(1.0, 1.0, -10 - 1j, [[0.05, 0.5], [5.0, 50.0]], error=True)
    assert r.perpendicular.total.shape == (2, 2) and r.error.shape == (2, 2)
    assert np.all(r.error < RTOL)
    tilted = r.along([1.0, 0.0, 1.0])
    np.testing.assert_allclose(tilted.total, (r.perpendicular.total + r.parallel.total) / 2, rtol=1e-15)
    np.testing.assert_allclose(r.isotropic.total, r.along([1, 1, 1]).total, rtol=1e-15)
    assert np.all(r.perpendicular.plasmon < r.perpendicular.nonradiative)


def test_ldos_normalised_and_in_si_units():
    z = np.array([0.1, 1.0])
    r = quenloc.decay_rates(1.0, 1.0, -10 - 1j, z)
    np.testing.assert_array_equal(quenloc.ldos(1.0, 1.0, -10 - 1j, z, "perpendicular"), r.perpendicular.total)
    np.testing.assert_array_equal(quenloc.ldos(1.0, 1.0, -10 - 1j, z), r.isotropic.total)
    # Unbounded glass (equal media): omega^2 n / (pi^2 c^3) at 500 nm.
    k0, c = 2 * math.pi / 500.0, 299792458.0
    si = quenloc.ldos(k0, 2.25, 2.25, [100.0], normalized=False, length_unit=1e-9)
    omega = c * k0 / 1e-9
    assert abs(si[0] / (omega**2 * 1.5 / (math.pi**2 * c**3)) - 1) < 1e-12


@pytest.mark.parametrize("rA, rD", [((0.3, 0.1, 0.2), (0.0, 0.0, 0.1)), ((0.4, 0.0, -0.3), (0.0, 0.0, 0.2)),
                                    ((0.2, 0.2, -0.1), (0.0, 0.0, -0.3))])
def test_transfer_rate_against_the_reference_green_tensor(rA, rD):
    nA, nD = np.array([0.0, 0.6, 0.8]), np.array([1.0, 0.0, 0.0])
    eps = -10 - 1j
    got = quenloc.transfer_rate(1.0, 1.0, eps, rA, rD, nA, nD, rtol=1e-12)
    G = scattered_green(1.0, 1.0, eps, rA, rD)
    d = np.subtract(rA, rD)
    k = 1.0 if rD[2] > 0 else complex(quenloc.k_medium(1.0, eps))
    R = np.linalg.norm(d)
    q = 1j / (k * R)
    G0 = np.exp(-1j * k * R) / (4 * np.pi * R) * ((1 - q + q * q) * np.eye(3)
                                                   - (1 - 3 * q + 3 * q * q) * np.outer(d, d) / R**2)
    if (rA[2] >= 0) == (rD[2] > 0):
        G = G + G0
    assert abs(got / (abs(nA @ G @ nD) ** 2 / abs(nA @ G0 @ nD) ** 2) - 1) < 1e-10


@pytest.mark.parametrize("call, message", [
    (lambda: quenloc.decay_rates(1.0, 1.0, -10 - 1j, [0.0]), "z must be nonzero"),
    (lambda: quenloc.decay_rates(1.0, 1.0, -10 - 1j, [-0.1]), "needs a lossless lower medium"),
    (lambda: quenloc.decay_rates(1.0, 1.0, 2.25, [np.nan]), "z must be finite"),
    (lambda: quenloc.decay_rates(1.0, 1.0, 2.25, [1e4, 4e5]), r"\|z\| must be at most .* got 4e\+05"),
    (lambda: quenloc.decay_rates(1.0, 1.0, 2.25, [0.1]).along([0, 0, 0]), "n must be a finite nonzero"),
    (lambda: quenloc.ldos(1.0, 1.0, 2.25, [0.1], "diagonal"), "orientation must be one of"),
    (lambda: quenloc.transfer_rate(1.0, 1.0, 2.25, [0, 0, 1], [0, 0, 2], [0, 0], [0, 0, 1]), "n_acceptor"),
])
def test_bad_input_is_named(call, message):
    with pytest.raises(ValueError, match=message):
        call()
