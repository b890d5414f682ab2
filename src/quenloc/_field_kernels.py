"""The kernels of the integrals of the fields: the table of the ten Sommerfeld
integrals that G and curl G take, their kernels at complex lam (the NumPy
reference of the native _field_kernel_inline.hpp), and their kernel sets.

With g_p = sqrt(lam^2 - k_p^2), g_m = sqrt(lam^2 - k_m^2), E = exp(g_m zp - g_p z),
  K_U = 2 lam E / (g_p + g_m),  K_V = 2 lam E / (k_p^2 g_m + k_m^2 g_p),
  K_W = (g_p - g_m) K_V = (k_m^2 - k_p^2) / (g_p + g_m) K_V.
d/dz brings -g_p, d/dzp brings +g_m, d/drho of J0(lam rho) gives -lam J1.
"""

from __future__ import annotations

import functools
from typing import NamedTuple

import numpy as np

from ._kernels import BESSEL_J0, BESSEL_J1, BESSEL_J1X, Kernels, gamma_cut


class Integral(NamedTuple):
    """One Sommerfeld integral F = int_0^inf kernel(lam) B(lam rho) dlam."""

    name: str
    kernel: str
    bessel: str  # "J0", "J1" or "J1/x" (J1(lam rho) / (lam rho))
    meaning: str  # the derivative of a potential U, V, W that the integral gives (u = (x, y) / rho)
    growth: int  # |kernel / E| ~ lam^growth at large lam
    needed_by: str  # "G" or "curl G"


# With g_p = sqrt(lam^2 - k_p^2), g_m = sqrt(lam^2 - k_m^2), E = exp(g_m zp - g_p z),
#   K_U = 2 lam E / (g_p + g_m),  K_V = 2 lam E / (k_p^2 g_m + k_m^2 g_p),
#   K_W = (g_p - g_m) K_V = (k_m^2 - k_p^2) / (g_p + g_m) K_V.
# d/dz brings -g_p, d/dzp brings +g_m, d/drho of J0(lam rho) gives -lam J1.
INTEGRALS = (
    Integral("U", "K_U", "J0", "U", 0, "G"),
    Integral("V_PM", "-g_p g_m K_V", "J0", "d_z d_zp V", 2, "G"),
    Integral("V_LLX", "lam^2 K_V", "J1/x", "d_i d_j V = -delta_ij V_LLX + u_i u_j (2 V_LLX - U + V_PM)", 2, "G"),
    Integral("V_RP", "lam g_p K_V", "J1", "d_rho d_z V", 2, "G"),
    Integral("V_RM", "-lam g_m K_V", "J1", "d_rho d_zp V", 2, "G"),
    Integral("U_P", "-g_p K_U", "J0", "d_z U", 1, "curl G"),
    Integral("W_LL", "lam^2 K_W", "J0", "-(d_x^2 + d_y^2) W", 1, "curl G"),
    Integral("W_LLX", "lam^2 K_W", "J1/x", "d_i d_j W = -delta_ij W_LLX + u_i u_j (2 W_LLX - W_LL)", 1, "curl G"),
    Integral("V_R", "-lam K_V", "J1", "d_rho V", 1, "curl G"),
    Integral("U_R", "-lam K_U", "J1", "d_rho U", 1, "curl G"),
)
"""The ten integrals, in the order of the last axis of :func:`kernels` and of
the ``F`` argument of the assembly functions.  ``U`` and ``V_PM`` are the
existing components ``quenloc.U`` and ``quenloc.V_PM``; G needs the first five,
curl G all ten.  ``lam^2 K_V J0`` is not listed: it equals ``U - V_PM``
(lam^2 - g_p g_m = (k_p^2 g_m + k_m^2 g_p) / (g_p + g_m))."""

NAMES = tuple(i.name for i in INTEGRALS)

N_INTEGRALS = len(INTEGRALS)

N_GREEN = 5  # G needs INTEGRALS[:N_GREEN]


(
    F_U,
    F_V_PM,
    F_V_LLX,
    F_V_RP,
    F_V_RM,
    F_U_P,
    F_W_LL,
    F_W_LLX,
    F_V_R,
    F_U_R,
) = range(N_INTEGRALS)


