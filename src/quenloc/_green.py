"""The field of an electric dipole below the interface, seen from above it:
the dyadic Green's function G and its curl, E and H of a dipole moment, and
the quantities people map.

G and curl G are assembled from ten Sommerfeld integrals (five for G alone,
:data:`quenloc._field_kernels.INTEGRALS`), evaluated by the same two methods as the
six integrals in units of 1/k_p, where all ten have the dimension of G; the
result is scaled back to the caller's units.
"""

from __future__ import annotations

import math
import numbers
from typing import NamedTuple, Optional

import numpy as np
from numpy.typing import ArrayLike

from . import _api, _fields, _request, _side_fields, _spectrum
from ._stack import StackK, check_layers
from ._stack_kernels import family_name

__all__ = ["green_tensor", "dipole_field", "field_quantity", "FIELD_QUANTITIES"]


# SI constants (CODATA 2018, as scipy.constants has them).
_EPSILON_0 = 8.8541878128e-12  # F/m
_SPEED_OF_LIGHT = 299792458.0  # m/s


#: What :func:`field_quantity` computes from a complex vector field: the
#: squared modulus, the modulus, the real part (wavefronts), the imaginary
#: part and the phase (radians, in (-pi, pi]).
FIELD_QUANTITIES = ("abs2", "abs", "re", "im", "phase")


_AXES = {"x": 0, "y": 1, "z": 2}


def _dask_chunks(shape, lazy) -> tuple:
    """Chunks of a result over the points' shape: per axis those of the first
    Dask input (whose last axis is the coordinates) that spans it."""
    chunks = []
    for ax, size in enumerate(shape):
        ch = (size,)
        for v in lazy:
            k = ax - (len(shape) - (v.ndim - 1))
            if 0 <= k < v.ndim - 1 and v.shape[k] == size and not any(math.isnan(c) for c in v.chunks[k]):
                ch = v.chunks[k]
                break
        chunks.append(ch)
    return tuple(chunks)


