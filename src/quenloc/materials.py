"""Permittivities that depend on the wavelength.

A material is evaluated at the vacuum wavelength in metres,
``material.eps(wavelength_m)``, and gives the relative permittivity with the
package's time factor ``exp(+i omega t)``: losses have ``Im eps < 0``.  Every
material has a ``name`` and a ``range``, the ``(lambda_min, lambda_max)`` in
metres where it is meant to hold (``None``: no limit); a wavelength outside
the range raises :class:`ValueError`.

The models: :class:`Constant`, :class:`Drude`, :class:`DrudeLorentz`,
:class:`Table` (tabulated data, interpolated) and :class:`FromFunction` (any
callable of the wavelength).  :func:`as_material` turns a number, a callable,
the name of a shipped material (:data:`SHIPPED`) or the path of a table file
into a material, and :func:`permittivity` evaluates it at once.

The shipped metals (:data:`GOLD`, :data:`SILVER`, :data:`COPPER`,
:data:`ALUMINIUM`, :data:`DRUDE_METAL`) are Drude-Lorentz models whose
parameters were written down from the physics of each metal (free-electron
density, DC resistivity, the energies of its interband edges), not fitted to
measured optical constants: representative models, for spectra that show the
right physics, not for quantitative comparison with experiment.

Examples
--------
>>> from quenloc import materials
>>> bool(materials.GOLD.eps(600e-9).imag < 0)
True
>>> materials.permittivity(2.25, [500e-9, 600e-9])
array([2.25+0.j, 2.25+0.j])
>>> materials.as_material("silver").name
'silver'
>>> m = materials.Drude(1.0, 9.0, 0.0)
>>> round(float(m.eps(materials.HC_EV_M / 9.0).real), 12)      # at the plasma energy
0.0
"""

from __future__ import annotations

import dataclasses
import math
import numbers
import os
import re
from typing import Any, Callable, Optional, Tuple

import numpy as np
import scipy.constants as _sc

__all__ = ["Material", "Constant", "Drude", "DrudeLorentz", "Table", "FromFunction", "as_material",
           "permittivity", "free_electron_plasma_ev", "drude_damping_ev", "WAVELENGTH_UNITS", "HC_EV_M",
           "SHIPPED", "GOLD", "SILVER", "COPPER", "ALUMINIUM", "DRUDE_METAL"]

#: h c / e in eV m (exact in the SI since 2019): a photon of vacuum wavelength
#: ``lam`` metres has the energy ``HC_EV_M / lam`` eV.
HC_EV_M: float = _sc.h * _sc.c / _sc.e

#: Units of wavelength accepted by :meth:`Table.from_csv` and
#: :class:`FromFunction`, as factors to metres.
WAVELENGTH_UNITS = {"m": 1.0, "mm": 1e-3, "um": 1e-6, "\u00b5m": 1e-6, "\u03bcm": 1e-6, "nm": 1e-9,
                    "A": 1e-10, "\u00c5": 1e-10}

Range = Optional[Tuple[float, float]]

# A wavelength this close to a limit of the range (relative) is taken as on
# it: 400 nm written as 0.4e-6 m and as 400e-9 m differ in the last bit.
_RANGE_SLACK = 1e-12

_GAIN = "gain (losses have Im eps < 0 with the time factor exp(+i omega t))"
_GAIN_HINT = ("gain (losses have Im eps < 0 with the time factor exp(+i omega t); data written for "
              "exp(-i omega t) list losses with Im eps > 0: change the sign of that column)")


def _nm(x: float) -> str:
    x = float(x)
    return f"{x * 1e9:.6g} nm" if abs(x) < 1e290 else f"{x:.6g} m"


def _unit_scale(unit, argname: str) -> float:
    if not isinstance(unit, str) or unit not in WAVELENGTH_UNITS:
        raise ValueError(f"{argname} must be one of {sorted(WAVELENGTH_UNITS)}, got {unit!r}")
    return WAVELENGTH_UNITS[unit]


def _real(value, argname: str, *, positive: bool = False, nonnegative: bool = False) -> float:
    # Numbers only: a string or a bool that happens to convert is a mistake.
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise TypeError(f"{argname} must be a real number, got {value!r}")
    v = float(value)
    if not math.isfinite(v):
        raise ValueError(f"{argname} must be finite, got {value!r}")
    if positive and not v > 0.0:
        raise ValueError(f"{argname} must be > 0, got {value!r}")
    if nonnegative and not v >= 0.0:
        raise ValueError(f"{argname} must be >= 0, got {value!r}")
    return v


def _checked_range(value, who: str) -> Range:
    if value is None:
        return None
    if isinstance(value, (str, bytes)) or not hasattr(value, "__len__") or len(value) != 2:
        raise TypeError(f"{who}: range must be None or (lambda_min, lambda_max) in metres, got {value!r}")
    lo = _real(value[0], f"{who}: range[0]", positive=True)
    if isinstance(value[1], (bool, np.bool_)) or not isinstance(value[1], numbers.Real):
        raise TypeError(f"{who}: range[1] must be a real number, got {value[1]!r}")
    hi = float(value[1])
    if not hi > lo:  # also refuses NaN; +inf is no upper limit
        raise ValueError(f"{who}: range must have lambda_min < lambda_max, got {value!r}")
    return (lo, hi)


def _checked_name(value, default: str) -> str:
    if value is None:
        return default
    if not isinstance(value, str) or not value.strip():
        raise TypeError(f"name must be a non-empty string, got {value!r}")
    return value


