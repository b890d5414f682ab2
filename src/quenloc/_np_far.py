"""NumPy twin of the far-zone path (``_far_path_inline.hpp``): the loops
around the branch cuts and the residue of the surface-plasmon pole, laid out
as the native code lays them out; its nodes (roots from the offsets to the
branch points, the denominator without cancellation next to the pole, the
Hankel factor's phase from c rho carried unrounded), and both methods along
it for every family of integrals (the twins of ``six_far_batch``,
``field_far_batch``, ``six_far_columns_rtol`` and ``field_far_columns_rtol``).
"""

from __future__ import annotations

import cmath
import math
from typing import NamedTuple

import numpy as np

from ._kernels import Kernels
from ._np_base import MAX_COLUMN_NODES, PI, cmax, cmin, cplx
from ._np_bessel import hankel_factors
from ._np_column import fixed_gauss
from ._np_contour import Work, ray_walk
from ._np_drivers import column_search_arguments, point_arguments, point_rows, search_columns

FAR_TAU2_MAX = 9.0
FAR_MARGIN = 2.0
FAR_RESIDUE_NODES = 64

_J = 1j


def gamma_cut(lam, k):
    """sqrt(j (lam + k)) sqrt(-j (lam - k)): the vertical cuts of the kernels."""
    return np.sqrt(_J * (lam + k)) * np.sqrt(-_J * (lam - k))


def gamma_near(delta, k):
    """gamma_cut at lam = k + delta, from the offset itself."""
    return np.sqrt(_J * ((k + k) + delta)) * np.sqrt(-_J * delta)


class Loop(NamedTuple):
    c: complex
    tau: float
    t1: float


class FarPath(NamedTuple):
    ok: bool
    rho: float
    k_p: complex
    k_m: complex
    loops: tuple
    pole: "complex | None"  # on the sheet, at or below the real axis
    residue: bool  # swept by the loops
    radius: float


def loop_offset(tau: float, t1: float, t):
    """Offset of a loop from its centre, times rho, at t."""
    t = np.asarray(t, dtype=np.float64)
    q = t / t1
    return 2.0 * tau * t / np.sqrt(1.0 + q * q) + 1j * (tau * tau - t * t)


def loop_slope(tau: float, t1: float, t):
    """d/dt of loop_offset."""
    t = np.asarray(t, dtype=np.float64)
    q = t / t1
    s = 1.0 + q * q
    return 2.0 * tau / (s * np.sqrt(s)) - 2j * t


def surface_pole_on_sheet(k_p: complex, k_m: complex):
    """The pole of 1/(k_p^2 g_m + k_m^2 g_p) when it lies on the sheet of
    gamma_cut at or below the real axis (Re > 0), else None."""
    kp2, km2 = k_p * k_p, k_m * k_m
    total = kp2 + km2
    if total == 0:
        return None
    lam = cmath.sqrt(kp2 * km2 / total)
    if lam.real < 0:
        lam = -lam
    if not (lam.real > 0) or not cmath.isfinite(lam):
        return None
    if lam.imag > 1e-14 * abs(lam):
        return None
    g_p, g_m = complex(gamma_cut(lam, k_p)), complex(gamma_cut(lam, k_m))
    return lam if abs(kp2 * g_m + km2 * g_p) <= 1e-6 * (abs(kp2 * g_m) + abs(km2 * g_p)) else None


def size_loop(beta):
    """(tau, t1) of a loop centred at 0 whose arms pass every member (offsets
    times rho, Im <= 0) with the margin, or None."""
    h = max((abs(b.real) for b in beta), default=0.0)
    tau = 1.0
    while tau * tau <= FAR_TAU2_MAX:
        t1 = max(tau, (h + 1.5 * FAR_MARGIN) / (2.0 * tau))
        inside = True
        for b in beta:
            depth = tau * tau - b.imag
            if depth < FAR_MARGIN:
                inside = False
                break
            inside = float(np.real(loop_offset(tau, t1, math.sqrt(depth)))) >= abs(b.real) + FAR_MARGIN
            if not inside:
                break
        if inside:
            return tau, t1
        tau *= 1.05
    return None


