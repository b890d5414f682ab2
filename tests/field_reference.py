"""High-precision reference of the dyadic Green's function transmitted through
a planar interface, built from plane waves.

Media: the upper half space z > 0 has eps_p > 0 (real wavenumber k_p), the
lower one z < 0 has eps_m with Im eps_m <= 0 (k_m with Re k_m >= 0 >= Im k_m);
mu = 1, time factor exp(+i omega t).  The source r' lies in the lower medium
(z' <= 0), the observer r in the upper one (z >= 0).  G solves
curl curl G - k^2 G = I delta(r - r'), so that a homogeneous medium gives
G = (I + grad grad / k^2) exp(-i k R) / (4 pi R).

Nothing here is shared with the package: not the kernels, not the table of
Sommerfeld integrals, not the path.  The construction follows the physics:

* Weyl's expansion of the homogeneous G into plane waves exp(-i k.r) with
  k = (kappa cos a, kappa sin a, kz_m), kz = sqrt(k^2 - kappa^2) (Im kz <= 0):
  G = 1/(8 pi^2) int d^2kappa (s s + p p) exp(-i k.(r - r')) / (i kz_m),
  with explicit polarisation vectors s (TE) and p (TM) of every wave;
* each wave crosses the interface with the Fresnel transmission coefficients
  t_s = 2 kz_m / (kz_m + kz_p) and t_p = 2 k_m k_p kz_m / (k_p^2 kz_m + k_m^2 kz_p)
  (the latter for p = s x k_hat on both sides), so the transmitted dyad is
  t_s s s + t_p p_p p_m and curl G follows from curl -> -i k_p x;
* the angle a of the wave is integrated exactly: the dyads are expanded into
  exp(i m a) by a small exact algebra (module level, once) and
  int_0^{2 pi} exp(-i kappa rho cos(a - phi)) exp(i m a) da
      = 2 pi (-i)^|m| J_|m|(kappa rho) exp(i m phi)     (Jacobi-Anger);
* the remaining integral over kappa = lam runs at DPS digits along a half
  ellipse over the branch points and the surface-plasmon pole, then the real
  axis, and, when the horizontal distance dominates, vertical rays on which
  each Bessel function is split into its Hankel halves.

Branch: kz = -i sqrt(lam^2 - k^2) with the principal root (Re >= 0).  For
k_p > 0 and Re k_m >= 0 >= Im k_m the root is analytic in the open first
quadrant, on the real axis beyond the branch points and in the strip right
of them below the axis, which is everything the path visits.
"""

import cmath
import functools
import math

from mpmath import mp

DPS = 30

# ---------------------------------------------------------------------------
# Exact algebra of the plane-wave dyads.  An expression is a dict
# {(exponents, m): coefficient}: a monomial in the plane-wave scalars
# SYMBOLS times exp(i m a).  The coefficients are dyadic rationals times
# powers of i, which Python complex numbers hold exactly.

SYMBOLS = ("lam", "kzp", "kzm", "ikp", "ikm", "ts", "tp")
_NSYM = len(SYMBOLS)
_ONE = (0,) * _NSYM


def _sym(name):
    e = [0] * _NSYM
    e[SYMBOLS.index(name)] = 1
    return {(tuple(e), 0): 1 + 0j}


def _const(c):
    return {(_ONE, 0): complex(c)} if c != 0 else {}


_COS = {(_ONE, 1): 0.5 + 0j, (_ONE, -1): 0.5 + 0j}
_SIN = {(_ONE, 1): -0.5j, (_ONE, -1): 0.5j}


def _add(*exprs):
    out = {}
    for ex in exprs:
        for key, c in ex.items():
            out[key] = out.get(key, 0) + c
    return {k: c for k, c in out.items() if c != 0}


