"""High-precision reference (mpmath) of the field a point source sets up at a
planar interface, as the emitter sees it: the scattered dyadic Green's
function for any placement of source and observer (`scattered_green`), and
the decay rates of a dipole above the interface with their radiated and
surface-plasmon parts (`rates_reference`).

Conventions: time factor exp(+i omega t), mu = 1, Im eps <= 0.  The upper
medium z > 0 has a real eps_u > 0 (k1 = k0 sqrt(eps_u)), the lower one z < 0
any passive eps_l (k2 = k0 sqrt(eps_l), Re k2 >= 0 >= Im k2).  G solves
curl curl G - k^2 G = I delta(r - r'); in one medium
G0 = (I + grad grad / k^2) exp(-i k R) / (4 pi R).  Vertical wavenumbers
g_j = sqrt(lam^2 - k_j^2), principal root (Re g_j >= 0 on the real axis).

Nothing here comes from the package.  The derivation, briefly:

* Weyl's expansion writes every part of G as
      1/(8 pi^2) int d^2kappa exp(-i kappa.(rho - rho')) W(lam) [A s s + B u v],
  kappa = lam (cos a, sin a), s = (-sin a, cos a, 0), with u = (alpha cos a,
  alpha sin a, -lam) the observer's TM vector (times its k) and v the
  source's.  Reflected above: W = exp(-g1 (z + z')) / g1, A = r_s,
  B = r_p / k1^2, alpha = -i g1, beta = +i g1.  Below: the media swapped.
  Transmitted: W = exp(g2 z' - g1 z) (up) or exp(g2 z - g1 z') (down),
  A = 2 / (g1 + g2), B = 2 / (k1^2 g2 + k2^2 g1).
* u = s x k with k the observer's wave vector (k.k = k_obs^2), so
  k x s = -u and k x u = k_obs^2 s; with curl -> -i k x the curl of the dyad
  is i A u s - i B k_obs^2 s v: no new angle dependence.
* The dyads hold cos a, sin a up to second order; with
  <f> = (1/2 pi) int da exp(-i x cos(a - phi)) f(a)  (Jacobi-Anger):
      <1> = J0,  <cos a> = -i J1 cos phi,  <sin a> = -i J1 sin phi,
      <cos^2 a> = (J0 - J2 cos 2phi) / 2,  <sin^2 a> = (J0 + J2 cos 2phi) / 2,
      <sin a cos a> = -J2 sin 2phi / 2,
  which leaves G = (1/4 pi) int_0^inf lam W(lam) <A s s + B u v> dlam.
* That integral runs with mpmath.quad along lam = t + i d sin(pi t / L),
  0 <= t <= L, then the real axis.  For passive media the cuts of the g_j
  and the surface-plasmon pole lie on or below the real axis (k_sp^2 =
  k1^2 k2^2 / (k1^2 + k2^2) has Im <= 0), and in the open first quadrant
  Im(lam^2 - k_j^2) > 0: the g_j are analytic there and the detour equals
  the real-axis integral (taken from above where a singularity sits on it).
  All exponentials W stay bounded by 1 on the detour (Re g_j >= 0 there);
  only J_n(lam rho) grows, like exp(d rho), which fixes d <= 2 / rho.
  Beyond the detour the real axis runs until exp(-lam s) (s the vertical
  decay length: z + z', or z - z' across) is negligible; its cost grows like
  rho / s, and a path needing over 500 panels (rho / s beyond about 40) is
  refused, as are source and observer both on the interface (s = 0).
"""

import math

import numpy as np
from mpmath import mp

DPS = 25

# ---------------------------------------------------------------------------
# Input checks and media.


def _finite_real(name, value, positive=False):
    try:
        c = complex(value)
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be a real number") from None
    if c.imag != 0 or not math.isfinite(c.real):
        raise ValueError(f"{name} must be real and finite")
    if positive and not c.real > 0:
        raise ValueError(f"{name} must be > 0")
    return c.real


