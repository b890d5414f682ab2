"""The checking of every public argument, once, into one immutable request.

Every path that computes integrals (six_integrals, green_tensor and
dipole_field, locally or on a Dask cluster, and the command line) checks its
arguments here and gets a :class:`Request`: the wavenumbers, the points
(broadcast, flat, rho below resolution set to 0), the chosen method and the
settings with the defaults of that method resolved.  The checks come in a
fixed order and every message names the argument; nothing is computed before
they all pass.
"""

from __future__ import annotations

import dataclasses
import math
import numbers
from typing import NamedTuple, Optional

import numpy as np

from . import _resources
from ._grouping import on_axis_below_resolution
from ._media import k_medium
from ._near_interface import resolve_backend, column_defaults
from ._far_zone import far_message
from ._registry import family
from ._settings import (
    DETOUR_COLUMNS,
    DETOUR_DEFAULT,
    LAM_MULT_DEFAULT,
    P_RANGE,
    RTOL_RANGE,
    in_range,
    adaptive_settings,
    column_settings,
    k_rho_max,
    near_rho_max,
    raise_if_beyond_far_zone,
)

#: ``method="auto"`` takes the column method when the points have at least
#: this many members per distinct rho on average (a grid), else the adaptive one.
AUTO_MEMBERS_PER_RHO = 4

#: Metres per unit of length that :func:`quenloc.dipole_field` accepts.
LENGTH_UNIT_RANGE = (1e-30, 1e30)


@dataclasses.dataclass(frozen=True)
class Request:
    """A checked computation of a family of integrals: the points flat, in the
    order of the broadcast `shape`, and every setting resolved for `method`."""

    family: str  #: "six", "green" or "fields" (quenloc._registry)
    k_p: float
    k_m: complex
    rho: np.ndarray
    z: np.ndarray
    zp: np.ndarray
    shape: tuple
    method: str  #: "batch" or "columns"
    rtol: float
    depth: int  #: the adaptive method's (resolved for all the points)
    p: Optional[int]  #: a fixed resolution of the column method, or None
    lam_mult: float  #: resolved for `method`
    detour: float  #: resolved for `method`
    n_gauss: int
    n_threads: Optional[int]
    error: bool
    backend: str  #: "native" or "numpy"
    team_cap: Optional[int] = None  #: a Dask task's team (None: this process's)

    @property
    def flat(self) -> tuple:
        return self.rho, self.z, self.zp

    def with_team(self, team: int) -> "Request":
        """The request as a Dask task runs it: its OpenMP team fixed."""
        return dataclasses.replace(self, n_threads=team, team_cap=team)

    def without_points(self) -> "Request":
        """The settings alone, to send with a part of the points."""
        empty = np.empty(0)
        return dataclasses.replace(self, rho=empty, z=empty, zp=empty)


def _real_scalar(name: str, value, *, positive: bool = False, nonnegative: bool = False) -> float:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a real number, got {type(value).__name__}")
    v = float(value)
    if not math.isfinite(v):
        raise ValueError(f"{name} must be finite, got {v}")
    if positive and not v > 0:
        raise ValueError(f"{name} must be positive, got {v}")
    if nonnegative and not v >= 0:
        raise ValueError(f"{name} must be >= 0, got {v}")
    return v


def _int_scalar(name: str, value, lo: Optional[int] = None, hi: Optional[int] = None) -> int:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an integer, got {type(value).__name__}")
    v = int(value)
    if (lo is not None and v < lo) or (hi is not None and v > hi):
        bounds = f"{lo} .. {hi}" if hi is not None else f">= {lo}"
        raise ValueError(f"{name} must be in {bounds}, got {v}")
    return v

# Magnitudes inside which double precision evaluates the integrals (see
# six_integrals' notes; measured: values stop being finite or right beyond
# k_p ~ 1e-110 and ~1e120, |k_m|/k_p ~ 1e10 (~1e8 for the column method), a
# distance of ~1e8/k and a source-observer distance of ~1e-28/k).
_K_P_MIN, _K_P_MAX = 1e-80, 1e80

