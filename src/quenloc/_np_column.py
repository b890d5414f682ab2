"""The column method in NumPy: the seed edges refined, the composite rule, the
rule of a column with its Bessel and Hankel weights, the member-independent
factors, the member sums, and the bound of a rule's node count (the twin of
_column_method_inline.hpp and of the node bound of _column_driver_inline.hpp).
"""

from __future__ import annotations

import math

import numpy as np

from ._kernels import Kernels, SIX
from ._np_base import BLOCK, EXP_ZERO, PI, RAY_DIR, RAY_DIR_DN, SQRT2, cmax, cmin, cplx
from ._np_bessel import axis_ray_factors, bessel_factors, hankel_factors
from ._np_contour import arch_height, head_edges
from ._np_point import far_pair_sizes, head_marks


def sub_seed(edges: list[float], rho: float) -> list[float]:
    """Refine seed edges: no panel longer than the Bessel period 2 pi / rho,
    and none starting at lo > 0 longer than lo; every seed kept exactly."""
    lat = 2.0 * PI / rho if rho > 0.0 else math.inf
    out = [edges[0]]
    for e in edges[1:]:
        while True:
            lo = out[-1]
            step = cmin(lat, e - lo)
            if lo > 0.0:
                step = cmin(step, lo)
            # a step that covers the rest ends the edge even when lo + (e - lo)
            # rounds below e; a backward interval stays one panel
            if step >= e - lo or lo + step >= e:
                break
            out.append(lo + step)
        out.append(e)
    return out


