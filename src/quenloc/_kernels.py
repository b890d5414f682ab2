"""The kernel of the six integrals and the record of a family of kernels.

With g_p = sqrt(lam^2 - k_p^2), g_m = sqrt(lam^2 - k_m^2) on the branch of
gamma_cut, e = 2 lam exp(g_m zp - g_p z), v = e / (k_p^2 g_m + k_m^2 g_p),
w = v (g_p - g_m):

    K_0 = e / (g_p + g_m)    K_1 = v           K_2 = w
    K_3 = -g_p w             K_4 = -g_p g_m v  K_5 = g_m w

g_p - g_m is formed as (k_m - k_p)(k_m + k_p) / (g_p + g_m), which keeps its
digits where the two roots are large and nearly equal.  The NumPy twin of
the native kernel (_spectral_kernel_inline.hpp, _branch_cut_inline.hpp).
"""

from __future__ import annotations

import cmath
import math
from typing import Callable, NamedTuple

import numpy as np

from ._np_base import cmax


def gamma_cut(lam: np.ndarray, k: complex) -> np.ndarray:
    """sqrt(lam^2 - k^2) as sqrt(i (lam + k)) * sqrt(-i (lam - k)).

    The principal roots cut the first factor on lam = -k + i s and the second
    on lam = k - i s (s >= 0): for Re k > 0 >= Im k no cut meets the positive
    real axis, Re gamma >= 0 there, and gamma(0) = i k.
    """
    return np.sqrt(1j * (lam + k)) * np.sqrt(-1j * (lam - k))


def dk2(kp: complex, km: complex) -> complex:
    """k_m^2 - k_p^2 as (k_m - k_p)(k_m + k_p), exactly 0 for equal media.

    With it g_p - g_m = (k_m^2 - k_p^2) / (g_p + g_m), which keeps its digits
    where the two roots are large and nearly equal and their difference
    would cancel."""
    return (complex(km) - complex(kp)) * (complex(km) + complex(kp))


def six_kernel(lam: np.ndarray, z: np.ndarray, zp: np.ndarray, kp: complex, km: complex) -> np.ndarray:
    """The six kernel components at complex lam, shape (m, 6)."""
    kp2 = kp * kp
    km2 = km * km
    g_p = gamma_cut(lam, kp)
    g_m = gamma_cut(lam, km)
    e = 2.0 * np.exp(g_m * zp - g_p * z) * lam
    total = g_p + g_m
    u = e / total
    v = e / (kp2 * g_m + km2 * g_p)
    w = v * (dk2(kp, km) / total)
    out = np.empty((lam.shape[0], 6), dtype=np.complex128)
    out[:, 0] = u
    out[:, 1] = v
    out[:, 2] = w
    out[:, 3] = (-g_p) * w
    out[:, 4] = -(g_p * g_m) * v
    out[:, 5] = g_m * w
    return out


def six_parts(lam: np.ndarray, k_p: complex, k_m: complex):
    """Vertical wavenumbers and the member-independent parts (6, K) of the
    six kernels (the kernels without E)."""
    kp2 = k_p * k_p
    km2 = k_m * k_m
    g_p = gamma_cut(lam, k_p)
    g_m = gamma_cut(lam, k_m)
    return g_p, g_m, six_given(lam, g_p, g_m, km2 * g_p + kp2 * g_m, k_p, k_m)


def six_given(lam: np.ndarray, g_p: np.ndarray, g_m: np.ndarray, den: np.ndarray, k_p: complex, k_m: complex):
    """The member-independent parts (6, K) from roots and denominator
    k_p^2 g_m + k_m^2 g_p given by the path (the far-zone path forms them
    from the offsets to the branch points and to the pole)."""
    total = g_p + g_m
    u = (2.0 * lam) / total
    v = (2.0 * lam) / den
    wv = (dk2(k_p, k_m) / total) * v
    return np.stack([u, v, wv, -g_p * wv, -g_p * g_m * v, g_m * wv])


# The Bessel factor of a component: J0(x), J1(x) or J1(x)/x, x = lam rho.
BESSEL_J0, BESSEL_J1, BESSEL_J1X = 0, 1, 2


class Kernels(NamedTuple):
    """A set of Sommerfeld integrals int_0^inf K_c(lam) B_c(lam rho) dlam
    along the common path: the six integrals, or the integrals of the fields
    (quenloc._fields).

    ``kernel(lam, z, zp, k_p, k_m)`` gives the kernels, E included, shape
    (m, nc); ``parts(lam, k_p, k_m)`` gives ``(g_p, g_m, P)`` with P (nc, K)
    the kernels without E (the column method's member-independent factors);
    ``given(lam, g_p, g_m, den, k_p, k_m)`` gives P from roots and the
    denominator k_p^2 g_m + k_m^2 g_p that the path supplies (the far-zone
    path); ``bessel[c]`` is component c's Bessel factor (BESSEL_J0,
    BESSEL_J1 or BESSEL_J1X); ``marks``, the real parts of poles beyond the
    media's wavenumbers that the head must reach and surround with edges
    (a stack's guided modes and plasmons; none for one interface); ``cap``,
    the highest the head's arch may rise (under a stack's poles above the
    real axis)."""

    name: str
    bessel: tuple
    kernel: Callable
    parts: Callable
    given: Callable
    marks: tuple = ()
    cap: float = math.inf

    @property
    def nc(self) -> int:
        return len(self.bessel)

    @property
    def only_j0(self) -> bool:
        return all(b == BESSEL_J0 for b in self.bessel)


SIX = Kernels("six", (BESSEL_J0,) * 6, six_kernel, six_parts, six_given)


def surface_pole_beyond(k_p: float, k_m: complex) -> float:
    """Re of the surface-plasmon pole of v (k_p^2 g_m + k_m^2 g_p = 0) when it
    lies on the integration sheet (Re(k_p^2 + k_m^2) < 0) beyond both
    wavenumbers, else 0."""
    kp2 = complex(k_p * k_p, 0.0)
    km2 = k_m * k_m
    total = kp2 + km2
    if not total.real < 0.0:
        return 0.0
    re = abs(cmath.sqrt(kp2 * km2 / total).real)
    return re if re > cmax(k_p, abs(k_m)) else 0.0
