"""Planar stacks of layers between the two media: the record of a stack, its
reflection and transmission coefficients at complex lam (the NumPy twin of
the native _stack_kernel_inline.hpp), and the poles that the path must pass.

A stack is the upper medium z > 0, layers j = 1 .. N listed from the top down
(wavenumber k_j, thickness d_j) occupying -T <= z <= 0, and the lower medium
below z = -T.  In every medium the tangential field U (E_y for TE, H_y for
TM) is a sum of e^{+-g z}, g^2 = lam^2 - k^2, and U and U' / m (m = 1 for TE,
eps for TM) are continuous: the admittance is Y = g (TE) or g / k^2 (TM), the
Fresnel coefficient of interface j (medium j above, j + 1 below; 0 the upper
medium, N + 1 the lower) r_j = (Y_j - Y_{j+1}) / (Y_j + Y_{j+1}).  The
reflection seen from above follows by the recursion from the bottom up

    Gamma_N = r_N,   Gamma_j = (r_j + X_j) / (1 + r_j X_j),   X_j = Gamma_{j+1} e^{-2 g_{j+1} d_{j+1}},

and across interface j the downgoing amplitude takes the factor
(1 + Gamma_j) / (1 + X_j) (U continuous), so that the transmission, the
tangential field leaving the lower face over the one incident on the upper
face, is tau = prod_j (1 + Gamma_j) / (1 + X_j) prod_j e^{-g_j d_j}.  Seen
from below, the same with the order reversed.  Only decaying exponentials
appear (Re g_j >= 0; the coefficients are even in each g_j, so layers add no
branch cuts and the root need only be one of the two), every step multiplies or
divides, and an exponentially small reflection from deep down keeps its
digits relative to itself.  No layers give the Fresnel coefficients of the
interface.

The amplitudes of the kernels' plane-wave dyads (quenloc._side_kernels)
follow: reflected above A = R_s / g_p, B = R_p / (k_p^2 g_p), below
A = R'_s / g_m, B = R'_p / (k_m^2 g_m), across either way A = tau_s / g_p,
B = tau_p / (k_m^2 g_p) (= 2 / (g_p + g_m) and 2 / (k_p^2 g_m + k_m^2 g_p)
without layers).
"""

from __future__ import annotations

import cmath
import functools
import math
import numbers
from typing import NamedTuple

import numpy as np

from ._kernels import gamma_cut

#: Most layers a stack may have (the native kernels hold them in a fixed record).
MAX_LAYERS = 16


class Layer(NamedTuple):
    """One layer of a stack: its permittivity and thickness (in the caller's unit of length)."""

    eps: complex
    thickness: float


class StackK(NamedTuple):
    """A stack as the kernels take it, in units of the upper medium's k_p:
    the layers' k_j^2 / k_p^2 (= eps_j / eps_upper) and k_p d_j, top down."""

    k2: tuple = ()
    d: tuple = ()

    @property
    def n(self) -> int:
        return len(self.k2)

    @property
    def thickness(self) -> float:
        return float(sum(self.d))

    def as_array(self) -> np.ndarray:
        """(N, 3) rows (Re k_j^2, Im k_j^2, d_j): what the native kernels take."""
        return np.array([[k.real, k.imag, d] for k, d in zip(self.k2, self.d)], dtype=np.float64).reshape(-1, 3)


def layer_pairs(layers) -> list:
    """The (eps, thickness) pairs of a caller's `layers` as given (None: none)."""
    if layers is None:
        return []
    if isinstance(layers, (str, bytes)) or not hasattr(layers, "__iter__"):
        raise TypeError("layers must be a sequence of (eps, thickness) pairs, top down")
    out = []
    for i, item in enumerate(layers):
        try:
            eps, d = item
        except (TypeError, ValueError):
            raise TypeError(f"layers[{i}] must be a pair (eps, thickness), got {item!r}") from None
        out.append((eps, d))
    return out


