"""What a dipole beside a planar stack of layers sends out: the far-field
pattern into either half-space, the image in an objective's back focal plane,
the power radiated into each half-space, and the power launched into the
stack's bound modes (guided modes and surface plasmons).

The stack is that of quenloc._stack: the upper medium z > 0, the layers
-T <= z <= 0 (top down), the lower medium z < -T.  A dipole sits above the
stack (z > 0) or below it (z < -T, in a transparent lower medium); inside,
lengths are in units of 1/k of the dipole's medium (k = 1 there), and a
dipole below is the mirror image of one above a reversed stack with the outer
media swapped (:func:`_mirrored`), so the formulas are written for a dipole
above only.  They are those of quenloc._emission with the interface's Fresnel
coefficients replaced by the stack's reflection R_s, R_p (from above) and
transmission tau_s, tau_p (the tangential E and H leaving the lower face over
those incident on the upper face): without layers each reduces to its
single-interface form, which quenloc._emission keeps computing.
"""

from __future__ import annotations

import cmath
import functools
import math
from typing import NamedTuple

import numpy as np
from numpy.typing import ArrayLike

from . import _request
from ._emission import (_BLOCK, _KH_MAX, _KH_MIN, RadiatedPower, _abs2, _bins, _gamma, _horizontal, _media,
                        _moment, _nodes, _pattern, directions, pupil_image)
from ._kernels import gamma_cut
from ._stack import _NEAR_AXIS, Poles, StackK, _admittances, _dispersion, _recursion, _refine, reflections, stack_poles

__all__ = ["stack_emission_pattern", "stack_back_focal_plane", "stack_radiated_power", "stack_mode_rate"]


# ---------------------------------------------------------------------------
# The stack's coefficients on the real axis


class _Faces(NamedTuple):
    """One polarisation's coefficients seen from above: R, 1 + R and 1 - R
    (each without cancellation) and the amplitude across, tau / Y_0."""

    r: np.ndarray
    one_p: np.ndarray
    one_m: np.ndarray
    across: np.ndarray


# The root that stands in for a layer's g_j = 0 (in units of k_p, over its
# thickness where that exceeds 1/k_p): the recursion then cancels to about
# 1e-16 / 1e-5 and the stand-in changes the coefficients by about 1e-10.
_ROOT_FLOOR = 1e-5


def _layer_roots(g_p, g_m, km2: complex, stack: StackK) -> list:
    """The layers' g_j from the outer roots: g_j^2 = g_p^2 + (1 - k_j^2) (k_p = 1),
    so that the callers' accurate g_p (i u, d sin s, ...) carries over; a
    layer whose k_j^2 equals an outer medium's takes that medium's root bit
    for bit (their interface reflects exactly nothing).  The coefficients are
    even in each g_j (principal here); at g_j = 0 exactly, where the
    recursion over the interfaces meets 0 / 0 (the layer's field is linear
    in z there), _ROOT_FLOOR stands in for it."""
    out = []
    for k2, d in zip(stack.k2, stack.d):
        if k2 == 1.0:
            g = g_p
        elif k2 == km2:
            g = g_m
        else:
            g = np.sqrt(g_p * g_p + (1.0 - k2))
        out.append(np.where(g == 0, _ROOT_FLOOR / max(1.0, d), g))
    return out


def _faces(g_p, g_m, km2: complex, stack: StackK) -> tuple:
    """(TE, TM) _Faces on the real axis from the outer roots g_p, g_m (k_p = 1).

    With the admittances Y_0 (upper medium), Y_1 (the next medium down) and
    X_0 the reflection below the first layer brought up to its top::

        R = (dY + S X_0) / N,  1 + R = 2 Y_0 (1 + X_0) / N,  1 - R = 2 Y_1 (1 - X_0) / N,
        tau / Y_0 = 2 t' q / N,  N = S + dY X_0,  S = Y_0 + Y_1,  dY = Y_0 - Y_1,

    t' the product of (1 + Gamma_j) / (1 + X_j) below the first interface and
    q = prod e^{-g_j d_j}: no division by Y_0 (which vanishes at grazing
    incidence, where tau / Y_0 stays finite) nor by S (which vanishes at the
    first interface's own plasmon, a removable point of the stack's
    coefficients)."""
    g_l = _layer_roots(g_p, g_m, km2, stack)
    xs = [np.exp(-2.0 * g * d) for g, d in zip(g_l, stack.d)]
    q = 1.0
    for g, d in zip(g_l, stack.d):
        q = q * np.exp(-g * d)
    out = []
    for pol in ("te", "tm"):
        ys = _admittances(g_p, g_m, g_l, 1.0, km2, stack, pol)
        y0, y1 = ys[0], ys[1]
        if stack.n:
            gam1, _, _, t_rest = _recursion(ys[1:], xs[1:], True)
            x0 = gam1 * xs[0]
        else:
            x0, t_rest = 0.0, 1.0
        dy, sy = y0 - y1, y0 + y1
        inv = 1.0 / (sy + dy * x0)
        out.append(_Faces((dy + sy * x0) * inv, 2.0 * y0 * (1.0 + x0) * inv, 2.0 * y1 * (1.0 - x0) * inv,
                          2.0 * t_rest * q * inv))
    return tuple(out)


def _mirrored(k2: complex, stack: StackK) -> tuple:
    """The outer ratio and the stack seen by a dipole below, in units of the
    lower medium's k (which must be real): reversed, k_j^2 / k_m^2, k_m d_j."""
    km = k2.real
    return 1.0 / km + 0j, StackK(tuple(k / (km * km) for k in reversed(stack.k2)),
                                 tuple(d * km for d in reversed(stack.d)))


