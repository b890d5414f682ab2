"""The column method's internal pieces: seed refinement, the composite Gauss
rule, a column's nodes and weights (head arch, real stretch, tail rays), the
per-node factors, the blocked member sums on each instruction set (portable,
AVX2, AVX-512), and the recurrence over members on a uniform grid."""

import importlib
import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from scipy import special

TWO_PI = 2.0 * np.pi
SQRT3 = np.sqrt(3.0)
# The two components of the +45 degree ray direction (they differ by one ulp).
RAY_RE, RAY_IM = 0.7071067811865476, 0.7071067811865475
GX2, GW2 = np.polynomial.legendre.leggauss(2)

# The reference column: k_p = 1, k_m = 2, lam_mult = 10, s_min = 1.
REF = dict(k_p=1.0, k_m=2.0 + 0.0j, s_min=1.0, lam_mult=10.0)


def rule(probe, rho, k_p=1.0, k_m=2.0 + 0.0j, s_min=1.0, lam_mult=10.0, p=0, detour=1.0, gauss=(GX2, GW2)):
    lam, w = probe.column_rule(rho, k_p, complex(k_m), s_min, lam_mult, p, detour, gauss[0], gauss[1])
    return np.asarray(lam, dtype=complex), np.asarray(w, dtype=complex)


def stretches(lam, w):
    """Split a rule into head (the off-axis prefix), middle (the run of nodes
    on the real axis) and tail (the rest), as (nodes, weights) pairs."""
    on_axis = lam.imag == 0.0
    i0 = int(np.argmax(on_axis))
    assert on_axis[i0], "no node on the real axis"
    i1 = i0 + int(np.argmin(on_axis[i0:]))
    assert not on_axis[i1], "no tail"
    return (lam[:i0], w[:i0]), (lam[i0:i1], w[i0:i1]), (lam[i1:], w[i1:])


def panels_2pt(t):
    """Panel edges and per-node Gauss weights behind 2-point-rule nodes t
    (p = 0, the nodes of a panel being mid -/+ half / sqrt(3))."""
    t = np.asarray(t, dtype=float).reshape(-1, 2)
    mid = 0.5 * (t[:, 0] + t[:, 1])
    half = 0.5 * SQRT3 * (t[:, 1] - t[:, 0])
    a, b = mid - half, mid + half
    np.testing.assert_allclose(a[1:], b[:-1], rtol=1e-13, atol=1e-13, err_msg="panels are not contiguous")
    return np.append(a, b[-1]), np.repeat(half, 2)


def ulps(got, ref):
    got, ref = np.asarray(got, dtype=float), np.asarray(ref, dtype=float)
    unit = np.spacing(np.maximum(np.abs(got), np.abs(ref)))
    return np.where(got == ref, 0.0, np.abs(got - ref) / unit)


# Every member-sum path; the ones this CPU cannot run are skipped.
PATHS = ["dispatched", "portable", "avx2", "avx512"]
VECTOR_PATHS = ["avx2", "avx512"]


def need_path(probe, path):
    if path != "dispatched" and path not in probe.sum_paths():
        pytest.skip(f"this CPU (or a build without libmvec) cannot run the {path} path")


# ---------------------------------------------------------------------------
# Seed refinement


@pytest.mark.parametrize(
    "edges, rho, expected",
    [
        ([0.0, 1.0], 0.0, [0.0, 1.0]),  # a panel from 0 is not limited by the grading
        ([1.0, 10.0], 0.0, [1.0, 2.0, 4.0, 8.0, 10.0]),  # geometric grading only
        ([1.0, 10.0], -3.0, [1.0, 2.0, 4.0, 8.0, 10.0]),  # rho <= 0: no Bessel cap
        ([1.0, 10.0], float("nan"), [1.0, 2.0, 4.0, 8.0, 10.0]),
        ([0.0, 10.0], TWO_PI, [float(i) for i in range(11)]),  # cap 2 pi / rho = 1
        ([-2.0, 3.0], 0.0, [-2.0, 3.0]),  # a panel starting below 0 is capped by the period only
        ([-2.0, 3.0], TWO_PI, [-2.0, -1.0, 0.0, 1.0, 2.0, 3.0]),
        ([7.5], 1.0, [7.5]),
        ([5.0, 3.0], 1.0, [5.0, 3.0]),  # a backward interval is one panel
        ([1.0, 1.0], 1.0, [1.0, 1.0]),  # a repeated seed is a zero-length panel
    ],
)
def test_sub_seed_cases(probe, edges, rho, expected):
    assert probe.sub_seed(edges, rho) == expected


@pytest.mark.parametrize("rho", [0.0, 0.37, 3.7, 25.0])
def test_sub_seed_keeps_seeds_and_caps_panels(probe, rho):
    seeds = [0.0, 0.1, 2.2 / 7.0, 0.7, 0.85 * 1.3, 2.2, 2.2 * 3 / 7.0 + 2.0, 31.3]
    out = np.asarray(probe.sub_seed(seeds, rho))
    # Every seed stands in the output with its exact value, in order ...
    pos = np.searchsorted(out, seeds)
    assert np.array_equal(out[pos], seeds)
    assert np.all(np.diff(pos) > 0) and pos[0] == 0 and pos[-1] == len(out) - 1
    # ... and the points added between two seeds lie strictly inside.
    lengths = np.diff(out)
    assert np.all(lengths > 0)
    cap = TWO_PI / rho if rho > 0 else np.inf
    slack = 4 * np.spacing(out[1:])  # differences of neighbours round
    assert np.all(lengths <= cap + slack)
    starts = out[:-1]
    grade = np.where(starts > 0, starts, np.inf)
    assert np.all(lengths <= grade + slack)
    # Greedy refinement: every added point sits one full allowed step after its predecessor.
    added = np.setdiff1d(np.arange(len(out)), pos)
    np.testing.assert_allclose(lengths[added - 1], np.minimum(cap, grade[added - 1]), rtol=0,
                               atol=slack.max())


