"""The kernels of the fields for the other placements of source and observer
(the NumPy reference of the native _side_kernel_inline.hpp): both above the
interface (the reflected part), both below it (the part reflected back into
the lower medium), and the source above with the observer below
(transmitted downwards).

Every placement's kernels carry the common factor E = exp(g_m zp - g_p z) of
the path at mapped heights z >= 0 >= zp (quenloc._request.mapped_heights:
(z + z', 0) both above, (0, z + z') both below, (z', z) downwards), so that
every path that serves the six integrals serves these too.  With the
observer's and source's media o, s, their plane waves' vertical directions
sigma_o, sigma_s (+1 upwards) and the amplitudes A (TE) and B (TM) of the
plane-wave dyad ``A s s + B a b`` (docs/physics.rst), K_A = lam E A and
K_B = lam E B:

    reflected above:  A = r_s / g_p,   B = r_p / (k_p^2 g_p),    sigma_o = +1, sigma_s = -1
    reflected below:  A = r'_s / g_m,  B = r'_p / (k_m^2 g_m),   sigma_o = -1, sigma_s = +1
    transmitted down: A = 2 / (g_p + g_m), B = 2 / D,            sigma_o = sigma_s = -1

with D = k_p^2 g_m + k_m^2 g_p, the Fresnel coefficients r of the upper
medium on the lower one and r' of the lower on the upper.
"""

from __future__ import annotations

import functools
from typing import NamedTuple

import numpy as np

from ._kernels import BESSEL_J0, BESSEL_J1, BESSEL_J1X, Kernels, gamma_cut

#: The placements and their numbers in the native module.
PLACEMENTS = {"above": 1, "below": 2, "down": 3}


class Integral(NamedTuple):
    """One Sommerfeld integral int_0^inf kernel(lam) B(lam rho) dlam."""

    name: str
    kernel: str
    bessel: str  # "J0", "J1" or "J1/x"
    needed_by: str  # "G" or "curl G"


ALL_INTEGRALS = (
    Integral("A0", "K_A", "J0", "G"),
    Integral("B1", "B' K_B, B' = -sigma_o sigma_s g_o g_s", "J0", "G"),
    Integral("X2", "B' K_B - K_A", "J1/x", "G"),
    Integral("B3", "lam^2 K_B", "J0", "G"),
    Integral("B4", "sigma_o lam g_o K_B", "J1", "G"),
    Integral("B5", "-sigma_s lam g_s K_B", "J1", "G"),
    Integral("R1", "sigma_o g_o K_A + k_o^2 sigma_s g_s K_B", "J0", "curl G"),
    Integral("R2", "sigma_o g_o K_A - k_o^2 sigma_s g_s K_B", "J0", "curl G"),
    Integral("R3", "sigma_o g_o K_A - k_o^2 sigma_s g_s K_B", "J1/x", "curl G"),
    Integral("R4", "lam K_A", "J1", "curl G"),
    Integral("R5", "lam K_B", "J1", "curl G"),
)
"""The eleven integrals of the field transmitted downwards: G takes the
first six, curl G the other five.  Both reflections have B5 = B4 (a
reflection keeps the medium: sigma_o g_o = -sigma_s g_s) and leave it out,
five for G and ten with curl G: :func:`integrals`."""


def integrals(placement: str) -> tuple:
    """The integrals of a placement, in the order of the last axis of :func:`kernels`."""
    if placement not in PLACEMENTS:
        raise ValueError(f"unknown placement {placement!r}")
    return ALL_INTEGRALS if placement == "down" else ALL_INTEGRALS[:5] + ALL_INTEGRALS[6:]


def n_green(placement: str) -> int:
    """How many integrals G takes for the placement (curl G five more): six
    across the interface (down, or up through a stack of layers), five for
    a reflection."""
    return 6 if placement in ("down", "up") else 5


def kernels(lam, z, zp, k_p: float, k_m: complex, placement: str = "above", n=None) -> np.ndarray:
    """The kernels of :func:`integrals` (the first `n`, all by default) at complex lam, for the mapped
    heights z >= 0 >= zp of quenloc._request.mapped_heights (broadcast with `lam`):
    shape ``broadcast.shape + (n,)``."""
    lam, z, zp = np.broadcast_arrays(
        np.asarray(lam, dtype=np.complex128), np.asarray(z, dtype=np.float64), np.asarray(zp, dtype=np.float64)
    )
    kp, km = complex(k_p), complex(k_m)
    g_p = gamma_cut(lam, kp)
    g_m = gamma_cut(lam, km)
    n = len(integrals(placement)) if n is None else n
    out = np.empty(lam.shape + (n,), dtype=np.complex128)
    _fill(out, lam, g_p, g_m, 2.0 * lam * np.exp(g_m * zp - g_p * z), kp, km, placement)
    return out


