"""An emitter's view of the interface: decay rates with their parts, the
local density of states, and the energy transfer between two dipoles.

Conventions as for :func:`quenloc.green_tensor` (time factor exp(+i omega t),
losses Im eps < 0).  An electric-dipole emitter of unit orientation n at
height z (z > 0: in the upper medium; z < 0: in the lower one, which must
then be lossless) decays, relative to the same emitter in the unbounded
medium it sits in (wavenumber k), at

    Gamma / Gamma0 = 1 - (6 pi / k) Im[n . G_S(r, r) . n],

G_S the scattered part of the field (docs/physics.rst).  G_S at the emitter
comes from two Sommerfeld integrals at rho = 0 less the emitter's image,
which is taken in closed form (quenloc._rate_kernels): near a lossy medium
nearly all of the field is the image's, and its small imaginary part, the
decay rate, keeps its digits that way.
"""

from __future__ import annotations

import math
from typing import NamedTuple, Optional

import numpy as np
from numpy.typing import ArrayLike

from . import _api, _emission, _green, _rate_kernels, _request, _side_fields, _spectrum, _stack_emission
from ._stack import StackK, check_layers, layer_wavenumbers
from ._stack_kernels import family_name

__all__ = ["RateParts", "DecayRates", "decay_rates", "ldos", "transfer_rate", "quasi_static_rates"]

# SI constants (CODATA 2018).
_SPEED_OF_LIGHT = 299792458.0  # m/s


class RateParts(NamedTuple):
    """The decay rate of one orientation and its parts, each normalised to
    the rate of the same emitter in the unbounded medium it sits in, over
    the heights: ``total = up + down + nonradiative``."""

    total: np.ndarray  #: the whole rate (the projected local density of states, normalised)
    up: np.ndarray  #: power radiated into the upper half-space
    down: np.ndarray  #: power radiated into the lower half-space (0 for a lossy lower medium)
    nonradiative: np.ndarray  #: power absorbed in the lower medium (0 for a lossless one)
    #: power launched into the surface plasmon, the pole's half residue (for small losses a part of the
    #: nonradiative power; for larger ones a definition, which may exceed it by a fraction of a per cent)
    plasmon: np.ndarray


class DecayRates(NamedTuple):
    """Decay rates of an emitter at heights `z`, perpendicular and parallel
    to the interface; :meth:`along` gives any orientation and
    :attr:`isotropic` the orientational average."""

    z: np.ndarray
    perpendicular: RateParts
    parallel: RateParts
    error: Optional[np.ndarray] = None  #: estimated relative error of the totals, with ``error=True``

    def along(self, n: ArrayLike) -> RateParts:
        """The rates of an emitter along the real unit vector `n` (normalised
        here): n_z^2 times the perpendicular and n_x^2 + n_y^2 times the
        parallel parts (the cross terms vanish at the emitter, where the
        scattered field is diagonal)."""
        v = np.asarray(n, dtype=np.float64)
        if v.shape != (3,) or not np.isfinite(v).all() or not np.any(v):
            raise ValueError(f"n must be a finite nonzero real 3-vector, got {n!r}")
        v = v / np.linalg.norm(v)
        a, b = v[2] ** 2, v[0] ** 2 + v[1] ** 2
        return RateParts(*(a * p + b * q for p, q in zip(self.perpendicular, self.parallel)))

    @property
    def isotropic(self) -> RateParts:
        """The average over orientations: (perpendicular + 2 parallel) / 3."""
        return RateParts(*((p + 2.0 * q) / 3.0 for p, q in zip(self.perpendicular, self.parallel)))


def _heights(z, k_p: float, k_m: complex, k0: float):
    """Heights checked: the image at 2|z| within the range of the
    integrals, and as the emission's closed forms check them (nonzero, below
    only in a lossless lower medium)."""
    a = _request.real_array("z", z)
    far = _request._K_DISTANCE_MAX / (2.0 * max(1.0, abs(k_m)) * k_p)
    if a.size and not np.abs(a).max() <= far:
        raise ValueError(f"|z| must be at most 1e+06 / (2 max(k_p, |k_m|)) = {far:.4g} (the image at 2|z| within the "
                         f"range of the integrals), got {float(np.abs(a).max()):.4g}; z and 1/k0 are in one unit of "
                         f"length, and k0 = {k0:.4g} per that unit here")
    return _emission._heights(a, k_p, k_m, k_m.imag == 0.0 and k_m.real > 0.0)