def _no_interface(k2: complex, stack: StackK) -> bool:
    """Every medium the same: the free dipole."""
    return k2 == 1.0 and all(k == 1.0 for k in stack.k2)


# ---------------------------------------------------------------------------
# Checks


def _check_stack(stack) -> StackK:
    if not isinstance(stack, StackK):
        raise TypeError(f"stack must be a quenloc._stack.StackK (from check_layers), got {type(stack).__name__}")
    return stack


def _heights(z, k_p: float, ratio: complex, transparent: bool, stack: StackK):
    """The dipole's heights checked (above the stack, or below it in a
    transparent lower medium, k times the distance to the nearest face within
    1e-20 .. 1e6); returns z and those distances k h."""
    z = _request.real_array("z", z)
    thick = stack.thickness / k_p
    inside = (z <= 0) & (z >= -thick)
    if inside.any():
        where = "on the interface" if thick == 0 else f"in the layers, -{thick:g} <= z <= 0"
        raise ValueError(f"z must be above the stack (z > 0) or below it (z < {-thick:g}), not {where}: "
                         f"got z = {float(z[inside].flat[0]):g}")
    below = z < 0
    if below.any() and not transparent:
        raise ValueError(f"z < {-thick:g} puts the dipole into the lower medium, which must then be lossless and "
                         "transparent (eps_lower real and > 0)")
    kh = np.where(below, k_p * ratio.real * (-z - thick), k_p * z)
    if kh.size and not (kh.min() >= _KH_MIN and kh.max() <= _KH_MAX):
        bad = float(z.flat[np.argmax((kh < _KH_MIN) | (kh > _KH_MAX))])
        raise ValueError(f"z must be within {_KH_MIN:g} .. {_KH_MAX:g} times 1/k of the stack's nearest face (k "
                         f"the wavenumber of the dipole's medium), got z = {bad:g}")
    return z, kh


# ---------------------------------------------------------------------------
# Far-field pattern


def _pattern_above(p, kh, u, sin_t, cos_p, sin_p, k2: complex, stack: StackK):
    """|T p|^2 into directions above (u = cos theta > 0), dipole at kh (k_p = 1)."""
    ps2, ph = _horizontal(p, cos_p, sin_p)
    pz = p[..., 2]
    uc2 = (1.0 - k2) * (1.0 + k2)
    te, tm = _faces(1j * u, np.sqrt((uc2 - u * u) + 0.0), k2 * k2, stack)
    a = kh * u
    # exp(-2 i a) - 1 = -2 sin^2 a - i sin 2a: no cancellation at small a.
    sn = np.sin(a)
    m = -2.0 * sn * (sn + 1j * np.cos(a))
    rm = tm.r * m
    return ps2 * _abs2(te.one_p + te.r * m) + _abs2((u * ph) * (tm.one_m - rm) - (sin_t * pz) * (tm.one_p + rm))


def _pattern_below(p, kh, u, sin_t, cos_p, sin_p, k2: float, stack: StackK):
    """(n2 / n1) |T p|^2 into directions below (u = cos theta < 0) of a
    transparent lower medium (k2 real > 0), dipole at kh (k_p = 1)::

        T = e^{-g1 h} g2 [A s^ s^ + B p2^- p1^-],  A = tau_s / g1,  B = tau_p / (k2 g1)

    (the transmitted plane waves referred to the lower face: only the
    phase of the far field depends on the stack's thickness)."""
    ps2, ph = _horizontal(p, cos_p, sin_p)
    pz = p[..., 2]
    lam = k2 * sin_t
    g2 = (-1j * k2) * u  # i k2 cos(theta2), theta2 measured from -z
    g1 = _gamma(lam, 1.0)  # imaginary below the critical angle, real above it
    te, tm = _faces(g1, g2, k2 * k2, stack)
    weight = k2 * np.exp(-2.0 * kh * g1.real) * _abs2(g2)
    return weight * (ps2 * _abs2(te.across) + _abs2(tm.across / k2) * _abs2(1j * g1 * ph - lam * pz))


def _stack_pattern(p, kh, theta, phi, k2: complex, stack: StackK, transparent: bool):
    """The normalised pattern of unit moments p, (3,) or (n, 3), at heights
    kh > 0 above the stack (k_p = 1): kh a number or (n,), theta, phi (n,).
    Grazing directions (theta = pi / 2 exactly) give 0, the limit there
    unless every medium is the same (then the free dipole)."""
    if _no_interface(k2, stack):
        return _pattern(p, kh, theta, phi, 1.0 + 0j, transparent)
    out = np.zeros(theta.shape)
    u, sin_t, cos_p, sin_p = np.cos(theta), np.sin(theta), np.cos(phi), np.sin(phi)
    grazing = theta == 0.5 * math.pi
    up, down = (u > 0) & ~grazing, (u < 0) & ~grazing
    parts = [(up, _pattern_above, k2)]
    if transparent:  # no far field in an absorbing (or metallic) medium
        parts.append((down, _pattern_below, k2.real))
    with np.errstate(all="ignore"):
        for mask, part, k in parts:
            if not mask.any():
                continue
            pm = p if p.ndim == 1 else p[mask]
            km = kh if np.ndim(kh) == 0 else kh[mask]
            out[mask] = part(pm, km, u[mask], sin_t[mask], cos_p[mask], sin_p[mask], k, stack)
    return (3.0 / (8.0 * math.pi)) * out


