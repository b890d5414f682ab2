"""What a dipole at the interface sends out: the far-field pattern, the image
in an objective's back focal plane, the power radiated into either half-space,
and the two closed-form channels of its non-radiative decay near a metal.

Everything here is a closed form or a one-dimensional integral over the
directions of emission; no Sommerfeld integral is evaluated.  Inside, lengths
are in units of 1/k of the medium the dipole sits in (k = 1 there); a dipole
below the interface is the mirror image of one above it with the media
swapped, so the formulas are written for a dipole above only.
"""

from __future__ import annotations

import cmath
import math
import numbers
from typing import NamedTuple

import numpy as np
from numpy.typing import ArrayLike

from . import _request
from ._np_contour import gauss_legendre

__all__ = ["emission_pattern", "back_focal_plane"]

# The dimensionless heights k |z| accepted: below, the near-field laws
# (k h)^-3 leave double precision behind; above, the phase k h of the
# interference, and the work of the integrals over it, grow without use.
_KH_MIN, _KH_MAX = 1e-20, 1e6

# The largest side of a back-focal-plane image (pixels per side).
_PIXELS_MAX = 2049


# ---------------------------------------------------------------------------
# Plane-wave coefficients


def _gamma(lam, k):
    """sqrt(lam^2 - k^2), principal (Re >= 0): i sqrt(k^2 - lam^2) for real lam < k."""
    # + 0j turns a -0.0 imaginary part into +0.0, so that real lam < k gives +i, not -i.
    return np.sqrt((lam - k) * (lam + k) + 0j)


def _abs2(c):
    """|c|^2 without the square root of abs."""
    return c.real * c.real + c.imag * c.imag


def _fresnel(lam, k1, k2):
    """Fresnel coefficients r_s, r_p, t_s, t_p of a plane wave of horizontal
    wavenumber `lam` in the upper medium (k1) hitting the lower one (k2).

    For the E-field amplitude with p-vectors s^ x k^ and the vertical
    wavenumbers g_j = sqrt(lam^2 - k_j^2) (principal, Re >= 0; i sqrt(k_j^2 -
    lam^2) for real lam < k_j)::

        r_s = (g1 - g2) / (g1 + g2),   r_p = (k2^2 g1 - k1^2 g2) / D,
        t_s = 2 g1 / (g1 + g2),        t_p = 2 k1 k2 g1 / D,   D = k2^2 g1 + k1^2 g2.

    Both reflection coefficients are written as multiples of k2^2 - k1^2 =
    (k2 - k1)(k2 + k1), so that nearly equal media keep their digits:
    g1 - g2 = (k2^2 - k1^2) / (g1 + g2) and k2^2 g1 - k1^2 g2 = (k2^2 - k1^2)
    (lam^2 + g1 g2) / (g1 + g2).  Arrays broadcast; lam may be complex.

    Examples
    --------
    >>> r_s, r_p, t_s, t_p = _fresnel(0.0, 1.0, 1.5)          # normal incidence: (n1 - n2) / (n1 + n2)
    >>> [round(float(c.real), 12) for c in (r_s, r_p, t_s, t_p)]
    [-0.2, 0.2, 0.8, 0.8]
    >>> d = 2.0 ** -40                                        # nearly equal media keep their digits:
    >>> r_s = _fresnel(0.3, 1.0, 1.0 + d)[0]                  # r_s -> -(k2^2 - k1^2) / (4 (k1^2 - lam^2))
    >>> bool(abs(r_s / (-(2 * d + d * d) / (4 * 0.91)) - 1) < 1e-11)
    True
    """
    lam = np.asarray(lam)
    k1 = np.asarray(k1, dtype=np.complex128)
    k2 = np.asarray(k2, dtype=np.complex128)
    g1, g2 = _gamma(lam, k1), _gamma(lam, k2)
    s = g1 + g2
    dk2 = (k2 - k1) * (k2 + k1)
    d = k2 * k2 * g1 + k1 * k1 * g2
    r_s = dk2 / (s * s)
    r_p = dk2 * (lam * lam + g1 * g2) / (s * d)
    return r_s, r_p, 2.0 * g1 / s, 2.0 * k1 * k2 * g1 / d


def _upper(u, k2):
    """At the direction cos(theta) = u in [0, 1] above (k1 = 1): r_s, r_p and
    1 + r_s, 1 + r_p, 1 - r_p, each without cancellation."""
    g1 = 1j * u
    uc2 = (1.0 - k2) * (1.0 + k2)  # 1 - k2^2: g2^2 = uc2 - u^2
    g2 = np.sqrt((uc2 - u * u) + 0.0)
    inv_s = 1.0 / (g1 + g2)
    inv_d = 1.0 / (k2 * k2 * g1 + g2)
    r_s = -uc2 * inv_s * inv_s
    r_p = -uc2 * ((1.0 - u * u) + g1 * g2) * inv_s * inv_d
    return r_s, r_p, 2.0 * g1 * inv_s, (2.0 * k2 * k2) * g1 * inv_d, 2.0 * g2 * inv_d


