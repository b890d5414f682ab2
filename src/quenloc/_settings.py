"""The settings of both methods: the ranges inside which the documented
accuracy holds, the defaults, and the checks that name a setting outside
its range.
"""

from __future__ import annotations

import math
import operator

import numpy as np

from ._far_zone import K_RHO_FAR_RANGES, far_candidates, far_message, k_rho_far_max
from ._kernels import surface_pole_beyond
from ._np_base import MAX_DEPTH, PI


#: rtol of the adaptive method: the row errors stay within rtol down to 1e-10
#: and level off at 1e-13 to 1e-10 below; tighter than 1e-12 the work explodes.
RTOL_RANGE = (1e-12, 1e-2)

#: Bisection depth of the adaptive method; the lower end grows with rho
#: (see :func:`depth_needed`), the upper end keeps the recursion on the stack.
DEPTH_RANGE = (10, MAX_DEPTH)

#: Depth used when none is given: 20, or more where rho needs it.
DEFAULT_DEPTH = 20

#: End of the real-axis stretch in units of max(k_p, |k_m|).
LAM_MULT_RANGE = (1.5, 20.0)

#: Height of the head arch as Im(lam) * rho.
DETOUR_RANGE = (0.1, 5.0)

#: Gauss-Legendre points per panel.
N_GAUSS_RANGE = (3, 64)

#: Resolution of the column method (2**p Gauss panels per seed panel).
P_RANGE = (1, 12)

#: Largest horizontal distance accepted, as k * rho with k = max(k_p, |k_m|),
#: per rtol: ``(rtol from, k rho up to)``.  Far out the rows are sums of
#: about lam_mult k rho / pi oscillations of J0, and the head arch comes down
#: to detour / rho over the branch points, so rounding sets a floor under the
#: row errors that grows with k rho (bench/distance_accuracy.py, over the
#: media and heights of the accuracy report and a low-loss metal: at most
#: 3e-11 at k rho = 1e3, 2.2e-9 at 5e3, 2.2e-7 at 1e4, and 7.4e-10, 1.1e-8 and
#: 7.6e-7 at 3e3, 1e4 and 3e4, where 1e-10, 1e-8 and 1e-6 are no longer met
#: with room to spare).  Each rtol is accepted where both methods meet it
#: (below 1e-10, where the rows level off at 1e-13 to 1e-10, as far as they
#: meet 1e-10); the adaptive method's work budget runs out much farther
#: (bench/distance_range.py: from k rho = 5e4 at rtol 1e-12, 1e6 at 1e-10).
K_RHO_RANGES = ((1e-6, 1e4), (1e-8, 5e3), (0.0, 1e3))


def k_rho_max(rtol: float) -> float:
    """Largest k * rho accepted at `rtol` (:data:`K_RHO_RANGES`)."""
    return next(k_rho for lowest, k_rho in K_RHO_RANGES if rtol >= lowest)


def depth_needed(k_max: float, rho_max: float, lam_mult: float) -> int:
    """Bisection levels the adaptive method needs for points out to `rho_max`.

    The real stretch up to ``lam_mult * k_max`` holds
    ``lam_mult * k_max * rho / (2 pi)`` periods of J0(lam rho), and one
    segment cannot resolve more than about one of them: 2**depth segments
    must cover them with a level to spare.
    """
    periods = lam_mult * k_max * rho_max / (2.0 * PI)
    return max(DEPTH_RANGE[0], math.ceil(math.log2(max(periods, 1.0))) + 1)


def in_range(name: str, value, bounds, integer: bool = False, why: str = ""):
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be {'an integer' if integer else 'a real number'}, got {value!r}")
    if integer:
        if isinstance(value, float):
            raise TypeError(f"{name} must be an integer, got {value!r}")
        try:
            v = operator.index(value)
        except TypeError:
            raise TypeError(f"{name} must be an integer, got {type(value).__name__}") from None
    else:
        try:
            v = float(value)
        except (TypeError, ValueError):
            raise TypeError(f"{name} must be a real number, got {value!r}") from None
    lo, hi = bounds
    if not lo <= v <= hi:
        raise ValueError(f"{name} must be in {lo:g} .. {hi:g}{why}, got {value!r}")
    return v


def adaptive_settings(k_p, k_m, rho, rtol, depth, lam_mult, detour, n_gauss, z=None, zp=None):
    """Checked settings of the adaptive method for points at distances `rho`:
    ``(rtol, depth, lam_mult, detour, n_gauss)``; ``depth=None`` picks
    :data:`DEFAULT_DEPTH` or what the farthest point needs.  With the points'
    heights `z`, `zp` the points of the far zone (quenloc._far_zone) count
    with its range instead of the near path's."""
    rtol = in_range("rtol", rtol, RTOL_RANGE)
    lam_mult = in_range("lam_mult", lam_mult, LAM_MULT_RANGE)
    detour = in_range("detour", detour, DETOUR_RANGE)
    n_gauss = in_range("n_gauss", n_gauss, N_GAUSS_RANGE, integer=True)
    r = np.asarray(rho, dtype=np.float64)
    if r.size:
        raise_if_beyond_far_zone("rho", float(np.max(r, initial=0.0, where=np.isfinite(r))), k_p, k_m, rtol)
    rho_max = near_rho_max(k_p, k_m, rho, z, zp)
    far = k_rho_max(rtol) / max(float(k_p), abs(complex(k_m)))
    if rho_max > far:
        raise ValueError(distance_message("rho", rho_max, far, rtol) if z is None
                         else far_message("rho", rho_max, far, rtol))
    need = _depth_for(k_p, k_m, rho_max, lam_mult)
    if need > DEPTH_RANGE[1]:
        raise ValueError(f"rho up to {rho_max:g} needs more than {DEPTH_RANGE[1]} bisection levels: "
                         "lower lam_mult or the distances")
    if depth is None:
        return rtol, max(DEFAULT_DEPTH, need), lam_mult, detour, n_gauss
    why = f" (rho up to {rho_max:g} needs at least {need})" if need > DEPTH_RANGE[0] else ""
    depth = in_range("depth", depth, (need, DEPTH_RANGE[1]), integer=True, why=why)
    return rtol, depth, lam_mult, detour, n_gauss


