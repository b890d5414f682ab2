"""Command line: ``quenloc info``, ``eval``, ``map``, ``rates`` and ``pattern``.

Lengths are in units of 1/k_p (the upper medium's wavenumber is 1); the lower
medium is given by its relative permittivity ``--eps`` (relative to the upper
medium's ``--eps-upper``) or directly by ``--k-m`` in units of k_p.
``--layer EPS:THICKNESS`` puts a stack of layers between them and
``--wavelength`` works at vacuum wavelengths instead, every length then in
``--unit`` and the permittivities possibly materials (quenloc.materials).
"""

from __future__ import annotations

import argparse
import json
import math
import os
import platform
import re
import sys
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Optional, Sequence

import numpy as np

from . import __version__
from . import _field_kernels, _figures, _maps, _near_interface, _outputs, _request, _spectrum
from . import materials as _materials
from ._api import COMPONENTS, openmp_threads
from ._patterns import back_focal_plane, emission_pattern
from ._green import FIELD_QUANTITIES, green_tensor
from ._rates import decay_rates, quasi_static_rates
from ._media import k_medium
from ._stack import MAX_LAYERS, check_layers
from ._settings import (
    DETOUR_COLUMNS,
    DETOUR_DEFAULT,
    DETOUR_RANGE,
    LAM_MULT_DEFAULT,
    LAM_MULT_FIXED_P,
    LAM_MULT_RANGE,
    P_RANGE,
    RTOL_RANGE,
)

EXIT_FAILED = 1  # the work started but could not finish: an output not written, values not finite, no memory
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130

#: File name stems of ``map``, ``rates`` and ``pattern`` when ``--out`` names a folder.
MAP_STEM = "quenloc_map"
RATES_STEM = "quenloc_rates"
PATTERN_STEM = "quenloc_pattern"

#: Bytes per point that ``eval`` and ``map`` need at their peak: the six complex
#: values (96 bytes) plus working arrays and the drawing (``map`` measured about
#: 250 on a 2e6-point grid; the rest is margin).
BYTES_PER_POINT = 320
#: The same for a dipole's map: up to ten integrals (160 bytes), G and curl G
#: (288), E and H (96), plus working arrays and the drawing.
BYTES_PER_POINT_DIPOLE = 1000
#: What ``map`` draws of a six integrals' component or a field's component:
#: the modulus, its square, the real part (wavefronts), the imaginary part, or
#: the phase.
PARTS = FIELD_QUANTITIES
#: The field components ``map --dipole`` draws: the whole vector (its modulus)
#: or one Cartesian component of E or H.
FIELD_COMPONENTS = ("E", "Ex", "Ey", "Ez", "H", "Hx", "Hy", "Hz")
#: Bytes per height that ``rates`` needs at its peak (measured about 550 on
#: 20 000 heights, the radiated parts' quadrature the most; the rest is margin).
BYTES_PER_HEIGHT = 2000
#: The parts of a decay rate, in the columns of ``rates``.
RATE_PARTS = ("total", "up", "down", "nonradiative", "plasmon")
#: What ``rates --orientation`` takes.
ORIENTATIONS = ("both", "perpendicular", "parallel", "isotropic")
#: What ``--unit`` takes: metres per unit of length.
UNITS = {"nm": 1e-9, "um": 1e-6, "m": 1.0}
#: Most wavelengths of one ``--wavelength``: a spectrum's wavelengths are
#: computed one after the other (beside a stack some 30 ms each).
MAX_WAVELENGTHS = 10_000
#: The units of a dipole's fields (``map --dipole``, ``eval --dipole``) in words.
E_UNIT_WORDS = "k_p^3 |p| / (4 pi eps0 eps_p)"
H_UNIT_WORDS = "c k_p^3 |p| / (4 pi sqrt(eps_p))"


class UsageError(Exception):
    """Bad input from the command line: one line on stderr, exit status 2."""


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> None:  # one line, no usage dump
        raise UsageError(message)


# ----------------------------------------------------------------------------
# Argument helpers


def parse_complex(text: str) -> complex:
    """'2.25', '-10-1j', '-10-1i', '(3.5-0.01j)' -> finite complex."""
    if re.search(r"inf|nan", text, re.IGNORECASE):
        raise argparse.ArgumentTypeError(f"must be a finite complex number, got {text!r}")
    cleaned = text.strip().replace(" ", "").replace("i", "j").strip("()")
    try:
        return complex(cleaned)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a complex number: {text!r} (write e.g. 2.25 or -10-1j)") from None


def finite_float(text: str, within: Optional[str] = None) -> float:
    """A finite float; `within` is the whole value when `text` is one entry of a list."""
    where = f" in {within!r}" if within is not None else ""
    try:
        v = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text.strip()!r}{where}") from None
    if not math.isfinite(v):
        raise argparse.ArgumentTypeError(f"must be a finite number, got {text.strip()!r}{where}")
    return v


def int_at_least(lo: int) -> Callable[[str], int]:
    """An argparse type: a whole number >= lo ('1e6' is accepted as 1000000)."""

    def parse(text: str) -> int:
        try:
            v = int(text)
        except ValueError:
            try:
                f = float(text)
            except ValueError:
                f = math.nan
            if not (math.isfinite(f) and f.is_integer()):
                raise argparse.ArgumentTypeError(f"must be a whole number, got {text!r}") from None
            v = int(f)
        if v < lo:
            raise argparse.ArgumentTypeError(f"must be at least {lo}, got {v}")
        return v

    return parse


def parse_floats(text: str) -> np.ndarray:
    """'0.5', '0,0.5,1' or 'start:stop:count' (inclusive linspace) -> array of finite floats."""
    if text.strip() == "":
        raise argparse.ArgumentTypeError("empty list: give '0.5', '0,0.5,1' or 'start:stop:count'")
    if ":" in text:
        parts = text.split(":")
        if len(parts) != 3:
            raise argparse.ArgumentTypeError(f"{text!r} is not 'start:stop:count'")
        start, stop = finite_float(parts[0], text), finite_float(parts[1], text)
        try:
            count = int_at_least(1)(parts[2].strip())
        except argparse.ArgumentTypeError as exc:
            raise argparse.ArgumentTypeError(f"count in {text!r} {exc}") from None
        shortfall = _outputs.memory_shortfall(count, BYTES_PER_POINT)
        if shortfall is not None:
            raise argparse.ArgumentTypeError(f"{count} points in {text!r} {shortfall}")
        return np.linspace(start, stop, count)
    entries = text.split(",")
    if any(e.strip() == "" for e in entries):
        raise argparse.ArgumentTypeError(f"empty entry in {text!r}")
    return np.array([finite_float(e, text) for e in entries], dtype=float)


class MaterialText(str):
    """A permittivity given as a material, a shipped material's name or a
    table file, as typed: it takes a wavelength (``--wavelength``)."""


def _names_a_material(text: str) -> bool:
    key = text.strip().lower()
    return (key in _materials.SHIPPED or key in _materials._ALIASES
            or key.endswith(_materials._TABLE_SUFFIXES))


def parse_permittivity(text: str):
    """A complex permittivity, or a material's name or table file (a MaterialText)."""
    if _names_a_material(text):
        return MaterialText(text.strip())
    try:
        return parse_complex(text)
    except argparse.ArgumentTypeError as exc:
        if "finite" in str(exc):
            raise
        raise argparse.ArgumentTypeError(f"not a complex number: {text!r} (write e.g. 2.25 or -10-1j; with "
                                         f"--wavelength also a material, {', '.join(_materials.SHIPPED)}, or a "
                                         f"table file)") from None


def parse_real_permittivity(text: str):
    """A real permittivity (the upper medium's), or a material (a MaterialText)."""
    if _names_a_material(text):
        return MaterialText(text.strip())
    return finite_float(text)


def parse_layer(text: str) -> tuple:
    """'EPS:THICKNESS' -> (permittivity, thickness >= 0); split at the last
    colon, so that EPS may be anything parse_permittivity takes."""
    eps_text, colon, thick_text = text.rpartition(":")
    if not colon or not eps_text.strip() or not thick_text.strip():
        raise argparse.ArgumentTypeError(f"expected EPS:THICKNESS, got {text!r}")
    try:
        eps = parse_permittivity(eps_text)
    except argparse.ArgumentTypeError as exc:
        if "finite" in str(exc):
            raise argparse.ArgumentTypeError(f"{exc} in {text!r}") from None
        raise argparse.ArgumentTypeError(f"EPS of {text!r} is not a complex number (e.g. 2.25 or -10-1j) nor, with "
                                         "--wavelength, a material's name or table file") from None
    thickness = finite_float(thick_text, text)
    if thickness < 0:
        raise argparse.ArgumentTypeError(f"the thickness must be >= 0, got {thick_text.strip()} in {text!r}")
    return eps, thickness


def parse_wavelengths(text: str) -> np.ndarray:
    """'633', '500,600,700' or 'START:STOP:STEP' (STOP included where it falls
    on the grid) -> wavelengths > 0."""
    if text.strip() == "":
        raise argparse.ArgumentTypeError("empty: give 633, '500,600,700' or START:STOP:STEP such as 400:800:2")
    if ":" in text:
        parts = text.split(":")
        if len(parts) != 3:
            raise argparse.ArgumentTypeError(f"{text!r} is not START:STOP:STEP")
        start, stop, step = (finite_float(part, text) for part in parts)
        if not step > 0:
            raise argparse.ArgumentTypeError(f"the step must be > 0, got {parts[2].strip()} in {text!r}")
        if not stop >= start:
            raise argparse.ArgumentTypeError(f"STOP must not be below START in {text!r}")
        steps = (stop - start) / step
        if not steps < MAX_WAVELENGTHS:
            raise argparse.ArgumentTypeError(f"{text!r} gives {steps + 1:.3g} wavelengths, more than the "
                                             f"{MAX_WAVELENGTHS} one run takes")
        # STOP within rounding of the grid's last point counts as on it (0.4:0.8:0.002 has 201).
        count = math.floor(steps + 1e-9) + 1
        values = start + step * np.arange(count)
        if abs(values[-1] - stop) <= 1e-9 * step:
            values[-1] = stop
    else:
        entries = text.split(",")
        if any(e.strip() == "" for e in entries):
            raise argparse.ArgumentTypeError(f"empty entry in {text!r}")
        if len(entries) > MAX_WAVELENGTHS:
            raise argparse.ArgumentTypeError(f"{len(entries)} wavelengths, more than the {MAX_WAVELENGTHS} one "
                                             "run takes")
        values = np.array([finite_float(e, text) for e in entries], dtype=float)
    if not (values > 0).all():
        raise argparse.ArgumentTypeError(f"wavelengths must be > 0, got {values[values <= 0][0]:g} in {text!r}")
    return values


def add_media(parser: argparse.ArgumentParser) -> None:
    group = parser.add_argument_group("media (lengths in units of 1/k_p, or in --unit with --wavelength)")
    lower = group.add_mutually_exclusive_group(required=True)
    lower.add_argument("--eps", type=parse_permittivity,
                       help="relative permittivity of the lower medium, e.g. 2.25 or -10-1j; with --wavelength also "
                            f"a material: {', '.join(_materials.SHIPPED)} (or Au, Ag, Cu, Al) or a table file "
                            f"({', '.join(_materials._TABLE_SUFFIXES)})")
    lower.add_argument("--k-m", type=parse_complex, help="wavenumber of the lower medium in units of k_p, e.g. 1.5 or 0.158-3.166j (Re >= 0, Im <= 0)")
    group.add_argument("--eps-upper", type=parse_real_permittivity, default=1.0,
                       help="real relative permittivity of the upper medium (default 1); with --wavelength also a "
                            "material, lossless at every wavelength")
    group.add_argument("--layer", type=parse_layer, action="append", default=None, metavar="EPS:THICKNESS",
                       help=f"a layer between the media, repeated top down (at most {MAX_LAYERS}): its permittivity "
                            "(as for --eps) and thickness, e.g. 2.25:0.5 or -10-1j:0.3, with --wavelength gold:45; "
                            "the stack occupies -T <= z <= 0 and the lower medium lies below z = -T")
    group.add_argument("--wavelength", type=parse_wavelengths, default=None, metavar="LAMBDAS",
                       help="vacuum wavelength(s) in --unit: 633, '500,600,700' or START:STOP:STEP (400:800:2 is "
                            "201 wavelengths); every length is then in --unit and the permittivities may be materials")
    group.add_argument("--unit", choices=tuple(UNITS), default=None,
                       help="unit of --wavelength and of every length with it (default nm)")


