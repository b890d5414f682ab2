"""Bessel and Hankel factors of the NumPy twin, vectorised over nodes (the
twin of _bessel_inline.hpp and the fields' factors of _field_kernel_inline.hpp).
"""

from __future__ import annotations

import numpy as np

from ._kernels import BESSEL_J0, BESSEL_J1, BESSEL_J1X, Kernels
from ._np_base import scipy_special


def j0(x: np.ndarray) -> np.ndarray:
    """J0 of a complex array; arguments on the real axis take the real routine."""
    sp = scipy_special()
    out = np.empty(x.shape, dtype=np.complex128)
    on_axis = x.imag == 0.0
    out[on_axis] = sp.j0(np.abs(x.real[on_axis]))
    off = ~on_axis
    out[off] = sp.jv(0, x[off])
    return out


def j1(x: np.ndarray) -> np.ndarray:
    """J1 of a complex array with Re x >= 0; real arguments take the real routine."""
    sp = scipy_special()
    out = np.empty(x.shape, dtype=np.complex128)
    on_axis = x.imag == 0.0
    out[on_axis] = sp.j1(x.real[on_axis])
    off = ~on_axis
    out[off] = sp.jv(1, x[off])
    return out


# Below |x|^2 = 1e-12, J1(x)/x is 1/2 - x^2/16 to every digit (as J0 is 1 - x^2/4).
BESSEL_SMALL = 1e-12


def bessel_factors(x: np.ndarray, kernels: Kernels) -> np.ndarray:
    """Each component's Bessel factor at x = lam rho: shape (m, nc), or (m, 1)
    when every component has J0."""
    if kernels.only_j0:
        return j0(x)[:, None]
    used = set(kernels.bessel)
    b = np.empty(x.shape + (3,), dtype=np.complex128)
    if BESSEL_J0 in used:
        b[:, BESSEL_J0] = j0(x)
    v1 = j1(x)
    b[:, BESSEL_J1] = v1
    small = (x.real * x.real + x.imag * x.imag) < BESSEL_SMALL
    with np.errstate(invalid="ignore", divide="ignore"):
        b[:, BESSEL_J1X] = np.where(small, 0.5 - (x * x) / 16.0, v1 / np.where(small, 1.0, x))
    return b[:, list(kernels.bessel)]


def hankel_factors(x: np.ndarray, kind: int, kernels: Kernels) -> np.ndarray:
    """Half the Hankel function of the first (kind 1) or second (kind 2) kind
    for each component: H0/2, H1/2 or H1/(2x), the halves of J0, J1 and
    J1(x)/x that decay on the upper or the lower ray.  Shape (m, nc), or
    (m, 1) when every component has J0."""
    sp = scipy_special()
    h = sp.hankel1 if kind == 1 else sp.hankel2
    if kernels.only_j0:
        return (0.5 * h(0, x))[:, None]
    out = np.empty(x.shape + (3,), dtype=np.complex128)
    if BESSEL_J0 in kernels.bessel:
        out[:, BESSEL_J0] = 0.5 * h(0, x)
    out[:, BESSEL_J1] = 0.5 * h(1, x)
    out[:, BESSEL_J1X] = out[:, BESSEL_J1] / x
    return out[:, list(kernels.bessel)]


def axis_ray_factors(m: int, kernels: Kernels) -> np.ndarray:
    """The Bessel factors on the ray of rho = 0, J0 = 1, J1 = 0, J1(x)/x = 1/2:
    shape (m, nc), or (m, 1) when every component has J0."""
    if kernels.only_j0:
        return np.ones((m, 1))
    return np.broadcast_to(np.array([1.0, 0.0, 0.5])[list(kernels.bessel)], (m, kernels.nc))