# ---------------------------------------------------------------------------
# Checks


def _media(k0, eps_upper, eps_lower):
    """k1 (upper), k2 / k1 (on the kernel's branch), and whether the lower
    medium is transparent (eps_lower real and > 0)."""
    k_p, ratio = _request.field_media(k0, eps_upper, eps_lower)
    e = complex(eps_lower)
    return k_p, complex(ratio), e.imag == 0.0 and e.real > 0.0


def _heights(z, k_p: float, ratio: complex, transparent: bool) -> np.ndarray:
    """The dipole's heights checked: nonzero, below the interface only into a
    transparent lower medium, and k |z| within the range of the formulas."""
    z = _request.real_array("z", z)
    if (z == 0).any():
        raise ValueError("z must be nonzero: the dipole sits above (z > 0) or below (z < 0) the interface, "
                         "not on it (take a small height)")
    if (z < 0).any() and not transparent:
        raise ValueError("z < 0 puts the dipole into the lower medium, which must then be lossless and "
                         "transparent: an emitter below the interface needs a lossless lower medium (eps_lower "
                         "real and > 0)")
    kz = np.abs(z) * np.where(z > 0, k_p, k_p * ratio.real)
    if kz.size and not (kz.min() >= _KH_MIN and kz.max() <= _KH_MAX):
        bad = float(z.flat[np.argmax((kz < _KH_MIN) | (kz > _KH_MAX))])
        raise ValueError(f"z must be within {_KH_MIN:g} .. {_KH_MAX:g} times 1/k of the interface (k the "
                         f"wavenumber of the dipole's medium), got z = {bad:g}")
    return z


def _moment(p) -> np.ndarray:
    p = _request.check_moment(p, False)
    if (np.abs(p).max(axis=-1, initial=0.0) == 0).any():
        raise ValueError("p must be nonzero (the pattern is normalised to the dipole's own power)")
    return p


# ---------------------------------------------------------------------------
# Far-field pattern


def _horizontal(p, cos_p, sin_p):
    """|p . s^|^2 and p . (cos phi, sin phi, 0) of unit moments p (3,) or (n, 3)."""
    px, py = p[..., 0], p[..., 1]
    re = py.real * cos_p - px.real * sin_p
    im = py.imag * cos_p - px.imag * sin_p
    return re * re + im * im, px * cos_p + py * sin_p


def _pattern_above(p, kh, u, sin_t, cos_p, sin_p, k2):
    """|T p|^2 into directions above (u = cos theta >= 0), dipole at kh (k1 = 1)."""
    ps2, ph = _horizontal(p, cos_p, sin_p)
    pz = p[..., 2]
    if k2 == 1.0:
        return ps2 + _abs2(u * ph - sin_t * pz)
    r_s, r_p, one_rs, one_rp, one_mrp = _upper(u, k2)
    a = kh * u
    # exp(-2 i a) - 1 = -2 sin^2 a - i sin 2a: no cancellation at small a.
    sn = np.sin(a)
    m = -2.0 * sn * (sn + 1j * np.cos(a))
    rm = r_p * m
    return ps2 * _abs2(one_rs + r_s * m) + _abs2((u * ph) * (one_mrp - rm) - (sin_t * pz) * (one_rp + rm))


def _pattern_below(p, kh, u, sin_t, cos_p, sin_p, k2: float):
    """(n2 / n1) |T p|^2 into directions below (u = cos theta < 0) of a
    transparent lower medium (k2 real > 0), dipole at kh (k1 = 1)."""
    ps2, ph = _horizontal(p, cos_p, sin_p)
    pz = p[..., 2]
    lam = k2 * sin_t
    g2 = (-1j * k2) * u  # i k2 cos(theta2), theta2 measured from -z
    g1 = _gamma(lam, 1.0)  # imaginary below the critical angle, real above it
    inv_d = 1.0 / (k2 * k2 * g1 + g2)
    # n2 / n1 = k2 times |e^{-g1 h}|^2, which decays beyond the critical angle
    weight = k2 * np.exp(-2.0 * kh * g1.real)
    return weight * (4.0 * ps2 * _abs2(g2 / (g1 + g2)) + (4.0 * k2 * k2) * _abs2(g2 * inv_d) * _abs2(1j * g1 * ph - lam * pz))