def green_tensor(
    k0: float,
    eps_upper: float,
    eps_lower: complex,
    r: ArrayLike,
    r_source: ArrayLike,
    *,
    part: str = "total",
    curl: bool = False,
    method: _api.Method = "auto",
    rtol: float = 1e-10,
    error: bool = False,
    depth: Optional[int] = None,
    p: Optional[int] = None,
    lam_mult: Optional[float] = None,
    detour: Optional[float] = None,
    n_gauss: int = 8,
    n_threads: Optional[int] = None,
    backend: str = "auto",
    client=None,
    layers=None,
    length_unit: float = 1.0,
):
    """The dyadic Green's function for source and observer anywhere around the interface.

    G solves curl curl G - k(r)^2 G = I delta(r - r_source) with the time
    factor exp(+i omega t), mu = 1, the upper medium (z >= 0) of relative
    permittivity `eps_upper` and the lower one (z <= 0) of `eps_lower`; in a
    homogeneous medium it would be G = (I + grad grad / k^2) exp(-ikR) /
    (4 pi R). ``G[..., i, j]`` is field component i at `r` for a source
    along j at `r_source`; the electric field of a dipole moment p is
    E = (k0^2 / eps0) G p (see :func:`dipole_field`).

    Parameters
    ----------
    k0 : float or array_like
        Vacuum wavenumber 2 pi / lambda0, in 1/length (1/m, or the inverse of
        whatever unit `r` and `r_source` are in); a 1-D array gives the
        field at every wavenumber, on a new leading axis of every result.
    eps_upper : float or material
        Relative permittivity of the upper medium, real and > 0, or a
        material (:mod:`quenloc.materials`) lossless at every wavelength.
    eps_lower : complex or material
        Relative permittivity of the lower medium; losses have
        ``Im eps_lower < 0`` (a lossless metal is the limit of vanishing
        loss, as in :func:`quenloc.k_medium`); gain media are refused. A
        material (a :class:`quenloc.materials.Material`, a shipped
        material's name, a table file or a callable of the wavelength in nm)
        is evaluated at the vacuum wavelength 2 pi / k0 * length_unit.
    r, r_source : array_like
        Observer and source positions on either side of the interface,
        (x, y, z) on the last axis; the leading axes broadcast against each
        other as NumPy arrays do. A point on the interface counts as above
        for an observer (z >= 0) and below for a source (z <= 0); with
        `layers`, points lie above the stack (z >= 0) or below it
        (z <= -T), a source on a face in the outer medium it touches.
    part : {"total", "scattered"}, optional
        The whole field (default), or the scattered part: the field less the
        direct term (I + grad grad / k^2) exp(-ikR) / (4 pi R) of the
        source's own medium where the observer shares it, which is finite at
        r = r_source (decay rates and the local density of states are made
        of it); across the interface there is no direct term and the
        scattered part is the field.
    curl : bool, optional
        Also return curl G (derivatives with respect to the observer).
    method : {"auto", "batch", "columns"}
        As in :func:`quenloc.six_integrals`; the columns are the points of
        equal horizontal distance from the source, so maps in a vertical
        plane through the source take the column method.
    rtol : float
        Tolerance of every point's integrals (the five or six of G, or ten
        or eleven with `curl`), relative to the point's largest, as for
        :func:`quenloc.six_integrals`; G is assembled from them by sums and
        products with the direction from the source, so its entries are
        within a small multiple of rtol of its largest entry
        (``bench/results/fields_accuracy.md``, and for the other
        placements ``bench/results/emitter_accuracy.md``: within 1e-11 of
        the largest entry at rtol 1e-10, heights 1e-3 .. 1e2 / k0, the
        media of the accuracy report).
    error : bool, optional
        Also return an estimate of every point's error, relative to its
        largest integral, as for :func:`quenloc.six_integrals`.
    depth, p, lam_mult, detour, n_gauss, n_threads, backend, client
        As for :func:`quenloc.six_integrals` (in units of 1/k_p,
        k_p = k0 sqrt(eps_upper), where the integrals are computed).
    layers : sequence of (eps, thickness), optional
        A stack of layers between the two media, listed from the top down
        (at most 16), each a permittivity (a number or a material) and a
        thickness in the unit of `r`; together they occupy -T <= z <= 0,
        and the lower medium lies below z = -T. None or an empty list: the
        single interface. The far-zone path does not take a stack: with
        layers the horizontal distances must lie within the near path's
        range.
    length_unit : float, optional
        Metres per unit of length, where a material needs the wavelength in
        metres (default 1: lengths in metres).

    Returns
    -------
    G : numpy.ndarray or dask.array.Array
        Complex array of shape ``broadcast.shape + (3, 3)``, in 1/length.
    curl_G : numpy.ndarray or dask.array.Array
        Only with ``curl=True``: curl G, same shape, in 1/length^2.
    errors : numpy.ndarray or dask.array.Array
        Only with ``error=True``: the estimates, of shape ``broadcast.shape``.

    Raises
    ------
    TypeError, ValueError
        Bad input, naming the argument: coinciding points (for the scattered
        part: a source and its image meeting on the interface), ``r``
        without (x, y, z) on its
        last axis, a gain medium, magnitudes outside those of
        :func:`quenloc.six_integrals` (measured in units of 1/k_p), or a
        setting outside its range.
    RuntimeError
        As for :func:`quenloc.six_integrals`.

    Notes
    -----
    For a source below and an observer above, with the integrals U, V_PM,
    V_LLX, V_RP, V_RM of :data:`quenloc._field_kernels.INTEGRALS` and
    u = (x - x', y - y') / rho::

        4 pi G_ij = delta_ij U - delta_ij V_LLX + u_i u_j (2 V_LLX - U + V_PM)   (i, j in x, y)
        4 pi G_iz = u_i V_RP,   4 pi G_zj = -u_j V_RM,   4 pi G_zz = U - V_PM

    where U and V_PM are the six integrals' own components; curl G takes
    five more (docs/fields_derivation.md). Both above, both below and from
    above to below, the reflected and transmitted parts come from the
    integrals of :func:`quenloc._side_kernels.integrals` (docs/emitter.rst),
    each placement by its own family; a call may mix placements.

    Far along the interface the integrals take the far-zone path, as for
    :func:`quenloc.six_integrals`, out to the same distances. The
    horizontal distance comes from the points by differences, a scaling
    and hypot, each rounded: it holds the phase k rho to a few ulp, so an
    rtol below four ulp of k rho (4e-10 at k rho = 1e6, 4e-8 at 1e8, with
    k = max(k_p, |k_m|) in units of k_p) is refused, naming that floor.

    Examples
    --------
    >>> import numpy as np, quenloc
    >>> G = quenloc.green_tensor(1.0, 1.0, 2.25, [[0.5, 0.0, 0.3], [0.0, 0.0, 1.0]], [0.0, 0.0, -0.2])
    >>> G.shape
    (2, 3, 3)
    >>> r, rs = np.array([0.3, 0.4, 0.2]), np.array([0.0, 0.0, -0.1])   # equal media: the closed form
    >>> d = r - rs; R = np.linalg.norm(d); k = 1.5
    >>> g = np.exp(-1j * k * R) / (4 * np.pi * R); q = 1j / (k * R)
    >>> closed = g * ((1 - q + q * q) * np.eye(3) - (1 - 3 * q + 3 * q * q) * np.outer(d, d) / R**2)
    >>> bool(np.abs(quenloc.green_tensor(1.0, 2.25, 2.25, r, rs) - closed).max() < 1e-9 * np.abs(closed).max())
    True
    >>> S = quenloc.green_tensor(1.0, 1.0, -10 - 1j, [0, 0, 0.1], [0, 0, 0.1], part="scattered")
    >>> bool(S[2, 2].imag < 0)            # the field a vertical emitter sees of itself above a metal
    True
    """
    _request.check_flag("curl", curl)
    direct = _check_part(part)

    def run(m):
        where = _placed(m.k0, m.eps_upper, m.eps_lower, r, r_source, rtol, client, direct, m.layers)
        results = _green(where, bool(curl), direct=direct, method=method, rtol=rtol, depth=depth, p=p,
                         lam_mult=lam_mult, detour=detour, n_gauss=n_gauss, n_threads=n_threads, error=error,
                         backend=backend)
        return results[0] if len(results) == 1 else tuple(results)

    return _spectrum.over(_spectrum.media(k0, eps_upper, eps_lower, layers, length_unit), run)