def _placed_pattern(unit, z, kh, theta, phi, k2: complex, stack: StackK, transparent: bool):
    """The pattern of dipoles above (z > 0) or below the stack, flat arrays;
    one below is the mirror image of one above (p_z, theta flipped)."""
    above = z > 0
    out = np.zeros(theta.shape)
    k2_b, stack_b = _mirrored(k2, stack) if transparent else (None, None)
    flip = np.array([1.0, 1.0, -1.0])
    for mask, sign in ((above, 1.0), (~above, -1.0)):
        if not mask.any():
            continue
        sel = mask if mask.shape == theta.shape else np.broadcast_to(mask, theta.shape)
        pm = unit if unit.ndim == 1 else unit[sel]
        km = kh if kh.ndim == 0 else kh[sel]
        if sign > 0:
            out[sel] = _stack_pattern(pm, km, theta[sel], phi[sel], k2, stack, transparent)
        else:
            out[sel] = _stack_pattern(pm * flip, km, math.pi - theta[sel], phi[sel], k2_b, stack_b, True)
    return out


def stack_emission_pattern(k0: float, eps_upper: float, eps_lower: complex, stack: StackK, p: ArrayLike,
                           z: ArrayLike, theta: ArrayLike, phi: ArrayLike) -> np.ndarray:
    """Far-field power per unit solid angle of a dipole beside a stack of layers.

    As :func:`quenloc.emission_pattern`, with the layers `stack` (a StackK
    of :func:`quenloc._stack.check_layers`, in units of 1/k_p) between the
    upper medium (z > 0) and the lower one (z < -T, T the stack's
    thickness): `z` > 0 puts the dipole above the stack, `z` < -T below it
    (in a transparent lower medium); heights inside the layers are refused.
    The pattern is (n_j / n) (3 / 8 pi) |T p^|^2, normalised to the power
    P0 of the dipole in the unbounded medium it sits in, with, above::

        T = (s^ s^ + p^+ p^+) e^{i alpha} + (R_s s^ s^ + R_p p^+ p^-) e^{-i alpha}

    the stack's reflection coefficients at lam = k sin theta, and into a
    transparent lower medium (theta_2 = pi - theta, lam = k_2 sin theta_2)::

        T = e^{-g_1 h} g_2 [(tau_s / g_1) s^ s^ + (k_1 tau_p / (k_2 g_1)) p_2^- p_1^-]

    with the stack's transmission (tau_p for the tangential H), which the
    interface's 2 g_2 / (g_1 + g_2) and 2 k_1 k_2 g_2 / D reproduce without
    layers. Grazing directions give 0 (the limit there), unless every
    medium is the same.

    Examples
    --------
    45 nm of gold on glass at 633 nm (lengths in nm): a dipole 30 nm above
    lights the glass brightest on the ring where the film's plasmon leaks
    into it, n sin(theta_2) = Re k_sp / k0, beyond the critical angle.

    >>> import numpy as np
    >>> from quenloc._stack import check_layers
    >>> k0 = 2 * np.pi / 633.0
    >>> stack = check_layers([(-11.7 - 1.2j, 45.0)], 1.0, k0)[1]
    >>> theta2 = np.linspace(0.01, 1.5, 3000)                  # from -z, into the glass
    >>> f = stack_emission_pattern(k0, 1.0, 2.25, stack, [0, 0, 1], 30.0, np.pi - theta2, 0.0)
    >>> round(float(1.5 * np.sin(theta2[np.argmax(f)])), 2)
    1.05
    """
    k_p, ratio, transparent = _media(k0, eps_upper, eps_lower)
    stack = _check_stack(stack)
    moment = _moment(p)
    z, kh = _heights(z, k_p, ratio, transparent, stack)
    unit, theta, phi, shape = directions(moment, z, theta, phi)
    unit = unit.reshape(3) if unit.size == 3 else np.broadcast_to(unit, shape + (3,)).reshape(-1, 3)
    if z.size == 1:
        z, kh = z.reshape(()), kh.reshape(())
    else:
        z, kh = (np.broadcast_to(v, shape).ravel() for v in (z, kh))
    theta, phi = (np.broadcast_to(v, shape).ravel() for v in (theta, phi))
    return _placed_pattern(unit, z, kh, theta, phi, ratio, stack, transparent).reshape(shape)


def stack_back_focal_plane(k0: float, eps_upper: float, eps_lower: complex, stack: StackK, p: ArrayLike, z: float,
                           na: float, *, medium: str = "lower", n_pixels: int = 201):
    """The image of a dipole's emission through a stack of layers in an
    objective's back focal plane: as :func:`quenloc.back_focal_plane`, with
    :func:`stack_emission_pattern` (`stack`, `z` as there).  Returns
    (s_x, s_y, image), the image NaN outside the pupil."""
    k_p, ratio, transparent = _media(k0, eps_upper, eps_lower)
    stack = _check_stack(stack)
    return pupil_image(lambda m, h, theta, phi: stack_emission_pattern(k0, eps_upper, eps_lower, stack, m, h, theta,
                                                                      phi),
                       lambda z_a: _heights(z_a, k_p, ratio, transparent, stack), eps_upper, eps_lower, ratio,
                       transparent, p, z, na, medium, n_pixels)


# ---------------------------------------------------------------------------
# Where the integrands are sharp: resonances found by a scan

# Scan nodes per interval: a base, more per unit of the layers' optical
# thickness (a Fabry-Perot fringe per pi of it), and a bound on the work.
_SCAN_BASE, _SCAN_PER_PHASE, _SCAN_MAX = 512, 64, 1 << 17
# Zooms into a dip that the scan does not resolve, each 8 times finer.
_ZOOMS, _ZOOM_NODES = 12, 17
# Node evaluations at once (the coefficients keep a few arrays per layer).
_CHUNK = 1 << 15
# Doublings of the node counts before the integrals are declared unsettled.
_DOUBLINGS = 4
_EPS = float(np.finfo(float).eps)