def check_layers(layers, eps_upper: float, k_p: float) -> tuple:
    """Checked layers (Layer records) of a caller's list of (eps, thickness)
    pairs, and their StackK in units of k_p (k_p = k0 sqrt(eps_upper))."""
    out = []
    for i, (eps, d) in enumerate(layer_pairs(layers)):
        if isinstance(eps, (bool, np.bool_)) or not isinstance(eps, numbers.Number):
            raise TypeError(f"layers[{i}]: eps must be a complex number, got {type(eps).__name__}")
        if isinstance(d, (bool, np.bool_)) or not isinstance(d, numbers.Real):
            raise TypeError(f"layers[{i}]: the thickness must be a real number, got {type(d).__name__}")
        eps, d = complex(eps), float(d)
        if not (math.isfinite(eps.real) and math.isfinite(eps.imag)) or eps == 0:
            raise ValueError(f"layers[{i}]: eps must be finite and nonzero, got {eps!r}")
        if eps.imag > 0:
            raise ValueError(f"layers[{i}]: eps = {eps} is a gain medium: losses have Im eps < 0 "
                             "(time factor exp(+i omega t))")
        if not (math.isfinite(d) and d >= 0.0):
            raise ValueError(f"layers[{i}]: the thickness must be finite and >= 0, got {d!r}")
        out.append(Layer(eps, d))
    if len(out) > MAX_LAYERS:
        raise ValueError(f"a stack may have at most {MAX_LAYERS} layers, got {len(out)}")
    # A layer of zero thickness changes nothing: the kernels never see it.
    kept = [l for l in out if l.thickness > 0.0]
    stack = StackK(tuple(l.eps / eps_upper for l in kept), tuple(l.thickness * k_p for l in kept))
    return tuple(out), stack


def _near(a: complex, b: complex) -> bool:
    return abs(a - b) <= 2.0**-50 * abs(b)


def _roots(lam, stack: StackK, g_p, g_m, km2: complex) -> list:
    """Each layer's g_j at lam.  The coefficients are even in each g_j, so
    the principal root serves (Re >= 0: the exponentials decay); on the
    path, right of every layer's branch point or above the real axis, it is
    the root of gamma_cut.  A layer of an outer medium (k^2 within a few
    ulp) takes that medium's root, bit for bit, so that their interface
    reflects exactly nothing."""
    out = []
    for k2, k in zip(stack.k2, layer_wavenumbers(stack)):
        if _near(k2, 1.0):
            out.append(g_p)
        elif _near(k2, km2):
            out.append(g_m)
        else:
            out.append(np.sqrt((lam - k) * (lam + k)))
    return out


def layer_wavenumbers(stack: StackK) -> tuple:
    """k_j = sqrt(k_j^2), Re >= 0 >= Im (passive layers)."""
    return tuple(cmath.sqrt(k2) for k2 in stack.k2)


def _admittances(g_p, g_m, g_layers, kp2: complex, km2: complex, stack: StackK, pol: str) -> list:
    """Y from the top medium down: g (TE) or g / k^2 (TM)."""
    if pol == "te":
        return [g_p, *g_layers, g_m]
    return [g_p / kp2, *(g / k2 for g, k2 in zip(g_layers, stack.k2)), g_m / km2]


def _fresnel(y_a, y_b):
    """(Y_a - Y_b) / (Y_a + Y_b); 0 where both vanish (equal media at their branch point)."""
    total = y_a + y_b
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.where(total == 0, 0.0, (y_a - y_b) / np.where(total == 0, 1.0, total))


