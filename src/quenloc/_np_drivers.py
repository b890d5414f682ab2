"""The NumPy twins of the native drivers: the same arguments, the same checks
in the same order with the same messages, the same paths, rules and search
for a column's resolution (the twins of the drivers of
_near_interface_accel.cpp and _near_interface_ext.cpp and of
_column_resolution_inline.hpp).
"""

from __future__ import annotations

import math
import operator

import numpy as np

from ._kernels import Kernels, SIX
from ._np_base import DEPTH_MESSAGE, INT32, MAX_COLUMN_NODES, MAX_DEPTH, WORK_MESSAGE, cmax, cmin
from ._np_column import column_factors, column_members, column_node_estimate, column_rule, finest_within
from ._np_point import point_chunk


def as_array(x, dtype) -> np.ndarray:
    """Forced cast to a C-contiguous array of ``dtype`` (a complex input keeps its real part)."""
    a = np.asarray(x)
    if np.iscomplexobj(a):
        a = a.real
    # np.asarray keeps a 0-d input 0-d (ascontiguousarray would make it 1-D).
    return np.asarray(a.astype(dtype, casting="unsafe", copy=False), order="C")


def as_int32(v, name: str) -> int:
    if isinstance(v, float):
        raise TypeError(f"{name} must be an integer, got {v!r}")
    i = operator.index(v)
    if not (INT32[0] <= i <= INT32[1]):
        raise TypeError(f"{name} out of the 32-bit integer range: {i}")
    return i


def check_points(rho: np.ndarray, z: np.ndarray, zp: np.ndarray) -> None:
    """The native drivers' point checks: the first offending point decides
    between the sign message and the separation message (NaN fails the sign test)."""
    n = z.shape[0]
    bad_sign = ~((z >= 0.0) & (zp <= 0.0))
    bad_r = (rho < 0.0) | (((z - zp) + rho) <= 0.0)
    first_sign = int(np.argmax(bad_sign)) if bad_sign.any() else n
    first_r = int(np.argmax(bad_r)) if bad_r.any() else n
    if first_sign < n and first_sign <= first_r:
        raise ValueError("need z >= 0 >= zp")
    if first_r < n:
        raise ValueError("need R > 0")


def bad_gauss_rule(gx: np.ndarray, gw: np.ndarray) -> bool:
    return gx.ndim != 1 or gw.ndim != 1 or gx.shape[0] != gw.shape[0] or gx.shape[0] < 1


def check_column_layout(rho, offsets, z, zp, gx, gw) -> None:
    """What both column drivers check of the columns' layout and the Gauss
    rule, in their order and with their messages."""
    if rho.ndim != 1 or offsets.ndim != 1 or z.ndim != 1 or zp.ndim != 1:
        raise ValueError("rho, offsets, z and zp must be 1-D")
    nc, n = rho.shape[0], z.shape[0]
    if offsets.shape[0] != nc + 1:
        raise ValueError("offsets must have len(rho) + 1 entries")
    if zp.shape[0] != n:
        raise ValueError("z and zp must have the same length")
    if offsets[0] != 0 or offsets[nc] != n:
        raise ValueError("offsets must span 0 .. len(z)")
    if (np.diff(offsets) < 0).any():
        raise ValueError("offsets must be non-decreasing")
    if bad_gauss_rule(gx, gw):
        raise ValueError("bad Gauss rule")


def row_differences(fine: np.ndarray, coarse: np.ndarray) -> np.ndarray:
    """Largest component difference of each row pair over the fine row's
    largest modulus (both zero: 0; NaN stays NaN)."""
    diff = np.abs(fine - coarse).max(axis=-1)
    size = np.abs(fine).max(axis=-1)
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.where(diff == 0.0, 0.0, diff / size)


