"""The emitter beside a stack of layers (quenloc._stack_emission) against
independent truth: the single interface's closed forms and integrals when
there are no layers, layers that change nothing, the energy balance of
lossless stacks against the decay rate from the Green tensor through the
stack, the pattern integrated over each hemisphere (adaptive quadrature
here) against the radiated parts, the pupil of the back focal plane against
the cone it sees, the mirror image of a dipole below, the leakage ring of a
gold film on glass at its plasmon's angle, and bad input."""

import cmath
import doctest
import math

import numpy as np
import pytest
from scipy import integrate

import quenloc
from quenloc import _emission, _stack_emission
from quenloc._stack import StackK, check_layers
from quenloc._stack_emission import (_stack_pattern, stack_back_focal_plane, stack_emission_pattern, stack_mode_rate,
                                     stack_radiated_power)

RTOL = 1e-10
K0 = 2 * math.pi / 633.0  # lengths in nm, at 633 nm
GOLD = -11.7 - 1.2j
MOMENTS = {"perp": [0, 0, 1], "par": [1, 0, 0], "complex": [1.0, 2.0j, 0.5 - 1.0j]}


def stack_of(layers, eps_upper=1.0):
    return check_layers(layers, eps_upper, K0 * math.sqrt(eps_upper))[1]


def thickness(layers):
    return sum(d for _, d in layers)


def weights(p):
    """(perpendicular, parallel) weights of a moment in the power it radiates."""
    u = np.asarray(p, complex)
    u = u / np.linalg.norm(u)
    return abs(u[2]) ** 2, abs(u[0]) ** 2 + abs(u[1]) ** 2


def transparent(eps):
    return isinstance(eps, float) and eps > 0


# ---------------------------------------------------------------------------
# No layers, and layers that change nothing


@pytest.mark.parametrize("eps_l", [2.25, 1 / 2.25, 12.0, -10 - 0.1j, -10.0, GOLD, 2.25 - 0.3j, -1.5 - 0.01j])
def test_without_layers_the_single_interface(eps_l):
    kh = np.array([1e-3, 0.1, 1.0, 7.3, 40.0])
    z = np.concatenate([kh, -kh]) if transparent(eps_l) else kh
    P = stack_radiated_power(1.0, 1.0, eps_l, StackK(), z, rtol=1e-12)
    want = _emission._radiated_power(1.0, 1.0, eps_l, z, rtol=1e-12)
    for a, b, name in zip(P, want, P._fields):
        assert (np.abs(a - b) <= 1e-13 * np.abs(b)).all(), name
    # the bound mode of one interface is its surface plasmon, in closed form
    for a, b in zip(stack_mode_rate(1.0, 1.0, eps_l, StackK(), z), _emission._plasmon_rate(1.0, 1.0, eps_l, z)):
        assert (np.abs(a - b) <= 1e-12 * np.abs(b)).all()
    theta = np.concatenate([np.linspace(0.0, np.pi, 41), [1.2, np.pi - 1.2]])[:, None]
    theta = theta[theta[:, 0] != np.pi / 2]
    phi = np.linspace(0.0, 2 * np.pi, 7)[None, :]
    for p in MOMENTS.values():
        for h in z[[0, 2, -1]]:
            f = stack_emission_pattern(1.0, 1.0, eps_l, StackK(), p, h, theta, phi)
            g = quenloc.emission_pattern(1.0, 1.0, eps_l, p, h, theta, phi)
            assert np.abs(f - g).max() <= 1e-13 * g.max()