def _fill(out, lam, g_p, g_m, e2, kp: complex, km: complex, placement: str, den=None) -> None:
    """The first out.shape[-1] kernels, with e2 = 2 lam E (or 2 lam for the
    member-independent parts), into the last axis of out; `den` is
    k_p^2 g_m + k_m^2 g_p where the path gives it."""
    n = out.shape[-1]
    kp2, km2 = kp * kp, km * km
    dk2 = (km - kp) * (km + kp)
    inv_sum = 1.0 / (g_p + g_m)
    inv_den = 1.0 / ((kp2 * g_m + km2 * g_p) if den is None else den)
    lam2 = lam * lam
    if placement == "down":
        k_a = e2 * inv_sum
        k_b = e2 * inv_den
        b1 = -(g_p * g_m) * k_b
        x2 = -lam2 * k_b  # lam^2 B = A - B' for transmission
        b4 = -(lam * g_m) * k_b
        b5 = (lam * g_p) * k_b
    elif placement in ("above", "below"):
        above = placement == "above"
        g = g_p if above else g_m
        # g_p - g_m = dk2 / (g_p + g_m) and k_m^2 g_p - k_p^2 g_m = dk2 (g_p + k_p^2 / (g_p + g_m)):
        # the reflection amplitudes without cancellation.
        q = (0.5 if above else -0.5) * dk2 * e2 / g
        k_a = q * (inv_sum * inv_sum)
        k_b = q * ((g_p + kp2 * inv_sum) * inv_den) / (kp2 if above else km2)
        b1 = (g * g) * k_b
        x2 = b1 - k_a
        b4 = (1.0 if above else -1.0) * (lam * g) * k_b
    else:
        raise ValueError(f"unknown placement {placement!r}")
    out[..., 0] = k_a
    out[..., 1] = b1
    out[..., 2] = x2
    out[..., 3] = lam2 * k_b
    out[..., 4] = b4
    ng = n_green(placement)
    if ng == 6:
        out[..., 5] = b5
    if n == ng:
        return
    if placement == "above":
        r1 = g_p * (k_a - kp2 * k_b)
        r2 = g_p * (k_a + kp2 * k_b)
    elif placement == "below":
        r1 = g_m * (km2 * k_b - k_a)
        r2 = -g_m * (k_a + km2 * k_b)
    else:
        r1 = -(g_m * k_a + km2 * g_p * k_b)
        r2 = lam2 * (dk2 * inv_sum) * k_b  # -g_m A + k_m^2 g_p B without cancellation
    out[..., ng] = r1
    out[..., ng + 1] = r2
    out[..., ng + 2] = r2
    out[..., ng + 3] = lam * k_a
    out[..., ng + 4] = lam * k_b


def _parts(lam, k_p: complex, k_m: complex, placement: str, n: int):
    g_p = gamma_cut(lam, k_p)
    g_m = gamma_cut(lam, k_m)
    out = np.empty((n,) + lam.shape, dtype=np.complex128)
    _fill(np.moveaxis(out, 0, -1), lam, g_p, g_m, 2.0 * lam, complex(k_p), complex(k_m), placement)
    return g_p, g_m, out


def _given(lam, g_p, g_m, den, k_p: complex, k_m: complex, placement: str, n: int):
    out = np.empty((n,) + lam.shape, dtype=np.complex128)
    _fill(np.moveaxis(out, 0, -1), lam, g_p, g_m, 2.0 * lam, complex(k_p), complex(k_m), placement, den)
    return out


_BESSEL_CODES = {"J0": BESSEL_J0, "J1": BESSEL_J1, "J1/x": BESSEL_J1X}


def kernel_set(placement: str, curl: bool) -> Kernels:
    """The kernel set of a placement: G's integrals, or with `curl` those of curl G too."""
    table = integrals(placement)
    n = len(table) if curl else n_green(placement)
    name = f"{'fields' if curl else 'green'}_{placement}"
    return Kernels(name, tuple(_BESSEL_CODES[i.bessel] for i in table[:n]),
                   functools.partial(kernels, placement=placement, n=n),
                   functools.partial(_parts, placement=placement, n=n),
                   functools.partial(_given, placement=placement, n=n))