def _recursion(ys: list, xs: list, transmit: bool = False):
    """Reflection seen from the side of ys[0]: Gamma_N = r_N and
    Gamma_j = (r_j + X_j) / (1 + r_j X_j), X_j = Gamma_{j+1} x_{j+1}, with the
    Fresnel coefficients r_j; with `transmit`, also the product of
    (1 + Gamma_j) / (1 + X_j) that takes the amplitude incident on the first
    face to the one leaving the last.  Returns (Gamma_0, r_0, X_0, product)
    with X_0 the reflection below the first layer brought up to its top
    (0 without layers)."""
    n = len(ys) - 1
    r = [_fresnel(ys[j], ys[j + 1]) for j in range(n)]
    gam = r[n - 1]
    t = 1.0 + gam if transmit else None
    x_top = 0.0
    for j in range(n - 2, -1, -1):
        x_top = gam * xs[j]
        gam = (r[j] + x_top) / (1.0 + r[j] * x_top)
        if transmit:
            t = t * ((1.0 + gam) / (1.0 + x_top))
    return gam, r[0], x_top, t


def reflections(lam, g_p, g_m, kp2: complex, km2: complex, stack: StackK, side: str):
    """R_s, R_p seen from `side` ("above" or "below"), each with its parts
    (Gamma, r_0, X_0) of :func:`_recursion`, in units of k_p (kp2 = 1)."""
    g_l = _roots(lam, stack, g_p, g_m, km2)
    xs = [np.exp(-2.0 * g * d) for g, d in zip(g_l, stack.d)]
    out = []
    for pol in ("te", "tm"):
        ys = _admittances(g_p, g_m, g_l, kp2, km2, stack, pol)
        if side == "below":
            ys, xs_side = ys[::-1], xs[::-1]
        else:
            xs_side = xs
        gam, r0, x0, _ = _recursion(ys, xs_side)
        out.append((gam, r0, x0))
    return out


def transmissions(lam, g_p, g_m, kp2: complex, km2: complex, stack: StackK):
    """tau_s, tau_p from above (the tangential field leaving the lower face
    over the one incident on the upper face; TM for H), in units of k_p."""
    g_l = _roots(lam, stack, g_p, g_m, km2)
    xs = [np.exp(-2.0 * g * d) for g, d in zip(g_l, stack.d)]
    q = np.ones_like(np.asarray(lam, dtype=np.complex128))
    for g, d in zip(g_l, stack.d):
        q = q * np.exp(-g * d)
    taus = [_recursion(_admittances(g_p, g_m, g_l, kp2, km2, stack, pol), xs, True)[3] * q for pol in ("te", "tm")]
    return taus[0], taus[1]


def coefficients(lam, k_p: complex, k_m: complex, stack: StackK) -> dict:
    """R_s, R_p (from above), R'_s, R'_p (from below) and tau_s, tau_p
    (from above, TM for the tangential H) at complex lam, the roots on the
    path's branch (gamma_cut)."""
    lam = np.asarray(lam, dtype=np.complex128)
    kp2, km2 = complex(k_p) ** 2, complex(k_m) ** 2
    g_p = gamma_cut(lam, complex(k_p))
    g_m = gamma_cut(lam, complex(k_m))
    (rs, _, _), (rp, _, _) = reflections(lam, g_p, g_m, kp2, km2, stack, "above")
    (r2s, _, _), (r2p, _, _) = reflections(lam, g_p, g_m, kp2, km2, stack, "below")
    ts, tp = transmissions(lam, g_p, g_m, kp2, km2, stack)
    return dict(r_s=rs, r_p=rp, r2_s=r2s, r2_p=r2p, t_s=ts, t_p=tp)