# (layers, layers', heights, heights'): the same emitter and the same
# physics, the heights measured from each stack's own faces.
H = np.array([3.0, 20.0, 150.0, 900.0])
INERT = {
    "a spacer of the upper medium": ([(1.0, 80.0), (GOLD, 45.0)], [(GOLD, 45.0)],
                                     np.r_[H, -125.0 - H], np.r_[H + 80.0, -45.0 - H]),
    "a layer of the lower medium": ([(GOLD, 45.0), (2.25, 100.0)], [(GOLD, 45.0)], np.r_[H, -145.0 - H],
                                    np.r_[H, -145.0 - H]),
    "a layer split in two": ([(6.25, 70.0), (6.25, 80.0)], [(6.25, 150.0)], np.r_[H, -150.0 - H], np.r_[H, -150.0 - H]),
    "a layer of zero thickness": ([(6.25, 70.0), (3.0, 0.0), (6.25, 80.0)], [(6.25, 150.0)], np.r_[H, -150.0 - H],
                                  np.r_[H, -150.0 - H]),
    "an air layer on top, seen from below": ([(1.0, 100.0), (6.25, 150.0)], [(6.25, 150.0)], -250.0 - H, -150.0 - H),
}


@pytest.mark.parametrize("case", INERT)
def test_layers_that_change_nothing(case):
    layers_a, layers_b, z_a, z_b = INERT[case]
    a, b = stack_of(layers_a), stack_of(layers_b)
    for x, y in zip(stack_radiated_power(K0, 1.0, 2.25, a, z_a, rtol=1e-12),
                    stack_radiated_power(K0, 1.0, 2.25, b, z_b, rtol=1e-12)):
        assert (np.abs(x - y) <= 1e-12 * np.abs(y)).all()
    for x, y in zip(stack_mode_rate(K0, 1.0, 2.25, a, z_a), stack_mode_rate(K0, 1.0, 2.25, b, z_b)):
        assert np.abs(x - y).max() <= 1e-12 * np.abs(y).max()
    theta = np.linspace(0.01, np.pi - 0.01, 301)
    f = stack_emission_pattern(K0, 1.0, 2.25, a, MOMENTS["complex"], z_a[:, None], theta, 0.7)
    g = stack_emission_pattern(K0, 1.0, 2.25, b, MOMENTS["complex"], z_b[:, None], theta, 0.7)
    assert np.abs(f - g).max() <= 1e-13 * g.max()


def test_a_direction_at_a_layer_s_own_wavenumber():
    """Into the lower medium at lam = k_p exactly, where the layers of the
    upper medium's eps have g = 0 (the recursion's 0 / 0): the limit, the
    spacer's height added to the dipole's."""
    theta = np.array([np.pi - 0.73])
    k2 = 1.0 / np.sin(theta[0])
    while k2 * np.sin(theta[0]) != 1.0:  # lam = k2 sin(theta) = 1 to the last bit
        k2 = np.nextafter(k2, 0.0 if k2 * np.sin(theta[0]) > 1.0 else 4.0)
    p = np.array([1.0, 0.0, 1.0]) / math.sqrt(2.0)
    spaced = StackK((1.0 + 0j, 2.0 + 0j, 1.0 + 0j), (0.3, 0.5, 0.2))
    plain = StackK((2.0 + 0j, 1.0 + 0j), (0.5, 0.2))
    f = _stack_pattern(p, 0.05, theta, np.array([0.3]), k2 + 0j, spaced, True)
    g = _stack_pattern(p, 0.35, theta, np.array([0.3]), k2 + 0j, plain, True)
    assert np.isfinite(f).all() and abs(f[0] - g[0]) <= 1e-8 * g[0]


# ---------------------------------------------------------------------------
# Energy balance: lossless stacks over a lossless lower medium


# (upper, layers, lower, the bound modes' polarisations)
LOSSLESS = {
    "TiO2 guide on glass": (1.0, [(6.25, 150.0)], 2.25, "te tm"),
    "high-index core in glass": (2.25, [(6.25, 200.0)], 2.25, "te tm"),
    "core under glass over air": (2.25, [(6.25, 200.0)], 1.0, "te tm"),
    "film without a guided mode": (1.0, [(2.0, 100.0)], 2.25, ""),
    "film with a TE mode only": (1.0, [(3.61, 100.0)], 2.25, "te"),
    "three layers": (1.0, [(2.25, 80.0), (6.0, 120.0), (1.5, 50.0)], 2.25, "te tm"),
    "lossless metal film": (1.0, [(-4.0, 30.0)], 2.25, "tm"),
    "metal-clad guide: nearly degenerate plasmons": (1.0, [(-4.0, 30.0), (2.25, 300.0), (-4.0, 30.0)], 1.0, "te tm"),
    "guide leaking into a denser substrate": (1.0, [(4.0, 200.0), (1.0, 500.0)], 6.25, ""),
    "thick layers: Fabry-Perot fringes": (1.0, [(2.25, 2000.0), (4.0, 1500.0)], 1.0, "te tm"),
}


