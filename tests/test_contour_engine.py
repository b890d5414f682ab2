"""The contour-integration engine on test integrands: the Gauss and adaptive
segment rules, the head arch and its edges, the rays of the tail and the
single-point evaluator for equal media, where the six integrals have closed
forms."""

import cmath
import math

import numpy as np
import pytest
import scipy.special as sp

# Test integrands of the probe (a real parameter t, six components):
SMOOTH = 0  # (c + 1) e^t + i cos(3 t)
ZERO = 1
SMOOTH_WITH_NAN = 2  # as SMOOTH, but not a number at one abscissa
DECAYING = 3  # (c + 1) e^-t
CONSTANT = 4  # 1

RAY_ONE, RAY_H1, RAY_H2 = 0, 1, 2

MIDPOINT = ([0.0], [2.0])  # one-point rule: one evaluation per segment, at its middle


def leggauss(n):
    gx, gw = np.polynomial.legendre.leggauss(n)
    return list(gx), list(gw)


def smooth_integral(z0, z1):
    c = np.arange(6) + 1.0
    return c * (math.exp(z1) - math.exp(z0)) + 1j * (math.sin(3 * z1) - math.sin(3 * z0)) / 3


def rule_nodes(z0, z1, gx):
    mid, half = (z0 + z1) * 0.5, (z1 - z0) * 0.5
    return [mid + half * x for x in gx]


def bisection_order(z0, z1, depth, gx, give_whole=False):
    """Abscissae of a segment bisected everywhere down to `depth`: the whole
    segment (unless given), its left and right halves, then the left subtree,
    then the right subtree."""
    ts = []

    def visit(a, b, d, whole_known):
        if not whole_known:
            ts.extend(rule_nodes(a, b, gx))
        m = (a + b) * 0.5
        ts.extend(rule_nodes(a, m, gx) + rule_nodes(m, b, gx))
        if d > 0:
            visit(a, m, d - 1, True)
            visit(m, b, d - 1, True)

    visit(z0, z1, depth, give_whole)
    return ts


# ---------------------------------------------------------------------------
# Gauss and adaptive segments


def test_gauss_segment_maps_the_rule(probe, gauss8):
    gx, gw = list(gauss8[0]), list(gauss8[1])
    out, ts = probe.gauss_segment(SMOOTH, 0.2, 1.1, gx, gw, math.nan)
    np.testing.assert_allclose(ts, rule_nodes(0.2, 1.1, gx), rtol=1e-15, atol=0)
    exact = smooth_integral(0.2, 1.1)
    np.testing.assert_allclose(out, exact, rtol=1e-14, atol=0)
    # reversed ends: the oriented integral
    back, _ = probe.gauss_segment(SMOOTH, 1.1, 0.2, gx, gw, math.nan)
    np.testing.assert_allclose(back, -exact, rtol=1e-14, atol=0)


@pytest.mark.parametrize("ng", [1, 3, 8])
def test_adaptive_segment_evaluation_counts(probe, ng):
    gx, gw = leggauss(ng)
    # accepted at once: the whole segment and the two halves
    _, ts = probe.adaptive_segment(CONSTANT, 0.0, 2.0, 1e-12, 5, gx, gw)
    assert len(ts) == 3 * ng
    # the whole segment handed in: only the halves
    _, ts = probe.adaptive_segment(CONSTANT, 0.0, 2.0, 1e-12, 5, gx, gw, give_whole=True)
    assert len(ts) == 2 * ng
    # depth 0 returns the two-half sum whatever its error
    out, ts = probe.adaptive_segment(SMOOTH, 0.0, 2.0, 0.0, 0, gx, gw)
    assert len(ts) == 3 * ng
    half_sum = np.add(probe.gauss_segment(SMOOTH, 0.0, 1.0, gx, gw, math.nan)[0],
                      probe.gauss_segment(SMOOTH, 1.0, 2.0, gx, gw, math.nan)[0])
    np.testing.assert_allclose(out, half_sum, rtol=1e-15, atol=0)