class _Placed(NamedTuple):
    """Checked media and points of a field computation, where it runs."""

    k_p: float
    k_m: complex
    cluster: object  # a quenloc.distributed.Target, or None
    points: _request.FieldPoints
    stack: StackK = StackK()  #: the layers between the media, in units of 1/k_p


_PARTS = ("total", "scattered")


def _check_part(part) -> bool:
    """Whether the direct term goes in (part "total")."""
    if not isinstance(part, str) or part not in _PARTS:
        raise ValueError(f"part must be 'total' or 'scattered', got {part!r}")
    return part == "total"


def _placed(k0, eps_upper, eps_lower, r, r_source, rtol, client, direct: bool = True, layers=None) -> _Placed:
    """The media, the layers and the points checked (Dask inputs computed), before any work."""
    k_p, k_m = _request.field_media(k0, eps_upper, eps_lower)
    _, stack = check_layers(layers, float(eps_upper), k_p)
    rtol = _request.check_rtol(rtol)
    cluster = None
    if client is not None or _api.has_dask_input(r, r_source):
        from . import distributed as _distributed

        cluster, r, r_source, _ = _distributed.target(client, r, r_source, 0.0)
    points = _request.field_points(k_p, k_m, r, r_source, rtol, float(k0), direct=direct,
                                   thickness=stack.thickness)
    return _Placed(k_p, k_m, cluster, points, stack)


