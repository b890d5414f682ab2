"""What a dipole at the interface sends out (quenloc._emission), against
closed forms and identities: the Fresnel coefficients at normal incidence
and in extended precision, the free dipole when the media are equal, the
pattern integrated over the sphere (quadrature here) against the radiated
power, the pupil of the back focal plane against the cone it sees, the
mirror limit, the u-integrals by adaptive quadrature, the plasmon channel
and the quasi-static limit against the decay rate from the reflected
field's integrals on a path above the real axis, and bad input."""

import cmath
import doctest
import math

import mpmath as mp
import numpy as np
import pytest
from scipy import integrate

import quenloc
from quenloc import _emission
from quenloc._emission import _fresnel, _plasmon_rate, _quasi_static, _radiated_power

RTOL = 1e-10

# ---------------------------------------------------------------------------
# Fresnel coefficients


def fresnel_mp(lam, k1, k2):
    """The conventions' formulas in 40 digits (no rewriting against cancellation)."""
    with mp.workdps(40):
        lam, k1, k2 = mp.mpc(lam), mp.mpc(k1), mp.mpc(k2)

        def gamma(k):
            g = mp.sqrt(lam * lam - k * k)
            return -g if mp.re(g) < 0 else g

        g1, g2 = gamma(k1), gamma(k2)
        d = k2**2 * g1 + k1**2 * g2
        return [complex(v) for v in ((g1 - g2) / (g1 + g2), (k2**2 * g1 - k1**2 * g2) / d, 2 * g1 / (g1 + g2),
                                     2 * k1 * k2 * g1 / d)]


@pytest.mark.parametrize("lam, k1, k2", [
    (0.3, 1.0, 1.5),                       # propagating on both sides
    (1.2, 1.0, 1.5),                       # evanescent above
    (1.2, 1.5, 1.0),                       # total internal reflection
    (0.7, 1.0, cmath.sqrt(-10 - 0.1j)),    # a metal (4th quadrant after the sign below)
    (0.3, 1.0, 1.0 + 2.0**-40),            # nearly equal media: the differences keep their digits
    (1.0 + 0.2j, 1.0, 1.5 - 0.01j),        # complex lam
])
def test_fresnel_coefficients_match_extended_precision(lam, k1, k2):
    k2 = complex(abs(k2.real), -abs(k2.imag)) if isinstance(k2, complex) else k2
    got = [complex(v) for v in _fresnel(lam, k1, k2)]
    want = fresnel_mp(lam, k1, k2)
    assert max(abs(g - w) / abs(w) for g, w in zip(got, want)) < 1e-13


def test_fresnel_at_normal_incidence_and_total_reflection():
    n1, n2 = 1.0, 1.5
    r_s, r_p, t_s, t_p = (complex(v) for v in _fresnel(0.0, n1, n2))
    # the E field of an x-polarised wave: (n1 - n2) / (n1 + n2) either way; p^- = -x^ flips r_p's sign
    assert abs(r_s - (n1 - n2) / (n1 + n2)) < 1e-15 and abs(r_p + r_s) < 1e-15
    assert abs(t_s - 2 * n1 / (n1 + n2)) < 1e-15 and abs(t_p - t_s) < 1e-15
    lam = np.linspace(1.01, 1.49, 7)       # beyond the critical angle, from glass into air
    r_s, r_p, _, _ = _fresnel(lam, 1.5, 1.0)
    assert np.allclose(abs(r_s), 1.0, atol=1e-15, rtol=0) and np.allclose(abs(r_p), 1.0, atol=1e-15, rtol=0)


# ---------------------------------------------------------------------------
# The far-field pattern


MOMENTS = {"perp": [0, 0, 1], "par": [1, 0, 0], "complex": [1.0, 2.0j, 0.5 - 1.0j]}


def unit(p):
    p = np.asarray(p, complex)
    return p / np.linalg.norm(p)


def weights(p):
    """(perpendicular, parallel) weights of a moment in the power it radiates."""
    u = unit(p)
    return abs(u[2]) ** 2, abs(u[0]) ** 2 + abs(u[1]) ** 2