@pytest.mark.parametrize(
    "lo, e",
    [
        (2.2, 1.2),
        (10.0, 1.0),
        # 2.2 + (0.4 - 2.2) rounds to 0.3999999999999999 < 0.4: a refinement that
        # compares lo + step with e then adds a point beyond the interval and a
        # second, forward sliver panel [0.3999999999999999, 0.4].
        (2.2, 0.4),
        (2.2, 0.22),
    ],
)
@pytest.mark.parametrize("rho", [0.0, 1.0])
def test_sub_seed_backward_interval_is_one_panel(probe, lo, e, rho):
    assert probe.sub_seed([lo, e], rho) == [lo, e]


# ---------------------------------------------------------------------------
# Composite Gauss rule


def test_fixed_gauss_two_subpanels(probe):
    t, wt = probe.fixed_gauss([0.0, 2.0], 1, GX2, GW2)
    d = 0.5 / SQRT3
    np.testing.assert_allclose(t, [0.5 - d, 0.5 + d, 1.5 - d, 1.5 + d], rtol=1e-15)
    np.testing.assert_allclose(wt, [0.5] * 4, rtol=1e-15)
    assert sum(wt) == pytest.approx(2.0, rel=1e-15)


@pytest.mark.parametrize("edges", [[], [1.5]])
def test_fixed_gauss_needs_two_edges(probe, edges):
    assert probe.fixed_gauss(edges, 3, GX2, GW2) == ([], [])


@pytest.mark.parametrize("p", [0, 2])
def test_fixed_gauss_backward_panel(probe, p):
    t, wt = probe.fixed_gauss([1.0, 0.0], p, GX2, GW2)
    t, wt = np.asarray(t), np.asarray(wt)
    assert len(t) == 2 * 2**p
    assert np.all((t > 0) & (t < 1)) and np.all(wt < 0)
    assert wt.sum() == pytest.approx(-1.0, rel=1e-14)
    # Sub-panels run from 1 down to 0.
    assert np.all(np.diff(t[::2]) < 0)
    # and x -> x^3 integrates from 1 to 0.
    assert np.dot(wt, t**3) == pytest.approx(-0.25, rel=1e-14)


@pytest.mark.parametrize("p", [0, 1, 3, 6])
@pytest.mark.parametrize("ng", [1, 3, 5])
def test_fixed_gauss_is_exact_on_polynomials(probe, p, ng):
    gx, gw = np.polynomial.legendre.leggauss(ng)
    edges = [-1.0, 0.3, 0.5, 2.0, 1.25]  # uneven panels, the last one backward
    t, wt = map(np.asarray, probe.fixed_gauss(edges, p, gx, gw))
    assert len(t) == (len(edges) - 1) * 2**p * ng
    for d in range(2 * ng):
        exact = (edges[-1] ** (d + 1) - edges[0] ** (d + 1)) / (d + 1)
        assert np.dot(wt, t**d) == pytest.approx(exact, rel=1e-13, abs=1e-13), d
    if p == 0:
        # One degree more is not exact: the rule really is the caller's ng points.
        assert abs(np.dot(wt, t ** (2 * ng)) - (edges[-1] ** (2 * ng + 1) - 1.0) / (2 * ng + 1)) > 1e-12


def test_fixed_gauss_keeps_the_callers_node_order(probe):
    gx, gw = np.array([0.5, -0.5, 0.0]), np.array([0.1, 0.2, 0.3])
    t, wt = probe.fixed_gauss([0.0, 4.0, 6.0], 1, gx, gw)
    np.testing.assert_allclose(t, [1.5, 0.5, 1.0, 3.5, 2.5, 3.0, 4.75, 4.25, 4.5, 5.75, 5.25, 5.5], rtol=1e-15)
    np.testing.assert_allclose(wt, [0.1, 0.2, 0.3] * 2 + [0.05, 0.1, 0.15] * 2, rtol=1e-15)


# ---------------------------------------------------------------------------
# Smallest vertical separation


@pytest.mark.parametrize(
    "z, zp, lo, hi, expected",
    [
        ([0.3], [-0.4], 0, 1, 0.7),
        ([1.0, 0.5], [-1.0, 0.0], 0, 2, 0.5),
        ([0.1, 1.0, 0.5, 0.05], [-0.1, -1.0, 0.0, 0.0], 1, 3, 0.5),  # only members lo .. hi-1
        ([0.0, 2.0], [0.0, -1.0], 0, 2, 0.0),
    ],
)
def test_s_min_of(probe, z, zp, lo, hi, expected):
    assert probe.s_min_of(z, zp, lo, hi) == pytest.approx(expected, rel=1e-15)


# ---------------------------------------------------------------------------
# Column rule: layout and sizes

HEAD_SEEDS_REF = [0.0, 2.2 / 7, 0.6, 2 * 2.2 / 7, 0.85, 3 * 2.2 / 7, 1.0, 1.15, 1.2, 4 * 2.2 / 7, 1.4,
                  5 * 2.2 / 7, 1.7, 6 * 2.2 / 7, 2.0, 2.2]


@pytest.mark.parametrize(
    "rho, middle_edges, n_tail",
    [
        (0.0, [2.2, 4.4, 8.8, 17.6, 20.0], 16),  # one ray, 8 panels
        (1.0, [2.2, 4.4, 8.8, 8.8 + TWO_PI, 20.0], 32),  # two rays of 8 panels; the 2 pi cap bites once
    ],
)
def test_reference_column_layout(probe, rho, middle_edges, n_tail):
    lam, w = rule(probe, rho, **REF)
    head, mid, tail = stretches(lam, w)
    assert len(lam) == {0.0: 54, 1.0: 70}[rho]
    assert (len(head[0]), len(mid[0]), len(tail[0])) == (30, 8, n_tail)
    head_edges, _ = panels_2pt(head[0].real)
    np.testing.assert_allclose(head_edges, HEAD_SEEDS_REF, rtol=1e-13, atol=1e-15)
    mid_edges, _ = panels_2pt(mid[0].real)
    np.testing.assert_allclose(mid_edges, middle_edges, rtol=1e-13)


def sevenths(a):
    return [a * i / 7 for i in range(1, 7)]


