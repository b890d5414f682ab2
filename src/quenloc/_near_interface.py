"""Six Sommerfeld integrals for a source below and an observer above a planar interface.

For a source at height ``zp <= 0`` in the lower medium (wavenumber ``k_m``) and
an observer at height ``z >= 0`` in the upper medium (real wavenumber ``k_p``),
at horizontal distance ``rho``, this module evaluates

    I_c(rho, z, zp) = int_0^inf K_c(lam; z, zp) J0(lam rho) dlam,   c = 0..5,

with g_p = sqrt(lam^2 - k_p^2), g_m = sqrt(lam^2 - k_m^2),
e = 2 lam exp(g_m zp - g_p z), v = e / (k_p^2 g_m + k_m^2 g_p), w = v (g_p - g_m):

    K_0 = e / (g_p + g_m)    K_1 = v           K_2 = w
    K_3 = -g_p w             K_4 = -g_p g_m v  K_5 = g_m w

Both implementations form g_p - g_m as (k_m - k_p)(k_m + k_p) / (g_p + g_m),
which keeps its digits where the two roots are large and nearly equal.

The path runs along an arch over the branch points (the head), the real axis
(the middle) and one ray (rho = 0) or two Hankel rays (rho > 0) at 45 degrees
into the complex plane (the tail).

Two operations, each with a native implementation in
:mod:`quenloc._near_interface_accel` and a NumPy fallback that follows the
same paths, edges and acceptance rules:

* :func:`six_point`: adaptive integration to a relative tolerance, one point
  at a time, behind a memo layer that evaluates every distinct point once.
* :func:`six_columns`: one fixed composite rule per column of equal ``rho``,
  shared by all members of the column.

The native module's two flags announce its two operations; where they are
missing (or the modules cannot be imported) both operations take their NumPy
twins (:mod:`quenloc._np_drivers`).  The families of integrals other than
the six (:mod:`quenloc._registry`) go through the same two operations.
:func:`evaluate` computes a checked request of :mod:`quenloc._request`.

The environment variable ``QUENLOC_BACKEND=numpy`` (read at call time) makes
``backend="auto"`` use the NumPy fallbacks even when the native module is
importable.
"""

from __future__ import annotations

import functools
import math
import operator
import os
from typing import NamedTuple

import numpy as np

from . import _resources
from ._grouping import column_pieces, on_axis_below_resolution, timed_pieces, columns_of, distinct_triples
from ._far_zone import far_candidates
from ._kernels import SIX, Kernels
from ._np_base import MAX_COLUMN_NODES
from ._np_column import column_node_estimate
from ._np_contour import gauss_legendre
from ._np_drivers import check_points, column_rule_checks, columns_rtol_numpy, point_numpy, row_differences
from ._np_drivers import six_columns_numpy
from ._np_far import far_columns_rtol_numpy, far_path_fits_numpy, far_point_numpy
from ._registry import Family, Native, family
from ._settings import (
    DETOUR_COLUMNS,
    DETOUR_DEFAULT,
    LAM_MULT_DEFAULT,
    LAM_MULT_FIXED_P,
    N_GAUSS_RANGE,
    P_RANGE,
    P_SEARCH_MAX,
    RTOL_RANGE,
    first_resolution,
    in_range,
    adaptive_settings,
    column_settings,
    k_rho_max,
    resolve_depth,
)

try:
    from . import _near_interface_accel as _accel
except ImportError:  # the native module is optional
    _accel = None

try:
    from . import _near_interface_ext as _ext
except ImportError:  # built with the core, optional like it
    _ext = None

HAVE_NATIVE: bool = (
    _accel is not None
    and _ext is not None
    and getattr(_accel, "near_interface_680", False) is True
    and getattr(_accel, "near_interface_columns_899", False) is True
    and all(hasattr(_ext, name) for name in ("six_columns_rtol", "field_batch", "field_columns_rtol"))
)
"""Whether the native modules :mod:`quenloc._near_interface_accel` (whose
flags announce its adaptive and column functions) and
:mod:`quenloc._near_interface_ext` are importable."""

__all__ = ["HAVE_NATIVE", "six_point", "six_columns", "evaluate", "raise_if_not_finite"]