def amplitudes(lam, g_p, g_m, kp2: complex, km2: complex, stack: StackK, placement: str):
    """The amplitudes A (TE) and B (TM) of a placement's plane-wave dyad
    (quenloc._side_kernels) through the stack, from the roots on the path:
    above A = R_s / g_p, B = R_p / (k_p^2 g_p); below A = R'_s / g_m,
    B = R'_p / (k_m^2 g_m); across either way A = tau_s / g_p, B = tau_p / (k_m^2 g_p)."""
    if placement in ("above", "below"):
        (rs, _, _), (rp, _, _) = reflections(lam, g_p, g_m, kp2, km2, stack, placement)
        g, k2 = (g_p, kp2) if placement == "above" else (g_m, km2)
        return rs / g, rp / (k2 * g)
    if placement in ("up", "down"):
        ts, tp = transmissions(lam, g_p, g_m, kp2, km2, stack)
        return ts / g_p, tp / (km2 * g_p)
    raise ValueError(f"unknown placement {placement!r}")


# ---------------------------------------------------------------------------
# Poles


class Poles(NamedTuple):
    """The poles of a stack's coefficients near the positive real axis, on
    the sheet of the path (Re g_p, Re g_m >= 0): guided modes and surface
    plasmons.  ``te``, ``tm``: complex lam, ascending real part; ``reach``:
    a bound on the real part of every such pole (0: none beyond the outer
    wavenumbers); ``upper``: TM poles above the real axis.

    A layer near the plasmon resonance of its neighbour (eps_j close to
    -eps_neighbour) carries a backward wave, whose pole lies ABOVE the real
    axis: the Sommerfeld integral, defined along the real axis, passes
    below it, and so must every path (the head's arch keeps under it, the
    rays start beyond it).  (With mu = 1 no TE wave runs backward.)"""

    te: tuple
    tm: tuple
    reach: float
    upper: tuple = ()

    @property
    def all(self) -> tuple:
        return tuple(sorted(self.te + self.tm, key=lambda p: p.real))


# Scan of the real axis: nodes per decade and the scan's end in units of the
# thinnest layer's 1/d (beyond lam d ~ 40 the layers' coupling is e^-80).
_SCAN_PER_DECADE = 1200
_SCAN_LAYER_REACH = 40.0
# Poles farther below the real axis than this fraction of their real part
# are not near the path (the head's arch passes them at a distance).
_NEAR_AXIS = 0.5

# Nodes per edge of a box of the argument principle to start with, and the
# largest phase step between neighbours it accepts before it halves them;
# how far off the axis the boxes start (relative), and how many boxes one
# search may look at.
_BOX_NODES, _BOX_STEP = 32, 0.5
_OFF_AXIS, _MAX_BOXES = 1e-3, 400


def _zeros_in(f, x0: float, x1: float, y0: float, y1: float):
    """The number of zeros of F = f e^{gd} in the box x0 < Re < x1,
    y0 < Im < y1 by the argument principle, with f(v) -> (f, gd) (F is
    analytic there and has no poles; f alone jumps where a layer's root
    changes sign, F does not): its phase around the edges, the nodes halved
    until no step exceeds _BOX_STEP; None where F vanishes or is not finite
    on an edge."""
    corners = [complex(x0, y0), complex(x1, y0), complex(x1, y1), complex(x0, y1), complex(x0, y0)]
    total = 0.0
    for a, b in zip(corners[:-1], corners[1:]):
        t = np.linspace(0.0, 1.0, _BOX_NODES + 1)
        for _ in range(10):
            v, gd = f(a + (b - a) * t)
            if not (np.isfinite(v).all() and np.isfinite(gd).all()) or (v == 0).any():
                return None
            step = np.angle(v[1:] / v[:-1] * np.exp(1j * np.diff(gd.imag)))
            if np.abs(step).max() <= _BOX_STEP:
                break
            mid = 0.5 * (t[1:] + t[:-1])[np.abs(step) > _BOX_STEP]
            t = np.sort(np.concatenate([t, mid]))
        else:
            return None
        total += float(step.sum())
    return int(round(total / (2.0 * math.pi)))