def _pattern(p, kh, theta, phi, k2: complex, transparent: bool):
    """The normalised pattern of unit moments p, (3,) or (n, 3), at heights
    kh > 0 above the interface (k1 = 1): kh a number or (n,), theta, phi (n,)."""
    out = np.zeros(theta.shape)
    u, sin_t, cos_p, sin_p = np.cos(theta), np.sin(theta), np.cos(phi), np.sin(phi)
    grazing = theta == 0.5 * math.pi
    if k2 == 1.0:  # no interface: one formula for all directions
        u[grazing] = 0.0
        up, down = None, False
    else:
        up, down = (u > 0) & ~grazing, (u < 0) & ~grazing
        if not (transparent and down.any()):
            down = False  # no far field in an absorbing (or metallic) medium
    for mask, part in ((up, _pattern_above), (down, _pattern_below)):
        if mask is False:
            continue
        if mask is None or mask.all():
            out = part(p, kh, u, sin_t, cos_p, sin_p, k2 if part is _pattern_above else k2.real)
            continue
        if not mask.any():
            continue
        pm = p if p.ndim == 1 else p[mask]
        km = kh if np.ndim(kh) == 0 else kh[mask]
        out[mask] = part(pm, km, u[mask], sin_t[mask], cos_p[mask], sin_p[mask],
                         k2 if part is _pattern_above else k2.real)
    return (3.0 / (8.0 * math.pi)) * out


def directions(moment, z, theta, phi):
    """The unit moments and the checked directions of a pattern, and the shape
    they broadcast to with the heights `z`."""
    theta = _request.real_array("theta", theta)
    phi = _request.real_array("phi", phi)
    if ((theta < 0) | (theta > math.pi)).any():
        raise ValueError(f"theta must be within [0, pi] (the polar angle from +z), got "
                         f"{float(theta[(theta < 0) | (theta > math.pi)].flat[0]):g}")
    try:
        shape = np.broadcast_shapes(moment.shape[:-1], z.shape, theta.shape, phi.shape)
    except ValueError:
        raise ValueError(f"p, z, theta and phi do not broadcast together: shapes {moment.shape} (with the vector "
                         f"axis last), {z.shape}, {theta.shape}, {phi.shape}") from None
    return moment / np.sqrt((np.abs(moment) ** 2).sum(axis=-1, keepdims=True)), theta, phi, shape


def emission_pattern(k0: float, eps_upper: float, eps_lower: complex, p: ArrayLike, z: ArrayLike,
                     theta: ArrayLike, phi: ArrayLike) -> np.ndarray:
    """The far-field pattern of a dipole at one interface (quenloc.emission_pattern
    at one wavelength, without layers, the permittivities numbers)."""
    k_p, ratio, transparent = _media(k0, eps_upper, eps_lower)
    moment = _moment(p)
    z = _heights(z, k_p, ratio, transparent)
    unit, theta, phi, shape = directions(moment, z, theta, phi)
    # Flat arrays over the broadcast shape; one moment stays one vector.
    single = unit.size == 3
    unit = unit.reshape(3) if single else np.broadcast_to(unit, shape + (3,)).reshape(-1, 3)
    z = z.reshape(()) if z.size == 1 else np.broadcast_to(z, shape).ravel()
    theta, phi = (np.broadcast_to(v, shape).ravel() for v in (theta, phi))
    k_below = k_p * ratio.real
    if z.ndim == 0:
        if z > 0:
            return _pattern(unit, k_p * float(z), theta, phi, ratio, transparent).reshape(shape)
        # Below: the mirror image of a dipole above, in the lower medium's units.
        return _pattern(unit * np.array([1.0, 1.0, -1.0]), -k_below * float(z), math.pi - theta, phi,
                        1.0 / ratio.real + 0j, True).reshape(shape)
    out = np.zeros(theta.shape)
    above = z > 0
    for mask, sign in ((above, 1.0), (~above, -1.0)):
        if not mask.any():
            continue
        pm = unit if single else unit[mask]
        if sign > 0:
            out[mask] = _pattern(pm, k_p * z[mask], theta[mask], phi[mask], ratio, transparent)
        else:
            out[mask] = _pattern(pm * np.array([1.0, 1.0, -1.0]), -k_below * z[mask], math.pi - theta[mask],
                                 phi[mask], 1.0 / ratio.real + 0j, True)
    return out.reshape(shape)


# ---------------------------------------------------------------------------
# Back focal plane


def back_focal_plane(k0: float, eps_upper: float, eps_lower: complex, p: ArrayLike, z: float, na: float, *,
                     medium: str = "lower", n_pixels: int = 201):
    """The back-focal-plane image at one interface (quenloc.back_focal_plane at
    one wavelength, without layers, the permittivities numbers)."""
    k_p, ratio, transparent = _media(k0, eps_upper, eps_lower)
    return pupil_image(lambda m, h, theta, phi: emission_pattern(k0, eps_upper, eps_lower, m, h, theta, phi),
                       lambda z_a: _heights(z_a, k_p, ratio, transparent), eps_upper, eps_lower, ratio, transparent,
                       p, z, na, medium, n_pixels)