_BACKENDS = ("auto", "native", "numpy")
_ENV_BACKEND = "QUENLOC_BACKEND"


def resolve_backend(backend: str) -> str:
    """'native' or 'numpy' for a backend request; see :func:`six_point`."""
    if backend not in _BACKENDS:
        raise ValueError(f"backend must be one of {_BACKENDS}, got {backend!r}")
    if backend == "auto":
        forced = os.environ.get(_ENV_BACKEND, "").strip().lower()
        if forced == "numpy":
            return "numpy"
        if forced == "native":
            backend = "native"
        elif forced not in ("", "auto"):
            raise ValueError(f"{_ENV_BACKEND} must be 'auto', 'native' or 'numpy', got {forced!r}")
        else:
            return "native" if HAVE_NATIVE else "numpy"
    if backend == "native" and not HAVE_NATIVE:
        raise ImportError(
            "the native module quenloc._near_interface_accel is not available "
            "(build quenloc with its C++ extension, or use backend='numpy')"
        )
    return backend


def _native(entry: Native):
    """A native function of a family, looked up at call time (so that a
    caller, or a test, can substitute it on its module)."""
    module = {"accel": _accel, "ext": _ext}[entry.module]
    fn = getattr(module, entry.name)
    return functools.partial(fn, **dict(entry.keywords)) if entry.keywords else fn


def _family_of(kernels: Kernels) -> Family:
    return family(kernels.name)


def six_point(
    k_p: float,
    k_m: complex,
    rho,
    z,
    zp,
    *,
    rtol: float = 1e-10,
    lam_mult: float | None = None,
    depth: int | None = None,
    detour: float = 0.5,
    n_gauss: int = 8,
    error: bool = False,
    backend: str = "auto",
):
    """Six interface integrals per point by adaptive contour integration.

    Every distinct triple ``(rho, z, zp)`` is evaluated once (``-0.0`` and
    ``0.0`` count as one value); the distinct triples go to the evaluator in
    pieces of about a quarter of a second each (so that Ctrl-C stops a long
    call within about a second) and their rows are scattered back, so
    repeated points cost nothing extra and give identical rows. A row
    depends only on its triple and the settings, never on the pieces.

    Parameters
    ----------
    k_p : float
        Wavenumber of the upper medium (real, > 0).
    k_m : complex
        Wavenumber of the lower medium, as returned by :func:`k_medium`.
    rho, z, zp : array_like
        1-D arrays of equal length: horizontal distance ``rho >= 0``,
        observer height ``z >= 0`` and source height ``zp <= 0``, with
        ``rho + z - zp > 0``.
    rtol : float, optional
        Relative tolerance of every adaptive integration, in
        :data:`RTOL_RANGE` (1e-12 .. 1e-2).
    lam_mult : float, optional
        The tail starts at ``lam_mult * max(k_p, |k_m|)``, unless the vertical
        decay makes the spectrum beyond ``60 / (z - zp)`` negligible first;
        in :data:`LAM_MULT_RANGE` (1.5 .. 20). None: :data:`LAM_MULT_DEFAULT`.
    depth : int, optional
        Largest bisection depth of the adaptive integration, at most 64 and
        at least :func:`depth_needed` for the farthest point (10 up to
        rho of about 100/k_p); None takes 20 or what the points need.
    detour : float, optional
        The head arch rises to ``detour / rho`` (clamped to
        ``[1e-6, 0.35]`` times the head's length); in
        :data:`DETOUR_RANGE` (0.1 .. 5).
    n_gauss : int, optional
        Gauss-Legendre points per panel, in :data:`N_GAUSS_RANGE` (3 .. 64).
    error : bool, optional
        Also return an estimate of every row's error: the largest component
        difference from a second evaluation on other nodes (four more Gauss
        points per panel) to rtol / 10 (not below the floor of rtol), over
        the row's largest modulus. The returned rows are those at `rtol`;
        the call then takes about 1.8 times as long (glass and metal,
        rtol 1e-10, ``bench/column_rtol.py``).
    backend : {"auto", "native", "numpy"}, optional
        "auto" takes the native module when it is importable, unless the
        environment variable ``QUENLOC_BACKEND=numpy`` forces the fallback;
        "native" requires it (ImportError otherwise); "numpy" takes the
        NumPy fallback.

    Returns
    -------
    values : numpy.ndarray
        complex128 array of shape ``(n, 6)``; column c is the integral of
        kernel component c.
    errors : numpy.ndarray
        Only with ``error=True``: float64 array of shape ``(n,)``.

    Raises
    ------
    ValueError
        For arrays that are not 1-D or differ in length, a triple outside
        ``z >= 0 >= zp``, ``R > 0``, a setting outside its range, or an
        unknown ``backend``.
    RuntimeError
        If a tail ray did not settle within its panel budget, or a point
        used up its budget of kernel evaluations (rtol tighter than double
        precision can meet there).

    Examples
    --------
    >>> import cmath, math
    >>> from quenloc import k_medium
    >>> k = k_medium(1.0, 1.0)
    >>> out = six_point(1.0, k, [2.0, 2.0], [0.5, 0.5], [-0.5, -0.5], rtol=1e-8)
    >>> out.shape, bool((out[0] == out[1]).all())
    ((2, 6), True)
    >>> R = math.hypot(2.0, 1.0)
    >>> bool(abs(out[0, 0] - cmath.exp(-1j * R) / R) < 1e-7)
    True
    """
    return _point(SIX, k_p, k_m, rho, z, zp, rtol=rtol, lam_mult=lam_mult, depth=depth, detour=detour,
                  n_gauss=n_gauss, error=error, backend=backend)


