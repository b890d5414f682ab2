"""Contour-integration engine of the NumPy twin: the Gauss-Legendre rule, the
head arch's edges and height, and fixed and adaptive segment integration
vectorised over many segments at once, with the rays' panel walk (the twin of
_contour_engine_inline.hpp).

An integrand is f(t, owner) -> (m, nc) complex: t real path parameters,
owner the index of the record (triple, ray) that each node belongs to.
"""

from __future__ import annotations

import functools
import operator

import numpy as np

from ._np_base import EVAL_CHUNK, HEAD_MAX_EDGES, HEAD_WEIGHTS, MAX_POINT_EVALS, MAX_RAY_PANELS, MAX_SEGMENTS, cmax, cmin, cplx, keep_max_rows


def gauss_legendre(n: int = 8) -> tuple[np.ndarray, np.ndarray]:
    """The n-point Gauss-Legendre rule on [-1, 1], built once per n.

    Parameters
    ----------
    n : int, optional
        Number of nodes, >= 1; by default 8.

    Returns
    -------
    nodes, weights : numpy.ndarray
        Read-only float64 arrays of length ``n``, nodes ascending. The same
        arrays are returned for every call with the same ``n``.

    Raises
    ------
    TypeError
        If ``n`` is not an integer.
    ValueError
        If ``n < 1``.

    Examples
    --------
    >>> x, w = gauss_legendre(3)
    >>> bool(abs(w.sum() - 2.0) < 1e-15), bool(abs(w @ x**4 - 2 / 5) < 1e-15)
    (True, True)
    >>> gauss_legendre(3)[0] is x
    True
    """
    n = operator.index(n)
    if n < 1:
        raise ValueError(f"n must be >= 1, got {n}")
    return _gauss_legendre_cached(n)


@functools.lru_cache(maxsize=None)
def _gauss_legendre_cached(n: int) -> tuple[np.ndarray, np.ndarray]:
    x, w = np.polynomial.legendre.leggauss(n)
    x = np.ascontiguousarray(x, dtype=np.float64)
    w = np.ascontiguousarray(w, dtype=np.float64)
    x.setflags(write=False)
    w.setflags(write=False)
    return x, w


def sort_unique(values: list[float]) -> list[float]:
    """Insertion sort and removal of exact neighbours (stays put on NaN)."""
    e = list(values)
    for i in range(1, len(e)):
        v = e[i]
        j = i
        while j > 0 and v < e[j - 1]:
            e[j] = e[j - 1]
            j -= 1
        e[j] = v
    out: list[float] = []
    for v in e:
        if not out or not (v == out[-1]):
            out.append(v)
    return out


def head_edges(a: float, marks: tuple[float, ...]) -> list[float]:
    """The sevenths of [0, a] and, around each mark x, x, 0.85x, 1.15x, 0.6x, 1.4x inside (0, a)."""
    e = [0.0, a] + [(a * i) / 7.0 for i in range(1, 7)]
    for m in marks:
        for w in HEAD_WEIGHTS:
            v = w * m
            if v > 0.0 and v < a and len(e) < HEAD_MAX_EDGES:
                e.append(v)
    return sort_unique(e)


def arch_height(detour: float, rho: float, a: float, cap: float = float("inf")) -> float:
    """Head arch height: detour / rho within [1e-6 a, 0.35 a] (rho = 0: 0.35 a), and at most `cap`."""
    with np.errstate(divide="ignore", invalid="ignore"):
        q = float(np.float64(detour) / np.float64(rho))
    return cmax(1e-6 * a, cmin(cmin(q, 0.35 * a), cap))


def gauss_many(f, a: np.ndarray, b: np.ndarray, owner: np.ndarray, gx: np.ndarray, gw: np.ndarray,
                nc: int = 6) -> np.ndarray:
    """The Gauss rule on each segment [a_i, b_i]; shape (len(a), nc)."""
    ng = gx.shape[0]
    mid = (a + b) * 0.5
    half = (b - a) * 0.5
    t = (mid[:, None] + half[:, None] * gx[None, :]).reshape(-1)
    w = half[:, None] * gw[None, :]
    own = np.repeat(owner, ng)
    vals = np.empty((t.shape[0], nc), dtype=np.complex128)
    for lo in range(0, t.shape[0], EVAL_CHUNK):
        hi = lo + EVAL_CHUNK
        vals[lo:hi] = f(t[lo:hi], own[lo:hi])
    vals = vals.reshape(a.shape[0], ng, nc)
    # Real and imaginary parts summed on their own, as the rule's multiply-adds do.
    return cplx(np.einsum("sn,snc->sc", w, vals.real), np.einsum("sn,snc->sc", w, vals.imag))


class Work:
    """Kernel evaluations spent per point against the per-point budget.

    ``group[o]`` is the point that owner ``o`` (a segment's record: head,
    middle stretch or ray) belongs to."""

    def __init__(self, n_points: int, group: np.ndarray, spent: "np.ndarray | None" = None):
        self.spent = np.zeros(n_points, dtype=np.int64) if spent is None else spent
        self.group = np.asarray(group, dtype=np.intp)

    def regroup(self, group: np.ndarray) -> "Work":
        """The same points' account, for owners grouped by `group`."""
        return Work(self.spent.shape[0], group, self.spent)

    def charge(self, owner: np.ndarray, evaluations: int) -> None:
        np.add.at(self.spent, self.group[owner], evaluations)

    def spent_up(self, owner: np.ndarray) -> np.ndarray:
        return self.spent[self.group[owner]] > MAX_POINT_EVALS

    @property
    def exhausted(self) -> np.ndarray:
        return self.spent > MAX_POINT_EVALS