@pytest.mark.parametrize("give_whole", [False, True])
def test_adaptive_segment_full_bisection_order(probe, give_whole):
    """rtol = 0 on a smooth integrand never agrees exactly: every branch runs
    to the bottom, depth first, left before right."""
    gx, gw = leggauss(3)
    out, ts = probe.adaptive_segment(SMOOTH, 0.0, 1.5, 0.0, 3, gx, gw, give_whole=give_whole)
    expected = bisection_order(0.0, 1.5, 3, gx, give_whole)
    assert len(ts) == (90 if give_whole else 93)
    np.testing.assert_allclose(ts, expected, rtol=1e-15, atol=1e-16)
    # 16 leaves of a 3-point rule on e^t: close to the exact integral
    np.testing.assert_allclose(out, smooth_integral(0.0, 1.5), rtol=1e-9, atol=0)


def test_adaptive_segment_degenerate_and_zero(probe):
    gx, gw = leggauss(3)
    out, ts = probe.adaptive_segment(SMOOTH, 0.7, 0.7, 1e-12, 6, gx, gw)
    assert np.all(np.array(out) == 0) and len(ts) == 9 and set(ts) == {0.7}
    # identically zero: accepted on the first level even with rtol = 0
    out, ts = probe.adaptive_segment(ZERO, 0.0, 3.0, 0.0, 6, gx, gw)
    assert np.all(np.array(out) == 0) and len(ts) == 9


def test_adaptive_segment_not_a_number(probe):
    gx, gw = leggauss(3)
    # a NaN at a node of the left half's rule: the estimate is NaN in every
    # component, which the error test ignores, so the top level accepts it
    nan_t = rule_nodes(0.0, 0.5, gx)[1]
    out, ts = probe.adaptive_segment(SMOOTH_WITH_NAN, 0.0, 1.0, 1e-12, 6, gx, gw, nan_t=nan_t)
    assert len(ts) == 9
    assert np.all(np.isnan(np.array(out).real)) and np.all(np.isnan(np.array(out).imag))
    # a NaN only at a node of the whole-segment rule: the finite two-half sum is returned
    nan_t = rule_nodes(0.0, 1.0, gx)[1]
    out, ts = probe.adaptive_segment(SMOOTH_WITH_NAN, 0.0, 1.0, 1e-12, 6, gx, gw, nan_t=nan_t)
    assert len(ts) == 9 and np.all(np.isfinite(out))
    np.testing.assert_allclose(out, smooth_integral(0.0, 1.0), rtol=1e-6, atol=0)


@pytest.mark.parametrize("z0,z1", [(0.0, 3.0), (-1.0, 2.5), (2.0, 0.5)])
def test_adaptive_segment_accuracy(probe, z0, z1):
    gx, gw = leggauss(3)
    out, _ = probe.adaptive_segment(SMOOTH, z0, z1, 1e-12, 30, gx, gw)
    exact = smooth_integral(z0, z1)
    # one relative test for all six: errors judged against the largest component
    assert np.max(np.abs(np.array(out) - exact)) <= 1e-11 * np.max(np.abs(exact))


# ---------------------------------------------------------------------------
# Head arch

A_EXAMPLE = 2.769729228643118


@pytest.mark.parametrize(
    "a,marks,expected",
    [
        (A_EXAMPLE, [1.0, 2.5],
         [0, A_EXAMPLE / 7, 0.6, 2 * A_EXAMPLE / 7, 0.85, 1.0, 1.15, 3 * A_EXAMPLE / 7, 1.4, 1.5,
          4 * A_EXAMPLE / 7, 5 * A_EXAMPLE / 7, 2.125, 6 * A_EXAMPLE / 7, 2.5, A_EXAMPLE]),
        (1.1, [1.0, 1.0],
         [0, 0.157143, 0.314286, 0.471429, 0.6, 0.628571, 0.785714, 0.85, 0.942857, 1.0, 1.1]),
    ],
)
def test_head_edges_worked_examples(probe, a, marks, expected):
    edges = probe.head_edges(a, marks)
    assert len(edges) == len(expected)
    np.testing.assert_allclose(edges, expected, rtol=0, atol=5e-7)
    assert edges[0] == 0.0 and edges[-1] == a


def test_head_edges_mark_rules(probe):
    a = 3.0
    sevenths = [0.0] + [(a * i) / 7.0 for i in range(1, 7)] + [a]
    # a mark equal to a: only 0.85 a and 0.6 a lie strictly inside
    assert probe.head_edges(a, [a]) == sorted(sevenths + [0.85 * a, 0.6 * a])
    # marks at or below zero, and beyond a / 0.6, add nothing
    for mark in (0.0, -1.0, 1.01 * a / 0.6, 10 * a):
        assert probe.head_edges(a, [mark]) == sevenths
    # a multiple that equals a seventh exactly is one edge, not two
    edges = probe.head_edges(7.0, [1.0])
    assert edges == sorted([float(i) for i in range(8)] + [0.6, 0.85, 1.15, 1.4])


