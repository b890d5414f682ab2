"""Which points the far-zone path takes, and the distances both paths accept.

Far along the interface both methods integrate along the far-zone path of the
second native module (loops around the branch cuts and the residue of the
surface-plasmon pole, ``_far_path_inline.hpp``): its cost does not grow with
the distance.  It takes a point when

* ``min(k_p, |k_m|) * rho >= K_FAR``: every loop, a few ``1 / rho`` wide,
  stays small beside the distances between the branch points, the pole and
  the origin, and
* ``max(k_p, |k_m|) * (z - zp)**2 <= FAR_SPREAD * rho``: along the loops the
  factor ``exp(g_m zp - g_p z)`` grows to at most ``e^(FAR_SPREAD / 4)``
  before the Hankel factor takes it down, so the loops lose at most that
  factor to cancellation (the observer and the source lie within a thin
  wedge along the interface, whose opening shrinks as ``1 / sqrt(k rho)``);

and the path's loops fit (``far_path_fits``: they fit every one of 20 000
distances per medium from the switch-over to k rho = 1e8 for the media of
the tests; a distance where two branch points or the pole lay about ten
``1 / rho`` apart and the shared loop grew too tall would go to the near path).  Everywhere else the near path (head arch, real stretch, Hankel
rays) computes, within its own range :data:`quenloc._settings.K_RHO_RANGES`.
"""

from __future__ import annotations

import numpy as np

#: min(k_p, |k_m|) * rho from which the far-zone path takes a point
#: (bench/far_speed.py: beyond it the near path costs more, and the two agree
#: to rtol across it, bench/far_accuracy.py).
K_FAR = 50.0

#: Largest max(k_p, |k_m|) * (z - zp)**2 / rho the far-zone path takes.
FAR_SPREAD = 25.0

#: Largest max(k_p, |k_m|) * rho accepted anywhere: farther, the distance
#: itself carries too few digits of the phase k rho.
K_RHO_FAR_MAX = 1e8

#: Largest max(k_p, |k_m|) * rho of the far zone per rtol, ``(rtol from,
#: k rho up to)``.  Along a loop the part of the integrand even in the loop's
#: own root integrates to nothing, so the loop's value is smaller than its
#: integrand by about sqrt(k rho) and the rows' rounding grows like
#: sqrt(k rho) (bench/far_accuracy.py, over the media of the accuracy report
#: and a low-loss metal: at most 3e-13 at k rho = 1e5, 9e-13 at 1e6, 3e-12 at
#: 1e7, 6e-12 at 1e8); each rtol is accepted where it is met with room to spare.
K_RHO_FAR_RANGES = ((1e-10, K_RHO_FAR_MAX), (1e-11, 1e7), (0.0, 1e5))


def k_rho_far_max(rtol: float) -> float:
    """Largest max(k_p, |k_m|) * rho of the far zone accepted at `rtol`."""
    return next(k_rho for lowest, k_rho in K_RHO_FAR_RANGES if rtol >= lowest)


def far_candidates(k_p: float, k_m: complex, rho, z, zp) -> np.ndarray:
    """Mask of the points inside the far zone by distance and spread (the
    loops' fit is checked by the path itself)."""
    k_min = min(float(k_p), abs(complex(k_m)))
    k_max = max(float(k_p), abs(complex(k_m)))
    rho = np.asarray(rho, dtype=np.float64)
    s = np.asarray(z, dtype=np.float64) - np.asarray(zp, dtype=np.float64)
    return (k_min * rho >= K_FAR) & (k_max * s * s <= FAR_SPREAD * rho)


def far_message(name: str, got: float, near_max: float, rtol: float, unit: float = 1.0) -> str:
    """Why a point at horizontal distance `got` is refused: beyond the near
    path's range (`near_max`) and outside the far zone."""
    return (f"{name} = {got / unit:.4g} lies beyond the near path's range at rtol {rtol:g} "
            f"({near_max / unit:.4g}) and outside the far zone, which takes a point when "
            f"min(k_p, |k_m|) rho >= {K_FAR:g} and max(k_p, |k_m|) (z - zp)^2 <= {FAR_SPREAD:g} rho "
            f"(observer and source close to the interface compared with their horizontal distance), "
            f"out to max(k_p, |k_m|) rho = {k_rho_far_max(rtol):.0e} at this rtol")
