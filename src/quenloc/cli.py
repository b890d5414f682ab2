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
import signal
import sys
import tempfile
import threading
import time
import zipfile
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Optional, Sequence

import numpy as np

from . import __version__
from . import _api, _field_kernels, _fields
from ._api import COMPONENTS, openmp_threads, six_integrals
from ._green import FIELD_QUANTITIES
from ._media import k_medium
from ._registry import kernel_set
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
#: Points per call of a map in a plane of fixed height (``--plane xy``), whose
#: distances from the source are mostly distinct: the progress bar's step.
POINTS_PER_CALL = 256
#: What ``map`` draws of a six integrals' component or a field's component:
#: the modulus, its square, the real part (wavefronts), the imaginary part, or
#: the phase.
PARTS = FIELD_QUANTITIES
#: The field components ``map --dipole`` draws: the whole vector (its modulus)
#: or one Cartesian component of E or H.
FIELD_COMPONENTS = ("E", "Ex", "Ey", "Ez", "H", "Hx", "Hy", "Hz")


class UsageError(Exception):
    """Bad input from the command line: one line on stderr, exit status 2."""


class OutputError(Exception):
    """An output could not be written after the work was done: one line, exit status 1."""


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
        shortfall = _memory_shortfall(count)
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


def _checked_call(options: dict[str, str], *args, **kwargs) -> np.ndarray:
    """six_integrals, with a bad-input message prefixed by the option it is about."""
    try:
        return six_integrals(*args, **kwargs)
    except (ValueError, TypeError) as exc:
        message = str(exc)
        first = re.match(r"\|?([A-Za-z_]+)", message)  # "z must ...", "|rho| must ..."
        if first is not None and first.group(1) in options:
            message = f"{options[first.group(1)]}: {message}"
        raise UsageError(message) from None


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
            ("openmp threads", str(_platform.openmp_max_threads())),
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
    vals = _checked_call(_options(args, rho="--rho", z="--z", zp="--zp"), k_p, k_m, rho, z, zp, method=args.method,
                         rtol=args.rtol, p=args.p, lam_mult=args.lam_mult, detour=args.detour, n_gauss=args.n_gauss,
                         n_threads=args.threads)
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


# Chunks of a map's columns per call when the caller fixes none: the first
# chunk's size, then about this many seconds per call (progress updates a few
# times a second; Ctrl-C is handled inside each call).
CHUNK_FIRST = 16
CHUNK_SECONDS = 0.25


def compute_map(
    k_p: float,
    k_m: complex,
    rho: np.ndarray,
    z: np.ndarray,
    zp: float,
    *,
    rtol: float = 1e-10,
    p: Optional[int] = None,
    lam_mult: Optional[float] = None,
    detour: Optional[float] = None,
    n_gauss: int = 8,
    n_threads: Optional[int] = None,
    chunk: Optional[int] = None,
    progress: Optional[Callable[[int], None]] = None,
    client=None,
    integrals: str = "six",
) -> np.ndarray:
    """Integrals on the grid rho x z (source at height zp), shape (len(rho), len(z), nc).

    `integrals` names the set: ``"six"`` (the six integrals, nc = 6),
    ``"green"`` or ``"fields"`` (the five integrals of G or the ten of G and
    curl G, :data:`quenloc._field_kernels.INTEGRALS`). Computed by the column
    method in chunks of columns, one call each: `chunk` columns, or (None)
    as many as take about :data:`CHUNK_SECONDS` at the rate of the chunks
    so far, starting with :data:`CHUNK_FIRST` (big chunks keep every thread
    busy to the end of a call; the rows do not depend on the chunks);
    `progress(n)` is called with the number of columns finished. With a
    ``dask.distributed.Client`` the grid goes to its cluster in the tasks of
    :mod:`quenloc.distributed` (`chunk` is not used) and `progress(n)` is
    called with the number of points of each finished task.
    """
    kernels = kernel_set(integrals)
    options = dict(method="columns", rtol=rtol, p=p, lam_mult=lam_mult, detour=detour, n_gauss=n_gauss,
                   n_threads=n_threads)
    if client is not None:
        return _on_cluster(client, progress, k_p, k_m, rho[:, None], z[None, :], zp, integrals=integrals, **options)
    vals = np.empty((rho.size, z.size, kernels.nc), dtype=np.complex128)
    start, size, spent = 0, chunk or CHUNK_FIRST, 0.0
    while start < rho.size:
        r = rho[start : start + size]
        t0 = time.perf_counter()
        vals[start : start + r.size] = _api.compute(integrals, k_p, k_m, r[:, None], z[None, :], zp, **options)
        spent += time.perf_counter() - t0
        start += r.size
        if progress is not None:
            progress(r.size)
        if chunk is None:
            size = max(CHUNK_FIRST, int(CHUNK_SECONDS * start / max(spent, 1e-9)))
    return vals


def _on_cluster(client, progress, *args, **options) -> np.ndarray:
    """The integrals computed on a Dask cluster; `progress(n)` gets the points
    of each finished task, and an interruption cancels the job."""
    from .distributed import submit

    job = submit(client, *args, **options)
    try:
        for _, points in job.as_completed():
            if progress is not None:
                progress(points)
        return job.result()
    except BaseException:
        job.cancel()
        raise