def _boxed_zeros(f, lo: float, hi: float, below: bool) -> tuple:
    """The zeros of 1 / tau = (Q / tau) e^{sum g d} (f(v) -> (Q / tau, sum g d))
    off the positive real axis in lo < Re < hi:
    above it (Im up to 2 Re) or below it (Im down to -Re), counted by the
    argument principle in boxes over the octaves x < Re < 2x from 1e-3 x off
    the axis (nearer to it, a pole makes a dip on the axis that the scan
    finds; there f is analytic: no cut of the outer roots crosses the
    first quadrant, nor the fourth right of the outer wavenumbers, and the
    layers' roots enter evenly), a box split until each part holds one, then
    Muller's iteration from its centre."""
    with np.errstate(all="ignore"):
        out = []
        boxes = []
        x = lo
        while x < hi:
            boxes.append((x, 2.0 * x, -x, -_OFF_AXIS * x) if below else (x, 2.0 * x, _OFF_AXIS * x, 2.0 * x))
            x *= 2.0
        looked = 0
        while boxes and len(out) < 64 and looked < _MAX_BOXES:
            x0, x1, y0, y1 = boxes.pop()
            looked += 1
            n = _zeros_in(f, x0, x1, y0, y1)
            if n == 0:
                continue
            small = max(x1 - x0, y1 - y0) < 1e-4 * x1
            if n == 1 or small:
                c = complex(0.5 * (x0 + x1), 0.5 * (y0 + y1))
                gd_c = f(np.array([c]))[1][0]

                def even(v):  # F e^{-gd(c)}: analytic, and of moderate size near c
                    val, gd = f(v)
                    return val * np.exp(gd - gd_c)

                r = complex(_refine(even, np.array([c]), np.array([0.25 * (x1 - x0)]), hi)[0])
                if cmath.isfinite(r) and x0 <= r.real <= x1 and y0 <= r.imag <= y1:
                    out.append(r)
                    continue
                if small:
                    continue
            xm, ym = 0.5 * (x0 + x1), 0.5 * (y0 + y1)
            boxes += [(x0, xm, y0, ym), (xm, x1, y0, ym), (x0, xm, ym, y1), (xm, x1, ym, y1)]
    return tuple(sorted(out, key=lambda p: p.real))


def _dispersion(lam, k_p: complex, k_m: complex, stack: StackK, pol: str):
    """Q / tau of one polarisation (= D~ / (2 Y_p) of the scaled transfer
    matrices): its zeros are the stack's poles, it is analytic off the outer
    media's cuts (the layers' roots enter evenly there), and it holds no
    growing exponential."""
    lam = np.asarray(lam, dtype=np.complex128)
    kp, km = complex(k_p), complex(k_m)
    # (Muller's steps may wander onto other sheets, where a layer's root and
    # an outer one can cancel: those give NaN, and the iteration gives up.)
    with np.errstate(all="ignore"):
        g_p, g_m = gamma_cut(lam, kp), gamma_cut(lam, km)
        g_l = _roots(lam, stack, g_p, g_m, km * km)
        xs = [np.exp(-2.0 * g * d) for g, d in zip(g_l, stack.d)]
        ys = _admittances(g_p, g_m, g_l, kp * kp, km * km, stack, pol)
        return 1.0 / _recursion(ys, xs, True)[3]


def _scaled(lam, k_p: complex, k_m: complex, stack: StackK, pol: str):
    """(Q / tau, sum_j g_j d_j) at lam: 1 / tau = (Q / tau) e^{sum g d} without
    its exponential, which may exceed double precision."""
    lam = np.asarray(lam, dtype=np.complex128)
    with np.errstate(all="ignore"):
        g_l = _roots(lam, stack, gamma_cut(lam, complex(k_p)), gamma_cut(lam, complex(k_m)), complex(k_m) ** 2)
        gd = sum((g * d for g, d in zip(g_l, stack.d)), np.zeros(lam.shape, dtype=np.complex128))
    return _dispersion(lam, k_p, k_m, stack, pol), gd


