"""The everyday entry point: :func:`six_integrals` over NumPy-broadcast points."""

from __future__ import annotations

import sys
from typing import Literal, Optional

from numpy.typing import ArrayLike

from . import _near_interface, _request, _resources
from ._request import AUTO_MEMBERS_PER_RHO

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

Method = Literal["auto", "batch", "columns"]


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
        :func:`quenloc._settings.depth_needed`). None (default): 20,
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
    ``k * rho = 1e8`` along the interface (the far zone below; ``1e7``
    below rtol 1e-10, ``1e5`` below 1e-11, see
    :data:`quenloc._far_zone.K_RHO_FAR_RANGES`) and elsewhere up to
    ``k * rho = 1e3`` (``5e3`` from rtol 1e-8, ``1e4`` from rtol 1e-6; see
    :data:`quenloc._settings.K_RHO_RANGES`). Outside the first ones
    the values stop being finite or right in double precision (measured:
    beyond k_p of about 1e-110 or 1e120, |k_m| / k_p of 1e8 to 1e10,
    and source-observer distances of 1e-28 / k).

    Far along the interface, where ``min(k_p, |k_m|) * rho >= 50`` and
    ``k * (z - zp)**2 <= 25 * rho`` (:mod:`quenloc._far_zone`), both
    methods integrate along the far-zone path: J0 split into its Hankel
    halves over the whole half-line, whose integral reduces to loops around
    the branch cuts of k_p and k_m and the residue of the surface-plasmon
    pole, so that the integrand decays like a Gaussian without oscillating
    and the cost does not grow with rho (``bench/far_speed.py``: a fifth to
    nine tenths of a point at k * rho = 10, out to 1e8). There the rows'
    rounding grows like sqrt(k * rho) (``bench/far_accuracy.py``: at most
    3e-13 at k * rho = 1e5, 9e-13 at 1e6, 6e-12 at 1e8 over the media of the
    accuracy report and a low-loss metal), whence its range per rtol.
    Elsewhere (near the source, or high above the interface) the path runs
    along the real axis, the rows are sums of many oscillations of J0, and
    rounding sets a floor under their errors that grows with k * rho
    whatever rtol asks (``bench/distance_accuracy.py``: at most 3e-11 at
    k * rho = 1e3, 2.2e-9 at 5e3, 2.2e-7 at 1e4 over the media and heights of
    the accuracy report); each rtol is accepted there as far as both methods
    meet it, and farther still the adaptive method would run out of its
    work budget (from k * rho of about 5e4 at rtol 1e-12 and 1e6 at 1e-10,
    ``bench/distance_range.py``).
    Input outside these ranges is refused before any work; inside them
    both methods finish.

    The column method gives each column a memory budget before it builds
    anything: half the memory available to the process, shared by the
    call's threads, and, while it searches a column's resolution, at most
    2**20 nodes (at most 0.45 GB for the six integrals, 0.7 GB for the
    fields, with the coarser rule beside the finer one, and at most 0.9 s
    for a search that runs to the budget, ``bench/column_budget.py``;
    :mod:`quenloc._resources`). It never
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
    return compute("six", k_p, k_m, rho, z, zp, method=method, rtol=rtol, depth=depth, p=p,
                     lam_mult=lam_mult, detour=detour, n_gauss=n_gauss, n_threads=n_threads, error=error,
                     backend=backend, client=client)


def compute(integrals: str, k_p, k_m, rho, z, zp, *, client=None, **options):
    """:func:`six_integrals` for the family of integrals `integrals` (see
    :mod:`quenloc._registry`): the last axis has its integrals."""
    cluster = None
    if client is not None or has_dask_input(rho, z, zp):
        from . import distributed as _distributed

        cluster, rho, z, zp = _distributed.target(client, rho, z, zp)
    request = _request.check(k_p, k_m, rho, z, zp, integrals=integrals, **options)
    if cluster is not None and cluster.client is not None:
        return cluster.compute(request)
    out = _near_interface.evaluate(request)
    return cluster.wrap(out) if cluster is not None else out


def has_dask_input(*values) -> bool:
    """Whether a value is a Dask collection (without importing Dask when nothing has)."""
    dask = sys.modules.get("dask")
    return dask is not None and any(dask.is_dask_collection(v) for v in values)
