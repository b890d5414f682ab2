"""The everyday entry point: :func:`six_integrals` over NumPy-broadcast points."""

from __future__ import annotations

import math
import numbers
import sys
from typing import Literal, Optional

import numpy as np
from numpy.typing import ArrayLike

from . import _near_interface, _resources

__all__ = [
    "six_integrals",
    "COMPONENTS",
    "U",
    "V",
    "W",
    "W_P",
    "V_PM",
    "W_M",
    "AUTO_MEMBERS_PER_RHO",
]

# Component indices along the last axis of every result.  With
# g_p = sqrt(lam^2 - k_p^2), g_m = sqrt(lam^2 - k_m^2) (Re g >= 0 on the real
# axis) and E = exp(g_m zp - g_p z), component c is the integral over lam from
# 0 to infinity of K_c(lam) J0(lam rho):
U = 0  #: K = 2 lam E / (g_p + g_m); equal media: exp(-ikR)/R
V = 1  #: K = 2 lam E / (k_p^2 g_m + k_m^2 g_p); equal media: exp(-ikR)/(k^2 R)
W = 2  #: K = (g_p - g_m) V(lam); zero for equal media
W_P = 3  #: K = -g_p (g_p - g_m) V(lam); zero for equal media
V_PM = 4  #: K = -g_p g_m V(lam); equal media: -(1/k^2) d^2/dh^2 exp(-ikR)/R, h = z - zp
W_M = 5  #: K = g_m (g_p - g_m) V(lam); zero for equal media
COMPONENTS = ("U", "V", "W", "W_P", "V_PM", "W_M")

#: ``method="auto"`` takes the column method when the points have at least
#: this many members per distinct rho on average (a grid), else the adaptive one.
AUTO_MEMBERS_PER_RHO = 4

Method = Literal["auto", "batch", "columns"]


def _real_scalar(name: str, value, *, positive: bool = False, nonnegative: bool = False) -> float:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a real number, got {type(value).__name__}")
    v = float(value)
    if not math.isfinite(v):
        raise ValueError(f"{name} must be finite, got {v}")
    if positive and not v > 0:
        raise ValueError(f"{name} must be positive, got {v}")
    if nonnegative and not v >= 0:
        raise ValueError(f"{name} must be >= 0, got {v}")
    return v


def _int_scalar(name: str, value, lo: Optional[int] = None, hi: Optional[int] = None) -> int:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an integer, got {type(value).__name__}")
    v = int(value)
    if (lo is not None and v < lo) or (hi is not None and v > hi):
        bounds = f"{lo} .. {hi}" if hi is not None else f">= {lo}"
        raise ValueError(f"{name} must be in {bounds}, got {v}")
    return v


# Magnitudes inside which double precision evaluates the integrals (see
# six_integrals' notes; measured: values stop being finite or right beyond
# k_p ~ 1e-110 and ~1e120, |k_m|/k_p ~ 1e10 (~1e8 for the column method), a
# distance of ~1e8/k and a source-observer distance of ~1e-28/k).
_K_P_MIN, _K_P_MAX = 1e-80, 1e80
_K_RATIO_MAX = 1e6
_K_DISTANCE_MAX = 1e6
_K_DISTANCE_MIN = 1e-20


def _wavenumbers(k_p, k_m) -> tuple[float, complex]:
    kp = _real_scalar("k_p", k_p, positive=True)
    if not _K_P_MIN <= kp <= _K_P_MAX:
        raise ValueError(f"k_p must be within {_K_P_MIN:g} .. {_K_P_MAX:g} (choose the unit of length so), got {kp:g}")
    if isinstance(k_m, (bool, np.bool_)) or not isinstance(k_m, numbers.Number):
        raise TypeError(f"k_m must be a complex number, got {type(k_m).__name__}")
    km = complex(k_m)
    if not (math.isfinite(km.real) and math.isfinite(km.imag)):
        raise ValueError(f"k_m must be finite, got {km}")
    if km.imag > 0 or km.real < 0:
        raise ValueError(
            f"k_m = {km} is on the wrong sheet: the kernel needs Re k_m >= 0 and Im k_m <= 0 "
            "(fields decaying away from the interface, time convention exp(+i omega t)); "
            "derive it with quenloc.k_medium"
        )
    if km == 0:
        raise ValueError("k_m must be nonzero")
    if abs(km) > _K_RATIO_MAX * kp:
        raise ValueError(
            f"k_m must have |k_m| <= {_K_RATIO_MAX:g} * k_p (a larger contrast is beyond double precision), "
            f"got |k_m| / k_p = {abs(km) / kp:.3g}"
        )
    return kp, km