def _wavelengths(wavelength_m, who: str) -> np.ndarray:
    """wavelength_m as a float64 array of finite, positive values."""
    if isinstance(wavelength_m, (str, bytes)):
        raise TypeError(f"{who}: wavelength_m must be real numbers (metres), got {wavelength_m!r}")
    try:
        arr = np.asarray(wavelength_m)
    except (ValueError, TypeError) as exc:  # ragged nested sequences
        raise TypeError(f"{who}: wavelength_m must be real numbers (metres): {exc}") from None
    if arr.dtype.kind not in "iuf":
        text = repr(wavelength_m)
        raise TypeError(f"{who}: wavelength_m must be real numbers (metres), got "
                        f"{text if len(text) <= 80 else text[:77] + '...'} (dtype {arr.dtype})")
    lam = arr.astype(np.float64, copy=False)
    bad = ~(np.isfinite(lam) & (lam > 0.0))
    if bad.any():
        first = lam.reshape(-1)[np.flatnonzero(bad.reshape(-1))[0]]
        raise ValueError(f"{who}: wavelength_m must be finite and > 0 (metres), got {float(first)!r}")
    return lam


class Material:
    """A permittivity that depends on the vacuum wavelength.

    The models below derive from this class; one of your own needs a
    ``name``, a ``range`` (``None`` or ``(lambda_min, lambda_max)`` in
    metres) and a method ``_eps(lam)`` that takes a float64 array of
    wavelengths in metres, all inside the range, and returns the complex
    permittivity of the same shape.
    """

    name: str
    range: Range
    # how the error for a wavelength outside the range calls it
    _range_words = "the range where the model holds"

    def eps(self, wavelength_m):
        """Relative permittivity at the given vacuum wavelengths.

        Parameters
        ----------
        wavelength_m : float or array_like of float
            Vacuum wavelength in metres, finite and > 0; any shape.

        Returns
        -------
        numpy.complex128 or numpy.ndarray of complex128
            ``eps`` (``Im eps <= 0``: losses, with the time factor
            ``exp(+i omega t)``): a NumPy complex scalar for a scalar input,
            an array of the input's shape otherwise.

        Raises
        ------
        TypeError
            If ``wavelength_m`` is not real numbers.
        ValueError
            If a wavelength is not finite and > 0, or lies outside
            ``range`` (the message names the material, the wavelength and
            the range in nm).
        """
        lam = _wavelengths(wavelength_m, self.name)
        if self.range is not None and lam.size:
            lo, hi = self.range
            mn, mx = float(lam.min()), float(lam.max())
            if mn < lo * (1.0 - _RANGE_SLACK) or mx > hi * (1.0 + _RANGE_SLACK):
                worst = mn if mn < lo * (1.0 - _RANGE_SLACK) else mx
                raise ValueError(f"{self.name}: wavelength {_nm(worst)} is outside {self._range_words} "
                                 f"({_nm(lo)} to {_nm(hi)})")
            if mn < lo or mx > hi:
                lam = np.clip(lam, lo, hi)
        out = np.asarray(self._eps(lam), dtype=np.complex128)
        if not np.isfinite(out).all():
            bad = np.flatnonzero(~np.isfinite(out).reshape(-1))[0]
            raise ValueError(f"{self.name}: the permittivity at {_nm(lam.reshape(-1)[bad])} is not finite "
                             "(a parameter or the wavelength is beyond double precision)")
        return out[()] if out.ndim == 0 else out

    def _eps(self, lam: np.ndarray) -> np.ndarray:  # pragma: no cover - every model has its own
        raise NotImplementedError


# ---------------------------------------------------------------------------
# Analytic models


@dataclasses.dataclass(frozen=True)
class Constant(Material):
    """A permittivity that does not depend on the wavelength.

    Parameters
    ----------
    eps : complex
        The permittivity: finite, nonzero, ``Im eps <= 0``; kept as
        ``value``.
    range : tuple of float or None, optional
        ``(lambda_min, lambda_max)`` in metres where it is meant to hold;
        ``None`` (default): everywhere.
    name : str, optional
        A short name; by default ``"eps = ..."``.

    Examples
    --------
    >>> Constant(2.25).eps([400e-9, 500e-9])
    array([2.25+0.j, 2.25+0.j])
    >>> complex(Constant(-10 - 1j).eps(633e-9))
    (-10-1j)
    """

    value: complex
    range: Range = None
    name: Optional[str] = None

    def __init__(self, eps, *, range=None, name=None):
        if isinstance(eps, (bool, np.bool_)) or not isinstance(eps, numbers.Number):
            raise TypeError(f"eps must be a complex number, got {eps!r}")
        e = complex(eps)
        if not (math.isfinite(e.real) and math.isfinite(e.imag)):
            raise ValueError(f"eps must be finite, got {eps!r}")
        if e == 0:
            raise ValueError("eps must be nonzero")
        if e.imag > 0.0:
            raise ValueError(f"eps = {eps!r} has Im eps > 0: {_GAIN}")
        object.__setattr__(self, "value", e)
        object.__setattr__(self, "name", _checked_name(name, f"eps = {e:g}"))
        object.__setattr__(self, "range", _checked_range(range, self.name))

    def _eps(self, lam):
        return np.full(lam.shape, self.value, dtype=np.complex128)