def compute_points(
    k_p: float,
    k_m: complex,
    rho: np.ndarray,
    z: float,
    zp: float,
    *,
    integrals: str,
    rtol: float = 1e-10,
    lam_mult: Optional[float] = None,
    detour: Optional[float] = None,
    n_gauss: int = 8,
    n_threads: Optional[int] = None,
    progress: Optional[Callable[[int], None]] = None,
    client=None,
) -> np.ndarray:
    """Integrals at distinct distances `rho` (1-D) for one observer height,
    shape (len(rho), nc), by ``method="auto"`` in pieces of
    :data:`POINTS_PER_CALL` points; `progress(n)` gets the points of each
    piece. For maps in a plane of fixed height."""
    kernels = kernel_set(integrals)
    options = dict(method="auto", rtol=rtol, lam_mult=lam_mult, detour=detour, n_gauss=n_gauss, n_threads=n_threads)
    if client is not None:
        return _on_cluster(client, progress, k_p, k_m, rho, z, zp, integrals=integrals, **options)
    vals = np.empty((rho.size, kernels.nc), dtype=np.complex128)
    for start in range(0, rho.size, POINTS_PER_CALL):
        r = rho[start : start + POINTS_PER_CALL]
        vals[start : start + r.size] = _api.compute(integrals, k_p, k_m, r, z, zp, **options)
        if progress is not None:
            progress(r.size)
    return vals


def _python_sigint_handler() -> Optional[object]:
    """The SIGINT handler if this is the main thread and the handler is
    Python's own or one of :class:`_RememberedInterrupt`'s, else None (then
    Ctrl-C cannot raise here, or someone else handles it)."""
    if threading.current_thread() is not threading.main_thread():
        return None
    handler = signal.getsignal(signal.SIGINT)
    if handler is signal.default_int_handler or isinstance(getattr(handler, "__self__", None),
                                                            _RememberedInterrupt):
        return handler
    return None


class _RememberedInterrupt:
    """Inside ``with``, Ctrl-C (SIGINT) raises KeyboardInterrupt at once, as
    usual, and is also remembered: one raised where Python cannot pass it on
    (a finalizer or a weakref callback, which print and drop it) still stops
    the work at the next :meth:`poll`."""

    def __enter__(self) -> "_RememberedInterrupt":
        self.seen = False
        if _python_sigint_handler() is not None:
            signal.signal(signal.SIGINT, self._handle)  # last: Ctrl-C from here on is seen
        return self

    def _handle(self, signum, frame) -> None:
        self.seen = True
        raise KeyboardInterrupt

    def poll(self) -> None:
        if self.seen:
            raise KeyboardInterrupt

    def __exit__(self, kind, exc, tb) -> None:
        # Python's own handler back (also one left by an __enter__ that Ctrl-C cut short).
        handler = _python_sigint_handler()
        if handler is not None and handler is not signal.default_int_handler:
            signal.signal(signal.SIGINT, signal.default_int_handler)


class _DeferredInterrupt:
    """Inside ``with``, Ctrl-C (SIGINT) is recorded instead of raised, and
    raised as KeyboardInterrupt by :meth:`poll` or at the end of the block:
    bookkeeping that must not stop half-way (a ZIP entry's header, a pair of
    renames, the list of temporary files) runs inside; long writes poll
    between pieces."""

    def __enter__(self) -> "_DeferredInterrupt":
        self.pending = False
        self._previous = None
        if _python_sigint_handler() is not None:
            self._previous = signal.signal(signal.SIGINT, self._record)  # last
        return self

    def _record(self, signum, frame) -> None:
        self.pending = True

    def poll(self) -> None:
        if self.pending:
            self.pending = False
            raise KeyboardInterrupt

    def __exit__(self, kind, exc, tb) -> None:
        if self._previous is not None:
            signal.signal(signal.SIGINT, self._previous)  # first
        if self.pending:
            raise KeyboardInterrupt


def _interrupted(exc: BaseException) -> bool:
    """Whether `exc` is Ctrl-C or was raised while Ctrl-C propagated: cleanup
    code (a ``finally`` closing a half-written ZIP file, say) may raise its own
    error in place of the KeyboardInterrupt, which must still count as one."""
    seen = set()
    while exc is not None and id(exc) not in seen:
        if isinstance(exc, KeyboardInterrupt):
            return True
        seen.add(id(exc))
        exc = exc.__cause__ or exc.__context__
    return False


def _write_all_or_nothing(outputs: Sequence[tuple[Path, Callable[[str], None]]], mode: int,
                          written: Optional[list] = None) -> None:
    """Write every output to a temporary file beside it, then rename them all:
    an interruption or error leaves no half-written file and no partial set
    (short of a rename failing after another succeeded, which the message
    reports). The files get `mode`; the temporaries are created private. A
    failure to write raises :class:`OutputError` naming the file; Ctrl-C
    raises KeyboardInterrupt, whatever error the interrupted writer's cleanup
    raised in its place. `written` (a list) gets each path once it is in
    place: Ctrl-C before the renames leaves it empty and no file; Ctrl-C
    during them is taken after both.
    """
    temps: list[str] = []
    written = [] if written is None else written
    path = outputs[0][0]
    with _RememberedInterrupt() as interrupt:
        try:
            with _DeferredInterrupt():  # no temporary file may escape the list
                for path, _ in outputs:
                    fd, tmp = tempfile.mkstemp(dir=path.parent, prefix=f".{path.name}.", suffix=path.suffix)
                    temps.append(tmp)
                    os.close(fd)
            for (path, write), tmp in zip(outputs, temps):
                write(tmp)
                os.chmod(tmp, mode)
            with _DeferredInterrupt():  # every file renamed, or none
                interrupt.poll()  # also an interrupt that a writer's finalizer swallowed
                for (path, _), tmp in zip(outputs, temps):
                    os.replace(tmp, path)
                    written.append(str(path))
        except BaseException as exc:
            with _DeferredInterrupt():  # a second Ctrl-C waits for the cleanup
                for tmp in temps[len(written):]:
                    try:
                        os.unlink(tmp)
                    except OSError:
                        pass
            if _interrupted(exc) or interrupt.seen:
                if isinstance(exc, KeyboardInterrupt):
                    raise
                raise KeyboardInterrupt from exc
            if isinstance(exc, OSError):
                done = f"only {' and '.join(written)} was written" if written else "no files were written"
                raise OutputError(f"--out: cannot write {str(path)!r}: {exc.strerror or exc}; {done}") from None
            raise