def far_path(k_p: float, k_m: complex, rho: float, z_max: float = 0.0, zp_min: float = 0.0) -> FarPath:
    """The loops and the pole of the far-zone path at `rho` (see the native
    far_path); ``ok`` False where no such path fits."""
    k_p = complex(float(k_p), 0.0)
    k_m = complex(k_m)
    fail = FarPath(False, rho, k_p, k_m, (), None, False, 0.0)
    if not (rho > 0.0) or not math.isfinite(rho):
        return fail
    pole = surface_pole_on_sheet(k_p, k_m)
    if pole is not None:
        hi, _ = pole_two_double(k_p, k_m)
        pole = hi if abs(hi - pole) <= 1e-12 * abs(pole) else pole
    pts = [k_p, k_m] + ([pole] if pole is not None else [])
    masks = [1 << j for j in range(len(pts))]
    for rnd in range(4):
        shapes = []
        for m in masks:
            members = [pts[j] for j in range(len(pts)) if m >> j & 1]
            re_lo = min(p.real for p in members)
            re_hi = max(p.real for p in members)
            centre = complex(0.5 * (re_lo + re_hi), max(p.imag for p in members))
            reach = FAR_MARGIN
            sized = None
            if m & 3:
                sized = size_loop([(p - centre) * rho for p in members])
                if sized is None:
                    return fail
                reach = 2.0 * sized[0] * sized[1] + FAR_MARGIN
            shapes.append((centre, sized, centre.real * rho - reach, centre.real * rho + reach))
        merged = False
        for a in range(len(masks)):
            for b in range(a + 1, len(masks)):
                if shapes[a][2] < shapes[b][3] and shapes[b][2] < shapes[a][3]:
                    masks[a] |= masks[b]
                    masks[b] = masks[-1]
                    masks.pop()
                    merged = True
                    break
            if merged:
                break
        if not merged:
            break
        if rnd == 3:
            return fail
    loops = []
    residue = False
    for m, (centre, sized, _, _) in zip(masks, shapes):
        if not m & 3:
            residue = True
            continue
        tau, t1 = sized
        top = centre.imag * rho + tau * tau
        if top > -FAR_MARGIN and centre.real * rho - 2.0 * tau * t1 < FAR_MARGIN:
            return fail
        loops.append(Loop(centre, tau, t1))
    radius = 0.0
    if residue:
        d_cut = min(abs(pole - b) if pole.imag >= b.imag else abs(pole.real - b.real) for b in (k_p, k_m))
        g_p, g_m = complex(gamma_cut(pole, k_p)), complex(gamma_cut(pole, k_m))
        slope = abs(pole / g_p) * z_max + abs(pole / g_m) * abs(zp_min)
        radius = min(0.25 * d_cut, 2.0 / rho, 0.1 * abs(pole))
        if slope > 0:
            radius = min(radius, 0.5 / slope)
        if not radius > 0:
            return fail
    return FarPath(True, rho, k_p, k_m, tuple(loops), pole, residue, radius)


def far_path_fits_numpy(k_p, k_m, rho) -> np.ndarray:
    """Whether the far-zone path fits each distance (twin of the native far_path_fits)."""
    r = np.asarray(rho, dtype=np.float64).ravel()
    return np.array([far_path(k_p, k_m, float(x)).ok for x in r], dtype=bool)


# ---------------------------------------------------------------------------
# Nodes of the far-zone path and the two methods along it (the twins of
# far_node, far_point_integrals and the far-zone column rules).

# 2^27 + 1: Veltkamp's splitting of a double into two halves of 26 bits.
_SPLIT = 134217729.0
# Beyond this the splitting's product would overflow: the operand is scaled
# by a power of two first (exactly).
_SPLIT_MAX = 2.0**995