def _scattered_diagonal(k_p, k_m, hs, *, below: bool, error: bool, stack: StackK = StackK(), **settings):
    """(G_zz, G_xx) of the scattered field at emitters at distances hs > 0
    (scaled) from the interface (or from the stack's face) on one side, and
    the integrals' error estimates, in units of k_p."""
    h = -hs if below else hs  # the emitter is its own source and observer
    z, zp = _request.mapped_heights(np.full(hs.shape, 2 if below else 1), h, h)
    side = "below" if below else "above"
    name = family_name("rates", side, k_m, stack) if stack.n else "rates_" + side
    out = _api.compute(name, 1.0, k_m, np.zeros_like(hs), z, zp, error=error, **settings)
    F, est = out if error else (out, None)
    k_o, k_x = (k_m.real, 1.0) if below else (1.0, k_m)
    if stack.n:  # the image of the layer next to the emitter
        k_x = layer_wavenumbers(stack)[-1 if below else 0]
    img_zz, img_xx = _rate_kernels.image(k_o, k_x, hs)
    g_zz = (F[:, 0] + img_zz) / (4.0 * np.pi)
    g_xx = (F[:, 1] + img_xx) / (8.0 * np.pi)
    scale = None if est is None else est * np.abs(F).max(axis=1) / (4.0 * np.pi)
    return g_zz, g_xx, scale, k_o


def decay_rates(
    k0: float,
    eps_upper: float,
    eps_lower: complex,
    z: ArrayLike,
    *,
    rtol: float = 1e-10,
    method: _api.Method = "auto",
    error: bool = False,
    n_threads: Optional[int] = None,
    backend: str = "auto",
    layers=None,
    length_unit: float = 1.0,
) -> DecayRates:
    """Decay rates of an electric-dipole emitter near the interface, with
    their split into radiation and absorption.

    Parameters
    ----------
    k0 : float or array_like
        Vacuum wavenumber 2 pi / lambda0 in 1/length (the inverse of the unit
        of `z`); a 1-D array gives a spectrum: every array of the result
        gains a leading axis over the wavenumbers.
    eps_upper : float or material
        Relative permittivity of the upper medium (z > 0), real and > 0, or
        a material (:mod:`quenloc.materials`) that is lossless at every
        wavelength.
    eps_lower : complex or material
        Relative permittivity of the lower medium (z < 0, or z < -T below
        a stack); losses have ``Im eps_lower < 0``.  A material (a
        :class:`quenloc.materials.Material`, a shipped material's name, a
        table file or a callable of the wavelength in nm) is evaluated at
        the vacuum wavelength 2 pi / k0 * length_unit.
    z : array_like
        Heights of the emitter, nonzero: z > 0 in the upper medium, z < 0 in
        the lower one (which must then be lossless; below a stack of total
        thickness T, z < -T).  Any shape.
    rtol : float
        Tolerance of the Sommerfeld integrals (relative to each height's
        largest, 1e-12 .. 1e-2) and of the radiated parts. Measured against
        an independent mpmath reference over k0 |z| = 1e-3 .. 1e2 and the
        media of the accuracy report (glass, high index, metals, nearly equal
        media), the totals are within 4e-14 of the exact rates at every rtol
        from 1e-8 to 1e-12 (the image in closed form carries nearly all of
        the field near the interface) and the parts within 5e-15 at 1e-10
        (``bench/results/emitter_accuracy.md``).
    method : {"auto", "batch", "columns"}
        As for :func:`quenloc.six_integrals`: all heights form one column of
        rho = 0, which the column method takes at once ("auto" does so from
        four heights on).
    error : bool
        Also estimate each height's relative error of the totals (in ``.error``).
    n_threads, backend
        As for :func:`quenloc.six_integrals`.
    layers : sequence of (eps, thickness), optional
        A stack of layers between the media, listed from the top down and
        occupying -T <= z <= 0 (as for :func:`quenloc.green_tensor`); eps
        may be a material.
    length_unit : float
        Metres per unit of length of `z` and 1/`k0`: where a material
        needs the wavelength in metres.

    Returns
    -------
    DecayRates
        ``.perpendicular`` and ``.parallel`` (each a :class:`RateParts` of
        arrays of the shape of `z`: total, up, down, nonradiative,
        plasmon), ``.along(n)`` for any orientation, ``.isotropic``.

    Raises
    ------
    TypeError, ValueError
        Bad input, naming the argument: a height on the interface, an
        emitter in a lossy lower medium, heights outside the range of the
        fields, a setting outside its range.
    RuntimeError
        As for :func:`quenloc.six_integrals`.

    Notes
    -----
    With k the wavenumber of the emitter's medium and G_S the scattered part
    of :func:`quenloc.green_tensor` at the emitter::

        total = 1 - (6 pi / k) Im[n . G_S . n]

    ``up`` and ``down`` are the powers radiated into the two half-spaces
    (the integrals of :func:`quenloc.emission_pattern` over them; a lossless
    denser lower medium takes light beyond the critical angle too, a lossy
    one none).  ``nonradiative = total - up - down`` is the power absorbed in
    a lossy lower medium (exactly 0 for a lossless one): the quenching,
    which grows like (k h)^-3 near the interface (:func:`quasi_static_rates`).
    ``plasmon`` is the part of it launched into the surface plasmon, where
    the lower medium supports one (Re eps_lower < -eps_upper): the share of
    the pole of r_p at the plasmon's wavenumber
    k_sp = k0 sqrt(eps_u eps_l / (eps_u + eps_l)), -i pi times the residue of
    the integrand of G_S there (the delta-function half of the pole term that
    carries power as the losses vanish; docs/emitter.rst).

    Examples
    --------
    >>> import numpy as np, quenloc
    >>> r = quenloc.decay_rates(1.0, 1.0, -10 - 1j, [0.05, 0.5, 5.0])
    >>> bool(r.perpendicular.total[0] > 50 * r.perpendicular.up[0])      # quenched
    True
    >>> glass = quenloc.decay_rates(1.0, 1.0, 2.25, [0.3, 3.0])
    >>> p = glass.perpendicular
    >>> bool(np.allclose(p.total, p.up + p.down, rtol=1e-8))             # nothing absorbed
    True
    """
    spectrum = _spectrum.media(k0, eps_upper, eps_lower, layers, length_unit)
    settings = dict(rtol=rtol, method=method, error=error, n_threads=n_threads, backend=backend)
    runs = [_decay_rates(m.k0, m.eps_upper, m.eps_lower, z, layers=m.layers, **settings) for m in spectrum.media]
    if not spectrum.spectral:
        return runs[0]
    return DecayRates(runs[0].z, *_spectrum.stacked([r[1:] for r in runs]))