def _coordinates(rho, z, zp, k_max: Optional[float] = None) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Validated coordinates, broadcast; with `k_max` = max(k_p, |k_m|) also
    their magnitudes against the range double precision can evaluate."""
    arrays = []
    for name, value in (("rho", rho), ("z", z), ("zp", zp)):
        a = np.asarray(value)
        if a.dtype == object or not (np.issubdtype(a.dtype, np.integer) or np.issubdtype(a.dtype, np.floating)):
            raise TypeError(f"{name} must be real numbers, got an array of dtype {a.dtype}")
        a = a.astype(np.float64)
        if not np.isfinite(a).all():
            raise ValueError(f"{name} must be finite")
        arrays.append(a)
    rho_a, z_a, zp_a = arrays
    if (rho_a < 0).any():
        raise ValueError(f"rho must be >= 0 (horizontal distance), got {rho_a[rho_a < 0].flat[0]}")
    if (z_a < 0).any():
        raise ValueError(f"z must be >= 0 (observer in the upper medium), got {z_a[z_a < 0].flat[0]}")
    if (zp_a > 0).any():
        raise ValueError(f"zp must be <= 0 (source in the lower medium), got {zp_a[zp_a > 0].flat[0]}")
    if k_max is not None:
        # (rho has a tighter range, which depends on rtol: see adaptive_settings)
        far = _K_DISTANCE_MAX / k_max
        for name, a in (("z", z_a), ("zp", zp_a)):
            if a.size and np.abs(a).max() > far:
                raise ValueError(
                    f"|{name}| must be at most {_K_DISTANCE_MAX:g} / max(k_p, |k_m|) = {far:.4g}, "
                    f"got {float(a.flat[np.argmax(np.abs(a))]):.4g}"
                )
    try:
        rho_b, z_b, zp_b = np.broadcast_arrays(rho_a, z_a, zp_a)
    except ValueError as exc:
        raise ValueError(
            f"rho, z and zp do not broadcast together: shapes {rho_a.shape}, {z_a.shape}, {zp_a.shape}"
        ) from exc
    together = (rho_b == 0) & (z_b == 0) & (zp_b == 0)
    if together.any():
        raise ValueError("source and observer coincide (rho = z = zp = 0): the integrals diverge there")
    if k_max is not None and rho_b.size:
        near = _K_DISTANCE_MIN / k_max
        # max(rho, z - zp) >= near for all points unless the extremes say otherwise: no arrays built then.
        if rho_a.min() < near and z_a.min() - zp_a.max() < near:
            close = (rho_b < near) & (z_b - zp_b < near)
            if close.any():
                i = np.flatnonzero(close.ravel())[0]
                raise ValueError(
                    f"source and observer nearly coincide (rho={rho_b.flat[i]:.3g}, z={z_b.flat[i]:.3g}, "
                    f"zp={zp_b.flat[i]:.3g}): max(rho, z - zp) must be at least {_K_DISTANCE_MIN:g} / max(k_p, |k_m|) "
                    f"= {near:.3g}"
                )
    return rho_b, z_b, zp_b


def _choose(method: str, rho_flat: np.ndarray) -> str:
    if method not in ("auto", "batch", "columns"):
        raise ValueError(f"method must be 'auto', 'batch' or 'columns', got {method!r}")
    if method != "auto":
        return method
    if rho_flat.size == 0:
        return "batch"
    members_per_rho = rho_flat.size / np.unique(rho_flat).size
    return "columns" if members_per_rho >= AUTO_MEMBERS_PER_RHO else "batch"


def openmp_threads() -> int:
    """The largest OpenMP team of a call in this process: OpenMP's own count
    (omp_get_max_threads), at most the processors this process may run on
    (see :mod:`quenloc._resources`)."""
    return _resources.team_cap()


def six_integrals(
    k_p: float,
    k_m: complex,
    rho: ArrayLike,
    z: ArrayLike,
    zp: ArrayLike,
    *,
    method: Method = "auto",
    rtol: float = 1e-10,
    depth: Optional[int] = None,
    p: Optional[int] = None,
    lam_mult: Optional[float] = None,
    detour: Optional[float] = None,
    n_gauss: int = 8,
    n_threads: Optional[int] = None,
    error: bool = False,
    backend: str = "auto",
    client=None,
):
    """The six Sommerfeld integrals of a source below and an observer above a planar interface.

    For every point, the integrals over lam from 0 to infinity of the kernel
    components ``K_c(lam)`` (see :data:`COMPONENTS` and the constants ``U``,
    ``V``, ``W``, ``W_P``, ``V_PM``, ``W_M``) times ``J0(lam * rho)``.

    Parameters
    ----------
    k_p : float
        Wavenumber of the upper medium (z >= 0), real and positive.
    k_m : complex
        Wavenumber of the lower medium (z <= 0), with Re k_m >= 0 and
        Im k_m <= 0 (use :func:`quenloc.k_medium` to derive it from a
        permittivity).
    rho, z, zp : array_like
        Horizontal distance (>= 0), observer height (>= 0) and source height
        (<= 0); they broadcast against each other as NumPy arrays do. Units
        are those of 1/k_p.
    method : {"auto", "batch", "columns"}
        ``"batch"``: adaptive contour integration per distinct point, to the
        relative tolerance `rtol`. ``"columns"``: points are grouped by equal
        rho and each column shares one quadrature rule, whose resolution is
        raised until the column's rows meet `rtol` (see
        :func:`quenloc._near_interface.six_columns`); a column that cannot
        get there within the finest resolution is computed by the adaptive
        method. ``"auto"`` takes ``"columns"`` when the points have on
        average at least :data:`AUTO_MEMBERS_PER_RHO` members per distinct
        rho (a grid: building a column's rule costs about one adaptive
        point, each further member a small fraction of that), and ``"batch"``
        for scattered points. Both meet the default rtol on every regime of
        the accuracy report (``bench/accuracy_report.py``: rho from 0 to
        100/k_p on and off the interface, equal, glass, high-index, metal and
        nearly equal media).
    rtol : float
        Tolerance of the rows, relative to each row's largest modulus, for
        both methods (unless `p` fixes the column method's resolution),
        1e-12 .. 1e-2. Row errors stay within rtol down to 1e-10; below that
        they level off between 1e-13 near the source and 1e-10 at
        rho = 100/k_p, where rounding in the oscillating integrand takes
        over, and the work grows steeply.
    depth : int, optional
        Largest bisection depth of the adaptive method, at most 64 and at
        least what the farthest point needs (10 up to rho of about 100/k_p,
        one more level per doubling beyond; see
        :func:`quenloc._near_interface.depth_needed`). None (default): 20,
        or more where the points need it.
    p : int, optional
        A fixed resolution of the column method instead of one chosen per
        column to meet rtol: every panel of the rule is cut into 2**p Gauss
        panels (1 .. 12); no estimate, no fallback.
    lam_mult : float, optional
        End of the real-axis stretch, in units of max(k_p, |k_m|), before the
        tail turns into the complex plane (1.5 .. 20). None: 4, or 20 for
        the column method at a fixed `p`.
    detour : float, optional
        Height of the arch over the branch points, as Im(lam) * rho
        (0.1 .. 5). None: 0.5 for the adaptive method and a fixed `p`, 2.0
        for the column method choosing its resolution (fewer nodes for the
        same rtol).
    n_gauss : int
        Points of the Gauss-Legendre rule on every panel (3 .. 64).
    n_threads : int, optional
        Threads of the call's OpenMP team, up to 2**31 - 1 (None or <= 0:
        the largest team). Teams are never larger than OpenMP's own count
        (``OMP_NUM_THREADS``) nor than the processors this process may run
        on, whatever either says.
    error : bool, optional
        Also return an estimate of every row's error (relative to the row's
        largest modulus), of the broadcast shape: for the column method the
        difference between the column's rules at p - 1 and p (about 1.2
        times the time of a map without it), for the adaptive method the
        difference from a second evaluation at rtol / 10 (about 1.8 times
        the time; both measured by ``bench/column_rtol.py``). Over the
        accuracy report the true error never exceeded the estimate by more
        than the factor given in ``bench/results/accuracy.md``.
    backend : {"auto", "native", "numpy"}
        Native C++ core, or the NumPy implementation of the same algorithms.
    client : dask.distributed.Client, optional
        Compute on this Dask cluster (see :mod:`quenloc.distributed`): the
        same rows, bit for bit, as the local computation. Dask arrays for
        `rho`, `z` or `zp` also send the work to the cluster (the current
        client when none is given). On the cluster `n_threads` is the OpenMP
        team of every task (None: each worker's share of its host's cores).

    Returns
    -------
    values : numpy.ndarray or dask.array.Array
        Complex array of shape ``broadcast(rho, z, zp).shape + (6,)``, the last
        axis in component order; a Dask array when Dask arrays came in.
    errors : numpy.ndarray or dask.array.Array
        Only with ``error=True``: the estimates, of shape
        ``broadcast(rho, z, zp).shape``.

    Raises
    ------
    TypeError
        An argument of the wrong type (names the argument).
    ValueError
        A point outside z >= 0 >= zp, rho >= 0, coinciding source and
        observer, non-finite values, k_m on the wrong sheet, magnitudes
        outside the supported ranges (see Notes), or a numerical setting
        outside the range given above (the ranges in which the documented
        accuracy was measured to hold, ``bench/settings_ranges.py``).
    RuntimeError
        The adaptive method used up its budget of 2**25 kernel evaluations
        for one point (an `rtol` tighter than double precision can meet
        there; at the default rtol no point of the accuracy report needs
        more than 1.5e5), or its tail did not settle; or values that are not
        finite: raised rather than returning them.

    Notes
    -----
    Supported magnitudes, with k = max(k_p, |k_m|): ``1e-80 <= k_p <= 1e80``
    (pick the unit of length to suit), ``|k_m| <= 1e6 * k_p``,
    ``|z|, |zp| <= 1e6 / k``, ``max(rho, z - zp) >= 1e-20 / k`` (source and
    observer not nearly coinciding), and horizontal distances up to
    ``k * rho = 1e3`` (``5e3`` from rtol 1e-8, ``3e4`` from rtol 1e-6; see
    :data:`quenloc._near_interface.K_RHO_RANGES`). Outside the first ones
    the values stop being finite or right in double precision (measured:
    beyond k_p of about 1e-110 or 1e120, |k_m| / k_p of 1e8 to 1e10,
    distances of 1e8 / k, and source-observer distances of 1e-28 / k).
    Far out, the rows are sums of many oscillations of J0, and rounding sets
    a floor under their errors that grows with k * rho whatever rtol asks
    (``bench/distance_accuracy.py``: at most 6e-11 at k * rho = 1e3, 2e-9 at
    5e3, 2e-7 at 3e4 over the media and heights of the accuracy report);
    each rtol is accepted as far as both methods meet it, and farther still
    the adaptive method would run out of its work budget (from k * rho of
    about 5e4 at rtol 1e-12 and 1e6 at 1e-10, ``bench/distance_range.py``).
    Input outside these ranges is refused before any work; inside them
    both methods finish.

    The column method gives each column a memory budget before it builds
    anything: half the memory available to the process, shared by the
    call's threads, and, while it searches a column's resolution, at most
    2**21 nodes (about 0.9 GB with the coarser rule beside the finer one,
    and well under a second to build; :mod:`quenloc._resources`). It never
    searches past that budget: a column that cannot meet rtol within it
    (far from the source, or of a dense medium) goes to the adaptive method
    at once, and a fixed `p` whose rule would not fit is refused. Distances
    rho below 1e-280 / k count as 0 (J0(lam rho) is 1 to every digit there;
    the Hankel functions of the tail fail so close to 0), locally and on a
    cluster alike.

    A long call runs in pieces of about a quarter of a second, so Ctrl-C
    stops it within about a second with KeyboardInterrupt; the rows do not
    depend on the pieces. `n_threads` is never raised above OpenMP's own
    thread count nor above the processors (on a Dask worker: above the
    worker's cores).

    Examples
    --------
    >>> import numpy as np, quenloc
    >>> k_m = quenloc.k_medium(1.0, 2.25)            # glass below vacuum
    >>> vals = quenloc.six_integrals(1.0, k_m, [0.5, 1.0], 0.2, -0.1)
    >>> vals.shape
    (2, 6)
    >>> same = quenloc.six_integrals(1.0, 1.0, 3.0, 0.5, -0.5)   # equal media
    >>> R = np.hypot(3.0, 1.0)
    >>> bool(abs(same[quenloc.U] - np.exp(-1j * R) / R) < 1e-9)
    True
    """
    return _evaluate(_near_interface.SIX, k_p, k_m, rho, z, zp, method=method, rtol=rtol, depth=depth, p=p,
                     lam_mult=lam_mult, detour=detour, n_gauss=n_gauss, n_threads=n_threads, error=error,
                     backend=backend, client=client)


def _evaluate(kernels, k_p, k_m, rho, z, zp, *, method="auto", rtol=1e-10, depth=None, p=None, lam_mult=None,
              detour=None, n_gauss=8, n_threads=None, error=False, backend="auto", client=None):
    """:func:`six_integrals` for the integrals of `kernels` (a
    :class:`quenloc._near_interface.Kernels`): the last axis has its nc
    integrals."""
    cluster = None
    if client is not None or _has_dask_input(rho, z, zp):
        from . import distributed as _distributed

        cluster, rho, z, zp = _distributed.target(client, rho, z, zp)
    kp, km, flat, shape, chosen, settings = _checked(
        k_p, k_m, rho, z, zp, method=method, rtol=rtol, depth=depth, p=p, lam_mult=lam_mult, detour=detour,
        n_gauss=n_gauss, n_threads=n_threads, error=error, backend=backend, integrals=kernels.name,
    )
    if cluster is not None and cluster.client is not None:
        return cluster.compute(kp, km, flat, shape, chosen, settings)
    out = _local(kernels, kp, km, flat, shape, chosen, settings)
    return cluster.wrap(out) if cluster is not None else out


def _local(kernels, kp, km, flat, shape, chosen, settings):
    """The validated work of :func:`_evaluate`, computed in this process."""
    rtol, depth, p, lam_mult, detour, n_gauss, n_threads, error, backend = (
        settings[k] for k in ("rtol", "depth", "p", "lam_mult", "detour", "n_gauss", "n_threads", "error", "backend")
    )
    nc = kernels.nc
    if flat[0].size == 0:
        out = np.empty(shape + (nc,), dtype=np.complex128)
        return (out, np.empty(shape)) if error else out
    ni = _near_interface
    six = kernels is ni.SIX
    if chosen == "batch":
        options = dict(rtol=rtol, lam_mult=lam_mult, depth=depth, detour=adaptive_detour(detour), n_gauss=n_gauss,
                       error=error, backend=backend)
        with _resources.openmp_team(n_threads):
            out = ni.six_point(kp, km, *flat, **options) if six else ni._point(kernels, kp, km, *flat, **options)
    else:
        options = dict(rtol=rtol, p=p, lam_mult=lam_mult, detour=detour, n_threads=n_threads or 0, n_gauss=n_gauss,
                       error=error, backend=backend)
        if six:
            out = ni.six_columns(kp, km, *flat, **options)
        else:
            res = ni._columns(kp, km, *flat, kernels=kernels, **options)
            out = (res.values, res.errors) if error else res.values
    vals, errs = out if error else (out, None)
    _raise_if_not_finite(vals, flat, chosen)
    vals = vals.reshape(shape + (nc,))
    return (vals, errs.reshape(shape)) if error else vals


def adaptive_detour(detour: Optional[float]) -> float:
    """The head arch's height for the adaptive method (None: its default)."""
    return _near_interface.DETOUR_DEFAULT if detour is None else detour


def _has_dask_input(*values) -> bool:
    """Whether a value is a Dask collection (without importing Dask when nothing has)."""
    dask = sys.modules.get("dask")
    return dask is not None and any(dask.is_dask_collection(v) for v in values)


def _checked(k_p, k_m, rho, z, zp, *, method="auto", rtol=1e-10, depth=None, p=None, lam_mult=None, detour=None,
             n_gauss=8, n_threads=None, error=False, backend="auto", integrals="six"):
    """Validated arguments of :func:`six_integrals`, in its order of checks:
    ``(k_p, k_m, flat (rho, z, zp), shape, chosen method, settings)``;
    ``settings["integrals"]`` names the set of integrals (see
    :func:`quenloc._near_interface.kernel_set`)."""
    kp, km = _wavenumbers(k_p, k_m)
    rho_b, z_b, zp_b = _coordinates(rho, z, zp, max(kp, abs(km)))
    rtol = _real_scalar("rtol", rtol)
    if depth is not None:
        depth = _int_scalar("depth", depth)
    if p is not None:
        p = _int_scalar("p", p)
    if lam_mult is not None:
        lam_mult = _real_scalar("lam_mult", lam_mult)
    if detour is not None:
        detour = _real_scalar("detour", detour)
    n_gauss = _int_scalar("n_gauss", n_gauss)
    if not isinstance(error, (bool, np.bool_)):
        raise TypeError(f"error must be True or False, got {error!r}")
    # The ranges inside which the documented accuracy holds (both methods'
    # settings, whichever method runs, so that a call does not pass or fail
    # with the shape of its points).
    ni = _near_interface
    rtol, depth, _, _, n_gauss = ni.adaptive_settings(
        kp, km, rho_b, rtol, depth, ni.LAM_MULT_DEFAULT if lam_mult is None else lam_mult, adaptive_detour(detour),
        n_gauss)
    ni.column_settings(ni.P_RANGE[0] if p is None else p, ni.LAM_MULT_DEFAULT if lam_mult is None else lam_mult,
                       ni.DETOUR_COLUMNS if detour is None else detour, n_gauss)
    n_threads = _resources.check_threads(n_threads)
    shape = rho_b.shape
    # rho below resolution counts as 0 here, before any grouping, so that a
    # cluster groups the points into the columns the local call forms.
    flat = (ni._on_axis_below_resolution(kp, km, rho_b).ravel(), z_b.ravel(), zp_b.ravel())
    chosen = _choose(method, flat[0])
    settings = dict(rtol=rtol, depth=depth, p=p, lam_mult=lam_mult, detour=detour, n_gauss=n_gauss,
                    n_threads=n_threads, error=bool(error), backend=backend, integrals=integrals)
    return kp, km, flat, shape, chosen, settings


def _raise_if_not_finite(out: np.ndarray, flat, method: Optional[str] = None) -> None:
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