def media_from(args: argparse.Namespace) -> tuple[float, complex]:
    if not args.eps_upper > 0:
        raise UsageError(f"--eps-upper must be positive, got {args.eps_upper:g}")
    if args.k_m is not None:
        k_m = args.k_m
        if k_m.real < 0 or k_m.imag > 0:
            raise UsageError(
                f"--k-m must have Re >= 0 and Im <= 0 (a lossy medium has Im k_m < 0), got {k_m:g}; "
                "or give the permittivity with --eps"
            )
        if k_m == 0:
            raise UsageError("--k-m must be nonzero")
        return 1.0, k_m
    try:
        return 1.0, k_medium(1.0 / np.sqrt(args.eps_upper), args.eps)
    except ValueError as exc:
        raise UsageError(f"--eps: {exc}") from None


def _options(args: argparse.Namespace, **coordinates: str) -> dict[str, str]:
    """The option behind each argument name of six_integrals."""
    names = dict(k_m="--k-m" if args.k_m is not None else "--eps", p="--p", lam_mult="--lam-mult",
                 detour="--detour", n_gauss="--n-gauss", n_threads="--threads", rtol="--rtol")
    names.update(coordinates)
    return names


def _named(options: dict[str, str], call: Callable, *args, default: Optional[str] = None, **kwargs):
    """``call(*args, **kwargs)``, with a bad input's message (ValueError,
    TypeError) prefixed by the option it is about: the one behind the
    argument its first word names, else `default`."""
    try:
        # The checks of far-off points overflow on the way to their message:
        # the message is the one line to show (the results are checked finite).
        with np.errstate(over="ignore"):
            return call(*args, **kwargs)
    except (ValueError, TypeError) as exc:
        message = str(exc)
        first = re.match(r"\|?([A-Za-z_]+)", message)  # "z must ...", "|rho| must ..."
        if first is not None and first.group(1) in options:
            message = f"{options[first.group(1)]}: {message}"
        elif default is not None:
            message = f"{default}: {message}"
        raise UsageError(message) from None


def _checked(options: dict[str, str], *args, **kwargs) -> _request.Request:
    """The request of :func:`quenloc._request.check`, with a bad input's
    message prefixed by the option it is about: every point checked before
    any work."""
    return _named(options, _request.check, *args, **kwargs)


def api_media(args: argparse.Namespace) -> tuple[float, float, complex]:
    """(k0, eps_upper, eps_lower) of the Python API for the media of the
    command line, in its units: k0 = 1/sqrt(eps_upper), so that k_p = 1
    and lengths are in 1/k_p; ``--k-m`` is eps_lower = eps_upper k_m^2."""
    _, k_m = media_from(args)
    eps_lower = args.eps if args.eps is not None else args.eps_upper * k_m * k_m
    return 1.0 / math.sqrt(args.eps_upper), float(args.eps_upper), complex(eps_lower)


def _api_options(args: argparse.Namespace, **arguments: str) -> dict[str, str]:
    """The option behind each argument name of the Python API's functions."""
    names = _options(args, **arguments)
    names.update(eps_lower=names["k_m"], eps_upper="--eps-upper", method="--method")
    return names


@dataclass
class Structure:
    """The media and layers of a command as the Python API takes them, and
    their numbers at each wavelength."""

    k0: object  #: a float, or an array over the wavelengths (a spectrum)
    eps_upper: object  #: a number, or a material as typed (MaterialText)
    eps_lower: object
    layers: Optional[list]  #: [(eps, thickness)] top down, or None
    length_unit: float  #: metres per unit of length (1 without --wavelength)
    unit: Optional[str]  #: "nm", "um" or "m"; None: lengths in units of 1/k_p
    wavelengths: Optional[np.ndarray]
    media: tuple  #: a _spectrum.Medium (numbers) per wavelength
    names: dict  #: "upper", "lower", "layers": the materials' names (None for numbers)

    @property
    def api(self) -> dict:
        """The Python API's keywords of the stack and the unit: none for two media in units of 1/k_p."""
        if self.layers is None and self.unit is None:
            return {}
        return dict(layers=self.layers, length_unit=self.length_unit)

    @property
    def thickness(self) -> float:
        return float(sum(d for _, d in self.layers or ()))

    @property
    def faces(self) -> list:
        """The heights of the stack's faces, top down (none without layers)."""
        if not self.layers:
            return []
        return [0.0] + [-float(x) for x in np.cumsum([d for _, d in self.layers])]

    def k_p(self, i: int = 0) -> float:
        """The upper medium's wavenumber at wavelength i, in 1/length of the command's unit."""
        m = self.media[i]
        return m.k0 * math.sqrt(m.eps_upper)

    def length(self, x: float) -> str:
        """A length in words with its unit: '45 nm', '0.5/k_p'."""
        return f"{x:g}/k_p" if self.unit is None else f"{x:g} {self.unit}"

    def figure_words(self, i: int = 0) -> dict:
        """The keywords of quenloc._figures' titles for wavelength i."""
        m = self.media[i]
        words = dict(names=(self.names["upper"], self.names["lower"]), unit=self.unit,
                     wavelength=None if self.wavelengths is None else float(self.wavelengths[i]))
        if self.layers:
            words["stack"] = [(name, complex(eps), float(d))
                              for name, (eps, d) in zip(self.names["layers"], m.layers)]
        return words

    def text(self, i: Optional[int] = 0) -> str:
        """The media, layers and wavelength i in one line, for the header of
        printed numbers; i None: over the wavelengths, materials by name."""
        m = self.media[0 if i is None else i]

        def eps(value, name):
            if name is not None and i is None:
                return name
            shown = f"{complex(value):.6g}" if complex(value).imag else f"{complex(value).real:.6g}"
            return shown if name is None else f"{name} ({shown})"

        words = []
        if self.wavelengths is not None and i is not None:
            words.append(f"wavelength {self.wavelengths[i]:g} {self.unit}")
        words.append(f"eps_upper = {eps(m.eps_upper, self.names['upper'])}, "
                     f"eps_lower = {eps(m.eps_lower, self.names['lower'])}")
        if self.layers:
            unit = "1/k_p" if self.unit is None else self.unit
            words.append("layers top down (eps, thickness in " + unit + "): " + ", ".join(
                f"{eps(e, name)} {d:g}" for name, (e, d) in zip(self.names["layers"], m.layers)))
        return "; ".join(words)


def _permittivities(args: argparse.Namespace) -> list:
    """(option, value as typed) of every permittivity of the command line."""
    out = [("--eps-upper", args.eps_upper), ("--eps" if args.k_m is None else "--k-m", args.eps)]
    out += [("--layer", eps) for eps, _ in getattr(args, "layer", None) or ()]
    return out


def _no_structure(args: argparse.Namespace, why: str) -> None:
    """The six integrals: two media in units of 1/k_p, numbers only."""
    for option in ("layer", "wavelength", "unit"):
        if getattr(args, option, None) is not None:
            raise UsageError(f"--{option}: {why}")
    for option, value in _permittivities(args):
        if isinstance(value, MaterialText):
            raise UsageError(f"{option}: a material needs --wavelength; {why}")


def _media_error(exc: Exception, options: dict) -> UsageError:
    """An error of the API's media as the command line's: 'eps_lower: gold: ...' -> '--eps: gold: ...'."""
    message = str(exc)
    found = re.match(r"(eps_upper|eps_lower|layers\[\d+\]|k0)(:? )", message)
    if found is None:
        return UsageError(message)
    name = found.group(1)
    option = options.get(name.split("[")[0], "")
    rest = message[found.end():] if found.group(2) == ": " else message
    if name.startswith("layers"):
        rest = f"layer {int(name[7:-1]) + 1} (top down): " + rest
    return UsageError(f"{option}: {rest}")


def structure_from(args: argparse.Namespace, one: Optional[str] = None) -> Structure:
    """The structure of the command line: the media, the layers and, with
    --wavelength, the wavelengths, every material evaluated and checked
    before any work. `one` (e.g. "the pattern"): the command takes one
    wavelength."""
    wavelengths, unit = getattr(args, "wavelength", None), getattr(args, "unit", None)
    layers = [tuple(layer) for layer in getattr(args, "layer", None) or ()] or None
    options = _api_options(args)
    options.update(layers="--layer", k0="--wavelength", length_unit="--unit")
    if layers is not None and len(layers) > MAX_LAYERS:
        raise UsageError(f"--layer: a stack has at most {MAX_LAYERS} layers, got {len(layers)}")
    if wavelengths is None:
        if unit is not None:
            raise UsageError("--unit is the unit of --wavelength: give --wavelength as well (without it lengths "
                             "are in units of 1/k_p)")
        for option, value in _permittivities(args):
            if isinstance(value, MaterialText):
                raise UsageError(f"{option}: a material needs --wavelength, got {value!r} (without --wavelength "
                                 "lengths are in units of 1/k_p and permittivities are numbers)")
        k0, eps_upper, eps_lower = api_media(args)
        length_unit = 1.0
    else:
        if one is not None and wavelengths.size > 1:
            raise UsageError(f"--wavelength: {one} takes one wavelength, got {wavelengths.size}")
        unit = unit or "nm"
        length_unit = UNITS[unit]
        k0 = 2.0 * math.pi / wavelengths if wavelengths.size > 1 else 2.0 * math.pi / float(wavelengths[0])
        eps_upper = args.eps_upper
        if not isinstance(eps_upper, MaterialText) and not eps_upper > 0:
            raise UsageError(f"--eps-upper must be positive, got {eps_upper:g}")
        if args.k_m is not None:
            if isinstance(eps_upper, MaterialText):
                raise UsageError("--k-m is in units of the upper medium's wavenumber; with a material --eps-upper "
                                 "give the lower medium by --eps")
            _, k_m = media_from(args)
            eps_lower = complex(eps_upper * k_m * k_m)
        else:
            eps_lower = args.eps
        # Each material read and evaluated at every wavelength, its error naming the option.
        for option, value in _permittivities(args):
            if isinstance(value, MaterialText):
                try:
                    _materials.as_material(value).eps(wavelengths * length_unit)
                except (ValueError, TypeError, OSError) as exc:
                    raise UsageError(f"{option}: {exc}") from None
    try:
        media = _spectrum.media(k0, eps_upper, eps_lower, layers, length_unit)
        for m in media.media:  # the numbers at every wavelength, as the API checks them
            if wavelengths is not None:
                _request.field_media(m.k0, m.eps_upper, m.eps_lower)
            check_layers(m.layers, float(m.eps_upper), 1.0)
    except (ValueError, TypeError) as exc:
        raise _media_error(exc, options) from None

    def name(value):
        return _materials.as_material(value).name if isinstance(value, MaterialText) else None

    names = dict(upper=name(eps_upper), lower=name(eps_lower), layers=[name(e) for e, _ in layers or ()])
    return Structure(k0, eps_upper, eps_lower, layers, length_unit, unit if wavelengths is not None else None,
                     wavelengths, media.media, names)


def _at_wavelength(args: argparse.Namespace, s):
    """The one wavelength's structure (plain numbers) of a command, and k_p and
    k_m / k_p there: those of --eps or --k-m in units of 1/k_p, or of the
    materials at --wavelength."""
    m = s.media[0]
    if s.unit is None:
        k_p, k_m = media_from(args)
    else:
        k_p, k_m = _request.field_media(m.k0, m.eps_upper, m.eps_lower)
    return m, k_p, k_m


def _structure_arrays(s: Structure, i: int = 0) -> dict:
    """What an .npz of a command with --layer or --wavelength holds of the
    structure: the wavelength and unit (or NaN and '1/k_p'), the materials
    as typed and the layers (permittivities at the wavelength, thicknesses)."""
    m = s.media[i]
    return dict(wavelength=np.float64(np.nan if s.wavelengths is None else s.wavelengths[i]),
                unit=s.unit or "1/k_p", materials=json.dumps(dict(upper=str(s.eps_upper), lower=str(s.eps_lower),
                                                                  layers=[str(e) for e, _ in s.layers or ()])),
                layer_eps=np.array([complex(e) for e, _ in m.layers or ()], dtype=np.complex128),
                layer_thickness=np.array([float(d) for _, d in m.layers or ()], dtype=np.float64))


def _outside_stack(s: Structure, z, option: str, what: str = "a point") -> None:
    """Heights inside the stack (-T < z < 0) refused, naming the option."""
    thick = s.thickness
    z = np.atleast_1d(np.asarray(z, dtype=float))
    inside = (z > -thick) & (z < 0)
    if thick > 0 and inside.any():
        raise UsageError(f"{option}: {what} at z = {float(z[inside][0]):g} lies inside the stack of layers "
                         f"(-{thick:g} < z < 0, in {s.unit or '1/k_p'}), where nothing is computed: place it "
                         f"above the stack (z >= 0) or below it (z <= -{thick:g})")


def _where(args: argparse.Namespace) -> str:
    """Where the work ran, e.g. '2 threads'."""
    threads = min(args.threads, openmp_threads()) if args.threads else openmp_threads()
    return f"{threads} thread{'s' if threads != 1 else ''}"