def _green(where: _Placed, curl: bool, *, error: bool, direct: bool = True, **settings) -> list:
    """G (and curl G, and the error estimates) at checked points, every
    placement by its own integrals (in units of 1/k_p) and, on the source's
    side, with the direct term when `direct`."""
    cluster = where.cluster
    pts = where.points
    k_p, k_m = where.k_p, where.k_m
    stack = where.stack
    client = None if cluster is None else cluster.client
    shape = pts.rho.shape
    codes = pts.codes
    present = [c for c in range(len(_request.PLACEMENT_NAMES)) if (codes == c).any()]
    G = np.empty(shape + (3, 3), dtype=np.complex128)
    C = np.empty(shape + (3, 3), dtype=np.complex128) if curl else None
    errs = np.empty(shape) if error else None
    for c in present:
        name = _request.PLACEMENT_NAMES[c]
        # One placement takes the arrays whole (as the transmitted field always did); a mix, its own points.
        sel = (Ellipsis,) if len(present) == 1 else (codes == c,)
        x, y, rho, z, zp = pts.x[sel], pts.y[sel], pts.rho[sel], pts.z[sel], pts.zp[sel]
        kind = "fields" if curl else "green"
        if stack.n:
            family = family_name(kind, name, k_m, stack)
        else:
            family = kind + ("" if name == "up" else "_" + name)
        out = _api.compute(family, 1.0, k_m, rho, pts.zm[sel], pts.zpm[sel], error=error, client=client, **settings)
        F, e = out if error else (out, None)
        if name == "up" and not stack.n:
            G[sel] = k_p * _fields.assemble_green(F, x, y, rho)
            if curl:
                C[sel] = (k_p * k_p) * _fields.assemble_curl_green(F, x, y, rho, 1.0)
        else:
            k_o = 1.0 if name in ("up", "above") else k_m  # the observer's medium, in units of k_p
            G[sel] = k_p * _side_fields.assemble_green(F, x, y, rho, name)
            if curl:
                C[sel] = (k_p * k_p) * _side_fields.assemble_curl_green(F, x, y, rho, k_o, name)
            if direct and name in ("above", "below"):
                d = np.stack(np.broadcast_arrays(x, y, z - zp), axis=-1)
                k_s = 1.0 if name == "above" else k_m
                G[sel] += k_p * _side_fields.direct_green(d, k_s)
                if curl:
                    C[sel] += (k_p * k_p) * _side_fields.direct_curl_green(d, k_s)
        if error:
            errs[sel] = e
    results = [G] + ([C] if curl else []) + ([errs] if error else [])
    if cluster is not None and cluster.dask_out:
        import dask.array as da

        chunks = _dask_chunks(shape, cluster.lazy)
        results = [da.from_array(a, chunks=chunks + tuple((n,) for n in a.shape[len(chunks):])) for a in results]
    return results