def _mul(*exprs):
    out = _const(1)
    for ex in exprs:
        prod = {}
        for (e1, m1), c1 in out.items():
            for (e2, m2), c2 in ex.items():
                key = (tuple(a + b for a, b in zip(e1, e2)), m1 + m2)
                prod[key] = prod.get(key, 0) + c1 * c2
        out = {k: c for k, c in prod.items() if c != 0}
    return out


def _scale(c, ex):
    return _mul(_const(c), ex)


def _outer(a, b):
    return [[_mul(a[i], b[j]) for j in range(3)] for i in range(3)]


def _cross_rows(k, d):
    """(k x D)_ij = eps_ilm k_l D_mj: the curl of a plane wave acts on the row index."""
    out = [[None] * 3 for _ in range(3)]
    for i in range(3):
        l, m = (i + 1) % 3, (i + 2) % 3
        for j in range(3):
            out[i][j] = _add(_mul(k[l], d[m][j]), _scale(-1, _mul(k[m], d[l][j])))
    return out


def _dyads():
    lam, kzp, kzm = _sym("lam"), _sym("kzp"), _sym("kzm")
    ikp, ikm, ts, tp = _sym("ikp"), _sym("ikm"), _sym("ts"), _sym("tp")
    # TE vector and the TM vectors p = s x k_hat of the transmitted and the
    # incident wave; the wave vector above the interface.
    s_hat = [_scale(-1, _SIN), _COS, {}]
    p_up = [_mul(kzp, ikp, _COS), _mul(kzp, ikp, _SIN), _scale(-1, _mul(lam, ikp))]
    p_dn = [_mul(kzm, ikm, _COS), _mul(kzm, ikm, _SIN), _scale(-1, _mul(lam, ikm))]
    k_up = [_mul(lam, _COS), _mul(lam, _SIN), kzp]
    ss, pp = _outer(s_hat, s_hat), _outer(p_up, p_dn)
    t = [[_add(_mul(ts, ss[i][j]), _mul(tp, pp[i][j])) for j in range(3)] for i in range(3)]
    c = [[_scale(-1j, x) for x in row] for row in _cross_rows(k_up, t)]
    return t, c


def _compile(dyad):
    """Per entry, {(exponents, n): {m: coefficient}} with n = |m|: the entry's
    angle integral is the sum over (exponents, n) of the monomial times J_n
    times sum_m coefficient 2 pi (-i)^n exp(i m phi)."""
    out = []
    for row in dyad:
        for ex in row:
            groups = {}
            for (e, m), c in ex.items():
                groups.setdefault((e, abs(m)), {})[m] = c
            out.append(groups)
    return out


_T, _C = _dyads()
_TABLE = _compile(_T) + _compile(_C)  # 9 entries of G, then 9 of curl G, row-major
# The scalar integrals: monomial times J_n, one per distinct (exponents, n).
_PAIRS = tuple(sorted({key for entry in _TABLE for key in entry}))
_MONOMIALS = tuple(sorted({e for e, _ in _PAIRS}))
if max(n for _, n in _PAIRS) > 2:  # k x (t_s s s + t_p p p) stays within |m| <= 2
    raise ImportError("plane-wave dyads need Bessel orders above 2")


# ---------------------------------------------------------------------------
# Bessel functions: mpmath's J_n, and for |x| >= _hankel_big() both Hankel
# functions from their large-argument expansion.


def _hankel_big(dps):
    # The expansion's smallest term is about exp(-2|x|).
    return (dps + 4) * math.log(10) / 2 + 4


@functools.lru_cache(maxsize=None)
def _hankel_coefficients(n, dps):
    """a_k(n) = prod_{j=1..k} (4 n^2 - (2 j - 1)^2) / (k! 8^k), k = 0, 1, ..."""
    with mp.workdps(dps + 10):
        out = [mp.mpf(1)]
        for k in range(1, 4 * dps + 40):
            out.append(out[-1] * (4 * n * n - (2 * k - 1) ** 2) / (8 * k))
        return tuple(out)