def kernels(lam, z, zp, k_p: float, k_m: complex, n: int = N_INTEGRALS) -> np.ndarray:
    """The kernels of the integrals of :data:`INTEGRALS` at complex lam.

    Parameters
    ----------
    lam : array_like
        Points of the integration path (complex).
    z, zp : array_like
        Observer height (>= 0) and source height (<= 0); broadcast with `lam`.
    k_p, k_m : float, complex
        Wavenumbers of the upper and the lower medium (Re k_m >= 0 >= Im k_m).
    n : int, optional
        The first `n` integrals (:data:`N_GREEN` for G alone); all ten by default.

    Returns
    -------
    ndarray of complex128, shape ``broadcast(lam, z, zp).shape + (n,)``
        Column n is the kernel of ``INTEGRALS[n]``, to be multiplied by that
        integral's Bessel factor (J0, J1 or J1(lam rho)/(lam rho)).  The
        vertical wavenumbers are those of the six integrals' kernel (cut on
        vertical lines from k_p and k_m downwards; Re g >= 0 on the real axis,
        g(0) = i k), and every kernel carries the factor E, so that every path
        that is valid for the six is valid here.  W uses the cancellation-free
        form (k_m - k_p)(k_m + k_p) / (g_p + g_m) K_V, which keeps its relative
        accuracy for nearly equal media (k_m^2 - k_p^2 formed from the squares
        would lose log10|k^2 / (k_m^2 - k_p^2)| digits).
    """
    lam, z, zp = np.broadcast_arrays(
        np.asarray(lam, dtype=np.complex128), np.asarray(z, dtype=np.float64), np.asarray(zp, dtype=np.float64)
    )
    kp = complex(k_p)
    km = complex(k_m)
    g_p = gamma_cut(lam, kp)
    g_m = gamma_cut(lam, km)
    out = np.empty(lam.shape + (n,), dtype=np.complex128)
    _fill(out, lam, g_p, g_m, 2.0 * lam * np.exp(g_m * zp - g_p * z), kp, km)
    return out


def _fill(out, lam, g_p, g_m, e2, kp: complex, km: complex, den=None) -> None:
    """The first out.shape[-1] kernels, with e2 = 2 lam E (or 2 lam for the
    column method's member-independent parts), into the last axis of out;
    `den` is k_p^2 g_m + k_m^2 g_p where the path gives it."""
    n = out.shape[-1]
    g_sum = g_p + g_m
    k_u = e2 / g_sum
    k_v = e2 / ((kp * kp * g_m + km * km * g_p) if den is None else den)
    lam2 = lam * lam
    out[..., F_U] = k_u
    out[..., F_V_PM] = -(g_p * g_m) * k_v
    out[..., F_V_LLX] = lam2 * k_v
    out[..., F_V_RP] = (lam * g_p) * k_v
    out[..., F_V_RM] = -(lam * g_m) * k_v
    if n == N_GREEN:
        return
    # k_m^2 - k_p^2 as a product: k_m - k_p is exact when the media nearly agree.
    k_w = (((km - kp) * (km + kp)) / g_sum) * k_v
    out[..., F_U_P] = -g_p * k_u
    out[..., F_W_LL] = lam2 * k_w
    out[..., F_W_LLX] = out[..., F_W_LL]
    out[..., F_V_R] = -lam * k_v
    out[..., F_U_R] = -lam * k_u


def _parts(lam, k_p: complex, k_m: complex, n: int):
    """The column method's vertical wavenumbers and member-independent parts (n, K)."""
    g_p = gamma_cut(lam, k_p)
    g_m = gamma_cut(lam, k_m)
    out = np.empty((n,) + lam.shape, dtype=np.complex128)
    _fill(np.moveaxis(out, 0, -1), lam, g_p, g_m, 2.0 * lam, complex(k_p), complex(k_m))
    return g_p, g_m, out


def _given(lam, g_p, g_m, den, k_p: complex, k_m: complex, n: int):
    """The member-independent parts (n, K) from roots and denominator given by the path."""
    out = np.empty((n,) + lam.shape, dtype=np.complex128)
    _fill(np.moveaxis(out, 0, -1), lam, g_p, g_m, 2.0 * lam, complex(k_p), complex(k_m), den)
    return out


_BESSEL_CODES = {"J0": BESSEL_J0, "J1": BESSEL_J1, "J1/x": BESSEL_J1X}


def _kernel_set(name: str, n: int) -> Kernels:
    return Kernels(name, tuple(_BESSEL_CODES[i.bessel] for i in INTEGRALS[:n]),
                   functools.partial(kernels, n=n), functools.partial(_parts, n=n), functools.partial(_given, n=n))


#: The five integrals of G, a family of quenloc._registry.
GREEN = _kernel_set("green", N_GREEN)

#: All ten integrals: G and curl G.
FIELDS = _kernel_set("fields", N_INTEGRALS)