def _refine(f, lam0: np.ndarray, h: np.ndarray, hi: float) -> np.ndarray:
    """Muller's iteration on f from every seed lam0 at once (f takes and
    gives arrays); NaN where a seed does not settle, or leaves the region
    of the poles sought (0 < Re lam < 2 hi, |Im lam| < Re lam)."""
    x = [lam0 - h, lam0 + h, lam0.astype(np.complex128)]
    y = [f(v) for v in x]
    done = np.zeros(lam0.shape, dtype=bool)
    out = np.full(lam0.shape, np.nan + 0j)
    with np.errstate(all="ignore"):
        for _ in range(40):  # Muller converges at order 1.84: a seed not settled by now wanders
            q = (x[2] - x[1]) / (x[1] - x[0])
            a = q * y[2] - q * (1 + q) * y[1] + q * q * y[0]
            b = (2 * q + 1) * y[2] - (1 + q) ** 2 * y[1] + q * q * y[0]
            c = (1 + q) * y[2]
            disc = np.sqrt(b * b - 4 * a * c)
            den = np.where(np.abs(b + disc) >= np.abs(b - disc), b + disc, b - disc)
            step = (x[2] - x[1]) * 2 * c / den
            xn = x[2] - step
            settled = ~done & np.isfinite(xn) & (np.abs(step) <= 1e-13 * np.abs(xn))
            out[settled] = xn[settled]
            away = ~np.isfinite(xn) | ~(xn.real > 0) | ~(xn.real < 2.0 * hi) | ~(np.abs(xn.imag) < 2.0 * xn.real)
            done |= settled | away
            if done.all():
                break
            xn = np.where(done, x[2], xn)
            x = [x[1], x[2], xn]
            y = [y[1], y[2], f(xn)]
    return out