def probe_members(z: np.ndarray, zp: np.ndarray) -> np.ndarray:
    """Indices of a column's probe members, as the native search picks them:
    smallest z - zp, largest z - zp, and nearest the middle of the two, ties
    going to the smaller z - zp and then the smaller z (the larger for the
    largest)."""
    s = z - zp
    near = int(np.lexsort((z, s))[0])
    far = int(np.lexsort((-z, -s))[0])
    mid = 0.5 * (s[near] + s[far])
    centre = int(np.lexsort((z, s, np.abs(s - mid)))[0])
    return np.array(list(dict.fromkeys((near, far, centre))), dtype=np.intp)


def six_point_numpy(k_p, k_m, rho, z, zp, rtol, lam_mult, depth, detour, gx, gw) -> np.ndarray:
    """NumPy twin of the native ``near_interface_six_batch``: same arguments,
    same checks in the same order with the same messages, same paths."""
    return point_numpy(SIX, k_p, k_m, rho, z, zp, rtol, lam_mult, depth, detour, gx, gw)


def point_numpy(kernels: Kernels, k_p, k_m, rho, z, zp, rtol, lam_mult, depth, detour, gx, gw) -> np.ndarray:
    """The adaptive method for the integrals of `kernels`: rows (n, nc)."""
    k_p, k_m, rho, z, zp, rtol, lam_mult, depth, detour, gx, gw = point_arguments(
        k_p, k_m, rho, z, zp, rtol, lam_mult, depth, detour, gx, gw)

    def chunk(sl):
        return point_chunk(kernels, k_p, k_m, rho[sl], z[sl], zp[sl], rtol, lam_mult, depth, detour, gx, gw)

    return point_rows(chunk, rho.shape[0], kernels.nc)


def point_arguments(k_p, k_m, rho, z, zp, rtol, lam_mult, depth, detour, gx, gw) -> tuple:
    """The adaptive drivers' arguments, converted as the native ones convert
    them and checked in their order with their messages."""
    k_p = float(k_p)
    k_m = complex(k_m)
    arrays = [as_array(x, np.float64) for x in (rho, z, zp)]
    rtol = float(rtol)
    lam_mult = float(lam_mult)
    depth = as_int32(depth, "depth")
    detour = float(detour)
    gx = as_array(gx, np.float64)
    gw = as_array(gw, np.float64)
    for a in arrays:
        if a.ndim != 1:
            raise ValueError(f"array has incorrect number of dimensions: {a.ndim}; expected 1")
    rho, z, zp = arrays
    n = rho.shape[0]
    if z.shape[0] != n or zp.shape[0] != n:
        raise ValueError("rho, z and zp must have the same length")
    if bad_gauss_rule(gx, gw):
        raise ValueError("bad Gauss rule")
    if depth > MAX_DEPTH:
        raise ValueError(DEPTH_MESSAGE)
    check_points(rho, z, zp)
    return k_p, k_m, rho, z, zp, rtol, lam_mult, depth, detour, gx, gw


def point_rows(chunk, n: int, nc: int, size: int = 32) -> np.ndarray:
    """Rows (n, nc) of n points by chunk(slice) -> (rows, all rays quiet,
    work budget spent), a few points at a time; the native drivers' errors."""
    vals = np.empty((n, nc), dtype=np.complex128)
    failed = False
    with np.errstate(all="ignore"):
        for lo in range(0, n, size):
            sl = slice(lo, min(n, lo + size))
            rows, ok, spent = chunk(sl)
            if spent:
                raise RuntimeError(WORK_MESSAGE)
            vals[sl] = rows
            failed |= not ok
    if failed:
        raise RuntimeError("rotated tail did not go quiet inside the panel budget")
    return vals


def six_columns_rtol_numpy(k_p, k_m, rho, offsets, z, zp, lam_mult, detour, n_threads, gx, gw, rtol, p_first,
                            p_last, with_error, max_nodes):
    """NumPy twin of the native ``six_columns_rtol``: the same search for p
    on the same probe members within the same node budget, the same outputs
    ``(values, errors, p, estimate)``. ``n_threads`` is accepted and ignored."""
    return columns_rtol_numpy(SIX, k_p, k_m, rho, offsets, z, zp, lam_mult, detour, n_threads, gx, gw, rtol, p_first,
                               p_last, with_error, max_nodes)