@pytest.mark.parametrize("case", LOSSLESS)
def test_lossless_stacks_radiate_or_guide_all_their_power(case):
    """total = up + down + modes, the total from the Green tensor through
    the stack at the emitter: 1 - (6 pi / k) Im[n . G_S . n]. TE modes
    couple to the parallel dipole only."""
    eps_u, layers, eps_l, modes = LOSSLESS[case]
    h = np.array([5.0, 30.0, 100.0, 400.0, 2000.0])
    z = np.r_[h, -thickness(layers) - h]
    stack = stack_of(layers, eps_u)
    P = stack_radiated_power(K0, eps_u, eps_l, stack, z, rtol=RTOL)
    perp, par = stack_mode_rate(K0, eps_u, eps_l, stack, z)
    r = np.zeros((z.size, 3))
    r[:, 2] = z
    G = quenloc.green_tensor(K0, eps_u, eps_l, r, r, part="scattered", layers=layers, rtol=1e-12)
    k = K0 * np.sqrt(np.where(z > 0, eps_u, eps_l))
    total_perp = 1 - 6 * np.pi / k * G[:, 2, 2].imag
    total_par = 1 - 6 * np.pi / k * G[:, 0, 0].imag
    assert (np.abs(P.up_perp + P.down_perp + perp - total_perp) <= 10 * RTOL * total_perp).all()
    assert (np.abs(P.up_par + P.down_par + par - total_par) <= 10 * RTOL * total_par).all()
    assert ((perp > 0) == ("tm" in modes)).all() and ((par > 0) == bool(modes)).all()
    assert ((perp == 0) == ("tm" not in modes)).all() and ((par == 0) == (not modes)).all()


# ---------------------------------------------------------------------------
# Pattern against the radiated parts


def critical_angles(eps_u, eps_l):
    up = [math.asin(math.sqrt(eps_l / eps_u))] if transparent(eps_l) and eps_l < eps_u else []
    down = [math.pi - math.asin(math.sqrt(eps_u / eps_l))] if transparent(eps_l) and eps_l > eps_u else []
    return up, down


HEMISPHERES = {
    "above a gold film on glass": (1.0, [(GOLD, 45.0)], 2.25, 30.0),
    "in the glass under a gold film": (1.0, [(GOLD, 45.0)], 2.25, -145.0),
    "above a TiO2 guide on glass": (1.0, [(6.25, 150.0)], 2.25, 40.0),
    "in glass above a guide over air": (2.25, [(6.25, 200.0)], 1.0, 30.0),
    "above a spacer on gold": (1.0, [(2.0, 100.0)], GOLD, 30.0),
}


@pytest.mark.parametrize("case", HEMISPHERES)
def test_pattern_over_each_hemisphere_is_the_radiated_power(case):
    """Adaptive in theta (the ring of a leaky mode included), the azimuth
    (trigonometric of degree 2) exactly by 8 equispaced points."""
    eps_u, layers, eps_l, z = HEMISPHERES[case]
    stack = stack_of(layers, eps_u)
    P = stack_radiated_power(K0, eps_u, eps_l, stack, z, rtol=1e-12)
    phi = np.arange(8) * (np.pi / 4)
    up_pts, down_pts = critical_angles(eps_u, eps_l)
    options = dict(limit=1000, epsabs=1e-14, epsrel=1e-12)
    for name, p in MOMENTS.items():
        def ring(t):
            return math.sin(t) * (np.pi / 4) * stack_emission_pattern(K0, eps_u, eps_l, stack, p, z, t, phi).sum()

        up = integrate.quad(ring, 0.0, np.pi / 2, points=up_pts or None, **options)[0]
        down = integrate.quad(ring, np.pi / 2, np.pi, points=down_pts or None, **options)[0]
        w_perp, w_par = weights(p)
        want_up = w_perp * P.up_perp + w_par * P.up_par
        want_down = w_perp * P.down_perp + w_par * P.down_par
        assert abs(up - want_up) < 1e-9 * want_up, (name, up, want_up)
        assert abs(down - want_down) <= 1e-9 * want_down, (name, down, want_down)
        if not transparent(eps_l):
            assert want_down == down == 0