A_LOSSY = 1.1 * abs(2.0 - 0.7j)
A_NEG = 1.1 * abs(-2.0 + 0.1j)


@pytest.mark.parametrize(
    "k_p, k_m, seeds",
    [
        (1.0, 2.0, HEAD_SEEDS_REF),
        # The head's end follows |k_m|, the marks follow |Re k_m|: 2 * 1.15 = 2.3 < 1.1 |2 - 0.7i| stays.
        (1.0, 2.0 - 0.7j,
         sorted([0.0, A_LOSSY] + sevenths(A_LOSSY) + [0.6, 0.85, 1.0, 1.15, 1.2, 1.4, 1.7, 2.0, 2.3])),
        (2.0, 2.0, sorted([0.0, 2.2] + sevenths(2.2) + [1.2, 1.7, 2.0])),  # equal marks collapse
        (0.0, 2.0j, [0.0] + sevenths(2.2) + [2.2]),  # k_p <= 0 and Re k_m = 0 give no mark
        # A negative k_p gives no mark; Re k_m counts by its size.
        (-1.0, -2.0 + 0.1j, sorted([0.0, A_NEG] + sevenths(A_NEG) + [1.2, 1.7, 2.0])),
    ],
)
@pytest.mark.parametrize("rho", [0.0, 1.0])
def test_head_seeds(probe, k_p, k_m, seeds, rho):
    lam, w = rule(probe, rho, k_p=k_p, k_m=k_m, s_min=1.0, lam_mult=10.0)
    head, _, _ = stretches(lam, w)
    edges, _ = panels_2pt(head[0].real)
    np.testing.assert_allclose(edges, seeds, rtol=1e-13, atol=1e-15)


@pytest.mark.parametrize(
    "rho, detour, height",
    [
        (0.0, 1.0, 0.35 * 2.2),  # rho = 0: the arch takes its ceiling
        (0.0, 1e-13, 0.35 * 2.2),  # ... whatever the detour: no length counts as rho = 0
        (1.0, 0.1, 0.1),  # Im(lam) * rho = detour
        (2.0, 0.5, 0.25),
        (1.0, 5.0, 0.35 * 2.2),  # capped at 0.35 a_head
        (1.0, 0.0, 1e-6 * 2.2),  # floored: the path still leaves the axis
        (1.0, -1.0, 1e-6 * 2.2),
    ],
)
def test_head_arch_and_its_jacobian(probe, rho, detour, height):
    lam, w = rule(probe, rho, detour=detour, **REF)
    (hl, hw), _, _ = stretches(lam, w)
    a_head = 2.2
    theta = np.pi * hl.real / a_head
    np.testing.assert_allclose(hl.imag, height * np.sin(theta), rtol=1e-13)
    if rho == 0.0:
        # J0(0) = 1: the weight is the Gauss weight times d lam / d t alone.
        _, wt = panels_2pt(hl.real)
        np.testing.assert_allclose(hw.real, wt, rtol=1e-13)
        np.testing.assert_allclose(hw.imag, wt * (np.pi / a_head) * height * np.cos(theta), rtol=1e-12,
                                   atol=1e-15)
        assert hw.real.sum() == pytest.approx(a_head, rel=1e-14)