@pytest.mark.parametrize(
    "detour,rho,a,expected",
    [
        (0.0, 1.0, 2.0, 2e-6),  # the floor 1e-6 a
        (0.5, 0.0, 2.0, 0.7),  # rho = 0: capped at 0.35 a
        (0.5, 1e-14, 2.0, 0.7),
        (0.5, 0.9, A_EXAMPLE, 0.5 / 0.9),  # Im(lam) rho stays within detour
        (0.5, 1e-13, 2e13, 5e12),  # lengths in any unit: no fixed smallest rho
    ],
)
def test_arch_height(probe, detour, rho, a, expected):
    assert probe.arch_height(detour, rho, a) == pytest.approx(expected, rel=1e-15)


def test_head_and_tail_wrappers(probe):
    a, H = 2.0, 0.3
    values, lam = probe.head_wrap(a, H, 0.0)
    assert lam == 0
    assert all(v == complex(1.0, math.pi / a * H) for v in values)
    # the top of the arch: lam = a/2 + iH, where the path runs parallel to the real axis
    values, lam = probe.head_wrap(a, H, a / 2)
    assert lam == pytest.approx(complex(a / 2, H), rel=1e-15)
    for v in values:
        assert v == pytest.approx(1.0, abs=1e-15)
    lam = probe.tail_wrap(1.75)
    assert lam == 1.75 and lam.imag == 0.0 and not math.copysign(1.0, lam.imag) < 0


@pytest.mark.parametrize("a,rho,detour", [(A_EXAMPLE, 0.9, 0.5), (1.1, 0.0, 0.5), (5.0, 2.0, 0.0)])
def test_head_contour_of_one(probe, gauss8, a, rho, detour):
    """The contour integral of 1 from 0 to a is a, whatever the arch; every
    evaluation lies on the arch."""
    gx, gw = list(gauss8[0]), list(gauss8[1])
    out, lams, nseg = probe.head_contour(a, rho, [1.0, 2.5], 1e-12, 20, detour, gx, gw)
    for v in out:
        assert abs(v - a) <= 1e-13 * a
    H = probe.arch_height(detour, rho, a)
    lams = np.array(lams)
    np.testing.assert_allclose(lams.imag, H * np.sin(np.pi * lams.real / a), rtol=0, atol=1e-15 * a)
    assert np.all((lams.real >= 0) & (lams.real <= a))
    assert nseg == len(probe.head_edges(a, [1.0, 2.5])) - 1


def test_head_contour_of_zero_length(probe, gauss8):
    gx, gw = list(gauss8[0]), list(gauss8[1])
    out, lams, _ = probe.head_contour(0.0, 1.0, [1.0, 2.5], 1e-12, 20, 0.5, gx, gw)
    assert lams == [] and all(v == 0 for v in out)


# ---------------------------------------------------------------------------
# Rays of the tail


def panels_from_midpoints(ts):
    """With the one-point rule and depth 0 a panel [a, b] is evaluated at its
    middle m, then at the middles l, r of its halves: a = 2l - m, b = 2r - m."""
    ts = np.asarray(ts).reshape(-1, 3)
    m, l, r = ts[:, 0], ts[:, 1], ts[:, 2]
    return np.column_stack([2 * l - m, 2 * r - m])


@pytest.mark.parametrize(
    "lam0,scale,first",
    [
        (10.0, 8.0, [[0, 2], [2, 6], [6, 14], [14, 30], [30, 62]]),  # first panel scale / 4
        (1.0, 8.0, [[0, 1], [1, 3], [3, 7], [7, 15], [15, 31]]),  # first panel lam0
    ],
)
def test_ray_panels_double(probe, lam0, scale, first):
    ok, _, ts = probe.ray_integral_probe(DECAYING, lam0, scale, 0.0, 0, *MIDPOINT)
    panels = panels_from_midpoints(ts)
    np.testing.assert_allclose(panels[: len(first)], first, rtol=1e-15, atol=0)
    # rtol = 0: never quiet while the sum is nonzero, so the panel budget runs out
    assert not ok
    assert len(panels) == probe.QL_MAX_RAY_PANELS
    np.testing.assert_allclose(panels[1:, 0], panels[:-1, 1], rtol=1e-15)