def _point(kernels: Kernels, k_p, k_m, rho, z, zp, *, rtol=1e-10, lam_mult=None, depth=None, detour=0.5, n_gauss=8,
           error=False, backend="auto"):
    """:func:`six_point` for the integrals of `kernels`: rows (n, nc)."""
    use = resolve_backend(backend)
    r = on_axis_below_resolution(k_p, k_m, rho)
    lam_mult = LAM_MULT_DEFAULT if lam_mult is None else lam_mult
    rtol, depth, lam_mult, detour, n_gauss = adaptive_settings(k_p, k_m, r, rtol, depth, lam_mult, detour, n_gauss,
                                                               z=z, zp=zp)
    return _point_checked(kernels, k_p, k_m, r, z, zp, rtol=rtol, lam_mult=lam_mult, depth=depth, detour=detour,
                          n_gauss=n_gauss, error=error, use=use)


def far_mask(k_p, k_m, rho, z, zp, use: str, rtol: float) -> np.ndarray:
    """Mask of the points (1-D arrays) that the far-zone path computes on the
    backend `use`: those of the far zone (quenloc._far_zone) whose distance
    the path's loops fit.  A point of the far zone beyond the near path's
    range whose distance they do not fit is refused."""
    mask = far_candidates(k_p, k_m, rho, z, zp)
    if not mask.any():
        return mask
    fits_at = _ext.far_path_fits if use == "native" else far_path_fits_numpy
    uniq, inverse = np.unique(rho[mask], return_inverse=True)
    fits = np.asarray(fits_at(float(k_p), complex(k_m), uniq), dtype=bool)[inverse]
    near_max = k_rho_max(rtol) / max(float(k_p), abs(complex(k_m)))
    lost = ~fits & (rho[mask] > near_max)
    if lost.any():
        raise ValueError(f"no far-zone path fits rho = {float(rho[mask][lost][0]):.6g} (two of the branch points and "
                         f"the surface pole lie about ten 1 / rho apart), and it lies beyond the near path's range "
                         f"at rtol {rtol:g} ({near_max:.4g}): change rho slightly")
    mask[mask] = fits
    return mask


def near_only(k_p, k_m, rho, rtol: float) -> None:
    """Refuse, for a family without a far-zone path (a stack of layers), the
    distances beyond the near path's range at rtol."""
    near_max = k_rho_max(rtol) / max(float(k_p), abs(complex(k_m)))
    if rho.size and not float(rho.max()) <= near_max:
        raise ValueError(f"rho = {float(rho.max()):.6g} lies beyond the near path's range at rtol {rtol:g} "
                         f"({near_max:.4g}), and the far-zone path does not take a stack of layers")