@pytest.mark.parametrize("eps, z", [(1.0, 0.3), (2.25, 0.3), (2.25, -1.7)])
@pytest.mark.parametrize("moment", MOMENTS)
def test_equal_media_give_the_free_dipole(eps, z, moment):
    theta = np.linspace(0.0, np.pi, 13)[:, None]        # includes pi / 2
    phi = np.linspace(0.0, 2 * np.pi, 9)[None, :]
    r = np.stack(np.broadcast_arrays(np.sin(theta) * np.cos(phi), np.sin(theta) * np.sin(phi), np.cos(theta)), -1)
    free = 3 / (8 * np.pi) * np.linalg.norm(np.cross(unit(MOMENTS[moment]), r), axis=-1) ** 2
    got = quenloc.emission_pattern(1.3, eps, eps, MOMENTS[moment], z, theta, phi)
    assert got.shape == (13, 9)
    assert np.abs(got - free).max() < 1e-14


# Media and heights (k0 = 1): a dipole above or below glass, above air from
# glass, in glass under air, above silicon, and above a metal (no far field below).
SPHERE = {
    "above glass": (1.0, 2.25, 0.3),
    "above glass, far": (1.0, 2.25, 2.9),
    "in glass above air": (2.25, 1.0, 0.4),
    "in glass below air": (1.0, 2.25, -0.4),
    "above silicon": (1.0, 12.0, 0.15),
    "above a metal": (1.0, -10.0 - 1.0j, 0.2),
}


def critical_angles(eps_u, eps_l):
    """The critical angles (from +z) where the pattern has square-root corners."""
    up = [math.asin(math.sqrt(eps_l.real / eps_u))] if isinstance(eps_l, float) and eps_l < eps_u else []
    down = [math.pi - math.asin(math.sqrt(eps_u / eps_l))] if isinstance(eps_l, float) and eps_l > eps_u else []
    return up, down


def hemispheres(eps_u, eps_l, p, z):
    """The pattern integrated over each hemisphere: adaptive in theta, the
    azimuth (trigonometric of degree 2) exactly by 8 equispaced points."""
    phi = np.arange(8) * (np.pi / 4)

    def ring(t):
        return math.sin(t) * (np.pi / 4) * quenloc.emission_pattern(1.0, eps_u, eps_l, p, z, t, phi).sum()

    up_pts, down_pts = critical_angles(eps_u, eps_l)
    options = dict(limit=400, epsabs=1e-13, epsrel=1e-12)
    return (integrate.quad(ring, 0.0, np.pi / 2, points=up_pts or None, **options)[0],
            integrate.quad(ring, np.pi / 2, np.pi, points=down_pts or None, **options)[0])


@pytest.mark.parametrize("case", SPHERE)
def test_pattern_over_the_sphere_is_the_radiated_power(case):
    eps_u, eps_l, z = SPHERE[case]
    P = _radiated_power(1.0, eps_u, eps_l, z)
    for name, p in MOMENTS.items():
        w_perp, w_par = weights(p)
        up, down = hemispheres(eps_u, eps_l, p, z)
        want_up = w_perp * P.up_perp + w_par * P.up_par
        want_down = w_perp * P.down_perp + w_par * P.down_par
        assert abs(up - want_up) < 1e-9 * want_up, (name, up, want_up)
        assert abs(down - want_down) <= 1e-9 * max(want_down, 1e-300), (name, down, want_down)


@pytest.mark.parametrize("eps_l, z", [(2.25, 0.3), (2.25, -0.5), (0.5, 1.1), (-10 - 1j, 0.2), (12.0 - 0.5j, 0.05)])
def test_perpendicular_dipole_pattern_has_no_azimuth(eps_l, z):
    theta = np.linspace(0.01, np.pi - 0.01, 25)[:, None]
    f = quenloc.emission_pattern(1.0, 1.0, eps_l, [0, 0, 1j], z, theta, np.linspace(0, 2 * np.pi, 7))
    assert np.ptp(f, axis=1).max() <= 1e-14 * f.max()