def _check_memory(points: int, what: str, per_point: int = BYTES_PER_POINT) -> None:
    """Refuse work whose arrays would not fit in the memory available, before allocating them."""
    shortfall = _outputs.memory_shortfall(points, per_point)
    if shortfall is not None:
        raise UsageError(f"{what} {shortfall}")


def add_tuning(parser: argparse.ArgumentParser, *, columns_only: bool = False, rates: bool = False) -> None:
    """The numerical settings; `rates`: only those of the decay rates (method, rtol, threads)."""
    group = parser.add_argument_group("numerics")
    if not columns_only:
        group.add_argument("--method", choices=("auto", "batch", "columns"), default="auto",
                           help="adaptive per point (batch), one rule per column of equal rho (columns), or by the shape of the work (auto)")
    group.add_argument("--rtol", type=finite_float, default=1e-10,
                       help=(f"tolerance of the Sommerfeld integrals at every height, {RTOL_RANGE[0]:g}..{RTOL_RANGE[1]:g} "
                             "(default 1e-10; the totals come within a few rtol of the exact rates)") if rates else
                            (f"tolerance of every row, relative to its largest component, {RTOL_RANGE[0]:g}.."
                             f"{RTOL_RANGE[1]:g} (default 1e-10)"))
    if rates:
        group.add_argument("--threads", type=int_at_least(1), default=None,
                           help="cap on OpenMP threads (default: OpenMP's own count)")
        return
    group.add_argument("--p", type=int, default=None,
                       help=f"a fixed resolution of the column method, {P_RANGE[0]}..{P_RANGE[1]}, instead of one chosen "
                            "per column to meet --rtol")
    group.add_argument("--lam-mult", type=finite_float, default=None,
                       help=f"end of the real-axis stretch in units of max(k_p,|k_m|), {LAM_MULT_RANGE[0]:g}.."
                            f"{LAM_MULT_RANGE[1]:g} (default {LAM_MULT_DEFAULT:g}; {LAM_MULT_FIXED_P:g} with --p)")
    group.add_argument("--detour", type=finite_float, default=None,
                       help=f"height of the arch over the branch points, as Im(lam)*rho, {DETOUR_RANGE[0]:g}..{DETOUR_RANGE[1]:g} "
                            f"(default {DETOUR_COLUMNS:g} for the column method choosing its resolution, else {DETOUR_DEFAULT:g})")
    group.add_argument("--n-gauss", type=int, default=8, help="Gauss-Legendre points per panel (default 8)")
    group.add_argument("--threads", type=int_at_least(1), default=None, help="cap on OpenMP threads (default: OpenMP's own count)")


# ----------------------------------------------------------------------------
# info


def cmd_info(args: argparse.Namespace, out=sys.stdout) -> int:
    rows = [("quenloc", __version__), ("numpy", np.__version__), ("python", platform.python_version())]
    try:
        from . import _platform
    except ImportError as exc:
        rows += [("native core", f"not available ({exc}); NumPy fallbacks in use")]
    else:
        from . import _near_interface_accel  # noqa: F401  (proves the core imports)

        rows += [
            ("native core", "quenloc._near_interface_accel"),
            ("built for python", _platform.built_for_python),
            ("xsf", _platform.xsf_source),
            ("compiler", _platform.compiler),
            ("openmp threads", f"{openmp_threads()} (OpenMP's own count {_platform.openmp_max_threads()}, "
                               f"at most the processors)"),
            ("column method path", f"{_platform.vector_path()} ({_platform.vector_library})"),
        ]
    width = max(len(k) for k, _ in rows)
    for key, value in rows:
        print(f"{key:<{width}}  {value}", file=out)
    return 0


# ----------------------------------------------------------------------------
# eval


def _write_points(out, fmt: str, coords: dict, names, vals, errs, meta: dict, title: str) -> None:
    """What eval prints: the points (`coords`, name -> array) with their
    complex values (`vals`, one row per point, columns `names`) and, where
    given, their error estimates, as JSON (`meta` and the points), CSV or an
    aligned table under `title`."""
    keys, cols = list(coords), list(coords.values())
    if fmt == "json":
        points = [{**{k: float(c[i]) for k, c in zip(keys, cols)},
                   **{name: [float(v.real), float(v.imag)] for name, v in zip(names, row)},
                   **({} if errs is None else {"error": float(errs[i])})}
                  for i, row in enumerate(vals)]
        json.dump({**meta, "points": points}, out, indent=1)
        out.write("\n")
    elif fmt == "csv":
        head = keys + [f"{name}_{part}" for name in names for part in ("re", "im")]
        out.write(",".join(head + ([] if errs is None else ["error"])) + "\n")
        for i, row in enumerate(vals):
            cells = [repr(float(c[i])) for c in cols] + [repr(float(x)) for v in row for x in (v.real, v.imag)]
            cells += [] if errs is None else [repr(float(errs[i]))]
            out.write(",".join(cells) + "\n")
    else:
        print(title, file=out)
        head = " ".join(f"{k:>10}" for k in keys) + "".join(f" {name:>27}" for name in names)
        print(head + ("" if errs is None else f" {'error':>9}"), file=out)
        for i, row in enumerate(vals):
            cells = "".join(f" {v.real:+.6e}{v.imag:+.6e}j" for v in row)
            cells += "" if errs is None else f" {errs[i]:9.2e}"
            print(" ".join(f"{c[i]:10.4g}" for c in cols) + cells, file=out)


#: Why the six integrals take neither layers nor wavelengths.
SIX_TWO_MEDIA = ("the six integrals are those of two media in units of 1/k_p; give --dipole for a dipole's field "
                 "through a stack or at a wavelength")


def cmd_eval(args: argparse.Namespace, out=sys.stdout) -> int:
    if args.dipole is not None:
        return _eval_field(args, out)
    _no_structure(args, SIX_TWO_MEDIA)
    for name in ("source", "x", "y", "field", "part"):
        if getattr(args, name) is not None:
            raise UsageError(f"--{name} is for a dipole's field: give --dipole as well (without it eval gives the "
                             "six integrals at --rho, --z, --zp)")
    missing = [f"--{name}" for name in ("rho", "z", "zp") if getattr(args, name) is None]
    if missing:
        raise UsageError(f"the following arguments are required: {', '.join(missing)} (or --dipole with --source, "
                         "--x, --y and --z for a dipole's field)")
    k_p, k_m = media_from(args)
    try:
        rho, z, zp = np.broadcast_arrays(args.rho, args.z, args.zp)
    except ValueError:
        raise UsageError(
            f"--rho, --z and --zp must have equal lengths or length 1 (got {args.rho.size}, {args.z.size}, {args.zp.size})"
        ) from None
    _check_memory(rho.size, f"--rho, --z and --zp give {rho.size} points, which")
    request = _checked(_options(args, rho="--rho", z="--z", zp="--zp"), k_p, k_m, rho, z, zp, method=args.method,
                       rtol=args.rtol, p=args.p, lam_mult=args.lam_mult, detour=args.detour, n_gauss=args.n_gauss,
                       n_threads=args.threads, error=args.error)
    vals = _near_interface.evaluate(request)
    vals, errs = vals if args.error else (vals, None)
    meta = {"k_p": k_p, "k_m": [k_m.real, k_m.imag], "method": args.method, "components": list(COMPONENTS)}
    _write_points(out, args.format, {"rho": rho, "z": z, "zp": zp}, COMPONENTS, vals, errs, meta,
                  f"k_p = {k_p:g}, k_m = {k_m:.10g}; lengths in units of 1/k_p")
    return 0


def parse_point(text: str) -> np.ndarray:
    """'x,y,z' -> a point, three finite floats."""
    entries = text.split(",")
    if len(entries) != 3:
        raise argparse.ArgumentTypeError(f"give the point as 'x,y,z', got {text!r}")
    return np.array([finite_float(e, text) for e in entries], dtype=float)


def _eval_field(args: argparse.Namespace, out) -> int:
    """``eval --dipole``: E or H of the dipole at --source, at the points (--x, --y, --z)."""
    for name in ("rho", "zp"):
        if getattr(args, name) is not None:
            raise UsageError(f"--{name} is for the six integrals; a dipole's field is asked at --x, --y, --z with the "
                             "dipole at --source")
    missing = [f"--{name}" for name in ("source", "x", "y", "z") if getattr(args, name) is None]
    if missing:
        raise UsageError(f"--dipole needs {', '.join(missing)}: the dipole's place and the observers' points")
    field = args.field or "E"
    part = args.part or "total"
    s = structure_from(args, "eval")
    k0, eps_upper, eps_lower = s.k0, s.eps_upper, s.eps_lower
    m, k_p, k_m = _at_wavelength(args, s)
    try:
        x, y, z = np.broadcast_arrays(args.x, args.y, args.z)
    except ValueError:
        raise UsageError(f"--x, --y and --z must have equal lengths or length 1 (got {args.x.size}, {args.y.size}, "
                         f"{args.z.size})") from None
    _check_memory(x.size, f"--x, --y and --z give {x.size} points, which", BYTES_PER_POINT_DIPOLE)
    r = np.stack([x, y, z], axis=-1)
    _outside_stack(s, args.source[2], "--source", "the dipole")
    _outside_stack(s, z, "--z", "an observer")
    options = _api_options(args, r="--x, --y, --z", r_source="--source")
    options.update(layers="--layer", k0="--wavelength")
    result = _named(options, green_tensor, k0, eps_upper, eps_lower, r, args.source, part=part, curl=field == "H",
                    method=args.method, rtol=args.rtol, error=args.error, p=args.p, lam_mult=args.lam_mult,
                    detour=args.detour, n_gauss=args.n_gauss, n_threads=args.threads, default="--x, --y, --z",
                    **s.api)
    result = result if isinstance(result, tuple) else (result,)
    errs = result[-1] if args.error else None
    unit_p = args.dipole / np.sqrt((np.abs(args.dipole) ** 2).sum())
    # In the dipole's own units (those of map --dipole): 4 pi G p/|p| and 4 pi i (curl G) p/|p|, G in units
    # of k_p and curl G of k_p^2 (with --wavelength they come in 1/length).
    vals = (4.0 * np.pi) * (result[0] @ unit_p) if field == "E" else (4.0j * np.pi) * (result[1] @ unit_p)
    if s.unit is not None:
        vals = vals / (k_p if field == "E" else k_p * k_p)
    if not np.isfinite(vals).all():
        raise RuntimeError(f"the field {field} is not finite at {int((~np.isfinite(vals).all(axis=-1)).sum())} points")
    names = [f"{field}{c}" for c in "xyz"]
    unit = E_UNIT_WORDS if field == "E" else H_UNIT_WORDS
    meta = {"k_p": k_p, "k_m": [k_m.real, k_m.imag], "method": args.method, "field": field, "part": part,
            "unit": unit, "dipole": [[float(c.real), float(c.imag)] for c in unit_p],
            "source": [float(c) for c in args.source]}
    where = ", ".join(f"{c:g}" for c in args.source)
    if s.api:
        meta.update(_structure_header(s), k_p=k_p)
        lengths = f"{s.text()}; k_p = {k_p:.6g}/{s.unit}; lengths in {s.unit}" if s.unit else \
            f"{s.text()}; lengths in units of 1/k_p"
    else:
        lengths = f"k_p = {k_p:g}, k_m = {k_m:.10g}; lengths in units of 1/k_p"
    title = (f"{lengths}; {part} {field} of a dipole along "
             f"({', '.join(_figures.tex_complex(c) for c in unit_p)}) at ({where}), in units of {unit}")
    _write_points(out, args.format, {"x": x, "y": y, "z": z}, names, vals, errs, meta, title)
    return 0


# ----------------------------------------------------------------------------
# map


def _output_paths(value: str, stem: str = MAP_STEM, suffixes: Sequence[str] = (".npz", ".png")) -> tuple:
    """OUT.npz and OUT.png (or the `suffixes`) of ``--out``: a prefix, or a
    folder (a value that ends with a separator or names an existing folder)
    to write `stem`.* into."""
    if value.strip() == "":
        example = "out/" + stem.split("_")[-1]
        raise UsageError(f"--out is empty: give a prefix such as {example} (writes "
                         f"{' and '.join(example + s for s in suffixes)}) or a folder")
    try:
        return _outputs.output_paths(value, stem, suffixes)
    except ValueError as exc:
        raise UsageError(f"--out: {exc}") from None


def _check_writable(folder) -> None:
    """The folder of --out can be written: fails now rather than after the computation."""
    try:
        _outputs.check_writable(folder)
    except ValueError as exc:
        raise UsageError(f"--out: {exc}") from None