def fixed_gauss(edges, p: int, gx: np.ndarray, gw: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Composite rule: each panel cut into 2**p equal sub-panels with the Gauss rule on each."""
    e = np.asarray(edges, dtype=np.float64)
    if e.shape[0] < 2:
        return np.zeros(0), np.zeros(0)
    npan = 1 << p
    e0 = e[:-1, None]
    e1 = e[1:, None]
    d = (e1 - e0) / npan
    j = np.arange(npan, dtype=np.float64)[None, :]
    a = e0 + j * d
    b = e0 + (j + 1.0) * d
    b[:, -1] = e1[:, 0]  # the last sub-panel ends exactly on the edge
    mid = 0.5 * (a + b)
    half = 0.5 * (b - a)
    t = (mid[..., None] + half[..., None] * gx).reshape(-1)
    wt = (half[..., None] * gw).reshape(-1)
    return t, wt


def column_rule(rho, k_p, k_m, s_min, lam_mult, p, detour, gx, gw, kernels: Kernels = SIX):
    """Nodes and weights of one column: head arch, real stretch, tail ray(s).

    The weights carry the Gauss weight, d lam / d t and each component's
    Bessel factor of lam rho (head and middle) or its half of a Hankel
    function (rays).  Returns lam (K,) and the weights (1, K) when every
    component has J0, else (nc, K).
    """
    a_head, lam_top = far_pair_sizes(k_p, k_m, s_min, lam_mult, kernels.marks)
    h = arch_height(detour, rho, a_head, kernels.cap)
    lams, ws = [], []

    t, wt = fixed_gauss(sub_seed(head_edges(a_head, head_marks(k_p, k_m, kernels.marks)), rho), p, gx, gw)
    theta = t * PI / a_head
    lam = cplx(t, h * np.sin(theta))
    dl = cplx(1.0, (PI / a_head) * h * np.cos(theta))
    lams.append(lam)
    ws.append((dl * wt)[:, None] * bessel_factors(lam * rho, kernels))

    t, wt = fixed_gauss(sub_seed([a_head, lam_top], rho), p, gx, gw)
    lam = cplx(t, 0.0)
    lams.append(lam)
    ws.append(wt[:, None] * bessel_factors(lam * rho, kernels))

    # Ray parameter: distance from lam_top, doubling panels until the joint
    # decay e^{-t (s_min + rho) / sqrt 2} is below e^-60.
    scale = SQRT2 / (s_min + rho)
    step = cmin(lam_top, 0.25 * scale)
    edges = [0.0]
    while edges[-1] < 60.0 * scale:
        edges.append(edges[-1] + step)
        step *= 2.0
    t, wt = fixed_gauss(edges, p, gx, gw)
    if rho == 0.0:
        lams.append(lam_top + RAY_DIR * t)
        ws.append((RAY_DIR * wt)[:, None] * axis_ray_factors(t.shape[0], kernels))
    else:
        up = lam_top + RAY_DIR * t
        lams.append(up)
        ws.append((RAY_DIR * wt)[:, None] * hankel_factors(up * rho, 1, kernels))
        dn = lam_top + RAY_DIR_DN * t
        lams.append(dn)
        ws.append((RAY_DIR_DN * wt)[:, None] * hankel_factors(dn * rho, 2, kernels))
    return np.concatenate(lams), np.ascontiguousarray(np.concatenate(ws).T)


def column_factors(lam: np.ndarray, w: np.ndarray, k_p: complex, k_m: complex, kernels: Kernels = SIX):
    """Vertical wavenumbers at the nodes and the member-independent factors
    (nc, K): each kernel without E times its weight."""
    g_p, g_m, parts = kernels.parts(lam, k_p, k_m)
    return g_p, g_m, parts * w


def column_members(g_p, g_m, f, z: np.ndarray, zp: np.ndarray) -> np.ndarray:
    """sum_k F[c, k] exp(-g_p z + g_m zp) for every member; blocks of nodes whose
    largest real exponent is below the underflow limit contribute exactly 0."""
    k_nodes = g_p.shape[0]
    m = z.shape[0]
    nc = f.shape[0]
    out = np.zeros((m, nc), dtype=np.complex128)
    if k_nodes == 0 or m == 0:
        return out
    fr = np.ascontiguousarray(f.real.T)
    fi = np.ascontiguousarray(f.imag.T)
    finite = bool(np.isfinite(fr).all() and np.isfinite(fi).all())
    nblk = -(-k_nodes // BLOCK)
    rows = max(1, (1 << 21) // k_nodes)
    for lo in range(0, m, rows):
        zz = z[lo : lo + rows, None]
        pp = zp[lo : lo + rows, None]
        ar = pp * g_m.real - zz * g_p.real
        padded = np.full((ar.shape[0], nblk * BLOCK), -np.inf)
        padded[:, :k_nodes] = ar
        amax = np.fmax.reduce(padded.reshape(ar.shape[0], nblk, BLOCK), axis=2, initial=-np.inf)
        skip = amax < EXP_ZERO
        ai = pp * g_m.imag - zz * g_p.imag
        ex = np.exp(ar)
        er = ex * np.cos(ai)
        ei = ex * np.sin(ai)
        if finite:
            keep = np.repeat(~skip, BLOCK, axis=1)[:, :k_nodes]
            er = np.where(keep, er, 0.0)
            ei = np.where(keep, ei, 0.0)
            sr = er @ fr - ei @ fi
            si = ei @ fr + er @ fi
        else:
            # Non-finite factors: a skipped block must stay exactly 0, not 0 * inf.
            sr = np.zeros((ar.shape[0], nc))
            si = np.zeros((ar.shape[0], nc))
            for b in range(nblk):
                sl = slice(b * BLOCK, min(k_nodes, (b + 1) * BLOCK))
                kept = ~skip[:, b]
                if kept.any():
                    sr[kept] += er[kept, sl] @ fr[sl] - ei[kept, sl] @ fi[sl]
                    si[kept] += ei[kept, sl] @ fr[sl] + er[kept, sl] @ fi[sl]
        out[lo : lo + rows] = cplx(sr, si)
    return out


def sub_seed_panels(a: float, b: float, rho: float) -> float:
    """Upper bound of the panels :func:`sub_seed` lays on [a, b]."""
    if not b > a:
        return 1.0
    lat = 2.0 * PI / rho if rho > 0.0 else math.inf
    top = cmin(lat, b)
    n = 2.0
    if a > 0.0 and top > a:
        n += math.ceil(math.log2(top / a))
    if rho > 0.0:
        n += math.ceil((b - a) / lat)
    return n


def column_node_estimate(rho, k_p, k_m, s_min, lam_mult, p, ng, marks: tuple = ()) -> float:
    """Upper bound of a column rule's node count, without building it."""
    a_head, lam_top = far_pair_sizes(k_p, k_m, s_min, lam_mult, marks)
    e = head_edges(a_head, head_marks(k_p, k_m, marks))
    panels = sub_seed_panels(a_head, lam_top, rho)
    for i in range(1, len(e)):
        panels += sub_seed_panels(e[i - 1], e[i], rho)
    scale = SQRT2 / (s_min + rho)
    step = cmin(lam_top, 0.25 * scale)
    panels += (1.0 if rho == 0.0 else 2.0) * (math.log2(cmax(1.0, 60.0 * scale / step)) + 2.0)
    return panels * math.ldexp(1.0, p) * ng


def finest_within(rho, k_p, k_m, s_min, lam_mult, p_first, p_last, ng, max_nodes, marks: tuple = ()) -> int:
    """The finest resolution in [p_first, p_last] whose rule stays within
    max_nodes, or p_first - 1 when even the rule at p_first does not."""
    q = p_last
    while q >= p_first and not column_node_estimate(rho, k_p, k_m, s_min, lam_mult, q, ng, marks) <= max_nodes:
        q -= 1
    return q