def pupil_image(pattern, check_height, eps_upper, eps_lower, ratio: complex, transparent: bool, p, z, na, medium,
                n_pixels):
    """The back focal plane of :func:`quenloc.back_focal_plane` for any
    pattern(moment, z, theta, phi): the checks of the pupil's arguments (the
    height by check_height), the pixels, and the pattern over the pupil over
    n^2 cos theta."""
    if not isinstance(medium, str) or medium not in ("lower", "upper"):
        raise ValueError(f"medium must be 'lower' or 'upper', got {medium!r}")
    if isinstance(n_pixels, (bool, np.bool_)) or not isinstance(n_pixels, numbers.Integral):
        raise TypeError(f"n_pixels must be an integer, got {n_pixels!r}")
    if not 2 <= int(n_pixels) <= _PIXELS_MAX:
        raise ValueError(f"n_pixels must be within 2 .. {_PIXELS_MAX}, got {n_pixels}")
    moment = _moment(p)
    if moment.shape != (3,):
        raise ValueError(f"p must be one vector (px, py, pz), got shape {moment.shape}")
    z_a = _request.real_array("z", z)
    if z_a.ndim != 0:
        raise ValueError(f"z must be a number, got shape {z_a.shape}")
    check_height(z_a)
    if medium == "lower" and not transparent:
        raise ValueError(f"medium='lower' needs a transparent lower medium (eps_lower real and > 0) to look "
                         f"from, got eps_lower = {eps_lower!r}")
    n = math.sqrt(complex(eps_upper).real) * (ratio.real if medium == "lower" else 1.0)
    if isinstance(na, (bool, np.bool_)) or not isinstance(na, numbers.Real):
        raise TypeError(f"na must be a real number, got {na!r}")
    if not (math.isfinite(float(na)) and 0.0 < float(na) < n):
        raise ValueError(f"na must be within (0, n) with n = {n:.6g}, the refractive index of the {medium} "
                         f"medium, got {na!r}")
    na = float(na)
    axis = np.linspace(-na, na, int(n_pixels))
    s_x, s_y = np.meshgrid(axis, axis)
    s = np.hypot(s_x, s_y)
    inside = s <= na
    sin_t = np.minimum(s[inside] / n, 1.0)
    cos_t = np.sqrt((1.0 - sin_t) * (1.0 + sin_t))
    theta = np.arctan2(sin_t, cos_t)
    if medium == "lower":
        theta = math.pi - theta
    phi = np.arctan2(s_y[inside], s_x[inside])
    image = np.full(s.shape, np.nan)
    image[inside] = pattern(moment, float(z_a), theta, phi) / (n * n * cos_t)
    return s_x, s_y, image


# ---------------------------------------------------------------------------
# Quadrature over the directions: graded Gauss-Legendre panels

# Panels shrink by this ratio towards a nearby singularity of the integrand.
_GRADE = 3.0
# Phase (or decay exponent) one panel takes at most before it is split.
_NU_MAX = 24.0


def _base_nodes(rtol: float) -> int:
    """Nodes per panel for a smooth panel: every graded panel sees its
    nearest singularity at least two half-lengths away (Bernstein ellipse
    parameter >= 3.7, error ~ 3.7^-2n)."""
    return max(8, math.ceil(0.4 * math.log(1.0 / rtol)) + 4)


def _graded(a: float, b: float, singular) -> set:
    """Panel ends on [a, b] graded towards the complex points `singular`:
    around the point of [a, b] nearest to each, at its distance from [a, b]
    times 1, 3, 9, ... (_GRADE), so that every panel sees every point at
    least two of its half-lengths away."""
    ends = {a, b}
    span = b - a
    for zs in singular:
        zs = complex(zs)
        x0 = min(max(zs.real, a), b)
        dist = abs(zs - x0)
        if dist >= span:
            continue
        ends.add(x0)
        step = max(dist, 1e-13 * span)
        while step < span:
            for x in (x0 - step, x0 + step):
                if a < x < b:
                    ends.add(x)
            step *= _GRADE
    return ends