@dataclass
class MapRun:
    """What a finished ``quenloc map`` did: its timings and files."""

    points: int
    compute_seconds: float  #: the integrals on the grid (and, for a dipole, the fields)
    write_seconds: float  #: both files, the drawing included
    where: str  #: e.g. "2 threads" or "Dask cluster at tcp://host:8786"
    files: tuple
    method: str = "column method"  #: how the integrals were computed

    @property
    def points_per_second(self) -> float:
        return self.points / self.compute_seconds if self.compute_seconds > 0 else math.inf

    def summary(self) -> str:
        """One line: the computation and, separately, the writing."""
        return (f"computed {self.points:,} points in {self.compute_seconds:.2f} s "
                f"({self.points_per_second:,.0f} points/s, {self.method}, {self.where}); "
                f"wrote {self.files[0]} and {self.files[1]} in {self.write_seconds:.2f} s")


def parse_dipole(text: str) -> np.ndarray:
    """'x', 'y', 'z' or 'px,py,pz' (complex entries such as '1,1j,0') -> complex 3-vector, not zero."""
    axes = {"x": (1, 0, 0), "y": (0, 1, 0), "z": (0, 0, 1)}
    if text.strip().lower() in axes:
        return np.array(axes[text.strip().lower()], dtype=complex)
    entries = text.split(",")
    if len(entries) != 3:
        raise argparse.ArgumentTypeError(f"give x, y, z or three components 'px,py,pz', got {text!r}")
    p = np.array([parse_complex(e) for e in entries], dtype=complex)
    if not p.any():
        raise argparse.ArgumentTypeError("the dipole moment must not be zero")
    return p


def _map_options(args, scale: float = 1.0) -> None:
    """What map draws and where, checked; fills in the defaults that depend
    on --dipole and --plane, lengths in units of `scale` (1/k_p in the unit
    of the command)."""
    dipole = args.dipole is not None
    args.rho_max = 10.0 * scale if args.rho_max is None else args.rho_max
    if args.quantity in ("E2", "H2"):
        if not dipole:
            raise UsageError(f"--quantity {args.quantity} is a dipole's field: give --dipole as well")
        if args.component not in (None, args.quantity[0]):
            raise UsageError(f"--quantity {args.quantity} is |{args.quantity[0]}|^2; it does not go with "
                             f"--component {args.component}")
        args.component, args.quantity = args.quantity[0], "abs2"
    if dipole:
        args.component = args.component or "E"
        args.quantity = args.quantity or "abs2"
        if args.component not in FIELD_COMPONENTS:
            raise UsageError(f"--component must be one of {', '.join(FIELD_COMPONENTS)} with --dipole, "
                             f"got {args.component!r}")
        if args.component in ("E", "H") and args.quantity not in ("abs", "abs2"):
            raise UsageError(f"--quantity {args.quantity} needs one component of the vector "
                             f"{args.component}: use --component {args.component}x, {args.component}y or "
                             f"{args.component}z, or --quantity abs or abs2")
    else:
        args.component = args.component or "U"
        args.quantity = args.quantity or "abs"
        if args.component not in COMPONENTS:
            raise UsageError(f"--component must be one of {', '.join(COMPONENTS)}, got {args.component!r}")
        if args.plane == "xy":
            raise UsageError("--plane xy maps the field of a dipole: give --dipole as well "
                             "(the six integrals depend on rho and z alone)")
    if not dipole and args.part is not None:
        raise UsageError("--part is for a dipole's field (--dipole): the six integrals are the field transmitted "
                         "upwards, which has no direct part")
    args.part = args.part or "total"
    if args.quantity == "phase" and (args.vmin is not None or args.vmax is not None):
        raise UsageError("--vmin and --vmax do not go with --quantity phase, whose scale is (-pi, pi]")
    if args.vmin is not None and args.vmax is not None and not args.vmin < args.vmax:
        raise UsageError(f"--vmin must be below --vmax, got {args.vmin:g} and {args.vmax:g}")
    if args.plane == "rz":
        for name in ("height", "nxy"):
            if getattr(args, name) is not None:
                raise UsageError(f"--{name} is for --plane xy (the plane at a fixed height)")
        if args.uniform:
            raise UsageError("--uniform is for --plane xy (the plane at a fixed height)")
        args.azimuth = 0.0 if args.azimuth is None else args.azimuth
        args.rho_min = 0.0 if args.rho_min is None else args.rho_min
        # A source above: both half-spaces, the lower one half as deep as the upper is high.
        args.z_max = ((5.0 * scale if args.zp <= 0 else max(5.0 * scale, 2.0 * args.zp)) if args.z_max is None
                      else args.z_max)
        args.z_min = (0.0 if args.zp <= 0 else -0.5 * args.z_max) if args.z_min is None else args.z_min
        args.nrho = 200 if args.nrho is None else args.nrho
        args.nz = 100 if args.nz is None else args.nz
        if not dipole and args.z_min < 0:
            raise UsageError(f"--z-min must be >= 0 for the six integrals (observers above the interface), got "
                             f"{args.z_min:g}; a dipole's field (--dipole) may be mapped below it")
    else:
        for name in ("azimuth", "rho_min", "z_min", "z_max", "nrho", "nz"):
            if getattr(args, name) is not None:
                raise UsageError(f"--{name.replace('_', '-')} is for --plane rz; the plane xy is --rho-max wide "
                                 "on either side of the source, at --height, with --nxy points per side")
        if args.height is None:
            raise UsageError("--plane xy needs --height, the observers' height (< 0: below the interface)")
        args.nxy = 121 if args.nxy is None else args.nxy


def _grid_meets_source(args, h: np.ndarray, v: np.ndarray) -> None:
    """A point of the grid on the source (or, with the source on the
    interface, on its image): refused with the options that place it. On
    the source's own side a point within a billionth of the grid's extent
    counts as on it (linspace rounds the heights it spaces)."""
    direct = args.part == "total"
    if args.plane == "rz":
        if args.rho_min != 0:
            return
        if args.zp == 0 and v.min() == 0:
            raise UsageError("--zp must be below the interface (< 0) when the grid starts at --rho-min 0, "
                             "where the observer at z = 0 would meet the source")
        same = v >= 0 if args.zp > 0 else v < 0
        tol = 1e-9 * float(v.max() - v.min())
        if (direct or args.zp == 0) and same.any() and np.abs(v[same] - args.zp).min() <= tol:
            raise UsageError(f"the grid's point at rho = 0, z = {args.zp:g} meets the source (--zp): start the grid "
                             "at --rho-min > 0, or choose --z-min, --z-max and --nz so that no height equals --zp")
    elif args.nxy % 2 == 1:
        if args.zp == 0 and args.height == 0:
            raise UsageError("--zp must be below the interface (< 0) for --height 0 and an odd --nxy, whose "
                             "middle point would meet the source")
        same = (args.height >= 0) == (args.zp > 0)
        if (direct or args.zp == 0) and same and abs(args.height - args.zp) <= 1e-9 * args.rho_max:
            raise UsageError("--height equals --zp: the middle point of an odd --nxy would meet the source; give "
                             "an even --nxy or another --height")


def cmd_map(args: argparse.Namespace, out=sys.stdout) -> int:
    mode = _outputs.new_file_mode()
    if args.dipole is None:
        _no_structure(args, SIX_TWO_MEDIA)
    s = structure_from(args, "the map")
    if s.unit is None:
        k_p, k_m = media_from(args)
    else:
        m = s.media[0]
        k_p, k_m = _request.field_media(m.k0, m.eps_upper, m.eps_lower)
    if args.zp > 0 and args.dipole is None:
        raise UsageError(f"--zp must be <= 0 (the source is in the lower medium), got {args.zp:g}; the six "
                         "integrals are the field of a source below the interface at observers above it (a "
                         "dipole's field, --dipole, may have its source above)")
    # Default lengths 1/k_p times the usual numbers in the unit of --wavelength.
    _map_options(args, 1.0 if s.unit is None else 1.0 / k_p)
    if not args.rho_max > 0:
        raise UsageError(f"--rho-max must be positive, got {args.rho_max:g}")
    if args.plane == "rz":
        if not args.z_max > args.z_min:
            raise UsageError(f"--z-max must be positive, got {args.z_max:g}" if args.z_min == 0 else
                             f"--z-max must be above --z-min ({args.z_min:g}), got {args.z_max:g}")
        if not 0 <= args.rho_min < args.rho_max:
            raise UsageError(f"--rho-min must be >= 0 and below --rho-max ({args.rho_max:g}), got {args.rho_min:g}")
        shape = (args.nrho, args.nz)
        what = f"--nrho {args.nrho} x --nz {args.nz}: {args.nrho * args.nz:.3g} points"
    else:
        shape = (args.nxy, args.nxy)
        what = f"--nxy {args.nxy}: {args.nxy**2:.3g} points"
    npz_path, png_path = _output_paths(args.out)
    _check_memory(shape[0] * shape[1], what, BYTES_PER_POINT if args.dipole is None else BYTES_PER_POINT_DIPOLE)
    _check_writable(npz_path.parent)
    if s.api:
        return _map_through(args, s, k_p, k_m, (npz_path, png_path), mode, out)

    need_h = args.dipole is not None and args.component.startswith("H")
    direct = args.part == "total"
    options = dict(rtol=args.rtol, lam_mult=args.lam_mult, detour=args.detour, n_gauss=args.n_gauss,
                   n_threads=args.threads)
    # The grid, its placements of source and observer, and every point checked before the long computation starts.
    if args.plane == "rz":
        h = np.linspace(args.rho_min, args.rho_max, args.nrho)
        v = np.linspace(args.z_min, args.z_max, args.nz)
        _grid_meets_source(args, h, v)
        groups = _maps.placement_rows(v, args.zp)
        names = _options(args, rho="--rho-max", z="--z-min" if args.z_min < 0 else "--z-max", zp="--zp")
        for name, rows, zm, zpm in groups:
            integrals = "six" if args.dipole is None else _maps.family_of(name, need_h)
            _checked(names, k_p, k_m, h[:, None], zm[None, :], zpm[None, :], method="columns", p=args.p,
                     integrals=integrals, **options)
    else:
        h = v = (np.linspace(-args.rho_max, args.rho_max, args.nxy) if args.uniform
                 else _maps.xy_axis(args.rho_max, args.nxy, abs(args.height - args.zp)))
        if args.p is not None:
            raise UsageError("--p fixes the column method's resolution; the plane xy, whose distances from the "
                             "source are mostly distinct, is computed by --method auto")
        _grid_meets_source(args, h, v)
        distances, index = _maps.xy_distances(h, v)
        groups = _maps.placement_rows(np.array([args.height]), args.zp)
        name, _, zm, zpm = groups[0]
        _checked(_options(args, rho="--rho-max", z="--height", zp="--zp"), k_p, k_m, distances, float(zm[0]),
                 float(zpm[0]), method="auto", integrals=_maps.family_of(name, need_h), **options)
    classic = [g[0] for g in groups] == ["up"]
    if not classic and direct:
        _check_direct(k_p, k_m, h, v, args, groups)

    client = _connect(args.scheduler) if args.scheduler else None
    bar = None
    vals = {}
    fields = None
    try:
        t0 = time.perf_counter()
        if args.plane == "rz":
            if not args.no_progress and sys.stderr.isatty():
                from tqdm import tqdm

                if client is None:
                    bar = tqdm(total=h.size * len(groups), unit="col", desc="columns", file=sys.stderr)
                else:  # follows the cluster's tasks, which may hold parts of columns
                    bar = tqdm(total=h.size * v.size, unit="pt", unit_scale=True, desc="points", file=sys.stderr)
            for name, rows, zm, zpm in groups:
                integrals = "six" if args.dipole is None else _maps.family_of(name, need_h)
                # The source below and the observers above: the heights themselves (as maps always had them).
                z_in, zp_in = (v[rows], args.zp) if name == "up" else (zm, zpm)
                vals[name] = _maps.compute_map(k_p, k_m, h, z_in, zp_in, p=args.p, chunk=args.chunk,
                                               integrals=integrals,
                                               progress=bar.update if bar is not None else None, client=client,
                                               **options)
            method = "column method"
        else:
            if not args.no_progress and sys.stderr.isatty():
                from tqdm import tqdm

                bar = tqdm(total=distances.size, unit="pt", unit_scale=True, desc="distances", file=sys.stderr)
            name, _, zm, zpm = groups[0]
            vals[name] = _maps.compute_points(k_p, k_m, distances, float(zm[0]), float(zpm[0]),
                                              integrals=_maps.family_of(name, need_h),
                                              progress=bar.update if bar is not None else None, client=client,
                                              **options)[index]
            method = "method auto over the distinct distances"
        if args.dipole is not None:
            parts = []
            for name, rows, _, _ in groups:
                heights = v[rows] if args.plane == "rz" else args.height
                parts.append(_maps.dipole_fields(vals[name], h, v[rows] if args.plane == "rz" else v, args.dipole,
                                                 plane=args.plane, azimuth=args.azimuth, magnetic=need_h,
                                                 placement=name, z=heights, zp=args.zp, k_m=k_m, direct=direct))
            fields = {key: np.concatenate([f[key] for f in parts], axis=1) for key in parts[0]}
        seconds = time.perf_counter() - t0
    finally:
        if bar is not None:
            bar.close()
        if client is not None:
            client.close()

    settings = dict(method="columns" if args.plane == "rz" else "auto", rtol=args.rtol, p=args.p,
                    lam_mult=args.lam_mult, detour=args.detour, n_gauss=args.n_gauss)
    media = dict(eps_upper=args.eps_upper, eps=args.eps, k_m=k_m)
    if args.dipole is None:
        c = COMPONENTS.index(args.component)
        title = _figures.integral_title(args.component, args.quantity, zp=args.zp, **media)
        values = vals["up"]

        def draw(tmp):
            _figures.save_png(_figures.map_figure(h, v, args.zp, values[:, :, c], title=title, quantity=args.quantity,
                                                  component=args.component, vmin=args.vmin, vmax=args.vmax), tmp)
    else:
        settings["part"] = args.part
        observed = v if args.plane == "rz" else np.array([args.height])
        observers = "both" if observed.min() < 0 <= observed.max() else ("below" if observed.max() < 0 else "above")
        same_side = any(g[0] in ("above", "below") for g in groups)
        title = _figures.dipole_title(args.component, args.quantity, moment=args.dipole, zp=args.zp,
                                      plane=args.plane, height=args.height, azimuth=args.azimuth,
                                      observers=observers, part=args.part if same_side else "total", **media)

        def draw(tmp):
            _figures.save_png(_figures.dipole_figure(h, v, fields[args.component[0]], component=args.component,
                                                     quantity=args.quantity, title=title, plane=args.plane,
                                                     zp=args.zp, height=args.height, vmin=args.vmin,
                                                     vmax=args.vmax), tmp)
    t0 = time.perf_counter()
    args.map_written = []
    try:
        _outputs.write_all_or_nothing([
            (npz_path, lambda tmp: _outputs.write_npz(tmp, _map_arrays(h, v, args, k_p, k_m, vals, settings, fields,
                                                                       groups))),
            (png_path, draw),
        ], mode, written=args.map_written)
    except _outputs.OutputError as exc:
        raise _outputs.OutputError(f"--out: {exc}") from None
    where = f"Dask cluster at {args.scheduler}" if args.scheduler else _where(args)
    args.map_run = MapRun(shape[0] * shape[1], seconds, time.perf_counter() - t0, where, (npz_path, png_path),
                          method)
    print(args.map_run.summary(), file=out)
    return 0