def _decay_rates(k0, eps_upper, eps_lower, z, *, rtol, method, error, n_threads, backend, layers) -> DecayRates:
    """decay_rates at one wavelength, the permittivities numbers."""
    k_p, k_m = _request.field_media(k0, eps_upper, eps_lower)
    _, stack = check_layers(layers, float(eps_upper), k_p)
    rtol = _request.check_rtol(rtol)
    _request.check_flag("error", error)
    zs = _request.real_array("z", z)
    face = zs
    if stack.n:
        # heights from the stack's nearer face: > 0 above it, < 0 below it
        thick = stack.thickness / k_p
        if ((zs <= 0) & (zs > -thick)).any():
            raise ValueError(f"z must lie above the stack (z > 0) or below it (z < -{thick:.6g}, its thickness): "
                             "an emitter inside the layers is not computed")
        face = np.where(zs > 0, zs, zs + thick)
    face = _heights(face, k_p, k_m, float(k0))
    flat = face.reshape(-1) * k_p
    settings = dict(rtol=rtol, method=method, n_threads=n_threads, backend=backend)
    g_zz = np.empty(flat.shape, dtype=np.complex128)
    g_xx = np.empty(flat.shape, dtype=np.complex128)
    est = np.zeros(flat.shape)
    k_e = np.empty(flat.shape)
    for below in (False, True):
        sel = flat < 0 if below else flat > 0
        if not sel.any():
            continue
        a, b, scale, k_o = _scattered_diagonal(k_p, k_m, np.abs(flat[sel]), below=below, error=error, stack=stack,
                                               **settings)
        g_zz[sel], g_xx[sel], k_e[sel] = a, b, k_o
        if error:
            est[sel] = 6.0 * np.pi / k_o * scale
    perp_total = 1.0 - 6.0 * np.pi / k_e * g_zz.imag
    par_total = 1.0 - 6.0 * np.pi / k_e * g_xx.imag
    if stack.n:
        rad = _stack_emission.stack_radiated_power(float(k0), float(eps_upper), complex(eps_lower), stack,
                                                   zs.reshape(-1), rtol=rtol)
        sp_perp, sp_par = _stack_emission.stack_mode_rate(float(k0), float(eps_upper), complex(eps_lower), stack,
                                                          zs.reshape(-1))
    else:
        rad = _emission._radiated_power(float(k0), float(eps_upper), complex(eps_lower), face.reshape(-1), rtol=rtol)
        sp_perp, sp_par = _emission._plasmon_rate(float(k0), float(eps_upper), complex(eps_lower), face.reshape(-1))
    # Between two lossless media nothing is left but light; beside a stack,
    # what is not radiated is absorbed or carried off by its guided modes.
    lossless = k_m.imag == 0.0 and not stack.n
    shape = zs.shape

    def parts(total, up, down, sp):
        nonrad = np.zeros_like(total) if lossless else total - up - down
        return RateParts(*(np.asarray(v, dtype=np.float64).reshape(shape) for v in (total, up, down, nonrad, sp)))

    perp = parts(perp_total, rad.up_perp, rad.down_perp, sp_perp)
    par = parts(par_total, rad.up_par, rad.down_par, sp_par)
    err = None
    if error:
        err = (est / np.minimum(perp_total, par_total)).reshape(shape)
    return DecayRates(zs, perp, par, err)