@dataclasses.dataclass(frozen=True)
class DrudeLorentz(Material):
    r"""Free electrons and Lorentz oscillators.

    With :math:`E = \hbar\omega = hc/\lambda` (``HC_EV_M / wavelength_m``,
    in eV) and every energy in eV,

    .. math::

        \varepsilon = \varepsilon_\infty
          - \frac{E_p^2}{E^2 - i\gamma E}
          + \sum_j \frac{f_j E_j^2}{E_j^2 - E^2 + i g_j E},

    with the time factor ``exp(+i omega t)``: every term has
    ``Im <= 0`` (losses) for ``gamma, g_j, f_j >= 0``.  The Drude term is
    the response of the free electrons (plasma energy :math:`E_p`, damping
    :math:`\gamma = \hbar/\tau`); each Lorentz term a band of interband
    transitions centred at :math:`E_j`, of width :math:`g_j`, that adds
    :math:`f_j` to the permittivity far below :math:`E_j`.

    Parameters
    ----------
    eps_inf : float
        The limit at high energy: the polarisation of all that is not
        modelled (core electrons, transitions above the oscillators);
        finite and > 0.
    plasma_ev : float
        Plasma energy :math:`E_p = \hbar\omega_p` of the free electrons, eV,
        >= 0 (0: no free electrons).
    damping_ev : float
        Damping :math:`\gamma` of the free electrons, eV, >= 0.
    oscillators : sequence of (float, float, float), optional
        ``(strength, center_ev, width_ev)`` of each oscillator:
        ``strength >= 0``, ``center_ev > 0``, ``width_ev >= 0``.
    range : tuple of float or None, optional
        ``(lambda_min, lambda_max)`` in metres where the model is meant to
        hold; ``None`` (default): no limit.
    name : str, optional
        A short name, by default ``"Drude-Lorentz"``.

    Examples
    --------
    >>> m = DrudeLorentz(1.0, 0.0, 0.0, [(2.0, 5.0, 0.0)])   # one lossless oscillator
    >>> round(float(m.eps(10.0).real), 9)                      # far below it: 1 + f
    3.0
    """

    eps_inf: float
    plasma_ev: float
    damping_ev: float
    oscillators: Tuple[Tuple[float, float, float], ...] = ()
    range: Range = dataclasses.field(default=None, kw_only=True)
    name: Optional[str] = dataclasses.field(default=None, kw_only=True)

    _default_name = "Drude-Lorentz"

    def __post_init__(self):
        object.__setattr__(self, "name", _checked_name(self.name, self._default_name))
        who = self.name
        object.__setattr__(self, "eps_inf", _real(self.eps_inf, f"{who}: eps_inf", positive=True))
        object.__setattr__(self, "plasma_ev", _real(self.plasma_ev, f"{who}: plasma_ev", nonnegative=True))
        object.__setattr__(self, "damping_ev", _real(self.damping_ev, f"{who}: damping_ev", nonnegative=True))
        object.__setattr__(self, "oscillators", self._checked_oscillators(self.oscillators))
        object.__setattr__(self, "range", _checked_range(self.range, who))

    def _checked_oscillators(self, value):
        who = self.name
        if isinstance(value, (str, bytes)) or not hasattr(value, "__iter__"):
            raise TypeError(f"{who}: oscillators must be a sequence of (strength, center_ev, width_ev), "
                            f"got {value!r}")
        out = []
        for j, osc in enumerate(value):
            if isinstance(osc, (str, bytes)) or not hasattr(osc, "__len__") or len(osc) != 3:
                raise TypeError(f"{who}: oscillators[{j}] must be (strength, center_ev, width_ev), got {osc!r}")
            out.append((_real(osc[0], f"{who}: oscillators[{j}] strength", nonnegative=True),
                        _real(osc[1], f"{who}: oscillators[{j}] center_ev", positive=True),
                        _real(osc[2], f"{who}: oscillators[{j}] width_ev", nonnegative=True)))
        return tuple(out)

    def _eps(self, lam):
        # Overflow only for absurd parameters or wavelengths; Material.eps
        # turns the non-finite result into an error that names the wavelength.
        with np.errstate(over="ignore", under="ignore", divide="ignore", invalid="ignore"):
            e = HC_EV_M / lam
            out = self.eps_inf - (self.plasma_ev * self.plasma_ev) / (e * (e - 1j * self.damping_ev))
            for f, e0, g in self.oscillators:
                out = out + (f * e0 * e0) / (e0 * e0 - e * e + 1j * g * e)
        return out


@dataclasses.dataclass(frozen=True)
class Drude(DrudeLorentz):
    r"""Free electrons on a constant background.

    With :math:`E = \hbar\omega = hc/\lambda` in eV,

    .. math::

        \varepsilon = \varepsilon_\infty - \frac{E_p^2}{E^2 - i\gamma E},

    whose imaginary part :math:`-E_p^2\gamma / (E (E^2 + \gamma^2))` is
    ``<= 0`` (losses, time factor ``exp(+i omega t)``).  The real part
    crosses zero near the screened plasma energy
    :math:`E_p/\sqrt{\varepsilon_\infty}` when the damping is small.

    Parameters
    ----------
    eps_inf : float
        The limit at high energy (polarisation of the bound electrons),
        finite and > 0.
    plasma_ev : float
        Plasma energy :math:`\hbar\omega_p` in eV, >= 0
        (:func:`free_electron_plasma_ev`).
    damping_ev : float
        Damping :math:`\gamma = \hbar/\tau` in eV, >= 0
        (:func:`drude_damping_ev`).
    range : tuple of float or None, optional
        ``(lambda_min, lambda_max)`` in metres; ``None`` (default): no limit.
    name : str, optional
        A short name, by default ``"Drude"``.

    Examples
    --------
    >>> m = Drude(1.0, 9.0, 0.1)
    >>> e = m.eps(1e-6)
    >>> bool(e.real < 0 and e.imag < 0)
    True
    """

    oscillators: Tuple[Tuple[float, float, float], ...] = dataclasses.field(default=(), init=False, repr=False)

    _default_name = "Drude"

    def __init__(self, eps_inf, plasma_ev, damping_ev, *, range=None, name=None):
        object.__setattr__(self, "eps_inf", eps_inf)
        object.__setattr__(self, "plasma_ev", plasma_ev)
        object.__setattr__(self, "damping_ev", damping_ev)
        object.__setattr__(self, "oscillators", ())
        object.__setattr__(self, "range", range)
        object.__setattr__(self, "name", name)
        self.__post_init__()


def free_electron_plasma_ev(density_m3: float, mass_ratio: float = 1.0) -> float:
    r"""Plasma energy of a free-electron gas, eV.

    :math:`\hbar\omega_p = \hbar\sqrt{n e^2 / (\varepsilon_0 m^* )}` with
    :math:`m^* =` ``mass_ratio`` times the electron mass.

    Parameters
    ----------
    density_m3 : float
        Density of the free electrons, per cubic metre, > 0.
    mass_ratio : float, optional
        Effective (optical) mass over the electron mass, > 0; 1 by default.

    Returns
    -------
    float
        The plasma energy in eV.

    Examples
    --------
    >>> round(free_electron_plasma_ev(5.86e28), 2)      # one electron per atom of silver
    8.99
    """
    n = _real(density_m3, "density_m3", positive=True)
    m = _real(mass_ratio, "mass_ratio", positive=True)
    return _sc.hbar * math.sqrt(n * _sc.e ** 2 / (_sc.epsilon_0 * m * _sc.m_e)) / _sc.e