@pytest.mark.parametrize("eps_l, theta, why", [
    (-10 - 1j, np.linspace(np.pi / 2 + 1e-3, np.pi, 9), "into a metal"),
    (2.25 - 0.3j, np.linspace(np.pi / 2 + 1e-3, np.pi, 9), "into an absorbing dielectric"),
    (-4.0, np.linspace(np.pi / 2 + 1e-3, np.pi, 9), "into a lossless metal"),
    (2.25, np.pi / 2, "grazing"),
    (-10 - 1j, np.pi / 2, "grazing above a metal"),
])
def test_no_light_where_there_is_no_far_field(eps_l, theta, why):
    f = quenloc.emission_pattern(1.0, 1.0, eps_l, MOMENTS["complex"], 0.3, theta, 0.4)
    assert (f == 0).all(), why


def test_pattern_broadcasts_moments_heights_and_directions():
    p = np.array([[0, 0, 1], [1, 0, 0]])[:, None, None, :]      # (2, 1, 1, 3)
    z = np.array([0.2, -0.3])[None, :, None]                    # (1, 2, 1)
    theta = np.linspace(0.1, 3.0, 5)                            # (5,)
    f = quenloc.emission_pattern(1.0, 1.0, 2.25, p, z, theta, 0.7)
    assert f.shape == (2, 2, 5)
    for i in range(2):
        for j in range(2):
            one = quenloc.emission_pattern(1.0, 1.0, 2.25, p[i, 0, 0], z[0, j, 0], theta, 0.7)
            assert np.array_equal(f[i, j], one)


# ---------------------------------------------------------------------------
# The back focal plane


@pytest.mark.parametrize("eps_u, eps_l, p, z, na, medium", [
    (1.0, 2.25, [0, 0, 1], 0.1, 1.4, "lower"),           # beyond the critical angle: the ring inside the pupil
    (1.0, 2.25, [1, 0.3j, 0.2], 0.1, 1.4, "lower"),
    (1.0, 2.25, [1, 0, 0], 0.4, 0.9, "upper"),
    (1.0, 2.25, [1, 0, 1j], -0.3, 0.95, "upper"),         # looking at a dipole in the glass from the air
    (1.0, -10 - 1j, [0, 1, 1], 0.2, 0.8, "upper"),
])
def test_pupil_collects_what_the_cone_receives(eps_u, eps_l, p, z, na, medium):
    n = math.sqrt((eps_l if medium == "lower" else eps_u).real)
    phi = np.arange(8) * (np.pi / 4)

    def ring(t):
        theta = np.pi - t if medium == "lower" else t
        return math.sin(t) * (np.pi / 4) * quenloc.emission_pattern(1.0, eps_u, eps_l, p, z, theta, phi).sum()

    crit = [math.asin(math.sqrt(eps_u) / n)] if medium == "lower" and math.sqrt(eps_u) < na else None
    cone = integrate.quad(ring, 0.0, math.asin(na / n), points=crit, limit=400, epsabs=1e-13, epsrel=1e-11)[0]
    sx, sy, img = quenloc.back_focal_plane(1.0, eps_u, eps_l, p, z, na, medium=medium, n_pixels=401)
    assert sx.shape == sy.shape == img.shape == (401, 401)
    assert np.array_equal(np.isnan(img), np.hypot(sx, sy) > na)
    ds = sx[0, 1] - sx[0, 0]
    # the pixel sum over the disc: its rim limits it to a few 1e-4
    assert abs(np.nansum(img) * ds * ds / cone - 1) < 2e-3


@pytest.mark.parametrize("eps_l, z", [(2.25, 0.02), (2.25, 0.3), (6.0, 0.05)])
def test_ring_at_the_critical_angle(eps_l, z):
    # na and the pixels put one pixel of the row through the centre on s = n_upper = 1
    sx, sy, img = quenloc.back_focal_plane(1.0, 1.0, eps_l, [0, 0, 1], z, 1.25, n_pixels=201)
    row = img[100]
    assert abs(abs(sx[100, np.argmax(row)]) - 1.0) < 1e-12


# ---------------------------------------------------------------------------
# Radiated power