def _split_by_path(near, far, nc: int, use: str):
    """An evaluator over 1-D (rho, z, zp) that gives the points of the far
    zone to `far` and the others to `near` (both with the same arguments)."""
    def evaluate(k_p, k_m, rho, z, zp, *args):
        mask = far_mask(k_p, k_m, rho, z, zp, use, args[0])
        if not mask.any():
            return near(k_p, k_m, rho, z, zp, *args)
        if mask.all():
            return far(k_p, k_m, rho, z, zp, *args)
        out = np.empty((rho.shape[0], nc), dtype=np.complex128)
        keep = ~mask
        out[keep] = near(k_p, k_m, rho[keep], z[keep], zp[keep], *args)
        out[mask] = far(k_p, k_m, rho[mask], z[mask], zp[mask], *args)
        return out
    return evaluate


def _point_checked(kernels: Kernels, k_p, k_m, rho, z, zp, *, rtol, lam_mult, depth, detour, n_gauss, error, use):
    """The adaptive method with checked settings (`depth` None: what the points
    need) on the backend `use`: every distinct triple once, in pieces, each
    point along the near or the far-zone path."""
    r = np.asarray(rho, dtype=np.float64)
    a = np.asarray(z, dtype=np.float64)
    b = np.asarray(zp, dtype=np.float64)
    fam = _family_of(kernels)
    near = _native(fam.batch) if use == "native" else functools.partial(point_numpy, kernels)
    if not (r.ndim == a.ndim == b.ndim == 1 and r.shape == a.shape == b.shape):
        # Not a memo case: let the evaluator report the shapes as it does.
        depth = resolve_depth(k_p, k_m, r, lam_mult) if depth is None else depth
        return near(float(k_p), complex(k_m), r, a, b, rtol, lam_mult, depth, detour, *gauss_legendre(n_gauss))
    if depth is None:
        depth = resolve_depth(k_p, k_m, r, lam_mult, a, b)
    gx, gw = gauss_legendre(n_gauss)
    if fam.far_batch is None:
        near_only(k_p, k_m, r, rtol)
        evaluate = near
    else:
        far = _native(fam.far_batch) if use == "native" else functools.partial(far_point_numpy, kernels)
        evaluate = _split_by_path(near, far, kernels.nc, use)
    args = (rtol, lam_mult, depth, detour, gx, gw)

    uniq, inverse = distinct_triples(r, a, b)
    check_points(uniq[:, 0], uniq[:, 1], uniq[:, 2])
    cols = [np.ascontiguousarray(uniq[:, j]) for j in range(3)]
    vals = np.empty((uniq.shape[0], kernels.nc), dtype=np.complex128)
    for lo, hi in timed_pieces(uniq.shape[0], np.ones(uniq.shape[0])):
        vals[lo:hi] = evaluate(float(k_p), complex(k_m), cols[0][lo:hi], cols[1][lo:hi], cols[2][lo:hi], *args)
    if not error:
        return vals[inverse]
    # A second evaluation on other nodes (four more Gauss points per panel)
    # and to a tighter tolerance: it differs from the first by the first's
    # truncation error and by the rounding that both carry.
    second = (max(rtol / 10.0, RTOL_RANGE[0]), lam_mult, depth, detour,
              *gauss_legendre(min(n_gauss + 4, N_GAUSS_RANGE[1])))
    check = np.empty_like(vals)
    for lo, hi in timed_pieces(uniq.shape[0], np.ones(uniq.shape[0])):
        check[lo:hi] = evaluate(float(k_p), complex(k_m), cols[0][lo:hi], cols[1][lo:hi], cols[2][lo:hi], *second)
    return vals[inverse], row_differences(vals, check)[inverse]