_K_RATIO_MAX = 1e6

_K_DISTANCE_MAX = 1e6

_K_DISTANCE_MIN = 1e-20

# Ulps of k rho by which the fields' horizontal distance may be off after its
# rounding (differences, scaling, hypot); measured: 0.25 of this bound at
# k rho = 9e7 (tests/test_green_tensor.py).
_PHASE_ULPS = 4.0


def _wavenumbers(k_p, k_m) -> tuple[float, complex]:
    kp = _real_scalar("k_p", k_p, positive=True)
    if not _K_P_MIN <= kp <= _K_P_MAX:
        raise ValueError(f"k_p must be within {_K_P_MIN:g} .. {_K_P_MAX:g} (choose the unit of length so), got {kp:g}")
    if isinstance(k_m, (bool, np.bool_)) or not isinstance(k_m, numbers.Number):
        raise TypeError(f"k_m must be a complex number, got {type(k_m).__name__}")
    km = complex(k_m)
    if not (math.isfinite(km.real) and math.isfinite(km.imag)):
        raise ValueError(f"k_m must be finite, got {km}")
    if km.imag > 0 or km.real < 0:
        raise ValueError(
            f"k_m = {km} is on the wrong sheet: the kernel needs Re k_m >= 0 and Im k_m <= 0 "
            "(fields decaying away from the interface, time convention exp(+i omega t)); "
            "derive it with quenloc.k_medium"
        )
    if km == 0:
        raise ValueError("k_m must be nonzero")
    if abs(km) > _K_RATIO_MAX * kp:
        raise ValueError(
            f"k_m must have |k_m| <= {_K_RATIO_MAX:g} * k_p (a larger contrast is beyond double precision), "
            f"got |k_m| / k_p = {abs(km) / kp:.3g}"
        )
    return kp, km


def real_array(name: str, value) -> np.ndarray:
    """`value` as float64, refused unless its entries are real (integer or
    floating) and finite; the messages name the argument."""
    a = np.asarray(value)
    if a.dtype == object or not (np.issubdtype(a.dtype, np.integer) or np.issubdtype(a.dtype, np.floating)):
        raise TypeError(f"{name} must be real numbers, got an array of dtype {a.dtype}")
    a = a.astype(np.float64)
    if not np.isfinite(a).all():
        raise ValueError(f"{name} must be finite")
    return a


