"""High-precision reference values of the six interface integrals.

    I_c(rho, z, zp) = int_0^inf K_c(lam) J0(lam rho) dlam,  c = 0..5,

with g_p, g_m the vertical wavenumbers sqrt(lam^2 - k^2) of the upper and
lower medium, e = 2 lam exp(g_m zp - g_p z) and

    K0 = e / (g_p + g_m)        K1 = v = e / (k_p^2 g_m + k_m^2 g_p)
    K2 = w = v (g_p - g_m)      K3 = -g_p w
    K4 = -g_p g_m v             K5 = g_m w

Everything here is mpmath at DPS digits and deliberately shares nothing with
the native core: its own branch of the square root, its own path, its own
Bessel and Hankel evaluation and its own quadrature.

Branch.  g(lam, k) is the principal square root of lam^2 - k^2 (Re g >= 0).
For real k > 0, or Re k > 0 > Im k, the set where lam^2 - k^2 is real and <= 0
lies on the real segment [-k, k], on the imaginary axis, or on a hyperbola
through k in the fourth quadrant (and its mirror image), so this root is
analytic in the open first quadrant and on the real axis beyond the branch
points; there it is the root with Re >= 0, with g(0) = i k.  `_check_branch`
walks every leg of the path and refuses a path that meets the cut.

Path, in the lam plane:
  * a trapezoid over the branch points k_p, Re k_m and the surface pole of
    1/(k_p^2 g_m + k_m^2 g_p): 0 -> h(1+i) -> A - h + i h -> A, with A 1.3
    times the largest of their real parts and h <= 1 / rho, so that
    |J0(lam rho)| stays of order e on the top;
  * rho = 0, or a vertical separation s = z - zp >= rho: the real axis from
    A outwards with J0, until exp(g_m zp - g_p z) is far below the working
    precision;
  * otherwise the real axis from A to L = max(A, 40 / rho) with J0, then
    J0 = (H0(1) + H0(2)) / 2 and the two halves on the vertical rays
    lam = L + i t and lam = L - i t, where they decay like exp(-t rho).
    Starting at |lam rho| >= 40 lets the Hankel functions come from their
    large-argument expansion.
"""

import cmath
import functools
import math

from mpmath import mp
from mpmath.calculus.quadrature import GaussLegendre

DPS = 34
_HANKEL_BIG = 40.0  # |argument| from which H0 and J0 use the Hankel expansion
_MAX_DEPTH = 40


def _gamma(lam, k):
    return mp.sqrt(lam * lam - k * k)


def _kernel(lam, kp, km, kp2, km2, z, zp):
    g_p = _gamma(lam, kp)
    g_m = _gamma(lam, km)
    e = 2 * lam * mp.exp(g_m * zp - g_p * z)
    v = e / (kp2 * g_m + km2 * g_p)
    w = v * (g_p - g_m)
    return (e / (g_p + g_m), v, w, -g_p * w, -g_p * g_m * v, g_m * w)


# ---------------------------------------------------------------------------
# Bessel and Hankel functions of order 0.


@functools.lru_cache(maxsize=None)
def _hankel_coeffs(dps):
    """a_k = (-1)^k 1^2 3^2 ... (2k-1)^2 / (k! 8^k), k = 0, 1, ..."""
    with mp.workdps(dps):
        out = [mp.mpf(1)]
        for k in range(1, int(4 * _HANKEL_BIG)):
            out.append(out[-1] * (-((2 * k - 1) ** 2)) / (8 * k))
        return tuple(out)


def _hankel_terms(r):
    """Terms of the expansion needed at |z| = r for a relative error of 10^-DPS."""
    log_tol = -DPS * math.log(10)
    log_term = 0.0
    for k in range(1, int(4 * _HANKEL_BIG)):
        log_term += math.log((2 * k - 1) ** 2 / (8 * k * r))
        if log_term < log_tol:
            return k
    raise ArithmeticError("Hankel expansion used below its range")


def _hankel_series(z, kind):
    """H0^(kind)(z) from its large-argument expansion
    sqrt(2 / (pi z)) exp(+-i (z - pi/4)) sum_k (+-i)^k a_k / z^k, for |z| >= _HANKEL_BIG, Re z > 0."""
    a = _hankel_coeffs(DPS)
    unit = mp.mpc(0, 1) if kind == 1 else mp.mpc(0, -1)
    q = unit / z
    total = mp.mpc(0)
    for k in range(_hankel_terms(float(abs(z))), -1, -1):
        total = total * q + a[k]
    return mp.sqrt(2 / (mp.pi * z)) * mp.exp(unit * (z - mp.pi / 4)) * total