def raise_if_beyond_far_zone(name: str, rho_max: float, k_p, k_m, rtol: float, unit: float = 1.0,
                             hint: str = "") -> None:
    """Refuse a horizontal distance beyond the far zone's range at `rtol`
    (:data:`quenloc._far_zone.K_RHO_FAR_RANGES`)."""
    kk = max(float(k_p), abs(complex(k_m)))
    far_max = k_rho_far_max(rtol) / kk
    if rho_max > far_max:
        ranges = ", ".join(f"{k_rho:.0e} from rtol {lowest:.0e}" for lowest, k_rho in reversed(K_RHO_FAR_RANGES[:-1]))
        raise ValueError(
            f"{name} must be at most {k_rho_far_max(rtol):.0e} / max(k_p, |k_m|) = {far_max / unit:.4g} at rtol "
            f"{rtol:g} (k rho up to {K_RHO_FAR_RANGES[-1][1]:.0e} along the interface, {ranges}: farther out "
            f"rounding keeps the rows from meeting rtol), got {rho_max / unit:.4g}" + hint)


def near_rho_max(k_p, k_m, rho, z=None, zp=None) -> float:
    """The largest finite distance among the points the near path computes:
    all of them, or, given their heights, those outside the far zone."""
    r = np.asarray(rho, dtype=np.float64)
    keep = np.isfinite(r)
    if z is not None and r.size:
        keep = keep & ~np.broadcast_to(far_candidates(k_p, k_m, r, z, zp), r.shape)
    return float(np.max(r, initial=0.0, where=keep))


def _depth_for(k_p, k_m, rho_max: float, lam_mult: float) -> int:
    """depth_needed of the farthest point, with k taking in a surface pole beyond both wavenumbers."""
    kk = max(float(k_p), abs(complex(k_m)), surface_pole_beyond(float(k_p), complex(k_m)))
    return depth_needed(kk, rho_max, lam_mult)


def resolve_depth(k_p, k_m, rho, lam_mult, z=None, zp=None) -> int:
    """The depth the adaptive method takes when none is given: :data:`DEFAULT_DEPTH`,
    or what the farthest of `rho` the near path computes needs."""
    return max(DEFAULT_DEPTH, _depth_for(k_p, k_m, near_rho_max(k_p, k_m, rho, z, zp), lam_mult))


def distance_message(name: str, got: float, far: float, rtol: float, unit: float = 1.0) -> str:
    """Why a horizontal distance `got` beyond `far` (both divided by `unit`
    when reported) is refused at `rtol`."""
    ranges = ", ".join(f"{k_rho:.0e} from rtol {lowest:.0e}" for lowest, k_rho in reversed(K_RHO_RANGES[:-1]))
    return (f"{name} must be at most {k_rho_max(rtol):.0e} / max(k_p, |k_m|) = {far / unit:.4g} at rtol {rtol:g} "
            f"(k rho up to {K_RHO_RANGES[-1][1]:.0e}, {ranges}: farther out rounding keeps the rows from meeting "
            f"rtol), got {got / unit:.4g}")


def column_settings(p, lam_mult, detour, n_gauss):
    """Checked settings of the column method: ``(p, lam_mult, detour, n_gauss)``."""
    return (
        in_range("p", p, P_RANGE, integer=True),
        in_range("lam_mult", lam_mult, LAM_MULT_RANGE),
        in_range("detour", detour, DETOUR_RANGE),
        in_range("n_gauss", n_gauss, N_GAUSS_RANGE, integer=True),
    )


#: Height of the head arch (as Im(lam) * rho) of the adaptive method and of
#: the column method at a fixed p.
DETOUR_DEFAULT = 0.5

#: End of the real-axis stretch, in units of max(k_p, |k_m|), of both methods
#: unless the column method has a fixed p.  The rays take over sooner than
#: they did at 20: on the interface far from the source (where nothing but
#: the Bessel factor's oscillation makes the integrals converge) the rows
#: lose two digits less to rounding, and the work is less
#: (bench/accuracy_report.py, bench/settings_ranges.py).
LAM_MULT_DEFAULT = 4.0

#: End of the real-axis stretch of the column method at a fixed p, so that
#: a fixed p gives the rule it always gave.
LAM_MULT_FIXED_P = 20.0

#: Height of the head arch of the column method when it chooses p to meet
#: rtol: over the accuracy report a column then meets 1e-10 with p = 3 or 4
#: where the default arch needs p = 4 to 6 (bench/column_rtol.py).
DETOUR_COLUMNS = 2.0

#: Finest resolution the column method tries before it hands a column to
#: the adaptive method.
P_SEARCH_MAX = 10


def first_resolution(rtol: float) -> int:
    """Where the search for p starts: the coarsest p that usually meets rtol
    (2 for 1e-6, 3 for 1e-8 to 1e-11, 4 below), so that most columns build
    only the rules at p - 1 and p."""
    return int(min(4, max(2, round(-math.log10(rtol) / 3.0))))