def _new_file_mode() -> int:
    """The mode a new file gets from open(): 0o666 less the umask (read by
    setting it, so call this before other threads start)."""
    mask = os.umask(0o077)
    os.umask(mask)
    return 0o666 & ~mask


def _available_memory() -> Optional[int]:
    """Bytes of memory this process can still take, or None if unknown:
    MemAvailable, capped by the cgroup's limit when there is one."""
    avail = None
    try:
        with open("/proc/meminfo") as fh:
            for line in fh:
                if line.startswith("MemAvailable:"):
                    avail = int(line.split()[1]) * 1024
                    break
    except (OSError, ValueError, IndexError):
        pass
    if avail is None:
        try:
            avail = os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
        except (AttributeError, ValueError, OSError):
            return None
    try:
        limit = Path("/sys/fs/cgroup/memory.max").read_text().strip()
        used = int(Path("/sys/fs/cgroup/memory.current").read_text())
        if limit != "max":
            avail = min(avail, max(int(limit) - used, 0))
    except (OSError, ValueError):
        pass
    return avail


def _memory_shortfall(points: int, per_point: int = BYTES_PER_POINT) -> Optional[str]:
    """What is wrong when `points` points would not fit in the memory available, else None."""
    need = points * per_point
    avail = _available_memory()
    if avail is not None and need > avail:
        return f"need about {need / 1e9:.3g} GB of memory, but only {avail / 1e9:.3g} GB are available"
    return None


def _check_memory(points: int, what: str) -> None:
    """Refuse work whose arrays would not fit in the memory available, before allocating them."""
    shortfall = _memory_shortfall(points)
    if shortfall is not None:
        raise UsageError(f"{what} {shortfall}")


def _output_paths(value: str) -> tuple[Path, Path]:
    """OUT.npz and OUT.png of ``--out``: a prefix, or a folder (a value that ends
    with a separator or names an existing folder) to write MAP_STEM.* into."""
    if value.strip() == "":
        raise UsageError("--out is empty: give a prefix such as out/map (writes out/map.npz and out/map.png) or a folder")
    seps = "".join(s for s in (os.sep, os.altsep) if s)
    if value.endswith(tuple(seps)) or os.path.isdir(value):
        if not os.path.isdir(value):
            if os.path.exists(value.rstrip(seps)):
                raise UsageError(f"--out: {value!r} is not a folder")
            raise UsageError(f"--out: folder {value!r} does not exist")
        prefix = Path(value) / MAP_STEM
    else:
        prefix = Path(value)
        if prefix.suffix.lower() in (".npz", ".png"):
            prefix = prefix.with_suffix("")
        folder = prefix.parent
        if folder.exists() and not folder.is_dir():
            raise UsageError(f"--out: {str(folder)!r} is not a folder")
        if not folder.is_dir():
            raise UsageError(f"--out: folder {str(folder)!r} does not exist")
    paths = (prefix.with_name(prefix.name + ".npz"), prefix.with_name(prefix.name + ".png"))
    for path in paths:
        if path.is_dir():
            raise UsageError(f"--out: {str(path)!r} is a folder, so the map cannot be written there")
    return paths


def _check_writable(folder: Path) -> None:
    """Create and remove a file in `folder`: fails now rather than after the computation."""
    try:
        fd, tmp = tempfile.mkstemp(dir=folder, prefix=".quenloc-check-")
        os.close(fd)
        os.unlink(tmp)
    except OSError as exc:
        raise UsageError(f"--out: cannot write to {str(folder)!r}: {exc.strerror or exc}") from None


# Units of the six components with lengths in units of 1/k_p: U ~ 1/R, V ~ R.
_COMPONENT_UNITS = {"U": "k_p", "V": "1/k_p", "W": "1", "W_P": "k_p", "V_PM": "k_p", "W_M": "k_p"}
#: Units of a dipole map's fields: E and H of the moment p, in units of the
#: scales of a dipole in the upper medium, with lengths in units of 1/k_p
#: (mathtext).
E_UNIT = r"k_p^3|p|/4\pi\varepsilon_0\varepsilon_p"
H_UNIT = r"c\,k_p^3|p|/4\pi\sqrt{\varepsilon_p}"


def part_of(field: np.ndarray, quantity: str) -> np.ndarray:
    """What `quantity` (one of :data:`PARTS`) draws of a complex array."""
    if quantity not in PARTS:
        raise ValueError(f"quantity must be one of {', '.join(PARTS)}, got {quantity!r}")
    if quantity == "abs":
        return np.abs(field)
    if quantity == "abs2":
        return field.real**2 + field.imag**2
    if quantity == "re":
        return field.real
    if quantity == "im":
        return field.imag
    return np.angle(field)