def up_quad(k2, kh):
    """The u-integrals of the upper half-space by adaptive quadrature."""
    def coeffs(u):
        r_s, r_p, _, _ = _fresnel(math.sqrt(1 - u * u), 1.0, k2)
        return complex(r_s), complex(r_p)

    def perp(u):
        return 0.75 * (1 - u * u) * abs(1 + coeffs(u)[1] * cmath.exp(-2j * kh * u)) ** 2

    def par(u):
        r_s, r_p = coeffs(u)
        e = cmath.exp(-2j * kh * u)
        return 0.375 * (abs(1 + r_s * e) ** 2 + u * u * abs(1 - r_p * e) ** 2)

    crit = [math.sqrt(1 - k2.real**2)] if k2.imag == 0 and 0 < k2.real < 1 else None
    options = dict(points=crit, limit=2000, epsabs=1e-15, epsrel=1e-13)
    return integrate.quad(perp, 0, 1, **options)[0], integrate.quad(par, 0, 1, **options)[0]


@pytest.mark.parametrize("eps_l", [2.25, 1 / 2.25, -10 - 0.1j, -10.0, -11.7 - 1.26j, 15.0 - 0.15j, 0.5 - 1e-6j, -1.0 - 0.01j])
def test_upward_power_matches_adaptive_quadrature(eps_l):
    kh = np.array([1e-3, 0.1, 1.0, 7.3, 40.0, 100.0])
    P = _radiated_power(1.0, 1.0, eps_l, kh, rtol=RTOL)
    k2 = quenloc.k_medium(1.0, eps_l)
    for i, h in enumerate(kh):
        perp, par = up_quad(k2, h)
        assert abs(P.up_perp[i] - perp) < RTOL * perp and abs(P.up_par[i] - par) < RTOL * par, h


# Media for the check against twice the nodes: glass, both ways; a metal, a
# lossless one, a near-perfect one and an almost vanishing one; silicon; a
# barely absorbing dielectric (branch point next to the axis); nearly equal media.
CONVERGENCE = [2.25, 1 / 2.25, 16.0, -10 - 0.1j, -10.0, -1e8 - 1e5j, -1e-10 - 1e-12j, 15.0 - 0.15j, 0.5 - 1e-6j,
               1.0 + 1e-9, 1.0 + 1e-7 - 1e-9j]


@pytest.mark.parametrize("eps_l", CONVERGENCE)
@pytest.mark.parametrize("rtol", [1e-6, 1e-12])
def test_twice_the_nodes_change_no_part_beyond_rtol(eps_l, rtol):
    kh = np.geomspace(1e-3, 1e2, 300)
    z = np.concatenate([kh, -kh]) if isinstance(eps_l, float) and eps_l > 0 else kh
    once = _radiated_power(1.0, 1.0, eps_l, z, rtol=rtol)
    twice = _radiated_power(1.0, 1.0, eps_l, z, rtol=rtol, _scale=2)
    for a, b, name in zip(once, twice, once._fields):
        assert (np.abs(a - b) <= rtol * np.maximum(np.abs(b), 1e-300)).all(), name


def test_equal_media_radiate_half_each_way():
    P = _radiated_power(1.0, 2.25, 2.25, [1e-3, 0.7, -5.0, 80.0])
    for part in P:
        assert np.array_equal(part, np.full(4, 0.5))


def test_a_dipole_below_radiates_as_its_mirror_image_above():
    # in glass under air at depth d, and in glass over air at height d: up and down trade places
    below = _radiated_power(1.0, 1.0, 2.25, [-0.2, -1.5])
    mirror = _radiated_power(1.0, 2.25, 1.0, [0.2, 1.5])
    for a, b in ((below.up_perp, mirror.down_perp), (below.up_par, mirror.down_par),
                 (below.down_perp, mirror.up_perp), (below.down_par, mirror.up_par)):
        assert np.allclose(a, b, rtol=1e-13, atol=0)


@pytest.mark.parametrize("kh", [1e-3, 3e-3])
def test_near_a_perfect_mirror_the_image_doubles_or_cancels(kh):
    P = _radiated_power(1.0, 1.0, -1e8 - 1e5j, kh)
    assert abs(P.up_perp - 2.0) < 1e-3 and P.up_par < 1e-4 and P.down_perp == P.down_par == 0


def test_heights_group_without_changing_any_value():
    kh = np.geomspace(1e-3, 1e2, 50)
    together = _radiated_power(1.0, 1.0, 2.25, kh)
    alone = [_radiated_power(1.0, 1.0, 2.25, h) for h in kh[::7]]
    for j, one in zip(range(0, 50, 7), alone):
        assert all(abs(a[j] - float(b)) <= 1e-13 * abs(a[j]) for a, b in zip(together, one))