def _map_through(args: argparse.Namespace, s: Structure, k_p: float, k_m: complex, paths: tuple, mode: int,
                 out) -> int:
    """``map --dipole`` with --layer or --wavelength: the field by
    :func:`quenloc.green_tensor`, a chunk of columns (or of rows of the plane
    xy) at a time. Grid points inside the stack are not computed: NaN in the
    .npz, grey in the picture."""
    npz_path, png_path = paths
    if args.scheduler is not None:
        raise UsageError("--scheduler does not go with --layer or --wavelength: the field through a stack and "
                         "at a wavelength is computed here")
    _outside_stack(s, args.zp, "--zp", "the source")
    if args.plane == "xy":
        _outside_stack(s, args.height, "--height", "the plane")
    need_h = args.component.startswith("H")
    direct = args.part == "total"
    source = np.array([0.0, 0.0, args.zp])
    if args.plane == "rz":
        h = np.linspace(args.rho_min, args.rho_max, args.nrho)
        v = np.linspace(args.z_min, args.z_max, args.nz)
        keep = ~((v > -s.thickness) & (v < 0)) if s.thickness > 0 else np.ones(v.size, dtype=bool)
        if not keep.any():
            raise UsageError(f"--z-min, --z-max: every height of the grid lies inside the stack of layers "
                             f"(-{s.thickness:g} < z < 0, in {s.unit or '1/k_p'}): map above or below it")
        a = math.radians(args.azimuth)
        rho, z = np.meshgrid(h, v[keep], indexing="ij")
        r = np.stack([rho * math.cos(a), rho * math.sin(a), z], axis=-1)
        method = "columns"
    else:
        if args.p is not None:
            raise UsageError("--p fixes the column method's resolution; the plane xy, whose distances from the "
                             "source are mostly distinct, is computed by --method auto")
        h = v = (np.linspace(-args.rho_max, args.rho_max, args.nxy) if args.uniform
                 else _maps.xy_axis(args.rho_max, args.nxy, abs(args.height - args.zp)))
        keep = np.ones(v.size, dtype=bool)
        x, y = np.meshgrid(h, v, indexing="ij")
        r = np.stack([x, y, np.full_like(x, args.height)], axis=-1)
        method = "auto"
    _grid_meets_source(args, h, v)
    options = _api_options(args, r="--rho-max" if args.plane == "rz" else "--rho-max, --height", r_source="--zp",
                           layers="--layer", k0="--wavelength")
    # Every point checked before the long computation starts.
    m = s.media[0]
    from . import _green

    _named(options, _green._placed, m.k0, m.eps_upper, m.eps_lower, r, source, args.rtol, None, direct, m.layers,
           default="--rho-max")
    settings = dict(part=args.part, curl=need_h, method=method, rtol=args.rtol, p=args.p, lam_mult=args.lam_mult,
                    detour=args.detour, n_gauss=args.n_gauss, n_threads=args.threads, **s.api)
    unit_p = args.dipole / np.sqrt((np.abs(args.dipole) ** 2).sum())
    # E and H in the dipole's own units: 4 pi G p/|p| over k_p, 4 pi i (curl G) p/|p| over k_p^2.
    fields = {"E": np.full((h.size, v.size, 3), np.nan, dtype=np.complex128)}
    if need_h:
        fields["H"] = np.full((h.size, v.size, 3), np.nan, dtype=np.complex128)
    chunk = args.chunk or 16
    bar = None
    if not args.no_progress and sys.stderr.isatty():
        from tqdm import tqdm

        bar = tqdm(total=h.size, unit="col" if args.plane == "rz" else "row", desc="columns" if args.plane == "rz"
                   else "rows", file=sys.stderr)
    try:
        t0 = time.perf_counter()
        for start in range(0, h.size, chunk):
            part = slice(start, start + chunk)
            result = _named(options, green_tensor, s.k0, s.eps_upper, s.eps_lower, r[part], source,
                            default="--rho-max", **settings)
            G, C = result if need_h else (result, None)
            fields["E"][part, keep] = (4.0 * np.pi / k_p) * (G @ unit_p)
            if need_h:
                fields["H"][part, keep] = (4.0j * np.pi / (k_p * k_p)) * (C @ unit_p)
            if bar is not None:
                bar.update(G.shape[0])
        seconds = time.perf_counter() - t0
    finally:
        if bar is not None:
            bar.close()
    for key, F in fields.items():
        bad = ~np.isfinite(F[:, keep]).all(axis=-1)
        if bad.any():
            raise RuntimeError(f"the field {key} is not finite at {int(bad.sum())} points of the grid")
    settings = dict(method=method, rtol=args.rtol, p=args.p, lam_mult=args.lam_mult, detour=args.detour,
                    n_gauss=args.n_gauss, part=args.part)
    observed = v[keep] if args.plane == "rz" else np.array([args.height])
    observers = "both" if observed.min() < 0 <= observed.max() else ("below" if observed.max() < 0 else "above")
    title = _figures.dipole_title(args.component, args.quantity, moment=args.dipole, zp=args.zp, eps_upper=m.eps_upper,
                                  eps=m.eps_lower, k_m=k_m, plane=args.plane, height=args.height,
                                  azimuth=args.azimuth, observers=observers, part=args.part, **s.figure_words())

    def draw(tmp):
        _figures.save_png(_figures.dipole_figure(h, v, fields[args.component[0]], component=args.component,
                                                 quantity=args.quantity, title=title, plane=args.plane, zp=args.zp,
                                                 height=args.height, vmin=args.vmin, vmax=args.vmax, unit=s.unit,
                                                 stack=s.faces), tmp)

    axes = (dict(rho=h, z=v, azimuth=np.float64(args.azimuth)) if args.plane == "rz"
            else dict(x=h, y=v, height=np.float64(args.height)))
    arrays = dict(plane=args.plane, dipole=args.dipole, **axes, **fields, E_unit=_figures.E_UNIT, part=args.part,
                  zp=np.float64(args.zp), k_p=np.float64(k_p), k_m=np.complex128(k_m),
                  eps=np.complex128(m.eps_lower), eps_upper=np.float64(m.eps_upper), settings=json.dumps(settings),
                  quenloc_version=__version__, **_structure_arrays(s))
    if need_h:
        arrays["H_unit"] = _figures.H_UNIT
    t1 = time.perf_counter()
    args.map_written = []
    try:
        _outputs.write_all_or_nothing([(npz_path, lambda tmp: _outputs.write_npz(tmp, arrays)), (png_path, draw)],
                                      mode, written=args.map_written)
    except _outputs.OutputError as exc:
        raise _outputs.OutputError(f"--out: {exc}") from None
    args.map_run = MapRun(h.size * int(keep.sum()), seconds, time.perf_counter() - t1, _where(args),
                          (npz_path, png_path), "column method" if method == "columns" else "method auto")
    print(args.map_run.summary(), file=out)
    return 0


def _check_direct(k_p: float, k_m: complex, h: np.ndarray, v: np.ndarray, args, groups) -> None:
    """The points of a dipole's map on the source's side keep their distance
    from it, where its own field diverges."""
    for name, rows, _, _ in groups:
        if name not in ("above", "below"):
            continue
        if args.plane == "rz":
            rho, z = np.meshgrid(h, v[rows], indexing="ij")
            r = np.stack([rho, np.zeros_like(rho), z], axis=-1)
        else:
            x, y = np.meshgrid(h, v, indexing="ij")
            r = np.stack([x, y, np.full_like(x, args.height)], axis=-1)
        try:
            _request.field_points(k_p, k_m, r, np.array([0.0, 0.0, args.zp]), args.rtol)
        except ValueError as exc:
            message = str(exc)
            if "coincide" not in message:
                raise UsageError(message) from None
            raise UsageError(f"a point of the grid and the source (--zp) {message.replace('r and r_source ', '')}; "
                             "move the grid off the source or map --part scattered") from None


def _connect(address: str):
    """A ``dask.distributed.Client`` of the scheduler at `address`."""
    try:
        from distributed import Client
    except ImportError:
        raise UsageError("--scheduler needs dask and distributed: pip install 'quenloc[dask]'") from None
    try:
        return Client(address)
    except (OSError, ValueError) as exc:
        raise UsageError(f"--scheduler: cannot connect to {address!r}: {exc}") from None


def _map_arrays(h, v, args, k_p, k_m, vals, settings, fields=None, groups=None) -> dict:
    """What the map's .npz holds: its axes, media, settings and values (or a
    dipole's fields and the integrals they came from: ``integrals`` for one
    placement of source and observers, ``integrals_<placement>`` over its
    rows of heights for two)."""
    common = dict(zp=np.float64(args.zp), k_p=np.float64(k_p), k_m=np.complex128(k_m),
                  eps=np.complex128(args.eps if args.eps is not None else np.nan),
                  eps_upper=np.float64(args.eps_upper), settings=json.dumps(settings), quenloc_version=__version__)
    if fields is None:
        arrays = dict(rho=h, z=v, values=vals["up"], components=np.array(COMPONENTS))
    else:
        axes = (dict(rho=h, z=v, azimuth=np.float64(args.azimuth)) if args.plane == "rz"
                else dict(x=h, y=v, height=np.float64(args.height)))
        arrays = dict(plane=args.plane, dipole=args.dipole, **axes, **fields, E_unit=_figures.E_UNIT, part=args.part,
                      placements=np.array([g[0] for g in groups]))
        for name, integrals in vals.items():
            key = "" if len(vals) == 1 else f"_{name}"
            arrays["integrals" + key] = integrals
            arrays["integral_names" + key] = np.array(_maps.integral_names(name, integrals.shape[-1]))
        if "H" in fields:
            arrays["H_unit"] = _figures.H_UNIT
    return {**arrays, **common}

# ----------------------------------------------------------------------------
# rates


def _rate_heights(args: argparse.Namespace, scale: float = 1.0) -> tuple[np.ndarray, str]:
    """The heights of ``rates`` and the option they come from: --z, or
    --nz heights spaced logarithmically from --z-min to --z-max (by default
    0.01 to 20 times `scale`, the length 1/k_p in the command's unit)."""
    ranged = [name for name in ("z_min", "z_max", "nz") if getattr(args, name) is not None]
    if args.z is not None:
        if ranged:
            raise UsageError(f"--z gives the heights; it does not go with --{ranged[0].replace('_', '-')}")
        _check_memory(args.z.size, f"--z gives {args.z.size} heights, which", BYTES_PER_HEIGHT)
        return args.z, "--z"
    z_min = 0.01 * scale if args.z_min is None else args.z_min
    z_max = 20.0 * scale if args.z_max is None else args.z_max
    nz = 400 if args.nz is None else args.nz
    if z_min == 0 or z_max == 0 or (z_min < 0) != (z_max < 0):
        raise UsageError(f"--z-min and --z-max must be nonzero and on one side of the interface (the heights are "
                         f"spaced logarithmically between them), got {z_min:g} and {z_max:g}; give --z for a list "
                         "of heights on both sides")
    if not z_min < z_max:
        raise UsageError(f"--z-min must be below --z-max, got {z_min:g} and {z_max:g}")
    _check_memory(nz, f"--nz {nz}: {nz} heights", BYTES_PER_HEIGHT)
    return np.geomspace(z_min, z_max, nz), "--z-min" if z_min < 0 else "--z-max"


