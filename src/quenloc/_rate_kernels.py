"""The kernels of an emitter's decay rate (the NumPy reference of the native
RateFields of _side_kernel_inline.hpp): the scattered field at the emitter
itself, less its image, as two Sommerfeld integrals at rho = 0, and the
image in closed form.

An emitter at height h in the medium o (wavenumber k_o, the other medium's
k_x) sees the field reflected from the interface.  With the mapped heights
of quenloc._side_kernels (above: z = 2h, zp = 0; below: z = 0, zp = -2|h|),
K_A, K_B as for the reflected fields and, in K_B, r_p less its quasi-static
limit beta = (k_x^2 - k_o^2) / (k_x^2 + k_o^2):

    4 pi G_zz = I0 + image_zz,    8 pi G_xx = I1 + image_xx,
    I0 = int lam^2 K_B dlam,      I1 = int (K_A + g_o^2 K_B) dlam.

The image terms are beta / k_o^2 times int_0^inf lam^3 e^{-2 g_o h} / g_o
dlam and int lam g_o e^{-2 g_o h} dlam, which the substitution lam dlam =
g dg turns into integrals of polynomials times e^{-s g} from g = i k_o
(s = 2h):

    image_zz = beta / k_o^2 e^{-i k_o s} (2 / s^3 + 2 i k_o / s^2)
    image_xx = beta / k_o^2 e^{-i k_o s} (2 / s^3 + 2 i k_o / s^2 - k_o^2 / s)

(the retarded field of the image dipole).  r_p - beta falls like 1/lam^2,
so near the interface, where the image carries nearly all of the field, the
integrals carry a fraction (k_o h) of it, and the small imaginary part of
the whole (the decay rate) keeps its digits.
"""

from __future__ import annotations

import functools

import numpy as np

from ._kernels import BESSEL_J0, Kernels, gamma_cut

N_RATE = 2


def kernels(lam, z, zp, k_p: float, k_m: complex, placement: str = "above") -> np.ndarray:
    """The two kernels at complex lam for the mapped heights z, zp: shape broadcast + (2,)."""
    lam, z, zp = np.broadcast_arrays(
        np.asarray(lam, dtype=np.complex128), np.asarray(z, dtype=np.float64), np.asarray(zp, dtype=np.float64)
    )
    kp, km = complex(k_p), complex(k_m)
    g_p = gamma_cut(lam, kp)
    g_m = gamma_cut(lam, km)
    out = np.empty(lam.shape + (N_RATE,), dtype=np.complex128)
    _fill(out, lam, g_p, g_m, 2.0 * lam * np.exp(g_m * zp - g_p * z), kp, km, placement)
    return out


def _fill(out, lam, g_p, g_m, e2, kp: complex, km: complex, placement: str, den=None) -> None:
    if placement not in ("above", "below"):
        raise ValueError(f"unknown placement {placement!r}")
    above = placement == "above"
    kp2, km2 = kp * kp, km * km
    dk2 = (km - kp) * (km + kp)
    g = g_p if above else g_m
    inv_sum = 1.0 / (g_p + g_m)
    den = (kp2 * g_m + km2 * g_p) if den is None else den
    k_a = (0.5 if above else -0.5) * dk2 * e2 / g * (inv_sum * inv_sum)
    # r_p - beta = 2 k_p^2 k_m^2 dk2 / ((g_p + g_m) D (k_p^2 + k_m^2)), its negative below.
    k_b = (1.0 if above else -1.0) * e2 * (km2 if above else kp2) * dk2 * inv_sum / den / g / (kp2 + km2)
    out[..., 0] = (lam * lam) * k_b
    out[..., 1] = k_a + (g * g) * k_b


def _x_cos_minus_sin(x):
    """x cos x - sin x, whose two terms cancel to -x^3 / 3 for small x: the
    series there, sum over n >= 1 of (-1)^n 2n x^(2n+1) / (2n + 1)!."""
    x = np.asarray(x, dtype=np.float64)
    small = np.abs(x) < 0.5
    xs = np.where(small, x, 0.0)
    series = np.zeros_like(xs)
    term = xs.copy()  # x^(2n+1) / (2n+1)!, from n = 0
    for n in range(1, 10):
        term = term * xs * xs / ((2 * n) * (2 * n + 1))
        series = series + (-1) ** n * (2 * n) * term
    return np.where(small, series, x * np.cos(x) - np.sin(x))


def image(k_o: float, k_x: complex, h) -> tuple[np.ndarray, np.ndarray]:
    """The image terms (image_zz, image_xx) for an emitter at distance h > 0
    from the interface in the medium of real k_o, the other medium's k_x.

    With x = k_o s, s = 2h: e^{-ix} (2 + 2ix) / s^3 and e^{-ix} (2 + 2ix - x^2) / s^3,
    times beta / k_o^2.  Their imaginary parts, 2 (x cos x - sin x) and
    2 (x cos x - sin x) + x^2 sin x, are O(x^3) where each term is O(x):
    taken from the series, so that near the interface, where the real parts
    grow like 1 / s^3, the imaginary part (the decay rate) keeps its digits."""
    s = 2.0 * np.asarray(h, dtype=np.float64)
    ko = float(k_o)
    kx = complex(k_x)
    beta = (kx - ko) * (kx + ko) / (kx * kx + ko * ko)
    x = ko * s
    c, sn = np.cos(x), np.sin(x)
    g = _x_cos_minus_sin(x)
    f = beta / (ko * ko * s**3)
    zz = f * (2.0 * (c + x * sn) + 2j * g)
    xx = f * ((2.0 * c + 2.0 * x * sn - x * x * c) + 1j * (2.0 * g + x * x * sn))
    return zz, xx


def _parts(lam, k_p: complex, k_m: complex, placement: str):
    g_p = gamma_cut(lam, k_p)
    g_m = gamma_cut(lam, k_m)
    out = np.empty((N_RATE,) + lam.shape, dtype=np.complex128)
    _fill(np.moveaxis(out, 0, -1), lam, g_p, g_m, 2.0 * lam, complex(k_p), complex(k_m), placement)
    return g_p, g_m, out


def _given(lam, g_p, g_m, den, k_p: complex, k_m: complex, placement: str):
    out = np.empty((N_RATE,) + lam.shape, dtype=np.complex128)
    _fill(np.moveaxis(out, 0, -1), lam, g_p, g_m, 2.0 * lam, complex(k_p), complex(k_m), placement, den)
    return out


def kernel_set(placement: str) -> Kernels:
    """The kernel set of an emitter above or below the interface."""
    return Kernels(f"rates_{placement}", (BESSEL_J0, BESSEL_J0),
                   functools.partial(kernels, placement=placement), functools.partial(_parts, placement=placement),
                   functools.partial(_given, placement=placement))
