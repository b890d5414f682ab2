"""Six Sommerfeld integrals for a source below and an observer above a planar interface.

For a source at height ``zp <= 0`` in the lower medium (wavenumber ``k_m``) and
an observer at height ``z >= 0`` in the upper medium (real wavenumber ``k_p``),
at horizontal distance ``rho``, this module evaluates

    I_c(rho, z, zp) = int_0^inf K_c(lam; z, zp) J0(lam rho) dlam,   c = 0..5,

with g_p = sqrt(lam^2 - k_p^2), g_m = sqrt(lam^2 - k_m^2),
e = 2 lam exp(g_m zp - g_p z), v = e / (k_p^2 g_m + k_m^2 g_p), w = v (g_p - g_m):

    K_0 = e / (g_p + g_m)    K_1 = v           K_2 = w
    K_3 = -g_p w             K_4 = -g_p g_m v  K_5 = g_m w

Both implementations form g_p - g_m as (k_m - k_p)(k_m + k_p) / (g_p + g_m),
which keeps its digits where the two roots are large and nearly equal.

The path runs along an arch over the branch points (the head), the real axis
(the middle) and one ray (rho = 0) or two Hankel rays (rho > 0) at 45 degrees
into the complex plane (the tail).

Two operations, each with a native implementation in
:mod:`quenloc._near_interface_accel` and a NumPy fallback that follows the
same paths, edges and acceptance rules:

* :func:`six_point`: adaptive integration to a relative tolerance, one point
  at a time, behind a memo layer that evaluates every distinct point once.
* :func:`six_columns`: one fixed composite rule per column of equal ``rho``,
  shared by all members of the column.

:func:`k_medium` derives the wavenumbers on the sheet the kernel needs, and
:func:`gauss_legendre` supplies the cached Gauss-Legendre rule.

The environment variable ``QUENLOC_BACKEND=numpy`` (read at call time) makes
``backend="auto"`` use the NumPy fallbacks even when the native module is
importable.
"""

from __future__ import annotations

import cmath
import functools
import math
import numbers
import operator
import os
import time
from typing import Callable, NamedTuple

import numpy as np

from . import _resources

try:
    from . import _near_interface_accel as _accel
except ImportError:  # the native module is optional
    _accel = None

try:
    from . import _near_interface_ext as _ext
except ImportError:  # built with the core, optional like it
    _ext = None

HAVE_NATIVE: bool = (
    _accel is not None
    and _ext is not None
    and all(hasattr(_accel, name) for name in ("near_interface_six_batch", "near_interface_six_columns"))
    and all(hasattr(_ext, name) for name in ("six_columns_rtol", "field_batch", "field_columns_rtol"))
)
"""Whether the native modules :mod:`quenloc._near_interface_accel` and
:mod:`quenloc._near_interface_ext` are importable."""

# Looked up at call time, so that a caller (or a test) can substitute them.
_native_six_batch = _accel.near_interface_six_batch if HAVE_NATIVE else None
_native_six_columns = _accel.near_interface_six_columns if HAVE_NATIVE else None
_native_six_columns_rtol = _ext.six_columns_rtol if HAVE_NATIVE else None
_native_field_batch = _ext.field_batch if HAVE_NATIVE else None
_native_field_columns_rtol = _ext.field_columns_rtol if HAVE_NATIVE else None

__all__ = ["HAVE_NATIVE", "k_medium", "gauss_legendre", "six_point", "six_columns"]

_BACKENDS = ("auto", "native", "numpy")
_ENV_BACKEND = "QUENLOC_BACKEND"

_PI = 3.141592653589793
_SQRT2 = 1.4142135623730951
# e^{i pi/4}: cos and sin of pi/4 rounded to double (they differ in the last bit).
_RAY_DIR = complex(0.7071067811865476, 0.7071067811865475)
_RAY_DIR_DN = _RAY_DIR.conjugate()
# Past lam = 60 / s the vertical decay e^{-lam s} is below e^-60.
_FAR_PAIR_KILL = 60.0
_MAX_RAY_PANELS = 90
_HEAD_MAX_EDGES = 28
_HEAD_WEIGHTS = (1.0, 0.85, 1.15, 0.6, 1.4)
_RAY_ONE, _RAY_H1, _RAY_H2 = 0, 1, 2
# Column sums: nodes per block, and the exponent below which exp is exactly 0.0.
_BLOCK = 64
_EXP_ZERO = -746.0
_MAX_COLUMN_NODES = 33554432.0  # 2^25
# Largest bisection depth and kernel evaluations per point of the adaptive
# method (the native module's limits, with its messages).
_MAX_DEPTH = 64
_MAX_POINT_EVALS = 1 << 25
_DEPTH_MESSAGE = f"depth must be at most {_MAX_DEPTH} (bisection levels, 0 .. {_MAX_DEPTH})"
_WORK_MESSAGE = (
    f"adaptive integration used up its budget of {_MAX_POINT_EVALS} kernel evaluations for one point: "
    "rtol is tighter than double precision can meet there"
)
# max(k_p, |k_m|) * rho below this counts as rho = 0: J0(lam rho) is 1 to
# every digit there, while the Hankel halves of the tail cannot be evaluated
# that close to their singularity (they give NaN below |lam rho| ~ 1e-306).
_K_RHO_ZERO = 1e-280
# Segments held per level by the fallback's adaptive rule (bounds its memory).
_MAX_SEGMENTS = 1 << 14
# Integrand evaluations per vectorised call, to bound the temporaries.
_EVAL_CHUNK = 1 << 15
_INT32 = (-(2**31), 2**31 - 1)


# ---------------------------------------------------------------------------
# Public helpers


def k_medium(k0: float, eps: complex, mu: complex = 1.0) -> complex:
    """Wavenumber of a medium, on the branch the interface kernel needs.

    Parameters
    ----------
    k0 : float
        Vacuum wavenumber, finite and > 0.
    eps : complex
        Relative permittivity. Losses have ``Im eps < 0`` (time convention
        ``e^{+i omega t}``).
    mu : complex, optional
        Relative permeability, by default 1.

    Returns
    -------
    complex
        ``k = k0 * sqrt(eps * mu)`` with ``Re k >= 0`` and ``Im k <= 0``.

    Raises
    ------
    TypeError
        If ``k0`` is not a real number, or ``eps`` or ``mu`` not a complex
        number (the message names the argument).
    ValueError
        If ``k0`` is not finite and positive, ``eps`` or ``mu`` is not
        finite, the medium has gain (``Im(eps * mu) > 0``), or the
        wavenumber overflows double precision.

    Notes
    -----
    With the time factor ``e^{+i omega t}`` a wave ``exp(-i k r)`` decays
    when ``Im k <= 0``, and the vertical wavenumbers
    ``g = sqrt(lam^2 - k^2)`` of the kernel are cut on vertical lines that
    fall from ``k`` into the lower half of the ``lam`` plane, so that the
    head arch, which passes above the real axis, never meets a cut. Both
    need ``k`` in the fourth quadrant: ``Re k >= 0``, ``Im k <= 0``. The
    principal square root gives that for every lossy medium; for a
    lossless one with ``eps * mu`` negative real (a lossless metal) it is
    taken as the limit of vanishing loss, ``sqrt(-|x| - 0i) = -i sqrt|x|``,
    so that the field decays into the metal: ``eps = -10`` gives
    ``k = -i sqrt(10) k0``.

    Examples
    --------
    >>> k_medium(1.0, 2.25)
    (1.5+0j)
    >>> k = k_medium(2.0, -10.0)
    >>> k.real, round(k.imag, 12)
    (0.0, -6.324555320337)
    >>> k_medium(1.0, 4.0, mu=1.0 - 0.0j).imag <= 0.0
    True
    """
    # Numbers only: a string or a bool that happens to convert is a mistake.
    if isinstance(k0, (bool, np.bool_)) or not isinstance(k0, numbers.Real):
        raise TypeError(f"k0 must be a real number, got {k0!r}")
    k0f = float(k0)
    if not (math.isfinite(k0f) and k0f > 0.0):
        raise ValueError(f"k0 must be finite and > 0, got {k0!r}")
    for name, value in (("eps", eps), ("mu", mu)):
        if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Number):
            raise TypeError(f"{name} must be a complex number, got {value!r}")
    e = complex(eps)
    m = complex(mu)
    if not cmath.isfinite(e):
        raise ValueError(f"eps must be finite, got {eps!r}")
    if not cmath.isfinite(m):
        raise ValueError(f"mu must be finite, got {mu!r}")
    n2 = e * m
    if n2.imag > 0.0:
        raise ValueError(f"gain medium: Im(eps * mu) = {n2.imag!r} > 0 (eps={eps!r}, mu={mu!r})")
    # Im(n2) <= 0 here; a zero imaginary part is taken from below, so that a
    # negative real n2 lands on -i sqrt|n2| and not on +i sqrt|n2|.
    n = cmath.sqrt(complex(n2.real, -abs(n2.imag)))
    # + 0.0 writes a lossless medium's zero imaginary part as +0.0.
    k = complex(k0f * n.real + 0.0, k0f * n.imag + 0.0)
    if not cmath.isfinite(k):
        raise ValueError(f"k0 * sqrt(eps * mu) overflows double precision (k0={k0!r}, eps={eps!r}, mu={mu!r}): "
                         "choose the unit of length so that the wavenumber is nearer 1")
    return k


def gauss_legendre(n: int = 8) -> tuple[np.ndarray, np.ndarray]:
    """The n-point Gauss-Legendre rule on [-1, 1], built once per n.

    Parameters
    ----------
    n : int, optional
        Number of nodes, >= 1; by default 8.

    Returns
    -------
    nodes, weights : numpy.ndarray
        Read-only float64 arrays of length ``n``, nodes ascending. The same
        arrays are returned for every call with the same ``n``.

    Raises
    ------
    TypeError
        If ``n`` is not an integer.
    ValueError
        If ``n < 1``.

    Examples
    --------
    >>> x, w = gauss_legendre(3)
    >>> bool(abs(w.sum() - 2.0) < 1e-15), bool(abs(w @ x**4 - 2 / 5) < 1e-15)
    (True, True)
    >>> gauss_legendre(3)[0] is x
    True
    """
    n = operator.index(n)
    if n < 1:
        raise ValueError(f"n must be >= 1, got {n}")
    return _gauss_legendre_cached(n)


@functools.lru_cache(maxsize=None)
def _gauss_legendre_cached(n: int) -> tuple[np.ndarray, np.ndarray]:
    x, w = np.polynomial.legendre.leggauss(n)
    x = np.ascontiguousarray(x, dtype=np.float64)
    w = np.ascontiguousarray(w, dtype=np.float64)
    x.setflags(write=False)
    w.setflags(write=False)
    return x, w


# ---------------------------------------------------------------------------
# Accepted ranges of the numerical settings.  Inside them the documented
# accuracy holds (measured by bench/settings_ranges.py over the media of the
# accuracy report and rho from 0 to 100/k_p); outside them results can be
# silently wrong (the tail starting inside the head, a path through the branch
# points, an arch so high that J0 overflows the digits) or the work unbounded.

