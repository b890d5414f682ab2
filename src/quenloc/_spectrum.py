"""Structures over wavelengths: the permittivities of the media and layers
at each vacuum wavenumber, wherever a caller passes materials
(quenloc.materials) or an array of wavenumbers, and the stacking of the
results of one wavelength at a time along a leading axis.

A wavenumber k0 is in 1/length of the caller's unit; a material is
evaluated at the vacuum wavelength 2 pi / k0 * length_unit in metres.
"""

from __future__ import annotations

import math
import numbers
from typing import NamedTuple

import numpy as np

from . import materials as _materials
from ._stack import layer_pairs


class Medium(NamedTuple):
    """One wavelength's structure with plain numbers: what the functions of a
    single wavelength take."""

    k0: float
    eps_upper: float
    eps_lower: complex
    layers: tuple  #: ((eps, thickness), ...) or ()


class Spectrum(NamedTuple):
    media: tuple  #: a Medium per wavenumber
    spectral: bool  #: k0 was an array: results gain a leading axis


def _is_plain(value) -> bool:
    return isinstance(value, numbers.Number) and not isinstance(value, (bool, np.bool_))


def _wavenumbers(k0) -> tuple[np.ndarray, bool]:
    if _is_plain(k0) or (isinstance(k0, np.ndarray) and k0.ndim == 0):
        return np.array([k0]), False
    if isinstance(k0, (str, bytes)) or not hasattr(k0, "__len__"):
        raise TypeError(f"k0 must be a number or a 1-D array of numbers, got {type(k0).__name__}")
    a = np.asarray(k0)
    if a.ndim != 1 or a.size == 0 or a.dtype == object or not np.issubdtype(a.dtype, np.number):
        raise ValueError(f"k0 must be a number or a non-empty 1-D array of numbers, got shape {a.shape}")
    return a, True


def media(k0, eps_upper, eps_lower, layers=None, length_unit: float = 1.0) -> Spectrum:
    """The structure at each wavenumber of `k0` (a number or a 1-D array).

    Permittivities that are plain numbers pass through unchanged (so that a
    call without materials is the call it always was); anything else goes
    through :func:`quenloc.materials.as_material` and is evaluated at the
    vacuum wavelength 2 pi / k0 * length_unit (metres).  The upper medium
    must be lossless at every wavelength."""
    ks, spectral = _wavenumbers(k0)
    layer_list = layer_pairs(layers)
    needs = [v for v in (eps_upper, eps_lower, *(e for e, _ in layer_list)) if not _is_plain(v)]
    wavelengths = None
    if needs:
        if not (_is_plain(length_unit) and math.isfinite(float(length_unit)) and float(length_unit) > 0):
            raise ValueError(f"length_unit must be a number > 0 (metres per unit of length), got {length_unit!r}")
        kr = ks.astype(np.float64) if np.isrealobj(ks) else None
        if kr is None or not (np.isfinite(kr).all() and (kr > 0).all()):
            raise ValueError("k0 must be finite and > 0 where a material is evaluated")
        wavelengths = 2.0 * math.pi / kr * float(length_unit)

    def at(value, name):
        if _is_plain(value):
            return [value] * ks.size
        try:
            mat = _materials.as_material(value)
        except (TypeError, ValueError) as exc:
            raise type(exc)(f"{name}: {exc}") from None
        try:
            eps = np.asarray(mat.eps(wavelengths), dtype=np.complex128).reshape(-1)
        except ValueError as exc:
            raise ValueError(f"{name}: {exc} (the wavelength is 2 pi / k0 * length_unit, length_unit = "
                             f"{float(length_unit):g} m per unit of k0's length)") from None
        return [complex(e) for e in eps]

    ups = at(eps_upper, "eps_upper")
    if not _is_plain(eps_upper):
        bad = [e for e in ups if e.imag != 0.0 or not e.real > 0.0]
        if bad:
            raise ValueError(f"eps_upper must be real and > 0 (a lossless medium above) at every wavelength, got "
                             f"{bad[0]}")
        ups = [e.real for e in ups]
    lows = at(eps_lower, "eps_lower")
    per_layer = [at(e, f"layers[{i}]") for i, (e, _) in enumerate(layer_list)]
    out = []
    for j in range(ks.size):
        lay = tuple((per_layer[i][j], d) for i, (_, d) in enumerate(layer_list))
        out.append(Medium(ks[j].item(), ups[j], lows[j], lay if layers is not None else None))
    return Spectrum(tuple(out), spectral)


def stacked(results: list):
    """Results of one wavelength each, stacked along a new leading axis: arrays
    by np.stack, named tuples field by field, tuples element by element,
    None as None."""
    first = results[0]
    if first is None:
        return None
    if isinstance(first, tuple) and hasattr(first, "_fields"):
        return type(first)(*(stacked([r[i] for r in results]) for i in range(len(first))))
    if isinstance(first, tuple):
        return tuple(stacked([r[i] for r in results]) for i in range(len(first)))
    if hasattr(first, "dask"):
        import dask.array as da

        return da.stack(results)
    return np.stack([np.asarray(r) for r in results])


def over(spectrum: Spectrum, run):
    """run(medium) for the one wavelength, or its results over the spectrum, stacked."""
    results = [run(m) for m in spectrum.media]
    return stacked(results) if spectrum.spectral else results[0]
