"""A map's integrals on its grid, and a dipole's fields from them.

Two kinds of map: the vertical half-plane through the source, a grid of
distances rho times heights z computed column by column
(:func:`compute_map`), and a horizontal plane at a fixed height, whose points
have mostly distinct distances from the source (:func:`xy_axis`,
:func:`xy_distances`, :func:`compute_points`). Either runs here or on a Dask
cluster; :func:`dipole_fields` assembles E and H of a dipole from the
integrals. Lengths are in units of 1/k_p.
"""

from __future__ import annotations

import math
import time
from typing import Callable, Optional

import numpy as np

from . import _api, _fields, _request, _side_fields
from ._field_kernels import NAMES as _UP_NAMES
from ._registry import kernel_set
from ._side_kernels import integrals as _side_integrals

# Chunks of a map's columns per call when the caller fixes none: the first
# chunk's size, then about this many seconds per call (progress updates a few
# times a second; Ctrl-C is handled inside each call).
CHUNK_FIRST = 16
CHUNK_SECONDS = 0.25
#: Points per call of a map in a plane of fixed height, whose distances from
#: the source are mostly distinct: the progress's step.
POINTS_PER_CALL = 256


def compute_map(
    k_p: float,
    k_m: complex,
    rho: np.ndarray,
    z: np.ndarray,
    zp,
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

    `zp` is one height, or one per height of `z` (the mapped heights of
    :func:`placement_rows` for the other placements of source and observer).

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
    zp = zp if np.ndim(zp) == 0 else np.asarray(zp, dtype=np.float64)[None, :]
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
    piece. For maps in a plane of fixed height (:func:`xy_distances`)."""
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
    distinct distances to compute. A source in the plane (`depth` 0) sets no
    such scale: the spacing is equal.
    """
    uniform = 2.0 * half_width / (n - 1)
    fine = depth / 4.0
    if fine >= uniform or not fine > 0:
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


def xy_distances(x: np.ndarray, y: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """The distinct horizontal distances from the source of the points of the
    grid x times y (offsets from the source), increasing, and for every point
    the index of its own, shape (len(x), len(y)): the integrals at the
    distances, indexed so, are the grid's."""
    X, Y = np.meshgrid(x, y, indexing="ij")
    rho, inverse = np.unique(np.hypot(X, Y), return_inverse=True)
    return rho, np.asarray(inverse).reshape(X.shape)


def placement_rows(z: np.ndarray, zp: float) -> list:
    """The placements of source and observer on a map whose observers' heights
    are `z` (increasing) for a source at height `zp`: a list of (name,
    rows, zm, zpm), one per placement present, lowest rows first, with the
    name of :data:`quenloc._request.PLACEMENT_NAMES`, the slice of `z` it
    takes and the mapped heights its integrals are computed at (one per row)."""
    codes = _request.placement_codes(z, zp)
    out = []
    for code in np.unique(codes):
        where = np.flatnonzero(codes == code)
        rows = slice(int(where[0]), int(where[-1]) + 1)
        zm, zpm = _request.mapped_heights(codes[rows], z[rows], np.full(where.size, float(zp)))
        out.append((_request.PLACEMENT_NAMES[code], rows, zm, zpm))
    out.sort(key=lambda group: group[1].start)
    return out


def family_of(placement: str, magnetic: bool) -> str:
    """The family of integrals of a dipole's field for a placement: the five
    of G (or with `magnetic` the ten of G and curl G) for the source below
    and the observer above, those of quenloc._side_kernels.integrals for the
    other placements (five or ten for a reflection, six or eleven downwards)."""
    return ("fields" if magnetic else "green") + ("" if placement == "up" else f"_{placement}")


def integral_names(placement: str, nc: int) -> tuple:
    """The names of the first `nc` integrals of a placement's family."""
    names = _UP_NAMES if placement == "up" else tuple(i.name for i in _side_integrals(placement))
    return tuple(names[:nc])


def dipole_fields(vals: np.ndarray, h: np.ndarray, v: np.ndarray, moment: np.ndarray, *, plane: str,
                  azimuth: float = 0.0, magnetic: bool = False, placement: str = "up", z=None, zp: float = 0.0,
                  k_m: complex = 1.0, direct: bool = True) -> dict:
    """E (and with `magnetic` H) of the unit dipole p / |p| (`moment` p, a
    complex 3-vector) on a map's grid, from its integrals `vals` (the five of
    G, or with `magnetic` the ten of G and curl G, shape (len(h), len(v), nc)):
    4 pi G p/|p| and 4 pi i (curl G) p/|p|, in units of k_p^3 |p| / (4 pi
    eps0 eps_p) and c k_p^3 |p| / (4 pi sqrt(eps_p)), lengths in 1/k_p.

    ``plane="rz"``: `h` is rho along the half-plane at `azimuth` degrees from
    the x axis, `v` is z; ``plane="xy"``: `h` and `v` are x and y about the
    source. Returns {"E": ..., "H": ...}, each of shape (len(h), len(v), 3).

    For the other placements (`placement` "above", "below" or "down" of
    :func:`placement_rows`, with the family of :func:`family_of`) the
    observers are at the heights `z` (those of `v` in the plane rz, the
    plane's height in xy) and the source at `zp`; with `direct` the field
    of the source in its own medium (wavenumber 1 above, `k_m` below, in
    units of k_p) is added where the observers share its side.
    """
    if plane == "rz":
        phi = math.radians(azimuth)
        x = (h * math.cos(phi))[:, None]
        y = (h * math.sin(phi))[:, None]
        rho = h[:, None]
    else:
        x, y = np.meshgrid(h, v, indexing="ij")
        rho = np.hypot(x, y)
    unit_p = moment / np.sqrt((np.abs(moment) ** 2).sum())
    if placement == "up":
        fields = {"E": (4.0 * np.pi) * (_fields.assemble_green(vals, x, y, rho) @ unit_p)}
        if magnetic:
            fields["H"] = (4.0j * np.pi) * (_fields.assemble_curl_green(vals, x, y, rho, 1.0) @ unit_p)
        return fields
    k_o = 1.0 if placement == "above" else complex(k_m)  # the observers' medium
    G = _side_fields.assemble_green(vals, x, y, rho, placement)
    C = _side_fields.assemble_curl_green(vals, x, y, rho, k_o, placement) if magnetic else None
    if direct and placement in ("above", "below"):
        height = np.asarray(z, dtype=np.float64)[None, :] if plane == "rz" else float(z)
        d = np.stack(np.broadcast_arrays(x, y, height - zp), axis=-1)
        G = G + _side_fields.direct_green(d, k_o)
        if magnetic:
            C = C + _side_fields.direct_curl_green(d, k_o)
    fields = {"E": (4.0 * np.pi) * (G @ unit_p)}
    if magnetic:
        fields["H"] = (4.0j * np.pi) * (C @ unit_p)
    return fields
