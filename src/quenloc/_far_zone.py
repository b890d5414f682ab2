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

and the path's loops fit (``far_path_fits``; they do but for rare
distances where two branch points or the pole lie about ten ``1 / rho``
apart).  Everywhere else the near path (head arch, real stretch, Hankel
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

#: Largest max(k_p, |k_m|) * rho accepted anywhere: the far-zone path meets
#: every rtol out to here (bench/far_accuracy.py); farther, the distance
#: itself carries too few digits of the phase k rho.
K_RHO_FAR_MAX = 1e8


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
            f"out to max(k_p, |k_m|) rho = {K_RHO_FAR_MAX:.0e}")