@functools.lru_cache(maxsize=None)
def _j0(x):
    if abs(x) >= _HANKEL_BIG:
        if x.imag == 0:  # H0(2) is the conjugate of H0(1) on the real axis
            return _hankel_series(x, 1).real
        return (_hankel_series(x, 1) + _hankel_series(x, 2)) / 2
    return mp.besselj(0, x)


@functools.lru_cache(maxsize=None)
def _hankel(x, kind):
    return _hankel_series(x, kind)


# ---------------------------------------------------------------------------
# Quadrature: adaptive bisection with a 24-point Gauss-Legendre rule, all six
# components at once.


@functools.lru_cache(maxsize=None)
def _gl_nodes(dps):
    with mp.workdps(dps):
        return tuple(GaussLegendre(mp).calc_nodes(4, mp.prec))


def _gl(f, a, b):
    half = (b - a) / 2
    mid = (a + b) / 2
    acc = [mp.mpc(0)] * 6
    mag = mp.mpf(0)
    for x, wx in _gl_nodes(DPS):
        vals = f(mid + half * x)
        for c in range(6):
            acc[c] += wx * vals[c]
        mag += wx * max(abs(v) for v in vals)
    return [half * v for v in acc], abs(half) * mag


def _adaptive(f, a, b, rel, whole=None, depth=0):
    if whole is None:
        whole = _gl(f, a, b)
    m = (a + b) / 2
    left, right = _gl(f, a, m), _gl(f, m, b)
    both = [left[0][c] + right[0][c] for c in range(6)]
    err = max(abs(both[c] - whole[0][c]) for c in range(6))
    if err <= rel * max(left[1] + right[1], mp.mpf(10) ** (-DPS)):
        return both
    if depth >= _MAX_DEPTH:
        raise ArithmeticError(f"reference quadrature did not settle on [{a}, {b}]")
    lo = _adaptive(f, a, m, rel, left, depth + 1)
    hi = _adaptive(f, m, b, rel, right, depth + 1)
    return [lo[c] + hi[c] for c in range(6)]


def _split(edges, max_len):
    """Subdivide consecutive edges so that no piece is longer than max_len."""
    out = [edges[0]]
    for e in edges[1:]:
        lo = out[-1]
        n = max(1, math.ceil(abs(e - lo) / max_len)) if math.isfinite(max_len) else 1
        out.extend(lo + (e - lo) * j / n for j in range(1, n + 1))
    return out


# ---------------------------------------------------------------------------
# The path.


def _surface_pole(k_p, k_m):
    """Root with Re > 0 of lam^2 = k_p^2 k_m^2 / (k_p^2 + k_m^2), if finite."""
    den = k_p * k_p + k_m * k_m
    if den == 0:
        return None
    lam = cmath.sqrt(k_p * k_p * k_m * k_m / den)
    return lam if lam.real > 0 else -lam


def _crosses_cut(w1, w2):
    """Whether the chord w1 -> w2 of lam^2 - k^2 meets the principal cut (-inf, 0]."""
    if (w1.imag > 0 and w2.imag > 0) or (w1.imag < 0 and w2.imag < 0):
        return False
    if w1.imag == w2.imag:
        return min(w1.real, w2.real) <= 0 and w1.imag == 0
    t = w1.imag / (w1.imag - w2.imag)
    return w1.real + t * (w2.real - w1.real) <= 0


def _check_branch(legs, ks):
    """Refuse a path on which sqrt(lam^2 - k^2) jumps: no leg may cross the cut,
    except that the path may start at lam = 0 on it (where e = 0)."""
    for lam_of, t0, t1 in legs:
        pts = [lam_of(t0 + (t1 - t0) * j / 400) for j in range(401)]
        for k in ks:
            w = [p * p - k * k for p in pts]
            start = 1 if abs(pts[0]) == 0 else 0
            for j in range(start, 400):
                if _crosses_cut(w[j], w[j + 1]):
                    raise ArithmeticError(f"path crosses the branch cut of k = {k} near lam = {pts[j]}")