@pytest.mark.parametrize(
    "rho, k_p, k_m, s_min, lam_mult, a_head, lam_top",
    [
        (0.0, 1.0, 2.0, 1.0, 10.0, 2.2, 20.0),  # 20 <= 60 / 1: no cut
        (0.5, 1.0, 2.0, 0.0, 10.0, 2.2, 20.0),  # s_min = 0: no cut
        (0.0, 1.0, 2.0, 5.0, 10.0, 2.2, 12.0),  # lam_top cut to 60 / 5
        (0.0, 0.5, 2.0, 50.0, 10.0, 2.2, 3.3),  # cut to 60 / 50, but the head passes Re k_m: 1.1 * 2
        (0.0, 0.5, 0.6 - 2.0j, 50.0, 10.0, 1.2, 1.8),  # Re k_m small: the head is cut to 60 / 50
        (0.0, 2.0, 2.0, 40.0, 10.0, 4.4, 6.6),  # the head never ends before 2.2 k_p
        (0.0, 1.0, 2.0, 1.0, 0.6, 2.2, 1.2),  # lam_top < a_head: the middle runs backwards
    ],
)
def test_extents(probe, rho, k_p, k_m, s_min, lam_mult, a_head, lam_top):
    lam, w = rule(probe, rho, k_p=k_p, k_m=k_m, s_min=s_min, lam_mult=lam_mult)
    (hl, _), (ml, mw), (tl, tw) = stretches(lam, w)
    head_edges, _ = panels_2pt(hl.real)
    mid_edges, _ = panels_2pt(ml.real)
    assert head_edges[0] == pytest.approx(0.0, abs=1e-15)
    assert head_edges[-1] == pytest.approx(a_head, rel=1e-13)
    assert np.all((hl.real > 0) & (hl.real < a_head))
    assert mid_edges[0] == pytest.approx(a_head, rel=1e-13)
    assert mid_edges[-1] == pytest.approx(lam_top, rel=1e-13)
    assert np.all((ml.real > min(a_head, lam_top)) & (ml.real < max(a_head, lam_top)))
    if rho == 0.0:
        # No Bessel factor: the middle weights integrate 1 from a_head to lam_top.
        assert mw.real.sum() == pytest.approx(lam_top - a_head, rel=1e-13)
        assert np.all(np.sign(mw.real) == np.sign(lam_top - a_head))
    # The tail leaves lam_top on the +45 degree ray (the upper one of two when rho > 0).
    t = (tl[: len(tl) // 2] if rho > 0 else tl).imag / RAY_IM
    assert np.all(t > 0)
    np.testing.assert_allclose(tl.real[: len(t)] - RAY_RE * t, lam_top, rtol=1e-13)


@pytest.mark.parametrize(
    "rho, s_min, lam_mult, n_panels",
    [
        (0.0, 1.0, 10.0, 8),  # scale sqrt 2: 0, 0.25 sqrt 2, ... 255 * 0.25 sqrt 2 = 90.156
        (1.0, 1.0, 10.0, 8),  # scale sqrt 2 / 2
        (2.0, 0.0, 10.0, 8),  # s_min = 0: scale sqrt 2 / rho
        (0.0, 0.01, 10.0, 9),  # 0.25 scale > lam_top = 20: the first step is lam_top
        (0.0, 0.01, 7.5, 10),  # 511 * 15 lies between 50 and 60 scale: one more doubling
        (1.0, 1.0, 0.2, 8),  # lam_top = 0.4 > 0.25 scale
        (0.3, 0.05, 10.0, 8),
    ],
)
def test_tail_edges_double_up_to_the_dead_range(probe, rho, s_min, lam_mult, n_panels):
    lam, w = rule(probe, rho, s_min=s_min, lam_mult=lam_mult)
    _, _, (tl, _) = stretches(lam, w)
    up = tl[: len(tl) // 2] if rho > 0 else tl
    edges, _ = panels_2pt(up.imag / RAY_IM)
    scale = np.sqrt(2.0) / (s_min + rho)
    lam_top = 2.0 * lam_mult  # no dead-range cut in these cases
    step = min(lam_top, 0.25 * scale)
    assert len(edges) - 1 == n_panels
    np.testing.assert_allclose(edges, step * (2.0 ** np.arange(n_panels + 1) - 1.0), rtol=1e-13, atol=1e-15)
    assert edges[-2] < 60.0 * scale <= edges[-1]
    if (rho, s_min) == (0.0, 1.0):
        assert edges[-1] == pytest.approx(90.15611460128481, rel=1e-14)


@pytest.mark.parametrize("rho", [0.5, 3.0, 40.0])
def test_two_rays_mirror_each_other(probe, rho):
    lam, w = rule(probe, rho, p=1, **REF)
    _, _, (tl, tw) = stretches(lam, w)
    n = len(tl) // 2
    assert len(tl) == 2 * n
    up, dn = tl[:n] - 20.0, tl[n:] - 20.0
    assert np.all(up.imag > 0) and np.all(dn.imag < 0)
    # Same parameters on both rays: the offsets from lam_top are exact conjugates.
    assert np.array_equal(up, np.conj(dn))
    # H0(2)(conj x) = conj H0(1)(x), so the weights are conjugates too.
    np.testing.assert_allclose(tw[n:], np.conj(tw[:n]), rtol=1e-12, atol=1e-300)


@pytest.mark.parametrize("rho, detour", [(0.7, 1.0), (4.0, 1.0), (25.0, 3.0)])
def test_weights_carry_jacobian_and_bessel_hankel_factors(probe, rho, detour):
    a_head = 2.2
    lam, w = rule(probe, rho, detour=detour, **REF)
    (hl, hw), (ml, mw), (tl, tw) = stretches(lam, w)
    scale_w = np.abs(w).max()

    def close(got, want):
        np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-15 * scale_w)

    height = max(1e-6 * a_head, min(detour / rho, 0.35 * a_head))
    _, wt = panels_2pt(hl.real)
    dl = 1.0 + 1j * (np.pi / a_head) * height * np.cos(np.pi * hl.real / a_head)
    close(hw, dl * wt * special.jv(0, hl * rho))
    _, wt = panels_2pt(ml.real)
    close(mw, wt * special.jv(0, ml.real * rho))
    n = len(tl) // 2
    ray = complex(RAY_RE, RAY_IM)
    _, wt = panels_2pt(tl[:n].imag / RAY_IM)
    close(tw[:n], ray * wt * 0.5 * special.hankel1(0, tl[:n] * rho))
    close(tw[n:], np.conj(ray) * wt * 0.5 * special.hankel2(0, tl[n:] * rho))


# ---------------------------------------------------------------------------
# Column rule: what it integrates.  g(lam) = exp(-lam s) and lam exp(-lam s)
# are entire, so the bent path changes nothing and
#   int_0^inf exp(-lam s) J0(lam rho) dlam = 1 / sqrt(s^2 + rho^2),
#   int_0^inf lam exp(-lam s) J0(lam rho) dlam = s / (s^2 + rho^2)^(3/2)
# (at s = 0 in the Abel sense: 1 / rho and 0).


@pytest.mark.parametrize(
    "rho, s_min, s",
    [
        (0.0, 1.0, 1.0),
        (0.0, 0.3, 2.0),
        (1e-3, 1.0, 1.0),
        (1.0, 1.0, 1.0),
        (0.5, 0.2, 0.3),
        (3.0, 0.5, 0.5),
        (10.0, 0.5, 0.7),
        (2.0, 0.0, 0.05),  # the Hankel rays carry a large part
        (2.0, 0.0, 0.0),
        (0.5, 0.0, 0.0),
        (1.0, 5.0, 5.0),  # dead-range cut
    ],
)
def test_rule_integrates_laplace_bessel_transforms(probe, gauss8, rho, s_min, s):
    lam, w = rule(probe, rho, k_p=1.0, k_m=2.0, s_min=s_min, lam_mult=10.0, p=1, gauss=gauss8)
    r = np.hypot(s, rho)
    got0 = np.sum(w * np.exp(-lam * s))
    got1 = np.sum(w * lam * np.exp(-lam * s))
    assert got0 == pytest.approx(1.0 / r, rel=1e-11)
    assert got1 == pytest.approx(s / r**3, rel=1e-11, abs=1e-12 / r**2)


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("rho, z, zp", [(0.0, 0.5, -0.5), (1.0, 0.3, -0.2), (3.0, 0.0, -0.4), (2.0, 0.0, 0.0)])
def test_equal_media_column_gives_the_free_space_field(probe, gauss8, path, rho, z, zp):
    """Two equal media: g_p = g_m = g and the six sums are Sommerfeld's
    identity G = exp(-i k R) / R = int lam exp(-g s) / g J0(lam rho) dlam
    and its second derivative in s (s = z - zp)."""
    need_path(probe, path)
    k = 1.0
    s = z - zp
    lam, w = rule(probe, rho, k_p=k, k_m=k, s_min=s, lam_mult=10.0, p=3, gauss=gauss8)
    out = np.asarray(probe.column_member(lam, w, k, complex(k), z, zp, path))
    r = np.hypot(rho, s)
    g_free = np.exp(-1j * k * r) / r
    d_r = (-1j * k - 1.0 / r) * g_free
    d_rr = ((-1j * k - 1.0 / r) ** 2 + 1.0 / r**2) * g_free
    g_ss = d_rr * (s / r) ** 2 + d_r * rho**2 / r**3
    expected = np.array([g_free, g_free / k**2, 0.0, 0.0, -g_ss / k**2, 0.0])
    np.testing.assert_allclose(out, expected, rtol=0, atol=1e-10 * abs(g_free))


# ---------------------------------------------------------------------------
# Per-node factors

K_P, K_M = 1.0, 1.5 - 0.3j


def factors(probe, lam, w, k_p=K_P, k_m=K_M):
    gpr, gpi, gmr, gmi, fr, fi = map(np.asarray, probe.column_factors(list(lam), list(w), k_p, complex(k_m)))
    f = (fr + 1j * fi).reshape(6, len(lam))
    return gpr + 1j * gpi, gmr + 1j * gmi, f


def test_factors_times_exponential_is_the_kernel(probe):
    rng = np.random.default_rng(7)
    lam = np.array([0.3 + 0.2j, 0.5, 0.95 + 0.05j, 1.7, 25.0, 20.0 + 3.0j, 20.0 - 3.0j, 3e-3 + 1e-3j])
    w = rng.normal(size=len(lam)) + 1j * rng.normal(size=len(lam))
    g_p, g_m, f = factors(probe, lam, w)
    np.testing.assert_allclose(g_p**2, lam**2 - K_P**2, rtol=1e-13, atol=1e-15)
    np.testing.assert_allclose(g_m**2, lam**2 - K_M**2, rtol=1e-13, atol=1e-15)
    # Below k_p on the real axis g_p sits on the positive imaginary axis, above it on the positive real axis.
    assert g_p[1] == pytest.approx(1j * np.sqrt(0.75), rel=1e-15)
    assert g_p[3] == pytest.approx(np.sqrt(1.7**2 - 1.0), rel=1e-15)
    for z, zp in [(0.4, -0.7), (0.0, -0.05), (1.3, 0.0)]:
        e = np.exp(-g_p * z + g_m * zp)
        for k, (l, wk) in enumerate(zip(lam, w)):
            kernel = np.asarray(probe.core_six(complex(l), z, zp, K_P, K_M))
            np.testing.assert_allclose(f[:, k] * e[k], kernel * wk, rtol=1e-13, atol=1e-300)


# ---------------------------------------------------------------------------
# Member sums


def nodes(k, seed=3):
    rng = np.random.default_rng(seed)
    lam = rng.uniform(0.0, 10.0, k) + 1j * rng.uniform(-0.5, 0.5, k) * (rng.random(k) < 0.5)
    w = (1.0 + np.arange(k)) * np.exp(2j * np.pi * rng.random(k))
    return lam, w


def summed(probe, lam, w, z, zp):
    """The member sum from the stored factors, in numpy."""
    g_p, g_m, f = factors(probe, lam, w)
    terms = f * np.exp(-g_p * z + g_m * zp)
    return terms.sum(axis=1), np.abs(terms).sum(axis=1)


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("k", [0, 1, 2, 3, 4, 5, 7, 8, 9, 63, 64, 65, 67, 72, 128, 131])
def test_member_sum_over_blocks(probe, path, k):
    need_path(probe, path)
    lam, w = nodes(k)
    z, zp = 0.3, -0.2
    out = np.asarray(probe.column_member(list(lam), list(w), K_P, complex(K_M), z, zp, path))
    if k == 0:
        assert np.array_equal(out, np.zeros(6, complex))
        return
    want, size = summed(probe, lam, w, z, zp)
    assert np.all(np.abs(out - want) <= 1e-13 * size)


@pytest.mark.parametrize("path", PATHS)
def test_member_on_the_interface_sums_the_factors(probe, path):
    need_path(probe, path)
    lam, w = rule(probe, 1.0, **REF)  # 70 nodes: a full block and a short one
    _, _, f = factors(probe, lam, w)
    out = np.asarray(probe.column_member(list(lam), list(w), K_P, complex(K_M), 0.0, 0.0, path))
    assert np.all(np.abs(out - f.sum(axis=1)) <= 1e-14 * np.abs(f).sum(axis=1))


LIVE, DEAD = 3.0, 1000.0  # exponent -g_p(lam) at z = 1, zp = 0: about -2.8 and -1000
NAN = float("nan")


def member_nodes(k, dead=(), nan_w=(), nan_lam=()):
    lam = np.full(k, LIVE, dtype=complex)
    w = np.ones(k, dtype=complex)
    lam[list(dead)] = DEAD
    w[list(nan_w)] = complex(NAN, NAN)
    lam[list(nan_lam)] = complex(NAN, NAN)
    return lam, w


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize(
    "k, dead, nan_w, nan_lam, live",
    [
        # A whole block below exp's underflow is skipped, not-a-number factors and all.
        (65, range(64), range(64), (), [64]),
        (130, range(128), range(0, 128, 3), (), [128, 129]),
        # A block whose exponents are all not-a-number is skipped as well.
        (65, (), (), range(64), [64]),
        (65, range(1, 64), range(1, 64), [0], [64]),
        # A short last block: its zero padding counts for nothing.
        (70, range(64, 70), range(64, 70), (), list(range(64))),
        # One live node keeps its block: its dead nodes are evaluated (0 * NaN).
        (64, range(63), range(32), (), None),
        (66, list(range(64)) + [65], [65], (), None),
        (3, [1], [1], (), None),
    ],
)
def test_dead_blocks_are_skipped_live_blocks_evaluated_in_full(probe, path, k, dead, nan_w, nan_lam, live):
    need_path(probe, path)
    lam, w = member_nodes(k, dead, nan_w, nan_lam)
    out = np.asarray(probe.column_member(list(lam), list(w), K_P, complex(K_M), 1.0, 0.0, path))
    if live is None:
        assert np.all(np.isnan(out.real) | np.isnan(out.imag)), out
        return
    one = np.asarray(probe.core_six(complex(LIVE), 1.0, 0.0, K_P, K_M))
    np.testing.assert_allclose(out, len(live) * one, rtol=1e-14)


# ---------------------------------------------------------------------------
# The instruction sets


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("lam", [0.3 + 0.2j, 0.5, 1.7, 20.0 - 3.0j])
def test_one_node_sum_is_the_kernel_times_the_weight(probe, path, lam):
    need_path(probe, path)
    w = 0.3 - 1.1j
    for z, zp in [(0.4, -0.7), (0.0, 0.0), (2.5, -0.1)]:
        out = np.asarray(probe.column_member([lam], [w], K_P, complex(K_M), z, zp, path))
        kernel = np.asarray(probe.core_six(complex(lam), z, zp, K_P, K_M))
        np.testing.assert_allclose(out, kernel * w, rtol=1e-13, atol=0)


@pytest.mark.parametrize("path", VECTOR_PATHS)
@pytest.mark.parametrize("rho, z, zp", [(1.3, 0.0, -0.1), (1.3, 4.0, -0.1), (2.0, 0.0, 0.0), (25.0, 0.2, -0.3)])
def test_vector_paths_agree_with_the_portable_one(probe, gauss8, path, rho, z, zp):
    need_path(probe, path)
    lam, w = rule(probe, rho, k_p=1.0, k_m=K_M, s_min=z - zp, lam_mult=20.0, p=3, detour=0.5, gauss=gauss8)
    args = (list(lam), list(w), K_P, complex(K_M), z, zp)
    here = np.asarray(probe.column_member(*args, path))
    portable = np.asarray(probe.column_member(*args, "portable"))
    _, size = summed(probe, lam, w, z, zp)
    assert np.all(np.abs(here - portable) <= 5e-15 * size)


@pytest.mark.parametrize("path", VECTOR_PATHS)
def test_eleven_components_on_every_path(probe, gauss8, path):
    """The field transmitted downwards with its curl: eleven sums, more than
    the widest path keeps in registers in one pass (it takes two), against
    the portable path and against the sum of kernel times weight."""
    need_path(probe, path)
    lam, w = rule(probe, 1.3, k_p=1.0, k_m=K_M, s_min=0.3, lam_mult=20.0, p=3, detour=0.5, gauss=gauss8)
    args = (list(lam), list(w), K_P, complex(K_M), 0.2, -0.1)
    here = np.asarray(probe.side_member(*args, path))
    portable = np.asarray(probe.side_member(*args, "portable"))
    from quenloc._side_kernels import kernels
    terms = kernels(np.asarray(lam), 0.2, -0.1, K_P, K_M, placement="down") * np.asarray(w)[:, None]
    size = np.abs(terms).sum(axis=0)
    assert here.shape == (11,)
    assert np.all(np.abs(here - portable) <= 5e-15 * size)
    assert np.all(np.abs(portable - terms.sum(axis=0)) <= 5e-14 * size)


@pytest.mark.parametrize("path", VECTOR_PATHS)
@pytest.mark.parametrize("n", [1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 63, 64, 1001])
@pytest.mark.parametrize(
    "ar_range, ai_range",
    [((-20.0, 20.0), (-10.0, 10.0)), ((-745.0, 709.0), (-1e3, 1e3)), ((-1.0, 1.0), (-1e5, 1e5))],
)
def test_block_exp_paths_agree(probe, path, n, ar_range, ai_range):
    need_path(probe, path)
    rng = np.random.default_rng(n)
    ar = rng.uniform(*ar_range, n)
    ai = rng.uniform(*ai_range, n)
    er_v, ei_v = map(np.asarray, probe.block_exp(list(ar), list(ai), path))
    er_p, ei_p = map(np.asarray, probe.block_exp(list(ar), list(ai), "portable"))
    worst = max(ulps(er_v, er_p).max(), ulps(ei_v, ei_p).max())
    print(f"{path} n={n} exponents {ar_range}: worst difference from the portable path {worst:g} ulp")
    assert worst <= 8
    # The nodes past the last full vector take the scalar route on both paths.
    rest = n - n % (4 if path == "avx2" else 8)
    assert np.array_equal(er_v[rest:], er_p[rest:]) and np.array_equal(ei_v[rest:], ei_p[rest:])
    ex = np.exp(ar)
    for er, ei in [(er_v, ei_v), (er_p, ei_p)]:
        assert ulps(er, ex * np.cos(ai)).max() <= 8
        assert ulps(ei, ex * np.sin(ai)).max() <= 8


def test_dispatch_picks_the_widest_path(probe):
    paths = probe.sum_paths()
    assert paths[0] == "portable" and paths == ["portable", "avx2", "avx512"][: len(paths)]
    assert probe.sum_path() == paths[-1]
    with pytest.raises(ValueError, match="^unknown path sse$"):
        probe.column_member([1.0], [1.0], K_P, complex(K_M), 0.1, 0.0, "sse")
    if len(paths) < 3:
        with pytest.raises(ValueError, match="cannot run the avx512 path"):
            probe.column_member([1.0], [1.0], K_P, complex(K_M), 0.1, 0.0, "avx512")
    lam, w = rule(probe, 1.5, p=2, **REF)
    args = (list(lam), list(w), K_P, complex(K_M), 0.2, -0.1)
    assert probe.column_member(*args, "dispatched") == probe.column_member(*args, paths[-1])


MASKED_RUN = """
import json, subprocess, sys
import numpy as np
sys.path.insert(0, sys.argv[1])
import _quenloc_probe as probe
import quenloc._near_interface_accel as accel
import quenloc._platform as platform
kw = json.loads(sys.argv[2])
kw["k_m"] = complex(*kw["k_m"])
lam, w = probe.column_rule(1.5, 1.0, 2.0 + 0j, 1.0, 10.0, 2, 1.0, kw["gx"], kw["gw"])
args = (lam, w, 1.0, 1.5 - 0.3j, 0.2, -0.1)
same = probe.column_member(*args, "dispatched") == probe.column_member(*args, sys.argv[4])
rows = accel.near_interface_six_columns(**kw)
np.save(sys.argv[3], rows)
info = subprocess.run([sys.executable, "-m", "quenloc.cli", "info"], capture_output=True, text=True).stdout
line = [l for l in info.splitlines() if l.startswith("column method path")]
print(json.dumps({"probe": probe.sum_path(), "dispatch": same, "installed": platform.vector_path(),
                  "info": line[0].split()[3] if line else None}))
"""


# glibc (2.33 and later) masks a CPU feature for CPU_FEATURE_ACTIVE with this tunable.
@pytest.mark.parametrize("mask, expected", [("-AVX512F", "avx2"), ("-AVX2", "portable")])
def test_masked_cpu_features_select_a_narrower_path_with_the_same_rows(probe, accel, gauss8, tmp_path, mask,
                                                                         expected):
    here_path = probe.sum_path()
    if here_path == expected or expected not in probe.sum_paths():
        pytest.skip(f"masking {mask} changes nothing on this CPU (active path {here_path})")
    gx, gw = gauss8
    rng = np.random.default_rng(11)
    rho = [0.0, 0.5, 2.0, 7.0, 0.8, 1.3]
    counts = [3, 5, 2, 4, 40, 70]  # the column of 40 is summed over its members in parallel
    z = rng.uniform(0.0, 1.0, sum(counts))
    zp = -rng.uniform(0.0, 1.0, sum(counts))
    z[10] = zp[10] = 0.0  # a member on the interface (rho = 7)
    z[-70:], zp[-70:] = np.linspace(0.0, 3.0, 70), -0.1  # a uniform grid: the recurrence
    kw = dict(k_p=1.0, k_m=[1.5, -0.3], rho=rho, offsets=np.concatenate([[0], np.cumsum(counts)]).tolist(),
              z=z.tolist(), zp=zp.tolist(), lam_mult=10.0, p=2, detour=1.0, n_threads=2, gx=gx.tolist(),
              gw=gw.tolist())
    here = accel.near_interface_six_columns(**{**kw, "k_m": complex(*kw["k_m"])})
    assert importlib.import_module("quenloc._platform").vector_path() == here_path

    out_file = tmp_path / "rows.npy"
    env = dict(os.environ, GLIBC_TUNABLES=f"glibc.cpu.hwcaps={mask}")
    run = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(MASKED_RUN), os.path.dirname(probe.__file__), json.dumps(kw),
         str(out_file), expected],
        capture_output=True, text=True, env=env, timeout=300,
    )
    assert run.returncode == 0, run.stderr
    report = json.loads(run.stdout.strip().splitlines()[-1])
    assert report == {"probe": expected, "dispatch": True, "installed": expected, "info": expected}, (
        f"{mask} did not select the {expected} path: {report}"
    )
    there = np.load(out_file)
    assert there.shape == here.shape == (sum(counts), 6)
    assert np.all(np.isfinite(here))
    # The rows differ in their last bits (the installed module really took the
    # other path) and agree to rounding.
    assert not np.array_equal(there, here)
    size = np.abs(here).max(axis=0)
    assert np.all(np.abs(there - here) <= 1e-13 * np.maximum(np.abs(here), 1e-3 * size))