def quasi_static_rates(k0: float, eps_upper: float, eps_lower: complex, z: ArrayLike):
    """The quasi-static limit of the non-radiative rate near the interface.

    (perpendicular, parallel), normalised as :func:`decay_rates`::

        perpendicular = -3 / (8 (k h)^3) Im[(eps_other - eps_own) / (eps_other + eps_own)],
        parallel = perpendicular / 2,

    with h = |z| and k the wavenumber of the emitter's own medium (the
    image dipole's field; the next term is smaller by a factor of order k h).

    Examples
    --------
    >>> import quenloc
    >>> perp, par = quenloc.quasi_static_rates(1.0, 1.0, -10 - 1j, [0.01])
    >>> round(float(perp[0]), 1), round(float(par[0] / perp[0]), 2)
    (9146.3, 0.5)
    """
    return _emission._quasi_static(k0, eps_upper, eps_lower, z)


_ORIENTATIONS = ("perpendicular", "parallel", "isotropic")


def ldos(k0: float, eps_upper: float, eps_lower: complex, z: ArrayLike, orientation="isotropic", *,
         normalized: bool = True, length_unit: float = 1.0, rtol: float = 1e-10, method: _api.Method = "auto",
         n_threads: Optional[int] = None, backend: str = "auto", layers=None) -> np.ndarray:
    """The electric local density of states at heights `z`, projected on an
    orientation or total.

    Parameters
    ----------
    k0, eps_upper, eps_lower, z, rtol, method, n_threads, backend, layers
        As for :func:`decay_rates` (an array of wavenumbers adds a leading axis).
    orientation : {"isotropic", "perpendicular", "parallel"} or array_like
        The projection: a real unit vector, the interface's normal or a
        direction in its plane, or "isotropic", the total (the trace over
        the three directions, divided by three).
    normalized : bool
        True (default): relative to the unbounded medium the point lies in,
        which is the decay rate of :func:`decay_rates` for that orientation.
        False: in SI units (s m^-3), rho_n = (6 omega / (pi c^2)) (-Im
        n . G(r, r) . n) with omega = c k0 / length_unit, whose unbounded
        value is omega^2 n_medium / (pi^2 c^3) (n_medium the refractive index).
    length_unit : float
        Metres per unit of length of `z` and 1/`k0`, for ``normalized=False``
        and for materials.

    Returns
    -------
    numpy.ndarray
        Real array of the shape of `z`.

    Examples
    --------
    >>> import quenloc
    >>> float(quenloc.ldos(1.0, 1.0, 1.0, [2.0])[0])      # equal media: the unbounded value
    1.0
    """
    settings = dict(orientation=orientation, normalized=normalized, length_unit=length_unit, rtol=rtol, method=method,
                    n_threads=n_threads, backend=backend)
    return _spectrum.over(_spectrum.media(k0, eps_upper, eps_lower, layers, length_unit),
                          lambda m: _ldos(m.k0, m.eps_upper, m.eps_lower, z, layers=m.layers, **settings))


def _ldos(k0, eps_upper, eps_lower, z, *, orientation, normalized, length_unit, rtol, method, n_threads, backend,
          layers):
    """ldos at one wavelength, the permittivities numbers."""
    rates = decay_rates(k0, eps_upper, eps_lower, z, rtol=rtol, method=method, n_threads=n_threads, backend=backend,
                        layers=layers)
    if isinstance(orientation, str):
        if orientation not in _ORIENTATIONS:
            raise ValueError(f"orientation must be one of {', '.join(_ORIENTATIONS)} or a unit vector, "
                             f"got {orientation!r}")
        part = rates.isotropic if orientation == "isotropic" else getattr(rates, orientation)
    else:
        part = rates.along(orientation)
    value = part.total
    if _request.check_flag("normalized", normalized):
        return value
    unit = _request.check_length_unit(length_unit)
    omega = _SPEED_OF_LIGHT * float(k0) / unit
    n_medium = np.where(rates.z > 0, math.sqrt(float(eps_upper)), math.sqrt(max(complex(eps_lower).real, 0.0)))
    return value * omega**2 * n_medium / (math.pi**2 * _SPEED_OF_LIGHT**3)