def _gauss(lo: float, hi: float, nu: float, n0: int, scale: int):
    """Gauss-Legendre nodes and weights on [lo, hi] for an integrand whose
    phase (or decay exponent) changes by 2 nu over it: split into pieces of
    nu <= _NU_MAX, each with n0 nodes and what its nu needs beyond them."""
    pieces = max(1, math.ceil(nu / _NU_MAX))
    nu /= pieces
    t, w = gauss_legendre(scale * (n0 + math.ceil(0.5 * nu + 2.0 * nu ** (1.0 / 3.0))))
    edges = np.linspace(lo, hi, pieces + 1)
    mid = 0.5 * (edges[1:] + edges[:-1])[:, None]
    half = 0.5 * (edges[1:] - edges[:-1])[:, None]
    return (mid + half * t).ravel(), (half * w).ravel()


def _nodes(a: float, b: float, singular, rate: float, rtol: float, scale: int = 1, roots=(), unfolded=()):
    """Nodes and weights on [a, b] for an integrand analytic near [a, b] but
    for the complex points `singular` (square roots and poles), times a
    factor that oscillates or decays at `rate` (as exp(-2 i rate x) or
    exp(-2 rate x)); `scale` multiplies every node count (a convergence check).

    At the real points `roots` the integrand has an exact square-root branch
    point: on the panels next to one, x = root -+ L s^2 takes it out, and in
    the s-plane both sheets meet, so the panel is graded there towards the
    images of `singular` and of `unfolded`, the poles on the other sheet.
    (A branch point next to the axis is graded towards like a pole: the
    substitution would bring it closer only as the square root of its
    distance, and cost more nodes where the phase turns fast.)
    """
    roots = sorted(set(roots))
    ends = sorted(_graded(a, b, [z for z in singular if z not in roots]) | set(roots))
    # a panel between two roots is halved, one root to each half
    ends = sorted(set(ends) | {0.5 * (lo + hi) for lo, hi in zip(ends[:-1], ends[1:]) if lo in roots and hi in roots})
    # the other panels keep a root two half-lengths away: graded outwards from
    # the panels next to it
    more = set()
    for x0 in roots:
        i = ends.index(x0)
        for side, step in ((-1, x0 - ends[i - 1] if i > 0 else 0.0), (1, ends[i + 1] - x0 if i + 1 < len(ends) else 0.0)):
            step *= _GRADE
            while 0.0 < step < b - a:
                if a < x0 + side * step < b:
                    more.add(x0 + side * step)
                step *= _GRADE
    ends = sorted(set(ends) | more)
    n0 = _base_nodes(rtol)
    xs, ws = [], []
    for lo, hi in zip(ends[:-1], ends[1:]):
        if hi <= lo:
            continue
        length = hi - lo
        at = hi if hi in roots else (lo if lo in roots else None)
        if at is None:
            x, w = _gauss(lo, hi, rate * length, n0, scale)
            xs.append(x)
            ws.append(w)
            continue
        sign = -1.0 if at == hi else 1.0
        # s >= 0 is the integrand's own sheet, s <= 0 the other one
        images = [cmath.sqrt((complex(z) - at) / (sign * length)) for z in singular if complex(z) != at]
        images += [-cmath.sqrt((complex(z) - at) / (sign * length)) for z in unfolded]
        s_ends = sorted(_graded(0.0, 1.0, images))
        for s_lo, s_hi in zip(s_ends[:-1], s_ends[1:]):
            # the phase 2 rate x = 2 rate (root -+ L s^2) changes by at most 4 rate L s_hi per unit of s
            s, sw = _gauss(s_lo, s_hi, 2.0 * rate * length * s_hi * (s_hi - s_lo), n0, scale)
            xs.append(at + sign * length * s * s)
            ws.append(2.0 * length * s * sw)
    return np.concatenate(xs), np.concatenate(ws)


def _bins(rate: np.ndarray) -> np.ndarray:
    """Groups of heights that share nodes: rate in (2^(m-1), 2^m] -> m, rate <= 1 -> 0."""
    return np.maximum(0, np.ceil(np.log2(np.maximum(rate, 1.0)))).astype(int)


# Entries of a (heights x nodes) block evaluated at once.
_BLOCK = 1 << 16