@functools.lru_cache(maxsize=256)
def stack_poles(k_p: float, k_m: complex, stack: StackK) -> Poles:
    """The poles of the stack's reflection and transmission near the positive
    real axis beyond the smaller outer wavenumber, found by a scan of the
    dispersion functions D_s, D_p along the real axis (their dips and sign
    changes mark a pole close by) and Muller's iteration from each.

    The scan runs from 0.9 min(k_p, Re k_m) to the larger of 20 max(k_p, |k_j|)
    and 40 / d_min (d_min the thinnest layer of nonzero thickness): a bound
    mode lies below max |k_j| unless a layer's eps is negative, and the
    plasmons of a thin metal layer sit near lam ~ a few / d, where the
    coupling across it is e^{-2 lam d}."""
    kp, km = complex(k_p), complex(k_m)
    ks = [abs(cmath.sqrt(k2)) for k2 in stack.k2] + [abs(kp), abs(km)]
    d_pos = [d for d in stack.d if d > 0.0]
    lo = 0.9 * min(abs(kp), abs(km.real) if km.real > 0 else abs(kp))
    hi = 20.0 * max(ks)
    if d_pos:
        hi = max(hi, _SCAN_LAYER_REACH / min(d_pos))
    n = int(_SCAN_PER_DECADE * math.log10(hi / lo)) + 2
    t = np.geomspace(lo, hi, n)
    lossy = km.imag != 0.0 or any(k2.imag != 0.0 for k2 in stack.k2)
    edge = (1.0 + 1e-9) * max(abs(kp), abs(km.real))
    found = {"te": [], "tm": []}
    near_upper = []
    for pol in ("te", "tm"):
        # On the real axis 1 / tau = (Q / tau) / Q, Q = e^{-sum g d}: its size as
        # a logarithm and its phase from e^{i Im sum g d}, so that the steep
        # e^{-g d} of thick layers (Q alone spans many decades) hides no dip;
        # beyond the outer wavenumbers of a lossless stack it is real, and
        # its sign changes bracket the poles on the axis.
        def unscaled(v):
            val, gd = _scaled(v, kp, km, stack, pol)
            return val * np.exp(1j * gd.imag), gd.real

        u, lift = unscaled(t)
        with np.errstate(divide="ignore"):
            mag = np.log(np.abs(u)) + lift
        dip = np.flatnonzero((mag[1:-1] < mag[:-2]) & (mag[1:-1] <= mag[2:])) + 1
        flip = np.flatnonzero((np.sign(u.real[1:]) * np.sign(u.real[:-1]) < 0)
                              & (np.abs(u.imag[1:]) < 1e-6 * np.abs(u[1:]))
                              & (np.abs(u.imag[:-1]) < 1e-6 * np.abs(u[:-1])))
        roots = []
        # poles on the axis: bisection of the real 1 / tau between each sign change
        if flip.size:
            a, b = t[flip].copy(), t[flip + 1].copy()
            fa = u.real[flip]
            for _ in range(60):
                m = 0.5 * (a + b)
                fm = unscaled(m)[0].real
                left = np.sign(fm) == np.sign(fa)
                a, fa, b = np.where(left, m, a), np.where(left, fm, fa), np.where(left, b, m)
            ends = np.abs(unscaled(t[flip])[0]) + np.abs(unscaled(t[flip + 1])[0])
            at = np.abs(unscaled(0.5 * (a + b))[0])
            roots += [complex(r) for r, ok in zip(0.5 * (a + b), at < 1e-6 * ends) if ok]
        seeds = np.array(sorted(set(dip.tolist()) - set(flip.tolist()) - set((flip + 1).tolist())), dtype=np.int64)
        found_at = _refine(lambda v: _dispersion(v, kp, km, stack, pol), t[seeds],
                           0.02 * (t[np.minimum(seeds + 1, n - 1)] - t[np.maximum(seeds - 1, 0)]), hi)
        for r in found_at.tolist():
            if not cmath.isfinite(r):
                continue
            if r.imag > 1e-9 * abs(r) and pol == "tm" and r.real > 0:
                near_upper.append(r)  # a backward wave next to the axis
                continue
            if r.real <= 0 or r.imag > 1e-9 * abs(r) or -r.imag > _NEAR_AXIS * r.real:
                continue
            g_p = complex(gamma_cut(np.array([r]), kp)[0])
            g_m = complex(gamma_cut(np.array([r]), km)[0])
            if g_p.real < -1e-9 * abs(g_p) or g_m.real < -1e-9 * abs(g_m):
                continue
            if all(abs(r - o) > 1e-9 * abs(r) for o in roots):
                roots.append(r)
        # In a lossy structure a pole may lie well below the axis, its dip on
        # the axis too shallow to see: right of the outer wavenumbers, where the
        # rays start, every one is counted in boxes (the lower ray must not
        # sweep one).
        # (a TE mode needs a layer denser than both outer media: else no TE pole)
        te_hosts = any(k2.real > max(1.0, (km * km).real) for k2 in stack.k2)
        if lossy and (pol == "tm" or te_hosts):
            for r in _boxed_zeros(lambda v: _scaled(v, kp, km, stack, pol), edge, hi, True):
                if -r.imag <= _NEAR_AXIS * r.real and all(abs(r - o) > 1e-8 * abs(r) for o in roots):
                    roots.append(r)
        found[pol] = tuple(sorted(roots, key=lambda p: p.real))
    # Only a layer of negative permittivity carries a backward wave.
    upper = ()
    if any(k2.real < 0.0 for k2 in stack.k2):
        upper = list(_boxed_zeros(lambda v: _scaled(v, kp, km, stack, "tm"), 0.5 * lo, hi, False))
        upper += [r for r in near_upper if all(abs(r - o) > 1e-8 * abs(r) for o in upper)]
        upper = tuple(sorted(upper, key=lambda p: p.real))
    reach = max((p.real for p in found["te"] + found["tm"] + upper), default=0.0)
    return Poles(found["te"], found["tm"], reach, upper)