def drude_damping_ev(plasma_ev: float, resistivity_ohm_m: float) -> float:
    r"""Drude damping that gives a DC resistivity, eV.

    The Drude conductivity at zero frequency is
    :math:`\sigma = \varepsilon_0\omega_p^2\tau`, so
    :math:`\hbar\gamma = \hbar/\tau = \hbar\varepsilon_0\omega_p^2\rho`.

    Parameters
    ----------
    plasma_ev : float
        Plasma energy of the free electrons, eV, > 0.
    resistivity_ohm_m : float
        DC resistivity, ohm metre, > 0.

    Returns
    -------
    float
        The damping :math:`\hbar\gamma` in eV.

    Examples
    --------
    >>> round(drude_damping_ev(9.0, 1.6e-8), 4)
    0.0174
    """
    ep = _real(plasma_ev, "plasma_ev", positive=True)
    rho = _real(resistivity_ohm_m, "resistivity_ohm_m", positive=True)
    wp = ep * _sc.e / _sc.hbar
    return _sc.hbar * _sc.epsilon_0 * wp * wp * rho / _sc.e


# ---------------------------------------------------------------------------
# Tabulated data


_WAVELENGTH_NAMES = ("wavelength", "lambda", "wl", "\u03bb")
_HEADER_UNIT = re.compile(r"^(wavelength|lambda|wl|\u03bb)\s*(?:[(\[]\s*([^)\]\s]+)\s*[)\]]|[_/ ]\s*(\S+))?$")
_UNIT_NAMES = {"m": "m", "mm": "mm", "um": "um", "\u00b5m": "um", "\u03bcm": "um", "nm": "nm", "a": "A",
               "\u00e5": "A"}
_KIND_NAMES = {
    "nk": ({"n", "nre", "real_n"}, {"k", "kappa", "\u03ba", "nim"}),
    "eps": ({"epsre", "epsreal", "eps1", "e1", "epsilonre", "epsilonreal", "epsilon1", "reeps", "reepsilon", "re",
             "real", "\u03b51", "\u03b5re"},
            {"epsim", "epsimag", "eps2", "e2", "epsilonim", "epsilonimag", "epsilon2", "imeps", "imepsilon", "im",
             "imag", "\u03b52", "\u03b5im"}),
}


def _header_kind(cells: list, where: str):
    """(kind or None, unit or None) named by a header line."""
    first = cells[0].strip().lower()
    m = _HEADER_UNIT.match(first)
    if m is None:
        raise ValueError(f"{where}: the first column must be the wavelength (a header name starting with "
                         f"one of {', '.join(_WAVELENGTH_NAMES)}), got {cells[0]!r}")
    unit_text = m.group(2) or m.group(3)
    unit = None
    if unit_text is not None:
        unit = _UNIT_NAMES.get(unit_text)
        if unit is None:
            raise ValueError(f"{where}: unknown wavelength unit {unit_text!r} in the header "
                             f"(known: {', '.join(sorted(_UNIT_NAMES))})")
    names = [re.sub(r"[^\w\u03b5\u03ba]", "", c.lower()).replace("_", "") for c in cells[1:]]
    for kind, (first_names, second_names) in _KIND_NAMES.items():
        if names[0] in {x.replace("_", "") for x in first_names} and names[1] in second_names:
            return kind, unit
    return None, unit