def test_ray_stops_after_two_quiet_panels_in_a_row(probe):
    # panels [0,1], [1,3], [3,7], [7,15], [15,31]: loud, quiet, loud, quiet, quiet
    ok, acc, ts = probe.ray_integral_steps(1.0, 4.0, 1e-3, 0, *MIDPOINT, [0.0, 1.0, 3.0, 7.0], [1.0, 0.0, 1.0])
    assert ok
    np.testing.assert_allclose(panels_from_midpoints(ts), [[0, 1], [1, 3], [3, 7], [7, 15], [15, 31]])
    assert all(v == 5.0 for v in acc)


def test_ray_stops_on_a_decaying_integrand(probe):
    # integral of e^-t over a panel drops below 1e-3 of the running sum first on [7.75, 15.75]
    ok, acc, ts = probe.ray_integral_probe(DECAYING, 1e9, 1.0, 1e-3, 0, *MIDPOINT)
    assert ok
    panels = panels_from_midpoints(ts)
    assert len(panels) == 7 and tuple(panels[-2]) == (7.75, 15.75)


def test_ray_integral_of_a_decaying_integrand(probe, gauss8):
    gx, gw = list(gauss8[0]), list(gauss8[1])
    ok, acc, _ = probe.ray_integral_probe(DECAYING, 10.0, 1.0, 1e-10, 20, gx, gw)
    assert ok
    np.testing.assert_allclose(acc, np.arange(6) + 1.0, rtol=1e-9, atol=0)


def test_ray_from_zero(probe, gauss8):
    """lam0 = 0: panels of zero length, zero sums, quiet at once."""
    gx, gw = list(gauss8[0]), list(gauss8[1])
    ok, acc, ts = probe.ray_integral_probe(DECAYING, 0.0, 1.0, 1e-10, 5, gx, gw)
    assert ok and all(v == 0 for v in acc) and set(ts) == {0.0}
    assert len(ts) == 2 * 3 * len(gx)


RAY_POINT = dict(z=0.1, zp=-0.2, k_p=1.0, k_m=1.5 - 0.01j)


@pytest.mark.parametrize("t", [0.0, 0.6, 7.5])
@pytest.mark.parametrize("direction", [cmath.exp(0.25j * math.pi), cmath.exp(-0.25j * math.pi), 2.0 + 1.0j])
def test_ray_integrand_factors(probe, t, direction):
    lam0, rho = 13.0, 0.8
    lam = lam0 + t * direction
    kernel = np.array(probe.core_six(lam, **RAY_POINT))
    args = (t, lam0, direction, rho)
    point = tuple(RAY_POINT.values())
    # kind RAY_ONE and unknown kinds: the Jacobian alone
    for kind in (RAY_ONE, 7):
        np.testing.assert_allclose(probe.ray_integrand(*args, kind, *point), kernel * direction, rtol=1e-15, atol=0)
    for kind, hankel in ((RAY_H1, sp.hankel1), (RAY_H2, sp.hankel2)):
        expected = kernel * direction * 0.5 * hankel(0, lam * rho)
        np.testing.assert_allclose(probe.ray_integrand(*args, kind, *point), expected, rtol=1e-13, atol=0)


# ---------------------------------------------------------------------------
# Head length and start of the tail


@pytest.mark.parametrize(
    "k_p,k_m,s,lam_mult,expected",
    [
        (1.0, 1.0 + 0j, 10.0, 20.0, (2.2, 6.0)),  # cut: the head floor 2.2 k_p
        (1.0, 0.9 - 0.1j, 10.0, 20.0, (2.2, 6.0)),
        (1.0, 1.0 + 0j, 100.0, 20.0, (2.2, 3.3000000000000003)),  # the tail starts at 1.5 a_head
        (1.0, 1.0 + 0j, 0.1, 20.0, (1.1, 20.0)),  # no cut
        (1.0, 3.0 - 0.4j, 1.0, 3.0, (3.3292041090927427, 9.079647570252934)),  # |k_m| > k_p
    ],
)
def test_far_pair_sizes(probe, k_p, k_m, s, lam_mult, expected):
    assert probe.far_pair_sizes(k_p, k_m, s, lam_mult) == expected