def _scan_nodes(stack: StackK) -> int:
    phase = sum(abs(cmath.sqrt(k2)) * d for k2, d in zip(stack.k2, stack.d))
    return int(min(_SCAN_MAX, _SCAN_BASE + _SCAN_PER_PHASE * phase))


def _fit(x, m2, i):
    """The parabola through |f|^2 at x[i-1..i+1]: its vertex x0 and
    w = sqrt(min / curvature) (|f|^2 = c ((x - x0)^2 + w^2) for f linear near
    a zero x0 - i w), or None where it does not open upwards."""
    h = x[i + 1] - x[i]
    b = (m2[i + 1] - m2[i - 1]) / (2.0 * h)
    c = (m2[i + 1] - 2.0 * m2[i] + m2[i - 1]) / (2.0 * h * h)
    if not (c > 0.0 and math.isfinite(c)):
        return None
    t = -b / (2.0 * c)
    low = m2[i] + b * t + c * t * t
    return x[i] + t, math.sqrt(max(low, 0.0) / c), h


def _dips(f, a: float, b: float, n: int) -> list:
    """Complex points x0 + i w where the rows of f (functions of real x on
    [a, b]) come close to zero: the local minima of |f| on n nodes (the ends
    included: a zero just beyond an end makes the integrand sharp there),
    each fit by a parabola in |f|^2 through three nodes and zoomed into (17
    nodes over the two spacings around it, 8 times finer) while the fit's
    width w is below the spacing. A zero of f at x0 -+ i w, a pole of 1 / f,
    makes the integrands sharp at x0 over a width w."""
    x = np.linspace(a, b, n)
    with np.errstate(all="ignore"):
        rows = np.concatenate([np.abs(f(x[i:i + _CHUNK])) ** 2 for i in range(0, n, _CHUNK)], axis=1)
    found = []
    for r in range(rows.shape[0]):
        m2 = np.where(np.isfinite(rows[r]), rows[r], np.inf)
        left = np.r_[np.inf, m2[:-1]]
        right = np.r_[m2[1:], np.inf]
        for i in np.flatnonzero((m2 < left) & (m2 <= right)):
            xs, m2s, j = x, m2, int(min(max(i, 1), n - 2))
            fit = _fit(xs, m2s, j)
            for _ in range(_ZOOMS):
                if fit is None or fit[1] >= fit[2]:
                    break
                # the two spacings around the smallest of the three (at an end, the end's two)
                k = j + int(np.argmin(m2s[j - 1:j + 2])) - 1
                lo, hi = (k, k + 2) if k == 0 else ((k - 2, k) if k == xs.size - 1 else (k - 1, k + 1))
                xs = np.linspace(xs[lo], xs[hi], _ZOOM_NODES)
                with np.errstate(all="ignore"):
                    m2s = np.abs(f(xs)[r]) ** 2
                m2s = np.where(np.isfinite(m2s), m2s, np.inf)
                j = int(np.clip(np.argmin(m2s), 1, _ZOOM_NODES - 2))
                fit = _fit(xs, m2s, j)
            if fit is not None and fit[1] < b - a and math.isfinite(fit[0]):
                found.append(complex(fit[0], fit[1]))
    return found


def _dispersion_rows(faces) -> np.ndarray:
    """1 / (tau / Y_0) and 1 / R of both polarisations: their zeros are the
    poles of the integrands."""
    te, tm = faces
    return np.stack([1.0 / te.across, 1.0 / tm.across, 1.0 / te.r, 1.0 / tm.r])


def _chunked(f, x: np.ndarray):
    """f(x) evaluated on chunks of x, its outputs (a tuple of arrays over x) concatenated."""
    if x.size <= _CHUNK:
        return f(x)
    parts = [f(x[i:i + _CHUNK]) for i in range(0, x.size, _CHUNK)]
    return tuple(np.concatenate(c) for c in zip(*parts))


def _settle(compute, rtol: float, scale: int, what: str, singular=()):
    """compute(scale) with the node counts doubled until two successive
    results agree to rtol, each entry relative to itself; the finer one.

    A resonance of relative width w = Im / Re of its point in `singular` is
    resolved by double precision only to about 1e-2 eps / w (the rounding of
    the nodes and of the coefficients moves it by an ulp): where the
    integrals do not settle, the message names the sharpest and that bound."""
    a = compute(scale)
    for _ in range(_DOUBLINGS):
        scale *= 2
        b = compute(scale)
        if all((np.abs(x - y) <= rtol * np.abs(y)).all() for x, y in zip(a, b)):
            return b
        a = b
    width = min((abs(z.imag) / max(abs(z.real), 1e-300) for z in map(complex, singular) if z.imag != 0),
                default=math.inf)
    hint = (f"; its sharpest resonance has the relative width {width:.1e}, which double precision resolves to about "
            f"{1e-2 * _EPS / width:.0e}: ask for an rtol above that" if 1e-2 * _EPS / width > rtol else "")
    raise RuntimeError(f"the {what} did not settle to rtol = {rtol:g} with {2 ** _DOUBLINGS} times the nodes "
                       f"through this stack{hint}")


# ---------------------------------------------------------------------------
# Radiated power


def _up_coefficients(k2: complex, stack: StackK):
    """The stack's coefficients at u = cos theta of the upper half-space: lam = sqrt(1 - u^2), g_p = i u."""
    uc2 = (1.0 - k2) * (1.0 + k2)

    def faces(u):
        with np.errstate(all="ignore"):
            return _faces(1j * u, np.sqrt((uc2 - u * u) + 0.0), k2 * k2, stack)

    return faces


def _pole_images(poles, to_variable) -> list:
    """The stack's proper poles in an integration variable (both signs of its roots)."""
    out = []
    for lam in poles:
        for v in to_variable(complex(lam)):
            if cmath.isfinite(v):
                # a lossless mode's image sits on the imaginary axis, not beside it
                out.append(complex(0.0, v.imag) if abs(v.real) < 1e-9 * abs(v) else v)
    return out