def test_a_dipole_below_sees_the_reversed_stack():
    """In glass under a stack at depth d = a dipole at height d in glass
    above the reversed stack over the upper medium: up and down trade places."""
    layers = [(6.25, 150.0), (GOLD, 30.0), (2.0, 60.0)]
    d = np.array([4.0, 60.0, 700.0])
    below, mirror = stack_of(layers), stack_of(layers[::-1], 2.25)
    P = stack_radiated_power(K0, 1.0, 2.25, below, -thickness(layers) - d, rtol=1e-12)
    Q = stack_radiated_power(K0, 2.25, 1.0, mirror, d, rtol=1e-12)
    for a, b in ((P.up_perp, Q.down_perp), (P.up_par, Q.down_par), (P.down_perp, Q.up_perp), (P.down_par, Q.up_par)):
        assert np.allclose(a, b, rtol=1e-12, atol=0)
    for a, b in zip(stack_mode_rate(K0, 1.0, 2.25, below, -thickness(layers) - d),
                    stack_mode_rate(K0, 2.25, 1.0, mirror, d)):
        assert np.allclose(a, b, rtol=1e-11, atol=0) and (b > 0).all()
    theta = np.linspace(0.02, np.pi - 0.02, 97)
    p = np.array(MOMENTS["complex"])
    f = stack_emission_pattern(K0, 1.0, 2.25, below, p, -thickness(layers) - d[1], theta, 0.4)
    g = stack_emission_pattern(K0, 2.25, 1.0, mirror, p * [1, 1, -1], d[1], np.pi - theta, 0.4)
    assert np.abs(f - g).max() <= 1e-12 * g.max()


# ---------------------------------------------------------------------------
# The leakage ring of a thin gold film on glass


@pytest.mark.parametrize("z", [20.0, 35.0, 50.0])
@pytest.mark.parametrize("moment", ["perp", "par"])
def test_leakage_ring_of_a_gold_film_at_the_plasmon_angle(z, moment):
    """The film's air-side plasmon leaks into the glass at n_glass sin(theta)
    = Re k_sp / k0, beyond the critical angle: there the pattern peaks, and
    outshines every other direction. k_sp that of the gold/air interface."""
    stack = stack_of([(GOLD, 45.0)])
    theta2 = np.linspace(0.0, np.pi / 2, 20001)[1:-1]
    f = stack_emission_pattern(K0, 1.0, 2.25, stack, MOMENTS[moment], z, np.pi - theta2, 0.0)
    up = stack_emission_pattern(K0, 1.0, 2.25, stack, MOMENTS[moment], z, theta2, np.linspace(0, np.pi, 5)[:, None])
    ring = 1.5 * math.sin(theta2[np.argmax(f)])
    k_sp = cmath.sqrt(GOLD / (1.0 + GOLD)).real
    assert 1.0 < ring and abs(ring - k_sp) < 0.01, (ring, k_sp)
    assert f.max() > 2 * up.max()