# ---------------------------------------------------------------------------
# Plasmon channel and quasi-static limit, against the decay rate


def decay_rate(eps_l, kh):
    """1 - 6 pi Im G_S (perpendicular, parallel; k1 = 1) from the reflected
    field's integrals, on a path above the real axis up to L and on the axis
    beyond (the plasmon pole lies below the axis)."""
    k2 = quenloc.k_medium(1.0, eps_l)
    L = 3.0 * max(1.0, abs(cmath.sqrt(eps_l / (1 + eps_l))))

    def f(t, zz):
        lam, dlam = (t + 0.3j * math.sin(math.pi * t / L), 1 + 0.3j * math.pi / L * math.cos(math.pi * t / L)) \
            if t < L else (t, 1.0)
        r_s, r_p, _, _ = (complex(v) for v in _fresnel(lam, 1.0, k2))
        g1 = cmath.sqrt(lam * lam - 1)
        e = cmath.exp(-2 * g1 * kh)
        g = lam**3 * r_p * e / g1 / (4 * math.pi) if zz else lam * e * (r_s + r_p * g1 * g1) / g1 / (8 * math.pi)
        return (g * dlam).imag

    out = []
    for zz in (True, False):
        im = sum(integrate.quad(f, a, b, args=(zz,), limit=2000, epsabs=1e-14, epsrel=1e-12)[0]
                 for a, b in ((0, L), (L, L + 40.0 / kh)))
        out.append(1 - 6 * math.pi * im)
    return out


@pytest.mark.parametrize("eps_l, kh, tol", [
    (-10 - 0.1j, 0.3, 0.03), (-10 - 0.1j, 1.0, 0.03), (-10 - 0.1j, 3.0, 0.03),
    (-10 - 0.01j, 0.3, 0.03), (-10 - 0.01j, 3.0, 0.03),
    (-3 - 0.05j, 1.0, 0.03),
])
def test_plasmon_channel_is_the_non_radiative_decay_of_a_low_loss_metal(eps_l, kh, tol):
    """Perpendicular at the loss 0.1; the parallel dipole couples to the
    plasmon twenty times less, so that the absorption of its other waves
    only drops below a few per cent at the loss 0.01."""
    total = decay_rate(eps_l, kh)
    P = _radiated_power(1.0, 1.0, eps_l, kh)
    plasmon = _plasmon_rate(1.0, 1.0, eps_l, kh)
    non_radiative = (total[0] - P.up_perp, total[1] - P.up_par)
    assert abs(non_radiative[0] / plasmon[0] - 1) < tol
    if abs(eps_l.imag) <= 0.01:
        assert abs(non_radiative[1] / plasmon[1] - 1) < tol


@pytest.mark.parametrize("eps_l", [-1.5 - 0.01j, -3 - 0.5j, -10 - 0.1j, -100 - 10j, -1e6 - 1j])
def test_plasmon_channel_is_positive_and_dies_with_height(eps_l):
    perp, par = _plasmon_rate(1.0, 1.0, eps_l, [0.1, 1.0, 10.0])
    assert (perp > 0).all() and (par > 0).all() and (np.diff(perp) < 0).all() and (np.diff(par) < 0).all()


@pytest.mark.parametrize("eps_l, z", [(2.25, 0.5), (-0.5 - 0.1j, 0.5), (-10 - 0.1j, -0.5)])
def test_no_plasmon_without_a_guiding_metal(eps_l, z):
    if z < 0:
        with pytest.raises(ValueError, match="z < 0"):
            _plasmon_rate(1.0, 1.0, eps_l, z)
    else:
        assert _plasmon_rate(1.0, 1.0, eps_l, z) == (0.0, 0.0)