def _up_parts(k2: complex, stack: StackK, kh: np.ndarray, rtol: float, scale: int, poles) -> tuple:
    """Power radiated into the dipole's own half-space, perpendicular and
    parallel, over P0, for heights kh > 0 above the stack (k_p = 1)::

        perp = (3/4) int_0^1 (1 - u^2) |1 + R_p e^{-2 i kh u}|^2 du
        par  = (3/8) int_0^1 |1 + R_s e^{-2 i kh u}|^2 + u^2 |1 - R_p e^{-2 i kh u}|^2 du

    The nodes are graded towards the lower medium's branch point (the
    critical angle, an exact square-root point on the axis for a lossless
    lower medium, which _nodes takes out), the stack's proper poles and the
    resonances a scan of 1 / (tau / Y_0) and 1 / R over u in [0, 1] finds
    (:func:`_dips`: leaky modes and Fabry-Perot fringes just off the axis)."""
    faces = _up_coefficients(k2, stack)
    uc = cmath.sqrt((1.0 - k2) * (1.0 + k2))
    uc = complex(abs(uc.real), abs(uc.imag))
    roots = [uc.real] if uc.imag == 0.0 and 0.0 < uc.real < 1.0 else []
    singular = [uc, -uc] + _dips(lambda u: _dispersion_rows(faces(u)), 0.0, 1.0, _scan_nodes(stack))
    # u = -i g_p: a bound mode near the light line comes close to u = 0
    singular += _pole_images(poles, lambda lam: (-1j * cmath.sqrt(lam * lam - 1.0), 1j * cmath.sqrt(lam * lam - 1.0)))

    def profile(u):
        te, tm = faces(u)
        return (_abs2(tm.one_p), _abs2(te.one_p), _abs2(tm.one_m), tm.r.real, tm.r.imag, te.r.real, te.r.imag)

    perp, par = np.empty(kh.shape), np.empty(kh.shape)
    groups = _bins(kh)
    for m in np.unique(groups):
        sel = np.flatnonzero(groups == m)

        def compute(sc):
            u, w = _nodes(0.0, 1.0, singular, 2.0 ** m, rtol, sc, roots)
            tp2, ts2, tm2, rp_re, rp_im, rs_re, rs_im = _chunked(profile, u)
            # |1 + R e^{-2ia}|^2 = |1 + R|^2 - 4 Re(R) sin^2 a + 4 Im(R) sin a cos a
            w_perp, w_s, w_p = 0.75 * w * (1.0 - u * u), 0.375 * w, 0.375 * w * u * u
            const = np.array([w_perp @ tp2, w_s @ ts2 + w_p @ tm2])
            sin2 = -4.0 * np.stack([w_perp * rp_re, w_s * rs_re - w_p * rp_re], axis=1)
            sincos = 4.0 * np.stack([w_perp * rp_im, w_s * rs_im - w_p * rp_im], axis=1)
            res = np.empty((sel.size, 2))
            rows = max(1, _BLOCK // u.size)
            for start in range(0, sel.size, rows):
                a = kh[sel[start:start + rows], None] * u
                sn = np.sin(a)
                res[start:start + rows] = const + (sn * sn) @ sin2 + (sn * np.cos(a)) @ sincos
            return res[:, 0], res[:, 1]

        perp[sel], par[sel] = _settle(compute, rtol, scale, "power radiated up", singular)
    return perp, par


def _down_parts(k2: float, stack: StackK, kh: np.ndarray, rtol: float, scale: int, poles) -> tuple:
    """Power transmitted through the stack into a transparent lower medium
    (k2 real > 0), perpendicular and parallel, over P0, for heights kh > 0
    (k_p = 1): the lower half-space's pattern over its directions
    (lam = k2 sin theta2 in [0, k2], the azimuth in closed form)::

        perp = (3/4) int_0^k2 lam^3 |g2| |B|^2 e^{-2 Re(g1) kh} dlam
        par  = (3/8) int_0^k2 lam |g2| (|A|^2 + |g1|^2 |B|^2) e^{-2 Re(g1) kh} dlam

    A = tau_s / g1, B = tau_p / (k2 g1). Below lam = min(1, k2) nothing
    depends on the height (u = |g1| for k2 > 1, v = |g2| / k2 otherwise, which
    take out the square roots at the ends); between 1 and k2 the dipole's
    evanescent waves become light, weighted by exp(-2 g1 kh), in the variable
    s of lam^2 = 1 + (k2^2 - 1) sin^2 s (g1 = d sin s, |g2| = d cos s: both
    square roots taken out). There the leaky modes of the stack (the
    plasmon of a metal film leaking into a denser substrate: the ring beyond
    the critical angle) make the integrand sharp; the nodes are graded
    towards the resonances a scan finds (:func:`_dips`) and the stack's
    proper poles, and the part beyond which exp(-2 g1 kh) times the scan's
    largest integrand is below rtol of the rest is left out."""
    e = k2 * k2
    perp, par = np.empty(kh.shape), np.empty(kh.shape)
    n_scan = _scan_nodes(stack)
    if k2 > 1.0:
        d2 = (k2 - 1.0) * (k2 + 1.0)
        d = math.sqrt(d2)

        def faces_a(u):  # lam < 1: g1 = i u, g2 = i sqrt(d2 + u^2)
            with np.errstate(all="ignore"):
                return _faces(1j * u, 1j * np.sqrt(d2 + u * u), e, stack)

        def profile_a(u):
            te, tm = faces_a(u)
            a = np.sqrt(d2 + u * u)
            b2 = _abs2(tm.across) / e
            return (0.75 * (1.0 - u * u) * a * u * b2, 0.375 * a * u * (_abs2(te.across) + u * u * b2))

        sing_a = [1j * d, -1j * d] + _dips(lambda u: _dispersion_rows(faces_a(u)), 0.0, 1.0, n_scan)

        def compute_a(sc):
            u, w = _nodes(0.0, 1.0, sing_a, 0.0, rtol, sc)
            f_perp, f_par = _chunked(profile_a, u)
            return np.array([w @ f_perp]), np.array([w @ f_par])

        perp_a, par_a = (float(v[0]) for v in _settle(compute_a, rtol, scale, "power radiated down", sing_a))

        def faces_b(s):  # 1 < lam < k2: g1 = d sin s, g2 = i d cos s
            with np.errstate(all="ignore"):
                return _faces(d * np.sin(s), 1j * d * np.cos(s), e, stack)

        def profile_b(s):
            te, tm = faces_b(s)
            sn, cs = np.sin(s), np.cos(s)
            b2 = _abs2(tm.across) / e
            jac = d2 * sn * cs * (d * cs)  # lam dlam |g2| / ds
            return (0.75 * jac * (1.0 + d2 * sn * sn) * b2, 0.375 * jac * (_abs2(te.across) + d2 * sn * sn * b2))

        top_s = 0.5 * math.pi
        sing_b = _dips(lambda s: _dispersion_rows(faces_b(s)), 0.0, top_s, n_scan)
        sing_b += _pole_images(poles, lambda lam: _asin_images(cmath.sqrt((lam * lam - 1.0) / d2)))
        # the largest integrand, from the scan and at the resonances, bounds the part left out
        probe = np.concatenate([np.linspace(0.0, top_s, n_scan),
                                np.clip([z.real for z in sing_b], 0.0, top_s)])
        with np.errstate(all="ignore"):
            peak = max(float(np.nanmax(v)) for v in _chunked(profile_b, probe))
        rest = max(min(perp_a, par_a), 1e-300)
        far = math.log(max(peak * top_s / rest, 1.0) / rtol) + 5.0
        rate = d * kh
        groups = _bins(rate)
        for m in np.unique(groups):
            sel = np.flatnonzero(groups == m)
            lo_rate = 2.0 ** (m - 1) if m > 0 else 0.0
            top = top_s if 2.0 * lo_rate <= far else math.asin(far / (2.0 * lo_rate))

            def compute_b(sc):
                s, ws = _nodes(0.0, top, sing_b, 2.0 ** m, rtol, sc)
                f_perp, f_par = _chunked(profile_b, s)
                f = np.stack([ws * f_perp, ws * f_par], axis=1)
                res = np.empty((sel.size, 2))
                rows = max(1, _BLOCK // s.size)
                for start in range(0, sel.size, rows):
                    res[start:start + rows] = np.exp(-2.0 * rate[sel[start:start + rows], None] * np.sin(s)) @ f
                return perp_a + res[:, 0], par_a + res[:, 1]

            perp[sel], par[sel] = _settle(compute_b, rtol, scale, "power radiated down", sing_b)
        return perp, par

    # lam < k2 <= 1: v = |g2| / k2 = cos(theta2), g2 = i k2 v, g1 = i sqrt(1 - e + e v^2)
    def faces_c(v):
        with np.errstate(all="ignore"):
            return _faces(1j * np.sqrt((1.0 - e) + e * v * v), 1j * k2 * v, e, stack)

    def profile_c(v):
        te, tm = faces_c(v)
        lam2 = e * (1.0 - v) * (1.0 + v)
        g1a2 = (1.0 - e) + e * v * v
        b2 = _abs2(tm.across) / e
        return (0.75 * k2 ** 3 * lam2 * v * v * b2, 0.375 * e * k2 * v * v * (_abs2(te.across) + g1a2 * b2))

    vb = cmath.sqrt(1.0 - 1.0 / e) if k2 < 1.0 else 0j
    sing_c = [vb, -vb] + _dips(lambda v: _dispersion_rows(faces_c(v)), 0.0, 1.0, n_scan)
    sing_c += _pole_images(poles, lambda lam: (cmath.sqrt(1.0 - lam * lam / e), -cmath.sqrt(1.0 - lam * lam / e)))

    def compute_c(sc):
        v, w = _nodes(0.0, 1.0, [z for z in sing_c if z != 0], 0.0, rtol, sc)
        f_perp, f_par = _chunked(profile_c, v)
        return np.array([w @ f_perp]), np.array([w @ f_par])

    p_c, q_c = _settle(compute_c, rtol, scale, "power radiated down", sing_c)
    perp.fill(float(p_c[0]))
    par.fill(float(q_c[0]))
    return perp, par


def _asin_images(x: complex) -> tuple:
    """The points s with sin s = +-x nearest to [0, pi / 2]."""
    s = cmath.asin(x)
    return s, -s, math.pi - s


def stack_radiated_power(k0: float, eps_upper: float, eps_lower: complex, stack: StackK, z: ArrayLike, *,
                         rtol: float = 1e-10, _scale: int = 1) -> RadiatedPower:
    """The power a dipole above or below a stack radiates into each half-space.

    As quenloc._emission._radiated_power, with the layers `stack` (a StackK
    in units of 1/k_p) between the media: `z` > 0 above the stack, `z` < -T
    below it in a transparent lower medium (T the stack's thickness). The
    parts radiated up and down by a perpendicular and a parallel dipole,
    normalised to the power P0 of the same dipole in the unbounded medium it
    sits in; the power into an absorbing or metallic lower medium is 0.

    Every part is settled to `rtol` (1e-12 .. 1e-2) of itself: computed with
    graded Gauss-Legendre panels (towards the branch points, the stack's
    proper poles and the resonances a scan of 1 / tau and 1 / R over each
    interval finds, see :func:`_up_parts` and :func:`_down_parts`) and again
    with twice the nodes per panel until the two agree. `_scale` multiplies
    the first node count (the tests' convergence check). Heights enter only
    through exp(-2 i k h u) and exp(-2 g1 k h): heights of one octave of k h
    share their nodes.

    Examples
    --------
    >>> from quenloc._stack import StackK
    >>> P = stack_radiated_power(1.0, 2.25, 2.25, StackK(), [0.5, -2.0])   # no layers, equal media
    >>> [round(float(x), 12) for x in (*P.up_perp, *P.down_par)]
    [0.5, 0.5, 0.5, 0.5]
    """
    k_p, ratio, transparent = _media(k0, eps_upper, eps_lower)
    stack = _check_stack(stack)
    z, kh = _heights(z, k_p, ratio, transparent, stack)
    rtol = _request.check_rtol(rtol)
    parts = [np.zeros(z.shape) for _ in range(4)]
    above = z > 0
    for mask in (above, ~above):
        if not mask.any():
            continue
        if mask is above:
            k2, st, other = ratio, stack, transparent
        else:  # the mirror image above the reversed stack, the media swapped
            (k2, st), other = _mirrored(ratio, stack), True
        poles = _modes(k2, st).all
        own = _up_parts(k2, st, kh[mask], rtol, _scale, poles)
        across = _down_parts(k2.real, st, kh[mask], rtol, _scale, poles) if other else (0.0, 0.0)
        up, down = (own, across) if mask is above else (across, own)
        for dest, value in zip(parts, (*up, *down)):
            dest[mask] = value
    return RadiatedPower(*parts)


# ---------------------------------------------------------------------------
# Bound modes

# How far from a pole its partner is sought (relative): the scan of
# stack_poles takes 1200 nodes per decade, 0.2 % apart, and two poles closer
# than that (the coupled plasmons of two metal films, the even and odd modes
# of two distant guides) give it one seed.
_PARTNER_REACH = 0.01


def _proper(lam: complex, k2: complex) -> bool:
    """A pole near the positive real axis on the path's sheet (as stack_poles keeps them)."""
    if lam.real <= 0 or lam.imag > 1e-9 * abs(lam) or -lam.imag > _NEAR_AXIS * lam.real:
        return False
    g = [complex(gamma_cut(np.array([lam]), k)[0]) for k in (1.0 + 0j, complex(k2))]
    return all(v.real >= -1e-9 * abs(v) for v in g)


def _winding(f, center: complex, radius: float) -> int:
    """The number of zeros less poles of f inside the circle (the argument
    principle on _WINDING_NODES points; None where f is not finite on it)."""
    v = f(center + radius * np.exp(2j * math.pi * np.arange(_WINDING_NODES + 1) / _WINDING_NODES))
    if not np.isfinite(v).all() or (v == 0).any():
        return None
    return int(round(float(np.angle(v[1:] / v[:-1]).sum()) / (2.0 * math.pi)))


_WINDING_NODES = 256


@functools.lru_cache(maxsize=256)
def _modes(k2: complex, stack: StackK) -> Poles:
    """The stack's proper poles (quenloc._stack.stack_poles, k_p = 1) with
    the partners its scan can miss: around each pole, the zeros of the
    dispersion function on a circle of 1 % of its wavenumber (within the
    branch cuts) are counted by the argument principle, and those beyond the
    poles known there are found by Muller's iteration on the dispersion
    function divided by (lam - lam_j) over the known poles."""
    found = stack_poles(1.0, k2, stack)
    out = {}
    for pol, roots in (("te", list(found.te)), ("tm", list(found.tm))):
        def disp(v):
            with np.errstate(all="ignore"):
                return _dispersion(np.asarray(v), 1.0, k2, stack, pol)

        queue = list(roots)
        while queue:
            p = queue.pop()
            radius = min(_PARTNER_REACH * abs(p), 0.5 * _cut_distance(p, 1.0 + 0j), 0.5 * _cut_distance(p, k2))
            zeros = _winding(disp, p, radius)
            for _ in range(4):  # a few partners at most
                near = [r for r in roots if abs(r - p) < radius]
                if zeros is not None and zeros <= len(near):
                    break

                def deflated(v, known=tuple(roots)):
                    val = complex(disp(np.array([v]))[0])
                    for r in known:
                        val /= v - r
                    return val

                new = None
                for start in (p - 0.5 * radius, p + 0.5 * radius):
                    r = complex(_refine(lambda v: np.array([deflated(complex(x)) for x in np.atleast_1d(v)]),
                                        np.array([start]), np.array([0.2 * radius]), 2.0 * abs(p))[0])
                    r = r if cmath.isfinite(r) else None
                    if r is not None and abs(r - p) < radius and _proper(r, k2) and \
                            all(abs(r - o) > 1e-9 * abs(r) for o in roots):
                        new = r
                        break
                if new is None:
                    break
                roots.append(new)
                queue.append(new)
        out[pol] = tuple(sorted(roots, key=lambda v: v.real))
    return Poles(out["te"], out["tm"], max((v.real for v in out["te"] + out["tm"]), default=0.0))


# Trapezoid nodes on the circle around a pole (geometric convergence), and
# the circle's radius as a fraction of the distance to the nearest other
# pole or branch cut.
_CIRCLE_NODES, _CIRCLE_FRACTION = 64, 0.25


def _cut_distance(lam: complex, k: complex) -> float:
    """Distance from lam to the cuts of gamma_cut(., k): lam = k - i s and lam = -k + i s, s >= 0."""
    out = []
    for start, down in ((k, True), (-k, False)):
        v = lam - start
        beyond = v.imag <= 0.0 if down else v.imag >= 0.0
        out.append(abs(v.real) if beyond else abs(v))
    return min(out)


def _residues(lam: complex, k2: complex, stack: StackK, others) -> tuple:
    """The residues of R_s and R_p (from above, k_p = 1) at the pole lam: the
    trapezoid rule on a circle around it, on the path's sheet (gamma_cut),
    its radius a quarter of the distance to the nearest other pole and cut.
    A residue within the rounding of the sum (16 eps max|R| radius: a mode
    the dipole reaches only through an opaque layer) is 0."""
    dist = min([_cut_distance(lam, 1.0 + 0j), _cut_distance(lam, k2)] + [abs(lam - o) for o in others if o != lam])
    radius = _CIRCLE_FRACTION * dist
    t = np.exp(2j * math.pi * np.arange(_CIRCLE_NODES) / _CIRCLE_NODES)
    on = lam + radius * t
    (rs, _, _), (rp, _, _) = reflections(on, gamma_cut(on, 1.0 + 0j), gamma_cut(on, k2), 1.0 + 0j, k2 * k2, stack,
                                         "above")
    out = []
    for r in (rs, rp):
        rho = complex(np.mean(r * t) * radius)
        out.append(rho if abs(rho) > 16.0 * _EPS * radius * float(np.abs(r).max()) else 0j)
    return tuple(out)


def _mode_parts(k2: complex, stack: StackK, kh: np.ndarray) -> tuple:
    """The power launched into the bound modes, perpendicular and parallel,
    over P0, for heights kh > 0 above the stack (k_p = 1): for each proper
    pole lam_j beyond both outer wavenumbers (:func:`_modes`),
    -6 pi Im of -i pi times the residue of the integrand of G_S there::

        G_zz = (1/4 pi) int lam^3 R_p e^{-2 g1 h} / g1 dlam
        G_xx = (1/8 pi) int lam e^{-2 g1 h} (R_s + R_p g1^2) / g1 dlam

    perp = (3 pi / 2) Re[lam^3 e^{-2 g1 h} rho_p / g1] and
    par = (3 pi / 4) Re[lam e^{-2 g1 h} (rho_s + g1^2 rho_p) / g1], rho the
    residues of R at the pole (TE poles enter through R_s, TM ones through
    R_p: only the parallel dipole couples to TE modes)."""
    poles = _modes(k2, stack)
    perp, par = np.zeros(kh.shape), np.zeros(kh.shape)
    every = poles.all
    edge = max(1.0, k2.real)
    for lam in every:
        if not lam.real > edge:
            continue
        rho_s, rho_p = _residues(lam, k2, stack, every)
        # each pole is of one polarisation's coefficient: the other's "residue" is rounding
        rho_s, rho_p = (rho_s, 0.0) if lam in poles.te else (0.0, rho_p)
        g1 = complex(gamma_cut(np.array([lam]), 1.0 + 0j)[0])
        decay = np.exp(-2.0 * g1 * kh)
        perp += 1.5 * math.pi * (lam ** 3 * rho_p / g1 * decay).real
        par += 0.75 * math.pi * (lam * (rho_s + g1 * g1 * rho_p) / g1 * decay).real
    return perp, par


def stack_mode_rate(k0: float, eps_upper: float, eps_lower: complex, stack: StackK, z: ArrayLike) -> tuple:
    """The power a dipole above or below a stack launches into the stack's
    bound modes (its guided modes and surface plasmons), perpendicular and
    parallel, over the power P0 of the same dipole in the unbounded medium it
    sits in: the generalisation of quenloc._emission._plasmon_rate (the
    half residue of each proper pole beyond the outer wavenumbers, see
    :func:`_mode_parts`). A dipole below (z < -T, a transparent lower
    medium) sees the reversed stack. For a lossless stack over a lossless
    lower medium, total = up + down + modes exactly; with losses the modes
    are a definition (their poles leave the axis), as for the plasmon of one
    interface.

    Examples
    --------
    A 150 nm TiO2 film on glass guides light: 20 nm above it, a
    perpendicular dipole sends nearly 40 % of its power into the guide, and
    what it neither radiates nor guides is nothing (lengths in nm; the total
    from the Green tensor through the stack).

    >>> import numpy as np, quenloc
    >>> from quenloc._stack import check_layers
    >>> k0, layers = 2 * np.pi / 633.0, [(6.25, 150.0)]
    >>> stack = check_layers(layers, 1.0, k0)[1]
    >>> P = stack_radiated_power(k0, 1.0, 2.25, stack, 20.0)
    >>> perp, par = stack_mode_rate(k0, 1.0, 2.25, stack, 20.0)
    >>> G = quenloc.green_tensor(k0, 1.0, 2.25, [0, 0, 20.0], [0, 0, 20.0], part="scattered", layers=layers)
    >>> total = 1 - 6 * np.pi / k0 * G[2, 2].imag
    >>> round(float(perp / total), 2), bool(abs(P.up_perp + P.down_perp + perp - total) < 1e-9 * total)
    (0.38, True)
    """
    k_p, ratio, transparent = _media(k0, eps_upper, eps_lower)
    stack = _check_stack(stack)
    z, kh = _heights(z, k_p, ratio, transparent, stack)
    perp, par = np.zeros(z.shape), np.zeros(z.shape)
    above = z > 0
    for mask in (above, ~above):
        if not mask.any():
            continue
        k2, st = (ratio, stack) if mask is above else _mirrored(ratio, stack)
        perp[mask], par[mask] = _mode_parts(k2, st, kh[mask])
    return perp, par