def _coordinates(rho, z, zp, k_max: Optional[float] = None) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Validated coordinates, broadcast; with `k_max` = max(k_p, |k_m|) also
    their magnitudes against the range double precision can evaluate."""
    rho_a, z_a, zp_a = (real_array(name, value) for name, value in (("rho", rho), ("z", z), ("zp", zp)))
    if (rho_a < 0).any():
        raise ValueError(f"rho must be >= 0 (horizontal distance), got {rho_a[rho_a < 0].flat[0]}")
    if (z_a < 0).any():
        raise ValueError(f"z must be >= 0 (observer in the upper medium), got {z_a[z_a < 0].flat[0]}")
    if (zp_a > 0).any():
        raise ValueError(f"zp must be <= 0 (source in the lower medium), got {zp_a[zp_a > 0].flat[0]}")
    if k_max is not None:
        # (rho has a tighter range, which depends on rtol: see adaptive_settings)
        far = _K_DISTANCE_MAX / k_max
        for name, a in (("z", z_a), ("zp", zp_a)):
            if a.size and np.abs(a).max() > far:
                raise ValueError(
                    f"|{name}| must be at most {_K_DISTANCE_MAX:g} / max(k_p, |k_m|) = {far:.4g}, "
                    f"got {float(a.flat[np.argmax(np.abs(a))]):.4g}"
                )
    try:
        rho_b, z_b, zp_b = np.broadcast_arrays(rho_a, z_a, zp_a)
    except ValueError as exc:
        raise ValueError(
            f"rho, z and zp do not broadcast together: shapes {rho_a.shape}, {z_a.shape}, {zp_a.shape}"
        ) from exc
    together = (rho_b == 0) & (z_b == 0) & (zp_b == 0)
    if together.any():
        raise ValueError("source and observer coincide (rho = z = zp = 0): the integrals diverge there")
    if k_max is not None and rho_b.size:
        near = _K_DISTANCE_MIN / k_max
        # max(rho, z - zp) >= near for all points unless the extremes say otherwise: no arrays built then.
        if rho_a.min() < near and z_a.min() - zp_a.max() < near:
            close = (rho_b < near) & (z_b - zp_b < near)
            if close.any():
                i = np.flatnonzero(close.ravel())[0]
                raise ValueError(
                    f"source and observer nearly coincide (rho={rho_b.flat[i]:.3g}, z={z_b.flat[i]:.3g}, "
                    f"zp={zp_b.flat[i]:.3g}): max(rho, z - zp) must be at least {_K_DISTANCE_MIN:g} / max(k_p, |k_m|) "
                    f"= {near:.3g}"
                )
    return rho_b, z_b, zp_b


def _choose(method: str, rho_flat: np.ndarray) -> str:
    if method not in ("auto", "batch", "columns"):
        raise ValueError(f"method must be 'auto', 'batch' or 'columns', got {method!r}")
    if method != "auto":
        return method
    if rho_flat.size == 0:
        return "batch"
    members_per_rho = rho_flat.size / np.unique(rho_flat).size
    return "columns" if members_per_rho >= AUTO_MEMBERS_PER_RHO else "batch"


def check(k_p, k_m, rho, z, zp, *, method="auto", rtol=1e-10, depth=None, p=None, lam_mult=None, detour=None,
          n_gauss=8, n_threads=None, error=False, backend="auto", integrals="six") -> Request:
    """The arguments of :func:`quenloc.six_integrals` checked, in its order of
    checks, for the family of integrals `integrals`."""
    kp, km = _wavenumbers(k_p, k_m)
    rho_b, z_b, zp_b = _coordinates(rho, z, zp, max(kp, abs(km)))
    rtol = _real_scalar("rtol", rtol)
    if depth is not None:
        depth = _int_scalar("depth", depth)
    if p is not None:
        p = _int_scalar("p", p)
    if lam_mult is not None:
        lam_mult = _real_scalar("lam_mult", lam_mult)
    if detour is not None:
        detour = _real_scalar("detour", detour)
    n_gauss = _int_scalar("n_gauss", n_gauss)
    if not isinstance(error, (bool, np.bool_)):
        raise TypeError(f"error must be True or False, got {error!r}")
    # The ranges inside which the documented accuracy holds (both methods'
    # settings, whichever method runs, so that a call does not pass or fail
    # with the shape of its points).
    rtol, depth, _, _, n_gauss = adaptive_settings(
        kp, km, rho_b, rtol, depth, LAM_MULT_DEFAULT if lam_mult is None else lam_mult,
        DETOUR_DEFAULT if detour is None else detour, n_gauss, z=z_b, zp=zp_b)
    column_settings(P_RANGE[0] if p is None else p, LAM_MULT_DEFAULT if lam_mult is None else lam_mult,
                    DETOUR_COLUMNS if detour is None else detour, n_gauss)
    n_threads = _resources.check_threads(n_threads)
    shape = rho_b.shape
    # rho below resolution counts as 0 here, before any grouping, so that a
    # cluster groups the points into the columns the local call forms.
    flat = (on_axis_below_resolution(kp, km, rho_b).ravel(), z_b.ravel(), zp_b.ravel())
    chosen = _choose(method, flat[0])
    family(integrals)
    use = resolve_backend(backend)
    if chosen == "batch":
        lam_mult = LAM_MULT_DEFAULT if lam_mult is None else lam_mult
        detour = DETOUR_DEFAULT if detour is None else detour
    else:
        lam_mult, detour = column_defaults(p is not None, lam_mult, detour)
    return Request(integrals, kp, km, *flat, shape, chosen, rtol, depth, p, lam_mult, detour, n_gauss, n_threads,
                   bool(error), use)


# ---------------------------------------------------------------------------
# Fields: media by their permittivities, points as (x, y, z) vectors


def _positive_real(name: str, value) -> float:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Number):
        raise TypeError(f"{name} must be a real number, got {type(value).__name__}")
    v = complex(value)
    if v.imag != 0.0:
        raise ValueError(f"{name} must be real (a lossless medium above the interface), got {value!r}")
    if not (math.isfinite(v.real) and v.real > 0.0):
        raise ValueError(f"{name} must be finite and > 0, got {value!r}")
    return v.real


def field_media(k0, eps_upper, eps_lower) -> tuple[float, complex]:
    """k_p (1/length) and k_m / k_p, checked; the names are the caller's."""
    k0 = _positive_real("k0", k0)
    eps_p = _positive_real("eps_upper", eps_upper)
    if isinstance(eps_lower, (bool, np.bool_)) or not isinstance(eps_lower, numbers.Number):
        raise TypeError(f"eps_lower must be a complex number, got {type(eps_lower).__name__}")
    eps_m = complex(eps_lower)
    if not (math.isfinite(eps_m.real) and math.isfinite(eps_m.imag)):
        raise ValueError(f"eps_lower must be finite, got {eps_lower!r}")
    if eps_m == 0:
        raise ValueError("eps_lower must be nonzero")
    if eps_m.imag > 0:
        raise ValueError(f"eps_lower = {eps_m} is a gain medium: losses have Im eps_lower < 0 (time factor exp(+i omega t))")
    k_p = k0 * math.sqrt(eps_p)
    if not _K_P_MIN <= k_p <= _K_P_MAX:
        raise ValueError(f"k0 * sqrt(eps_upper) must be within {_K_P_MIN:g} .. {_K_P_MAX:g} "
                         f"(choose the unit of length so), got {k_p:g}")
    # k_m in units of k_p, on the branch the kernel needs.
    ratio = k_medium(1.0 / math.sqrt(eps_p), eps_m)
    if abs(ratio) > _K_RATIO_MAX:
        raise ValueError(f"|eps_lower / eps_upper| must be at most {_K_RATIO_MAX ** 2:g} (a larger contrast is "
                         f"beyond double precision), got {abs(eps_m) / eps_p:.3g}")
    return k_p, ratio