#: rtol of the adaptive method: the row errors stay within rtol down to 1e-10
#: and level off at 1e-13 to 1e-10 below; tighter than 1e-12 the work explodes.
RTOL_RANGE = (1e-12, 1e-2)
#: Bisection depth of the adaptive method; the lower end grows with rho
#: (see :func:`depth_needed`), the upper end keeps the recursion on the stack.
DEPTH_RANGE = (10, _MAX_DEPTH)
#: Depth used when none is given: 20, or more where rho needs it.
DEFAULT_DEPTH = 20
#: End of the real-axis stretch in units of max(k_p, |k_m|).
LAM_MULT_RANGE = (1.5, 20.0)
#: Height of the head arch as Im(lam) * rho.
DETOUR_RANGE = (0.1, 5.0)
#: Gauss-Legendre points per panel.
N_GAUSS_RANGE = (3, 64)
#: Resolution of the column method (2**p Gauss panels per seed panel).
P_RANGE = (1, 12)
#: Largest horizontal distance accepted, as k * rho with k = max(k_p, |k_m|),
#: per rtol: ``(rtol from, k rho up to)``.  Far out the rows are sums of
#: about lam_mult k rho / pi oscillations of J0, and the head arch comes down
#: to detour / rho over the branch points, so rounding sets a floor under the
#: row errors that grows with k rho (bench/distance_accuracy.py: at most
#: 6e-11 at k rho = 1e3, 2e-9 at 5e3, 2e-7 at 3e4 over the media and heights
#: of the accuracy report).  Each rtol is accepted where both methods meet it
#: (below 1e-10, where the rows level off at 1e-13 to 1e-10, as far as they
#: meet 1e-10); the adaptive method's work budget runs out much farther
#: (bench/distance_range.py: from k rho = 5e4 at rtol 1e-12, 1e6 at 1e-10).
K_RHO_RANGES = ((1e-6, 3e4), (1e-8, 5e3), (0.0, 1e3))


def k_rho_max(rtol: float) -> float:
    """Largest k * rho accepted at `rtol` (:data:`K_RHO_RANGES`)."""
    return next(k_rho for lowest, k_rho in K_RHO_RANGES if rtol >= lowest)


def depth_needed(k_max: float, rho_max: float, lam_mult: float) -> int:
    """Bisection levels the adaptive method needs for points out to `rho_max`.

    The real stretch up to ``lam_mult * k_max`` holds
    ``lam_mult * k_max * rho / (2 pi)`` periods of J0(lam rho), and one
    segment cannot resolve more than about one of them: 2**depth segments
    must cover them with a level to spare.
    """
    periods = lam_mult * k_max * rho_max / (2.0 * _PI)
    return max(DEPTH_RANGE[0], math.ceil(math.log2(max(periods, 1.0))) + 1)


def _in_range(name: str, value, bounds, integer: bool = False, why: str = ""):
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be {'an integer' if integer else 'a real number'}, got {value!r}")
    if integer:
        if isinstance(value, float):
            raise TypeError(f"{name} must be an integer, got {value!r}")
        try:
            v = operator.index(value)
        except TypeError:
            raise TypeError(f"{name} must be an integer, got {type(value).__name__}") from None
    else:
        try:
            v = float(value)
        except (TypeError, ValueError):
            raise TypeError(f"{name} must be a real number, got {value!r}") from None
    lo, hi = bounds
    if not lo <= v <= hi:
        raise ValueError(f"{name} must be in {lo:g} .. {hi:g}{why}, got {value!r}")
    return v


def adaptive_settings(k_p, k_m, rho, rtol, depth, lam_mult, detour, n_gauss):
    """Checked settings of the adaptive method for points at distances `rho`:
    ``(rtol, depth, lam_mult, detour, n_gauss)``; ``depth=None`` picks
    :data:`DEFAULT_DEPTH` or what the farthest point needs."""
    rtol = _in_range("rtol", rtol, RTOL_RANGE)
    lam_mult = _in_range("lam_mult", lam_mult, LAM_MULT_RANGE)
    detour = _in_range("detour", detour, DETOUR_RANGE)
    n_gauss = _in_range("n_gauss", n_gauss, N_GAUSS_RANGE, integer=True)
    r = np.asarray(rho, dtype=np.float64)
    rho_max = float(np.max(r, initial=0.0, where=np.isfinite(r)))
    far = k_rho_max(rtol) / max(float(k_p), abs(complex(k_m)))
    if rho_max > far:
        raise ValueError(distance_message("rho", rho_max, far, rtol))
    kk = max(float(k_p), abs(complex(k_m)), _surface_pole_beyond(float(k_p), complex(k_m)))
    need = depth_needed(kk, rho_max, lam_mult)
    if need > DEPTH_RANGE[1]:
        raise ValueError(f"rho up to {rho_max:g} needs more than {DEPTH_RANGE[1]} bisection levels: "
                         "lower lam_mult or the distances")
    if depth is None:
        return rtol, max(DEFAULT_DEPTH, need), lam_mult, detour, n_gauss
    why = f" (rho up to {rho_max:g} needs at least {need})" if need > DEPTH_RANGE[0] else ""
    depth = _in_range("depth", depth, (need, DEPTH_RANGE[1]), integer=True, why=why)
    return rtol, depth, lam_mult, detour, n_gauss


def distance_message(name: str, got: float, far: float, rtol: float, unit: float = 1.0) -> str:
    """Why a horizontal distance `got` beyond `far` (both divided by `unit`
    when reported) is refused at `rtol`."""
    ranges = ", ".join(f"{k_rho:.0e} from rtol {lowest:.0e}" for lowest, k_rho in reversed(K_RHO_RANGES[:-1]))
    return (f"{name} must be at most {k_rho_max(rtol):.0e} / max(k_p, |k_m|) = {far / unit:.4g} at rtol {rtol:g} "
            f"(k rho up to {K_RHO_RANGES[-1][1]:.0e}, {ranges}: farther out rounding keeps the rows from meeting "
            f"rtol), got {got / unit:.4g}")


def column_settings(p, lam_mult, detour, n_gauss):
    """Checked settings of the column method: ``(p, lam_mult, detour, n_gauss)``."""
    return (
        _in_range("p", p, P_RANGE, integer=True),
        _in_range("lam_mult", lam_mult, LAM_MULT_RANGE),
        _in_range("detour", detour, DETOUR_RANGE),
        _in_range("n_gauss", n_gauss, N_GAUSS_RANGE, integer=True),
    )


def _resolve_backend(backend: str) -> str:
    """'native' or 'numpy' for a backend request; see :func:`six_point`."""
    if backend not in _BACKENDS:
        raise ValueError(f"backend must be one of {_BACKENDS}, got {backend!r}")
    if backend == "auto":
        forced = os.environ.get(_ENV_BACKEND, "").strip().lower()
        if forced == "numpy":
            return "numpy"
        if forced == "native":
            backend = "native"
        elif forced not in ("", "auto"):
            raise ValueError(f"{_ENV_BACKEND} must be 'auto', 'native' or 'numpy', got {forced!r}")
        else:
            return "native" if HAVE_NATIVE else "numpy"
    if backend == "native" and not HAVE_NATIVE:
        raise ImportError(
            "the native module quenloc._near_interface_accel is not available "
            "(build quenloc with its C++ extension, or use backend='numpy')"
        )
    return backend


def six_point(
    k_p: float,
    k_m: complex,
    rho,
    z,
    zp,
    *,
    rtol: float = 1e-10,
    lam_mult: float | None = None,
    depth: int | None = None,
    detour: float = 0.5,
    n_gauss: int = 8,
    error: bool = False,
    backend: str = "auto",
):
    """Six interface integrals per point by adaptive contour integration.

    Every distinct triple ``(rho, z, zp)`` is evaluated once (``-0.0`` and
    ``0.0`` count as one value); the distinct triples go to the evaluator in
    pieces of about a quarter of a second each (so that Ctrl-C stops a long
    call within about a second) and their rows are scattered back, so
    repeated points cost nothing extra and give identical rows. A row
    depends only on its triple and the settings, never on the pieces.

    Parameters
    ----------
    k_p : float
        Wavenumber of the upper medium (real, > 0).
    k_m : complex
        Wavenumber of the lower medium, as returned by :func:`k_medium`.
    rho, z, zp : array_like
        1-D arrays of equal length: horizontal distance ``rho >= 0``,
        observer height ``z >= 0`` and source height ``zp <= 0``, with
        ``rho + z - zp > 0``.
    rtol : float, optional
        Relative tolerance of every adaptive integration, in
        :data:`RTOL_RANGE` (1e-12 .. 1e-2).
    lam_mult : float, optional
        The tail starts at ``lam_mult * max(k_p, |k_m|)``, unless the vertical
        decay makes the spectrum beyond ``60 / (z - zp)`` negligible first;
        in :data:`LAM_MULT_RANGE` (1.5 .. 20). None: :data:`LAM_MULT_DEFAULT`.
    depth : int, optional
        Largest bisection depth of the adaptive integration, at most 64 and
        at least :func:`depth_needed` for the farthest point (10 up to
        rho of about 100/k_p); None takes 20 or what the points need.
    detour : float, optional
        The head arch rises to ``detour / rho`` (clamped to
        ``[1e-6, 0.35]`` times the head's length); in
        :data:`DETOUR_RANGE` (0.1 .. 5).
    n_gauss : int, optional
        Gauss-Legendre points per panel, in :data:`N_GAUSS_RANGE` (3 .. 64).
    error : bool, optional
        Also return an estimate of every row's error: the largest component
        difference from a second evaluation on other nodes (four more Gauss
        points per panel) to rtol / 10 (not below the floor of rtol), over
        the row's largest modulus. The returned rows are those at `rtol`;
        the call then takes about 1.8 times as long (glass and metal,
        rtol 1e-10, ``bench/column_rtol.py``).
    backend : {"auto", "native", "numpy"}, optional
        "auto" takes the native module when it is importable, unless the
        environment variable ``QUENLOC_BACKEND=numpy`` forces the fallback;
        "native" requires it (ImportError otherwise); "numpy" takes the
        NumPy fallback.

    Returns
    -------
    values : numpy.ndarray
        complex128 array of shape ``(n, 6)``; column c is the integral of
        kernel component c.
    errors : numpy.ndarray
        Only with ``error=True``: float64 array of shape ``(n,)``.

    Raises
    ------
    ValueError
        For arrays that are not 1-D or differ in length, a triple outside
        ``z >= 0 >= zp``, ``R > 0``, a setting outside its range, or an
        unknown ``backend``.
    RuntimeError
        If a tail ray did not settle within its panel budget, or a point
        used up its budget of kernel evaluations (rtol tighter than double
        precision can meet there).

    Examples
    --------
    >>> k = k_medium(1.0, 1.0)
    >>> out = six_point(1.0, k, [2.0, 2.0], [0.5, 0.5], [-0.5, -0.5], rtol=1e-8)
    >>> out.shape, bool((out[0] == out[1]).all())
    ((2, 6), True)
    >>> R = math.hypot(2.0, 1.0)
    >>> bool(abs(out[0, 0] - cmath.exp(-1j * R) / R) < 1e-7)
    True
    """
    return _point(SIX, k_p, k_m, rho, z, zp, rtol=rtol, lam_mult=lam_mult, depth=depth, detour=detour,
                  n_gauss=n_gauss, error=error, backend=backend)