def _unit_vectors(name: str, value) -> np.ndarray:
    v = np.asarray(value)
    if v.dtype == object or not np.issubdtype(v.dtype, np.number) or v.ndim == 0 or v.shape[-1] != 3:
        raise ValueError(f"{name} must be 3-vectors on the last axis, got {value!r}")
    v = v.astype(np.complex128)
    norm = np.sqrt((np.abs(v) ** 2).sum(axis=-1, keepdims=True))
    if not np.isfinite(v).all() or (norm == 0).any():
        raise ValueError(f"{name} must be finite and nonzero")
    return v / norm


def transfer_rate(k0: float, eps_upper: float, eps_lower: complex, r_acceptor: ArrayLike, r_donor: ArrayLike,
                  n_acceptor: ArrayLike, n_donor: ArrayLike, *, rtol: float = 1e-10, method: _api.Method = "auto",
                  n_threads: Optional[int] = None, backend: str = "auto", client=None, layers=None,
                  length_unit: float = 1.0) -> np.ndarray:
    """The energy-transfer rate between a donor and an acceptor dipole near the interface.

    Relative to the same pair in the unbounded medium of the donor::

        |n_A . G(r_A, r_D) . n_D|^2 / |n_A . G0(r_A, r_D) . n_D|^2

    with G of :func:`quenloc.green_tensor` (either may sit on either side)
    and G0 the homogeneous Green tensor of the donor's medium at the same
    separation.

    Parameters
    ----------
    k0, eps_upper, eps_lower
        As for :func:`quenloc.green_tensor`.
    r_acceptor, r_donor : array_like
        Positions, (x, y, z) on the last axis, broadcast against each other.
    n_acceptor, n_donor : array_like
        The dipoles' orientations (3-vectors, normalised here; complex for
        circular dipoles), broadcast with the positions.
    rtol, method, n_threads, backend, client, layers, length_unit
        As for :func:`quenloc.green_tensor` (an array of wavenumbers adds a
        leading axis).

    Returns
    -------
    numpy.ndarray
        Real array over the broadcast positions; it is inf where the pair's
        orientations make the homogeneous coupling vanish exactly.

    Examples
    --------
    >>> import quenloc
    >>> rate = quenloc.transfer_rate(1.0, 1.0, 1.0, [0.2, 0, 0.5], [0, 0, 0.5], [0, 0, 1], [0, 0, 1])
    >>> round(float(rate), 12)                             # equal media: the unbounded pair
    1.0
    """
    nA = _unit_vectors("n_acceptor", n_acceptor)
    nD = _unit_vectors("n_donor", n_donor)
    settings = dict(rtol=rtol, method=method, n_threads=n_threads, backend=backend, client=client)
    return _spectrum.over(_spectrum.media(k0, eps_upper, eps_lower, layers, length_unit),
                          lambda m: _transfer_rate(m.k0, m.eps_upper, m.eps_lower, r_acceptor, r_donor, nA, nD,
                                                   layers=m.layers, **settings))


def _transfer_rate(k0, eps_upper, eps_lower, r_acceptor, r_donor, nA, nD, *, layers, **settings):
    """transfer_rate at one wavelength, the permittivities numbers."""
    G = _green.green_tensor(k0, eps_upper, eps_lower, r_acceptor, r_donor, layers=layers, **settings)
    G = np.asarray(G)
    rA = np.asarray(r_acceptor, dtype=np.float64)
    rD = np.asarray(r_donor, dtype=np.float64)
    d = np.broadcast_to(rA - rD, G.shape[:-1])
    zD = np.broadcast_to(rD[..., 2], G.shape[:-2])
    k_p, k_m = _request.field_media(k0, eps_upper, eps_lower)
    # the donor's own medium (on a stack's upper face: the upper one)
    k_d = np.where((zD >= 0) if layers else (zD > 0), k_p, k_m * k_p)
    G0 = np.empty_like(G)
    for k in np.unique(k_d):
        sel = k_d == k
        G0[sel] = _side_fields.direct_green(d[sel], complex(k))
    num = np.einsum("...i,...ij,...j->...", nA, G, nD)
    den = np.einsum("...i,...ij,...j->...", nA, G0, nD)
    with np.errstate(divide="ignore"):
        return np.abs(num) ** 2 / np.abs(den) ** 2