def _points(name: str, value) -> np.ndarray:
    a = np.asarray(value)
    if a.dtype == object or not (np.issubdtype(a.dtype, np.integer) or np.issubdtype(a.dtype, np.floating)):
        raise TypeError(f"{name} must be real coordinates, got an array of dtype {a.dtype}")
    if a.ndim == 0 or a.shape[-1] != 3:
        raise ValueError(f"{name} must have (x, y, z) on its last axis (length 3), got shape {a.shape}")
    a = a.astype(np.float64)
    if not np.isfinite(a).all():
        raise ValueError(f"{name} must be finite")
    return a


#: The placements of source and observer, as :func:`field_points` numbers
#: them: the source below and the observer above (the transmitted field of
#: the six integrals), both above, both below, the source above and the
#: observer below.  A point on the interface counts as above for an observer
#: (z >= 0) and below for a source (z <= 0).
PLACEMENT_NAMES = ("up", "above", "below", "down")


def placement_codes(z, zp) -> np.ndarray:
    """Each point's placement, an index into :data:`PLACEMENT_NAMES`."""
    above, src_above = np.asarray(z) >= 0, np.asarray(zp) > 0
    return np.where(above, np.where(src_above, 1, 0), np.where(src_above, 3, 2)).astype(np.int8)


def mapped_heights(codes, z, zp):
    """The heights z >= 0 >= zp at which the path's exp(g_m zp - g_p z) is
    each placement's exponential: (z + zp, 0) both above, (0, z + zp) both
    below, (zp, z) from above to below, (z, zp) from below to above
    (quenloc._side_kernels)."""
    zero = np.zeros_like(z)
    zm = np.select([codes == 1, codes == 2, codes == 3], [z + zp, zero, zp], z)
    zpm = np.select([codes == 1, codes == 2, codes == 3], [zero, z + zp, z], zp)
    return zm, zpm