# ---------------------------------------------------------------------------
# The recurrence over members on a uniform grid.  Truth: the same sums of
# F exp(-g_p z + g_m zp) over the rule's nodes in extended precision.

RESTART = 32


@pytest.fixture(scope="module")
def extended():
    if np.finfo(np.longdouble).eps > 1e-18:
        pytest.skip("numpy's long double is no wider than double here")


def truth_rows(probe, lam, w, k_m, z, zp):
    """(rows, sizes): the member sums in long double, and per row the largest
    sum of |terms| over the six components (the scale of its rounding)."""
    g_p, g_m, f = factors(probe, lam, w, k_m=k_m)
    gp, gm, ff = g_p.astype(np.clongdouble), g_m.astype(np.clongdouble), f.astype(np.clongdouble)
    rows, sizes = [], []
    for a, b in zip(z, zp):
        t = ff * np.exp(gm * np.longdouble(b) - gp * np.longdouble(a))
        rows.append(t.sum(axis=1))
        sizes.append(np.abs(t).sum(axis=1).max())
    return np.array(rows, dtype=complex), np.array(sizes, dtype=float)


def row_errors(got, ref, sizes):
    """Largest component error of each row over its largest modulus, and over
    its rounding scale sum |terms|."""
    e = np.abs(got - ref).max(axis=1)
    return e / np.abs(ref).max(axis=1), e / sizes


