"""NumPy twin of the far-zone path (``_far_path_inline.hpp``): the loops
around the branch cuts and the residue of the surface-plasmon pole, laid out
as the native code lays them out.
"""

from __future__ import annotations

import cmath
import math
from typing import NamedTuple

import numpy as np

from ._np_base import PI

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


def far_point_numpy(kernels, k_p, k_m, rho, z, zp, rtol, lam_mult, depth, detour, gx, gw) -> np.ndarray:
    raise NotImplementedError("the NumPy twin of the far-zone path is not built yet")


def far_columns_rtol_numpy(kernels, k_p, k_m, rho, offsets, z, zp, lam_mult, detour, n_threads, gx, gw, rtol,
                           p_first, p_last, with_error, max_nodes):
    raise NotImplementedError("the NumPy twin of the far-zone path is not built yet")