class FieldPoints(NamedTuple):
    """Checked points in units of 1/k_p, broadcast to one shape."""

    x: np.ndarray  #: horizontal offsets of the observer from the source
    y: np.ndarray
    rho: np.ndarray
    z: np.ndarray  #: the observer's height
    zp: np.ndarray  #: the source's height
    codes: np.ndarray  #: placements (PLACEMENT_NAMES)
    zm: np.ndarray  #: mapped heights of the integrals (mapped_heights)
    zpm: np.ndarray


def stack_faces(z, zp, thickness: float):
    """Placements and heights from the faces of a stack of layers of the given
    thickness (> 0) occupying -thickness <= z <= 0: the observers above
    z = 0 or below -thickness, the sources likewise (a source on a face
    counts in the outer medium it touches), and the heights of the points
    below measured from the lower face.  A point inside the layers is refused."""
    inside = [(n, (a > -thickness) & (a < 0)) for n, a in (("r", z), ("r_source", zp))]
    for name, bad in inside:
        if bad.any():
            raise ValueError(f"{name} has a point inside the stack of layers (-{thickness:.6g} < z < 0 in units of "
                             "1/k_p): the field there is not computed; place sources and observers above the stack "
                             "(z >= 0) or below it (z <= -thickness)")
    obs_above, src_above = z >= 0, zp >= 0
    codes = np.where(obs_above, np.where(src_above, 1, 0), np.where(src_above, 3, 2)).astype(np.int8)
    return codes, np.where(obs_above, z, z + thickness), np.where(src_above, zp, zp + thickness)