def _rate_columns(rates, orientation: str, quasi: Optional[tuple], error: bool,
                  lead: Optional[tuple] = None) -> dict[str, np.ndarray]:
    """The columns of ``rates``: z (or `lead`, a name and its values, such as
    the wavelengths of a spectrum at one height), then for each orientation
    its parts and, unless `quasi` is None, the quasi-static law
    (``perpendicular_total``, ...), then the error."""
    perp_q, par_q = quasi if quasi is not None else (None, None)
    if orientation == "both":
        chosen = {"perpendicular": (rates.perpendicular, perp_q), "parallel": (rates.parallel, par_q)}
    elif orientation == "isotropic":
        chosen = {"isotropic": (rates.isotropic, None if quasi is None else (perp_q + 2.0 * par_q) / 3.0)}
    else:
        chosen = {orientation: (getattr(rates, orientation), perp_q if orientation == "perpendicular" else par_q)}
    columns = {"z": np.asarray(rates.z, dtype=float)} if lead is None else {lead[0]: np.asarray(lead[1], dtype=float)}
    rows = next(iter(columns.values())).size
    for name, (parts, q) in chosen.items():
        for part in RATE_PARTS:
            columns[f"{name}_{part}"] = np.asarray(getattr(parts, part), dtype=float).reshape(rows)
        if q is not None:
            columns[f"{name}_quasi_static"] = np.asarray(q, dtype=float) + 0.0  # no -0.0 for a lossless medium
    if error:
        columns["error"] = np.asarray(rates.error, dtype=float).reshape(rows)
    return columns


def _rate_curves(columns: dict) -> tuple[dict, Optional[dict]]:
    """The curves and quasi-static laws (None: not given) of
    :func:`quenloc._figures.rates_figure` from the columns."""
    names = [c[: -len("_total")] for c in columns if c.endswith("_total")]
    curves = {n: {part: columns[f"{n}_{part}"] for part in RATE_PARTS} for n in names}
    if not any(c.endswith("_quasi_static") for c in columns):
        return curves, None
    return curves, {n: columns[f"{n}_quasi_static"] for n in names}


def _rates_text(columns: dict, fmt: str, header: dict, first_line: Optional[str] = None) -> str:
    """The columns as CSV, JSON (`header` first, then one object per row) or
    an aligned table (under `first_line`, by default the media of `header`
    with the words of heights in units of 1/k_p)."""
    names = list(columns)
    lead = names[0]  # "z", or "wavelength" for a spectrum
    rows = np.column_stack([columns[n] for n in names])
    if fmt == "csv":
        return "\n".join([",".join(names)] + [",".join(repr(float(v)) for v in row) for row in rows]) + "\n"
    quasi = any(n.endswith("_quasi_static") for n in names)
    if fmt == "json":
        orientations = [n[: -len("_total")] for n in names if n.endswith("_total")]
        parts = [*RATE_PARTS, *(["quasi_static"] if quasi else [])]
        entries = []
        for i, x in enumerate(columns[lead]):
            entry = {lead: float(x)}
            for o in orientations:
                entry[o] = {part: float(columns[f"{o}_{part}"][i]) for part in parts}
            if "error" in columns:
                entry["error"] = float(columns["error"][i])
            entries.append(entry)
        return json.dumps({**header, "orientations": orientations, "parts": parts,
                           "heights" if lead == "z" else "wavelengths": entries}, indent=1) + "\n"
    short = {"perpendicular": "perp", "parallel": "par", "isotropic": "iso", "nonradiative": "nonrad",
             "quasi_static": "qstatic"}

    def shown(name):  # perp.total, par.qstatic, ...
        orientation, _, part = name.partition("_")
        return f"{short.get(orientation, orientation)}.{short.get(part, part)}" if part else name

    if first_line is None:
        first_line = (f"{header['media']}; heights in units of 1/k_p; rates relative to the unbounded medium"
                      + (" (qstatic: the quasi-static law of the quenching)" if quasi else ""))
    lines = [first_line]
    lines.append(f"{lead:>11}" + "".join(f" {shown(n):>14}" for n in names[1:]))
    for row in rows:
        lines.append(f"{row[0]:11.5g}" + "".join(f" {v:14.7g}" for v in row[1:]))
    return "\n".join(lines) + "\n"


def _structure_header(s: Structure, i: Optional[int] = 0) -> dict:
    """What the printed numbers of a command with --layer or --wavelength
    say of the structure: the wavelength (`i`; None for a spectrum's), the
    unit, and the media and layers (names of materials, or numbers)."""
    def value(v, name=None):
        if name is not None:
            return name
        return [complex(v).real, complex(v).imag]

    m = s.media[0 if i is None else i]
    header = {}
    if s.wavelengths is not None and i is not None:
        header["wavelength"] = float(s.wavelengths[i])
    header["lengths_in"] = s.unit or "1/k_p"
    if i is None:  # a spectrum: materials by name, numbers as given
        header["eps_upper"] = s.names["upper"] or float(s.eps_upper)
        header["eps_lower"] = value(s.eps_lower, s.names["lower"])
        header["layers"] = [{"eps": value(e, n), "thickness": float(d)}
                            for n, (e, d) in zip(s.names["layers"], s.layers or ())]
    else:
        k_p, k_m = _request.field_media(m.k0, m.eps_upper, m.eps_lower)
        header.update(k_p=k_p, k_m=[k_m.real, k_m.imag], eps_upper=float(m.eps_upper),
                      eps_lower=value(m.eps_lower),
                      layers=[{"eps": value(e), "thickness": float(d)} for e, d in m.layers or ()])
    return header


def cmd_rates(args: argparse.Namespace, out=sys.stdout) -> int:
    mode = _outputs.new_file_mode()
    s = structure_from(args)
    if s.wavelengths is not None and s.wavelengths.size > 1:
        return _rates_spectrum(args, s, out, mode)
    k0, eps_upper, eps_lower = s.k0, s.eps_upper, s.eps_lower
    m, k_p, k_m = _at_wavelength(args, s)
    # The default heights: 0.01 .. 20 / k_p, in the unit of the command.
    z, z_option = _rate_heights(args, 1.0 if s.unit is None else 1.0 / k_p)
    _outside_stack(s, z, z_option, "an emitter")
    below = z < 0
    if below.any() and not (k_m.imag == 0 and k_m.real > 0):
        raise UsageError(f"{z_option}: heights below the interface (an emitter inside the lower medium) need a "
                         f"lossless lower medium, eps real and > 0, got k_m = {k_m:.6g}")
    paths = None
    if args.out is not None:
        suffix = ".json" if args.format == "json" else ".csv"
        paths = _output_paths(args.out, RATES_STEM, (suffix, ".png"))
        _check_writable(paths[0].parent)
    options = _api_options(args, z=z_option)
    options.update(layers="--layer", k0="--wavelength")
    t0 = time.perf_counter()
    rates = _named(options, decay_rates, k0, eps_upper, eps_lower, z, rtol=args.rtol, method=args.method,
                   error=args.error, n_threads=args.threads, default=z_option, **s.api)
    # The quasi-static law is that of two media; beside a stack it is not given.
    quasi = None if s.layers else quasi_static_rates(m.k0, m.eps_upper, m.eps_lower, z)
    seconds = time.perf_counter() - t0
    columns = _rate_columns(rates, args.orientation, quasi, args.error)
    bad = ~np.isfinite(np.column_stack(list(columns.values()))).all(axis=1)
    if bad.any():
        raise RuntimeError(f"the decay rates are not finite at {int(bad.sum())} heights, first at z = "
                           f"{float(z[bad][0]):g}")
    if s.api:
        media = s.text()
        header = {**_structure_header(s), "method": args.method, "rtol": args.rtol, "media": media}
        first_line = (f"{media}; heights in {s.unit or 'units of 1/k_p'}; rates relative to the unbounded medium"
                      + ("" if s.layers else " (qstatic: the quasi-static law of the quenching)"))
    else:
        media = f"k_p = {k_p:g}, k_m = {k_m:.10g}"
        header = {"k_p": k_p, "k_m": [k_m.real, k_m.imag], "eps_upper": args.eps_upper,
                  "eps_lower": [eps_lower.real, eps_lower.imag], "method": args.method, "rtol": args.rtol,
                  "media": media}
        first_line = None
    text = _rates_text(columns, "csv" if args.format == "table" and paths is not None else args.format, header,
                       first_line)
    if paths is None:
        out.write(text)
        return 0
    sides = "both" if below.any() and (~below).any() else ("below" if below.any() else "above")
    if s.api:
        title = _figures.rates_title(eps_upper=m.eps_upper, eps=m.eps_lower, k_m=k_m, sides=sides,
                                     **s.figure_words())
    else:
        title = _figures.rates_title(eps_upper=args.eps_upper, eps=args.eps, k_m=k_m, sides=sides)
    curves, quasi_curves = _rate_curves(columns)
    figure = dict(unit=s.unit, far=_figures.RATE_FAR / k_p, bound=bool(s.layers)) if s.api else {}

    def draw(tmp):
        _figures.save_png(_figures.rates_figure(z, curves, title=title, quasi_static=quasi_curves, **figure), tmp)

    return _write_rates(args, paths, text, draw, mode, f"{z.size:,} heights", seconds, out)


def _write_rates(args, paths, text: str, draw, mode, what: str, seconds: float, out) -> int:
    """The numbers and the picture of ``rates``, all or nothing, and the line that says so."""
    t1 = time.perf_counter()
    args.map_written = []
    try:
        _outputs.write_all_or_nothing([(paths[0], lambda tmp: Path(tmp).write_text(text)), (paths[1], draw)], mode,
                                      written=args.map_written)
    except _outputs.OutputError as exc:
        raise _outputs.OutputError(f"--out: {exc}") from None
    print(f"computed the decay rates at {what} in {seconds:.2f} s ({_where(args)}); wrote {paths[0]} "
          f"and {paths[1]} in {time.perf_counter() - t1:.2f} s", file=out)
    return 0


def _rates_spectrum(args: argparse.Namespace, s: Structure, out, mode) -> int:
    """``rates`` over several wavelengths: the rates of an emitter at one
    height against the wavelength, the numbers and a figure of the parts."""
    for name in ("z_min", "z_max", "nz"):
        if getattr(args, name) is not None:
            raise UsageError(f"--{name.replace('_', '-')}: a spectrum (several wavelengths) is computed at one "
                             "height: give it as --z H")
    if args.z is None:
        raise UsageError("--wavelength: a spectrum (several wavelengths) is computed at one height: give it as --z H")
    if args.z.size != 1:
        raise UsageError(f"--z: a spectrum (several wavelengths) is computed at one height, got {args.z.size} heights")
    z = float(args.z[0])
    _outside_stack(s, z, "--z", "the emitter")
    paths = None
    if args.out is not None:
        suffix = ".json" if args.format == "json" else ".csv"
        paths = _output_paths(args.out, RATES_STEM, (suffix, ".png"))
        _check_writable(paths[0].parent)
    options = _api_options(args, z="--z")
    options.update(layers="--layer", k0="--wavelength")
    t0 = time.perf_counter()
    rates = _named(options, decay_rates, s.k0, s.eps_upper, s.eps_lower, [z], rtol=args.rtol, method=args.method,
                   error=args.error, n_threads=args.threads, default="--z", **s.api)
    seconds = time.perf_counter() - t0
    wl = s.wavelengths
    columns = _rate_columns(rates, args.orientation, None, args.error, lead=("wavelength", wl))
    bad = ~np.isfinite(np.column_stack(list(columns.values()))).all(axis=1)
    if bad.any():
        raise RuntimeError(f"the decay rates are not finite at {int(bad.sum())} wavelengths, first at "
                           f"{float(wl[bad][0]):g} {s.unit}")
    media = s.text(None)
    header = {**_structure_header(s, None), "z": z, "method": args.method, "rtol": args.rtol, "media": media}
    first_line = (f"{media}; height z = {z:g} {s.unit}; wavelengths in {s.unit}; rates relative to the unbounded "
                  "medium")
    text = _rates_text(columns, "csv" if args.format == "table" and paths is not None else args.format, header,
                       first_line)
    if paths is None:
        out.write(text)
        return 0
    # The title names the materials; plain numbers are the same at every wavelength.
    words = s.figure_words(0)
    words.pop("wavelength")
    m = s.media[0]
    _, k_m = _request.field_media(m.k0, m.eps_upper, m.eps_lower)
    title = _figures.spectrum_title(z=z, eps_upper=m.eps_upper, eps=m.eps_lower, k_m=k_m, **words)
    curves, _ = _rate_curves(columns)

    def draw(tmp):
        _figures.save_png(_figures.spectrum_figure(wl, curves, title=title, unit=s.unit, bound=bool(s.layers)), tmp)

    return _write_rates(args, paths, text, draw, mode, f"{wl.size:,} wavelengths", seconds, out)


