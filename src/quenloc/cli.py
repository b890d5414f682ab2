"""Command line: ``quenloc info``, ``quenloc eval`` and ``quenloc map``.

Lengths are in units of 1/k_p (the upper medium's wavenumber is 1); the lower
medium is given by its relative permittivity ``--eps`` (relative to the upper
medium's ``--eps-upper``) or directly by ``--k-m`` in units of k_p.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import re
import sys
import tempfile
import time
from pathlib import Path
from typing import Callable, Optional, Sequence

import numpy as np

from . import __version__
from ._api import COMPONENTS, six_integrals
from ._near_interface import k_medium

EXIT_USAGE = 2
EXIT_INTERRUPTED = 130


class UsageError(Exception):
    """Bad input from the command line: one line on stderr, exit status 2."""


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> None:  # one line, no usage dump
        raise UsageError(message)


# ----------------------------------------------------------------------------
# Argument helpers


def parse_complex(text: str) -> complex:
    """'2.25', '-10-1j', '-10-1i', '(3.5-0.01j)' -> complex."""
    cleaned = text.strip().replace(" ", "").replace("i", "j").strip("()")
    try:
        return complex(cleaned)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a complex number: {text!r}") from None


def parse_floats(text: str) -> np.ndarray:
    """'0.5', '0,0.5,1' or 'start:stop:count' (inclusive linspace) -> float array."""
    try:
        if ":" in text:
            parts = text.split(":")
            if len(parts) != 3:
                raise ValueError
            start, stop, count = float(parts[0]), float(parts[1]), int(parts[2])
            if count < 1:
                raise ValueError
            return np.linspace(start, stop, count)
        return np.array([float(v) for v in text.split(",") if v.strip() != ""], dtype=float)
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"not a list of numbers: {text!r} (use '1,2,3' or 'start:stop:count')"
        ) from None


def add_media(parser: argparse.ArgumentParser) -> None:
    group = parser.add_argument_group("media (lengths in units of 1/k_p)")
    lower = group.add_mutually_exclusive_group(required=True)
    lower.add_argument("--eps", type=parse_complex, help="relative permittivity of the lower medium, e.g. 2.25 or -10-1j")
    lower.add_argument("--k-m", type=parse_complex, help="wavenumber of the lower medium in units of k_p, e.g. 1.5 or 0.158-3.166j")
    group.add_argument("--eps-upper", type=float, default=1.0, help="real relative permittivity of the upper medium (default 1)")


def media_from(args: argparse.Namespace) -> tuple[float, complex]:
    if args.eps_upper <= 0 or not np.isfinite(args.eps_upper):
        raise UsageError(f"--eps-upper must be a positive number, got {args.eps_upper}")
    if args.k_m is not None:
        return 1.0, args.k_m
    try:
        return 1.0, k_medium(1.0 / np.sqrt(args.eps_upper), args.eps)
    except ValueError as exc:
        raise UsageError(f"--eps: {exc}") from None


def add_tuning(parser: argparse.ArgumentParser, *, columns_only: bool = False) -> None:
    group = parser.add_argument_group("numerics")
    if not columns_only:
        group.add_argument("--method", choices=("auto", "batch", "columns"), default="auto",
                           help="adaptive per point (batch), fixed rule per column of equal rho (columns), or by the shape of the work (auto)")
        group.add_argument("--rtol", type=float, default=1e-10, help="relative tolerance of the adaptive method (default 1e-10)")
    group.add_argument("--p", type=int, default=3, help="resolution of the column method, 0..20 (default 3)")
    group.add_argument("--lam-mult", type=float, default=20.0, help="end of the real-axis stretch in units of max(k_p,|k_m|) (default 20)")
    group.add_argument("--detour", type=float, default=0.5, help="height of the arch over the branch points, as Im(lam)*rho (default 0.5)")
    group.add_argument("--n-gauss", type=int, default=8, help="Gauss-Legendre points per panel (default 8)")
    group.add_argument("--threads", type=int, default=None, help="cap on OpenMP threads (default: OpenMP's own count)")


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
    vals = six_integrals(k_p, k_m, rho, z, zp, method=args.method, rtol=args.rtol, p=args.p,
                         lam_mult=args.lam_mult, detour=args.detour, n_gauss=args.n_gauss, n_threads=args.threads)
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


def compute_map(
    k_p: float,
    k_m: complex,
    rho: np.ndarray,
    z: np.ndarray,
    zp: float,
    *,
    p: int = 3,
    lam_mult: float = 20.0,
    detour: float = 0.5,
    n_gauss: int = 8,
    n_threads: Optional[int] = None,
    chunk: int = 16,
    progress: Optional[Callable[[int], None]] = None,
    client=None,
) -> np.ndarray:
    """Six integrals on the grid rho x z (source at height zp), shape (len(rho), len(z), 6).

    Computed by the column method in chunks of `chunk` columns (one native
    call each); `progress(n)` is called with the number of columns finished.
    With a ``dask.distributed.Client`` the grid goes to its cluster in the
    tasks of :mod:`quenloc.distributed` (`chunk` is not used) and
    `progress(n)` is called with the number of points of each finished task.
    """
    if client is not None:
        from .distributed import submit

        job = submit(client, k_p, k_m, rho[:, None], z[None, :], zp, method="columns", p=p, lam_mult=lam_mult,
                     detour=detour, n_gauss=n_gauss, n_threads=n_threads)
        try:
            for _, points in job.as_completed():
                if progress is not None:
                    progress(points)
            return job.result()
        except BaseException:
            job.cancel()
            raise
    vals = np.empty((rho.size, z.size, 6), dtype=np.complex128)
    for start in range(0, rho.size, chunk):
        r = rho[start : start + chunk]
        vals[start : start + r.size] = six_integrals(
            k_p, k_m, r[:, None], z[None, :], zp, method="columns", p=p, lam_mult=lam_mult, detour=detour,
            n_gauss=n_gauss, n_threads=n_threads,
        )
        if progress is not None:
            progress(r.size)
    return vals


def _write_all_or_nothing(outputs: Sequence[tuple[Path, Callable[[str], None]]]) -> None:
    """Write every output to a temporary file beside it, then rename them all:
    an interruption or error leaves no half-written file and no partial set."""
    temps: list[str] = []
    try:
        for path, write in outputs:
            fd, tmp = tempfile.mkstemp(dir=path.parent, prefix=f".{path.name}.", suffix=path.suffix)
            os.close(fd)
            temps.append(tmp)
            write(tmp)
        for (path, _), tmp in zip(outputs, temps):
            os.replace(tmp, path)
    except BaseException:
        for tmp in temps:
            try:
                os.unlink(tmp)
            except OSError:
                pass
        raise


def draw_map(path: str, rho: np.ndarray, z: np.ndarray, zp: float, field: np.ndarray, *, title: str,
             quantity: str, component: str) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.colors import LogNorm

    fig, ax = plt.subplots(figsize=(7.5, 4.8), dpi=120)
    if quantity == "phase":
        data = np.angle(field).T
        mesh = ax.pcolormesh(rho, z, data, cmap="twilight", vmin=-np.pi, vmax=np.pi, shading="nearest")
        label = f"phase of {component} [rad]"
    else:
        data = np.abs(field).T
        positive = data[data > 0]
        lo, hi = (positive.min(), positive.max()) if positive.size else (1.0, 1.0)
        norm = LogNorm(vmin=max(lo, hi * 1e-12), vmax=hi) if hi > 100 * lo else None
        mesh = ax.pcolormesh(rho, z, data, cmap="magma", norm=norm, shading="nearest")
        label = f"|{component}|" + (" (log scale)" if norm is not None else "")
    fig.colorbar(mesh, ax=ax, label=label)
    ax.axhline(0.0, color="tab:cyan", lw=2.0)
    ax.axhspan(min(zp, -0.02 * z.max()) - 0.05 * z.max(), 0.0, color="0.85")
    ax.plot([0.0], [zp], marker="*", color="tab:red", ms=12, clip_on=False)
    ax.annotate("interface z = 0", xy=(rho.max(), 0.0), xytext=(-4, 4), textcoords="offset points",
                ha="right", va="bottom", color="tab:cyan", fontsize=8)
    ax.annotate(f"source z' = {zp:g}", xy=(0.0, zp), xytext=(8, -2), textcoords="offset points",
                va="top", color="tab:red", fontsize=8)
    ax.set_ylim(min(zp, -0.02 * z.max()) - 0.05 * z.max(), z.max())
    ax.set_xlim(rho.min(), rho.max())
    ax.set_xlabel(r"$\rho\ [1/k_p]$")
    ax.set_ylabel(r"$z\ [1/k_p]$")
    ax.set_title(title, fontsize=10)
    fig.tight_layout()
    fig.savefig(path, format="png")
    plt.close(fig)


def cmd_map(args: argparse.Namespace, out=sys.stdout) -> int:
    k_p, k_m = media_from(args)
    if not args.zp < 0 and not args.rho_min > 0:
        raise UsageError("--zp must be below the interface (< 0) when the grid starts at rho = 0 and z = 0")
    for name in ("rho_max", "z_max"):
        if not getattr(args, name) > 0:
            raise UsageError(f"--{name.replace('_', '-')} must be positive")
    if not 0 <= args.rho_min < args.rho_max:
        raise UsageError("--rho-min must be >= 0 and below --rho-max")
    if args.nrho < 2 or args.nz < 2:
        raise UsageError("--nrho and --nz must be at least 2")
    if args.chunk < 1:
        raise UsageError("--chunk must be at least 1")
    if args.component not in COMPONENTS:
        raise UsageError(f"--component must be one of {', '.join(COMPONENTS)}")
    prefix = Path(args.out)
    if not prefix.parent.is_dir():
        raise UsageError(f"--out: folder {str(prefix.parent)!r} does not exist")
    npz_path = prefix.with_name(prefix.name + ".npz")
    png_path = prefix.with_name(prefix.name + ".png")
    rho = np.linspace(args.rho_min, args.rho_max, args.nrho)
    z = np.linspace(0.0, args.z_max, args.nz)
    # Fail on bad settings before the long computation starts.
    six_integrals(k_p, k_m, rho[-1], z[-1], args.zp, method="columns", p=args.p, lam_mult=args.lam_mult,
                  detour=args.detour, n_gauss=args.n_gauss, n_threads=args.threads)

    client = _connect(args.scheduler) if args.scheduler else None
    bar = None
    try:
        if not args.no_progress and sys.stderr.isatty():
            from tqdm import tqdm

            if client is None:
                bar = tqdm(total=rho.size, unit="col", desc="columns", file=sys.stderr)
            else:  # follows the cluster's tasks, which may hold parts of columns
                bar = tqdm(total=rho.size * z.size, unit="pt", unit_scale=True, desc="points", file=sys.stderr)
        t0 = time.perf_counter()
        vals = compute_map(k_p, k_m, rho, z, args.zp, p=args.p, lam_mult=args.lam_mult, detour=args.detour,
                           n_gauss=args.n_gauss, n_threads=args.threads, chunk=args.chunk,
                           progress=bar.update if bar is not None else None, client=client)
        seconds = time.perf_counter() - t0
    finally:
        if bar is not None:
            bar.close()
        if client is not None:
            client.close()

    c = COMPONENTS.index(args.component)
    title = f"{args.component}: k_m = {k_m:.4g} (k_p = 1), source at z' = {args.zp:g}, {args.quantity}"
    settings = dict(method="columns", p=args.p, lam_mult=args.lam_mult, detour=args.detour, n_gauss=args.n_gauss)
    _write_all_or_nothing([
        (npz_path, lambda tmp: _save_npz(tmp, rho, z, args, k_p, k_m, vals, settings)),
        (png_path, lambda tmp: draw_map(tmp, rho, z, args.zp, vals[:, :, c], title=title,
                                        quantity=args.quantity, component=args.component)),
    ])
    n = rho.size * z.size
    print(f"{n} points in {seconds:.2f} s ({n / seconds:,.0f} points/s); wrote {npz_path} and {png_path}", file=out)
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


def _save_npz(tmp: str, rho, z, args, k_p, k_m, vals, settings) -> None:
    with open(tmp, "wb") as fh:
        np.savez(
            fh, rho=rho, z=z, zp=np.float64(args.zp), k_p=np.float64(k_p), k_m=np.complex128(k_m),
            eps=np.complex128(args.eps if args.eps is not None else np.nan),
            eps_upper=np.float64(args.eps_upper), values=vals, components=np.array(COMPONENTS),
            settings=json.dumps(settings), quenloc_version=__version__,
        )


# ----------------------------------------------------------------------------


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(prog="quenloc", description=__doc__.split("\n\n")[0])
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

    p_map = sub.add_parser("map", help="near-field map over a (rho, z) grid, saved as .npz and .png",
                           description="The six integrals over a (rho, z) grid for one source height, by the column method, saved as OUT.npz (axes, media, settings, values) and drawn as OUT.png.")
    add_media(p_map)
    grid = p_map.add_argument_group("grid (units of 1/k_p)")
    grid.add_argument("--zp", type=float, required=True, help="source height (< 0: below the interface)")
    grid.add_argument("--rho-min", type=float, default=0.0, help="first rho (default 0)")
    grid.add_argument("--rho-max", type=float, default=10.0, help="last rho (default 10)")
    grid.add_argument("--z-max", type=float, default=5.0, help="highest observer (default 5)")
    grid.add_argument("--nrho", type=int, default=200, help="columns (default 200)")
    grid.add_argument("--nz", type=int, default=100, help="heights per column (default 100)")
    draw = p_map.add_argument_group("picture")
    draw.add_argument("--component", default="U", help=f"component to draw: {', '.join(COMPONENTS)} (default U)")
    draw.add_argument("--quantity", choices=("abs", "phase"), default="abs", help="modulus (log scale where it spans decades) or phase")
    add_tuning(p_map, columns_only=True)
    p_map.add_argument("--chunk", type=int, default=16, help="columns per native call (default 16; not used with --scheduler)")
    p_map.add_argument("--scheduler", metavar="ADDRESS", default=None,
                       help="compute on the Dask cluster of this scheduler, e.g. tcp://host:8786 (needs quenloc[dask]); "
                            "--threads is then the OpenMP team of every task (default: each worker's share of its host's cores)")
    p_map.add_argument("--no-progress", action="store_true", help="no progress bar even on a terminal")
    p_map.add_argument("--out", required=True, help="output prefix: writes OUT.npz and OUT.png")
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
        if tok.startswith("--") and "=" not in tok and nxt is not None and re.match(r"^-[\d.(]", nxt):
            out.append(f"{tok}={nxt}")
            i += 2
        else:
            out.append(tok)
            i += 1
    return out


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = build_parser()
    try:
        args = parser.parse_args(_join_negative_values(sys.argv[1:] if argv is None else list(argv)))
        return args.func(args)
    except UsageError as exc:
        print(f"quenloc: error: {exc}", file=sys.stderr)
        return EXIT_USAGE
    except (ValueError, TypeError) as exc:
        print(f"quenloc: error: {exc}", file=sys.stderr)
        return EXIT_USAGE
    except KeyboardInterrupt:
        print("quenloc: interrupted; no files were written", file=sys.stderr)
        return EXIT_INTERRUPTED


if __name__ == "__main__":
    sys.exit(main())