def six_columns(
    k_p: float,
    k_m: complex,
    rho,
    z,
    zp,
    *,
    rtol: float = 1e-10,
    p: int | None = None,
    lam_mult: float | None = None,
    detour: float | None = None,
    n_threads: int = 0,
    n_gauss: int = 8,
    error: bool = False,
    backend: str = "auto",
):
    """Six interface integrals per point with one quadrature rule per column of equal rho.

    Points with the same ``rho`` (``-0.0`` and ``0.0`` alike) form a column
    whose nodes, weights and member-independent factors are built once and
    shared by all its members.

    By default (``p=None``) each column's resolution is chosen to meet
    `rtol`: the rule is refined (p = 2, 3, ... panels of 2**p Gauss panels
    per seed panel) until the rules at p - 1 and p give rows that differ by
    at most rtol, relative to the row's largest modulus, on the column's
    probe members (the smallest, the largest and the middle z - zp), and the
    rows come from the finer rule. A column that does not get there by
    p = :data:`P_SEARCH_MAX` (or the node budget of the column rule) is
    computed by the adaptive method (:func:`six_point`) instead. A given
    `p` fixes the resolution of every column, with no estimate and no
    fallback.

    The columns go to the evaluator in pieces of about a quarter of a second
    (a column too big for one piece in slices of its members, each carrying
    the members that size and probe the column's rule), so that Ctrl-C stops
    a long call within about a second; the rows come back in the caller's
    order and do not depend on the pieces. The native member sums run a
    recurrence along members of a column that share ``zp`` and lie on a
    uniform ``z`` grid, restarting every 32 members of the column (counted
    in the column's order, the order of the input): a row depends on the
    members before it in its block of 32, so slices are whole blocks, and
    rows do not depend on the threads either.

    Parameters
    ----------
    k_p : float
        Wavenumber of the upper medium (real, > 0).
    k_m : complex
        Wavenumber of the lower medium, as returned by :func:`k_medium`.
    rho, z, zp : array_like
        1-D arrays of equal length, one entry per point, with ``rho >= 0``,
        ``z >= 0 >= zp`` and ``rho + z - zp > 0``.
    rtol : float, optional
        Tolerance of the rows when `p` is None, in :data:`RTOL_RANGE`
        (1e-12 .. 1e-2); as for the adaptive method, row errors level off
        at 1e-11 to 1e-10 for rho near 100/k_p.
    p : int, optional
        A fixed resolution for every column (every seed panel carries 2**p
        Gauss panels), in :data:`P_RANGE` (1 .. 12).
    lam_mult : float, optional
        The tail starts at ``lam_mult * max(k_p, |k_m|)``, unless the
        smallest vertical separation of a column cuts the spectrum earlier;
        in :data:`LAM_MULT_RANGE` (1.5 .. 20). None: :data:`LAM_MULT_DEFAULT`
        (4), or 20 with a fixed `p`.
    detour : float, optional
        The head arch rises to ``detour / rho`` (clamped); in
        :data:`DETOUR_RANGE` (0.1 .. 5). None: :data:`DETOUR_COLUMNS` (2.0)
        when the resolution is chosen to meet rtol, where the higher arch
        needs fewer nodes; :data:`DETOUR_DEFAULT` (0.5) with a fixed `p`.
    n_threads : int, optional
        Thread cap of the native evaluator; <= 0 takes OpenMP's own count,
        and it is never raised above that count. The NumPy fallback ignores it.
    n_gauss : int, optional
        Gauss-Legendre points per panel, in :data:`N_GAUSS_RANGE` (3 .. 64).
    error : bool, optional
        Also return an estimate of every row's error: the largest component
        difference between the rows of the column's rules at p - 1 and p,
        over the row's largest modulus (for a column computed by the
        adaptive method, its estimate; see :func:`six_point`). It costs the
        coarser rule's sums for every member: about 1.2 times the time of a
        call without it on the main job's maps (``bench/column_rtol.py``).
    backend : {"auto", "native", "numpy"}, optional
        As in :func:`six_point`.

    Returns
    -------
    values : numpy.ndarray
        complex128 array of shape ``(n, 6)`` in the order of the input.
    errors : numpy.ndarray
        Only with ``error=True``: float64 array of shape ``(n,)``.

    Raises
    ------
    ValueError
        For arrays that are not 1-D or differ in length, a setting outside
        its range, a point outside ``z >= 0 >= zp``, ``R > 0``, a column
        rule that cannot be built, or an unknown ``backend``.

    Examples
    --------
    >>> from quenloc import k_medium
    >>> k = k_medium(1.0, 2.25 - 0.01j)
    >>> rho = [1.0, 0.0, 1.0]
    >>> out, err = six_columns(1.0, k, rho, [0.2, 0.3, 0.4], [-0.1, -0.1, -0.2], rtol=1e-8, error=True)
    >>> out.shape, err.shape
    ((3, 6), (3,))
    >>> ref = six_point(1.0, k, rho, [0.2, 0.3, 0.4], [-0.1, -0.1, -0.2], rtol=1e-12)
    >>> bool((np.abs(out - ref).max(axis=1) < 1e-8 * np.abs(ref).max(axis=1)).all())
    True
    """
    result = _columns(k_p, k_m, rho, z, zp, rtol=rtol, p=p, lam_mult=lam_mult, detour=detour, n_threads=n_threads,
                      n_gauss=n_gauss, error=error, backend=backend)
    return (result.values, result.errors) if error else result.values