def walked(probe, lam, w, k_m, z, zp, path, direct=False):
    return np.asarray(probe.column_walk(list(lam), list(w), K_P, complex(k_m), list(z), list(zp), path, direct))


MEDIA = {
    "equal": 1.0 + 0.0j,
    "metal": complex(np.sqrt(-10 - 1j)),
    "high index": 3.5 - 0.01j,
    "nearly equal": 1.0001 - 1e-5j,
    "glass": 1.5 + 0.0j,
}
# (rho, z grid, zp): near the source; rising until most node blocks are
# skipped; falling, so that skipped blocks come back; on the interface far
# out (rows 10^4 times smaller than their terms); a deep source.
GRIDS = {
    "near": (1.3, np.linspace(0.0, 5.0, 200), -0.1),
    "rising": (0.0, np.linspace(0.0, 40.0, 150), -0.3),
    "falling": (2.0, np.linspace(40.0, 0.0, 150), -0.3),
    "interface": (40.0, np.linspace(0.0, 3.0, 70), 0.0),
    "deep": (0.5, np.linspace(0.0, 2.0, 70), -5.0),
}


def grid_rule(probe, gauss8, k_m, rho, z, zp):
    return rule(probe, rho, k_p=K_P, k_m=k_m, s_min=float(np.min(z - zp)), lam_mult=20.0, p=3, detour=0.5,
                gauss=gauss8)