def quantity_label(name: str, quantity: str, unit: str) -> str:
    """Colour-bar label in mathtext: e.g. ``|E_x|^2 [(unit)^2]``, ``Re E_x [unit]``,
    ``arg U [rad]``; `name` such as ``E_x`` or ``U`` (a component of the six is
    written as it is named), `unit` in mathtext, "1" for none."""
    shown = name.replace("_", r"\_") if name in COMPONENTS else name
    body = {"abs": f"|{shown}|", "abs2": f"|{shown}|^2", "re": rf"\mathrm{{Re}}\,{shown}",
            "im": rf"\mathrm{{Im}}\,{shown}", "phase": rf"\arg\,{shown}"}[quantity]
    if quantity == "phase":
        unit = r"\mathrm{rad}"
    elif quantity == "abs2" and unit != "1":
        unit = f"({unit})^2"
    return f"${body}$" + ("" if unit == "1" else f" [${unit}$]")


def tex_number(x: float) -> str:
    """A real number in mathtext, three digits: ``0.372``, ``-1.24\times10^{3}``."""
    if x == 0 or not math.isfinite(x):
        return f"${x:g}$"
    e = math.floor(math.log10(abs(x)))
    if -3 <= e <= 2:
        return f"${x:.3g}$"
    m = round(x / 10.0**e, 2)
    if abs(m) >= 10:  # 9.996 rounds up to the next decade
        m, e = m / 10, e + 1
    return f"${m:g}\\times10^{{{e}}}$"


def _cell_widths(c: np.ndarray) -> np.ndarray:
    """Widths of the cells about increasing coordinates `c` (edges halfway between them)."""
    edges = np.concatenate([[c[0] - 0.5 * (c[1] - c[0])], 0.5 * (c[1:] + c[:-1]), [c[-1] + 0.5 * (c[-1] - c[-2])]])
    return np.diff(edges)


def _area_percentile(values: np.ndarray, h: np.ndarray, v: np.ndarray, q: float) -> float:
    """The `q`-th percentile of `values` (shape (len(h), len(v))) by area, not
    by count: a grid finer near the source would otherwise weigh its spike."""
    weights = (_cell_widths(h)[:, None] * _cell_widths(v)[None, :]).ravel()
    order = np.argsort(values, axis=None)
    cumulative = np.cumsum(weights[order])
    k = int(np.searchsorted(cumulative, q / 100.0 * cumulative[-1]))
    return float(values.flat[order[min(k, order.size - 1)]])


def _colour_scale(data: np.ndarray, quantity: str, vmin: Optional[float], vmax: Optional[float],
                  h: np.ndarray, v: np.ndarray):
    """(norm, cmap, log) of a map's colour scale; see :func:`plane_figure`."""
    import matplotlib
    from matplotlib.colors import LogNorm, Normalize

    if quantity == "phase":
        return Normalize(-np.pi, np.pi), matplotlib.colormaps["twilight"], False
    if quantity in ("re", "im"):
        top = _area_percentile(np.abs(data), h, v, 99.5) or float(np.abs(data).max()) or 1.0
        lo = -top if vmin is None else vmin
        hi = top if vmax is None else vmax
        return Normalize(lo, hi), matplotlib.colormaps["RdBu_r"], False
    positive = data[data > 0]
    hi = float(positive.max()) if positive.size else 1.0
    lo = max(float(positive.min()), hi * 1e-12) if positive.size else 1.0
    lo = lo if vmin is None else vmin
    hi = hi if vmax is None else vmax
    log = lo > 0 and hi > 100 * lo
    cmap = matplotlib.colormaps["magma"]
    if log:
        # Zeros (a component vanishing on a line) below a log scale: the colour of its low end.
        return LogNorm(lo, hi), cmap.with_extremes(bad=cmap(0.0)), True
    if vmin is None and positive.size < data.size:
        lo = 0.0  # a modulus that vanishes somewhere: a linear scale from 0
    return Normalize(lo, hi), cmap, False


def _clipping(data: np.ndarray, lo: float, hi: float, where: Callable[[int], str]) -> tuple[str, Optional[str]]:
    """The colour bar's `extend` and a note when `data` reach beyond lo..hi, else ("neither", None)."""
    values = np.where(np.isfinite(data), data, np.nan)
    if not np.isfinite(values).any():
        return "neither", None
    i_min, i_max = int(np.nanargmin(values)), int(np.nanargmax(values))
    low, high = values.flat[i_min], values.flat[i_max]
    under, over = bool(low < lo), bool(high > hi)
    if not (under or over):
        return "neither", None
    extend = "both" if under and over else ("min" if under else "max")
    scale = (f"±{tex_number(hi)}" if lo == -hi and lo != 0
             else f"{tex_number(lo)} … {tex_number(hi)}")
    ends = [(tex_number(low), where(i_min))] * under + [(tex_number(high), where(i_max))] * over
    if len(ends) == 2 and ends[0][1] == ends[1][1]:
        reach = f"{ends[0][0]} and {ends[1][0]} {ends[0][1]}"
    else:
        reach = " and ".join(f"{value} {place}" for value, place in ends)
    return extend, f"colour scale clipped to {scale}: the values reach {reach}"