class ColumnResult(NamedTuple):
    """What the column method computed: the rows in the caller's order, their
    error estimates (None unless asked for), and per column (in increasing
    rho) its rho, resolution p (0: computed by the adaptive method) and the
    estimate that decided p."""

    values: np.ndarray
    errors: "np.ndarray | None"
    col_rho: np.ndarray
    p: np.ndarray
    estimate: np.ndarray


def _columns(k_p, k_m, rho, z, zp, *, rtol=1e-10, p=None, lam_mult=None, detour=None, n_threads=0, n_gauss=8,
             error=False, backend="auto", kernels: "Kernels | None" = None) -> ColumnResult:
    """:func:`six_columns` for the integrals of `kernels` (default: the six),
    with the columns' resolutions and estimates."""
    use = resolve_backend(backend)
    fixed = p is not None
    lam_mult, detour = column_defaults(fixed, lam_mult, detour)
    p, lam_mult, detour, n_gauss = column_settings(p if fixed else P_RANGE[0], lam_mult, detour, n_gauss)
    if not fixed:
        rtol = in_range("rtol", rtol, RTOL_RANGE)
    return _columns_checked(SIX if kernels is None else kernels, k_p, k_m, rho, z, zp, rtol=rtol,
                            p=p if fixed else None, lam_mult=lam_mult, detour=detour, n_threads=n_threads,
                            n_gauss=n_gauss, error=error, use=use)


def column_defaults(fixed: bool, lam_mult, detour) -> tuple[float, float]:
    """The column method's lam_mult and detour where they are None: those of
    the plain rule at a fixed p, or those of the search for p."""
    if detour is None:
        detour = DETOUR_DEFAULT if fixed else DETOUR_COLUMNS
    if lam_mult is None:
        lam_mult = LAM_MULT_FIXED_P if fixed else LAM_MULT_DEFAULT
    return lam_mult, detour


def _columns_checked(kernels: Kernels, k_p, k_m, rho, z, zp, *, rtol, p, lam_mult, detour, n_threads, n_gauss, error,
                     use) -> ColumnResult:
    """The column method with checked settings on the backend `use`: the
    points of the far zone on the far-zone path's rules, the others on the
    near path's."""
    r = on_axis_below_resolution(k_p, k_m, rho)
    a = np.asarray(z, dtype=np.float64)
    b = np.asarray(zp, dtype=np.float64)
    if not (r.ndim == a.ndim == b.ndim == 1):
        raise ValueError("rho, z and zp must be 1-D")
    if not (r.shape == a.shape == b.shape):
        raise ValueError("rho, z and zp must have the same length")
    check_points(r, a, b)
    if _family_of(kernels).far_columns is None:
        near_only(k_p, k_m, r, rtol if p is None else RTOL_RANGE[1])
        mask = np.zeros(r.shape, dtype=bool)
    else:
        mask = far_mask(k_p, k_m, r, a, b, use, rtol if p is None else RTOL_RANGE[1])
    settings = dict(rtol=rtol, p=p, lam_mult=lam_mult, detour=detour, n_threads=n_threads, n_gauss=n_gauss,
                    error=error, use=use)
    if not mask.any():
        return _columns_on(kernels, k_p, k_m, r, a, b, far=False, **settings)
    if mask.all():
        return _columns_on(kernels, k_p, k_m, r, a, b, far=True, **settings)
    parts = [(_columns_on(kernels, k_p, k_m, r[m], a[m], b[m], far=f, **settings), m)
             for f, m in ((False, ~mask), (True, mask))]
    values = np.empty((r.size, kernels.nc), dtype=np.complex128)
    errors = np.empty(r.size) if error else None
    for res, m in parts:
        values[m] = res.values
        if error:
            errors[m] = res.errors
    col_rho, p_col, est = (np.concatenate([getattr(res, f) for res, _ in parts]) for f in ("col_rho", "p", "estimate"))
    by_rho = np.argsort(col_rho, kind="stable")
    return ColumnResult(values, errors, col_rho[by_rho], p_col[by_rho], est[by_rho])