def _hankel_terms(n, ax, dps):
    """Number of terms for a relative error below 10^-(dps + 4) at |x| = ax."""
    target = -(dps + 4) * math.log(10)
    size = 0.0
    for k in range(1, 4 * dps + 40):
        c = abs(4 * n * n - (2 * k - 1) ** 2)
        if c == 0:
            return k
        size += math.log(c / (8 * k * ax))
        if size > 0:
            break
        if size < target:
            return k
    raise ArithmeticError(f"Hankel expansion of order {n} used at |x| = {ax:.3g}")


def _hankel(n, x, kind, dps):
    """H_n^(kind)(x) for |x| >= _hankel_big(dps), -pi/2 < arg x < pi/2, from
    sqrt(2/(pi x)) exp(+-i (x - n pi/2 - pi/4)) sum_k (+-i)^k a_k(n) / x^k."""
    u = mp.mpc(0, 1) if kind == 1 else mp.mpc(0, -1)
    q = u / x
    a = _hankel_coefficients(n, dps)
    total = mp.mpc(0)
    for k in range(_hankel_terms(n, float(abs(x)), dps), -1, -1):
        total = total * q + a[k]
    return mp.sqrt(2 / (mp.pi * x)) * mp.exp(u * (x - (2 * n + 1) * mp.pi / 4)) * total


def _bessel_set(x, kind, dps):
    """(B_0, B_1, B_2): J_n(x) for kind 0, H_n^(kind)(x) / 2 for kind 1, 2."""
    if kind == 0:
        if x == 0:
            return (mp.mpf(1), mp.mpf(0), mp.mpf(0))
        if abs(x) < 2:
            return tuple(mp.besselj(n, x) for n in range(3))
        if abs(x) >= _hankel_big(dps) and mp.im(x) != 0:
            b0 = (_hankel(0, x, 1, dps) + _hankel(0, x, 2, dps)) / 2
            b1 = (_hankel(1, x, 1, dps) + _hankel(1, x, 2, dps)) / 2
        else:
            b0, b1 = mp.besselj(0, x), mp.besselj(1, x)
    else:
        b0, b1 = _hankel(0, x, kind, dps) / 2, _hankel(1, x, kind, dps) / 2
    # Upward recurrence: stable for H_n, and for J_n at |x| >= 2 > n.
    return (b0, b1, 2 * b1 / x - b0)


# ---------------------------------------------------------------------------
# Media and geometry.


def k_medium(k0, eps):
    """k0 sqrt(eps) with Re k >= 0 >= Im k (a negative real eps gives -i k0 sqrt|eps|)."""
    e = mp.mpc(eps)
    if e.imag > 0:
        raise ValueError("gain medium: Im eps > 0")
    if e.imag == 0 and e.real < 0:
        return mp.mpc(0, -1) * k0 * mp.sqrt(-e.real)
    return k0 * mp.sqrt(e)


def _vertical(lam, k):
    return mp.sqrt(lam * lam - k * k)