def columns_rtol_numpy(kernels: Kernels, k_p, k_m, rho, offsets, z, zp, lam_mult, detour, n_threads, gx, gw, rtol,
                        p_first, p_last, with_error, max_nodes):
    """The column method to a tolerance for the integrals of `kernels`.  A
    fixed resolution (p_first == p_last) without errors builds the rule at p
    alone and reports the estimate as NaN.  A column whose rule at p_first
    is beyond `max_nodes` is not built: p 0, estimate inf, rows NaN."""
    k_p, k_m, rho, offsets, z, zp, gx, gw = column_search_arguments(k_p, k_m, rho, offsets, z, zp, gx, gw, rtol,
                                                                    p_first, p_last, max_nodes)
    s_min = column_rule_checks(k_p, k_m, rho, offsets, z, zp, lam_mult, p_first, gx.shape[0], math.inf)
    budget = cmin(float(max_nodes), MAX_COLUMN_NODES)
    kp = complex(k_p, 0.0)

    def finest(c):
        return finest_within(float(rho[c]), k_p, k_m, s_min[c], lam_mult, p_first, p_last, gx.shape[0], budget,
                             kernels.marks)

    def rule(c, p):
        lam, w = column_rule(float(rho[c]), k_p, k_m, s_min[c], lam_mult, p, detour, gx, gw, kernels)
        return column_factors(lam, w, kp, k_m, kernels)

    return search_columns(kernels.nc, offsets, z, zp, rtol, p_first, p_last, with_error, finest, rule)


def column_search_arguments(k_p, k_m, rho, offsets, z, zp, gx, gw, rtol, p_first, p_last, max_nodes) -> tuple:
    """The searching column drivers' arguments, converted and checked as the
    native ones are, in their order and with their messages."""
    k_p = float(k_p)
    k_m = complex(k_m)
    rho = as_array(rho, np.float64)
    offsets = as_array(offsets, np.int64)
    z = as_array(z, np.float64)
    zp = as_array(zp, np.float64)
    gx = as_array(gx, np.float64)
    gw = as_array(gw, np.float64)
    check_column_layout(rho, offsets, z, zp, gx, gw)
    if not (rtol > 0.0 and math.isfinite(rtol)):
        raise ValueError("rtol must be a finite number > 0")
    if p_first < 1 or p_last < p_first or p_last > 20:
        raise ValueError("column p out of range")
    if not max_nodes >= 1.0:
        raise ValueError("max_nodes must be a number >= 1")
    check_points(np.repeat(rho, np.diff(offsets)), z, zp)
    return k_p, k_m, rho, offsets, z, zp, gx, gw


def search_columns(nc_out: int, offsets, z, zp, rtol, p_first, p_last, with_error, finest, rule):
    """Each non-empty column's resolution, searched as the native drivers
    search it, and its rows: finest(c) is the finest p its node budget
    admits (below p_first: the column is not built), rule(c, p) its rule's
    (g_p, g_m, factors) at p.  Returns (values, errors, p, estimate)."""
    nc, n = offsets.shape[0] - 1, z.shape[0]
    counts = np.diff(offsets)
    vals = np.empty((n, nc_out), dtype=np.complex128)
    errs = np.empty(n if with_error else 0)
    p_col = np.zeros(nc, dtype=np.int32)
    est_col = np.zeros(nc)
    with np.errstate(all="ignore"):
        for c in np.flatnonzero(counts > 0):
            lo, hi = int(offsets[c]), int(offsets[c + 1])
            cap = finest(c)
            if cap < p_first:
                p_col[c], est_col[c] = 0, math.inf
                vals[lo:hi] = complex(math.nan, math.nan)
                if with_error:
                    errs[lo:hi] = math.nan
                continue
            if p_first == p_last and not with_error:
                p_col[c], est_col[c] = p_first, np.nan
                vals[lo:hi] = column_members(*rule(c, p_first), z[lo:hi], zp[lo:hi])
                continue
            probe = lo + probe_members(z[lo:hi], zp[lo:hi])
            p = p_first
            coarse = rule(c, p - 1)
            before = column_members(*coarse, z[probe], zp[probe])
            while True:
                fine = rule(c, p)
                after = column_members(*fine, z[probe], zp[probe])
                d = row_differences(after, before)
                estimate = float(np.nan if np.isnan(d).any() else d.max())
                if estimate <= rtol or p >= cap:
                    break
                coarse, before = fine, after
                p += 1
            p_col[c], est_col[c] = p, estimate
            vals[lo:hi] = column_members(*fine, z[lo:hi], zp[lo:hi])
            if with_error:
                errs[lo:hi] = row_differences(vals[lo:hi], column_members(*coarse, z[lo:hi], zp[lo:hi]))
    return vals, errs, p_col, est_col