@pytest.mark.parametrize("grid", list(GRIDS))
@pytest.mark.parametrize("medium", list(MEDIA))
def test_recurrence_is_as_accurate_as_the_direct_sums(probe, gauss8, extended, medium, grid):
    k_m = MEDIA[medium]
    rho, z, zp0 = GRIDS[grid]
    zp = np.full(z.size, zp0)
    lam, w = grid_rule(probe, gauss8, k_m, rho, z, zp)
    truth, sizes = truth_rows(probe, lam, w, k_m, z, zp)
    if grid in ("rising", "falling"):
        # Some node blocks lie below exp's underflow for part of the members.
        g_p, g_m, _ = factors(probe, lam, w, k_m=k_m)
        top = [(np.real(g_m[None, :] * zp[:, None] - g_p[None, :] * z[:, None]))[:, b : b + 64].max(axis=1)
               for b in range(0, lam.size, 64)]
        skipped = np.array(top) < -746.0
        assert skipped.any(axis=0).any() and not skipped.all(axis=0).any()
    for path in probe.sum_paths():
        walk = walked(probe, lam, w, k_m, z, zp, path)
        direct = walked(probe, lam, w, k_m, z, zp, path, direct=True)
        rel_w, scale_w = row_errors(walk, truth, sizes)
        rel_d, scale_d = row_errors(direct, truth, sizes)
        print(f"{medium} {grid} {path}: walk {rel_w.max():.1e} of the row, {scale_w.max():.1e} of sum |terms|; "
              f"direct {rel_d.max():.1e}, {scale_d.max():.1e}")
        # Both within a few roundings of the terms: a few 1e-15 of a row whose
        # terms do not cancel, more of one that is much smaller than its terms.
        assert scale_w.max() <= 3e-15 and scale_d.max() <= 3e-15


