"""Command line: ``quenloc info``, ``quenloc eval`` and ``quenloc map``.

Lengths are in units of 1/k_p (the upper medium's wavenumber is 1); the lower
medium is given by its relative permittivity ``--eps`` (relative to the upper
medium's ``--eps-upper``) or directly by ``--k-m`` in units of k_p.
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
from typing import Callable, Optional, Sequence

import numpy as np

from . import __version__
from . import _field_kernels, _figures, _maps, _near_interface, _outputs, _request
from ._api import COMPONENTS, openmp_threads
from ._green import FIELD_QUANTITIES
from ._media import k_medium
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

#: File name stem of ``map`` when ``--out`` names a folder.
MAP_STEM = "quenloc_map"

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


def add_media(parser: argparse.ArgumentParser) -> None:
    group = parser.add_argument_group("media (lengths in units of 1/k_p)")
    lower = group.add_mutually_exclusive_group(required=True)
    lower.add_argument("--eps", type=parse_complex, help="relative permittivity of the lower medium, e.g. 2.25 or -10-1j")
    lower.add_argument("--k-m", type=parse_complex, help="wavenumber of the lower medium in units of k_p, e.g. 1.5 or 0.158-3.166j (Re >= 0, Im <= 0)")
    group.add_argument("--eps-upper", type=finite_float, default=1.0, help="real relative permittivity of the upper medium (default 1)")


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


def _checked(options: dict[str, str], *args, **kwargs) -> _request.Request:
    """The request of :func:`quenloc._request.check`, with a bad input's
    message prefixed by the option it is about: every point checked before
    any work."""
    try:
        return _request.check(*args, **kwargs)
    except (ValueError, TypeError) as exc:
        message = str(exc)
        first = re.match(r"\|?([A-Za-z_]+)", message)  # "z must ...", "|rho| must ..."
        if first is not None and first.group(1) in options:
            message = f"{options[first.group(1)]}: {message}"
        raise UsageError(message) from None


def _check_memory(points: int, what: str, per_point: int = BYTES_PER_POINT) -> None:
    """Refuse work whose arrays would not fit in the memory available, before allocating them."""
    shortfall = _outputs.memory_shortfall(points, per_point)
    if shortfall is not None:
        raise UsageError(f"{what} {shortfall}")


def add_tuning(parser: argparse.ArgumentParser, *, columns_only: bool = False) -> None:
    group = parser.add_argument_group("numerics")
    if not columns_only:
        group.add_argument("--method", choices=("auto", "batch", "columns"), default="auto",
                           help="adaptive per point (batch), one rule per column of equal rho (columns), or by the shape of the work (auto)")
    group.add_argument("--rtol", type=finite_float, default=1e-10,
                       help=f"tolerance of every row, relative to its largest component, {RTOL_RANGE[0]:g}..{RTOL_RANGE[1]:g} "
                            "(default 1e-10)")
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


def cmd_eval(args: argparse.Namespace, out=sys.stdout) -> int:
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
                       n_threads=args.threads)
    vals = _near_interface.evaluate(request)
    if args.format == "json":
        doc = {
            "k_p": k_p,
            "k_m": [k_m.real, k_m.imag],
            "method": args.method,
            "components": list(COMPONENTS),
            "points": [
                {"rho": float(r), "z": float(h), "zp": float(s),
                 **{name: [float(v.real), float(v.imag)] for name, v in zip(COMPONENTS, row)}}
                for r, h, s, row in zip(rho, z, zp, vals)
            ],
        }
        json.dump(doc, out, indent=1)
        out.write("\n")
    elif args.format == "csv":
        head = ["rho", "z", "zp"] + [f"{c}_{part}" for c in COMPONENTS for part in ("re", "im")]
        out.write(",".join(head) + "\n")
        for r, h, s, row in zip(rho, z, zp, vals):
            cells = [repr(float(r)), repr(float(h)), repr(float(s))]
            cells += [repr(float(x)) for v in row for x in (v.real, v.imag)]
            out.write(",".join(cells) + "\n")
    else:
        print(f"k_p = {k_p:g}, k_m = {k_m:.10g}; lengths in units of 1/k_p", file=out)
        head = f"{'rho':>10} {'z':>10} {'zp':>10}" + "".join(f" {name:>27}" for name in COMPONENTS)
        print(head, file=out)
        for r, h, s, row in zip(rho, z, zp, vals):
            cells = "".join(f" {v.real:+.6e}{v.imag:+.6e}j" for v in row)
            print(f"{r:10.4g} {h:10.4g} {s:10.4g}{cells}", file=out)
    return 0


# ----------------------------------------------------------------------------
# map


def _output_paths(value: str) -> tuple:
    """OUT.npz and OUT.png of ``--out``: a prefix, or a folder (a value that ends
    with a separator or names an existing folder) to write MAP_STEM.* into."""
    if value.strip() == "":
        raise UsageError("--out is empty: give a prefix such as out/map (writes out/map.npz and out/map.png) or a folder")
    try:
        return _outputs.output_paths(value, MAP_STEM)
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


def _map_options(args) -> None:
    """What map draws and where, checked; fills in the defaults that depend on --dipole and --plane."""
    dipole = args.dipole is not None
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
        args.z_max = 5.0 if args.z_max is None else args.z_max
        args.nrho = 200 if args.nrho is None else args.nrho
        args.nz = 100 if args.nz is None else args.nz
    else:
        for name in ("azimuth", "rho_min", "z_max", "nrho", "nz"):
            if getattr(args, name) is not None:
                raise UsageError(f"--{name.replace('_', '-')} is for --plane rz; the plane xy is --rho-max wide "
                                 "on either side of the source, at --height, with --nxy points per side")
        if args.height is None:
            raise UsageError("--plane xy needs --height, the observers' height above the interface (>= 0)")
        if args.height < 0:
            raise UsageError(f"--height must be >= 0 (the observers are in the upper medium), got {args.height:g}")
        args.nxy = 121 if args.nxy is None else args.nxy


def cmd_map(args: argparse.Namespace, out=sys.stdout) -> int:
    mode = _outputs.new_file_mode()
    k_p, k_m = media_from(args)
    _map_options(args)
    if args.zp > 0:
        raise UsageError(f"--zp must be <= 0 (the source is in the lower medium), got {args.zp:g}")
    if not args.rho_max > 0:
        raise UsageError(f"--rho-max must be positive, got {args.rho_max:g}")
    if args.plane == "rz":
        if args.zp == 0 and args.rho_min == 0:
            raise UsageError("--zp must be below the interface (< 0) when the grid starts at --rho-min 0, "
                             "where the observer at z = 0 would meet the source")
        if not args.z_max > 0:
            raise UsageError(f"--z-max must be positive, got {args.z_max:g}")
        if not 0 <= args.rho_min < args.rho_max:
            raise UsageError(f"--rho-min must be >= 0 and below --rho-max ({args.rho_max:g}), got {args.rho_min:g}")
        shape = (args.nrho, args.nz)
        what = f"--nrho {args.nrho} x --nz {args.nz}: {args.nrho * args.nz:.3g} points"
    else:
        if args.zp == 0 and args.height == 0 and args.nxy % 2 == 1:
            raise UsageError("--zp must be below the interface (< 0) for --height 0 and an odd --nxy, whose "
                             "middle point would meet the source")
        shape = (args.nxy, args.nxy)
        what = f"--nxy {args.nxy}: {args.nxy**2:.3g} points"
    npz_path, png_path = _output_paths(args.out)
    _check_memory(shape[0] * shape[1], what, BYTES_PER_POINT if args.dipole is None else BYTES_PER_POINT_DIPOLE)
    _check_writable(npz_path.parent)

    need_h = args.dipole is not None and args.component.startswith("H")
    integrals = "six" if args.dipole is None else ("fields" if need_h else "green")
    options = dict(rtol=args.rtol, lam_mult=args.lam_mult, detour=args.detour, n_gauss=args.n_gauss,
                   n_threads=args.threads)
    # Every point of the grid checked before the long computation starts.
    if args.plane == "rz":
        h = np.linspace(args.rho_min, args.rho_max, args.nrho)
        v = np.linspace(0.0, args.z_max, args.nz)
        _checked(_options(args, rho="--rho-max", z="--z-max", zp="--zp"), k_p, k_m, h[:, None], v[None, :], args.zp,
                 method="columns", p=args.p, integrals=integrals, **options)
    else:
        h = v = (np.linspace(-args.rho_max, args.rho_max, args.nxy) if args.uniform
                 else _maps.xy_axis(args.rho_max, args.nxy, args.height - args.zp))
        if args.p is not None:
            raise UsageError("--p fixes the column method's resolution; the plane xy, whose distances from the "
                             "source are mostly distinct, is computed by --method auto")
        distances, index = _maps.xy_distances(h, v)
        _checked(_options(args, rho="--rho-max", z="--height", zp="--zp"), k_p, k_m, distances, args.height,
                 args.zp, method="auto", integrals=integrals, **options)

    client = _connect(args.scheduler) if args.scheduler else None
    bar = None
    try:
        t0 = time.perf_counter()
        if args.plane == "rz":
            if not args.no_progress and sys.stderr.isatty():
                from tqdm import tqdm

                if client is None:
                    bar = tqdm(total=h.size, unit="col", desc="columns", file=sys.stderr)
                else:  # follows the cluster's tasks, which may hold parts of columns
                    bar = tqdm(total=h.size * v.size, unit="pt", unit_scale=True, desc="points", file=sys.stderr)
            vals = _maps.compute_map(k_p, k_m, h, v, args.zp, p=args.p, chunk=args.chunk, integrals=integrals,
                                     progress=bar.update if bar is not None else None, client=client, **options)
            method = "column method"
        else:
            if not args.no_progress and sys.stderr.isatty():
                from tqdm import tqdm

                bar = tqdm(total=distances.size, unit="pt", unit_scale=True, desc="distances", file=sys.stderr)
            vals = _maps.compute_points(k_p, k_m, distances, args.height, args.zp, integrals=integrals,
                                        progress=bar.update if bar is not None else None, client=client,
                                        **options)[index]
            method = "method auto over the distinct distances"
        fields = None
        if args.dipole is not None:
            fields = _maps.dipole_fields(vals, h, v, args.dipole, plane=args.plane, azimuth=args.azimuth,
                                         magnetic=need_h)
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

        def draw(tmp):
            _figures.save_png(_figures.map_figure(h, v, args.zp, vals[:, :, c], title=title, quantity=args.quantity,
                                                  component=args.component, vmin=args.vmin, vmax=args.vmax), tmp)
    else:
        title = _figures.dipole_title(args.component, args.quantity, moment=args.dipole, zp=args.zp,
                                      plane=args.plane, height=args.height, azimuth=args.azimuth, **media)

        def draw(tmp):
            _figures.save_png(_figures.dipole_figure(h, v, fields[args.component[0]], component=args.component,
                                                     quantity=args.quantity, title=title, plane=args.plane,
                                                     zp=args.zp, height=args.height, vmin=args.vmin,
                                                     vmax=args.vmax), tmp)
    t0 = time.perf_counter()
    args.map_written = []
    try:
        _outputs.write_all_or_nothing([
            (npz_path, lambda tmp: _outputs.write_npz(tmp, _map_arrays(h, v, args, k_p, k_m, vals, settings, fields))),
            (png_path, draw),
        ], mode, written=args.map_written)
    except _outputs.OutputError as exc:
        raise _outputs.OutputError(f"--out: {exc}") from None
    if args.scheduler:
        where = f"Dask cluster at {args.scheduler}"
    else:
        threads = min(args.threads, openmp_threads()) if args.threads else openmp_threads()
        where = f"{threads} thread{'s' if threads != 1 else ''}"
    args.map_run = MapRun(shape[0] * shape[1], seconds, time.perf_counter() - t0, where, (npz_path, png_path),
                          method)
    print(args.map_run.summary(), file=out)
    return 0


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


def _map_arrays(h, v, args, k_p, k_m, vals, settings, fields=None) -> dict:
    """What the map's .npz holds: its axes, media, settings and values (or a dipole's fields and their integrals)."""
    common = dict(zp=np.float64(args.zp), k_p=np.float64(k_p), k_m=np.complex128(k_m),
                  eps=np.complex128(args.eps if args.eps is not None else np.nan),
                  eps_upper=np.float64(args.eps_upper), settings=json.dumps(settings), quenloc_version=__version__)
    if fields is None:
        arrays = dict(rho=h, z=v, values=vals, components=np.array(COMPONENTS))
    else:
        axes = (dict(rho=h, z=v, azimuth=np.float64(args.azimuth)) if args.plane == "rz"
                else dict(x=h, y=v, height=np.float64(args.height)))
        arrays = dict(plane=args.plane, dipole=args.dipole, **axes, **fields, E_unit=_figures.E_UNIT,
                      integrals=vals, integral_names=np.array(_field_kernels.NAMES[: vals.shape[-1]]))
        if "H" in fields:
            arrays["H_unit"] = _figures.H_UNIT
    return {**arrays, **common}

# ----------------------------------------------------------------------------


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(prog="quenloc", description=__doc__.split("\n\n")[0].replace("``", ""))
    parser.add_argument("--version", action="version", version=f"quenloc {__version__}")
    sub = parser.add_subparsers(dest="command", metavar="{info,eval,map}", parser_class=_Parser)
    sub.required = True

    p_info = sub.add_parser("info", help="versions, build and CPU facts", description="Versions of quenloc, NumPy and xsf, the interpreter the core was built for, OpenMP's thread count and the column method's vector path.")
    p_info.set_defaults(func=cmd_info)

    p_eval = sub.add_parser("eval", help="the six integrals at given points",
                            description="The six integrals at points (rho, z, zp); lists broadcast (equal length or length 1).")
    add_media(p_eval)
    pts = p_eval.add_argument_group("points (units of 1/k_p)")
    pts.add_argument("--rho", type=parse_floats, required=True, help="horizontal distances >= 0: '0.5' or '0,0.5,1' or 'start:stop:count'")
    pts.add_argument("--z", type=parse_floats, required=True, help="observer heights >= 0")
    pts.add_argument("--zp", type=parse_floats, required=True, help="source heights <= 0")
    add_tuning(p_eval)
    p_eval.add_argument("--format", choices=("table", "csv", "json"), default="table", help="output format (default: aligned table)")
    p_eval.set_defaults(func=cmd_eval)

    p_map = sub.add_parser("map", help="near-field map over a plane, saved as .npz and .png",
                           description="The six integrals over a (rho, z) grid for one source height, or with --dipole "
                                       "the electric or magnetic field of a dipole there or in a plane of fixed height, "
                                       "saved as OUT.npz (axes, media, settings, values or fields) and drawn as OUT.png. "
                                       "A dipole's fields are in units of the dipole's own scale in the upper medium: "
                                       "E in k_p^3 |p| / (4 pi eps0 eps_p), H in c k_p^3 |p| / (4 pi sqrt(eps_p)), "
                                       "lengths in 1/k_p, time factor exp(+i omega t).",
                           epilog="Before computing, map checks the input, that the result fits in the memory available "
                                  "and that the folder of --out can be written; the files appear only when both are "
                                  "complete, with the modes of any new file (umask). Exit status: 0 done; 1 the files "
                                  "could not be written (disk full, ...), the values were not finite or memory ran out; "
                                  "2 bad input, including a grid too large for the memory or an --out that cannot be "
                                  "written; 130 interrupted (nothing written).")
    add_media(p_map)
    grid = p_map.add_argument_group("grid (units of 1/k_p)")
    grid.add_argument("--zp", type=finite_float, required=True, help="source height (< 0: below the interface)")
    grid.add_argument("--plane", choices=("rz", "xy"), default="rz",
                      help="rz (default): the vertical half-plane through the source, rho >= 0 and z >= 0, at "
                           "--azimuth; xy: the horizontal plane at --height above the interface, centred above the "
                           "source (needs --dipole)")
    grid.add_argument("--rho-max", type=finite_float, default=10.0,
                      help="last rho (default 10); for --plane xy the half-width of the square")
    grid.add_argument("--rho-min", type=finite_float, default=None, help="first rho (default 0; --plane rz)")
    grid.add_argument("--z-max", type=finite_float, default=None, help="highest observer (default 5; --plane rz)")
    grid.add_argument("--nrho", type=int_at_least(2), default=None, help="columns, at least 2 (default 200; --plane rz)")
    grid.add_argument("--nz", type=int_at_least(2), default=None,
                      help="heights per column, at least 2 (default 100; --plane rz)")
    grid.add_argument("--azimuth", type=finite_float, default=None,
                      help="azimuth of the half-plane in degrees from the x axis (default 0: the x-z plane, "
                           "x >= x'; --plane rz with --dipole)")
    grid.add_argument("--height", type=finite_float, default=None,
                      help="height of the plane above the interface, >= 0 (--plane xy)")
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