"""Dyadic Green's function in the upper medium for a source in the lower medium.

Conventions as for the six integrals: upper medium z > 0 with the real
wavenumber ``k_p``, lower medium z < 0 with ``k_m`` (Re k_m >= 0 >= Im k_m),
mu = 1 everywhere, time factor exp(+i omega t).  G solves

    curl curl G - k(r)^2 G = I delta(r - r'),

so that a homogeneous medium gives G = (I + grad grad / k^2) exp(-ikR)/(4 pi R).
For an electric dipole moment p (C m) at r' the fields at r are, in SI units,

    E = omega^2 mu0 G p = (k0^2 / eps0) G p,      H = i omega (curl G) p,

with curl acting on the observer coordinates (curl E = -i omega mu0 H).

G and curl G are derivatives of three scalar potentials, the integrals over
lam of K_U, K_V and K_W (the existing U, V, W) times J0(lam rho):

    4 pi G_ij = delta_ij U + d_i d_j V                       i, j in {x, y}
    4 pi G_iz = d_i d_z V,     4 pi G_zj = -d_j d_zp V,      4 pi G_zz = U - d_z d_zp V
    4 pi (curl G)_ij = eps_izj d_z U - (zhat x grad)_i d_j W
    4 pi (curl G)_zj = eps_zlj d_l U,   4 pi (curl G)_iz = k_p^2 eps_ilz d_l V,   (curl G)_zz = 0

(derivatives with respect to the observer's x, y, z and the source height
zp; x, y are the horizontal offsets of the observer from the source).  Each
derivative is one Sommerfeld integral over the same path as the six; the ten
needed are listed in :data:`INTEGRALS`.  docs/fields_derivation.md derives
them from plane waves and Fresnel coefficients.

This module assembles G and curl G from the integrals; their table and
kernels are in :mod:`quenloc._field_kernels`.
"""

from __future__ import annotations

import numpy as np

from ._field_kernels import F_U_P, F_U_R, F_V_R, F_W_LL, F_W_LLX, N_GREEN, N_INTEGRALS

__all__ = ["assemble_green", "assemble_curl_green"]


def _geometry(F, x, y, rho, need: int, name: str):
    F = np.asarray(F)
    if F.ndim < 1 or F.shape[-1] < need:
        raise ValueError(f"F must have at least {need} integrals on its last axis, got shape {F.shape}")
    x, y, rho = (np.asarray(v, dtype=np.float64) for v in (x, y, rho))
    try:
        shape = np.broadcast_shapes(F.shape[:-1], x.shape, y.shape, rho.shape)
    except ValueError as exc:
        raise ValueError(
            f"{name}: F (points {F.shape[:-1]}), x {x.shape}, y {y.shape} and rho {rho.shape} do not broadcast"
        ) from exc
    if (rho < 0).any() or not np.isfinite(rho).all():
        raise ValueError("rho must be finite and >= 0")
    if not np.allclose(rho, np.hypot(x, y), rtol=1e-12, atol=0.0):
        raise ValueError("rho must be hypot(x, y), the horizontal distance of the observer from the source")
    # Unit horizontal vector; zero on the axis, where every term it multiplies vanishes.
    safe = np.where(rho > 0, rho, 1.0)
    ux = np.where(rho > 0, x / safe, 0.0)
    uy = np.where(rho > 0, y / safe, 0.0)
    F = np.broadcast_to(F, shape + F.shape[-1:])
    return F, np.broadcast_to(ux, shape), np.broadcast_to(uy, shape), shape


def _horizontal_hessian(a0, a1, ux, uy):
    """d_i d_j f for i, j in {x, y}, from a0 = int lam^2 K J0, a1 = int lam^2 K J1(x)/x:

        d_i d_j f = -delta_ij a1 + u_i u_j (2 a1 - a0),   u = (x, y) / rho,

    (2 a1 - a0 = int lam^2 K J2); on the axis a1 = a0 / 2 and u = 0."""
    j2 = 2.0 * a1 - a0
    return (-a1 + ux * ux * j2, ux * uy * j2, -a1 + uy * uy * j2)