def _native_batch(kernels: Kernels):
    """The native adaptive evaluator of `kernels` (looked up at call time)."""
    if kernels is SIX:
        return _native_six_batch
    return functools.partial(_native_field_batch, n_integrals=kernels.nc)


def _native_columns_rtol(kernels: Kernels):
    """The native column method to a tolerance for `kernels`."""
    if kernels is SIX:
        return _native_six_columns_rtol
    return functools.partial(_native_field_columns_rtol, n_integrals=kernels.nc)


def _point(kernels: Kernels, k_p, k_m, rho, z, zp, *, rtol=1e-10, lam_mult=None, depth=None, detour=0.5, n_gauss=8,
           error=False, backend="auto"):
    """:func:`six_point` for the integrals of `kernels`: rows (n, nc)."""
    use = _resolve_backend(backend)
    r = _on_axis_below_resolution(k_p, k_m, rho)
    a = np.asarray(z, dtype=np.float64)
    b = np.asarray(zp, dtype=np.float64)
    lam_mult = LAM_MULT_DEFAULT if lam_mult is None else lam_mult
    rtol, depth, lam_mult, detour, n_gauss = adaptive_settings(k_p, k_m, r, rtol, depth, lam_mult, detour, n_gauss)
    gx, gw = gauss_legendre(n_gauss)
    evaluate = _native_batch(kernels) if use == "native" else functools.partial(_point_numpy, kernels)
    args = (rtol, lam_mult, depth, detour, gx, gw)
    if not (r.ndim == a.ndim == b.ndim == 1 and r.shape == a.shape == b.shape):
        # Not a memo case: let the evaluator report the shapes as it does.
        return evaluate(float(k_p), complex(k_m), r, a, b, *args)

    # Adding 0.0 turns -0.0 into 0.0, so both spellings are one triple.
    triples = np.stack([r, a, b], axis=1) + 0.0
    uniq, inverse = np.unique(triples, axis=0, return_inverse=True)
    inverse = np.asarray(inverse).reshape(-1)
    _check_points(uniq[:, 0], uniq[:, 1], uniq[:, 2])
    cols = [np.ascontiguousarray(uniq[:, j]) for j in range(3)]
    vals = np.empty((uniq.shape[0], kernels.nc), dtype=np.complex128)
    for lo, hi in _pieces(uniq.shape[0], np.ones(uniq.shape[0])):
        vals[lo:hi] = evaluate(float(k_p), complex(k_m), cols[0][lo:hi], cols[1][lo:hi], cols[2][lo:hi], *args)
    if not error:
        return vals[inverse]
    # A second evaluation on other nodes (four more Gauss points per panel)
    # and to a tighter tolerance: it differs from the first by the first's
    # truncation error and by the rounding that both carry.
    second = (max(rtol / 10.0, RTOL_RANGE[0]), lam_mult, depth, detour,
              *gauss_legendre(min(n_gauss + 4, N_GAUSS_RANGE[1])))
    check = np.empty_like(vals)
    for lo, hi in _pieces(uniq.shape[0], np.ones(uniq.shape[0])):
        check[lo:hi] = evaluate(float(k_p), complex(k_m), cols[0][lo:hi], cols[1][lo:hi], cols[2][lo:hi], *second)
    return vals[inverse], _row_differences(vals, check)[inverse]


def _row_differences(fine: np.ndarray, coarse: np.ndarray) -> np.ndarray:
    """Largest component difference of each row pair over the fine row's
    largest modulus (both zero: 0; NaN stays NaN)."""
    diff = np.abs(fine - coarse).max(axis=-1)
    size = np.abs(fine).max(axis=-1)
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.where(diff == 0.0, 0.0, diff / size)


def _on_axis_below_resolution(k_p, k_m, rho) -> np.ndarray:
    """rho as float64, with distances below _K_RHO_ZERO / max(k_p, |k_m|) set to 0."""
    r = np.asarray(rho, dtype=np.float64)
    limit = _K_RHO_ZERO / max(abs(float(k_p)), abs(complex(k_m)), 1e-300)
    tiny = np.abs(r) < limit
    return np.where(tiny & (r >= 0.0), 0.0, r) if tiny.any() else r


# A long call is cut into pieces of about this many seconds: Ctrl-C, which
# Python delivers between native calls, then stops it within about a second.
_PIECE_SECONDS = 0.25
_FIRST_PIECE_UNITS = 64.0


def _pieces(n: int, units: np.ndarray):
    """Consecutive ranges [lo, hi) of n items of estimated cost `units`, each
    about _PIECE_SECONDS long once the first pieces have timed the rate."""
    cum = np.concatenate([[0.0], np.cumsum(units)])
    target = _FIRST_PIECE_UNITS
    lo = 0
    while lo < n:
        hi = int(np.searchsorted(cum, cum[lo] + target, side="right")) - 1
        hi = min(n, max(hi, lo + 1))
        t0 = time.perf_counter()
        yield lo, hi
        dt = time.perf_counter() - t0
        rate = (cum[hi] - cum[lo]) / max(dt, 1e-4)
        target = min(4.0 * target, max(_FIRST_PIECE_UNITS, rate * _PIECE_SECONDS))
        lo = hi


def six_columns(
    k_p: float,
    k_m: complex,
    rho,
    z,
    zp,
    *,
    rtol: float = 1e-10,
    p: int | None = None,
    lam_mult: float | None = None,
    detour: float | None = None,
    n_threads: int = 0,
    n_gauss: int = 8,
    error: bool = False,
    backend: str = "auto",
):
    """Six interface integrals per point with one quadrature rule per column of equal rho.

    Points with the same ``rho`` (``-0.0`` and ``0.0`` alike) form a column
    whose nodes, weights and member-independent factors are built once and
    shared by all its members.

    By default (``p=None``) each column's resolution is chosen to meet
    `rtol`: the rule is refined (p = 2, 3, ... panels of 2**p Gauss panels
    per seed panel) until the rules at p - 1 and p give rows that differ by
    at most rtol, relative to the row's largest modulus, on the column's
    probe members (the smallest, the largest and the middle z - zp), and the
    rows come from the finer rule. A column that does not get there by
    p = :data:`P_SEARCH_MAX` (or the node budget of the column rule) is
    computed by the adaptive method (:func:`six_point`) instead. A given
    `p` fixes the resolution of every column, with no estimate and no
    fallback.

    The columns go to the evaluator in pieces of about a quarter of a second
    (a column too big for one piece in slices of its members, each carrying
    the members that size and probe the column's rule), so that Ctrl-C stops
    a long call within about a second; the rows come back in the caller's
    order and do not depend on the pieces. The native member sums run a
    recurrence along members of a column that share ``zp`` and lie on a
    uniform ``z`` grid, restarting every 32 members of the column (counted
    in the column's order, the order of the input): a row depends on the
    members before it in its block of 32, so slices are whole blocks, and
    rows do not depend on the threads either.

    Parameters
    ----------
    k_p : float
        Wavenumber of the upper medium (real, > 0).
    k_m : complex
        Wavenumber of the lower medium, as returned by :func:`k_medium`.
    rho, z, zp : array_like
        1-D arrays of equal length, one entry per point, with ``rho >= 0``,
        ``z >= 0 >= zp`` and ``rho + z - zp > 0``.
    rtol : float, optional
        Tolerance of the rows when `p` is None, in :data:`RTOL_RANGE`
        (1e-12 .. 1e-2); as for the adaptive method, row errors level off
        at 1e-11 to 1e-10 for rho near 100/k_p.
    p : int, optional
        A fixed resolution for every column (every seed panel carries 2**p
        Gauss panels), in :data:`P_RANGE` (1 .. 12).
    lam_mult : float, optional
        The tail starts at ``lam_mult * max(k_p, |k_m|)``, unless the
        smallest vertical separation of a column cuts the spectrum earlier;
        in :data:`LAM_MULT_RANGE` (1.5 .. 20). None: :data:`LAM_MULT_DEFAULT`
        (4), or 20 with a fixed `p`.
    detour : float, optional
        The head arch rises to ``detour / rho`` (clamped); in
        :data:`DETOUR_RANGE` (0.1 .. 5). None: :data:`DETOUR_COLUMNS` (2.0)
        when the resolution is chosen to meet rtol, where the higher arch
        needs fewer nodes; :data:`DETOUR_DEFAULT` (0.5) with a fixed `p`.
    n_threads : int, optional
        Thread cap of the native evaluator; <= 0 takes OpenMP's own count,
        and it is never raised above that count. The NumPy fallback ignores it.
    n_gauss : int, optional
        Gauss-Legendre points per panel, in :data:`N_GAUSS_RANGE` (3 .. 64).
    error : bool, optional
        Also return an estimate of every row's error: the largest component
        difference between the rows of the column's rules at p - 1 and p,
        over the row's largest modulus (for a column computed by the
        adaptive method, its estimate; see :func:`six_point`). It costs the
        coarser rule's sums for every member: about 1.2 times the time of a
        call without it on the main job's maps (``bench/column_rtol.py``).
    backend : {"auto", "native", "numpy"}, optional
        As in :func:`six_point`.

    Returns
    -------
    values : numpy.ndarray
        complex128 array of shape ``(n, 6)`` in the order of the input.
    errors : numpy.ndarray
        Only with ``error=True``: float64 array of shape ``(n,)``.

    Raises
    ------
    ValueError
        For arrays that are not 1-D or differ in length, a setting outside
        its range, a point outside ``z >= 0 >= zp``, ``R > 0``, a column
        rule that cannot be built, or an unknown ``backend``.

    Examples
    --------
    >>> k = k_medium(1.0, 2.25 - 0.01j)
    >>> rho = [1.0, 0.0, 1.0]
    >>> out, err = six_columns(1.0, k, rho, [0.2, 0.3, 0.4], [-0.1, -0.1, -0.2], rtol=1e-8, error=True)
    >>> out.shape, err.shape
    ((3, 6), (3,))
    >>> ref = six_point(1.0, k, rho, [0.2, 0.3, 0.4], [-0.1, -0.1, -0.2], rtol=1e-12)
    >>> bool((np.abs(out - ref).max(axis=1) < 1e-8 * np.abs(ref).max(axis=1)).all())
    True
    """
    result = _columns(k_p, k_m, rho, z, zp, rtol=rtol, p=p, lam_mult=lam_mult, detour=detour, n_threads=n_threads,
                      n_gauss=n_gauss, error=error, backend=backend)
    return (result.values, result.errors) if error else result.values


#: Height of the head arch (as Im(lam) * rho) of the adaptive method and of
#: the column method at a fixed p.
DETOUR_DEFAULT = 0.5
#: End of the real-axis stretch, in units of max(k_p, |k_m|), of both methods
#: unless the column method has a fixed p.  The rays take over sooner than
#: they did at 20: on the interface far from the source (where nothing but
#: the Bessel factor's oscillation makes the integrals converge) the rows
#: lose two digits less to rounding, and the work is less
#: (bench/accuracy_report.py, bench/settings_ranges.py).
LAM_MULT_DEFAULT = 4.0
#: End of the real-axis stretch of the column method at a fixed p, so that
#: a fixed p gives the rule it always gave.
LAM_MULT_FIXED_P = 20.0
#: Height of the head arch of the column method when it chooses p to meet
#: rtol: over the accuracy report a column then meets 1e-10 with p = 3 or 4
#: where the default arch needs p = 4 to 6 (bench/column_rtol.py).
DETOUR_COLUMNS = 2.0
#: Finest resolution the column method tries before it hands a column to
#: the adaptive method.
P_SEARCH_MAX = 10