def plane_figure(h: np.ndarray, v: np.ndarray, data: np.ndarray, *, quantity: str, label: str, title: str,
                 plane: str = "rz", zp: float = 0.0, height: Optional[float] = None, zero_note: Optional[str] = None,
                 vmin: Optional[float] = None, vmax: Optional[float] = None):
    """The figure of a map: real `data` (shape ``(len(h), len(v))``) over a
    plane, with equal aspect.

    ``plane="rz"``: `h` is rho, `v` is z (both in units of 1/k_p); the
    interface, the lower medium and the source at (0, zp) are marked.
    ``plane="xy"``: `h` and `v` are x and y about the source (their spacing
    may vary), the plane at height `height`; the point above the source is
    marked. `quantity` (one of :data:`PARTS`) picks the colour scale: the
    phase on a cyclic one over (-pi, pi]; the real and imaginary parts on a
    diverging one centred on 0 (automatic limits +-the 99.5th percentile of
    the magnitude over the plane's area, so that the spike at the source does
    not hide the wavefronts); the modulus and its square on a logarithmic one where the
    limits span more than two decades (automatically at most twelve below
    the largest value). `vmin` and `vmax` fix the limits. Where the data
    reach beyond the limits, the colour bar has a pointed end on that side
    and a note under the map gives how far they reach and where. `zero_note`
    (the name of a quantity that is zero everywhere) replaces the colour
    scale by a note.

    Returns
    -------
    matplotlib.figure.Figure
        A figure not registered with pyplot (close it by dropping it).
    """
    from matplotlib.figure import Figure

    width = float(h.max() - h.min()) or 1.0
    if plane == "rz":
        # The lower medium's band is tall enough to hold the source's label.
        bottom = min(zp, -0.02 * v.max()) - 0.08 * v.max()
        tall = float(v.max() - bottom)
    else:
        bottom = float(v.min())
        tall = float(v.max() - v.min())
    # Equal aspect: a figure shaped like the plane, within sensible bounds.
    ratio = min(max(tall / width, 0.25), 2.0)
    fig = Figure(figsize=(7.5, max(3.4, min(9.0, 1.9 + 5.6 * ratio))), dpi=120)
    ax = fig.add_subplot()
    ax.set_aspect("equal")
    note = None
    if zero_note is not None:
        ax.set_facecolor("0.97")
        ax.text(0.5, 0.55, f"{zero_note} is identically zero here", transform=ax.transAxes, ha="center",
                va="center", fontsize=13)
        why = ("W, W_P and W_M vanish for equal media" if zero_note in COMPONENTS
               else "a component that the dipole's symmetry makes vanish in this plane")
        ax.text(0.5, 0.45, f"every value is exactly 0, so there is no colour scale ({why})", transform=ax.transAxes,
                ha="center", va="center", fontsize=8, color="0.35")
    else:
        norm, cmap, log = _colour_scale(data, quantity, vmin, vmax, h, v)
        mesh = ax.pcolormesh(h, v, data.T, cmap=cmap, norm=norm, shading="nearest")
        extend = "neither"
        if quantity != "phase":
            extend, note = _clipping(data, norm.vmin, norm.vmax, _place_in(h, v, plane, zp))
        # A colour bar as tall as the map, whatever the plane's shape.
        from mpl_toolkits.axes_grid1 import make_axes_locatable

        cax = make_axes_locatable(ax).append_axes("right", size="3.5%", pad=0.15)
        bar = fig.colorbar(mesh, cax=cax, extend=extend, label=label + (" (log scale)" if log else ""))
        bar.ax.tick_params(labelsize=9)
    if plane == "rz":
        ax.axhline(0.0, color="tab:cyan", lw=2.0)
        ax.axhspan(bottom, 0.0, color="0.85")
        ax.plot([0.0], [zp], marker="*", color="tab:red", ms=12, clip_on=False)
        ax.annotate("interface z = 0", xy=(h.max(), 0.0), xytext=(-4, 4), textcoords="offset points",
                    ha="right", va="bottom", color="tab:cyan", fontsize=8)
        # In the band of the lower medium, clear of the interface line above it.
        ax.annotate(f"source, z' = {zp:g}" if zp < 0 else "source", xy=(0.0, 0.5 * bottom),
                    xytext=(10, 0), textcoords="offset points", ha="left", va="center", color="tab:red",
                    fontsize=8)
        ax.set_ylim(bottom, v.max())
        ax.set_xlim(h.min(), h.max())
        ax.set_xlabel(r"$\rho\ [1/k_p]$")
        ax.set_ylabel(r"$z\ [1/k_p]$")
    else:
        ax.plot([0.0], [0.0], marker="*", color="tab:red", ms=12, mfc="none", mew=1.5)
        ax.text(0.01, 0.01, f"star: above the source (z' = {zp:g}); plane z = {height:g}", transform=ax.transAxes,
                color="tab:red", fontsize=8, va="bottom", bbox=dict(facecolor="white", alpha=0.7, lw=0))
        ax.set_xlim(h.min(), h.max())
        ax.set_ylim(v.min(), v.max())
        ax.set_xlabel(r"$x - x'\ [1/k_p]$")
        ax.set_ylabel(r"$y - y'\ [1/k_p]$")
    if note is not None:
        ax.annotate(note, xy=(0.0, 0.0), xycoords="axes fraction", xytext=(0, -40), textcoords="offset points",
                    ha="left", va="top", fontsize=8, color="0.25")
    ax.set_title(title, fontsize=10)
    fig.tight_layout()
    return fig