def _six(k_p, k_m, rho, z, zp):
    kp = mp.mpf(k_p)
    km = mp.mpc(k_m)
    kp2, km2 = kp * kp, km * km
    rho_m, z_m, zp_m = mp.mpf(rho), mp.mpf(z), mp.mpf(zp)
    s = z - zp

    singular_x = [k_p, abs(k_m.real)]
    pole = _surface_pole(complex(k_p), complex(k_m))
    if pole is not None:
        singular_x.append(pole.real)
    A = 1.3 * max(singular_x)
    h = 0.2 * A if rho == 0 else min(0.2 * A, 1.0 / rho)
    period = 2 * math.pi / rho if rho > 0 else math.inf
    rel = mp.mpf(10) ** (-DPS + 6)

    def f_lam(lam):
        vals = _kernel(lam, kp, km, kp2, km2, z_m, zp_m)
        if rho == 0:
            return vals
        b = _j0(lam * rho_m)
        return tuple(v * b for v in vals)

    total = [mp.mpc(0)] * 6

    def add(vals):
        for c in range(6):
            total[c] += vals[c]

    # Trapezoid over the branch points and the pole.
    top = {h, A - h}
    for x in singular_x:
        for d in (0, -h, h, -3 * h, 3 * h):
            if h < x + d < A - h:
                top.add(x + d)
    top = _split(sorted(top), min(period, 0.4 * A))
    corners = [mp.mpc(0), mp.mpc(h, h)] + [mp.mpc(x, h) for x in top[1:]] + [mp.mpc(A, 0)]
    legs = [(lambda t, a=complex(a), b=complex(b): a + (b - a) * t, 0.0, 1.0) for a, b in zip(corners, corners[1:])]

    if rho == 0 or s >= rho:
        # Real axis: the vertical decay alone ends the integrand.  Beyond
        # `far` both Re g_p and Re g_m exceed 128 / s.
        far = A + max(k_p, abs(k_m)) + 128.0 / s
        edges = [A] + [A + 0.5 / s * 2**j for j in range(9)]
        edges = [x for x in edges if x < far] + [far]
        edges = _split(edges, period)
        legs.append((lambda t: complex(t), A, far))
        rays = None
    else:
        L = max(A, _HANKEL_BIG / rho)
        edges = _split([A, L], period) if L > A else []
        legs.append((lambda t: complex(t), A, L))
        ray_edges = [0.0] + [0.25 / rho * 2**j for j in range(10)]
        if s > 0:
            ray_edges = _split(ray_edges, 2 * math.pi / s)
        rays = (L, ray_edges)
        legs.append((lambda t: complex(L, t), 0.0, ray_edges[-1]))
        legs.append((lambda t: complex(L, -t), 0.0, ray_edges[-1]))
    _check_branch(legs, [complex(k_p), complex(k_m)])

    for a, b in zip(corners, corners[1:]):
        add(_adaptive(f_lam, a, b, rel))
    for a, b in zip(edges, edges[1:]):
        add(_adaptive(f_lam, mp.mpf(a), mp.mpf(b), rel))

    if rays is not None:
        L, ray_edges = rays
        L_m = mp.mpf(L)
        i = mp.mpc(0, 1)
        for kind, sign in ((1, 1), (2, -1)):

            def f_ray(t, kind=kind, sign=sign):
                lam = L_m + sign * i * t
                vals = _kernel(lam, kp, km, kp2, km2, z_m, zp_m)
                fac = sign * i * _hankel(lam * rho_m, kind) / 2
                return tuple(v * fac for v in vals)

            for a, b in zip(ray_edges, ray_edges[1:]):
                add(_adaptive(f_ray, mp.mpf(a), mp.mpf(b), rel))
    return total


@functools.lru_cache(maxsize=None)
def reference_six(k_p, k_m, rho, z, zp):
    """The six integrals for k_p > 0 real, Re k_m > 0 >= Im k_m, rho >= 0,
    z >= 0 >= zp, rho + z - zp > 0, as a tuple of Python complex numbers."""
    k_p, k_m, rho, z, zp = float(k_p), complex(k_m), float(rho), float(z), float(zp)
    if not (k_p > 0 and k_m.real > 0 and k_m.imag <= 0):
        raise ValueError("reference needs k_p > 0 and k_m in the fourth quadrant")
    if not (rho >= 0 and z >= 0 >= zp and rho + z - zp > 0):
        raise ValueError("reference needs rho >= 0, z >= 0 >= zp and R > 0")
    with mp.workdps(DPS):
        return tuple(complex(v) for v in _six(k_p, k_m, rho, z, zp))


def equal_media_six(k, rho, z, zp):
    """Closed forms for k_p = k_m = k: I0 = exp(-i k R) / R, I1 = I0 / k^2,
    I4 = -(1/k^2) d^2/ds^2 exp(-i k R) / R with s = z - zp, the rest zero."""
    with mp.workdps(DPS):
        k = mp.mpf(k)
        s = mp.mpf(z) - mp.mpf(zp)
        R = mp.sqrt(mp.mpf(rho) ** 2 + s**2)
        ph = mp.exp(mp.mpc(0, -1) * k * R)
        f = ph / R
        f1 = ph * (mp.mpc(0, -1) * k / R - 1 / R**2)
        f2 = ph * (-(k**2) / R + mp.mpc(0, 2) * k / R**2 + 2 / R**3)
        d2 = f2 * s**2 / R**2 + f1 * (1 / R - s**2 / R**3)
        vals = (f, f / k**2, 0, 0, -d2 / k**2, 0)
        return tuple(complex(v) for v in vals)