def dipole_field(
    k0: float,
    eps_upper: float,
    eps_lower: complex,
    p: ArrayLike,
    r: ArrayLike,
    r_source: ArrayLike,
    *,
    part: str = "total",
    H: bool = False,
    length_unit: float = 1.0,
    method: _api.Method = "auto",
    rtol: float = 1e-10,
    error: bool = False,
    depth: Optional[int] = None,
    resolution: Optional[int] = None,
    lam_mult: Optional[float] = None,
    detour: Optional[float] = None,
    n_gauss: int = 8,
    n_threads: Optional[int] = None,
    backend: str = "auto",
    client=None,
    layers=None,
):
    """E (and H) of an electric dipole anywhere around the interface.

    In SI units, for a dipole moment p (C m) oscillating as
    p exp(+i omega t), omega = c k0::

        E = omega^2 mu0 G p = (k0^2 / eps0) G p            (V/m)
        H = (i / (omega mu0)) curl E = i omega (curl G) p   (A/m)

    with G of :func:`green_tensor`, eps0 = 8.8541878128e-12 F/m and
    c = 299792458 m/s.

    Parameters
    ----------
    k0, eps_upper, eps_lower
        As for :func:`green_tensor`; `k0` in 1/length.
    p : array_like
        Dipole moment in C m, complex, (px, py, pz) on the last axis (any
        orientation and relative phases); its leading axes broadcast with
        those of the points.
    r, r_source : array_like
        Observer and dipole positions on either side of the interface,
        (x, y, z) on the last axis, broadcast against each other (as for
        :func:`green_tensor`).
    part : {"total", "scattered"}, optional
        As for :func:`green_tensor`.
    H : bool, optional
        Also return the magnetic field (it needs the five integrals of
        curl G besides the five of G).
    length_unit : float, optional
        Metres per unit of length of `k0`, `r` and `r_source` (1e-9 for
        nanometres), within 1e-30 .. 1e30: E comes out in V/m and H in A/m
        whatever the unit; materials are evaluated at 2 pi / k0 * length_unit.
    method, rtol, error, depth, lam_mult, detour, n_gauss, n_threads, backend, client, layers
        As for :func:`green_tensor` (`k0` and the permittivities too: an
        array of wavenumbers adds a leading axis).
    resolution : int, optional
        A fixed resolution of the column method, the `p` of
        :func:`green_tensor` (here `p` is the dipole moment).

    Returns
    -------
    E : numpy.ndarray or dask.array.Array
        Complex array of shape ``broadcast(p[..., 0], points).shape + (3,)``
        in V/m.
    H : numpy.ndarray or dask.array.Array
        Only with ``H=True``: the magnetic field in A/m, same shape.
    errors : numpy.ndarray or dask.array.Array
        Only with ``error=True``: the estimates of :func:`green_tensor`,
        over the points.

    Raises
    ------
    TypeError, ValueError
        As for :func:`green_tensor`, and, before any work, a moment `p` that
        is not finite, has no (px, py, pz) axis or does not broadcast with
        the points, or a `length_unit` outside 1e-30 .. 1e30; after the
        work, a moment so large that E or H overflows double precision
        (ValueError naming `p`; for Dask results when they are computed).
    RuntimeError
        As for :func:`quenloc.six_integrals`.

    Examples
    --------
    A vertical dipole of 1e-30 C m, 20 nm below glass, at 633 nm in vacuum,
    seen 50 nm above the interface (lengths in nanometres):

    >>> import numpy as np, quenloc
    >>> k0 = 2 * np.pi / 633.0
    >>> E, H = quenloc.dipole_field(k0, 1.0, 2.25, [0, 0, 1e-30], [[0, 0, 50.0], [40.0, 0, 50.0]],
    ...                             [0, 0, -20.0], H=True, length_unit=1e-9)
    >>> E.shape, H.shape
    ((2, 3), (2, 3))
    >>> bool(abs(E[0, 0]) < 1e-9 * abs(E[0, 2]))     # on the axis the field is vertical
    True
    """
    _request.check_flag("H", H)
    unit = _request.check_length_unit(length_unit)
    moment = _request.check_moment(p, _api.has_dask_input(p))
    direct = _check_part(part)
    settings = dict(part=part, H=H, length_unit=length_unit, method=method, rtol=rtol, error=error, depth=depth,
                    resolution=resolution, lam_mult=lam_mult, detour=detour, n_gauss=n_gauss, n_threads=n_threads,
                    backend=backend, client=client)
    return _spectrum.over(_spectrum.media(k0, eps_upper, eps_lower, layers, unit),
                          lambda m: _dipole_field(m.k0, m.eps_upper, m.eps_lower, moment, r, r_source, unit, direct,
                                                  m.layers, settings))


def _dipole_field(k0, eps_upper, eps_lower, moment, r, r_source, unit, direct, layers, settings):
    """dipole_field at one wavelength, the permittivities numbers."""
    H, rtol, error = settings["H"], settings["rtol"], settings["error"]
    where = _placed(k0, eps_upper, eps_lower, r, r_source, rtol, settings["client"], direct, layers)
    try:
        np.broadcast_shapes(tuple(moment.shape[:-1]), where.points.rho.shape)
    except ValueError:
        raise ValueError(f"p of shape {tuple(moment.shape)} does not broadcast with the points: r of shape "
                         f"{np.shape(r)} and r_source of shape {np.shape(r_source)} give points of shape "
                         f"{where.points.rho.shape}") from None
    out = _green(where, bool(H), direct=direct, method=settings["method"], rtol=rtol, error=error,
                 depth=settings["depth"], p=settings["resolution"], lam_mult=settings["lam_mult"],
                 detour=settings["detour"], n_gauss=settings["n_gauss"], n_threads=settings["n_threads"],
                 backend=settings["backend"])
    # SI throughout: the wavenumber in 1/m and G, curl G in 1/m and 1/m^2,
    # so that no factor of the unit overflows on its own.
    k0_si = float(k0) / unit
    moment = moment[..., None, :]
    with np.errstate(over="ignore", invalid="ignore"):  # an overflow is reported below
        fields = [(k0_si * k0_si / _EPSILON_0) * ((out[0] / unit) * moment).sum(axis=-1)]
        if H:
            fields.append((1j * _SPEED_OF_LIGHT * k0_si) * ((out[1] / (unit * unit)) * moment).sum(axis=-1))
    fields = [_finite_field(f, name) for f, name in zip(fields, ("E", "H"))]
    if error:
        fields.append(out[-1])
    return fields[0] if len(fields) == 1 else tuple(fields)