def xy_axis(half_width: float, n: int, depth: float) -> np.ndarray:
    """The `n` coordinates along x (and y) of a map in a plane of fixed
    height, over +-`half_width` about the point above the source.

    The near field varies on the scale of `depth`, the source's distance below
    the plane; further out the waves vary on the scale of a wavelength. Where
    the equal spacing 2 half_width / (n - 1) exceeds depth / 4, the spacing is
    depth / 4 at the centre and rises to an even spacing outside over a width
    of 8 depth, s(x) = s_out (1 - (1 - s_c/s_out) exp(-(x / 8 depth)^2)):
    the same number of points, a little coarser outside than equal spacing.
    The distances from the source then no longer repeat as on an equally spaced
    square (where e.g. 3^2 + 4^2 = 5^2 + 0^2), so the map has about a third more
    distinct distances to compute.
    """
    uniform = 2.0 * half_width / (n - 1)
    fine = depth / 4.0
    if fine >= uniform:
        x = np.linspace(-half_width, half_width, n)
        return 0.5 * (x - x[::-1])  # exactly symmetric
    width = 8.0 * depth
    xs = np.linspace(0.0, half_width, 20001)
    bump = np.exp(-((xs / width) ** 2))

    def steps(s_out: float) -> np.ndarray:  # points passed from 0 to each of xs
        rate = 1.0 / (s_out - (s_out - fine) * bump)
        return np.concatenate([[0.0], np.cumsum(0.5 * (rate[1:] + rate[:-1]) * np.diff(xs))])

    lo, hi = fine, 2.0 * half_width  # s_out such that half_width is (n - 1) / 2 steps from the centre
    for _ in range(100):
        mid = 0.5 * (lo + hi)
        lo, hi = (mid, hi) if steps(mid)[-1] > 0.5 * (n - 1) else (lo, mid)
    t = steps(0.5 * (lo + hi))
    half = np.interp(np.arange((n + 1) // 2) + (0.0 if n % 2 else 0.5), t, xs)
    x = np.concatenate([-half[::-1], half[1:] if n % 2 else half])
    x[0], x[-1] = -half_width, half_width
    return x


def _place_in(h: np.ndarray, v: np.ndarray, plane: str, zp: float) -> Callable[[int], str]:
    """Words for where a point of the map (its flat index) lies: near the source, or its coordinates."""
    extent = max(float(h.max() - h.min()), float(v.max() - v.min()))

    def place(flat: int) -> str:
        i, j = np.unravel_index(flat, (h.size, v.size))
        x, y = float(h[i]) + 0.0, float(v[j]) + 0.0  # no '-0'
        if plane == "rz":
            if math.hypot(x, y - zp) <= 0.05 * extent:
                return "near the source"
            return rf"at $\rho = {x:.3g}$, $z = {y:.3g}$"
        if math.hypot(x, y) <= 0.05 * extent:
            return "above the source"
        return rf"at $x - x' = {x:.3g}$, $y - y' = {y:.3g}$"

    return place


def map_figure(rho: np.ndarray, z: np.ndarray, zp: float, field: np.ndarray, *, title: str, quantity: str,
               component: str, vmin: Optional[float] = None, vmax: Optional[float] = None):
    """The figure of a map of the six integrals: `field` (complex, shape
    ``(len(rho), len(z))``) over the (rho, z) plane, with the interface, the
    lower medium and the source marked (:func:`plane_figure`).

    `quantity` (one of :data:`PARTS`) picks what is drawn (see
    :func:`part_of`) and its colour scale. A field that is zero everywhere
    (for equal media ``W``, ``W_P`` and ``W_M``) has neither modulus nor
    phase to show: the map area then carries a note saying so and the
    figure has no colour bar.

    Returns
    -------
    matplotlib.figure.Figure
        A figure not registered with pyplot (close it by dropping it).
    """
    label = quantity_label(component, quantity, _COMPONENT_UNITS.get(component, "1"))
    return plane_figure(rho, z, part_of(field, quantity), quantity=quantity, label=label, title=title, plane="rz",
                        zp=zp, zero_note=None if np.any(field) else component, vmin=vmin, vmax=vmax)


def draw_map(path: str, rho: np.ndarray, z: np.ndarray, zp: float, field: np.ndarray, *, title: str,
             quantity: str, component: str) -> None:
    """Write the PNG of :func:`map_figure` to `path`."""
    map_figure(rho, z, zp, field, title=title, quantity=quantity, component=component).savefig(
        path, format="png", bbox_inches="tight", pad_inches=0.15)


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


def tex_complex(c: complex) -> str:
    """A complex number as a physicist writes it, in mathtext without the
    dollars: ``2.25``, ``-10 - i``, ``0.158 - 3.17i``, ``i``."""
    c = complex(c)
    re, im = c.real, c.imag
    if im == 0:
        return f"{re:.4g}"
    mag = "" if abs(im) == 1 else f"{abs(im):.4g}"
    if re == 0:
        return f"{'-' if im < 0 else ''}{mag}i"
    return f"{re:.4g} {'-' if im < 0 else '+'} {mag}i"


def _media_words(args, k_m: complex) -> tuple[Optional[str], str]:
    """The upper medium in words (None for vacuum) and the lower one, e.g.
    'a lossy metal ($\\varepsilon = -10 - i$)'."""
    vacuum = args.eps_upper == 1
    upper = None if vacuum else rf"a dielectric ($\varepsilon_p = {args.eps_upper:.4g}$)"
    if args.eps is None:
        return upper, rf"a medium with $k_m = ({tex_complex(k_m)})\,k_p$"
    eps = complex(args.eps)
    if eps == args.eps_upper:
        kind = "the same medium"
    elif eps.real < 0:
        kind = "a lossy metal" if eps.imag else "a metal"
    elif eps.real > 0:
        kind = "a lossy dielectric" if eps.imag else "a dielectric"
    else:
        kind = "a lossy medium"
    return upper, rf"{kind} ($\varepsilon{'' if vacuum else '_m'} = {tex_complex(eps)}$)"


def _height_words(zp: float) -> str:
    return rf"$z' = {zp:g}/k_p$" if zp != 0 else "$z' = 0$"


def _integral_title(args, k_m: complex) -> str:
    """E.g. '|U| above a lossy metal (ε = −10 − i), source at z' = −0.1/k_p'."""
    upper, lower = _media_words(args, k_m)
    what = quantity_label(args.component, args.quantity, "1")
    source = f"source at {_height_words(args.zp)}" if args.zp < 0 else "source on the interface"
    if upper is None:
        return f"{what} above {lower}, {source}"
    return f"{what} in {upper} above {lower}\n{source}"


def _dipole_words(p: np.ndarray) -> str:
    named = {(0, 0, 1): "a vertical dipole", (1, 0, 0): "a horizontal dipole along $x$",
             (0, 1, 0): "a horizontal dipole along $y$"}
    key = tuple(p / np.abs(p).max())
    if key in named:
        return named[key]
    return r"a dipole $\mathbf{p} \propto (" + ", ".join(tex_complex(c) for c in p) + ")$"


def _dipole_title(args, k_m: complex, what: str) -> str:
    """E.g. 'Re E_z of a vertical dipole at z' = −0.1/k_p in a lossy metal (ε = −10 − i)
    / in vacuum above it, in the plane z = 0.1/k_p'."""
    upper, lower = _media_words(args, k_m)
    dipole = _dipole_words(args.dipole)
    first = (f"{what} of {dipole} at {_height_words(args.zp)} in {lower}" if args.zp < 0
             else f"{what} of {dipole} on the surface of {lower}")
    if args.plane == "xy":
        plane = rf"in the plane $z = {args.height:g}/k_p$"
    elif args.azimuth % 180 == 0:
        plane = "in the $x$–$z$ plane through the dipole"
    elif args.azimuth % 180 == 90:
        plane = "in the $y$–$z$ plane through the dipole"
    else:
        plane = f"in the vertical plane through the dipole at azimuth {args.azimuth:g}°"
    return f"{first}\nin {upper or 'vacuum'} above it, {plane}"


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
    mode = _new_file_mode()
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
    per_point = BYTES_PER_POINT if args.dipole is None else BYTES_PER_POINT_DIPOLE
    shortfall = _memory_shortfall(shape[0] * shape[1], per_point)
    if shortfall is not None:
        raise UsageError(f"{what} {shortfall}")
    _check_writable(npz_path.parent)
    if args.plane == "rz":
        h = np.linspace(args.rho_min, args.rho_max, args.nrho)
        v = np.linspace(0.0, args.z_max, args.nz)
        # Fail on bad settings before the long computation starts.
        _checked_call(_options(args, rho="--rho-max", z="--z-max", zp="--zp"), k_p, k_m, h[-1], v[-1], args.zp,
                      method="columns", rtol=args.rtol, p=args.p, lam_mult=args.lam_mult, detour=args.detour,
                      n_gauss=args.n_gauss, n_threads=args.threads)
    else:
        h = v = (np.linspace(-args.rho_max, args.rho_max, args.nxy) if args.uniform
                 else xy_axis(args.rho_max, args.nxy, args.height - args.zp))
        if args.p is not None:
            raise UsageError("--p fixes the column method's resolution; the plane xy, whose distances from the "
                             "source are mostly distinct, is computed by --method auto")
        _checked_call(_options(args, rho="--rho-max", z="--height", zp="--zp"), k_p, k_m,
                      math.sqrt(2.0) * args.rho_max, args.height, args.zp, method="auto", rtol=args.rtol,
                      lam_mult=args.lam_mult, detour=args.detour, n_gauss=args.n_gauss, n_threads=args.threads)

    need_h = args.dipole is not None and args.component.startswith("H")
    integrals = "six" if args.dipole is None else ("fields" if need_h else "green")
    options = dict(rtol=args.rtol, lam_mult=args.lam_mult, detour=args.detour, n_gauss=args.n_gauss,
                   n_threads=args.threads)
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
            vals = compute_map(k_p, k_m, h, v, args.zp, p=args.p, chunk=args.chunk, integrals=integrals,
                               progress=bar.update if bar is not None else None, client=client, **options)
            method = "column method"
        else:
            x, y = np.meshgrid(h, v, indexing="ij")
            rho_all = np.hypot(x, y)
            rho, inverse = np.unique(rho_all, return_inverse=True)
            if not args.no_progress and sys.stderr.isatty():
                from tqdm import tqdm

                bar = tqdm(total=rho.size, unit="pt", unit_scale=True, desc="distances", file=sys.stderr)
            vals = compute_points(k_p, k_m, rho, args.height, args.zp, integrals=integrals,
                                  progress=bar.update if bar is not None else None, client=client, **options)
            vals = vals[np.asarray(inverse).reshape(-1)].reshape(shape + (vals.shape[-1],))
            method = "method auto over the distinct distances"
        fields = _dipole_fields(args, h, v, vals, need_h) if args.dipole is not None else None
        seconds = time.perf_counter() - t0
    finally:
        if bar is not None:
            bar.close()
        if client is not None:
            client.close()

    settings = dict(method="columns" if args.plane == "rz" else "auto", rtol=args.rtol, p=args.p,
                    lam_mult=args.lam_mult, detour=args.detour, n_gauss=args.n_gauss)
    if args.dipole is None:
        c = COMPONENTS.index(args.component)
        title = _integral_title(args, k_m)

        def draw(tmp):
            fig = map_figure(h, v, args.zp, vals[:, :, c], title=title, quantity=args.quantity,
                             component=args.component, vmin=args.vmin, vmax=args.vmax)
            fig.savefig(tmp, format="png", bbox_inches="tight", pad_inches=0.15)
    else:
        draw = _dipole_drawing(args, k_m, h, v, fields)
    t0 = time.perf_counter()
    args.map_written = []
    _write_all_or_nothing([
        (npz_path, lambda tmp: _save_npz(tmp, h, v, args, k_p, k_m, vals, settings, fields)),
        (png_path, draw),
    ], mode, written=args.map_written)
    if args.scheduler:
        where = f"Dask cluster at {args.scheduler}"
    else:
        threads = min(args.threads, openmp_threads()) if args.threads else openmp_threads()
        where = f"{threads} thread{'s' if threads != 1 else ''}"
    args.map_run = MapRun(shape[0] * shape[1], seconds, time.perf_counter() - t0, where, (npz_path, png_path),
                          method)
    print(args.map_run.summary(), file=out)
    return 0


def _dipole_fields(args, h, v, vals, need_h) -> dict:
    """E (and H) of the unit dipole p / |p| on the grid, in units of :data:`E_UNIT` and :data:`H_UNIT`:
    4 pi G p/|p| and 4 pi i (curl G) p/|p| with lengths in units of 1/k_p."""
    if args.plane == "rz":
        phi = math.radians(args.azimuth)
        x = (h * math.cos(phi))[:, None]
        y = (h * math.sin(phi))[:, None]
        rho = h[:, None]
    else:
        x, y = np.meshgrid(h, v, indexing="ij")
        rho = np.hypot(x, y)
    unit_p = args.dipole / np.sqrt((np.abs(args.dipole) ** 2).sum())
    fields = {"E": (4.0 * np.pi) * (_fields.assemble_green(vals, x, y, rho) @ unit_p)}
    if need_h:
        fields["H"] = (4.0j * np.pi) * (_fields.assemble_curl_green(vals, x, y, rho, 1.0) @ unit_p)
    return fields


def _dipole_drawing(args, k_m, h, v, fields):
    """The PNG writer of a dipole's map."""
    name = args.component
    vector = fields[name[0]]
    field = vector if len(name) == 1 else vector[..., "xyz".index(name[1])]
    shown = name if len(name) == 1 else f"{name[0]}_{name[1]}"
    if len(name) == 1:
        data = (np.abs(vector) ** 2).sum(axis=-1)
        data = data if args.quantity == "abs2" else np.sqrt(data)
    else:
        data = part_of(field, args.quantity)
    label = quantity_label(shown, args.quantity, E_UNIT if name[0] == "E" else H_UNIT)
    title = _dipole_title(args, k_m, label.split(" [")[0])
    zero = None if np.any(field) else f"${shown}$"

    def draw(tmp):
        fig = plane_figure(h, v, data, quantity=args.quantity, label=label, title=title, plane=args.plane,
                           zp=args.zp, height=args.height, zero_note=zero, vmin=args.vmin, vmax=args.vmax)
        fig.savefig(tmp, format="png", bbox_inches="tight", pad_inches=0.15)

    return draw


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


def _save_npz(tmp: str, h, v, args, k_p, k_m, vals, settings, fields=None) -> None:
    common = dict(zp=np.float64(args.zp), k_p=np.float64(k_p), k_m=np.complex128(k_m),
                  eps=np.complex128(args.eps if args.eps is not None else np.nan),
                  eps_upper=np.float64(args.eps_upper), settings=json.dumps(settings), quenloc_version=__version__)
    if fields is None:
        arrays = dict(rho=h, z=v, values=vals, components=np.array(COMPONENTS))
    else:
        axes = (dict(rho=h, z=v, azimuth=np.float64(args.azimuth)) if args.plane == "rz"
                else dict(x=h, y=v, height=np.float64(args.height)))
        arrays = dict(plane=args.plane, dipole=args.dipole, **axes, **fields, E_unit=E_UNIT,
                      integrals=vals, integral_names=np.array(_field_kernels.NAMES[: vals.shape[-1]]))
        if "H" in fields:
            arrays["H_unit"] = H_UNIT
    _write_npz(tmp, {**arrays, **common})


class _Polled:
    """A writable file that raises a remembered Ctrl-C before each write."""

    def __init__(self, fh, poll: Callable[[], None]):
        self._fh, self._poll = fh, poll

    def write(self, data) -> int:
        self._poll()
        return self._fh.write(data)


def _write_npz(path: str, arrays: dict) -> None:
    """What ``np.savez`` writes (uncompressed, ZIP64 entries), but Ctrl-C is
    taken only between pieces of 16 MiB, never inside the ZIP's bookkeeping:
    np.savez interrupted there closes the archive in a ``finally`` that fails
    ("Can't close the ZIP file while there is an open writing handle") and
    hides the interrupt. Object arrays are refused (np.load would need
    allow_pickle)."""
    with _DeferredInterrupt() as interrupt:
        # In a function of its own, so that the archive's objects (whose
        # finalizers would swallow an interrupt) are gone before Ctrl-C raises again.
        _zip_arrays(path, arrays, interrupt.poll)


def _zip_arrays(path: str, arrays: dict, poll: Callable[[], None]) -> None:
    with open(path, "wb") as fh, zipfile.ZipFile(fh, mode="w", compression=zipfile.ZIP_STORED,
                                                 allowZip64=True) as archive:
        for name, value in arrays.items():
            with archive.open(name + ".npy", mode="w", force_zip64=True) as entry:
                np.lib.format.write_array(_Polled(entry, poll), np.asanyarray(value), allow_pickle=False)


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
    if _interrupted(exc):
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
    if isinstance(exc, (OutputError, RuntimeError)):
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