class Table(Material):
    """Tabulated permittivity, interpolated between its wavelengths.

    Between the nodes the real and the imaginary part of ``eps`` are
    interpolated separately, as functions of the wavelength, by monotone
    piecewise-cubic Hermite interpolation (``interpolation="pchip"``, the
    default: :class:`scipy.interpolate.PchipInterpolator`) or linearly
    (``"linear"``).  Both are exact at the nodes and neither overshoots:
    between two nodes each part stays between its values there, so that
    ``Im eps <= 0`` holds everywhere (a rounding residue above 0 is
    clipped).  The range is the table's span; a wavelength outside it
    raises :class:`ValueError`.

    Parameters
    ----------
    wavelength_m : array_like of float
        Vacuum wavelengths in metres, finite, > 0, distinct (any order: they
        are sorted); at least 2.
    eps : array_like of complex
        Permittivity at each wavelength, finite, ``Im eps <= 0``.
    interpolation : {"pchip", "linear"}, optional
        Interpolation between the nodes.
    name : str, optional
        A short name, by default ``"table"``.

    Examples
    --------
    >>> t = Table([400e-9, 500e-9, 600e-9], [-2 - 4j, -3 - 3j, -8 - 1j], name="film")
    >>> complex(t.eps(500e-9))
    (-3-3j)
    >>> t.range
    (4e-07, 6e-07)
    """

    _range_words = "the table's range"

    def __init__(self, wavelength_m, eps, *, interpolation: str = "pchip", name: Optional[str] = None):
        self._init(wavelength_m, eps, None, _checked_name(name, "table"), interpolation)

    def _init(self, wavelength_m, eps, lines, name, interpolation, source=None):
        if interpolation not in ("pchip", "linear"):
            raise ValueError(f"interpolation must be 'pchip' or 'linear', got {interpolation!r}")
        source = source or name

        def where(i: int) -> str:
            return f"{source}, line {lines[i]}" if lines is not None else f"{source}: row {i}"

        try:
            lam = np.asarray(wavelength_m, dtype=np.float64)
            e = np.asarray(eps, dtype=np.complex128)
        except (TypeError, ValueError) as exc:
            raise TypeError(f"{source}: wavelength_m must be real numbers and eps complex numbers: {exc}") from None
        if lam.ndim != 1 or e.shape != lam.shape:
            raise ValueError(f"{source}: wavelength_m and eps must be 1-D of the same length, got shapes "
                             f"{lam.shape} and {e.shape}")
        if lam.size < 2:
            raise ValueError(f"{source}: a table needs at least 2 rows, got {lam.size}")
        for bad, what in ((~np.isfinite(lam), "the wavelength is not a finite number"),
                          (~(lam > 0.0), "the wavelength must be > 0"),
                          (~np.isfinite(e), "eps is not finite"),
                          (e.imag > 0.0, f"Im eps > 0 is {_GAIN_HINT}")):
            if bad.any():
                i = int(np.flatnonzero(bad)[0])
                at = _nm(lam[i]) if np.isfinite(lam[i]) else f"{float(lam[i])!r} m"
                raise ValueError(f"{where(i)}: {what} (wavelength {at}, eps {complex(e[i])!r})")
        order = np.argsort(lam, kind="stable")
        lam, e = lam[order], e[order]
        same = np.flatnonzero(np.diff(lam) <= 0.0)
        if same.size:
            i, j = order[same[0]], order[same[0] + 1]
            raise ValueError(f"{where(j)}: wavelength {_nm(lam[same[0]])} appears twice (also at {where(i)}); "
                             "a table needs distinct wavelengths")
        self.name = name
        self.interpolation = interpolation
        self.range = (float(lam[0]), float(lam[-1]))
        self._lam = lam
        self._eps_nodes = e
        self._pchip = None
        if interpolation == "pchip":
            from scipy.interpolate import PchipInterpolator

            self._pchip = (PchipInterpolator(lam, e.real, extrapolate=False),
                           PchipInterpolator(lam, e.imag, extrapolate=False))

    @property
    def wavelength_m(self) -> np.ndarray:
        """The table's wavelengths in metres, increasing (a copy)."""
        return self._lam.copy()

    @property
    def eps_nodes(self) -> np.ndarray:
        """The table's permittivities, in the order of :attr:`wavelength_m` (a copy)."""
        return self._eps_nodes.copy()

    def __repr__(self) -> str:
        return (f"Table(name={self.name!r}, rows={self._lam.size}, range=({_nm(self.range[0])}, "
                f"{_nm(self.range[1])}), interpolation={self.interpolation!r})")

    @classmethod
    def from_nk(cls, wavelength_m, n, k, *, interpolation: str = "pchip", name: Optional[str] = None) -> "Table":
        """A table from the complex refractive index ``n - i k``.

        Parameters
        ----------
        wavelength_m : array_like of float
            Vacuum wavelengths in metres.
        n, k : array_like of float
            Refractive index and extinction coefficient, ``n >= 0`` and
            ``k >= 0`` (a negative ``k`` is gain); ``eps = (n - i k)^2``.
        interpolation : {"pchip", "linear"}, optional
            As for :class:`Table`.
        name : str, optional
            A short name, by default ``"table"``.

        Returns
        -------
        Table
        """
        name = _checked_name(name, "table")
        nn = np.asarray(n, dtype=np.float64)
        kk = np.asarray(k, dtype=np.float64)
        if nn.shape != kk.shape:
            raise ValueError(f"{name}: n and k must have the same shape, got {nn.shape} and {kk.shape}")
        for arr, label in ((nn, "n"), (kk, "k")):
            bad = ~(arr >= 0.0)
            if bad.any():
                i = int(np.flatnonzero(bad.reshape(-1))[0])
                raise ValueError(f"{name}: row {i}: {label} must be finite and >= 0, got {float(arr.reshape(-1)[i])!r}")
        return cls(wavelength_m, (nn - 1j * kk) ** 2, interpolation=interpolation, name=name)

    @classmethod
    def from_csv(cls, path, wavelength_unit: Optional[str] = None, kind: Optional[str] = None, *,
                 interpolation: str = "pchip", name: Optional[str] = None) -> "Table":
        """Read a table from a text file.

        The file has three numeric columns: the vacuum wavelength and either
        ``n, k`` (``kind="nk"``: ``eps = (n - i k)^2``, ``n, k >= 0``) or
        ``Re eps, Im eps`` (``kind="eps"``, ``Im eps <= 0``).  Cells are
        separated by commas or by white space; ``#`` starts a comment, and
        blank lines are skipped.  The first line that is not a comment may
        be a header of names such as ``wavelength,n,k`` or
        ``wavelength (um),eps_re,eps_im``: the first name must be the
        wavelength (``wavelength``, ``lambda``, ``wl``, optionally with its
        unit: ``wavelength (nm)``, ``wavelength_um``), and the other two
        tell the kind when ``kind`` is not given (``n, k`` or ``kappa``;
        ``eps_re, eps_im``, ``eps1, eps2``, ``e1, e2``, ``re, im``).  Rows may
        come in any order (they are sorted), but no wavelength twice.
        Reading is linear in the size of the file.

        Parameters
        ----------
        path : str or os.PathLike
            The file.
        wavelength_unit : str, optional
            Unit of the first column, a key of :data:`WAVELENGTH_UNITS`; by
            default the header's unit if it names one, else ``"nm"``.  A
            header whose unit differs from a given ``wavelength_unit`` is an
            error.
        kind : {"nk", "eps"}, optional
            What the second and third columns hold; by default the header
            tells.
        interpolation : {"pchip", "linear"}, optional
            As for :class:`Table`.
        name : str, optional
            A short name, by default the file's name.

        Returns
        -------
        Table

        Raises
        ------
        ValueError
            For a malformed file: fewer than 2 rows, a row without three
            cells, a non-numeric cell, NaN or infinity, a wavelength <= 0 or
            twice, ``k < 0``, ``n < 0`` or ``Im eps > 0`` (gain), a kind the
            header does not tell, or a header that contradicts ``kind`` or
            ``wavelength_unit``.  The message names the file and the line.
        OSError
            If the file cannot be read.
        """
        try:
            path = os.fspath(path)
        except TypeError:
            raise TypeError(f"path must be a str or os.PathLike, got {path!r}") from None
        if isinstance(path, bytes):
            path = os.fsdecode(path)
        if wavelength_unit is not None:
            _unit_scale(wavelength_unit, "wavelength_unit")
        if kind not in (None, "nk", "eps"):
            raise ValueError(f"kind must be 'nk', 'eps' or None, got {kind!r}")
        name = _checked_name(name, os.path.basename(path) or path)
        lam, c1, c2, lines = [], [], [], []
        header_kind = header_unit = None
        header_line = None
        try:
            with open(path, encoding="utf-8-sig", newline=None) as fh:
                for lineno, raw in enumerate(fh, 1):
                    text = raw.split("#", 1)[0].strip()
                    if not text:
                        continue
                    cells = [c.strip() for c in text.split(",")] if "," in text else text.split()
                    where = f"{path}, line {lineno}"
                    values = []
                    for cell in cells:
                        try:
                            values.append(float(cell))
                        except ValueError:
                            values.append(None)
                    if not lam and header_line is None and all(v is None for v in values):
                        if len(cells) != 3:
                            raise ValueError(f"{where}: the header must name three columns, got {len(cells)}: "
                                             f"{text!r}")
                        header_kind, header_unit = _header_kind(cells, where)
                        header_line = lineno
                        continue
                    if len(cells) != 3:
                        raise ValueError(f"{where}: expected three cells (wavelength and two values), "
                                         f"got {len(cells)}: {text!r}")
                    for cell, v in zip(cells, values):
                        if v is None:
                            raise ValueError(f"{where}: non-numeric cell {cell!r}")
                        if not math.isfinite(v):
                            raise ValueError(f"{where}: {cell!r} is not a finite number")
                    lam.append(values[0])
                    c1.append(values[1])
                    c2.append(values[2])
                    lines.append(lineno)
        except UnicodeDecodeError as exc:
            raise ValueError(f"{path}: not a text file in UTF-8 ({exc.reason} at byte {exc.start})") from None
        if len(lam) < 2:
            raise ValueError(f"{path}: a table needs at least 2 rows of data, found {len(lam)}")
        if header_line is not None and kind is None:
            kind = header_kind
            if kind is None:
                raise ValueError(f"{path}, line {header_line}: cannot tell from the header whether the columns "
                                 "are n, k or eps_re, eps_im: name them so, or pass kind='nk' or kind='eps'")
        elif header_kind is not None and kind != header_kind:
            raise ValueError(f"{path}, line {header_line}: the header names {header_kind!r} columns but "
                             f"kind={kind!r}")
        if kind is None:
            raise ValueError(f"{path}: no header line tells whether the columns are n, k or eps_re, eps_im: "
                             "pass kind='nk' or kind='eps', or add a header such as 'wavelength,n,k'")
        if wavelength_unit is None:
            wavelength_unit = header_unit or "nm"
        elif header_unit is not None and header_unit != wavelength_unit and \
                WAVELENGTH_UNITS[header_unit] != WAVELENGTH_UNITS[wavelength_unit]:
            raise ValueError(f"{path}, line {header_line}: the header gives the wavelength in {header_unit} but "
                             f"wavelength_unit={wavelength_unit!r}")
        a1 = np.asarray(c1)
        a2 = np.asarray(c2)
        if kind == "nk":
            for arr, label in ((a1, "n"), (a2, "k")):
                bad = np.flatnonzero(arr < 0.0)
                if bad.size:
                    i = int(bad[0])
                    hint = " (gain: losses have k >= 0 in n - i k)" if label == "k" else \
                        " (with mu = 1 the index is >= 0)"
                    raise ValueError(f"{path}, line {lines[i]}: {label} = {float(arr[i])!r} < 0{hint}")
            eps = (a1 - 1j * a2) ** 2
        else:
            eps = a1 + 1j * a2
        table = cls.__new__(cls)
        table._init(np.asarray(lam) * WAVELENGTH_UNITS[wavelength_unit], eps, lines, name, interpolation,
                    source=path)
        return table

    def _eps(self, lam):
        # lam lies inside the table's span (Material.eps clips the rounding slack)
        if self._pchip is not None:
            re_part, im_part = self._pchip[0](lam), self._pchip[1](lam)
        else:
            re_part = np.interp(lam, self._lam, self._eps_nodes.real)
            im_part = np.interp(lam, self._lam, self._eps_nodes.imag)
        return re_part + 1j * np.minimum(im_part, 0.0)