def test_recurrence_over_ten_thousand_members(probe, gauss8):
    # Glass below, a source at zp = -0.1, 10 000 members on a uniform grid in [0, 5].
    n = 10_000
    z, zp = np.linspace(0.0, 5.0, n), np.full(n, -0.1)
    lam, w = grid_rule(probe, gauss8, 1.5, 1.3, z, zp)
    for path in probe.sum_paths():
        walk = walked(probe, lam, w, 1.5, z, zp, path)
        direct = walked(probe, lam, w, 1.5, z, zp, path, direct=True)
        diff = np.abs(walk - direct).max(axis=1) / np.abs(direct).max(axis=1)
        print(f"{path}: worst row difference from the direct sums {diff.max():.2e}, median {np.median(diff):.1e}")
        assert diff.max() <= 6e-15 and np.median(diff) <= 1e-15


@pytest.mark.parametrize("path", PATHS)
def test_which_members_recur(probe, gauss8, path):
    need_path(probe, path)
    n = 100
    z, zp = np.linspace(0.0, 2.0, n), np.full(n, -0.2)
    zp[50] = -0.3  # off the grid: members 50 and 51 are summed directly
    z[70] += 1e-9  # a step off the grid: members 70 and 71
    z[80] += 3 * np.spacing(z[80])  # a few ulps: still on it
    lam, w = grid_rule(probe, gauss8, K_M, 1.1, z, zp)
    walk = walked(probe, lam, w, K_M, z, zp, path)
    direct = walked(probe, lam, w, K_M, z, zp, path, direct=True)
    same = np.all(walk == direct, axis=1)
    # Block starts and members off the grid are the direct sums bit for bit;
    # the others come from the recurrence (their last bits differ somewhere).
    alone = {0, 32, 64, 96, 50, 51, 70, 71}
    assert all(same[i] for i in alone)
    assert not same[[i for i in range(n) if i not in alone]].all()
    assert np.max(np.abs(walk - direct)) <= 1e-14 * np.abs(direct).max()
    # Scattered members: a block's second member defines its step, so only
    # it recurs (from a step far from 1 at some nodes); the others are direct.
    scattered = np.random.default_rng(5).uniform(0.0, 2.0, n)
    walk = walked(probe, lam, w, K_M, scattered, zp, path)
    direct = walked(probe, lam, w, K_M, scattered, zp, path, direct=True)
    second = np.arange(1, n, RESTART)
    rest = np.setdiff1d(np.arange(n), second)
    assert np.array_equal(walk[rest], direct[rest])
    assert np.max(np.abs(walk - direct)) <= 1e-14 * np.abs(direct).max()
    # A repeated member: the recurrence's step is exactly 1, so its rows are the direct ones.
    twice = np.full(40, 0.7)
    assert np.array_equal(walked(probe, lam, w, K_M, twice, zp[:40], path),
                          walked(probe, lam, w, K_M, twice, zp[:40], path, direct=True))


@pytest.mark.parametrize("path", PATHS)
def test_rows_depend_only_on_their_restart_block(probe, gauss8, path):
    need_path(probe, path)
    n = 150
    z, zp = np.linspace(0.0, 3.0, n), np.full(n, -0.1)
    lam, w = grid_rule(probe, gauss8, MEDIA["metal"], 2.0, z, zp)
    whole = walked(probe, lam, w, MEDIA["metal"], z, zp, path)
    # Cuts at multiples of the restart block, with a member appended at the
    # end of a slice (as a split column carries the member that sizes its
    # rule): the same bits.
    for lo, hi in [(32, 150), (64, 96), (0, 40), (96, 130)]:
        zs, zps = np.append(z[lo:hi], 0.0), np.append(zp[lo:hi], -0.05)
        np.testing.assert_array_equal(walked(probe, lam, w, MEDIA["metal"], zs, zps, path)[:-1], whole[lo:hi])
    # Another cut of the same grid: the recurrence restarts elsewhere, and the
    # rows agree to rounding.
    shifted = walked(probe, lam, w, MEDIA["metal"], z[5:], zp[5:], path)
    diff = np.abs(shifted - whole[5:]).max(axis=1) / np.abs(whole[5:]).max(axis=1)
    print(f"{path}: another cut differs by at most {diff.max():.1e} of the row")
    assert diff.max() <= 1e-15
