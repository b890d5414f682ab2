"""The six-component spectral kernel in plain Python/NumPy, for the peers.

The peers (SciPy's quad, the digital linear filters) get exactly the kernel
quenloc integrates:

    g(lam, k) = sqrt(i (lam + k)) * sqrt(-i (lam - k))      (squares to lam^2 - k^2)
    e = 2 lam exp(g_m zp - g_p z)
    K = (e/(g_p+g_m), v, w, -g_p w, -g_p g_m v, g_m w),  v = e/(k_p^2 g_m + k_m^2 g_p), w = v (g_p - g_m)

with g_p - g_m formed as (k_m - k_p)(k_m + k_p) / (g_p + g_m): the difference
of two large, nearly equal roots would lose digits at large lam.

The two square-root factors put the cuts on vertical half-lines (up from -k,
down from k), so the first quadrant and the real axis right of the branch
points are free of cuts, and Re g >= 0 on the positive real axis.
"""

import cmath

import numpy as np


def gamma_np(lam, k):
    return np.sqrt(1j * (lam + k)) * np.sqrt(-1j * (lam - k))


def kernel_np(lam, k_p, k_m, z, zp):
    """Six components, stacked on a new leading axis of length 6 (broadcasting
    lam, z and zp against each other)."""
    lam = np.asarray(lam, dtype=complex)
    g_p = gamma_np(lam, k_p)
    g_m = gamma_np(lam, k_m)
    e = 2.0 * lam * np.exp(g_m * zp - g_p * z)
    s = g_p + g_m
    v = e / (k_p * k_p * g_m + k_m * k_m * g_p)
    w = v * ((k_m - k_p) * (k_m + k_p) / s)
    return np.stack(np.broadcast_arrays(e / s, v, w, -g_p * w, -g_p * g_m * v, g_m * w))


def gamma_scalar(lam, k):
    return cmath.sqrt(1j * (lam + k)) * cmath.sqrt(-1j * (lam - k))


def kernel_scalar(lam, k_p, k_m, kp2, km2, z, zp):
    """The same six components for one complex lam, with cmath (fast for quad)."""
    g_p = gamma_scalar(lam, k_p)
    g_m = gamma_scalar(lam, k_m)
    e = 2.0 * lam * cmath.exp(g_m * zp - g_p * z)
    s = g_p + g_m
    v = e / (kp2 * g_m + km2 * g_p)
    w = v * ((k_m - k_p) * (k_m + k_p) / s)
    return (e / s, v, w, -g_p * w, -g_p * g_m * v, g_m * w)


def surface_pole(k_p, k_m):
    """The root with Re > 0 of lam^2 = k_p^2 k_m^2 / (k_p^2 + k_m^2), or None."""
    den = k_p * k_p + k_m * k_m
    if den == 0:
        return None
    lam = cmath.sqrt(k_p * k_p * k_m * k_m / den)
    return lam if lam.real > 0 else -lam