def column_rule_checks(k_p, k_m, rho, offsets, z, zp, lam_mult, p, ng, refuse_nodes=MAX_COLUMN_NODES) -> dict:
    """The native column driver's checks that a rule can be built for every
    non-empty column (its messages, its order; a rule beyond `refuse_nodes`
    at p is refused); returns each column's smallest z - zp."""
    s_min = {}
    if z.shape[0] == 0:
        return s_min
    kk = cmax(k_p, abs(k_m))
    if not (math.isfinite(k_p) and math.isfinite(k_m.real) and math.isfinite(k_m.imag)):
        raise ValueError("column rule needs finite k_p and k_m")
    if not (kk > 0.0):
        raise ValueError("column rule needs max(k_p, |k_m|) > 0")
    if not (lam_mult > 0.0) or not math.isfinite(lam_mult):
        raise ValueError("column rule needs a finite lam_mult > 0")
    for c in np.flatnonzero(np.diff(offsets) > 0):
        lo, hi = int(offsets[c]), int(offsets[c + 1])
        r = float(rho[c])
        if not math.isfinite(r):
            raise ValueError("column rule needs a finite rho")
        s_min[c] = float(np.min(z[lo:hi] - zp[lo:hi]))
        if column_node_estimate(r, k_p, k_m, s_min[c], lam_mult, p, ng) > refuse_nodes:
            raise ValueError("column rule too large: lower p or rho")
    return s_min


def six_columns_numpy(k_p, k_m, rho, offsets, z, zp, lam_mult, p, detour, n_threads, gx, gw) -> np.ndarray:
    """NumPy twin of the native ``near_interface_six_columns``: same arguments,
    same checks in the same order with the same messages, same rule.
    ``n_threads`` is accepted and ignored."""
    k_p = float(k_p)
    k_m = complex(k_m)
    rho = as_array(rho, np.float64)
    offsets = as_array(offsets, np.int64)
    z = as_array(z, np.float64)
    zp = as_array(zp, np.float64)
    lam_mult = float(lam_mult)
    p = as_int32(p, "p")
    detour = float(detour)
    as_int32(n_threads, "n_threads")
    gx = as_array(gx, np.float64)
    gw = as_array(gw, np.float64)

    check_column_layout(rho, offsets, z, zp, gx, gw)
    nc = rho.shape[0]
    n = z.shape[0]
    if p < 0 or p > 20:
        raise ValueError("column p out of range")
    # Members in index order; offsets span 0..n without going back, so every
    # member has exactly one column.
    counts = np.diff(offsets)
    member_rho = np.repeat(rho, counts)
    check_points(member_rho, z, zp)
    busy = np.flatnonzero(counts > 0)
    s_min = column_rule_checks(k_p, k_m, rho, offsets, z, zp, lam_mult, p, gx.shape[0])

    vals = np.empty((n, 6), dtype=np.complex128)
    kp = complex(k_p, 0.0)
    with np.errstate(all="ignore"):
        for c in busy:
            lo, hi = int(offsets[c]), int(offsets[c + 1])
            lam, w = column_rule(float(rho[c]), k_p, k_m, s_min[c], lam_mult, p, detour, gx, gw)
            g_p, g_m, f = column_factors(lam, w, kp, k_m)
            vals[lo:hi] = column_members(g_p, g_m, f, z[lo:hi], zp[lo:hi])
    return vals