def _first_resolution(rtol: float) -> int:
    """Where the search for p starts: the coarsest p that usually meets rtol
    (2 for 1e-6, 3 for 1e-8 to 1e-11, 4 below), so that most columns build
    only the rules at p - 1 and p."""
    return int(min(4, max(2, round(-math.log10(rtol) / 3.0))))


class ColumnResult(NamedTuple):
    """What the column method computed: the rows in the caller's order, their
    error estimates (None unless asked for), and per column (in increasing
    rho) its rho, resolution p (0: computed by the adaptive method) and the
    estimate that decided p."""

    values: np.ndarray
    errors: "np.ndarray | None"
    col_rho: np.ndarray
    p: np.ndarray
    estimate: np.ndarray


def _columns(k_p, k_m, rho, z, zp, *, rtol=1e-10, p=None, lam_mult=None, detour=None, n_threads=0, n_gauss=8,
             error=False, backend="auto", kernels: "Kernels | None" = None) -> ColumnResult:
    kernels = SIX if kernels is None else kernels
    use = _resolve_backend(backend)
    fixed = p is not None
    if detour is None:
        detour = DETOUR_DEFAULT if fixed else DETOUR_COLUMNS
    if lam_mult is None:
        lam_mult = LAM_MULT_FIXED_P if fixed else LAM_MULT_DEFAULT
    p, lam_mult, detour, n_gauss = column_settings(p if fixed else P_RANGE[0], lam_mult, detour, n_gauss)
    if not fixed:
        rtol = _in_range("rtol", rtol, RTOL_RANGE)
    gx, gw = gauss_legendre(n_gauss)
    r = _on_axis_below_resolution(k_p, k_m, rho)
    a = np.asarray(z, dtype=np.float64)
    b = np.asarray(zp, dtype=np.float64)
    if not (r.ndim == a.ndim == b.ndim == 1):
        raise ValueError("rho, z and zp must be 1-D")
    if not (r.shape == a.shape == b.shape):
        raise ValueError("rho, z and zp must have the same length")

    col_rho, col_of = np.unique(r + 0.0, return_inverse=True)
    col_of = np.asarray(col_of).reshape(-1)
    order = np.argsort(col_of, kind="stable")
    counts = np.bincount(col_of, minlength=col_rho.size)
    offsets = np.zeros(col_rho.size + 1, dtype=np.int64)
    np.cumsum(counts, out=offsets[1:])
    zs = np.ascontiguousarray(a[order])
    zps = np.ascontiguousarray(b[order])
    _check_points(np.repeat(col_rho, counts), zs, zps)
    p_first, p_last = (p, p) if fixed else (min(_first_resolution(rtol), P_SEARCH_MAX), P_SEARCH_MAX)
    team = _resources.team_size(operator.index(n_threads)) if use == "native" else 1
    max_nodes = _resources.column_node_budget(kernels.nc, team, 1 if kernels.only_j0 else 3, search=not fixed)
    # A column beyond the budget goes to the adaptive method when p is being
    # searched; a fixed p is refused.
    s_min = _column_rule_checks(float(k_p), complex(k_m), col_rho, offsets, zs, zps, lam_mult, p_first, n_gauss,
                                math.inf if not fixed else _MAX_COLUMN_NODES)
    if fixed:
        _refuse_beyond_budget(float(k_p), complex(k_m), col_rho, s_min, lam_mult, p, n_gauss, max_nodes, team)

    if fixed and not error and kernels is SIX:
        plain = _native_six_columns if use == "native" else _six_columns_numpy
        settings = (lam_mult, p, detour, team, gx, gw)

        def evaluate(c_rho, c_off, mz, mzp):
            return plain(float(k_p), complex(k_m), c_rho, c_off, mz, mzp, *settings), None, None, None
    else:
        # A fixed p without estimates builds the rule at p alone.
        searching = (_native_columns_rtol(kernels) if use == "native"
                     else functools.partial(_columns_rtol_numpy, kernels))
        settings = (lam_mult, detour, team, gx, gw, rtol if not fixed else 1.0, p_first, p_last, bool(error),
                    float(max_nodes))

        def evaluate(c_rho, c_off, mz, mzp):
            vals, errs, pc, ec = searching(float(k_p), complex(k_m), c_rho, c_off, mz, mzp, *settings)
            # (a fixed p without estimates has none to report)
            keep = not fixed or error
            return vals, (errs if error else None), (pc if keep else None), (ec if keep else None)

    vals = np.empty((zs.shape[0], kernels.nc), dtype=np.complex128)
    errs = np.empty(zs.shape[0]) if error else None
    p_col = np.full(col_rho.size, p if fixed else 0, dtype=np.int64)
    est_col = np.zeros(col_rho.size)
    for cols, members, extra in _column_pieces(float(k_p), complex(k_m), col_rho, offsets, zs, zps, lam_mult,
                                               min_columns=team):
        mz = np.concatenate([zs[members], zs[extra]])
        mzp = np.concatenate([zps[members], zps[extra]])
        sizes = counts[cols] if cols.size > 1 else np.array([mz.size])
        rows, row_err, pc, ec = evaluate(col_rho[cols], np.concatenate([[0], np.cumsum(sizes)]), mz, mzp)
        vals[members] = rows[: members.size]
        if error:
            errs[members] = row_err[: members.size]
        if pc is not None:
            p_col[cols] = pc
            est_col[cols] = ec

    if not fixed:
        # Columns the rule could not bring to rtol go to the adaptive method.
        missed = np.flatnonzero((counts > 0) & ~(est_col <= rtol))
        if missed.size:
            members = np.concatenate([np.arange(offsets[c], offsets[c + 1]) for c in missed])
            got = _point(kernels, k_p, k_m, np.repeat(col_rho[missed], counts[missed]), zs[members], zps[members],
                         rtol=rtol, lam_mult=lam_mult, n_gauss=n_gauss, error=error, backend=backend)
            vals[members], errs_m = (got if error else (got, None))
            if error:
                errs[members] = errs_m
            p_col[missed] = 0

    out = np.empty_like(vals)
    out[order] = vals
    out_err = None
    if error:
        out_err = np.empty_like(errs)
        out_err[order] = errs
    return ColumnResult(out, out_err, col_rho, p_col, est_col)


# Work of a column in units of one member's sum over its rule: building the
# rule costs about this many member sums.
_RULE_MEMBERS = 32.0
# The native member sums restart their recurrence every this many members of
# a column (counted from its first member): slices of a column are multiples
# of it, so that a row does not depend on the cut.
_RESTART = 32


def _probe_members(z: np.ndarray, zp: np.ndarray) -> np.ndarray:
    """Indices of a column's probe members, as the native search picks them:
    smallest z - zp, largest z - zp, and nearest the middle of the two, ties
    going to the smaller z - zp and then the smaller z (the larger for the
    largest)."""
    s = z - zp
    near = int(np.lexsort((z, s))[0])
    far = int(np.lexsort((-z, -s))[0])
    mid = 0.5 * (s[near] + s[far])
    centre = int(np.lexsort((z, s, np.abs(s - mid)))[0])
    return np.array(list(dict.fromkeys((near, far, centre))), dtype=np.intp)


def _refuse_beyond_budget(k_p, k_m, col_rho, s_min, lam_mult, p, ng, max_nodes, team) -> None:
    """Refuse a fixed resolution whose rule would not fit a column's node
    budget (see quenloc._resources), before anything is allocated."""
    for c, s in s_min.items():
        need = _column_node_estimate(float(col_rho[c]), k_p, k_m, s, lam_mult, p, ng)
        if need > max_nodes:
            raise ValueError(
                f"the column rule at p = {p} for rho = {col_rho[c]:.6g} needs up to {need:.3g} nodes, more than the "
                f"{max_nodes} nodes a column may take here (half the memory available, shared by {team} "
                f"thread{'s' if team != 1 else ''}); lower p, or leave p=None to let each column choose its "
                "resolution")


def _column_pieces(k_p, k_m, col_rho, offsets, z, zp, lam_mult, min_columns=1):
    """Pieces of a column call, each about _PIECE_SECONDS long: ``(columns,
    member rows, extra rows)``. Whole columns are the unit, at least
    `min_columns` of them in a piece (one per thread: a piece of one column
    leaves the other threads idle while its rule is built); a column too
    large for one piece is cut into slices of its members, whole multiples
    of _RESTART members but the last, and each slice carries, as extra rows
    appended after its own, the column's probe members it lacks (among them
    the member with the smallest z - zp, which sizes the rule), so that each
    slice builds the column's rule, chooses the column's resolution and
    gives the rows of the whole column."""
    counts = np.diff(offsets)
    busy = np.flatnonzero(counts > 0)
    kk = max(k_p, abs(k_m))
    none = np.zeros(0, dtype=np.intp)
    # Nodes of a column's rule grow with the periods of J0(lam rho) on the path.
    nodes = 30.0 + lam_mult * kk * np.abs(col_rho[busy]) / (2.0 * _PI)
    units = nodes * (counts[busy] + _RULE_MEMBERS)
    target = _FIRST_PIECE_UNITS * 64.0
    i = 0
    while i < busy.size:
        t0 = time.perf_counter()
        c = busy[i]
        if units[i] > 4.0 * target and counts[c] > _RESTART:
            # one column, cut into member slices of about `target` units each
            lo, hi = int(offsets[c]), int(offsets[c + 1])
            probes = lo + _probe_members(z[lo:hi], zp[lo:hi])
            step = _restart_multiple(target / nodes[i])
            done = 0.0
            start = lo
            while start < hi:
                t1 = time.perf_counter()
                members = np.arange(start, min(hi, start + step))
                yield np.array([c]), members, probes[(probes < start) | (probes >= start + members.size)]
                dt = time.perf_counter() - t1
                rate = nodes[i] * (members.size + _RULE_MEMBERS) / max(dt, 1e-4)
                start += members.size
                step = _restart_multiple(min(4.0 * step, rate * _PIECE_SECONDS / nodes[i]))
                done += nodes[i] * members.size
            target = max(target, min(4.0 * target, done / max(time.perf_counter() - t0, 1e-4) * _PIECE_SECONDS))
            i += 1
            continue
        j = int(np.searchsorted(np.cumsum(units[i:]), target, side="right")) + i
        j = min(busy.size, max(j, i + min_columns))
        cols = busy[i:j]
        yield cols, np.concatenate([np.arange(offsets[c], offsets[c + 1]) for c in cols]), none
        dt = time.perf_counter() - t0
        target = min(4.0 * target, max(_FIRST_PIECE_UNITS, units[i:j].sum() / max(dt, 1e-4) * _PIECE_SECONDS))
        i = j