def _halves(a: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """a = hi + lo exactly, hi and lo with at most 26 significant bits each."""
    big = np.abs(a) > _SPLIT_MAX
    s = np.where(big, a * 2.0**-30, a)
    c = _SPLIT * s
    hi = c - (c - s)
    lo = s - hi
    with np.errstate(over="ignore"):  # the scaled-back values of the others are discarded
        return np.where(big, hi * 2.0**30, hi), np.where(big, lo * 2.0**30, lo)


def two_product(a, b) -> tuple[np.ndarray, np.ndarray]:
    """(p, e) with p = a b rounded and e = a b - p exactly (Dekker's product;
    the native code's fma(a, b, -p)).  Where p is not finite, e = -p, as fma gives."""
    a = np.asarray(a, dtype=np.float64)
    b = np.asarray(b, dtype=np.float64)
    p = a * b
    a_hi, a_lo = _halves(a)
    b_hi, b_lo = _halves(b)
    with np.errstate(invalid="ignore", over="ignore"):
        e = ((a_hi * b_hi - p) + a_hi * b_lo + a_lo * b_hi) + a_lo * b_lo
    return p, np.where(np.isfinite(p), e, -p)


class Media(NamedTuple):
    """What every node takes from the two media: the wavenumbers, their
    squares and the pole of 1/(k_p^2 g_m + k_m^2 g_p) on the sheet, if any,
    as its rounding and the rest (pole_two_double)."""

    k_p: complex
    k_m: complex
    kp2: complex
    km2: complex
    pole: bool
    lam_sp: complex
    lam_sp_lo: complex


def pole_two_double(k_p: complex, k_m: complex) -> tuple[complex, complex]:
    """k_p k_m / sqrt(k_p^2 + k_m^2) (Re > 0) as hi + lo, from extended
    precision: rounded to a double it would shift the plasmon's phase by
    lam_sp rho ulp."""
    kp, km = np.clongdouble(k_p), np.clongdouble(k_m)
    lam = kp * km / np.sqrt(kp * kp + km * km)
    if lam.real < 0:
        lam = -lam
    hi = complex(lam)
    return hi, complex(lam - np.clongdouble(hi))


def media_of(k_p: float, k_m: complex) -> Media:
    kp = complex(float(k_p), 0.0)
    km = complex(k_m)
    lam_sp = surface_pole_on_sheet(kp, km)
    lo = 0j
    if lam_sp is not None:
        hi, rest = pole_two_double(kp, km)
        if abs(hi - lam_sp) <= 1e-12 * abs(lam_sp):
            lam_sp, lo = hi, rest
    return Media(kp, km, kp * kp, km * km, lam_sp is not None, 0j if lam_sp is None else lam_sp, lo)


class Origins(NamedTuple):
    """Where nodes are laid from, one entry per loop (or residue circle):
    its centre c and rho, c rho as an unrounded sum hi + lo, the offsets of
    c from k_p, k_m and the pole, and the loop's tau and t1."""

    c: np.ndarray
    rho: np.ndarray
    x_hi: np.ndarray
    x_lo: np.ndarray
    d_p: np.ndarray
    d_m: np.ndarray
    d_s: np.ndarray
    tau: np.ndarray
    t1: np.ndarray


def origins(media: Media, c, rho, tau=None, t1=None) -> Origins:
    c = np.asarray(c, dtype=np.complex128)
    rho = np.asarray(rho, dtype=np.float64)
    re_hi, re_lo = two_product(c.real, rho)
    im_hi, im_lo = two_product(c.imag, rho)
    nan = np.full(c.shape, np.nan)
    return Origins(c, rho, cplx(re_hi, im_hi), cplx(re_lo, im_lo), c - media.k_p, c - media.k_m,
                   (c - media.lam_sp) - media.lam_sp_lo if media.pole else np.zeros(c.shape, dtype=np.complex128),
                   nan if tau is None else np.asarray(tau, dtype=np.float64),
                   nan if t1 is None else np.asarray(t1, dtype=np.float64))


def loop_origins(media: Media, paths) -> tuple[Origins, np.ndarray]:
    """The loops of `paths` and the index of each one's path."""
    rows = [(i, L) for i, fp in enumerate(paths) for L in fp.loops]
    org = origins(media, [L.c for _, L in rows], [paths[i].rho for i, _ in rows], [L.tau for _, L in rows],
                  [L.t1 for _, L in rows])
    return org, np.array([i for i, _ in rows], dtype=np.intp)


def residue_origins(media: Media, paths) -> tuple[Origins, np.ndarray, np.ndarray]:
    """The residue circles of `paths`: their origins, radii and the index of each one's path."""
    which = np.array([i for i, fp in enumerate(paths) if fp.residue], dtype=np.intp)
    org = origins(media, np.full(which.size, media.lam_sp), [paths[i].rho for i in which])
    return org, np.array([paths[i].radius for i in which]), which


class Nodes(NamedTuple):
    """Nodes lam = c + o with their roots, the denominator k_p^2 g_m + k_m^2 g_p,
    x = lam rho rounded, and twist = e^{-i (lam rho - x)} to first order."""

    lam: np.ndarray
    g_p: np.ndarray
    g_m: np.ndarray
    den: np.ndarray
    x: np.ndarray
    twist: np.ndarray


def far_nodes(media: Media, org: Origins, own: np.ndarray, o: np.ndarray) -> Nodes:
    """The nodes at offsets o from the origins own: the roots from the
    offsets to the branch points, and next to the pole the denominator as
    (k_p^4 - k_m^4)(lam^2 - lam_sp^2) / (k_p^2 g_m - k_m^2 g_p), which does
    not cancel there."""
    lam = org.c[own] + o
    g_p = gamma_near(org.d_p[own] + o, media.k_p)
    g_m = gamma_near(org.d_m[own] + o, media.k_m)
    den = media.kp2 * g_m + media.km2 * g_p
    if media.pole:
        s = org.d_s[own] + o
        sp = media.lam_sp
        near = np.flatnonzero(s.real * s.real + s.imag * s.imag < 0.0625 * (sp.real * sp.real + sp.imag * sp.imag))
        if near.size:
            den[near] = ((((media.kp2 - media.km2) * (media.kp2 + media.km2)) * (s[near] * (lam[near] + sp)))
                         * (1.0 / (media.kp2 * g_m[near] - media.km2 * g_p[near])))
    rho = org.rho[own]
    y = cplx(o.real * rho, o.imag * rho)
    hi = org.x_hi[own]
    lo = org.x_lo[own]
    x = (hi + y) + lo
    delta = ((hi - x) + y) + lo
    return Nodes(lam, g_p, g_m, den, x, cplx(1.0 + delta.imag, -delta.real))


def loop_nodes(media: Media, org: Origins, own: np.ndarray, t: np.ndarray) -> tuple[Nodes, np.ndarray]:
    """Nodes at parameter t along the loops own, and d lam / dt."""
    tau = org.tau[own]
    t1 = org.t1[own]
    rho = org.rho[own]
    off = loop_offset(tau, t1, t)
    slope = loop_slope(tau, t1, t)
    o = cplx(off.real / rho, off.imag / rho)
    return far_nodes(media, org, own, o), cplx(slope.real / rho, slope.imag / rho)


def residue_nodes(media: Media, org: Origins, radius: np.ndarray):
    """The 64 nodes of each residue circle (row-major: circle, node) and each
    node's factor -2 pi i (lam - lam_sp) / 64, the trapezoidal rule's share
    of -pi i Res (the Hankel half's 1/2 apart)."""
    m = radius.shape[0]
    phi = (2.0 * PI / FAR_RESIDUE_NODES) * np.arange(FAR_RESIDUE_NODES, dtype=np.float64)
    r = np.repeat(radius, FAR_RESIDUE_NODES)
    o = cplx(r * np.tile(np.cos(phi), m), r * np.tile(np.sin(phi), m))
    own = np.repeat(np.arange(m, dtype=np.intp), FAR_RESIDUE_NODES)
    return far_nodes(media, org, own, o), complex(0.0, -2.0 * PI / FAR_RESIDUE_NODES) * o


# Past Im(lam rho) = -600 the Hankel factor is below e^-600 times its size at
# a loop's top: such a node adds exact zeros (and SciPy's Hankel functions,
# inf + i NaN below Im x = -664.9 once |x| > 20, are not asked there).
FAR_DEAD = -600.0


def hankel_halves(nd: Nodes, kernels: Kernels) -> np.ndarray:
    """Half of each component's Hankel function of the second kind (H0, H1,
    H1 / x) at x, turned to lam rho by the twist; 0 at dead nodes.  Shape
    (m, nc), or (m, 1) when every component has J0."""
    width = 1 if kernels.only_j0 else kernels.nc
    out = np.zeros((nd.x.shape[0], width), dtype=np.complex128)
    live = np.flatnonzero(~(nd.x.imag < FAR_DEAD))
    if live.size:
        out[live] = hankel_factors(nd.x[live], 2, kernels) * nd.twist[live, None]
    return out


def point_values(kernels: Kernels, media: Media, nd: Nodes, fac: np.ndarray, z: np.ndarray,
                 zp: np.ndarray) -> np.ndarray:
    """The kernels at the nodes (pair heights z, zp per node) times fac and
    the Hankel halves: (m, nc), exact zeros at dead nodes."""
    out = np.zeros((nd.lam.shape[0], kernels.nc), dtype=np.complex128)
    live = np.flatnonzero(~(nd.x.imag < FAR_DEAD))
    if live.size:
        sub = Nodes(*(a[live] for a in nd))
        parts = kernels.given(sub.lam, sub.g_p, sub.g_m, sub.den, media.k_p, media.k_m)
        e = np.exp(sub.g_m * zp[live] - sub.g_p * z[live]) * fac[live]
        out[live] = (parts * e).T * hankel_halves(sub, kernels)
    return out


def far_point_chunk(kernels: Kernels, media: Media, rho, z, zp, rtol, depth, gx, gw):
    """Rows of a few points along their far-zone paths: both sides of every
    loop walked as rays (doubling panels from 1/2) and the residue circles,
    each stage vectorised over all of them.  Returns (rows, every path fits
    and every side went quiet, some point spent its work budget)."""
    n = rho.shape[0]
    nc = kernels.nc
    paths = [far_path(media.k_p.real, media.k_m, float(rho[i]), float(z[i]), float(zp[i])) for i in range(n)]
    fits = all(fp.ok for fp in paths)
    ok_paths = [fp if fp.ok else fp._replace(loops=(), residue=False) for fp in paths]

    org, loop_point = loop_origins(media, ok_paths)
    # Rays: loop l's side t >= 0 (sign +1) then its side t <= 0 (sign -1).
    ray_loop = np.repeat(np.arange(loop_point.size, dtype=np.intp), 2)
    ray_sign = np.tile(np.array([1.0, -1.0]), loop_point.size)
    ray_point = loop_point[ray_loop]

    def side(t, own):
        nd, slope = loop_nodes(media, org, ray_loop[own], ray_sign[own] * t)
        pt = ray_point[own]
        return point_values(kernels, media, nd, slope, z[pt], zp[pt])

    work = Work(n, ray_point)
    r = ray_point.size
    acc, quiet = ray_walk(side, np.full(r, 0.5), np.full(r, 2.0), rtol, depth, gx, gw, work, nc, floor=True)
    rows = np.zeros((n, nc), dtype=np.complex128)
    np.add.at(rows, ray_point, acc)

    res_org, radius, which = residue_origins(media, ok_paths)
    if which.size:
        nd, fac = residue_nodes(media, res_org, radius)
        pt = np.repeat(which, FAR_RESIDUE_NODES)
        vals = point_values(kernels, media, nd, fac, z[pt], zp[pt])
        rows[which] += vals.reshape(which.size, FAR_RESIDUE_NODES, nc).sum(axis=1)
        np.add.at(work.spent, which, FAR_RESIDUE_NODES)
    return rows, fits and bool(quiet.all()), bool(work.exhausted.any())


def far_point_numpy(kernels, k_p, k_m, rho, z, zp, rtol, lam_mult, depth, detour, gx, gw) -> np.ndarray:
    """The adaptive method along the far-zone path (twin of the native
    ``six_far_batch`` and ``field_far_batch``): rows (n, nc) for the family
    `kernels`, the arguments, checks and errors of the near path's driver;
    lam_mult and detour are ignored.  A point no such path fits raises the
    RuntimeError of a tail that did not go quiet."""
    k_p, k_m, rho, z, zp, rtol, lam_mult, depth, detour, gx, gw = point_arguments(
        k_p, k_m, rho, z, zp, rtol, lam_mult, depth, detour, gx, gw)
    media = media_of(k_p, k_m)

    def chunk(sl):
        return far_point_chunk(kernels, media, rho[sl], z[sl], zp[sl], rtol, depth, gx, gw)

    return point_rows(chunk, rho.shape[0], kernels.nc)


def loop_extent(tau: float, k_max: float, rho: float, spread: float) -> float:
    """Where a column's rule ends on either side of a loop: the envelope
    e^{tau^2 - t^2 + a |t|}, with a the growth rate of exp(g_m zp - g_p z)
    along the arms for heights up to `spread`, is below e^-40 there."""
    a = math.sqrt(2.0 * k_max / rho) * spread
    return 0.5 * (a + math.sqrt(a * a + 4.0 * (tau * tau + 40.0)))


def loop_seeds(extent: float) -> list[float]:
    """Seed edges of one side of a loop: doubling panels from 1/2 up to `extent`."""
    edges = [0.0]
    step = 0.5
    while edges[-1] + step < extent:
        edges.append(edges[-1] + step)
        step *= 2.0
    edges.append(extent)
    return edges


def far_node_estimate(fp: FarPath, k_max: float, spread: float, p: int, ng: int) -> float:
    """Upper bound of the nodes of a column's far-zone rule at p."""
    panels = 0.0
    for L in fp.loops:
        panels += 2.0 * (math.log2(2.0 * loop_extent(L.tau, k_max, fp.rho, spread) + 1.0) + 2.0)
    return panels * math.ldexp(1.0, p) * ng + (FAR_RESIDUE_NODES if fp.residue else 0)


def far_column_rule(kernels: Kernels, media: Media, fp: FarPath, k_max: float, spread: float, p: int, gx, gw):
    """The far-zone rule of a column at p: both sides of each loop seeded up
    to loop_extent for member heights up to `spread`, 2^p Gauss panels per
    seed panel, then the residue circle.  Returns (g_p, g_m, factors (nc, K)),
    the factors with the weights and Hankel halves in them."""
    org, _ = loop_origins(media, [fp])
    own, t, base = [], [], []
    for l, L in enumerate(fp.loops):
        tt, wt = fixed_gauss(loop_seeds(loop_extent(L.tau, k_max, fp.rho, spread)), p, gx, gw)
        for sign in (1.0, -1.0):
            own.append(np.full(tt.shape[0], l, dtype=np.intp))
            t.append(sign * tt)
            base.append(wt)
    pieces = []
    if own:
        own = np.concatenate(own)
        nd, slope = loop_nodes(media, org, own, np.concatenate(t))
        pieces.append((nd, slope * np.concatenate(base)))
    if fp.residue:
        res_org, radius, _ = residue_origins(media, [fp])
        pieces.append(residue_nodes(media, res_org, radius))
    if not pieces:
        empty = np.zeros(0, dtype=np.complex128)
        return empty, empty, np.zeros((kernels.nc, 0), dtype=np.complex128)
    nd = Nodes(*(np.concatenate([q[0][j] for q in pieces]) for j in range(len(Nodes._fields))))
    w = np.concatenate([q[1] for q in pieces])[:, None] * hankel_halves(nd, kernels)
    parts = kernels.given(nd.lam, nd.g_p, nd.g_m, nd.den, media.k_p, media.k_m)
    return nd.g_p, nd.g_m, parts * np.ascontiguousarray(w.T)


def far_columns_rtol_numpy(kernels, k_p, k_m, rho, offsets, z, zp, lam_mult, detour, n_threads, gx, gw, rtol,
                           p_first, p_last, with_error, max_nodes):
    """The column method to a tolerance along the far-zone path (twin of the
    native ``six_far_columns_rtol`` and ``field_far_columns_rtol``): one path
    per column, sized by its members' largest z, deepest zp and largest
    z - zp; the search for p of the near path's twin, the same outputs
    ``(values, errors, p, estimate)``.  A column no such path fits, or whose
    rule at p_first is beyond `max_nodes`, is not built: p 0, estimate inf,
    rows NaN.  lam_mult, detour and n_threads are ignored; as in the near
    twin, a fixed resolution without errors builds the rule at p alone and
    reports the estimate as NaN."""
    k_p, k_m, rho, offsets, z, zp, gx, gw = column_search_arguments(k_p, k_m, rho, offsets, z, zp, gx, gw, rtol,
                                                                    p_first, p_last, max_nodes)
    media = media_of(k_p, k_m)
    k_max = cmax(k_p, abs(k_m))
    budget = cmin(float(max_nodes), MAX_COLUMN_NODES)
    ng = gx.shape[0]
    paths, spread = {}, {}
    for c in np.flatnonzero(np.diff(offsets) > 0):
        lo, hi = int(offsets[c]), int(offsets[c + 1])
        zc, zpc = z[lo:hi], zp[lo:hi]
        spread[c] = cmax(0.0, float(np.max(zc - zpc)))
        paths[c] = far_path(k_p, k_m, float(rho[c]), cmax(0.0, float(np.max(zc))), cmin(0.0, float(np.min(zpc))))

    def finest(c):
        fp = paths[c]
        if not fp.ok:
            return p_first - 1
        q = p_last
        while q >= p_first and not far_node_estimate(fp, k_max, spread[c], q, ng) <= budget:
            q -= 1
        return q

    def rule(c, p):
        return far_column_rule(kernels, media, paths[c], k_max, spread[c], p, gx, gw)

    return search_columns(kernels.nc, offsets, z, zp, rtol, p_first, p_last, with_error, finest, rule)