# ---------------------------------------------------------------------------
# Any function of the wavelength


@dataclasses.dataclass(frozen=True)
class FromFunction(Material):
    """A permittivity given by a function of the wavelength.

    Parameters
    ----------
    fn : callable
        ``fn(wavelength)`` with the vacuum wavelength in ``wavelength_unit``
        returns ``eps``.  By default (``vectorized=True``) it is called once
        with a NumPy array of wavelengths (of the shape asked for; 0-d for a
        scalar) and must return an array of that shape or a scalar, so write
        it with NumPy functions; with ``vectorized=False`` it is called with
        one float at a time.  Its values are checked: finite and
        ``Im eps <= 0``.
    wavelength_unit : str, optional
        A key of :data:`WAVELENGTH_UNITS`; ``"nm"`` by default.
    range : tuple of float or None, optional
        ``(lambda_min, lambda_max)`` **in metres** where ``fn`` is meant to
        hold; ``None`` (default): no limit.
    name : str, optional
        A short name, by default from the function's name.
    vectorized : bool, optional
        Whether ``fn`` takes arrays (default True).

    Examples
    --------
    >>> m = FromFunction(lambda nm: 2.25 - 0.01j * nm / 500, name="lossy glass")
    >>> m.eps([500e-9, 1000e-9])
    array([2.25-0.01j, 2.25-0.02j])
    """

    fn: Callable[[Any], Any]
    wavelength_unit: str = "nm"
    range: Range = dataclasses.field(default=None, kw_only=True)
    name: Optional[str] = dataclasses.field(default=None, kw_only=True)
    vectorized: bool = dataclasses.field(default=True, kw_only=True)

    def __post_init__(self):
        if not callable(self.fn):
            raise TypeError(f"fn must be callable, got {self.fn!r}")
        _unit_scale(self.wavelength_unit, "wavelength_unit")
        if not isinstance(self.vectorized, (bool, np.bool_)):
            raise TypeError(f"vectorized must be True or False, got {self.vectorized!r}")
        default = f"function {getattr(self.fn, '__name__', type(self.fn).__name__)}"
        object.__setattr__(self, "name", _checked_name(self.name, default))
        object.__setattr__(self, "range", _checked_range(self.range, self.name))

    def _eps(self, lam):
        x = lam / WAVELENGTH_UNITS[self.wavelength_unit]
        if self.vectorized:
            res = self.fn(x)
        else:
            res = [self.fn(float(v)) for v in x.reshape(-1)]
        try:
            arr = np.asarray(res)
            if arr.dtype.kind not in "iufc":
                raise TypeError(f"dtype {arr.dtype}")
            arr = arr.astype(np.complex128, copy=False)
        except (TypeError, ValueError) as exc:
            text = repr(res)
            raise TypeError(f"{self.name}: the function must return complex numbers, got "
                            f"{text if len(text) <= 80 else text[:77] + '...'} ({exc})") from None
        if not self.vectorized:
            if arr.shape != (x.size,):
                raise ValueError(f"{self.name}: with vectorized=False the function must return one number per "
                                 f"wavelength, got shape {arr.shape[1:]}")
            arr = arr.reshape(x.shape)
        elif arr.shape != x.shape:
            try:
                arr = np.broadcast_to(arr, x.shape)
            except ValueError:
                raise ValueError(f"{self.name}: the function returned shape {arr.shape} for wavelengths of "
                                 f"shape {x.shape} (give vectorized=False for a function of one float)") from None
        for bad, what in ((~np.isfinite(arr), "is not finite"), (arr.imag > 0.0, f"has Im eps > 0: {_GAIN}")):
            if bad.any():
                i = int(np.flatnonzero(bad.reshape(-1))[0])
                raise ValueError(f"{self.name}: eps = {complex(arr.reshape(-1)[i])!r} at {_nm(lam.reshape(-1)[i])} "
                                 f"{what}")
        return arr