def test_pupil_collects_what_the_cone_receives_through_a_stack():
    stack = stack_of([(GOLD, 45.0)])
    p, z, na = [1.0, 0.3j, 0.2], 30.0, 1.45
    phi = np.arange(8) * (np.pi / 4)

    def ring(t):
        return math.sin(t) * (np.pi / 4) * stack_emission_pattern(K0, 1.0, 2.25, stack, p, z, np.pi - t, phi).sum()

    cone = integrate.quad(ring, 0.0, math.asin(na / 1.5), points=[math.asin(1 / 1.5)], limit=400, epsabs=1e-13,
                          epsrel=1e-11)[0]
    sx, sy, img = stack_back_focal_plane(K0, 1.0, 2.25, stack, p, z, na, n_pixels=401)
    assert np.array_equal(np.isnan(img), np.hypot(sx, sy) > na)
    ds = sx[0, 1] - sx[0, 0]
    assert abs(np.nansum(img) * ds * ds / cone - 1) < 2e-3
    # the brightest pixel lies on the plasmon's ring
    s = np.hypot(sx, sy)[np.unravel_index(np.nanargmax(img), img.shape)]
    assert abs(s - cmath.sqrt(GOLD / (1.0 + GOLD)).real) < 0.01 + ds


# ---------------------------------------------------------------------------
# Convergence and bad input


CONVERGENCE = {
    "gold film on glass": (1.0, [(GOLD, 45.0)], 2.25),
    "TiO2 guide on glass": (1.0, [(6.25, 150.0)], 2.25),
    "spacer on gold": (1.0, [(2.0, 100.0)], GOLD),
    "core under glass over air": (2.25, [(6.25, 200.0)], 1.0),
}


@pytest.mark.parametrize("case", CONVERGENCE)
@pytest.mark.parametrize("rtol", [1e-6, 1e-12])
def test_twice_the_nodes_change_no_part_beyond_rtol(case, rtol):
    eps_u, layers, eps_l = CONVERGENCE[case]
    h = np.geomspace(1.0, 3e4, 80)
    z = np.r_[h, -thickness(layers) - h] if transparent(eps_l) else h
    once = stack_radiated_power(K0, eps_u, eps_l, stack_of(layers, eps_u), z, rtol=rtol)
    twice = stack_radiated_power(K0, eps_u, eps_l, stack_of(layers, eps_u), z, rtol=rtol, _scale=2)
    for a, b, name in zip(once, twice, once._fields):
        assert (np.abs(a - b) <= rtol * np.abs(b)).all(), name


GOOD = dict(k0=K0, eps_upper=1.0, eps_lower=2.25, stack=stack_of([(GOLD, 45.0)]), z=[30.0])


@pytest.mark.parametrize("f", [stack_radiated_power, stack_mode_rate])
@pytest.mark.parametrize("over, error, message", [
    (dict(z=[30.0, -20.0]), ValueError, r"not in the layers, -45 <= z <= 0"),
    (dict(z=[0.0]), ValueError, "not in the layers"),
    (dict(z=[-60.0], eps_lower=2.25 - 0.1j), ValueError, "z < -45 puts the dipole"),
    (dict(z=[1e9]), ValueError, "z must be within"),
    (dict(z=[math.nan]), ValueError, "z must be finite"),
    (dict(stack=[(GOLD, 45.0)]), TypeError, "stack must be"),
    (dict(eps_lower=1 + 1j), ValueError, "eps_lower"),
])
def test_bad_input_names_the_argument(f, over, error, message):
    with pytest.raises(error, match=message):
        f(**{**GOOD, **over})


def test_bad_pattern_input_names_the_argument():
    args = dict(GOOD, p=[0, 0, 1], theta=0.5, phi=0.0)
    with pytest.raises(ValueError, match="not in the layers"):
        stack_emission_pattern(**{**args, "z": -10.0})
    with pytest.raises(ValueError, match="theta"):
        stack_emission_pattern(**{**args, "theta": 4.0})
    with pytest.raises(ValueError, match="na must be within"):
        stack_back_focal_plane(K0, 1.0, 2.25, GOOD["stack"], [0, 0, 1], 30.0, 1.6)
    with pytest.raises(ValueError, match="rtol"):
        stack_radiated_power(**GOOD, rtol=1e-13)


def test_documented_examples_run():
    failures, tried = doctest.testmod(_stack_emission, optionflags=doctest.ELLIPSIS)
    assert tried > 0 and failures == 0