# ----------------------------------------------------------------------------
# pattern


def _critical_directions(eps_upper: float, eps_lower: complex) -> tuple[tuple, Optional[float]]:
    """The critical angle's directions in a pattern's plane (radians
    clockwise from +z, as :func:`quenloc._figures.pattern_figure` takes
    them: in the denser half-space) and the angle itself from the normal
    there; ((), None) where the media are equal or the lower one is not
    transparent."""
    if eps_lower.imag != 0 or not eps_lower.real > 0 or eps_lower.real == eps_upper:
        return (), None
    n_u, n_l = math.sqrt(eps_upper), math.sqrt(eps_lower.real)
    angle = math.asin(min(n_u, n_l) / max(n_u, n_l))
    if n_l > n_u:
        return (math.pi - angle, math.pi + angle), angle
    return (angle, 2.0 * math.pi - angle), angle


def cmd_pattern(args: argparse.Namespace, out=sys.stdout) -> int:
    mode = _outputs.new_file_mode()
    s = structure_from(args, "the pattern")
    k0, eps_upper, eps_lower = s.k0, s.eps_upper, s.eps_lower
    # The numbers at the wavelength (the same as k0, eps_upper, eps_lower without --wavelength).
    m, k_p, k_m = _at_wavelength(args, s)
    npz_path, png_path = _output_paths(args.out, PATTERN_STEM)
    transparent = m.eps_lower.imag == 0 and m.eps_lower.real > 0
    _outside_stack(s, args.z, "--z", "the dipole")
    if args.bfp is None:
        for name in ("medium", "pixels"):
            if getattr(args, name) is not None:
                raise UsageError(f"--{name} is for the back focal plane: give --bfp NA as well")
    _check_writable(npz_path.parent)
    options = _api_options(args, z="--z", p="--dipole", na="--bfp", medium="--medium", n_pixels="--pixels")
    options.update(layers="--layer", k0="--wavelength")
    psi = np.linspace(0.0, 2.0 * math.pi, args.nangles)
    opposite = psi > math.pi
    theta = np.where(opposite, 2.0 * math.pi - psi, psi)
    phi = math.radians(args.azimuth) + np.where(opposite, math.pi, 0.0)
    t0 = time.perf_counter()
    power = _named(options, emission_pattern, k0, eps_upper, eps_lower, args.dipole, args.z, theta, phi,
                   default="--z", **s.api)
    bfp = None
    if args.bfp is not None:
        medium = args.medium or "lower"
        s_x, s_y, image = _named(options, back_focal_plane, k0, eps_upper, eps_lower, args.dipole, args.z, args.bfp,
                                 medium=medium, n_pixels=args.pixels or 201, default="--bfp", **s.api)
        # The critical angle's circle: n sin theta of the other medium, where it is the rarer, transparent one
        # (layers between them do not move it: n sin theta is the same in every one).
        n_upper, n_lower = math.sqrt(m.eps_upper), (math.sqrt(m.eps_lower.real) if transparent else 0.0)
        n_obj, n_other = (n_lower, n_upper) if medium == "lower" else (n_upper, n_lower)
        bfp = dict(s_x=s_x, s_y=s_y, image=image, na=args.bfp, medium=medium,
                   critical_s=n_other if 0.0 < n_other < n_obj else None)
    rates = _named(options, decay_rates, k0, eps_upper, eps_lower, [args.z], rtol=args.rtol, default="--z", **s.api)
    seconds = time.perf_counter() - t0
    # The scattered field at the emitter is diagonal: the rate of any moment
    # (a rotating one too) weighs the two orientations by |p_z|^2 and |p_x|^2 + |p_y|^2.
    unit_p = args.dipole / np.sqrt((np.abs(args.dipole) ** 2).sum())
    a, b = abs(unit_p[2]) ** 2, abs(unit_p[0]) ** 2 + abs(unit_p[1]) ** 2
    parts = {part: float(a * getattr(rates.perpendicular, part)[0] + b * getattr(rates.parallel, part)[0])
             for part in RATE_PARTS}
    lower = (psi > 0.5 * math.pi) & (psi < 1.5 * math.pi)
    drawn = np.where(lower & (not transparent), np.nan, power)
    if not np.isfinite(power).all():
        raise RuntimeError("the emission pattern is not finite")
    critical, angle = _critical_directions(m.eps_upper, m.eps_lower)
    if s.api:
        words = s.figure_words()
        upper_words, lower_words = _figures._media_words(m.eps_upper, m.eps_lower, k_m, names=words["names"])
        title = _figures.pattern_title(args.dipole, z=args.z, eps_upper=m.eps_upper, eps=m.eps_lower, k_m=k_m,
                                       azimuth=args.azimuth, **words)
    else:
        upper_words, lower_words = _figures._media_words(args.eps_upper, args.eps, k_m)
        title = _figures.pattern_title(args.dipole, z=args.z, eps_upper=args.eps_upper, eps=args.eps, k_m=k_m,
                                       azimuth=args.azimuth)

    def draw(tmp):
        _figures.save_png(_figures.pattern_figure(psi, power, title=title, azimuth=args.azimuth,
                                                  upper_label=upper_words or "vacuum", lower_label=lower_words,
                                                  lower_drawn=transparent, critical=critical, bfp=bfp), tmp)

    arrays = dict(psi=psi, theta=theta, phi=phi, power=power, dipole=args.dipole, z=np.float64(args.z),
                  azimuth=np.float64(args.azimuth), k_p=np.float64(k_p), k_m=np.complex128(k_m),
                  eps=np.complex128(m.eps_lower if s.api else args.eps if args.eps is not None else np.nan),
                  eps_upper=np.float64(m.eps_upper), quenloc_version=__version__,
                  **{f"rate_{part}": np.float64(v) for part, v in parts.items()})
    if s.api:
        arrays.update(_structure_arrays(s))
    if bfp is not None:
        arrays.update(s_x=bfp["s_x"], s_y=bfp["s_y"], bfp=bfp["image"], na=np.float64(args.bfp),
                      medium=bfp["medium"])
    t1 = time.perf_counter()
    args.map_written = []
    try:
        _outputs.write_all_or_nothing([(npz_path, lambda tmp: _outputs.write_npz(tmp, arrays)), (png_path, draw)],
                                      mode, written=args.map_written)
    except _outputs.OutputError as exc:
        raise _outputs.OutputError(f"--out: {exc}") from None
    total = parts["total"]
    shares = [f"radiated up {parts['up']:.4g} ({parts['up'] / total:.1%})",
              f"down {parts['down']:.4g} ({parts['down'] / total:.1%})",
              f"{'absorbed or guided' if s.layers else 'absorbed'} {parts['nonradiative']:.4g} "
              f"({parts['nonradiative'] / total:.1%})"]
    if parts["plasmon"] != 0:
        shares.append(f"of it into {'bound modes' if s.layers else 'the surface plasmon'} {parts['plasmon']:.4g}")
    print(f"decay rate {total:.6g} (relative to the unbounded medium): {', '.join(shares)}", file=out)
    peak = int(np.nanargmax(drawn))
    side = (args.azimuth + (180.0 if opposite[peak] else 0.0)) % 360.0
    polar = math.degrees(theta[peak])
    into = "the upper medium" if polar < 90 else f"the lower medium, {180.0 - polar:.2f}° from -z"
    words = f"brightest direction in the plane: {polar:.2f}° from +z at azimuth {side:g}° (into {into}), " \
            f"dP/dOmega / P0 = {float(drawn[peak]):.4g}"
    if angle is not None:
        words += f"; critical angle {math.degrees(angle):.2f}°"
    print(words, file=out)
    print(f"computed in {seconds:.2f} s; wrote {npz_path} and {png_path} in {time.perf_counter() - t1:.2f} s",
          file=out)
    return 0