@pytest.mark.parametrize("eps_l", [-10 - 3j, 2.25 - 1j])
def test_quasi_static_limit_is_the_non_radiative_decay_close_to_the_surface(eps_l):
    kh = 1e-3
    total = decay_rate(eps_l, kh)
    P = _radiated_power(1.0, 1.0, eps_l, kh)
    perp, par = _quasi_static(1.0, 1.0, eps_l, kh)
    assert abs((total[0] - P.up_perp) / perp - 1) < 1e-4 and abs((total[1] - P.up_par) / par - 1) < 1e-4
    assert perp == 2 * par and perp > 0
    below = _quasi_static(1.0, 1.0, 2.25, -0.1)     # between lossless media nothing is absorbed
    assert below == (0.0, 0.0)


# ---------------------------------------------------------------------------
# Bad input


GOOD = dict(k0=1.0, eps_upper=1.0, eps_lower=2.25, p=[0, 0, 1], z=0.3, theta=0.5, phi=0.0)


@pytest.mark.parametrize("over, message", [
    (dict(k0=0.0), "k0"), (dict(k0=math.inf), "k0"), (dict(k0=-1.0), "k0"),
    (dict(eps_upper=-1.0), "eps_upper"), (dict(eps_upper=1 - 0.1j), "eps_upper"),
    (dict(eps_lower=2.25 + 0.1j), "eps_lower"), (dict(eps_lower=math.nan), "eps_lower"),
    (dict(z=0.0), "z must be nonzero"), (dict(z=-0.3, eps_lower=2.25 - 0.1j), "z < 0"),
    (dict(z=-0.3, eps_lower=-10.0), "z < 0"), (dict(z=1e7), "z must be within"), (dict(z=1e-21), "z must be within"),
    (dict(z=math.nan), "z must be finite"),
    (dict(theta=-0.1), "theta"), (dict(theta=3.2), "theta"), (dict(phi=math.inf), "phi"),
    (dict(p=[0, 0, 0]), "p must be nonzero"), (dict(p=[1, 0]), "p must have"), (dict(p=[1, math.nan, 0]), "p must be finite"),
    (dict(p=np.ones((2, 3)), theta=np.ones(3)), "p, z, theta and phi do not broadcast"),
])
def test_bad_pattern_input_names_the_argument(over, message):
    with pytest.raises(ValueError, match=message):
        quenloc.emission_pattern(**{**GOOD, **over})


@pytest.mark.parametrize("over, message", [
    (dict(na=1.5), r"na must be within \(0, n\) with n = 1\.5"), (dict(na=0.0), "na"), (dict(na=math.nan), "na"),
    (dict(na=1.1, medium="upper"), "na must be within"), (dict(medium="side"), "medium"),
    (dict(medium="lower", eps_lower=2.25 - 0.1j), "medium='lower' needs a transparent"),
    (dict(n_pixels=1), "n_pixels"), (dict(n_pixels=5000), "n_pixels"),
    (dict(p=np.ones((2, 3))), "p must be one vector"), (dict(z=[0.1, 0.2]), "z must be a number"),
    (dict(z=0.0), "z must be nonzero"),
])
def test_bad_back_focal_plane_input_names_the_argument(over, message):
    args = dict(k0=1.0, eps_upper=1.0, eps_lower=2.25, p=[0, 0, 1], z=0.1, na=1.2)
    with pytest.raises(ValueError, match=message):
        quenloc.back_focal_plane(**{**args, **over})


@pytest.mark.parametrize("f", [_radiated_power, _plasmon_rate, _quasi_static])
@pytest.mark.parametrize("over, message", [
    (dict(z=[0.1, 0.0]), "z must be nonzero"), (dict(z=[0.1, -0.2], eps_lower=-10 - 1j), "z < 0"),
    (dict(k0=-1.0), "k0"), (dict(eps_lower=1 + 1j), "eps_lower"),
])
def test_bad_rate_input_names_the_argument(f, over, message):
    args = dict(k0=1.0, eps_upper=1.0, eps_lower=2.25, z=[0.1])
    with pytest.raises(ValueError, match=message):
        f(**{**args, **over})


@pytest.mark.parametrize("rtol", [0.0, 1e-13, 0.1])
def test_rtol_outside_its_range_is_refused(rtol):
    with pytest.raises(ValueError, match="rtol"):
        _radiated_power(1.0, 1.0, 2.25, 0.1, rtol=rtol)


def test_documented_examples_run():
    failures, tried = doctest.testmod(_emission, optionflags=doctest.ELLIPSIS)
    assert tried > 0 and failures == 0