# ---------------------------------------------------------------------------
# Single-point evaluator


def equal_media_closed_forms(k, rho, s):
    """Equal media: I0 = e^{-ikR}/R, I1 = I0/k^2, I4 = -(1/k^2) d^2 I0/ds^2
    with s = z - zp, and I2 = I3 = I5 = 0."""
    R = math.hypot(rho, s)
    E = cmath.exp(-1j * k * R)
    f, df, d2f = E / R, E * (-1j * k / R - 1 / R**2), E * (-(k**2) / R + 2j * k / R**2 + 2 / R**3)
    d2s = d2f * (s / R) ** 2 + df * (1 / R - s**2 / R**3)
    return np.array([f, f / k**2, 0, 0, -d2s / k**2, 0])


@pytest.mark.parametrize("k", [1.0, 2.5])
@pytest.mark.parametrize(
    "rho,z,zp",
    [
        (0.0, 0.5, -0.3),  # rho = 0: one ray, no Hankel factor
        (1.3, 0.0, 0.0),  # both at the interface: the Hankel rays carry all the decay
        (0.7, 0.2, -0.1),
        (3.0, 0.0, -0.05),
    ],
)
def test_six_point_one_equal_media(probe, gauss8, k, rho, z, zp):
    gx, gw = list(gauss8[0]), list(gauss8[1])
    ok, vals, _ = probe.six_point_one(k, complex(k), rho, z, zp, 1e-10, 20.0, 30, 0.5, gx, gw)
    assert ok
    ref = equal_media_closed_forms(k, rho, z - zp)
    assert np.max(np.abs(np.array(vals) - ref)) <= 1e-9 * np.max(np.abs(ref))


def test_six_point_one_reports_unfinished_rays(probe, gauss8):
    gx, gw = list(gauss8[0]), list(gauss8[1])

    def run(rho, rtol):  # depth 2 keeps the 90-panel walks short
        return probe.six_point_one(1.0, 1.5 - 0.01j, rho, 0.2, -0.1, rtol, 20.0, 2, 0.5, gx, gw)[:2]

    for rho in (0.0, 0.7):
        ok, vals = run(rho, 1e-6)
        assert ok and np.all(np.isfinite(vals))
    # rtol = 0: no ray can go quiet on nonzero sums
    ok, _ = run(0.0, 0.0)
    assert not ok
    # On the Hankel rays the doubling panels reach |lam rho| ~ 1e26, where the
    # Hankel functions give up (NaN); NaN sums drop out of the quiet test, so
    # the ray may end there, but never with finite values claimed converged.
    ok, vals = run(0.7, 0.0)
    assert not (ok and np.all(np.isfinite(vals)))


# ---------------------------------------------------------------------------
# The spectral integrands in chunks of nodes, the acceptance test, and the
# work of whole points

CHUNK_MEDIA = [(1.0, 1.5), (1.0, cmath.sqrt(-10 - 1j)), (2.0, 2.0), (1.0, 1.2 - 0.3j)]
PATHS = {
    # name: (path, a, b, kind, rho values, parameters t)
    "upper ray": ("ray", 13.0, cmath.exp(0.25j * math.pi), RAY_H1, (0.8, 40.0), np.linspace(0.0, 30.0, 37)),
    "lower ray": ("ray", 13.0, cmath.exp(-0.25j * math.pi), RAY_H2, (0.8, 40.0), np.linspace(0.0, 30.0, 37)),
    "axis ray": ("ray", 13.0, cmath.exp(0.25j * math.pi), RAY_ONE, (0.0,), np.linspace(0.0, 30.0, 37)),
    "head": ("head", 3.3, 0.3 + 0j, 0, (0.0, 2.0, 30.0), np.linspace(0.0, 3.3, 37)),
    "middle": ("tail", 0.0, 0j, 0, (0.0, 0.7, 10.0), np.linspace(1.0, 60.0, 37)),
}