def adaptive_many(f, z0, z1, owner, rtol: float, depth: int, gx: np.ndarray, gw: np.ndarray,
                   whole=None, work: "Work | None" = None, nc: int = 6, ref=None) -> np.ndarray:
    """Adaptive bisection of many segments, one tree level per recursion.

    Each segment follows the rule of a depth-first bisection: compare the
    two-half sum with the whole-segment value, accept the two-half sum when
    the largest component difference is within rtol of the largest
    component (or no depth is left), otherwise bisect and hand each half its
    own Gauss value as its whole. Working a level at a time only batches the
    integrand calls; the accepted values are summed back up the same tree.
    At most MAX_SEGMENTS segments are held per level, so memory stays
    bounded however deep the refinement goes; a point whose budget is spent
    is not refined further (its owner reports it). `ref`, per segment,
    floors the largest component the test compares with (a segment resolved
    to rtol of a running sum rather than of itself).
    """
    z0 = np.asarray(z0, dtype=np.float64)
    z1 = np.asarray(z1, dtype=np.float64)
    owner = np.asarray(owner, dtype=np.intp)
    s = z0.shape[0]
    if s == 0:
        return np.zeros((0, nc), dtype=np.complex128)
    if s > MAX_SEGMENTS:
        return np.concatenate([
            adaptive_many(f, z0[i : i + MAX_SEGMENTS], z1[i : i + MAX_SEGMENTS], owner[i : i + MAX_SEGMENTS],
                           rtol, depth, gx, gw, None if whole is None else whole[i : i + MAX_SEGMENTS], work, nc,
                           None if ref is None else ref[i : i + MAX_SEGMENTS])
            for i in range(0, s, MAX_SEGMENTS)
        ])
    mid = (z0 + z1) * 0.5
    if whole is None:
        vals = gauss_many(f, np.concatenate([z0, z0, mid]), np.concatenate([z1, mid, z1]), np.tile(owner, 3),
                           gx, gw, nc)
        whole, left, right = vals[:s], vals[s : 2 * s], vals[2 * s :]
        pieces = 3
    else:
        vals = gauss_many(f, np.concatenate([z0, mid]), np.concatenate([mid, z1]), np.tile(owner, 2), gx, gw, nc)
        left, right = vals[:s], vals[s:]
        pieces = 2
    better = left + right
    if work is not None:
        work.charge(owner, pieces * gx.shape[0])
    if depth <= 0:
        return better
    err = keep_max_rows(np.abs(better - whole), 0.0)
    bmax = keep_max_rows(np.abs(better), 0.0)
    scale = bmax if ref is None else keep_max_rows(np.stack([bmax, ref], axis=1), 0.0)
    refine = ~(err <= rtol * np.maximum(scale, 1e-300))
    if work is not None:
        refine &= ~work.spent_up(owner)
    idx = np.flatnonzero(refine)
    if idx.size == 0:
        return better
    n2 = 2 * idx.size
    cz0 = np.empty(n2)
    cz1 = np.empty(n2)
    cz0[0::2] = z0[idx]
    cz0[1::2] = mid[idx]
    cz1[0::2] = mid[idx]
    cz1[1::2] = z1[idx]
    cwhole = np.empty((n2, nc), dtype=np.complex128)
    cwhole[0::2] = left[idx]
    cwhole[1::2] = right[idx]
    children = adaptive_many(f, cz0, cz1, np.repeat(owner[idx], 2), rtol, depth - 1, gx, gw, cwhole, work, nc,
                             None if ref is None else np.repeat(ref[idx], 2))
    better[idx] = children[0::2] + children[1::2]
    return better


def ray_walk(f, lam0: np.ndarray, scale: np.ndarray, rtol: float, depth: int, gx, gw, work=None, nc: int = 6,
             floor: bool = False):
    """Panels of doubling length along many rays until each goes quiet.

    Ray r starts with a panel of min(lam0[r], scale[r] / 4) and stops after two
    consecutive panels whose largest component is below rtol times the largest
    component of the running sum (a panel of exact zeros is quiet for any
    rtol > 0, even where that product underflows). Returns the sums (R, nc)
    and a mask of the rays that went quiet inside the panel budget. A ray
    whose point has spent its work budget stops where it is. With `floor`
    every panel is resolved to rtol of the running sum before it (the
    far-zone loops' sides).
    """
    n = lam0.shape[0]
    acc = np.zeros((n, nc), dtype=np.complex128)
    t_lo = np.zeros(n)
    quarter = 0.25 * scale
    step = np.where(quarter < lam0, quarter, lam0)
    quiet = np.zeros(n, dtype=np.int64)
    done = np.zeros(n, dtype=bool)
    for _ in range(MAX_RAY_PANELS):
        if work is not None:
            done |= work.spent_up(np.arange(n))
        act = np.flatnonzero(~done)
        if act.size == 0:
            break
        t_hi = t_lo[act] + step[act]
        before = keep_max_rows(np.abs(acc[act]), 0.0) if floor else None
        part = adaptive_many(f, t_lo[act], t_hi, act, rtol, depth, gx, gw, work=work, nc=nc, ref=before)
        acc[act] += part
        ref = keep_max_rows(np.abs(acc[act]), 0.0)
        pmax = keep_max_rows(np.abs(part), 0.0)
        q = (ref == 0.0) | (pmax < rtol * ref) | ((pmax == 0.0) & (rtol > 0.0))
        quiet[act] = np.where(q, quiet[act] + 1, 0)
        done[act[quiet[act] == 2]] = True
        t_lo[act] = t_hi
        step[act] = 2.0 * step[act]
    return acc, quiet == 2