def _finite_field(field, name: str):
    """The field, or a ValueError naming what made it overflow (inside the
    computation of a Dask result, for a Dask array)."""
    if _api.has_dask_input(field):
        return field.map_blocks(_finite_block, name, dtype=field.dtype)
    return _finite_block(field, name)


def _finite_block(block: np.ndarray, name: str) -> np.ndarray:
    if not np.isfinite(block).all():
        raise ValueError(f"{name} overflows double precision at some points: the dipole moment p times the field per "
                         "unit moment exceeds 1.8e308 in SI units; lower |p|, or check k0 and length_unit")
    return block


def field_quantity(field: ArrayLike, quantity: str = "abs2", component=None) -> np.ndarray:
    """What is mapped of a complex vector field such as E or H.

    Parameters
    ----------
    field : array_like
        Complex vectors, (x, y, z) components on the last axis.
    quantity : {"abs2", "abs", "re", "im", "phase"}
        Squared modulus, modulus, real part (the wavefronts of a
        time-harmonic field at t = 0), imaginary part, or phase in radians
        (in (-pi, pi]).
    component : {None, "x", "y", "z", 0, 1, 2}, optional
        One Cartesian component; None (default) takes the whole vector,
        which has a modulus (``|E|^2 = |Ex|^2 + |Ey|^2 + |Ez|^2``) but no
        real part or phase.

    Returns
    -------
    numpy.ndarray
        Real array of shape ``field.shape[:-1]``.

    Examples
    --------
    >>> import numpy as np, quenloc
    >>> E = np.array([[1.0, 1j, 0.0], [0.0, 0.0, -2.0]])
    >>> quenloc.field_quantity(E)                      # |E|^2
    array([2., 4.])
    >>> quenloc.field_quantity(E, "phase", "y")
    array([1.57079633, 0.        ])
    """
    if quantity not in FIELD_QUANTITIES:
        raise ValueError(f"quantity must be one of {', '.join(FIELD_QUANTITIES)}, got {quantity!r}")
    if component is not None:
        if isinstance(component, str):
            if component not in _AXES:
                raise ValueError(f"component must be None, 'x', 'y', 'z', 0, 1 or 2, got {component!r}")
            component = _AXES[component]
        elif isinstance(component, (bool, np.bool_)) or not isinstance(component, numbers.Integral) \
                or not 0 <= int(component) <= 2:
            raise ValueError(f"component must be None, 'x', 'y', 'z', 0, 1 or 2, got {component!r}")
    f = field if _api.has_dask_input(field) else np.asarray(field)
    if f.ndim == 0 or f.shape[-1] != 3:
        raise ValueError(f"field must have its (x, y, z) components on the last axis (length 3), got shape {f.shape}")
    if component is None:
        if quantity not in ("abs2", "abs"):
            raise ValueError(f"quantity {quantity!r} needs a component: a vector has a modulus but no {quantity}")
        total = (f.real**2 + f.imag**2).sum(axis=-1)
        return total if quantity == "abs2" else total**0.5
    return complex_quantity(f[..., int(component)], quantity)


def complex_quantity(values, quantity: str):
    """What `quantity` (one of :data:`FIELD_QUANTITIES`) maps of complex
    values, elementwise (a NumPy or Dask array): one component of a field, or
    one of the six integrals."""
    if quantity not in FIELD_QUANTITIES:
        raise ValueError(f"quantity must be one of {', '.join(FIELD_QUANTITIES)}, got {quantity!r}")
    if quantity == "abs2":
        return values.real**2 + values.imag**2
    if quantity == "abs":
        return abs(values)
    if quantity == "re":
        return values.real
    if quantity == "im":
        return values.imag
    return np.angle(values)