def _up_parts(k2: complex, kh: np.ndarray, rtol: float, scale: int = 1):
    """Power radiated into the dipole's own half-space, perpendicular and
    parallel, over P0, for heights kh > 0 (k1 = 1)::

        perp = (3/4) int_0^1 (1 - u^2) |1 + r_p e^{-2 i kh u}|^2 du
        par  = (3/8) int_0^1 |1 + r_s e^{-2 i kh u}|^2 + u^2 |1 - r_p e^{-2 i kh u}|^2 du
    """
    perp, par = np.empty(kh.shape), np.empty(kh.shape)
    if k2 == 1.0:
        perp.fill(0.5)
        par.fill(0.5)
        return perp, par
    uc2 = (1.0 - k2) * (1.0 + k2)
    # g2 = sqrt(uc^2 - u^2) branches at u = +-uc, on the axis for a lossless
    # k2 < 1 (the critical angle); r_p has poles at u = +-u_sp,
    # u_sp^2 = 1 / (1 + k2^2), where D = i k2^2 u + g2 vanishes: on the
    # integrand's sheet for a surface wave, on the other one otherwise
    # (Brewster's zero of r_p), where only the unfolded root panels see it.
    uc = cmath.sqrt(uc2)
    uc = complex(abs(uc.real), abs(uc.imag))
    singular, unfolded = [uc, -uc], []
    roots = [uc.real] if uc.imag == 0.0 and 0.0 < uc.real < 1.0 else []
    if k2 * k2 != -1.0:
        u_sp = cmath.sqrt(1.0 / (1.0 + k2 * k2))
        for u in (u_sp, -u_sp):
            g2 = cmath.sqrt(uc2 - u * u)
            proper = abs(k2 * k2 * 1j * u + g2) < 1e-6 * (abs(k2 * k2 * u) + abs(g2))
            (singular if proper else unfolded).append(u)
    groups = _bins(kh)
    for m in np.unique(groups):
        sel = np.flatnonzero(groups == m)
        u, w = _nodes(0.0, 1.0, singular, 2.0 ** m, rtol, scale, roots, unfolded)
        r_s, r_p, one_rs, one_rp, one_mrp = _upper(u, k2)
        # |1 + r e^{-2ia}|^2 = |1 + r|^2 - 4 Re(r) sin^2 a + 4 Im(r) sin a cos a: the
        # height enters through two real matrices, and |1 + r| keeps its digits.
        w_perp, w_s, w_p = 0.75 * w * (1.0 - u * u), 0.375 * w, 0.375 * w * u * u
        const = np.array([w_perp @ _abs2(one_rp), w_s @ _abs2(one_rs) + w_p @ _abs2(one_mrp)])
        sin2 = -4.0 * np.stack([w_perp * r_p.real, w_s * r_s.real - w_p * r_p.real], axis=1)
        sincos = 4.0 * np.stack([w_perp * r_p.imag, w_s * r_s.imag - w_p * r_p.imag], axis=1)
        rows = max(1, _BLOCK // u.size)
        for start in range(0, sel.size, rows):
            part = sel[start:start + rows]
            a = kh[part, None] * u
            sn = np.sin(a)
            out = const + (sn * sn) @ sin2 + (sn * np.cos(a)) @ sincos
            perp[part], par[part] = out[:, 0], out[:, 1]
    return perp, par


def _down_parts(k2: float, kh: np.ndarray, rtol: float, scale: int = 1):
    """Power transmitted into a transparent other half-space (k2 real > 0),
    perpendicular and parallel, over P0, for heights kh > 0 (k1 = 1).

    The transmitted far field integrated over that half-space's directions
    (lam = k2 sin theta2 in [0, k2], the azimuth done in closed form)::

        perp = 3 k2^2 int_0^k2 lam^3 |g2| e^{-2 Re(g1) kh} / |D|^2 dlam
        par  = (3/2) int_0^k2 lam |g2| e^{-2 Re(g1) kh} (1 / |g1 + g2|^2 + k2^2 |g1|^2 / |D|^2) dlam

    with D = k2^2 g1 + g2. Below lam = min(1, k2) both g are imaginary and
    nothing depends on the height; above 1 (k2 > 1) the dipole's evanescent
    waves become light, weighted by exp(-2 g1 kh).
    """
    perp, par = np.empty(kh.shape), np.empty(kh.shape)
    if k2 == 1.0:
        perp.fill(0.5)
        par.fill(0.5)
        return perp, par
    e = k2 * k2
    if k2 > 1.0:
        # lam < 1, u = |g1| = cos(theta1): |g2| = a = sqrt(e - 1 + u^2), |D| = a + e u.
        d2 = (k2 - 1.0) * (k2 + 1.0)
        u, w = _nodes(0.0, 1.0, [1j * math.sqrt(d2), -1.0 / math.sqrt(1.0 + e)], 0.0, rtol, scale)
        a = np.sqrt(d2 + u * u)
        perp_a = 3.0 * e * (w @ ((1.0 - u * u) * u * a / (a + e * u) ** 2))
        par_a = 1.5 * (w @ (u * a * (1.0 / (u + a) ** 2 + e * u * u / (a + e * u) ** 2)))
        # 1 < lam < k2: lam^2 = 1 + d2 sin^2 s, g1 = d sin s, |g2| = d cos s.
        d = math.sqrt(d2)
        pole = math.atanh(1.0 / e)  # cos^2 s + e^2 sin^2 s = 0 at s = +-i atanh(1/e)
        # exp(-far) times the integrand (at most ~ sqrt(e) over the part) is beyond rtol
        far = math.log(1.0 / rtol) + 0.5 * math.log(e) + 5.0
        rate = d * kh
        groups = _bins(rate)
        for m in np.unique(groups):
            sel = np.flatnonzero(groups == m)
            lo_rate = 2.0 ** (m - 1) if m > 0 else 0.0
            top = math.pi / 2 if 2.0 * lo_rate <= far else math.asin(far / (2.0 * lo_rate))
            s, ws = _nodes(0.0, top, [1j * pole, math.pi + 1j * pole], 2.0 ** m, rtol, scale)
            sn, cs = np.sin(s), np.cos(s)
            q = cs * cs + e * e * sn * sn
            f_perp = 3.0 * e * d * ws * (1.0 + d2 * sn * sn) * sn * cs * cs / q
            f_par = 1.5 * d * ws * sn * cs * cs * (1.0 + e * d2 * sn * sn / q)
            rows = max(1, _BLOCK // s.size)
            for start in range(0, sel.size, rows):
                part = sel[start:start + rows]
                decay = np.exp(-2.0 * rate[part, None] * sn)
                perp[part] = perp_a + decay @ f_perp
                par[part] = par_a + decay @ f_par
    else:
        # lam < k2, w = |g2| / k2 = cos(theta2): |g1| = k2 b, b = sqrt(1/e - 1 + w^2).
        d2 = (1.0 / k2 - 1.0) * (1.0 / k2 + 1.0)
        v, w = _nodes(0.0, 1.0, [1j * math.sqrt(d2), -math.sqrt(e / (1.0 + e))], 0.0, rtol, scale)
        b = np.sqrt(d2 + v * v)
        perp.fill(3.0 * e * e * k2 * (w @ ((1.0 - v * v) * v * v / (v + e * b) ** 2)))
        par.fill(1.5 * k2 * (w @ (v * v / (b + v) ** 2 + e * e * v * v * b * b / (v + e * b) ** 2)))
    return perp, par


# ---------------------------------------------------------------------------
# Radiated power, the plasmon channel, the quasi-static limit


class RadiatedPower(NamedTuple):
    """Power radiated into the upper and the lower half-space by a
    perpendicular and a parallel dipole, each over the power P0 of the same
    dipole in the unbounded medium it sits in."""

    up_perp: np.ndarray
    up_par: np.ndarray
    down_perp: np.ndarray
    down_par: np.ndarray


def _sides(k0, eps_upper, eps_lower, z):
    """Checked media and heights: k1, k2 / k1, transparency, z, and the
    masks of the dipoles above and below."""
    k_p, ratio, transparent = _media(k0, eps_upper, eps_lower)
    z = _heights(z, k_p, ratio, transparent)
    return k_p, ratio, transparent, z, z > 0, z < 0


def _radiated_power(k0, eps_upper, eps_lower, z, *, rtol=1e-10, _scale=1) -> RadiatedPower:
    """The power a dipole at heights `z` radiates into each half-space.

    For arrays of heights `z` (> 0 above the interface, < 0 below it in a
    transparent lower medium), the parts radiated up and down by a
    perpendicular and a parallel dipole, normalised to the power P0 of the
    same dipole in the unbounded medium it sits in; the power into an
    absorbing or metallic lower medium is 0 (it is absorbed, not
    radiated). Each part is within `rtol` (1e-12 .. 1e-2) of itself;
    `_scale` multiplies every node count (the tests' convergence check).

    Examples
    --------
    >>> P = _radiated_power(1.0, 1.0, 1.0, [0.5, -2.0])           # no interface: half each way
    >>> [float(x) for x in P.up_perp], [float(x) for x in P.down_par]
    ([0.5, 0.5], [0.5, 0.5])
    >>> P = _radiated_power(1.0, 1.0, -1e8 - 1e5j, 1e-3)          # a near-perfect mirror
    >>> round(float(P.up_perp), 3), round(float(P.up_par), 3), float(P.down_perp)
    (2.0, 0.0, 0.0)
    """
    k_p, ratio, transparent, z, above, below = _sides(k0, eps_upper, eps_lower, z)
    rtol = _request.check_rtol(rtol)
    parts = [np.zeros(z.shape) for _ in range(4)]
    for mask in (above, below):
        if not mask.any():
            continue
        # below: the mirror image above, with the media swapped (the lower one transparent then)
        k, k2, other = (k_p, ratio, transparent) if mask is above else (k_p * ratio.real, 1.0 / ratio.real + 0j, True)
        kh = k * np.abs(z[mask])
        own = _up_parts(k2, kh, rtol, _scale)
        across = _down_parts(k2.real, kh, rtol, _scale) if other else (0.0, 0.0)
        up, down = (own, across) if mask is above else (across, own)
        for dest, value in zip(parts, (*up, *down)):
            dest[mask] = value
    return RadiatedPower(*parts)


def _plasmon_rate(k0, eps_upper, eps_lower, z):
    """The surface-plasmon channel of the decay rate, perpendicular and
    parallel, over the rate in the unbounded medium.

    The reflected field's integrals at the dipole (k1 = 1, height h)::

        G_zz = (1/4 pi) int_0^inf lam^3 r_p e^{-2 g1 h} / g1 dlam
        G_xx = (1/8 pi) int_0^inf lam e^{-2 g1 h} (r_s + r_p g1^2) / g1 dlam

    have a pole of r_p = N / D at the plasmon's wavenumber k_sp^2 = e / (1 + e),
    e = eps_lower / eps_upper, just below the real axis. The real axis passes
    it at the distance of the metal's loss and picks up half its residue,
    -i pi Res (as a pole on the axis gives principal value - i pi Res): that
    half is the power the plasmon carries away, -6 pi Im[-i pi Res]. (The
    whole residue, -2 pi i Res, is what separates the real axis from a path
    pushed below the pole, on which the other half returns with the opposite
    sign.) With D = e g1 + g2 = 0 and N = 2 e g1 there,
    D' = lam (e^2 - 1) / (e g1) and g1^2 = -1 / (1 + e)::

        perp = 3 pi Re[e^3 g1 e^{-2 g1 h} / ((e^2 - 1)(1 + e))]
        par  = 3 pi Re[e^2 g1^3 e^{-2 g1 h} / (2 (e^2 - 1))]

    Nonzero only where the lower medium is a metal that guides the
    plasmon, Re eps_lower < -eps_upper (a dipole below, in a transparent
    medium, has none). Where the metal's loss is small and the dipole not
    too close, this is the dipole's non-radiative decay: the rest is the
    absorption of its other evanescent waves, which grows as (k h)^-3
    (:func:`_quasi_static`) and in proportion to the loss.

    Examples
    --------
    >>> perp, par = _plasmon_rate(1.0, 1.0, -10.0 - 0.1j, [0.5, 2.0])
    >>> bool((perp > 0).all() and (par > 0).all() and perp[0] > perp[1])
    True
    >>> _plasmon_rate(1.0, 1.0, 2.25, 0.5)
    (array(0.), array(0.))
    """
    k_p, ratio, transparent, z, above, below = _sides(k0, eps_upper, eps_lower, z)
    perp, par = np.zeros(z.shape), np.zeros(z.shape)
    e = complex(eps_lower) / complex(eps_upper).real
    if e.real < -1.0 and above.any():
        g1 = cmath.sqrt(-1.0 / (1.0 + e))
        # the pole is proper (both g on their principal sheets) when g2 = -e g1 has Re >= 0
        if (-e * g1).real >= 0.0:
            decay = np.exp(-2.0 * g1 * (k_p * z[above]))
            e2m1 = (e - 1.0) * (e + 1.0)
            perp[above] = 3.0 * math.pi * (e ** 3 * g1 / (e2m1 * (1.0 + e)) * decay).real
            par[above] = 3.0 * math.pi * (e * e * g1 ** 3 / (2.0 * e2m1) * decay).real
    return perp, par


def _quasi_static(k0, eps_upper, eps_lower, z):
    """The quasi-static limit of the non-radiative decay rate, perpendicular
    and parallel, over the rate in the unbounded medium::

        perp = -(3 / (8 (k h)^3)) Im[(eps_other - eps_own) / (eps_other + eps_own)],  par = perp / 2

    k the wavenumber of the dipole's medium, h its distance from the
    interface, eps_own its medium's permittivity (the media swapped for a
    dipole below): the image dipole's field, as the reflected field's
    integrals give it for k h -> 0 where r_p -> (eps_other - eps_own) /
    (eps_other + eps_own). Zero between lossless media.

    Examples
    --------
    >>> perp, par = _quasi_static(1.0, 1.0, -10.0 - 1j, 0.01)
    >>> bool(perp > 0), bool(abs(par - perp / 2) < 1e-12 * perp)
    (True, True)
    """
    k_p, ratio, transparent, z, above, below = _sides(k0, eps_upper, eps_lower, z)
    e_u, e_l = complex(eps_upper), complex(eps_lower)
    beta = ((e_l - e_u) / (e_l + e_u)).imag if e_l != -e_u else -math.inf
    kh = np.where(above, k_p, k_p * ratio.real) * np.abs(z)
    perp = np.where(above, -3.0 / (8.0 * kh ** 3) * beta, 0.0)
    return perp, 0.5 * perp