def assemble_green(F, x, y, rho) -> np.ndarray:
    """G(r, r') from the integrals F of :data:`INTEGRALS`.

    Parameters
    ----------
    F : array_like, shape (..., n) with n >= 5
        The integrals ``U, V_PM, V_LLX, V_RP, V_RM`` (further columns are ignored).
    x, y : array_like
        Horizontal offsets of the observer from the source (x - x', y - y').
    rho : array_like
        ``hypot(x, y)``, the distance the integrals were evaluated at.

    Returns
    -------
    ndarray of complex128, shape (..., 3, 3)
        G[..., i, j]: field component i for dipole component j, in 1/m when
        the lengths are in m.  E = omega^2 mu0 G p = (k0^2 / eps0) G p in SI.

    Notes
    -----
    With V'' the horizontal Hessian of V (see :func:`_horizontal_hessian`,
    built from ``U - V_PM`` = int lam^2 K_V J0 and ``V_LLX``) and u = (x, y) / rho::

        4 pi G_ij = delta_ij U + V''_ij     (i, j in x, y)
        4 pi G_iz =  u_i V_RP               (= d_i d_z V)
        4 pi G_zj = -u_j V_RM               (= -d_j d_zp V)
        4 pi G_zz = U - V_PM

    On the axis (rho = 0) the terms with u vanish and G is diagonal:
    G_xx = G_yy = (U + V_PM) / (8 pi), G_zz = (U - V_PM) / (4 pi).
    """
    F, ux, uy, shape = _geometry(F, x, y, rho, N_GREEN, "assemble_green")
    U, V_PM, V_LLX, V_RP, V_RM = (F[..., n] for n in range(N_GREEN))
    hxx, hxy, hyy = _horizontal_hessian(U - V_PM, V_LLX, ux, uy)
    G = np.empty(shape + (3, 3), dtype=np.complex128)
    G[..., 0, 0] = U + hxx
    G[..., 0, 1] = hxy
    G[..., 1, 0] = hxy
    G[..., 1, 1] = U + hyy
    G[..., 0, 2] = ux * V_RP
    G[..., 1, 2] = uy * V_RP
    G[..., 2, 0] = -ux * V_RM
    G[..., 2, 1] = -uy * V_RM
    G[..., 2, 2] = U - V_PM
    G /= 4.0 * np.pi
    return G


def assemble_curl_green(F, x, y, rho, k_p: float) -> np.ndarray:
    """curl G (derivatives with respect to the observer) from the ten integrals.

    Parameters
    ----------
    F : array_like, shape (..., 10)
        All integrals of :data:`INTEGRALS`.
    x, y, rho : array_like
        As for :func:`assemble_green`.
    k_p : float
        Wavenumber of the upper medium.

    Returns
    -------
    ndarray of complex128, shape (..., 3, 3)
        (curl G)[..., i, j]; H = i omega (curl G) p in SI.

    Notes
    -----
    With W'' the horizontal Hessian of W (from ``W_LL`` and ``W_LLX``) and
    u = (x, y) / rho::

        4 pi (curl G)_xx =  W''_xy            4 pi (curl G)_yy = -W''_xy
        4 pi (curl G)_xy = -U_P + W''_yy      4 pi (curl G)_yx =  U_P - W''_xx
        4 pi (curl G)_xz =  k_p^2 u_y V_R     4 pi (curl G)_yz = -k_p^2 u_x V_R
        4 pi (curl G)_zx = -u_y U_R           4 pi (curl G)_zy =  u_x U_R
        (curl G)_zz = 0

    For equal media W = 0 and k_p^2 V = U, and this is grad g x I.
    """
    F, ux, uy, shape = _geometry(F, x, y, rho, N_INTEGRALS, "assemble_curl_green")
    U_P, W_LL, W_LLX, V_R, U_R = (F[..., n] for n in (F_U_P, F_W_LL, F_W_LLX, F_V_R, F_U_R))
    wxx, wxy, wyy = _horizontal_hessian(W_LL, W_LLX, ux, uy)
    kp2 = float(k_p) ** 2
    C = np.zeros(shape + (3, 3), dtype=np.complex128)
    C[..., 0, 0] = wxy
    C[..., 1, 1] = -wxy
    C[..., 0, 1] = -U_P + wyy
    C[..., 1, 0] = U_P - wxx
    C[..., 0, 2] = kp2 * uy * V_R
    C[..., 1, 2] = -kp2 * ux * V_R
    C[..., 2, 0] = -uy * U_R
    C[..., 2, 1] = ux * U_R
    C /= 4.0 * np.pi
    return C