def _columns_on(kernels: Kernels, k_p, k_m, r, a, b, *, far, rtol, p, lam_mult, detour, n_threads, n_gauss, error,
                use) -> ColumnResult:
    """The column method along the near (far=False) or the far-zone path."""
    fixed = p is not None
    gx, gw = gauss_legendre(n_gauss)
    col_rho, counts, offsets, order = columns_of(r)
    zs = np.ascontiguousarray(a[order])
    zps = np.ascontiguousarray(b[order])
    p_first, p_last = (p, p) if fixed else (min(first_resolution(rtol), P_SEARCH_MAX), P_SEARCH_MAX)
    team = _resources.team_size(operator.index(n_threads)) if use == "native" else 1
    max_nodes = _resources.column_node_budget(kernels.nc, team, 1 if kernels.only_j0 else 3, search=not fixed)
    if not far:
        # A column beyond the budget goes to the adaptive method when p is
        # being searched; a fixed p is refused.  (The far-zone rules are a
        # few thousand nodes at any distance.)
        s_min = column_rule_checks(float(k_p), complex(k_m), col_rho, offsets, zs, zps, lam_mult, p_first, n_gauss,
                                    math.inf if not fixed else MAX_COLUMN_NODES)
        if fixed:
            _refuse_beyond_budget(float(k_p), complex(k_m), col_rho, s_min, lam_mult, p, n_gauss, max_nodes, team)

    fam = _family_of(kernels)
    if fixed and not error and fam.columns_plain is not None and not far:
        plain = _native(fam.columns_plain) if use == "native" else six_columns_numpy
        settings = (lam_mult, p, detour, team, gx, gw)

        def evaluate(c_rho, c_off, mz, mzp):
            return plain(float(k_p), complex(k_m), c_rho, c_off, mz, mzp, *settings), None, None, None
    else:
        # A fixed p without estimates builds the rule at p alone.
        if far:
            searching = (_native(fam.far_columns) if use == "native"
                         else functools.partial(far_columns_rtol_numpy, kernels))
        else:
            searching = (_native(fam.columns_rtol) if use == "native"
                         else functools.partial(columns_rtol_numpy, kernels))
        settings = (lam_mult, detour, team, gx, gw, rtol if not fixed else 1.0, p_first, p_last, bool(error),
                    float(max_nodes))

        def evaluate(c_rho, c_off, mz, mzp):
            vals, errs, pc, ec = searching(float(k_p), complex(k_m), c_rho, c_off, mz, mzp, *settings)
            # (a fixed p without estimates has none to report)
            keep = not fixed or error
            return vals, (errs if error else None), (pc if keep else None), (ec if keep else None)

    vals = np.empty((zs.shape[0], kernels.nc), dtype=np.complex128)
    errs = np.empty(zs.shape[0]) if error else None
    p_col = np.full(col_rho.size, p if fixed else 0, dtype=np.int64)
    est_col = np.zeros(col_rho.size)
    for cols, members, extra in column_pieces(float(k_p), complex(k_m), col_rho, offsets, zs, zps, lam_mult,
                                               min_columns=team, far=far):
        mz = np.concatenate([zs[members], zs[extra]])
        mzp = np.concatenate([zps[members], zps[extra]])
        sizes = counts[cols] if cols.size > 1 else np.array([mz.size])
        rows, row_err, pc, ec = evaluate(col_rho[cols], np.concatenate([[0], np.cumsum(sizes)]), mz, mzp)
        vals[members] = rows[: members.size]
        if error:
            errs[members] = row_err[: members.size]
        if pc is not None:
            p_col[cols] = pc
            est_col[cols] = ec

    if not fixed:
        # Columns the rule could not bring to rtol go to the adaptive method.
        missed = np.flatnonzero((counts > 0) & ~(est_col <= rtol))
        if missed.size:
            members = np.concatenate([np.arange(offsets[c], offsets[c + 1]) for c in missed])
            got = _point_checked(kernels, k_p, k_m, np.repeat(col_rho[missed], counts[missed]), zs[members],
                                 zps[members], rtol=rtol, lam_mult=lam_mult, depth=None, detour=DETOUR_DEFAULT,
                                 n_gauss=n_gauss, error=error, use=use)
            vals[members], errs_m = (got if error else (got, None))
            if error:
                errs[members] = errs_m
            p_col[missed] = 0

    out = np.empty_like(vals)
    out[order] = vals
    out_err = None
    if error:
        out_err = np.empty_like(errs)
        out_err[order] = errs
    return ColumnResult(out, out_err, col_rho, p_col, est_col)