def _restart_multiple(members: float) -> int:
    """`members` rounded down to a multiple of _RESTART, at least _RESTART."""
    return _RESTART * max(1, int(members) // _RESTART)


# ---------------------------------------------------------------------------
# Argument handling shared by the fallbacks (what the native binding does).


def _as_array(x, dtype) -> np.ndarray:
    """Forced cast to a C-contiguous array of ``dtype`` (a complex input keeps its real part)."""
    a = np.asarray(x)
    if np.iscomplexobj(a):
        a = a.real
    # np.asarray keeps a 0-d input 0-d (ascontiguousarray would make it 1-D).
    return np.asarray(a.astype(dtype, casting="unsafe", copy=False), order="C")


def _as_int32(v, name: str) -> int:
    if isinstance(v, float):
        raise TypeError(f"{name} must be an integer, got {v!r}")
    i = operator.index(v)
    if not (_INT32[0] <= i <= _INT32[1]):
        raise TypeError(f"{name} out of the 32-bit integer range: {i}")
    return i


def _check_points(rho: np.ndarray, z: np.ndarray, zp: np.ndarray) -> None:
    """The native drivers' point checks: the first offending point decides
    between the sign message and the separation message (NaN fails the sign test)."""
    n = z.shape[0]
    bad_sign = ~((z >= 0.0) & (zp <= 0.0))
    bad_r = (rho < 0.0) | (((z - zp) + rho) <= 0.0)
    first_sign = int(np.argmax(bad_sign)) if bad_sign.any() else n
    first_r = int(np.argmax(bad_r)) if bad_r.any() else n
    if first_sign < n and first_sign <= first_r:
        raise ValueError("need z >= 0 >= zp")
    if first_r < n:
        raise ValueError("need R > 0")


def _bad_gauss_rule(gx: np.ndarray, gw: np.ndarray) -> bool:
    return gx.ndim != 1 or gw.ndim != 1 or gx.shape[0] != gw.shape[0] or gx.shape[0] < 1


def _check_column_layout(rho, offsets, z, zp, gx, gw) -> None:
    """What both column drivers check of the columns' layout and the Gauss
    rule, in their order and with their messages."""
    if rho.ndim != 1 or offsets.ndim != 1 or z.ndim != 1 or zp.ndim != 1:
        raise ValueError("rho, offsets, z and zp must be 1-D")
    nc, n = rho.shape[0], z.shape[0]
    if offsets.shape[0] != nc + 1:
        raise ValueError("offsets must have len(rho) + 1 entries")
    if zp.shape[0] != n:
        raise ValueError("z and zp must have the same length")
    if offsets[0] != 0 or offsets[nc] != n:
        raise ValueError("offsets must span 0 .. len(z)")
    if (np.diff(offsets) < 0).any():
        raise ValueError("offsets must be non-decreasing")
    if _bad_gauss_rule(gx, gw):
        raise ValueError("bad Gauss rule")


# C++ std::min / std::max on doubles (the first argument wins unless the
# comparison says otherwise, so NaNs fall where the native code lets them).
def _cmin(a: float, b: float) -> float:
    return b if b < a else a


def _cmax(a: float, b: float) -> float:
    return b if a < b else a


def _keep_max_rows(x: np.ndarray, start: float) -> np.ndarray:
    """Row-wise running maximum from ``start`` that ignores NaN candidates."""
    return np.fmax.reduce(x, axis=1, initial=start)


def _cplx(re, im) -> np.ndarray:
    """Complex array from real and imaginary parts, without complex arithmetic."""
    re = np.asarray(re, dtype=np.float64)
    im = np.asarray(im, dtype=np.float64)
    out = np.empty(np.broadcast(re, im).shape, dtype=np.complex128)
    out.real = re
    out.imag = im
    return out


def _special():
    from scipy import special  # the fallbacks need SciPy's Bessel and Hankel functions

    return special


# ---------------------------------------------------------------------------
# Kernel, Bessel factor and path geometry


def _gamma_cut(lam: np.ndarray, k: complex) -> np.ndarray:
    """sqrt(lam^2 - k^2) as sqrt(i (lam + k)) * sqrt(-i (lam - k)).

    The principal roots cut the first factor on lam = -k + i s and the second
    on lam = k - i s (s >= 0): for Re k > 0 >= Im k no cut meets the positive
    real axis, Re gamma >= 0 there, and gamma(0) = i k.
    """
    return np.sqrt(1j * (lam + k)) * np.sqrt(-1j * (lam - k))


def _dk2(kp: complex, km: complex) -> complex:
    """k_m^2 - k_p^2 as (k_m - k_p)(k_m + k_p), exactly 0 for equal media.

    With it g_p - g_m = (k_m^2 - k_p^2) / (g_p + g_m), which keeps its digits
    where the two roots are large and nearly equal and their difference
    would cancel."""
    return (complex(km) - complex(kp)) * (complex(km) + complex(kp))


def _kernel(lam: np.ndarray, z: np.ndarray, zp: np.ndarray, kp: complex, km: complex) -> np.ndarray:
    """The six kernel components at complex lam, shape (m, 6)."""
    kp2 = kp * kp
    km2 = km * km
    g_p = _gamma_cut(lam, kp)
    g_m = _gamma_cut(lam, km)
    e = 2.0 * np.exp(g_m * zp - g_p * z) * lam
    total = g_p + g_m
    u = e / total
    v = e / (kp2 * g_m + km2 * g_p)
    w = v * (_dk2(kp, km) / total)
    out = np.empty((lam.shape[0], 6), dtype=np.complex128)
    out[:, 0] = u
    out[:, 1] = v
    out[:, 2] = w
    out[:, 3] = (-g_p) * w
    out[:, 4] = -(g_p * g_m) * v
    out[:, 5] = g_m * w
    return out


def _six_parts(lam: np.ndarray, k_p: complex, k_m: complex):
    """Vertical wavenumbers and the member-independent parts (6, K) of the
    six kernels (the kernels without E)."""
    kp2 = k_p * k_p
    km2 = k_m * k_m
    g_p = _gamma_cut(lam, k_p)
    g_m = _gamma_cut(lam, k_m)
    total = g_p + g_m
    u = (2.0 * lam) / total
    v = (2.0 * lam) / (km2 * g_p + kp2 * g_m)
    wv = (_dk2(k_p, k_m) / total) * v
    return g_p, g_m, np.stack([u, v, wv, -g_p * wv, -g_p * g_m * v, g_m * wv])


# The Bessel factor of a component: J0(x), J1(x) or J1(x)/x, x = lam rho.
BESSEL_J0, BESSEL_J1, BESSEL_J1X = 0, 1, 2


class Kernels(NamedTuple):
    """A set of Sommerfeld integrals int_0^inf K_c(lam) B_c(lam rho) dlam
    along the common path: the six integrals, or the integrals of the fields
    (quenloc._fields).

    ``kernel(lam, z, zp, k_p, k_m)`` gives the kernels, E included, shape
    (m, nc); ``parts(lam, k_p, k_m)`` gives ``(g_p, g_m, P)`` with P (nc, K)
    the kernels without E (the column method's member-independent factors);
    ``bessel[c]`` is component c's Bessel factor (BESSEL_J0, BESSEL_J1 or
    BESSEL_J1X)."""

    name: str
    bessel: tuple
    kernel: Callable
    parts: Callable

    @property
    def nc(self) -> int:
        return len(self.bessel)

    @property
    def only_j0(self) -> bool:
        return all(b == BESSEL_J0 for b in self.bessel)


SIX = Kernels("six", (BESSEL_J0,) * 6, _kernel, _six_parts)


def kernel_set(name: str) -> Kernels:
    """The set of integrals called `name`: "six" (:data:`SIX`), "green" (the
    five integrals of G) or "fields" (the ten of G and curl G)."""
    if name == "six":
        return SIX
    from . import _fields

    sets = {"green": _fields.GREEN, "fields": _fields.FIELDS}
    if name not in sets:
        raise ValueError(f"unknown set of integrals {name!r}")
    return sets[name]


def _j0(x: np.ndarray) -> np.ndarray:
    """J0 of a complex array; arguments on the real axis take the real routine."""
    sp = _special()
    out = np.empty(x.shape, dtype=np.complex128)
    on_axis = x.imag == 0.0
    out[on_axis] = sp.j0(np.abs(x.real[on_axis]))
    off = ~on_axis
    out[off] = sp.jv(0, x[off])
    return out


def _j1(x: np.ndarray) -> np.ndarray:
    """J1 of a complex array with Re x >= 0; real arguments take the real routine."""
    sp = _special()
    out = np.empty(x.shape, dtype=np.complex128)
    on_axis = x.imag == 0.0
    out[on_axis] = sp.j1(x.real[on_axis])
    off = ~on_axis
    out[off] = sp.jv(1, x[off])
    return out


# Below |x|^2 = 1e-12, J1(x)/x is 1/2 - x^2/16 to every digit (as J0 is 1 - x^2/4).
_BESSEL_SMALL = 1e-12


def _bessel_factors(x: np.ndarray, kernels: Kernels) -> np.ndarray:
    """Each component's Bessel factor at x = lam rho: shape (m, nc), or (m, 1)
    when every component has J0."""
    if kernels.only_j0:
        return _j0(x)[:, None]
    used = set(kernels.bessel)
    b = np.empty(x.shape + (3,), dtype=np.complex128)
    if BESSEL_J0 in used:
        b[:, BESSEL_J0] = _j0(x)
    j1 = _j1(x)
    b[:, BESSEL_J1] = j1
    small = (x.real * x.real + x.imag * x.imag) < _BESSEL_SMALL
    with np.errstate(invalid="ignore", divide="ignore"):
        b[:, BESSEL_J1X] = np.where(small, 0.5 - (x * x) / 16.0, j1 / np.where(small, 1.0, x))
    return b[:, list(kernels.bessel)]


def _hankel_factors(x: np.ndarray, kind: int, kernels: Kernels) -> np.ndarray:
    """Half the Hankel function of the first (kind 1) or second (kind 2) kind
    for each component: H0/2, H1/2 or H1/(2x), the halves of J0, J1 and
    J1(x)/x that decay on the upper or the lower ray.  Shape (m, nc), or
    (m, 1) when every component has J0."""
    sp = _special()
    h = sp.hankel1 if kind == 1 else sp.hankel2
    if kernels.only_j0:
        return (0.5 * h(0, x))[:, None]
    out = np.empty(x.shape + (3,), dtype=np.complex128)
    if BESSEL_J0 in kernels.bessel:
        out[:, BESSEL_J0] = 0.5 * h(0, x)
    out[:, BESSEL_J1] = 0.5 * h(1, x)
    out[:, BESSEL_J1X] = out[:, BESSEL_J1] / x
    return out[:, list(kernels.bessel)]


def _axis_ray_factors(m: int, kernels: Kernels) -> np.ndarray:
    """The Bessel factors on the ray of rho = 0, J0 = 1, J1 = 0, J1(x)/x = 1/2:
    shape (m, nc), or (m, 1) when every component has J0."""
    if kernels.only_j0:
        return np.ones((m, 1))
    return np.broadcast_to(np.array([1.0, 0.0, 0.5])[list(kernels.bessel)], (m, kernels.nc))


def _surface_pole_beyond(k_p: float, k_m: complex) -> float:
    """Re of the surface-plasmon pole of v (k_p^2 g_m + k_m^2 g_p = 0) when it
    lies on the integration sheet (Re(k_p^2 + k_m^2) < 0) beyond both
    wavenumbers, else 0."""
    kp2 = complex(k_p * k_p, 0.0)
    km2 = k_m * k_m
    total = kp2 + km2
    if not total.real < 0.0:
        return 0.0
    re = abs(cmath.sqrt(kp2 * km2 / total).real)
    return re if re > _cmax(k_p, abs(k_m)) else 0.0


def _far_pair_sizes(k_p: float, k_m: complex, s: float, lam_mult: float) -> tuple[float, float]:
    """End of the head and start of the tail for a vertical separation s."""
    pole = _surface_pole_beyond(k_p, k_m)
    kk = _cmax(_cmax(k_p, abs(k_m)), pole)
    a_head = 1.1 * kk
    lam_top = lam_mult * kk
    if s > 0.0:
        lam_kill = _FAR_PAIR_KILL / s
        if lam_top > lam_kill:
            # never before 2.2 k_p nor 1.1 |Re k_m|: below Re k_m a deep source's
            # factor exp(g_m zp) barely decays, and the lower ray must not
            # cross the cut falling from k_m (nor pass a surface pole)
            a_head = _cmax(_cmin(a_head, lam_kill), _cmax(_cmax(2.2 * k_p, 1.1 * abs(k_m.real)), 1.1 * pole))
            lam_top = _cmax(lam_kill, 1.5 * a_head)
    return a_head, lam_top


def _head_marks(k_p: float, k_m: complex) -> tuple[float, float, float]:
    """Branch points k_p, |Re k_m| and a surface pole beyond both (0: none)."""
    return (k_p, abs(k_m.real), _surface_pole_beyond(k_p, k_m))


def _arch_height(detour: float, rho: float, a: float) -> float:
    """Head arch height: detour / rho within [1e-6 a, 0.35 a] (rho = 0: 0.35 a)."""
    with np.errstate(divide="ignore", invalid="ignore"):
        q = float(np.float64(detour) / np.float64(rho))
    return _cmax(1e-6 * a, _cmin(q, 0.35 * a))


def _sort_unique(values: list[float]) -> list[float]:
    """Insertion sort and removal of exact neighbours (stays put on NaN)."""
    e = list(values)
    for i in range(1, len(e)):
        v = e[i]
        j = i
        while j > 0 and v < e[j - 1]:
            e[j] = e[j - 1]
            j -= 1
        e[j] = v
    out: list[float] = []
    for v in e:
        if not out or not (v == out[-1]):
            out.append(v)
    return out


def _head_edges(a: float, marks: tuple[float, ...]) -> list[float]:
    """The sevenths of [0, a] and, around each mark x, x, 0.85x, 1.15x, 0.6x, 1.4x inside (0, a)."""
    e = [0.0, a] + [(a * i) / 7.0 for i in range(1, 7)]
    for m in marks:
        for w in _HEAD_WEIGHTS:
            v = w * m
            if v > 0.0 and v < a and len(e) < _HEAD_MAX_EDGES:
                e.append(v)
    return _sort_unique(e)


# ---------------------------------------------------------------------------
# Segment integration, vectorised over many segments at once.
#
# An integrand is f(t, owner) -> (m, nc) complex: t real path parameters,
# owner the index of the record (triple, ray) that each node belongs to.


def _gauss_many(f, a: np.ndarray, b: np.ndarray, owner: np.ndarray, gx: np.ndarray, gw: np.ndarray,
                nc: int = 6) -> np.ndarray:
    """The Gauss rule on each segment [a_i, b_i]; shape (len(a), nc)."""
    ng = gx.shape[0]
    mid = (a + b) * 0.5
    half = (b - a) * 0.5
    t = (mid[:, None] + half[:, None] * gx[None, :]).reshape(-1)
    w = half[:, None] * gw[None, :]
    own = np.repeat(owner, ng)
    vals = np.empty((t.shape[0], nc), dtype=np.complex128)
    for lo in range(0, t.shape[0], _EVAL_CHUNK):
        hi = lo + _EVAL_CHUNK
        vals[lo:hi] = f(t[lo:hi], own[lo:hi])
    vals = vals.reshape(a.shape[0], ng, nc)
    # Real and imaginary parts summed on their own, as the rule's multiply-adds do.
    return _cplx(np.einsum("sn,snc->sc", w, vals.real), np.einsum("sn,snc->sc", w, vals.imag))


class _Work:
    """Kernel evaluations spent per point against the per-point budget.

    ``group[o]`` is the point that owner ``o`` (a segment's record: head,
    middle stretch or ray) belongs to."""

    def __init__(self, n_points: int, group: np.ndarray, spent: "np.ndarray | None" = None):
        self.spent = np.zeros(n_points, dtype=np.int64) if spent is None else spent
        self.group = np.asarray(group, dtype=np.intp)

    def regroup(self, group: np.ndarray) -> "_Work":
        """The same points' account, for owners grouped by `group`."""
        return _Work(self.spent.shape[0], group, self.spent)

    def charge(self, owner: np.ndarray, evaluations: int) -> None:
        np.add.at(self.spent, self.group[owner], evaluations)

    def spent_up(self, owner: np.ndarray) -> np.ndarray:
        return self.spent[self.group[owner]] > _MAX_POINT_EVALS

    @property
    def exhausted(self) -> np.ndarray:
        return self.spent > _MAX_POINT_EVALS


def _adaptive_many(f, z0, z1, owner, rtol: float, depth: int, gx: np.ndarray, gw: np.ndarray,
                   whole=None, work: "_Work | None" = None, nc: int = 6) -> np.ndarray:
    """Adaptive bisection of many segments, one tree level per recursion.

    Each segment follows the rule of a depth-first bisection: compare the
    two-half sum with the whole-segment value, accept the two-half sum when
    the largest component difference is within rtol of the largest
    component (or no depth is left), otherwise bisect and hand each half its
    own Gauss value as its whole. Working a level at a time only batches the
    integrand calls; the accepted values are summed back up the same tree.
    At most _MAX_SEGMENTS segments are held per level, so memory stays
    bounded however deep the refinement goes; a point whose budget is spent
    is not refined further (its owner reports it).
    """
    z0 = np.asarray(z0, dtype=np.float64)
    z1 = np.asarray(z1, dtype=np.float64)
    owner = np.asarray(owner, dtype=np.intp)
    s = z0.shape[0]
    if s == 0:
        return np.zeros((0, nc), dtype=np.complex128)
    if s > _MAX_SEGMENTS:
        return np.concatenate([
            _adaptive_many(f, z0[i : i + _MAX_SEGMENTS], z1[i : i + _MAX_SEGMENTS], owner[i : i + _MAX_SEGMENTS],
                           rtol, depth, gx, gw, None if whole is None else whole[i : i + _MAX_SEGMENTS], work, nc)
            for i in range(0, s, _MAX_SEGMENTS)
        ])
    mid = (z0 + z1) * 0.5
    if whole is None:
        vals = _gauss_many(f, np.concatenate([z0, z0, mid]), np.concatenate([z1, mid, z1]), np.tile(owner, 3),
                           gx, gw, nc)
        whole, left, right = vals[:s], vals[s : 2 * s], vals[2 * s :]
        pieces = 3
    else:
        vals = _gauss_many(f, np.concatenate([z0, mid]), np.concatenate([mid, z1]), np.tile(owner, 2), gx, gw, nc)
        left, right = vals[:s], vals[s:]
        pieces = 2
    better = left + right
    if work is not None:
        work.charge(owner, pieces * gx.shape[0])
    if depth <= 0:
        return better
    err = _keep_max_rows(np.abs(better - whole), 0.0)
    bmax = _keep_max_rows(np.abs(better), 0.0)
    refine = ~(err <= rtol * np.maximum(bmax, 1e-300))
    if work is not None:
        refine &= ~work.spent_up(owner)
    idx = np.flatnonzero(refine)
    if idx.size == 0:
        return better
    n2 = 2 * idx.size
    cz0 = np.empty(n2)
    cz1 = np.empty(n2)
    cz0[0::2] = z0[idx]
    cz0[1::2] = mid[idx]
    cz1[0::2] = mid[idx]
    cz1[1::2] = z1[idx]
    cwhole = np.empty((n2, nc), dtype=np.complex128)
    cwhole[0::2] = left[idx]
    cwhole[1::2] = right[idx]
    children = _adaptive_many(f, cz0, cz1, np.repeat(owner[idx], 2), rtol, depth - 1, gx, gw, cwhole, work, nc)
    better[idx] = children[0::2] + children[1::2]
    return better


def _ray_walk(f, lam0: np.ndarray, scale: np.ndarray, rtol: float, depth: int, gx, gw, work=None, nc: int = 6):
    """Panels of doubling length along many rays until each goes quiet.

    Ray r starts with a panel of min(lam0[r], scale[r] / 4) and stops after two
    consecutive panels whose largest component is below rtol times the largest
    component of the running sum (a panel of exact zeros is quiet for any
    rtol > 0, even where that product underflows). Returns the sums (R, nc)
    and a mask of the rays that went quiet inside the panel budget. A ray
    whose point has spent its work budget stops where it is.
    """
    n = lam0.shape[0]
    acc = np.zeros((n, nc), dtype=np.complex128)
    t_lo = np.zeros(n)
    quarter = 0.25 * scale
    step = np.where(quarter < lam0, quarter, lam0)
    quiet = np.zeros(n, dtype=np.int64)
    done = np.zeros(n, dtype=bool)
    for _ in range(_MAX_RAY_PANELS):
        if work is not None:
            done |= work.spent_up(np.arange(n))
        act = np.flatnonzero(~done)
        if act.size == 0:
            break
        t_hi = t_lo[act] + step[act]
        part = _adaptive_many(f, t_lo[act], t_hi, act, rtol, depth, gx, gw, work=work, nc=nc)
        acc[act] += part
        ref = _keep_max_rows(np.abs(acc[act]), 0.0)
        pmax = _keep_max_rows(np.abs(part), 0.0)
        q = (ref == 0.0) | (pmax < rtol * ref) | ((pmax == 0.0) & (rtol > 0.0))
        quiet[act] = np.where(q, quiet[act] + 1, 0)
        done[act[quiet[act] == 2]] = True
        t_lo[act] = t_hi
        step[act] = 2.0 * step[act]
    return acc, quiet == 2


# ---------------------------------------------------------------------------
# Adaptive six-point evaluation


def _six_point_numpy(k_p, k_m, rho, z, zp, rtol, lam_mult, depth, detour, gx, gw) -> np.ndarray:
    """NumPy twin of the native ``near_interface_six_batch``: same arguments,
    same checks in the same order with the same messages, same paths."""
    return _point_numpy(SIX, k_p, k_m, rho, z, zp, rtol, lam_mult, depth, detour, gx, gw)


def _point_numpy(kernels: Kernels, k_p, k_m, rho, z, zp, rtol, lam_mult, depth, detour, gx, gw) -> np.ndarray:
    """The adaptive method for the integrals of `kernels`: rows (n, nc)."""
    k_p = float(k_p)
    k_m = complex(k_m)
    arrays = [_as_array(x, np.float64) for x in (rho, z, zp)]
    rtol = float(rtol)
    lam_mult = float(lam_mult)
    depth = _as_int32(depth, "depth")
    detour = float(detour)
    gx = _as_array(gx, np.float64)
    gw = _as_array(gw, np.float64)
    for a in arrays:
        if a.ndim != 1:
            raise ValueError(f"array has incorrect number of dimensions: {a.ndim}; expected 1")
    rho, z, zp = arrays
    n = rho.shape[0]
    if z.shape[0] != n or zp.shape[0] != n:
        raise ValueError("rho, z and zp must have the same length")
    if _bad_gauss_rule(gx, gw):
        raise ValueError("bad Gauss rule")
    if depth > _MAX_DEPTH:
        raise ValueError(_DEPTH_MESSAGE)
    _check_points(rho, z, zp)

    vals = np.empty((n, kernels.nc), dtype=np.complex128)
    failed = False
    chunk = 32
    with np.errstate(all="ignore"):
        for lo in range(0, n, chunk):
            sl = slice(lo, min(n, lo + chunk))
            rows, ok, spent = _point_chunk(kernels, k_p, k_m, rho[sl], z[sl], zp[sl], rtol, lam_mult, depth,
                                           detour, gx, gw)
            if spent:
                raise RuntimeError(_WORK_MESSAGE)
            vals[sl] = rows
            failed |= not ok
    if failed:
        raise RuntimeError("rotated tail did not go quiet inside the panel budget")
    return vals


def _point_chunk(kernels: Kernels, k_p, k_m, rho, z, zp, rtol, lam_mult, depth, detour, gx, gw):
    """Head, middle and tail of a few triples, every stage vectorised over all of them."""
    n = rho.shape[0]
    nc = kernels.nc
    kp = complex(k_p, 0.0)
    marks = _head_marks(k_p, k_m)

    # Plan: head segments (owners 0..n-1) and the middle stretch (owners n..2n-1).
    a_head = np.empty(n)
    lam_top = np.empty(n)
    arch = np.empty(n)
    seg_a, seg_b, seg_own, head_of = [], [], [], []
    for i in range(n):
        s = float(z[i] - zp[i])
        a_head[i], lam_top[i] = _far_pair_sizes(k_p, k_m, s, lam_mult)
        arch[i] = _arch_height(detour, float(rho[i]), float(a_head[i]))
        e = _head_edges(float(a_head[i]), marks)
        head_of.append(len(e) - 1)
        seg_a += e[:-1]
        seg_b += e[1:]
        seg_own += [i] * (len(e) - 1)
    n_head = len(seg_a)
    seg_a += list(a_head)
    seg_b += list(lam_top)
    seg_own += list(range(n, 2 * n))

    own_z = np.concatenate([z, z])
    own_zp = np.concatenate([zp, zp])
    own_rho = np.concatenate([rho, rho])
    own_a = np.concatenate([a_head, a_head])
    own_h = np.concatenate([arch, arch])
    own_head = np.arange(2 * n) < n

    def head_and_middle(t, own):
        # Head: lam = t + i H sin(pi t / a), times d lam / d t; middle: lam = t.
        lam = t.astype(np.complex128)
        hd = own_head[own]
        oh = own[hd]
        x = (t[hd] * _PI) / own_a[oh]
        lam.imag[hd] = own_h[oh] * np.sin(x)
        out = kernels.kernel(lam, own_z[own], own_zp[own], kp, k_m)
        out *= _bessel_factors(lam * own_rho[own], kernels)
        out[hd] *= _cplx(1.0, ((_PI / own_a[oh]) * own_h[oh]) * np.cos(x))[:, None]
        return out

    work = _Work(n, np.arange(2 * n) % n)
    parts = _adaptive_many(head_and_middle, seg_a, seg_b, seg_own, rtol, depth, gx, gw, work=work, nc=nc)
    head = np.zeros((n, nc), dtype=np.complex128)
    pos = 0
    for i in range(n):
        for j in range(head_of[i]):
            head[i] = parts[pos] if j == 0 else head[i] + parts[pos]
            pos += 1
    mid = parts[n_head:]

    # Tail: one ray for rho == 0, otherwise the Hankel halves of the first
    # kind on the ray above and of the second kind on the ray below.
    on_axis = rho == 0.0
    two = np.flatnonzero(~on_axis)
    one = np.flatnonzero(on_axis)
    ray_of = np.concatenate([one, two, two])
    kind = np.concatenate(
        [np.full(one.size, _RAY_ONE), np.full(two.size, _RAY_H1), np.full(two.size, _RAY_H2)]
    )
    direction = np.where(kind == _RAY_H2, _RAY_DIR_DN, _RAY_DIR)
    r_top = lam_top[ray_of]
    r_rho = rho[ray_of]
    r_z = z[ray_of]
    r_zp = zp[ray_of]
    scale = _SQRT2 / (rho + (z - zp))
    width = 1 if kernels.only_j0 else nc

    def ray(t, own):
        d = direction[own]
        lam = r_top[own] + t * d
        r = r_rho[own]
        out = kernels.kernel(lam, r_z[own], r_zp[own], kp, k_m)
        k = kind[own]
        fac = np.empty((t.shape[0], width), dtype=np.complex128)
        axis = k == _RAY_ONE
        h1 = k == _RAY_H1
        h2 = k == _RAY_H2
        fac[axis] = _axis_ray_factors(int(axis.sum()), kernels)
        fac[h1] = _hankel_factors(lam[h1] * r[h1], 1, kernels)
        fac[h2] = _hankel_factors(lam[h2] * r[h2], 2, kernels)
        out *= d[:, None] * fac
        return out

    acc, quiet = _ray_walk(ray, r_top, scale[ray_of], rtol, depth, gx, gw, work.regroup(ray_of), nc)
    tail = np.zeros((n, nc), dtype=np.complex128)
    tail[one] = acc[: one.size]
    tail[two] = acc[one.size : one.size + two.size] + acc[one.size + two.size :]
    return (head + mid) + tail, bool(quiet.all()), bool(work.exhausted.any())


# ---------------------------------------------------------------------------
# Column method


def _sub_seed(edges: list[float], rho: float) -> list[float]:
    """Refine seed edges: no panel longer than the Bessel period 2 pi / rho,
    and none starting at lo > 0 longer than lo; every seed kept exactly."""
    lat = 2.0 * _PI / rho if rho > 0.0 else math.inf
    out = [edges[0]]
    for e in edges[1:]:
        while True:
            lo = out[-1]
            step = _cmin(lat, e - lo)
            if lo > 0.0:
                step = _cmin(step, lo)
            # a step that covers the rest ends the edge even when lo + (e - lo)
            # rounds below e; a backward interval stays one panel
            if step >= e - lo or lo + step >= e:
                break
            out.append(lo + step)
        out.append(e)
    return out


def _fixed_gauss(edges, p: int, gx: np.ndarray, gw: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Composite rule: each panel cut into 2**p equal sub-panels with the Gauss rule on each."""
    e = np.asarray(edges, dtype=np.float64)
    if e.shape[0] < 2:
        return np.zeros(0), np.zeros(0)
    npan = 1 << p
    e0 = e[:-1, None]
    e1 = e[1:, None]
    d = (e1 - e0) / npan
    j = np.arange(npan, dtype=np.float64)[None, :]
    a = e0 + j * d
    b = e0 + (j + 1.0) * d
    b[:, -1] = e1[:, 0]  # the last sub-panel ends exactly on the edge
    mid = 0.5 * (a + b)
    half = 0.5 * (b - a)
    t = (mid[..., None] + half[..., None] * gx).reshape(-1)
    wt = (half[..., None] * gw).reshape(-1)
    return t, wt


def _column_rule(rho, k_p, k_m, s_min, lam_mult, p, detour, gx, gw, kernels: Kernels = SIX):
    """Nodes and weights of one column: head arch, real stretch, tail ray(s).

    The weights carry the Gauss weight, d lam / d t and each component's
    Bessel factor of lam rho (head and middle) or its half of a Hankel
    function (rays).  Returns lam (K,) and the weights (1, K) when every
    component has J0, else (nc, K).
    """
    a_head, lam_top = _far_pair_sizes(k_p, k_m, s_min, lam_mult)
    h = _arch_height(detour, rho, a_head)
    lams, ws = [], []

    t, wt = _fixed_gauss(_sub_seed(_head_edges(a_head, _head_marks(k_p, k_m)), rho), p, gx, gw)
    theta = t * _PI / a_head
    lam = _cplx(t, h * np.sin(theta))
    dl = _cplx(1.0, (_PI / a_head) * h * np.cos(theta))
    lams.append(lam)
    ws.append((dl * wt)[:, None] * _bessel_factors(lam * rho, kernels))

    t, wt = _fixed_gauss(_sub_seed([a_head, lam_top], rho), p, gx, gw)
    lam = _cplx(t, 0.0)
    lams.append(lam)
    ws.append(wt[:, None] * _bessel_factors(lam * rho, kernels))

    # Ray parameter: distance from lam_top, doubling panels until the joint
    # decay e^{-t (s_min + rho) / sqrt 2} is below e^-60.
    scale = _SQRT2 / (s_min + rho)
    step = _cmin(lam_top, 0.25 * scale)
    edges = [0.0]
    while edges[-1] < 60.0 * scale:
        edges.append(edges[-1] + step)
        step *= 2.0
    t, wt = _fixed_gauss(edges, p, gx, gw)
    if rho == 0.0:
        lams.append(lam_top + _RAY_DIR * t)
        ws.append((_RAY_DIR * wt)[:, None] * _axis_ray_factors(t.shape[0], kernels))
    else:
        up = lam_top + _RAY_DIR * t
        lams.append(up)
        ws.append((_RAY_DIR * wt)[:, None] * _hankel_factors(up * rho, 1, kernels))
        dn = lam_top + _RAY_DIR_DN * t
        lams.append(dn)
        ws.append((_RAY_DIR_DN * wt)[:, None] * _hankel_factors(dn * rho, 2, kernels))
    return np.concatenate(lams), np.ascontiguousarray(np.concatenate(ws).T)


def _column_factors(lam: np.ndarray, w: np.ndarray, k_p: complex, k_m: complex, kernels: Kernels = SIX):
    """Vertical wavenumbers at the nodes and the member-independent factors
    (nc, K): each kernel without E times its weight."""
    g_p, g_m, parts = kernels.parts(lam, k_p, k_m)
    return g_p, g_m, parts * w


def _column_members(g_p, g_m, f, z: np.ndarray, zp: np.ndarray) -> np.ndarray:
    """sum_k F[c, k] exp(-g_p z + g_m zp) for every member; blocks of nodes whose
    largest real exponent is below the underflow limit contribute exactly 0."""
    k_nodes = g_p.shape[0]
    m = z.shape[0]
    nc = f.shape[0]
    out = np.zeros((m, nc), dtype=np.complex128)
    if k_nodes == 0 or m == 0:
        return out
    fr = np.ascontiguousarray(f.real.T)
    fi = np.ascontiguousarray(f.imag.T)
    finite = bool(np.isfinite(fr).all() and np.isfinite(fi).all())
    nblk = -(-k_nodes // _BLOCK)
    rows = max(1, (1 << 21) // k_nodes)
    for lo in range(0, m, rows):
        zz = z[lo : lo + rows, None]
        pp = zp[lo : lo + rows, None]
        ar = pp * g_m.real - zz * g_p.real
        padded = np.full((ar.shape[0], nblk * _BLOCK), -np.inf)
        padded[:, :k_nodes] = ar
        amax = np.fmax.reduce(padded.reshape(ar.shape[0], nblk, _BLOCK), axis=2, initial=-np.inf)
        skip = amax < _EXP_ZERO
        ai = pp * g_m.imag - zz * g_p.imag
        ex = np.exp(ar)
        er = ex * np.cos(ai)
        ei = ex * np.sin(ai)
        if finite:
            keep = np.repeat(~skip, _BLOCK, axis=1)[:, :k_nodes]
            er = np.where(keep, er, 0.0)
            ei = np.where(keep, ei, 0.0)
            sr = er @ fr - ei @ fi
            si = ei @ fr + er @ fi
        else:
            # Non-finite factors: a skipped block must stay exactly 0, not 0 * inf.
            sr = np.zeros((ar.shape[0], nc))
            si = np.zeros((ar.shape[0], nc))
            for b in range(nblk):
                sl = slice(b * _BLOCK, min(k_nodes, (b + 1) * _BLOCK))
                kept = ~skip[:, b]
                if kept.any():
                    sr[kept] += er[kept, sl] @ fr[sl] - ei[kept, sl] @ fi[sl]
                    si[kept] += ei[kept, sl] @ fr[sl] + er[kept, sl] @ fi[sl]
        out[lo : lo + rows] = _cplx(sr, si)
    return out


def _sub_seed_panels(a: float, b: float, rho: float) -> float:
    """Upper bound of the panels :func:`_sub_seed` lays on [a, b]."""
    if not b > a:
        return 1.0
    lat = 2.0 * _PI / rho if rho > 0.0 else math.inf
    top = _cmin(lat, b)
    n = 2.0
    if a > 0.0 and top > a:
        n += math.ceil(math.log2(top / a))
    if rho > 0.0:
        n += math.ceil((b - a) / lat)
    return n


def _column_node_estimate(rho, k_p, k_m, s_min, lam_mult, p, ng) -> float:
    """Upper bound of a column rule's node count, without building it."""
    a_head, lam_top = _far_pair_sizes(k_p, k_m, s_min, lam_mult)
    e = _head_edges(a_head, _head_marks(k_p, k_m))
    panels = _sub_seed_panels(a_head, lam_top, rho)
    for i in range(1, len(e)):
        panels += _sub_seed_panels(e[i - 1], e[i], rho)
    scale = _SQRT2 / (s_min + rho)
    step = _cmin(lam_top, 0.25 * scale)
    panels += (1.0 if rho == 0.0 else 2.0) * (math.log2(_cmax(1.0, 60.0 * scale / step)) + 2.0)
    return panels * math.ldexp(1.0, p) * ng


def _finest_within(rho, k_p, k_m, s_min, lam_mult, p_first, p_last, ng, max_nodes) -> int:
    """The finest resolution in [p_first, p_last] whose rule stays within
    max_nodes, or p_first - 1 when even the rule at p_first does not."""
    q = p_last
    while q >= p_first and not _column_node_estimate(rho, k_p, k_m, s_min, lam_mult, q, ng) <= max_nodes:
        q -= 1
    return q


def _six_columns_rtol_numpy(k_p, k_m, rho, offsets, z, zp, lam_mult, detour, n_threads, gx, gw, rtol, p_first,
                            p_last, with_error, max_nodes):
    """NumPy twin of the native ``six_columns_rtol``: the same search for p
    on the same probe members within the same node budget, the same outputs
    ``(values, errors, p, estimate)``. ``n_threads`` is accepted and ignored."""
    return _columns_rtol_numpy(SIX, k_p, k_m, rho, offsets, z, zp, lam_mult, detour, n_threads, gx, gw, rtol, p_first,
                               p_last, with_error, max_nodes)


def _columns_rtol_numpy(kernels: Kernels, k_p, k_m, rho, offsets, z, zp, lam_mult, detour, n_threads, gx, gw, rtol,
                        p_first, p_last, with_error, max_nodes):
    """The column method to a tolerance for the integrals of `kernels`.  A
    fixed resolution (p_first == p_last) without errors builds the rule at p
    alone and reports the estimate as NaN.  A column whose rule at p_first
    is beyond `max_nodes` is not built: p 0, estimate inf, rows NaN."""
    k_p = float(k_p)
    k_m = complex(k_m)
    rho = _as_array(rho, np.float64)
    offsets = _as_array(offsets, np.int64)
    z = _as_array(z, np.float64)
    zp = _as_array(zp, np.float64)
    gx = _as_array(gx, np.float64)
    gw = _as_array(gw, np.float64)
    _check_column_layout(rho, offsets, z, zp, gx, gw)
    nc, n = rho.shape[0], z.shape[0]
    if not (rtol > 0.0 and math.isfinite(rtol)):
        raise ValueError("rtol must be a finite number > 0")
    if p_first < 1 or p_last < p_first or p_last > 20:
        raise ValueError("column p out of range")
    if not max_nodes >= 1.0:
        raise ValueError("max_nodes must be a number >= 1")
    counts = np.diff(offsets)
    _check_points(np.repeat(rho, counts), z, zp)
    s_min = _column_rule_checks(k_p, k_m, rho, offsets, z, zp, lam_mult, p_first, gx.shape[0], math.inf)
    budget = _cmin(float(max_nodes), _MAX_COLUMN_NODES)

    vals = np.empty((n, kernels.nc), dtype=np.complex128)
    errs = np.empty(n if with_error else 0)
    p_col = np.zeros(nc, dtype=np.int32)
    est_col = np.zeros(nc)
    kp = complex(k_p, 0.0)

    def rule(c, p):
        lam, w = _column_rule(float(rho[c]), k_p, k_m, s_min[c], lam_mult, p, detour, gx, gw, kernels)
        return _column_factors(lam, w, kp, k_m, kernels)

    with np.errstate(all="ignore"):
        for c in np.flatnonzero(counts > 0):
            lo, hi = int(offsets[c]), int(offsets[c + 1])
            cap = _finest_within(float(rho[c]), k_p, k_m, s_min[c], lam_mult, p_first, p_last, gx.shape[0], budget)
            if cap < p_first:
                p_col[c], est_col[c] = 0, math.inf
                vals[lo:hi] = complex(math.nan, math.nan)
                if with_error:
                    errs[lo:hi] = math.nan
                continue
            if p_first == p_last and not with_error:
                p_col[c], est_col[c] = p_first, np.nan
                vals[lo:hi] = _column_members(*rule(c, p_first), z[lo:hi], zp[lo:hi])
                continue
            probe = lo + _probe_members(z[lo:hi], zp[lo:hi])
            p = p_first
            coarse = rule(c, p - 1)
            before = _column_members(*coarse, z[probe], zp[probe])
            while True:
                fine = rule(c, p)
                after = _column_members(*fine, z[probe], zp[probe])
                d = _row_differences(after, before)
                estimate = float(np.nan if np.isnan(d).any() else d.max())
                if estimate <= rtol or p >= cap:
                    break
                coarse, before = fine, after
                p += 1
            p_col[c], est_col[c] = p, estimate
            vals[lo:hi] = _column_members(*fine, z[lo:hi], zp[lo:hi])
            if with_error:
                errs[lo:hi] = _row_differences(vals[lo:hi], _column_members(*coarse, z[lo:hi], zp[lo:hi]))
    return vals, errs, p_col, est_col


def _column_rule_checks(k_p, k_m, rho, offsets, z, zp, lam_mult, p, ng, refuse_nodes=_MAX_COLUMN_NODES) -> dict:
    """The native column driver's checks that a rule can be built for every
    non-empty column (its messages, its order; a rule beyond `refuse_nodes`
    at p is refused); returns each column's smallest z - zp."""
    s_min = {}
    if z.shape[0] == 0:
        return s_min
    kk = _cmax(k_p, abs(k_m))
    if not (math.isfinite(k_p) and math.isfinite(k_m.real) and math.isfinite(k_m.imag)):
        raise ValueError("column rule needs finite k_p and k_m")
    if not (kk > 0.0):
        raise ValueError("column rule needs max(k_p, |k_m|) > 0")
    if not (lam_mult > 0.0) or not math.isfinite(lam_mult):
        raise ValueError("column rule needs a finite lam_mult > 0")
    for c in np.flatnonzero(np.diff(offsets) > 0):
        lo, hi = int(offsets[c]), int(offsets[c + 1])
        r = float(rho[c])
        if not math.isfinite(r):
            raise ValueError("column rule needs a finite rho")
        s_min[c] = float(np.min(z[lo:hi] - zp[lo:hi]))
        if _column_node_estimate(r, k_p, k_m, s_min[c], lam_mult, p, ng) > refuse_nodes:
            raise ValueError("column rule too large: lower p or rho")
    return s_min


def _six_columns_numpy(k_p, k_m, rho, offsets, z, zp, lam_mult, p, detour, n_threads, gx, gw) -> np.ndarray:
    """NumPy twin of the native ``near_interface_six_columns``: same arguments,
    same checks in the same order with the same messages, same rule.
    ``n_threads`` is accepted and ignored."""
    k_p = float(k_p)
    k_m = complex(k_m)
    rho = _as_array(rho, np.float64)
    offsets = _as_array(offsets, np.int64)
    z = _as_array(z, np.float64)
    zp = _as_array(zp, np.float64)
    lam_mult = float(lam_mult)
    p = _as_int32(p, "p")
    detour = float(detour)
    _as_int32(n_threads, "n_threads")
    gx = _as_array(gx, np.float64)
    gw = _as_array(gw, np.float64)

    _check_column_layout(rho, offsets, z, zp, gx, gw)
    nc = rho.shape[0]
    n = z.shape[0]
    if p < 0 or p > 20:
        raise ValueError("column p out of range")
    # Members in index order; offsets span 0..n without going back, so every
    # member has exactly one column.
    counts = np.diff(offsets)
    member_rho = np.repeat(rho, counts)
    _check_points(member_rho, z, zp)
    busy = np.flatnonzero(counts > 0)
    s_min = _column_rule_checks(k_p, k_m, rho, offsets, z, zp, lam_mult, p, gx.shape[0])

    vals = np.empty((n, 6), dtype=np.complex128)
    kp = complex(k_p, 0.0)
    with np.errstate(all="ignore"):
        for c in busy:
            lo, hi = int(offsets[c]), int(offsets[c + 1])
            lam, w = _column_rule(float(rho[c]), k_p, k_m, s_min[c], lam_mult, p, detour, gx, gw)
            g_p, g_m, f = _column_factors(lam, w, kp, k_m)
            vals[lo:hi] = _column_members(g_p, g_m, f, z[lo:hi], zp[lo:hi])
    return vals