def field_points(k_p: float, k_m: complex, r, r_source, rtol: float = 1e-10, k0: Optional[float] = None, *,
                 direct: bool = True, thickness: float = 0.0) -> FieldPoints:
    """Checked points in units of 1/k_p (:class:`FieldPoints`), source and
    observer on either side of the interface; the horizontal distances
    within the range accepted at `rtol`.  `k0`, the caller's vacuum
    wavenumber, goes into the messages about distances.  `direct`: the field
    includes the direct term of a source on the observer's side, which
    diverges where they coincide.  `thickness` (units of 1/k_p): a stack of
    layers between the media (:func:`stack_faces`)."""
    obs = _points("r", r)
    src = _points("r_source", r_source)
    try:
        shape = np.broadcast_shapes(obs.shape[:-1], src.shape[:-1])
    except ValueError:
        raise ValueError(f"r and r_source do not broadcast together: shapes {obs.shape} and {src.shape}") from None
    # Differences first, then the scale: the offsets keep their digits.
    x = (obs[..., 0] - src[..., 0]) * k_p
    y = (obs[..., 1] - src[..., 1]) * k_p
    z = obs[..., 2] * k_p
    zp = src[..., 2] * k_p
    x, y, z, zp = (np.broadcast_to(v, shape) for v in (x, y, z, zp))
    rho = np.hypot(x, y)
    if thickness > 0.0:
        codes, z_face, zp_face = stack_faces(z, zp, thickness)
    else:
        codes, z_face, zp_face = placement_codes(z, zp), z, zp
    zm, zpm = mapped_heights(codes, z_face, zp_face)
    kk = max(1.0, abs(k_m))
    # A unit mix-up (k0 per metre, points in nanometres) shows first here.
    unit_hint = "" if k0 is None else (f"; r, r_source and 1/k0 are in one unit of length, and k0 = {k0:.4g} "
                                       "per that unit here")
    if rho.size:
        raise_if_beyond_far_zone("the horizontal distances |r - r_source|", float(rho.max()), 1.0, k_m, rtol,
                                 unit=k_p, hint=unit_hint)
    # The horizontal distance comes out of differences, a scaling and hypot,
    # each rounded: far out that rounding shifts the phase k rho of the
    # fields by up to a few ulp of k rho, which no rtol below can undo.
    floor = _PHASE_ULPS * kk * float(rho.max(initial=0.0)) * 2.0**-53
    if rtol < floor:
        raise ValueError(
            f"rtol = {rtol:g} is below what the horizontal distance |r - r_source| = {float(rho.max()) / k_p:.6g} "
            f"carries: computed from the points in double precision, it holds the phase k rho = "
            f"{kk * float(rho.max()):.4g} only to about {floor:.1e}; ask for rtol >= {floor:.1e} "
            "(quenloc.six_integrals, which takes rho itself, has no such floor)" + unit_hint)
    far_rho = k_rho_max(rtol) / kk
    near_max = near_rho_max(1.0, k_m, rho, zm, zpm)
    if rho.size and not near_max <= far_rho:
        raise ValueError("the " + far_message(
            "horizontal distance |r - r_source|", near_max, far_rho, rtol, unit=k_p) + unit_hint)
    far = _K_DISTANCE_MAX / kk
    for name, a in (("heights z of r", z_face), ("heights z of r_source", zp_face)):
        if a.size and not np.abs(a).max() <= far:
            raise ValueError(f"the {name} must be at most {_K_DISTANCE_MAX:g} / max(k_p, |k_m|) = "
                             f"{far / k_p:.4g}, got {float(np.abs(a).max()) / k_p:.4g}{unit_hint}")
    # The integrals' own distance (the image's, for a reflection) and, with
    # the direct term, the distance between the points themselves.
    apart = np.maximum(rho, zm - zpm)
    if direct:
        same = (codes == 1) | (codes == 2)
        apart = np.where(same, np.minimum(apart, np.hypot(rho, z - zp)), apart)
    if apart.size and (apart == 0).any():
        raise ValueError("r and r_source coincide: the field diverges at the source"
                         + ("" if direct else " (the source and its image meet on the interface)"))
    near = _K_DISTANCE_MIN / kk
    if apart.size and apart.min() < near:
        raise ValueError(f"r and r_source nearly coincide (distance {float(apart.min()) / k_p:.3g}): they must be at "
                         f"least {_K_DISTANCE_MIN:g} / max(k_p, |k_m|) = {near / k_p:.3g} apart")
    return FieldPoints(x, y, rho, z, zp, codes, zm, zpm)


def check_rtol(rtol) -> float:
    """rtol checked alone (the fields check it before the points, whose accepted distances depend on it)."""
    return in_range("rtol", _real_scalar("rtol", rtol), RTOL_RANGE)


def check_moment(p, lazy: bool):
    """A dipole moment (C m) with (px, py, pz) on its last axis: complex128, finite (a Dask array as it is)."""
    moment = p if lazy else np.asarray(p)
    if moment.dtype == object or not np.issubdtype(moment.dtype, np.number) or np.issubdtype(moment.dtype, np.bool_):
        raise TypeError(f"p must be a complex vector (C m), got an array of dtype {moment.dtype}")
    if moment.ndim == 0 or moment.shape[-1] != 3:
        raise ValueError(f"p must have (px, py, pz) on its last axis (length 3), got shape {moment.shape}")
    if not lazy:
        moment = moment.astype(np.complex128)
        if not np.isfinite(moment).all():
            raise ValueError("p must be finite")
    return moment


def check_length_unit(length_unit) -> float:
    unit = _positive_real("length_unit", length_unit)
    if not LENGTH_UNIT_RANGE[0] <= unit <= LENGTH_UNIT_RANGE[1]:
        raise ValueError(f"length_unit must be within {LENGTH_UNIT_RANGE[0]:g} .. {LENGTH_UNIT_RANGE[1]:g} (metres per "
                         f"unit of length), got {unit:g}")
    return unit


def check_flag(name: str, value) -> bool:
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be True or False, got {value!r}")
    return bool(value)