def _media(k0, eps_u, eps_l):
    k0 = _finite_real("k0", k0, positive=True)
    eps_u = _finite_real("eps_u", eps_u, positive=True)
    try:
        e = complex(eps_l)
    except (TypeError, ValueError):
        raise TypeError("eps_l must be a number") from None
    if not (math.isfinite(e.real) and math.isfinite(e.imag)) or e == 0:
        raise ValueError("eps_l must be finite and nonzero")
    if e.imag > 0:
        raise ValueError("eps_l must be passive (Im eps_l <= 0)")
    return k0, eps_u, e


def _wavenumbers(k0, eps_u, eps_l):
    """k1 > 0 and k2 with Re k2 >= 0 >= Im k2 (-i k0 sqrt|eps| for a negative real eps)."""
    k1 = mp.mpf(k0) * mp.sqrt(mp.mpf(eps_u))
    e = mp.mpc(eps_l)
    if mp.im(e) == 0 and mp.re(e) < 0:
        k2 = mp.mpc(0, -1) * mp.mpf(k0) * mp.sqrt(-mp.re(e))
    else:
        k2 = mp.mpf(k0) * mp.sqrt(e)
    return k1, k2


def _gamma(lam, k):
    return mp.sqrt(lam * lam - k * k)


def _pole(k1, k2):
    """The surface-plasmon pole: the zero of k2^2 g1 + k1^2 g2 with Re lam > 0
    on the principal sheet, or None."""
    den = k1 * k1 + k2 * k2
    if den == 0:
        return None
    lam = mp.sqrt(k1 * k1 * k2 * k2 / den)
    if mp.re(lam) < 0:
        lam = -lam
    if mp.re(lam) == 0:
        return None
    g1, g2 = _gamma(lam, k1), _gamma(lam, k2)
    scale = abs(k2 * k2 * g1) + abs(k1 * k1 * g2)
    if abs(k2 * k2 * g1 + k1 * k1 * g2) > mp.mpf(10) ** (-mp.dps // 2) * scale:
        return None
    return lam


# ---------------------------------------------------------------------------
# Quadrature of a vector of integrands along a piecewise path.  mpmath.quad
# integrates one scalar at a time; the values at its nodes are kept so that
# every component costs one evaluation of the whole vector per node.


def _vquad(fun, ncomp, pieces, dps):
    """sum over pieces of int fun(lam(t)) lam'(t) dt.

    pieces: (lam_of, dlam_of, edges, method).  The integrands are divided by
    a rough size of the whole integral first, since quad's tolerance is
    absolute; the result carries about dps digits relative to that size."""
    caches = [{} for _ in pieces]

    def value(i, t):
        cache = caches[i]
        v = cache.get(t)
        if v is None:
            lam_of, dlam_of = pieces[i][0], pieces[i][1]
            dl = dlam_of(t)
            v = cache[t] = [dl * x for x in fun(lam_of(t))]
        return v

    size = mp.mpf(0)
    for i, (_, _, edges, _) in enumerate(pieces):
        for a, b in zip(edges, edges[1:]):
            size = max(size, max(abs(x) for x in value(i, (a + b) / 2)) * abs(b - a))
    if size == 0:
        return [mp.mpc(0)] * ncomp
    out = []
    worst = mp.mpf(0)
    for c in range(ncomp):
        total = mp.mpc(0)
        for i, (_, _, edges, method) in enumerate(pieces):
            # quad aims at its caller's precision and evaluates with 20 bits more
            with mp.workdps(dps):
                v, err = mp.quad(lambda t, i=i: value(i, t)[c] / size, edges, method=method, error=True)
            total += v
            worst = max(worst, err)
        out.append(total * size)
    if worst > mp.mpf(10) ** (-(dps - 3)):
        raise ArithmeticError(f"reference quadrature did not settle (error {mp.nstr(worst, 3)} of the size)")
    return out


_MAX_PANELS = 500


def _singularities(k1, k2):
    """Branch points and poles of the integrands (both signs)."""
    out = [k1, k2]
    pole = _pole(k1, k2)
    if pole is not None:
        out.append(pole)
    return out + [-v for v in out]


def _graded(lam_of, dlam_of, t0, t1, sing, max_step, arg):
    """Panel edges on [t0, t1] whose images are no longer than max_step nor
    than their start's distance to the nearest singularity."""
    edges = [mp.mpf(t0)]
    while edges[-1] < t1:
        t = edges[-1]
        near = min(abs(lam_of(t) - v) for v in sing)
        edges.append(min(t + min(max_step, near) / abs(dlam_of(t)), mp.mpf(t1)))
        if len(edges) > _MAX_PANELS:
            raise ValueError(
                f"{arg}: the path would need over {_MAX_PANELS} panels (points far apart or far from"
                " the interface, or a wavenumber far above the inverse height)"
            )
    return edges


def _decay_digits(dps):
    # exp(-(lam - K) s) below 10^-(dps + 12) of the integral's size
    return (dps + 12) * math.log(10)


def _detour_and_axis(k1, k2, s, rho, dps, method, arg):
    """Path pieces for int_0^inf f(lam) dlam when f decays like exp(-lam s)
    and oscillates like J_n(lam rho): lam = t + i d sin(pi t / L) on
    0 <= t <= L = 1.5 K (K the largest real part of a singularity), then the
    real axis until exp(-(lam - K) s) is negligible; panels graded towards
    the singularities and capped by the decay and the oscillation."""
    sing = _singularities(k1, k2)
    K = max(mp.re(v) for v in sing)
    L = 1.5 * K
    d = 0.5 * K if rho == 0 else min(0.5 * K, 2 / rho)
    cap = min(8 / s, 8 / rho) if rho > 0 else 8 / s
    stop = K + _decay_digits(dps) / s

    def lam_of(t):
        return mp.mpc(t, d * mp.sin(mp.pi * t / L))

    def dlam_of(t):
        return mp.mpc(1, d * mp.pi / L * mp.cos(mp.pi * t / L))

    pieces = [(lam_of, dlam_of, _graded(lam_of, dlam_of, 0, L, sing, min(0.6 * d, cap), arg), method)]
    if stop > L:
        pieces.append(_REAL + (_graded(*_REAL, L, stop, sing, cap, arg), method))
    return pieces


_REAL = ((lambda t: t), (lambda t: mp.mpf(1)))  # lam = t


def _real_segment(edges, method="tanh-sinh"):
    return _REAL + (edges, method)


# ---------------------------------------------------------------------------
# The scattered Green's function.


def _placement(z, zs):
    """Which part of G the pair sees: observer above for z >= 0, source
    below for z' <= 0."""
    if z >= 0 and zs > 0:
        return "above", z + zs
    if z < 0 and zs <= 0:
        return "below", -(z + zs)
    if z >= 0:
        return "up", z - zs
    return "down", zs - z


def dyad_rows(lam, rho, cphi, sphi, W, A, B, alpha, beta, kobs2, curl):
    """The nine entries of (1/4 pi) lam W <A s s + B u v> (and with `curl`
    those of its curl on the observer) averaged over the plane waves'
    azimuth at the horizontal direction (cphi, sphi), u = (alpha c, alpha s,
    -lam) and v = (beta c, beta s, -lam) the observer's and source's TM
    vectors, kobs2 the observer medium's k^2."""
    cos2, sin2 = cphi * cphi - sphi * sphi, 2 * cphi * sphi
    mi = mp.mpc(0, -1)
    if rho == 0:
        j0, j1, j2 = mp.mpf(1), 0, 0
    else:
        x = lam * rho
        j0, j1, j2 = mp.besselj(0, x), mp.besselj(1, x), mp.besselj(2, x)
    mc, ms = mi * j1 * cphi, mi * j1 * sphi
    mcc, mss, mcs = (j0 - j2 * cos2) / 2, (j0 + j2 * cos2) / 2, -j2 * sin2 / 2
    # the common factor lam W / (4 pi) taken into the coefficients; mu = nu = -lam
    pref = lam * W / (4 * mp.pi)
    pa, pb = pref * A, pref * B
    pab, pbl = pb * alpha * beta, -pb * lam
    pan, pmb = pbl * alpha, pbl * beta
    out = [
        pa * mss + pab * mcc,
        (pab - pa) * mcs,
        pan * mc,
        (pab - pa) * mcs,
        pa * mcc + pab * mss,
        pan * ms,
        pmb * mc,
        pmb * ms,
        -pbl * lam * j0,
    ]
    if curl:
        # i A (u s) - i B k_obs^2 (s v), u = (alpha c, alpha s, -lam), v = (beta c, beta s, -lam)
        qa, qb = 1j * pa, -1j * kobs2 * pb
        qaa, qbb, qal, qbl = qa * alpha, qb * beta, -qa * lam, -qb * lam
        out += [
            -(qaa + qbb) * mcs,
            qaa * mcc - qbb * mss,
            -qbl * ms,
            -qaa * mss + qbb * mcc,
            (qaa + qbb) * mcs,
            qbl * mc,
            -qal * ms,
            qal * mc,
            mp.mpc(0),
        ]
    return out


def _green_integrand(case, k1, k2, z, zs, rho, cphi, sphi, curl):
    k1s, k2s = k1 * k1, k2 * k2

    def fun(lam):
        g1, g2 = _gamma(lam, k1), _gamma(lam, k2)
        den = k2s * g1 + k1s * g2
        if case == "above":
            W = mp.exp(-g1 * (z + zs)) / g1
            A = (g1 - g2) / (g1 + g2)
            B = (k2s * g1 - k1s * g2) / den / k1s
            alpha, beta, kobs2 = -1j * g1, 1j * g1, k1s
        elif case == "below":
            W = mp.exp(g2 * (z + zs)) / g2
            A = (g2 - g1) / (g1 + g2)
            B = (k1s * g2 - k2s * g1) / den / k2s
            alpha, beta, kobs2 = 1j * g2, -1j * g2, k2s
        elif case == "up":
            W = mp.exp(g2 * zs - g1 * z)
            A, B = 2 / (g1 + g2), 2 / den
            alpha, beta, kobs2 = -1j * g1, -1j * g2, k1s
        else:
            W = mp.exp(g2 * z - g1 * zs)
            A, B = 2 / (g1 + g2), 2 / den
            alpha, beta, kobs2 = 1j * g2, 1j * g1, k2s
        return dyad_rows(lam, rho, cphi, sphi, W, A, B, alpha, beta, kobs2, curl)

    return fun


def _scattered(k0, eps_u, eps_l, r, rs, curl, dps):
    k1, k2 = _wavenumbers(k0, eps_u, eps_l)
    x, y, z = (mp.mpf(v) for v in r)
    xs, ys, zs = (mp.mpf(v) for v in rs)
    case, s = _placement(z, zs)
    if s <= 0:
        raise ValueError("r, r_source: both on the interface (no vertical decay); not supported")
    rho = mp.sqrt((x - xs) ** 2 + (y - ys) ** 2)
    cphi, sphi = ((x - xs) / rho, (y - ys) / rho) if rho > 0 else (mp.mpf(1), mp.mpf(0))
    fun = _green_integrand(case, k1, k2, z, zs, rho, cphi, sphi, curl)
    pieces = _detour_and_axis(k1, k2, s, rho, dps, "gauss-legendre", "r, r_source")
    return _vquad(fun, 18 if curl else 9, pieces, dps)


def _point(name, p):
    try:
        q = tuple(float(v) for v in p)
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be a sequence of three real numbers") from None
    if len(q) != 3 or not all(math.isfinite(v) for v in q):
        raise ValueError(f"{name} must hold three finite coordinates")
    return q


def _as_array(vals):
    return np.array([[complex(vals[3 * i + j]) for j in range(3)] for i in range(3)], dtype=np.complex128)


def scattered_green(k0, eps_u, eps_l, r, r_source, curl=False, dps=DPS):
    """G(r, r') (3 x 3 complex128) at the interface, minus G0 of the medium when
    observer and source are on the same side (observer above for z >= 0,
    source below for z' <= 0), the whole transmitted G across it.  With
    curl=True also (curl G)_ij = eps_ikl d_k G_lj (observer derivatives) of
    the same part, as a second array.  Refuses z = z' = 0."""
    k0, eps_u, eps_l = _media(k0, eps_u, eps_l)
    r, r_source = _point("r", r), _point("r_source", r_source)
    dps = int(dps)
    if not 15 <= dps <= 60:
        raise ValueError("dps must lie in [15, 60]")
    with mp.workdps(dps + 3):
        vals = _scattered(k0, eps_u, eps_l, r, r_source, curl, dps)
    if curl:
        return _as_array(vals[:9]), _as_array(vals[9:])
    return _as_array(vals)


# ---------------------------------------------------------------------------
# Decay rates of a dipole at height h above the interface.
#
# At r = r' (rho = 0) the angle averages leave
#   G_S,zz = 1/(4 pi k1^2) int lam^3 r_p exp(-2 g1 h) / g1 dlam,
#   G_S,xx = 1/(8 pi)      int lam exp(-2 g1 h) / g1 (r_s + r_p g1^2 / k1^2) dlam,
# and Gamma / Gamma0 = 1 - (6 pi / k1) Im[n.G_S.n].  Path (a) takes them in
# lam over the half-sine detour; path (b) in s = lam / k1, with
# q_j = sqrt(s^2 - eps_j / eps_u), over a trapezoid 0 -> b(1 + i) ->
# S - b + i b -> S and tanh-sinh panels: perp = 1 - (3/2) Im int s^3 r_p
# exp(-2 x q1) / q1 ds, par = 1 - (3/4) Im int s exp(-2 x q1) / q1
# (r_s + r_p q1^2) ds, x = k1 h.


def _rate_kernels(k1, k2, h):
    """(G_S,zz, G_S,xx) integrands in lam."""
    k1s, k2s = k1 * k1, k2 * k2

    def fun(lam):
        g1, g2 = _gamma(lam, k1), _gamma(lam, k2)
        rs = (g1 - g2) / (g1 + g2)
        rp = (k2s * g1 - k1s * g2) / (k2s * g1 + k1s * g2)
        e = mp.exp(-2 * g1 * h) / g1
        return [lam**3 * rp * e / (4 * mp.pi * k1s), lam * e * (rs + rp * g1 * g1 / k1s) / (8 * mp.pi)]

    return fun


def _rate_kernels_s(ratio, x):
    """perp and par integrands in s = lam / k1 (ratio = eps_l / eps_u)."""

    def fun(s):
        q1, q2 = mp.sqrt(s * s - 1), mp.sqrt(s * s - ratio)
        rs = (q1 - q2) / (q1 + q2)
        rp = (ratio * q1 - q2) / (ratio * q1 + q2)
        e = mp.exp(-2 * x * q1) / q1
        return [s**3 * rp * e, s * e * (rs + rp * q1 * q1)]

    return fun


def _rates_path_a(k1, k2, h, dps):
    """(G_S,zz, G_S,xx) over the half-sine detour and the real axis."""
    pieces = _detour_and_axis(k1, k2, 2 * h, 0, dps, "gauss-legendre", "h")
    return _vquad(_rate_kernels(k1, k2, h), 2, pieces, dps)


def _rates_path_b(k1, k2, h, dps):
    """(G_S,zz, G_S,xx) from the integrals in s over a trapezoid and the real axis."""
    ratio = (k2 / k1) ** 2
    x = k1 * h
    sing = [v / k1 for v in _singularities(k1, k2)]
    Ks = max(mp.re(v) for v in sing)
    S = 2 * Ks + mp.mpf(1) / 4
    b = 0.35 * Ks
    corners = [mp.mpc(0), mp.mpc(b, b), mp.mpc(S - b, b), mp.mpc(S)]
    cap = 12 / (2 * x)
    pieces = []
    for p, q in zip(corners, corners[1:]):
        leg = (lambda t, p=p, q=q: p + (q - p) * t, lambda t, p=p, q=q: q - p)
        pieces.append(leg + (_graded(*leg, 0, 1, sing, min(1.5 * b, cap), "h"), "tanh-sinh"))
    stop = max(S, Ks + _decay_digits(dps) / (2 * x))
    pieces.append(_real_segment(_graded(*_REAL, S, stop, sing, cap, "h")))
    perp, par = _vquad(_rate_kernels_s(ratio, x), 2, pieces, dps)
    # back to G_S: perp-integral = (4 pi / k1) G_S,zz, par-integral = (8 pi / k1) G_S,xx
    return perp * k1 / (4 * mp.pi), par * k1 / (8 * mp.pi)


def _up_rates(k1, k2, h, dps):
    """Power radiated into the upper half space over u = cos(theta), normalised to P0."""
    k1s, k2s = k1 * k1, k2 * k2

    def fun(u):
        # lam^2 - k2^2 written without the cancellation near grazing (u -> 0)
        g1, g2 = mp.mpc(0, 1) * k1 * u, mp.sqrt((k1s - k2s) - k1s * u * u)
        rs = (g1 - g2) / (g1 + g2)
        rp = (k2s * g1 - k1s * g2) / (k2s * g1 + k1s * g2)
        ph = mp.expj(-2 * k1 * h * u)
        return [
            mp.mpf(3) / 4 * (1 - u * u) * abs(1 + rp * ph) ** 2,
            mp.mpf(3) / 8 * (abs(1 + rs * ph) ** 2 + u * u * abs(1 - rp * ph) ** 2),
        ]

    # a real k2 < k1 puts the kink of g2 inside (at lam = k2); panels of at
    # most 8 radians of exp(-2 i k1 h u)
    marks = {mp.mpf(0), mp.mpf(1)}
    if mp.im(k2) == 0 and 0 < mp.re(k2) < k1:
        marks.add(mp.sqrt(1 - (mp.re(k2) / k1) ** 2))
    n = int(mp.ceil(2 * k1 * h / 8))
    marks |= {mp.mpf(j) / n for j in range(1, n)}
    return [mp.re(v) for v in _vquad(fun, 2, [_real_segment(sorted(marks))], dps)]


def _down_rates(k1, k2, h, dps):
    """Power radiated into a lossless lower medium, normalised to P0.

    The far field below, in the direction theta2 from -z, lam = k2 sin theta2,
    g2 = i k2 cos theta2, is T p with
      T = exp(-g1 h) [2 g2 / (g1 + g2) s s + (2 k1 k2 g2 / D) p2 p1],
      k1 p1 = (i g1 cos a, i g1 sin a, -lam), k2 p2 = (i g2 cos a, i g2 sin a, -lam),
    and dP/dOmega / P0 = (n2 / n1) (3 / 8 pi) |T p|^2.  p2 and s are real
    orthonormal here, so |T z|^2 = |exp(-g1 h)|^2 |2 k1 k2 g2 / D|^2 |lam / k1|^2
    and |T x|^2 = |exp(-g1 h)|^2 (|2 g2/(g1+g2)|^2 sin^2 a + |2 k1 k2 g2 / D|^2 |g1 / k1|^2 cos^2 a);
    the angle a gives 2 pi and pi.  Integrated over w = cos theta2 in [0, 1],
    split where lam = k1 (g1 turns from imaginary to real: the evanescent part
    of the source's near field that the denser medium turns into light)."""
    k1s, k2s = k1 * k1, k2 * k2
    n_ratio = k2 / k1

    def fun(w):
        lam = k2 * mp.sqrt(1 - w * w)
        g2, g1 = mp.mpc(0, 1) * k2 * w, mp.sqrt((k2s - k1s) - k2s * w * w)
        den = k2s * g1 + k1s * g2
        e2 = abs(mp.exp(-g1 * h)) ** 2
        tp2 = abs(2 * k1 * k2 * g2 / den) ** 2
        ts2 = abs(2 * g2 / (g1 + g2)) ** 2
        return [
            n_ratio * mp.mpf(3) / 4 * e2 * tp2 * abs(lam / k1) ** 2,
            n_ratio * mp.mpf(3) / 8 * e2 * (ts2 + tp2 * abs(g1 / k1) ** 2),
        ]

    breaks = [mp.mpf(0), mp.mpf(1)]
    if k2 > k1:
        breaks.insert(1, mp.sqrt(1 - (k1 / k2) ** 2))
    return [mp.re(v) for v in _vquad(fun, 2, [_real_segment(breaks)], dps)]


def _plasmon(k1, k2, h, pole):
    """-i pi times the residue at the pole of the G_S,zz and G_S,xx integrands:
    the plasmon's share.  For a lossless metal the pole sits on the axis and
    the real-axis integral, which passes above it, is its principal value
    (real on the pole's term, no power) minus i pi Res: the power the plasmon
    carries off.  The same expression at any loss defines the plasmon part.

    Only r_p has the pole; there its numerator k2^2 g1 - k1^2 g2 = 2 k2^2 g1
    and D' = lam (k2^2 / g1 + k1^2 / g2)."""
    lam = pole
    g1, g2 = _gamma(lam, k1), _gamma(lam, k2)
    k1s, k2s = k1 * k1, k2 * k2
    dD = k2s / g1 + k1s / g2  # D' / lam
    e = mp.exp(-2 * g1 * h)
    res_zz = k2s * lam**2 * e / (2 * mp.pi * k1s * dD)
    res_xx = k2s * g1 * g1 * e / (4 * mp.pi * k1s * dD)
    f = -mp.pi * mp.mpc(0, 1)
    return f * res_zz, f * res_xx


_PATH_RTOL = 1e-15


def rates_reference(k0, eps_u, eps_l, h, dps=DPS):
    """Normalised decay rates of a dipole at height h > 0 in the upper medium.

    Returns a dict of floats: 'perp', 'par' (total, 1 - (6 pi / k1) Im n.G_S.n),
    'up_perp', 'up_par' (radiated into z > 0); for a real eps_l > 0 also
    'down_perp', 'down_par' (radiated into z < 0); for Re eps_l < -eps_u also
    'sp_perp', 'sp_par' (the surface-plasmon pole's share); and 'gs_zz',
    'gs_xx' (complex G_S(r0, r0) entries) and 'path_gap' (largest relative
    difference of those between the two integration paths, which must stay
    below 1e-15 or ArithmeticError is raised)."""
    k0, eps_u, eps_l = _media(k0, eps_u, eps_l)
    h = _finite_real("h", h, positive=True)
    dps = int(dps)
    if not 15 <= dps <= 60:
        raise ValueError("dps must lie in [15, 60]")
    with mp.workdps(dps + 3):
        k1, k2 = _wavenumbers(k0, eps_u, eps_l)
        hm = mp.mpf(h)
        a = _rates_path_a(k1, k2, hm, dps)
        b = _rates_path_b(k1, k2, hm, dps)
        gap = max((abs(x - y) / max(abs(x), abs(y)) if x != y else mp.mpf(0)) for x, y in zip(a, b))
        if gap > _PATH_RTOL:
            raise ArithmeticError(f"the two paths disagree by {mp.nstr(gap, 3)} (relative)")
        f = 6 * mp.pi / k1
        out = {
            "perp": 1 - f * mp.im(a[0]),
            "par": 1 - f * mp.im(a[1]),
            "gs_zz": a[0],
            "gs_xx": a[1],
            "path_gap": gap,
        }
        out["up_perp"], out["up_par"] = _up_rates(k1, k2, hm, dps)
        if eps_l.imag == 0 and eps_l.real > 0:
            out["down_perp"], out["down_par"] = _down_rates(k1, mp.re(k2), hm, dps)
        if eps_l.real < -eps_u:
            pole = _pole(k1, k2)
            if pole is not None:
                sp_zz, sp_xx = _plasmon(k1, k2, hm, pole)
                out["sp_perp"], out["sp_par"] = -f * mp.im(sp_zz), -f * mp.im(sp_xx)
        return {key: (complex(v) if key.startswith("gs_") else float(v)) for key, v in out.items()}
