"""G and curl G for the other placements of source and observer, from the
integrals of :func:`quenloc._side_kernels.integrals` (eleven, or ten for a
reflection, where B5 = B4), and the direct term of a source in a homogeneous
medium.

The plane-wave dyad ``A s s + B a b`` of each placement (quenloc._side_kernels)
integrates over the azimuth of the plane waves, with u = (x, y) / rho the
horizontal direction from the source and J2 = 2 J1(x)/x - J0, to (docs/physics.rst)::

    4 pi G_ij = (A0 + X2) delta_ij - (2 X2 - B1 + A0) u_i u_j     (i, j in x, y)
    4 pi G_iz = u_i B4,   4 pi G_zj = -u_j B5,   4 pi G_zz = B3
    8 pi (curl G)_ij = R1 e_ij + (2 R3 - R2) M_ij                 (i, j in x, y)
    4 pi (curl G)_zj = R4 (u_y, -u_x)_j,   4 pi (curl G)_iz = k_o^2 R5 (-u_y, u_x)_i,   (curl G)_zz = 0

with e = [[0, 1], [-1, 0]], M = [[sin 2phi, -cos 2phi], [-cos 2phi, -sin 2phi]]
and k_o the observer's wavenumber.  On the axis (rho = 0) the u terms and
M vanish (so do the J2 integrals, 2 X2 - B1 + A0 and 2 R3 - R2).
"""

from __future__ import annotations

import numpy as np

from ._side_kernels import n_green

__all__ = ["assemble_green", "assemble_curl_green", "direct_green", "direct_curl_green"]


def _directions(x, y, rho):
    safe = np.where(rho > 0, rho, 1.0)
    return np.where(rho > 0, x / safe, 0.0), np.where(rho > 0, y / safe, 0.0)


def assemble_green(F, x, y, rho, placement: str) -> np.ndarray:
    """G from the placement's integrals F (G's first) at horizontal offsets
    x, y (rho = hypot(x, y)) of the observer from the source: shape (..., 3, 3)."""
    F = np.asarray(F)
    ng = n_green(placement)
    if F.shape[-1] < ng:
        raise ValueError(f"F must have at least {ng} integrals on its last axis, got shape {F.shape}")
    ux, uy = _directions(x, y, rho)
    A0, B1, X2, B3, B4 = (F[..., n] for n in range(5))
    B5 = F[..., 5] if ng == 6 else B4
    iso = A0 + X2
    j2 = 2.0 * X2 - B1 + A0
    G = np.empty(F.shape[:-1] + (3, 3), dtype=np.complex128)
    G[..., 0, 0] = iso - j2 * ux * ux
    G[..., 0, 1] = -j2 * ux * uy
    G[..., 1, 0] = G[..., 0, 1]
    G[..., 1, 1] = iso - j2 * uy * uy
    G[..., 0, 2] = ux * B4
    G[..., 1, 2] = uy * B4
    G[..., 2, 0] = -ux * B5
    G[..., 2, 1] = -uy * B5
    G[..., 2, 2] = B3
    G /= 4.0 * np.pi
    return G


def assemble_curl_green(F, x, y, rho, k_o: complex, placement: str) -> np.ndarray:
    """curl G (derivatives on the observer) from all the placement's
    integrals, with k_o the observer medium's wavenumber in the integrals' units."""
    F = np.asarray(F)
    ng = n_green(placement)
    if F.shape[-1] != ng + 5:
        raise ValueError(f"F must have {ng + 5} integrals on its last axis, got shape {F.shape}")
    ux, uy = _directions(x, y, rho)
    R1, R2, R3, R4, R5 = (F[..., n] for n in range(ng, ng + 5))
    j2 = 2.0 * R3 - R2
    cos2, sin2 = ux * ux - uy * uy, 2.0 * ux * uy
    ko2 = complex(k_o) ** 2
    C = np.zeros(F.shape[:-1] + (3, 3), dtype=np.complex128)
    C[..., 0, 0] = 0.5 * j2 * sin2
    C[..., 0, 1] = 0.5 * (R1 - j2 * cos2)
    C[..., 1, 0] = 0.5 * (-R1 - j2 * cos2)
    C[..., 1, 1] = -0.5 * j2 * sin2
    C[..., 2, 0] = uy * R4
    C[..., 2, 1] = -ux * R4
    C[..., 0, 2] = -ko2 * uy * R5
    C[..., 1, 2] = ko2 * ux * R5
    C /= 4.0 * np.pi
    return C


def _scalar(d, k: complex):
    """g = exp(-ikR) / (4 pi R), R = |d|, and q = i / (kR)."""
    R = np.sqrt((d * d).sum(axis=-1))
    g = np.exp(-1j * k * R) / (4.0 * np.pi * R)
    return R, g, 1j / (k * R)


def direct_green(d, k: complex) -> np.ndarray:
    """G0 = (I + grad grad / k^2) exp(-ikR) / (4 pi R) at the offsets d
    (observer minus source, (..., 3)) in a medium of wavenumber k."""
    d = np.asarray(d, dtype=np.float64)
    R, g, q = _scalar(d, complex(k))
    rr = d[..., :, None] * d[..., None, :] / (R * R)[..., None, None]
    a = (g * (1.0 - q + q * q))[..., None, None]
    b = (g * (1.0 - 3.0 * q + 3.0 * q * q))[..., None, None]
    return a * np.eye(3) - b * rr


def direct_curl_green(d, k: complex) -> np.ndarray:
    """curl G0 = grad g x I: (curl G0)_ij = eps_ikj d_k g, d_k g = -(ik + 1/R) g d_k / R."""
    d = np.asarray(d, dtype=np.float64)
    R, g, _ = _scalar(d, complex(k))
    grad = (-(1j * complex(k) + 1.0 / R) * g / R)[..., None] * d
    C = np.zeros(d.shape[:-1] + (3, 3), dtype=np.complex128)
    gx, gy, gz = grad[..., 0], grad[..., 1], grad[..., 2]
    C[..., 0, 1], C[..., 1, 0] = -gz, gz
    C[..., 0, 2], C[..., 2, 0] = gy, -gy
    C[..., 1, 2], C[..., 2, 1] = -gx, gx
    return C