def _pole(kp, km):
    """Zero of k_p^2 g_m + k_m^2 g_p on the sheet Re g >= 0 with Re lam > 0, or None."""
    den = kp * kp + km * km
    if abs(den) == 0:
        return None
    lam = mp.sqrt(kp * kp * km * km / den)
    if mp.re(lam) < 0:
        lam = -lam
    d = kp * kp * _vertical(lam, km) + km * km * _vertical(lam, kp)
    scale = abs(kp * kp * _vertical(lam, km)) + abs(km * km * _vertical(lam, kp))
    return lam if abs(d) <= mp.mpf(10) ** (-mp.dps // 2) * scale else None


class _Setup:
    """Everything fixed for one call: media, geometry and the quadrature rule."""

    def __init__(self, k0, eps_p, eps_m, r, r_source, dps, n_gauss):
        self.dps = dps
        self.kp = mp.mpf(k0) * mp.sqrt(mp.mpf(complex(eps_p).real))
        self.km = k_medium(mp.mpf(k0), eps_m)
        x, y, z = (mp.mpf(v) for v in r)
        xs, ys, zs = (mp.mpf(v) for v in r_source)
        self.z, self.zs = z, zs
        self.rho = mp.sqrt((x - xs) ** 2 + (y - ys) ** 2)
        phi = mp.atan2(y - ys, x - xs) if self.rho > 0 else mp.mpf(0)
        # Angle integral of exp(i m a): 2 pi (-i)^|m| exp(i m phi) J_|m|(lam rho).
        harmonic = {m: 2 * mp.pi * mp.mpc(0, -1) ** abs(m) * mp.expjpi(m * phi / mp.pi) for m in range(-2, 3)}
        self.combine = [
            [(_PAIRS.index(key), sum((harmonic[m] * c for m, c in g.items()), mp.mpc(0))) for key, g in entry.items()]
            for entry in _TABLE
        ]
        self.inv_kp, self.inv_km = 1 / self.kp, 1 / self.km
        self.pref = 1 / (8 * mp.pi**2)
        self.gauss = _gauss_legendre(n_gauss, dps)


@functools.lru_cache(maxsize=None)
def _gauss_legendre(n, dps):
    """Nodes and weights of the n-point Gauss-Legendre rule on [-1, 1] (Newton on P_n)."""
    with mp.workdps(dps + 10):
        nodes, weights = [], []
        for i in range(1, n + 1):
            x = mp.cos(mp.pi * (i - mp.mpf(1) / 4) / (n + mp.mpf(1) / 2))
            for _ in range(100):
                p0, p1 = mp.mpf(1), x
                for k in range(2, n + 1):
                    p0, p1 = p1, ((2 * k - 1) * x * p1 - (k - 1) * p0) / k
                dp = n * (x * p1 - p0) / (x * x - 1)
                dx = p1 / dp
                x -= dx
                if abs(dx) < mp.mpf(10) ** (-dps - 8):
                    break
            nodes.append(x)
            weights.append(2 / ((1 - x * x) * dp * dp))
        return tuple(nodes), tuple(weights)


def _integrand(st, lam, bessel):
    """The scalar integrands of _PAIRS at lam: monomial times J_n (or the
    Hankel half `bessel` holds) times the common factor."""
    kp, km = st.kp, st.km
    gp, gm = _vertical(lam, kp), _vertical(lam, km)
    kzp, kzm = mp.mpc(0, -1) * gp, mp.mpc(0, -1) * gm
    ts = 2 * kzm / (kzm + kzp)
    tp = 2 * km * kp * kzm / (kp * kp * kzm + km * km * kzp)
    values = (lam, kzp, kzm, st.inv_kp, st.inv_km, ts, tp)
    # 1/(8 pi^2) lam dlam, the exponential of the transmitted wave, and the 1/(i kz_m) of Weyl's expansion.
    pref = st.pref * lam * mp.exp(gm * st.zs - gp * st.z) / gm
    mono = {}
    for e in _MONOMIALS:
        v = pref
        for val, power in zip(values, e):
            for _ in range(power):
                v = v * val
        mono[e] = v
    return [mono[e] * bessel[n] for e, n in _PAIRS]


# ---------------------------------------------------------------------------
# Path and quadrature.


def _panels(t0, t1, length_of, max_len):
    """Cut [t0, t1] into panels whose image under the path is at most max_len long."""
    n = max(1, math.ceil(float(length_of(t0, t1)) / max_len))
    return [t0 + (t1 - t0) * j / n for j in range(n + 1)]


def _integrate(st, lam_of, dlam_of, edges, kind):
    nodes, weights = st.gauss
    total = [mp.mpc(0)] * len(_PAIRS)
    for a, b in zip(edges, edges[1:]):
        half, mid = (b - a) / 2, (a + b) / 2
        for x, w in zip(nodes, weights):
            t = mid + half * x
            lam = lam_of(t)
            vals = _integrand(st, lam, _bessel_set(lam * st.rho, kind, st.dps))
            f = w * half * dlam_of(t)
            for c, v in enumerate(vals):
                total[c] += f * v
    return total


def _transmitted(st):
    kp, km, rho = st.kp, st.km, st.rho
    s = st.z - st.zs
    fkp, fkm = float(kp), complex(km)
    marks = [fkp, fkm.real]
    pole = _pole(kp, km)
    if pole is not None:
        marks.append(float(mp.re(pole)))
    a_end = 1.3 * max(marks)
    frho = float(rho)
    height = 0.4 * a_end if frho == 0 else min(0.4 * a_end, 10.0 / frho)
    # The panels: no longer than 0.6 times the distance to the nearest
    # singularity, a sixth of a radian of exp(+-i lam rho) per node interval,
    # and 8 units of the vertical decay.
    osc = 6.0 / frho if frho > 0 else math.inf
    decay = 8.0 / float(s) if s > 0 else math.inf
    pieces = []

    # Head: the half ellipse lam = a (1 - cos t) / 2 + i H sin t over [0, a].
    A, H = mp.mpf(a_end), mp.mpf(height)

    def head(t):
        return A * (1 - mp.cos(t)) / 2 + mp.mpc(0, 1) * H * mp.sin(t)

    def dhead(t):
        return A * mp.sin(t) / 2 + mp.mpc(0, 1) * H * mp.cos(t)

    def chord(t0, t1):
        return abs(head(t1) - head(t0))

    inner = sorted({x for x in marks if 0 < x < a_end})
    breaks = [mp.mpf(0)] + [mp.acos(1 - 2 * mp.mpf(x) / A) for x in inner] + [+mp.pi]
    edges = []
    for t0, t1 in zip(breaks, breaks[1:]):
        cut = _panels(t0, t1, chord, min(0.6 * height, osc))
        edges += cut if not edges else cut[1:]
    pieces.append(((head, dhead), edges, 0))

    gap = a_end - max(marks)  # distance from the head's end to the nearest singularity

    def grow(start, stop, limit):
        """Edges from start: lengths 0.6 (gap + distance from a_end), capped by limit."""
        out = [start]
        while out[-1] < stop:
            step = min(0.6 * (gap + out[-1] - a_end), limit)
            out.append(min(out[-1] + step, stop))
        return out

    real = (lambda t: mp.mpf(t), lambda t: mp.mpf(1))
    big = _hankel_big(st.dps)
    digits = (st.dps + 8) * math.log(10)
    if frho == 0 or s >= rho / 4:
        # Real axis to where the decay, at least exp(-(lam - max|k|) s), is far
        # below the working precision.
        stop = max(a_end, fkp, abs(fkm)) + (digits + 2 * math.log(1 + digits)) / float(s)
        pieces.append((real, [mp.mpf(e) for e in grow(a_end, stop, min(decay, osc))], 0))
    else:
        # Real axis until the Hankel expansion holds, then J_n = (H_n^(1) + H_n^(2)) / 2
        # on the rays lam = L +- i t, where they decay like exp(-t rho).
        L = max(a_end, big / frho)
        if L > a_end:
            pieces.append((real, [mp.mpf(e) for e in grow(a_end, L, min(decay, osc))], 0))
        t_end = (digits + 2 * math.log(1 + digits)) / frho
        Lm = mp.mpf(L)
        for kind, sign in ((1, 1), (2, -1)):
            ray = (lambda t, sg=sign: Lm + sg * mp.mpc(0, 1) * t, lambda t, sg=sign: sg * mp.mpc(0, 1))
            ray_edges = [0.0]
            while ray_edges[-1] < t_end:
                step = min(0.6 * (gap + L - a_end + ray_edges[-1]), osc, decay)
                ray_edges.append(min(ray_edges[-1] + step, t_end))
            pieces.append((ray, [mp.mpf(e) for e in ray_edges], kind))

    total = [mp.mpc(0)] * len(_PAIRS)
    for (lam_of, dlam_of), edges, kind in pieces:
        part = _integrate(st, lam_of, dlam_of, edges, kind)
        total = [u + v for u, v in zip(total, part)]
    return [sum((d * total[i] for i, d in entry), mp.mpc(0)) for entry in st.combine]


def _check_input(eps_p, eps_m, r, r_source):
    if not (float(mp.re(mp.mpc(eps_p))) > 0 and mp.im(mp.mpc(eps_p)) == 0):
        raise ValueError("eps_p must be real and > 0")
    if mp.im(mp.mpc(eps_m)) > 0 or mp.mpc(eps_m) == 0:
        raise ValueError("eps_m must be nonzero with Im eps_m <= 0")
    if not (r[2] >= 0 >= r_source[2]):
        raise ValueError("the observer must be in the upper medium (z >= 0), the source in the lower (z' <= 0)")
    rho2 = (r[0] - r_source[0]) ** 2 + (r[1] - r_source[1]) ** 2
    if rho2 == 0 and r[2] == r_source[2]:
        raise ValueError("source and observer coincide")


@functools.lru_cache(maxsize=None)
def _both(k0, eps_p, eps_m, r, r_source, dps, n_gauss):
    _check_input(eps_p, eps_m, r, r_source)
    with mp.workdps(dps + 5):
        st = _Setup(k0, eps_p, eps_m, r, r_source, dps, n_gauss)
        vals = _transmitted(st)
    return _as_matrix(vals[:9]), _as_matrix(vals[9:])


def _as_matrix(vals):
    m = mp.matrix(3, 3)
    for i in range(3):
        for j in range(3):
            m[i, j] = vals[3 * i + j]
    return m


def _key(k0, eps_p, eps_m, r, r_source):
    return (float(k0), complex(eps_p), complex(eps_m), tuple(map(float, r)), tuple(map(float, r_source)))


def green_transmitted(k0, eps_p, eps_m, r, r_source, *, dps=DPS, n_gauss=20):
    """G(r, r') (3 x 3 mpmath matrix) for a source r' = (x', y', z'), z' <= 0, in the
    lower medium and an observer r = (x, y, z), z >= 0, in the upper one.

    `n_gauss` is the Gauss-Legendre rule per panel; the panels are sized for
    about dps - 5 digits at the default, and a larger rule checks that."""
    return _both(*_key(k0, eps_p, eps_m, r, r_source), int(dps), int(n_gauss))[0].copy()


def curl_green_transmitted(k0, eps_p, eps_m, r, r_source, *, dps=DPS, n_gauss=20):
    """curl G (derivatives with respect to the observer r), same conventions."""
    return _both(*_key(k0, eps_p, eps_m, r, r_source), int(dps), int(n_gauss))[1].copy()


# ---------------------------------------------------------------------------
# Closed forms.


def green_homogeneous(k, r, r_source, *, dps=DPS):
    """(I + grad grad / k^2) exp(-i k R) / (4 pi R), R = |r - r'|."""
    with mp.workdps(dps):
        k = mp.mpc(k)
        d = [mp.mpf(a) - mp.mpf(b) for a, b in zip(r, r_source)]
        R = mp.sqrt(sum(v * v for v in d))
        u = [v / R for v in d]
        q = mp.mpc(0, 1) / (k * R)
        g = mp.exp(mp.mpc(0, -1) * k * R) / (4 * mp.pi * R)
        a = 1 - q + q * q
        b = 1 - 3 * q + 3 * q * q
        m = mp.matrix(3, 3)
        for i in range(3):
            for j in range(3):
                m[i, j] = g * ((a if i == j else 0) - b * u[i] * u[j])
        return m


def curl_green_homogeneous(k, r, r_source, *, dps=DPS):
    """curl of the homogeneous G: (curl G)_ij = eps_ilj d_l g, g = exp(-i k R) / (4 pi R)."""
    with mp.workdps(dps):
        k = mp.mpc(k)
        d = [mp.mpf(a) - mp.mpf(b) for a, b in zip(r, r_source)]
        R = mp.sqrt(sum(v * v for v in d))
        dg = -(mp.mpc(0, 1) * k + 1 / R) * mp.exp(mp.mpc(0, -1) * k * R) / (4 * mp.pi * R)
        grad = [dg * v / R for v in d]
        return _cross_matrix(grad)


def _cross_matrix(v):
    """The matrix of a x . : (a x)_ij = eps_ilj a_l."""
    m = mp.matrix(3, 3)
    m[0, 1], m[0, 2] = -v[2], v[1]
    m[1, 0], m[1, 2] = v[2], -v[0]
    m[2, 0], m[2, 1] = -v[1], v[0]
    return m


def far_field(k0, eps_p, eps_m, r, r_source, *, curl=False, dps=DPS):
    """Stationary-phase limit of G (or curl G) at a large distance R0 from the point
    (x', y', 0) above the source, in the direction (theta, phi) of the upper medium:

        G ~ (k_p cos theta / (4 pi kz_m)) [t_s s s + t_p p_p p_m] exp(i kz_m z') exp(-i k_p R0) / R0

    with kappa = k_p sin theta, kz_p = k_p cos theta, kz_m = sqrt(k_m^2 - kappa^2)
    (Im <= 0), s = phi_hat, p_p = theta_hat, p_m = (kz_m cos phi, kz_m sin phi, -kappa) / k_m;
    curl G ~ -i k_p r_hat x G.  Relative error O(1 / (k_p R0)) away from grazing directions."""
    with mp.workdps(dps + 5):
        kp = mp.mpf(k0) * mp.sqrt(mp.mpf(eps_p))
        km = k_medium(mp.mpf(k0), eps_m)
        d = [mp.mpf(a) - mp.mpf(b) for a, b in zip(r[:2], r_source[:2])] + [mp.mpf(r[2])]
        zs = mp.mpf(r_source[2])
        R0 = mp.sqrt(sum(v * v for v in d))
        rho = mp.sqrt(d[0] ** 2 + d[1] ** 2)
        cp, sp = (d[0] / rho, d[1] / rho) if rho > 0 else (mp.mpf(1), mp.mpf(0))
        ct, st = d[2] / R0, rho / R0
        kappa = kp * st
        kzp = kp * ct
        kzm = mp.mpc(0, -1) * _vertical(kappa, km)
        ts = 2 * kzm / (kzm + kzp)
        tp = 2 * km * kp * kzm / (kp * kp * kzm + km * km * kzp)
        s_hat = [-sp, cp, mp.mpf(0)]
        p_p = [ct * cp, ct * sp, -st]
        p_m = [kzm * cp / km, kzm * sp / km, -kappa / km]
        amp = kp * ct / (4 * mp.pi * kzm) * mp.exp(mp.mpc(0, 1) * kzm * zs) * mp.exp(mp.mpc(0, -1) * kp * R0) / R0
        g = mp.matrix(3, 3)
        for i in range(3):
            for j in range(3):
                g[i, j] = amp * (ts * s_hat[i] * s_hat[j] + tp * p_p[i] * p_m[j])
        if not curl:
            return g
        r_hat = [v / R0 for v in d]
        return mp.mpc(0, -1) * kp * (_cross_matrix(r_hat) * g)


def as_complex(m):
    """A 3 x 3 mpmath matrix as nested lists of Python complex numbers."""
    return [[complex(m[i, j]) for j in range(3)] for i in range(3)]