# ---------------------------------------------------------------------------
# Shipped metals
#
# Parameters written down from the physics of each metal, not fitted to
# measured optical constants (docs/materials.rst says the same at length):
#
# - plasma energy of the free electrons from their density (atoms per volume
#   from the mass density and molar mass, times the valence), with the
#   electron mass unless the band structure says otherwise;
# - their damping from the DC resistivity at room temperature (the bulk
#   value: films and small particles damp more);
# - a Lorentz oscillator at each interband absorption edge, placed a little
#   above the edge with a width that lets its low-energy flank rise there;
# - eps_inf the polarisation of what lies higher (the rest of the d band, the
#   cores), set so that the real part's well-known landmark (silver's
#   plasma edge, gold's and copper's d-band screening) falls where it is
#   observed.


def _atoms_m3(density_g_cm3: float, molar_mass_g: float) -> float:
    return density_g_cm3 * 1e3 / (molar_mass_g * 1e-3) * _sc.N_A


def _nm_range(lo_nm: float, hi_nm: float) -> Tuple[float, float]:
    return (lo_nm / 1e9, hi_nm / 1e9)


def _metal(name, *, density_m3, mass_ratio, resistivity, eps_inf, oscillators, range_nm, intraband_share=1.0):
    ep = free_electron_plasma_ev(density_m3 * intraband_share, mass_ratio)
    return DrudeLorentz(eps_inf, ep, drude_damping_ev(ep, resistivity), tuple(oscillators),
                        range=_nm_range(*range_nm), name=name)


#: Silver, 300 nm to 2 um: one free electron per atom (5.86e28 per m^3, mass
#: ratio 1: plasma energy 8.99 eV), damping from 1.59e-8 ohm m (0.017 eV),
#: the 4d-to-Fermi-level edge at 3.9 eV as an oscillator at 4.6 eV, 0.8 eV
#: wide, and eps_inf = 4.3 from the rest of the d band, which puts the zero
#: of Re eps, the plasma edge where silver turns transparent, at 3.8 eV
#: (326 nm).  A representative model.
SILVER = _metal("silver", density_m3=_atoms_m3(10.49, 107.8682), mass_ratio=1.0, resistivity=1.59e-8,
                eps_inf=4.3, oscillators=[(0.5, 4.6, 0.8)], range_nm=(300, 2000))

#: Gold, 400 nm to 2 um: one free electron per atom (5.90e28 per m^3, mass
#: ratio 1: 9.02 eV), damping from 2.21e-8 ohm m (0.024 eV), the d-band edge
#: near 2.4 eV (transitions near the L point) as an oscillator at 2.9 eV and
#: the stronger d-band absorption from about 3.5 eV as one at 4.0 eV.  The
#: d-band background far below the edge, eps_inf + sum f = 9.1, is about
#: twice silver's because gold's d band lies nearer the Fermi level (a
#: background from transitions at energy E grows like 1/E^2); its value puts
#: Re eps = -2 (1.33^2), the resonance of a small sphere in water, near
#: 520 nm, where gold colloids absorb.  A representative model.
GOLD = _metal("gold", density_m3=_atoms_m3(19.30, 196.96657), mass_ratio=1.0, resistivity=2.21e-8,
              eps_inf=6.5, oscillators=[(1.1, 2.9, 0.8), (1.5, 4.0, 1.5)], range_nm=(400, 2000))