# ----------------------------------------------------------------------------


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(prog="quenloc", description=__doc__.split("\n\n")[0].replace("``", ""))
    parser.add_argument("--version", action="version", version=f"quenloc {__version__}")
    sub = parser.add_subparsers(dest="command", metavar="{info,eval,map,rates,pattern}", parser_class=_Parser)
    sub.required = True

    p_info = sub.add_parser("info", help="versions, build and CPU facts", description="Versions of quenloc, NumPy and xsf, the interpreter the core was built for, OpenMP's thread count and the column method's vector path.")
    p_info.set_defaults(func=cmd_info)

    p_eval = sub.add_parser("eval", help="the six integrals, or a dipole's E or H, at given points",
                            description="The six integrals at points (rho, z, zp), or with --dipole the electric or "
                                        "magnetic field of a dipole at --source at points (x, y, z) on either side of "
                                        "the interface, in units of the dipole's own scale in the upper medium: E in "
                                        f"{E_UNIT_WORDS}, H in {H_UNIT_WORDS}, time factor exp(+i omega t). Lists "
                                        "broadcast (equal length or length 1). A dipole's field may pass a stack "
                                        "of layers (--layer) and be asked at a wavelength (--wavelength, lengths "
                                        "then in --unit).",
                            epilog="Exit status: 0 done; 1 the values were not finite or memory ran out; 2 bad "
                                   "input, one line naming the option; 130 interrupted.")
    add_media(p_eval)
    pts = p_eval.add_argument_group("points (units of 1/k_p)")
    pts.add_argument("--rho", type=parse_floats, default=None, help="horizontal distances >= 0: '0.5' or '0,0.5,1' or 'start:stop:count'")
    pts.add_argument("--z", type=parse_floats, default=None,
                     help="observer heights: >= 0 for the six integrals; with --dipole either sign (z >= 0 is above "
                          "the interface)")
    pts.add_argument("--zp", type=parse_floats, default=None, help="source heights <= 0")
    dip = p_eval.add_argument_group("a dipole's field (instead of the six integrals)")
    dip.add_argument("--dipole", type=parse_dipole, default=None, metavar="DIR",
                     help="an electric dipole: x, y, z or its moment 'px,py,pz' (complex entries allowed); fields per |p|")
    dip.add_argument("--source", type=parse_point, default=None, metavar="X,Y,Z",
                     help="the dipole's place; Z <= 0 is below the interface, Z > 0 above it")
    dip.add_argument("--x", type=parse_floats, default=None, help="observers' x (lists as for --rho)")
    dip.add_argument("--y", type=parse_floats, default=None, help="observers' y")
    dip.add_argument("--field", choices=("E", "H"), default=None,
                     help="E (default; from the integrals of G) or H (from those of G and curl G)")
    dip.add_argument("--part", choices=("total", "scattered"), default=None,
                     help="total (default) or scattered: without the dipole's own field in the medium it sits in "
                          "(the same on the other side, where there is only the transmitted field)")
    add_tuning(p_eval)
    p_eval.add_argument("--error", action="store_true",
                        help="also an estimate of each point's error, relative to its largest integral")
    p_eval.add_argument("--format", choices=("table", "csv", "json"), default="table", help="output format (default: aligned table)")
    p_eval.set_defaults(func=cmd_eval)

    p_map = sub.add_parser("map", help="near-field map over a plane, saved as .npz and .png",
                           description="The six integrals over a (rho, z) grid for one source height, or with --dipole "
                                       "the electric or magnetic field of a dipole there or in a plane of fixed height, "
                                       "saved as OUT.npz (axes, media, settings, values or fields) and drawn as OUT.png. "
                                       "A dipole's fields are in units of the dipole's own scale in the upper medium: "
                                       "E in k_p^3 |p| / (4 pi eps0 eps_p), H in c k_p^3 |p| / (4 pi sqrt(eps_p)), "
                                       "lengths in 1/k_p, time factor exp(+i omega t). A dipole's field may pass a "
                                       "stack of layers (--layer; the grid's rows inside it are not computed: NaN, "
                                       "drawn grey) and be mapped at a wavelength (--wavelength, lengths then in "
                                       "--unit).",
                           epilog="Before computing, map checks the input, that the result fits in the memory available "
                                  "and that the folder of --out can be written; the files appear only when both are "
                                  "complete, with the modes of any new file (umask). Exit status: 0 done; 1 the files "
                                  "could not be written (disk full, ...), the values were not finite or memory ran out; "
                                  "2 bad input, including a grid too large for the memory or an --out that cannot be "
                                  "written; 130 interrupted (nothing written).")
    add_media(p_map)
    grid = p_map.add_argument_group("grid (units of 1/k_p)")
    grid.add_argument("--zp", type=finite_float, required=True,
                      help="source height (<= 0: below the interface; > 0, above it, with --dipole)")
    grid.add_argument("--plane", choices=("rz", "xy"), default="rz",
                      help="rz (default): the vertical half-plane through the source, rho >= 0 and z from "
                           "--z-min to --z-max, at --azimuth; xy: the horizontal plane at --height, centred above "
                           "the source (needs --dipole)")
    grid.add_argument("--rho-max", type=finite_float, default=None,
                      help="last rho (default 10, with --wavelength 10/k_p); for --plane xy the half-width of the "
                           "square")
    grid.add_argument("--rho-min", type=finite_float, default=None, help="first rho (default 0; --plane rz)")
    grid.add_argument("--z-min", type=finite_float, default=None,
                      help="lowest observer (--plane rz): default 0 for a source below the interface; for a source "
                           "above it (--zp > 0, --dipole) -z_max/2, the lower medium half as deep as the upper is high; "
                           "below 0 with --dipole only")
    grid.add_argument("--z-max", type=finite_float, default=None,
                      help="highest observer (default 5, or 2 zp for a source above 2.5; --plane rz)")
    grid.add_argument("--nrho", type=int_at_least(2), default=None, help="columns, at least 2 (default 200; --plane rz)")
    grid.add_argument("--nz", type=int_at_least(2), default=None,
                      help="heights per column, at least 2 (default 100; --plane rz)")
    grid.add_argument("--azimuth", type=finite_float, default=None,
                      help="azimuth of the half-plane in degrees from the x axis (default 0: the x-z plane, "
                           "x >= x'; --plane rz with --dipole)")
    grid.add_argument("--height", type=finite_float, default=None,
                      help="height of the plane (--plane xy; < 0: below the interface)")
    grid.add_argument("--nxy", type=int_at_least(2), default=None, help="points per side (default 121; --plane xy)")
    grid.add_argument("--uniform", action="store_true",
                      help="equally spaced points in the plane xy (default: spaced more finely near the source, "
                           "where the near field varies on the scale of its distance below the plane, and "
                           "more coarsely towards the edges; --plane xy)")
    draw = p_map.add_argument_group("picture")
    draw.add_argument("--dipole", type=parse_dipole, default=None, metavar="DIR",
                      help="draw the field of an electric dipole at the source: x, y, z or its moment 'px,py,pz' "
                           "(complex entries allowed, e.g. '1,1j,0' for a rotating dipole); its size does not "
                           "matter (fields per |p|)")
    draw.add_argument("--part", choices=("total", "scattered"), default=None,
                      help="with --dipole: total (default) or scattered, without the dipole's own field on its side "
                           "of the interface (the other side has only the transmitted field)")
    draw.add_argument("--component", default=None,
                      help=f"what to draw: one of the six integrals {', '.join(COMPONENTS)} (default U), or with "
                           f"--dipole {', '.join(FIELD_COMPONENTS)} (default E: the whole vector)")
    draw.add_argument("--quantity", choices=(*PARTS, "E2", "H2"), default=None,
                      help="abs (modulus; log scale where it spans decades), abs2 (its square), re (real part: "
                           "wavefronts), im, or phase; default abs, with --dipole abs2. E2 and H2 are short for "
                           "--component E --quantity abs2 (|E|^2) and the same for H")
    draw.add_argument("--vmin", type=finite_float, default=None, help="lower end of the colour scale (default: automatic)")
    draw.add_argument("--vmax", type=finite_float, default=None, help="upper end of the colour scale (default: automatic)")
    add_tuning(p_map, columns_only=True)
    p_map.add_argument("--chunk", type=int_at_least(1), default=None,
                       help="columns per native call (default: 16 first, then as many as take about a quarter "
                            "second; not used with --scheduler or --plane xy)")
    p_map.add_argument("--scheduler", metavar="ADDRESS", default=None,
                       help="compute on the Dask cluster of this scheduler, e.g. tcp://host:8786 (needs quenloc[dask]); "
                            "--threads is then the OpenMP team of every task (default: each worker's share of its host's cores)")
    p_map.add_argument("--no-progress", action="store_true", help="no progress bar even on a terminal")
    p_map.add_argument("--out", required=True,
                       help=f"output prefix: writes OUT.npz and OUT.png (a trailing .npz or .png is dropped); "
                            f"a folder (ending with '/' or existing) gets {MAP_STEM}.npz and {MAP_STEM}.png")
    p_map.set_defaults(func=cmd_map)

    p_rates = sub.add_parser("rates", help="decay rates of an emitter against its height, with their parts",
                             description="The decay rate of an electric-dipole emitter against its height, relative "
                                         "to the same emitter in the unbounded medium it sits in, with its parts: "
                                         "radiated up, radiated down, absorbed (nonradiative) and launched into the "
                                         "surface plasmon (a part of the absorbed), and the quasi-static law of the "
                                         "quenching, for emitters perpendicular and parallel to the interface. "
                                         "Heights in units of 1/k_p; below the interface (z < 0) the lower medium "
                                         "must be lossless. Beside a stack of layers (--layer) the plasmon part is "
                                         "the power into every bound mode. With --wavelength lengths are in --unit; "
                                         "several wavelengths give a spectrum at one height, --z H.",
                             epilog="The numbers go to standard output as a table, CSV or JSON; with --out they go "
                                    "to OUT.csv (OUT.json with --format json) and the figure, log-log, to OUT.png, "
                                    "both or neither. Exit status: 0 done; 1 the files could not be written, the "
                                    "values were not finite or memory ran out; 2 bad input, one line naming the "
                                    "option; 130 interrupted (nothing written).")
    add_media(p_rates)
    heights = p_rates.add_argument_group("heights (units of 1/k_p)")
    heights.add_argument("--z", type=parse_floats, default=None,
                         help="the heights, nonzero: '0.5', '0.1,0.5,1' or 'start:stop:count' (instead of the "
                              "logarithmic range)")
    heights.add_argument("--z-min", type=finite_float, default=None, help="lowest height (default 0.01)")
    heights.add_argument("--z-max", type=finite_float, default=None,
                         help="highest height (default 20); both negative for an emitter below the interface")
    heights.add_argument("--nz", type=int_at_least(1), default=None,
                         help="heights spaced logarithmically from --z-min to --z-max (default 400)")
    p_rates.add_argument("--orientation", choices=ORIENTATIONS, default="both",
                         help="both (default): perpendicular and parallel to the interface; or one of them; or "
                              "isotropic, the average over orientations")
    add_tuning(p_rates, rates=True)
    p_rates.add_argument("--error", action="store_true",
                         help="also a column with each height's estimated relative error of the totals")
    p_rates.add_argument("--format", choices=("table", "csv", "json"), default="table",
                         help="output format on standard output (default: aligned table); with --out, csv or json "
                              "picks the file")
    p_rates.add_argument("--out", default=None,
                         help=f"output prefix: writes OUT.csv (or OUT.json) and OUT.png instead of printing; a "
                              f"folder (ending with '/' or existing) gets {RATES_STEM}.*")
    p_rates.set_defaults(func=cmd_rates)

    p_pattern = sub.add_parser("pattern", help="emission pattern of a dipole, and its back-focal-plane image",
                               description="The far-field emission pattern of an electric dipole at height --z "
                                           "(units of 1/k_p), dP/dOmega divided by the dipole's power in the "
                                           "unbounded medium it sits in, as a polar diagram in the vertical plane "
                                           "at --azimuth through both half-spaces (the lower one where it is "
                                           "lossless), and with --bfp the image in the back focal plane of an "
                                           "objective of that numerical aperture. Writes OUT.npz (the numbers) and "
                                           "OUT.png, and prints how the decay rate splits (radiated up, down, "
                                           "absorbed) and the brightest direction. With --layer the dipole lies "
                                           "above or below a stack of layers; with --wavelength (one) lengths are "
                                           "in --unit.",
                               epilog="Exit status: 0 done; 1 the files could not be written or the values were "
                                      "not finite; 2 bad input, one line naming the option; 130 interrupted "
                                      "(nothing written).")
    add_media(p_pattern)
    emitter = p_pattern.add_argument_group("emitter")
    emitter.add_argument("--dipole", type=parse_dipole, required=True, metavar="DIR",
                         help="x, y, z or the moment 'px,py,pz' (complex entries allowed, e.g. '1,1j,0')")
    emitter.add_argument("--z", type=finite_float, required=True,
                         help="height of the dipole, nonzero (< 0: inside a lossless lower medium)")
    view = p_pattern.add_argument_group("picture")
    view.add_argument("--azimuth", type=finite_float, default=0.0,
                      help="azimuth of the plane of the polar diagram in degrees from the x axis (default 0: x-z)")
    view.add_argument("--nangles", type=int_at_least(8), default=1441,
                      help="directions over the full circle of the diagram (default 1441: every quarter degree)")
    view.add_argument("--bfp", type=finite_float, default=None, metavar="NA",
                      help="also the back-focal-plane image of an objective of this numerical aperture")
    view.add_argument("--medium", choices=("lower", "upper"), default=None,
                      help="the half-space the objective looks from (default lower, as through a cover slip; --bfp)")
    view.add_argument("--pixels", type=int_at_least(2), default=None,
                      help="pixels per side of the back-focal-plane image (default 201; --bfp)")
    p_pattern.add_argument("--rtol", type=finite_float, default=1e-10,
                           help="tolerance of the decay rate the summary splits (default 1e-10)")
    p_pattern.add_argument("--out", required=True,
                           help=f"output prefix: writes OUT.npz and OUT.png; a folder gets {PATTERN_STEM}.*")
    p_pattern.set_defaults(func=cmd_pattern)
    return parser


def _join_negative_values(argv: Sequence[str]) -> list[str]:
    """``--eps -10-1j`` -> ``--eps=-10-1j``: argparse takes a value that starts
    with '-' for an option unless it is a plain negative number."""
    out: list[str] = []
    i = 0
    while i < len(argv):
        tok = argv[i]
        nxt = argv[i + 1] if i + 1 < len(argv) else None
        if tok.startswith("--") and "=" not in tok and nxt is not None and re.match(r"^-([\d.(]|inf|nan)", nxt, re.I):
            out.append(f"{tok}={nxt}")
            i += 2
        else:
            out.append(tok)
            i += 1
    return out


def main(argv: Optional[Sequence[str]] = None, *, out=None, on_map: Optional[Callable[[MapRun], None]] = None) -> int:
    """Run the command line on `argv` (default ``sys.argv[1:]``) and return the exit status.

    Errors are one line on standard error, never a traceback. `out` takes the
    commands' output instead of standard output; `on_map` is called with the
    :class:`MapRun` of a finished ``map`` (the main job reads its timings so).
    """
    parser = build_parser()
    args = None
    try:
        args = parser.parse_args(_join_negative_values(sys.argv[1:] if argv is None else list(argv)))
        status = args.func(args, out=out if out is not None else sys.stdout)
        sys.stdout.flush()
        if on_map is not None and getattr(args, "map_run", None) is not None:
            on_map(args.map_run)
        return status
    except Exception as exc:
        status = _failure(exc, args)
        if status is None:
            raise
        return status
    except KeyboardInterrupt as exc:
        return _failure(exc, args)


def _failure(exc: BaseException, args: Optional[argparse.Namespace]) -> Optional[int]:
    """One line on standard error for what stopped a command, and the exit
    status; None for an error that is not the command line's to report."""
    if _outputs.interrupted(exc):
        # An error raised while Ctrl-C propagated (by cleanup code) is the interrupt too.
        written = getattr(args, "map_written", None)
        if written:
            print(f"quenloc: interrupted after {' and '.join(written)} were written", file=sys.stderr)
        else:
            print("quenloc: interrupted; no files were written", file=sys.stderr)
        return EXIT_INTERRUPTED
    if isinstance(exc, (UsageError, ValueError, TypeError)):
        print(f"quenloc: error: {exc}", file=sys.stderr)
        return EXIT_USAGE
    if isinstance(exc, (_outputs.OutputError, RuntimeError)):
        print(f"quenloc: error: {exc}", file=sys.stderr)
        return EXIT_FAILED
    if isinstance(exc, MemoryError):
        print("quenloc: error: out of memory; use fewer points", file=sys.stderr)
        return EXIT_FAILED
    if isinstance(exc, BrokenPipeError):
        # The reader went away (`quenloc eval ... | head -1`): stop quietly, as other tools do.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return EXIT_FAILED
    if isinstance(exc, OSError):
        print(f"quenloc: error: cannot write the output: {exc.strerror or exc}", file=sys.stderr)
        return EXIT_FAILED
    return None


if __name__ == "__main__":
    sys.exit(main())