@pytest.mark.parametrize("k_p,k_m", CHUNK_MEDIA)
@pytest.mark.parametrize("name", list(PATHS))
def test_integrands_in_chunks_are_the_single_node_values(probe, name, k_p, k_m):
    """gauss_segment hands the kernel's integrands up to 16 nodes at a time;
    every node must get the bits of its own one-node evaluation (Bessel
    factor in all three of its methods, Hankel factor from xsf and from the
    expansion), or a segment's sum would depend on how its rule is cut up."""
    path, a, b, kind, rhos, ts = PATHS[name]
    for rho in rhos:
        args = (path, list(ts), a, b, kind, rho, 0.2, -0.1, k_p, k_m)
        one, chunked = np.array(probe.path_integrand(*args, False)), np.array(probe.path_integrand(*args, True))
        assert np.all(np.isfinite(one))
        assert np.array_equal(one.view(np.uint64), chunked.view(np.uint64)), rho


def test_acceptance_test_decides_as_with_abs(probe):
    """adaptive_segment accepts a bisection by moduli from sums of squares
    unless they are too close to the threshold to tell; its decision must be
    the one std::abs (hypot) gives, also right at the threshold, for
    components spread over many magnitudes, for parts whose squares would
    over- or underflow, and for NaN, infinite, zero and negative tolerances."""
    rng = np.random.default_rng(31)
    mismatches, cases = [], 0
    for scale in (1.0, 1e-3, 1e12, 1e-170, 1e170, 1e-310):
        for rtol in (1e-10, 1e-14, 0.0, 1.0, -1e-10, math.nan, math.inf):
            for eps in (0.0, 1e-17, -1e-17, 1e-16, -1e-16, 2e-15, -2e-15, 1e-9, -1e-9, 0.5):
                for _ in range(20):
                    spread = 10.0 ** rng.integers(-8, 1, 6)
                    better = scale * (rng.standard_normal(6) + 1j * rng.standard_normal(6)) * spread
                    bmax = np.max(np.abs(better))
                    d = rng.standard_normal(6) + 1j * rng.standard_normal(6)
                    target = abs(rtol) * bmax * (1.0 + eps) if math.isfinite(rtol) and rtol != 0 else bmax * 1e-12
                    d = d / np.max(np.abs(d)) * target
                    whole = better - d
                    fast, by_abs = probe.within_rtol(list(better), list(whole), rtol, 0.0)
                    cases += 1
                    if fast != by_abs:
                        mismatches.append((scale, rtol, eps))
    # components that are not finite, or exactly zero
    special = [math.nan, math.inf, -math.inf, 0.0]
    for v in special:
        for w in special + [1.0]:
            better = [complex(v, 1.0), complex(1e-3, w), 2.0, 0.0, 1j, 0.5]
            whole = [complex(1.0, v), 1.0, complex(w, 0.0), 0.0, 1j, 0.5]
            for rtol in (1e-10, 0.0, math.inf):
                fast, by_abs = probe.within_rtol(better, whole, rtol, 0.0)
                cases += 1
                if fast != by_abs:
                    mismatches.append((v, w, rtol))
    assert not mismatches, (len(mismatches), cases, mismatches[:5])


# Kernel evaluations per point (the work budget's count) as the adaptive
# method spent them before its arithmetic was made faster: the same nodes and
# the same acceptance decisions give the same count.
EVALUATIONS = [
    # (k_m, rho, z, zp, rtol, evaluations)
    (1.5, 1.3, 0.2, -0.1, 1e-10, 2864),
    (cmath.sqrt(-10 - 1j), 10.0, 0.2, -0.1, 1e-10, 6816),
    (cmath.sqrt(-10 - 1j), 10.0, 0.2, -0.1, 1e-12, 12640),
    (cmath.sqrt(-10 - 1j), 2.0, 27.0, -3.0, 1e-8, 2720),
    (3.5 - 0.01j, 40.0, 0.5, -0.5, 1e-10, 19920),
    (1.0001 - 1e-5j, 2.0, 0.0, -30.0, 1e-12, 5184),
    (1.5 - 0.01j, 0.05, 0.1, -0.1, 1e-8, 1712),
    (1.0, 0.0, 0.3, -0.2, 1e-12, 2656),
]


@pytest.mark.parametrize("k_m,rho,z,zp,rtol,expected", EVALUATIONS)
def test_six_point_one_evaluations(probe, gauss8, k_m, rho, z, zp, rtol, expected):
    gx, gw = list(gauss8[0]), list(gauss8[1])
    ok, vals, used = probe.six_point_one(1.0, k_m, rho, z, zp, rtol, 20.0, 20, 0.5, gx, gw, -1)
    assert ok and np.all(np.isfinite(vals))
    assert used == expected