#: Copper, 400 nm to 2 um: one free electron per atom (8.49e28 per m^3) with
#: a band mass of 1.25 electron masses (9.68 eV), damping from 1.68e-8 ohm m
#: (0.021 eV), the d-band edge at 2.1 eV (copper's colour) as an oscillator
#: at 2.6 eV and the d-band absorption above as a broad one at 3.9 eV.  A
#: representative model.
COPPER = _metal("copper", density_m3=_atoms_m3(8.96, 63.546), mass_ratio=1.25, resistivity=1.68e-8,
                eps_inf=5.5, oscillators=[(1.0, 2.6, 0.7), (2.5, 3.9, 2.0)], range_nm=(400, 2000))

_AL_DENSITY = 3 * _atoms_m3(2.70, 26.98154)  # three valence electrons per atom: 1.81e29 per m^3
_AL_SHARE = 0.3  # share of the valence electrons' oscillator strength taken by the 1.5 eV transitions
_AL_OSC_EV = 1.55

#: Aluminium, 200 nm to 2 um: three free electrons per atom (1.81e29 per m^3,
#: 15.8 eV for all of them), of whose oscillator strength (f-sum rule) a
#: share of 0.3 goes to the parallel-band transitions at 1.5 eV (an
#: oscillator at 1.55 eV, 1 eV wide, the dip of aluminium's reflectance near
#: 800 nm) and the rest stays with the free electrons (13.2 eV); damping from
#: 2.65e-8 ohm m (0.062 eV); eps_inf = 1 (the small cores of Al3+ barely
#: polarise).  A representative model.
ALUMINIUM = _metal("aluminium", density_m3=_AL_DENSITY, mass_ratio=1.0, resistivity=2.65e-8, eps_inf=1.0,
                   oscillators=[(_AL_SHARE * free_electron_plasma_ev(_AL_DENSITY) ** 2 / _AL_OSC_EV ** 2,
                                 _AL_OSC_EV, 1.0)],
                   range_nm=(200, 2000), intraband_share=1.0 - _AL_SHARE)

#: A free-electron metal for teaching: eps_inf = 1, plasma energy 9 eV,
#: damping 0.1 eV, no interband transitions and no range limit; Re eps = -1
#: (the planar surface plasmon) at 9 / sqrt(2) = 6.36 eV (195 nm) and
#: Re eps = -2 (a small sphere's resonance) at 9 / sqrt(3) = 5.20 eV, both
#: nearly so for the small damping.
DRUDE_METAL = Drude(1.0, 9.0, 0.1, name="drude_metal")

#: The shipped materials by name, as :func:`as_material` looks them up
#: (``"aluminum"`` and the chemical symbols are accepted as well).
SHIPPED = {m.name: m for m in (GOLD, SILVER, COPPER, ALUMINIUM, DRUDE_METAL)}

_ALIASES = {"aluminum": "aluminium", "au": "gold", "ag": "silver", "cu": "copper", "al": "aluminium",
            "drude": "drude_metal"}
_TABLE_SUFFIXES = (".csv", ".txt", ".dat", ".tsv")


# ---------------------------------------------------------------------------
# Dispatch


def as_material(value) -> Material:
    """A material from what a user may pass as a permittivity.

    Parameters
    ----------
    value : Material, complex, callable, str or os.PathLike
        - a :class:`Material`: returned as it is;
        - a number: :class:`Constant`;
        - a callable: :class:`FromFunction` of the wavelength **in nm**,
          called with NumPy arrays;
        - a str: the name of a shipped material (a key of :data:`SHIPPED`,
          any case, also ``"aluminum"`` and ``"Au"``, ``"Ag"``, ``"Cu"``,
          ``"Al"``), or else the path of an existing ``.csv``, ``.txt``,
          ``.dat`` or ``.tsv`` file, read by :meth:`Table.from_csv` (whose
          header must then tell the kind of its columns);
        - an os.PathLike: a table file as above.

    Returns
    -------
    Material

    Raises
    ------
    TypeError
        For anything else (the message names the value).
    ValueError
        For a string that names no shipped material and no existing table
        file, and for a number that :class:`Constant` refuses.

    Examples
    --------
    >>> as_material("Au") is GOLD
    True
    >>> as_material(-10 - 1j)
    Constant(value=(-10-1j), range=None, name='eps = -10-1j')
    """
    if isinstance(value, Material):
        return value
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"a permittivity cannot be a bool, got {value!r}")
    if isinstance(value, numbers.Number):
        return Constant(value)
    if isinstance(value, str):
        key = value.strip().lower()
        key = _ALIASES.get(key, key)
        if key in SHIPPED:
            return SHIPPED[key]
        if value.lower().endswith(_TABLE_SUFFIXES) and os.path.isfile(value):
            return Table.from_csv(value)
        raise ValueError(f"{value!r} is neither a shipped material ({', '.join(SHIPPED)}) nor an existing "
                         f"table file ({', '.join(_TABLE_SUFFIXES)})")
    if isinstance(value, os.PathLike):
        path = os.fspath(value)
        if isinstance(path, bytes):
            path = os.fsdecode(path)
        if not os.path.isfile(path):
            raise ValueError(f"no table file at {path!r}")
        return Table.from_csv(path)
    if callable(value):
        return FromFunction(value)
    text = repr(value)
    raise TypeError(f"cannot make a material of {text if len(text) <= 80 else text[:77] + '...'} "
                    f"(type {type(value).__name__}): give a number, a callable of the wavelength in nm, "
                    "a Material, a shipped material's name or a table file")


def permittivity(value, wavelength_m):
    """Relative permittivity of ``value`` at vacuum wavelengths in metres.

    ``as_material(value).eps(wavelength_m)``: see :func:`as_material` for what
    ``value`` may be and :meth:`Material.eps` for the result.

    Parameters
    ----------
    value : Material, complex, callable, str or os.PathLike
        The material.
    wavelength_m : float or array_like of float
        Vacuum wavelengths in metres.

    Returns
    -------
    numpy.complex128 or numpy.ndarray of complex128
        A scalar for a scalar wavelength, else an array of its shape.

    Examples
    --------
    >>> bool(permittivity("drude_metal", 1e-6).real < -40)
    True
    """
    return as_material(value).eps(wavelength_m)