def _refuse_beyond_budget(k_p, k_m, col_rho, s_min, lam_mult, p, ng, max_nodes, team) -> None:
    """Refuse a fixed resolution whose rule would not fit a column's node
    budget (see quenloc._resources), before anything is allocated."""
    for c, s in s_min.items():
        need = column_node_estimate(float(col_rho[c]), k_p, k_m, s, lam_mult, p, ng)
        if need > max_nodes:
            raise ValueError(
                f"the column rule at p = {p} for rho = {col_rho[c]:.6g} needs up to {need:.3g} nodes, more than the "
                f"{max_nodes} nodes a column may take here (half the memory available, shared by {team} "
                f"thread{'s' if team != 1 else ''}); lower p, or leave p=None to let each column choose its "
                "resolution")


# ---------------------------------------------------------------------------
# A checked request (quenloc._request.Request), computed in this process


def evaluate(request, rho=None, z=None, zp=None):
    """The rows of a checked request (and with ``request.error`` their
    estimates), in the request's shape; or, given flat `rho`, `z`, `zp`, the
    rows of those points under the request's settings (a part of its work,
    as a Dask task computes it)."""
    part = rho is not None
    if not part:
        rho, z, zp = request.rho, request.z, request.zp
    kernels = family(request.family).kernels
    nc = kernels.nc
    error = request.error
    if rho.size == 0:
        out = np.empty(rho.shape + (nc,), dtype=np.complex128)
        out = (out, np.empty(rho.shape)) if error else out
    elif request.method == "batch":
        with _resources.openmp_team(request.n_threads, request.team_cap):
            out = _point_checked(kernels, request.k_p, request.k_m, rho, z, zp, rtol=request.rtol,
                                 lam_mult=request.lam_mult, depth=request.depth, detour=request.detour,
                                 n_gauss=request.n_gauss, error=error, use=request.backend)
    else:
        with _resources.openmp_team(request.n_threads, request.team_cap) as team:
            res = _columns_checked(kernels, request.k_p, request.k_m, rho, z, zp, rtol=request.rtol, p=request.p,
                                   lam_mult=request.lam_mult, detour=request.detour, n_threads=team,
                                   n_gauss=request.n_gauss, error=error, use=request.backend)
        out = (res.values, res.errors) if error else res.values
    if part:
        return out
    vals, errs = out if error else (out, None)
    raise_if_not_finite(vals, (rho, z, zp), request.method)
    vals = vals.reshape(request.shape + (nc,))
    return (vals, errs.reshape(request.shape)) if error else vals


def raise_if_not_finite(out: np.ndarray, flat, method=None) -> None:
    """Raise rather than return rows that are not finite.  Inside the accepted
    ranges of the settings and magnitudes this does not happen; the message
    says where to look if it does."""
    bad = ~np.isfinite(out).all(axis=1)
    if bad.any():
        i = int(np.flatnonzero(bad)[0])
        where = (f"at {int(bad.sum())} of {bad.size} points (first: rho={flat[0][i]:g}, z={flat[1][i]:g}, "
                 f"zp={flat[2][i]:g})")
        which = {"batch": "the adaptive method's integrals", "columns": "the column method's rule gave values that"}
        raise RuntimeError(
            f"{which.get(method, 'the integrals')} are not finite {where}: a value overflowed double precision; "
            "check the magnitudes of k_p, k_m, rho, z and zp against the ranges in six_integrals' notes"
        )
