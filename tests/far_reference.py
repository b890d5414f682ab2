"""High-precision reference of the interface integrals far from the source.

    F(rho, z, zp) = int_0^inf f(lam) B_n(lam rho) dlam

for the six integrals of tests/reference.py (B = J0) and for the ten
integrals of the fields (B = J0, J1 or J1(x)/x), with g_p, g_m the vertical
wavenumbers sqrt(lam^2 - k^2), E = exp(g_m zp - g_p z), e2 = 2 lam E and
D = k_p^2 g_m + k_m^2 g_p.  Each kernel is written f = P / D + Q with P and Q
free of poles, so that the residue at a zero of D is P / D'.

Written from the mathematics alone: it shares no code with the package nor
with tests/reference.py (its own roots, Hankel functions, quadrature).

Sheet.  g(lam) = sqrt(lam - k) sqrt(lam + k) with the first root cut on the
vertical half-line falling from k (arg(lam - k) in (-pi/2, 3pi/2)) and the
second cut on the one rising from -k (arg(lam + k) in (-3pi/2, pi/2)).  On the
real axis this is the root with Re g >= 0 and g(0) = i k, i.e. the integrand
of the definition; it is even in lam and analytic in the right half plane
off the cut from k, so it is the integrand continued from the real axis into
the fourth quadrant.

Path.  Split B_n = (H_n(1) + H_n(2)) / 2 over the whole half-line.  In the
first quadrant nothing is singular, and the first kind's half closes onto the
positive imaginary axis; the second kind's half, which decays like
exp(Im(lam) rho) below the real axis, closes onto the negative imaginary axis.
There the two cancel: f(-w) = -(-1)^n f(w) for every kernel of order n
(J0 kernels are odd, J1 and J1(x)/x kernels even) and
H_n(2)(-w) = -(-1)^n H_n(1)(w).  Closing the second half in the fourth
quadrant, the path is caught on the cuts falling from k_p and k_m (hairpins:
up the left side, down the right) and sweeps over any zero of D that the
continued roots have there (the surface-plasmon pole), clockwise:

    F = 1/2 sum_b int_hairpin(b) f H_n(2)(lam rho) dlam - pi i Res[f H_n(2)](lam_sp).

Hairpin around b.  lam = b - i u^2, u in (-inf, inf), d lam = -2 i u du.  On
the right side of the cut arg(lam - b) = -pi/2, sqrt(lam - b) = e^{-i pi/4} u
with u = sqrt(s) > 0; on the left side arg(lam - b) = 3pi/2,
sqrt(lam - b) = e^{3i pi/4} |u| = e^{-i pi/4} u with u < 0.  So one formula,
g_b = e^{-i pi/4} u sqrt(lam + b) (principal root: Re(lam + b) > 0), holds on
both sides, and u running from -inf to inf goes up the left side and down
the right.  H_n(2)(lam rho) ~ e^{-i b rho} e^{-u^2 rho}: with u = t / sqrt(rho)
the integrand is a Gaussian in t at every distance, and the formula is exact
at any rho > 0 (the quadrature resolves whatever lies near the path: the
other cut's branch point for nearly equal media, the pole).  Two cuts on one
vertical line (Re k_m = k_p, k_m != k_p) would need one hairpin around both:
refused.  Equal media have one cut and one hairpin.

Pole.  D (k_p^2 g_m - k_m^2 g_p) = (k_p^4 - k_m^4)(lam^2 - lam_sp^2) with
lam_sp^2 = k_p^2 k_m^2 / (k_p^2 + k_m^2), so at lam_sp (Re > 0) one of the two
sign choices vanishes.  Which one depends on the sheet: for a dielectric
below (k_m^2 > 0) lam_sp < k_p lies on the real axis, where both roots are
i times positive numbers and D = i (k_p^2 |g_m| + k_m^2 |g_p|) != 0 (the zero
is the Brewster one, of k_p^2 g_m - k_m^2 g_p, on the other sheet: not
swept); for a metal (Re k_m^2 < -k_p^2) lam_sp lies just right of k_p and just
below the axis, g_p and g_m are nearly positive and k_m^2 nearly negative, and
D vanishes: the pole is swept.  The rule used: evaluate D at lam_sp with the
continued roots above; it is a pole of the path iff D is zero to the working
precision (it is O(1) otherwise).  Such a pole must lie below the real axis
(Im k_m < 0); on or above it the integral is not the one of this module.
Res[P / D * H](lam_sp) = P(lam_sp) H(lam_sp rho) / D'(lam_sp) with
D' = lam (k_p^2 / g_m + k_m^2 / g_p).

Hankel functions: the large-argument expansion, summed until its terms fall
below the working precision (it does for |x| >~ 1.2 DPS), mpmath's hankel2
otherwise.  Quadrature: the trapezoidal rule in t over the whole line, its
step halved until it settles (spectrally accurate for these analytic,
Gaussian-decaying integrands), all components at once.
"""

import cmath
import functools
import math

from mpmath import mp

DPS = 34

# ---------------------------------------------------------------------------
# The families of integrals: (name, Bessel order, divided by lam rho,
# "P" or "Q", term(lam, g_p, g_m, e2)); the kernel is sum P / D + Q.

SIX = (
    ("I0", 0, False, "Q", lambda lam, gp, gm, e2: e2 / (gp + gm)),
    ("I1", 0, False, "P", lambda lam, gp, gm, e2: e2),
    ("I2", 0, False, "P", lambda lam, gp, gm, e2: e2 * (gp - gm)),
    ("I3", 0, False, "P", lambda lam, gp, gm, e2: -gp * e2 * (gp - gm)),
    ("I4", 0, False, "P", lambda lam, gp, gm, e2: -gp * gm * e2),
    ("I5", 0, False, "P", lambda lam, gp, gm, e2: gm * e2 * (gp - gm)),
)

# K_U = e2 / (g_p + g_m), K_V = e2 / D, K_W = (g_p - g_m) K_V
FIELDS = (
    ("U", 0, False, "Q", lambda lam, gp, gm, e2: e2 / (gp + gm)),
    ("V_PM", 0, False, "P", lambda lam, gp, gm, e2: -gp * gm * e2),
    ("V_LLX", 1, True, "P", lambda lam, gp, gm, e2: lam * lam * e2),
    ("V_RP", 1, False, "P", lambda lam, gp, gm, e2: lam * gp * e2),
    ("V_RM", 1, False, "P", lambda lam, gp, gm, e2: -lam * gm * e2),
    ("U_P", 0, False, "Q", lambda lam, gp, gm, e2: -gp * e2 / (gp + gm)),
    ("W_LL", 0, False, "P", lambda lam, gp, gm, e2: lam * lam * (gp - gm) * e2),
    ("W_LLX", 1, True, "P", lambda lam, gp, gm, e2: lam * lam * (gp - gm) * e2),
    ("V_R", 1, False, "P", lambda lam, gp, gm, e2: -lam * e2),
    ("U_R", 1, False, "Q", lambda lam, gp, gm, e2: -lam * e2 / (gp + gm)),
)

FAMILIES = {"six": SIX, "fields": FIELDS}

# ---------------------------------------------------------------------------
# Roots.


def _root_below(w):
    """sqrt(w) with arg w in (-pi/2, 3pi/2): cut on the negative imaginary axis."""
    return mp.expjpi(mp.mpf(1) / 4) * mp.sqrt(mp.mpc(0, -1) * w)


def _root_above(w):
    """sqrt(w) with arg w in (-3pi/2, pi/2): cut on the positive imaginary axis."""
    return mp.expjpi(-mp.mpf(1) / 4) * mp.sqrt(mp.mpc(0, 1) * w)


def vertical_root(lam, k):
    """g = sqrt(lam - k) sqrt(lam + k) on the sheet of the real axis, cut on the
    vertical half-lines falling from k and rising from -k."""
    return _root_below(lam - k) * _root_above(lam + k)


# ---------------------------------------------------------------------------
# Hankel functions of the second kind.


@functools.lru_cache(maxsize=None)
def _expansion_coeffs(n, dps):
    """a_k(n) = (4n^2 - 1)(4n^2 - 9)...(4n^2 - (2k-1)^2) / (k! 8^k), and log|a_k| as floats."""
    with mp.workdps(dps):
        out = [mp.mpf(1)]
        for k in range(1, 400):
            out.append(out[-1] * (4 * n * n - (2 * k - 1) ** 2) / (8 * k))
        return tuple(out), tuple(float(mp.log(abs(a))) for a in out)


def _expansion_length(n, ax, dps):
    """Index of the last term of the expansion at |x| = ax, or None when its
    terms start growing before they fall below 10^-(dps+3)."""
    _, logs = _expansion_coeffs(n, dps)
    log_x = math.log(ax)
    floor = -(dps + 3) * math.log(10.0)
    for k in range(1, len(logs)):
        log_term = logs[k] - k * log_x
        if log_term < floor:
            return k
        if logs[k] - logs[k - 1] > log_x:
            return None
    return None


def hankel2(orders, x):
    """{n: H_n(2)(x)} for n in `orders` (0, 1) and Re x > 0, at the working
    precision: sqrt(2 / (pi x)) e^{-i(x - n pi/2 - pi/4)} sum_k a_k(n) (-i / x)^k
    (DLMF 10.17.4), or mpmath's hankel2 where the expansion cannot reach it."""
    ax = float(abs(x))
    lengths = {n: _expansion_length(n, ax, mp.dps) for n in orders}
    out = {}
    if any(v is not None for v in lengths.values()):
        lead = mp.sqrt(2 / (mp.pi * x)) * mp.exp(mp.mpc(0, -1) * (x - mp.pi / 4))
        q = mp.mpc(0, -1) / x
    for n, last in lengths.items():
        if last is None:
            out[n] = mp.hankel2(n, x)
            continue
        a, _ = _expansion_coeffs(n, mp.dps)
        total = mp.mpc(0)
        for k in range(last, -1, -1):
            total = total * q + a[k]
        out[n] = lead * total * (mp.mpc(0, 1) ** n)  # e^{i n pi/2}
    return out


# ---------------------------------------------------------------------------
# Quadrature: the trapezoidal rule on the whole line, step halved until two
# steps agree.  For an integrand analytic in the strip |Im t| < d and
# decaying like a Gaussian its error is about exp(-2 pi d / h) (and
# exp(-pi^2 / h^2) for the Gaussian itself): each halving squares it, so
# when T(h) and T(h/2) agree to tol, T(h/2) is far better than tol.  Nodes
# are reused from one step to the next.


def _trapezoid_line(f, nc, tol):
    """int_{-inf}^{inf} f(t) dt, f returning nc values and decaying at least
    like a Gaussian beyond |t| ~ 3; tol absolute."""
    values = {}

    def at(t):
        if t not in values:
            values[t] = f(t)
        return values[t]

    def reach(h, sign):
        # nodes j h outwards until three in a row are negligible
        j, quiet = 1, 0
        while quiet < 3:
            t = sign * j * h
            if abs(t) > 400:
                raise ArithmeticError("hairpin integrand does not decay")
            quiet = quiet + 1 if abs(t) > 3 and max(abs(v) for v in at(t)) < tol * mp.mpf(10) ** -3 else 0
            j += 1
        return j - 1

    def rule(h):
        lo, hi = reach(h, -1), reach(h, 1)
        acc = [mp.mpc(0)] * nc
        for j in range(-lo, hi + 1):
            vals = at(j * h)
            for c in range(nc):
                acc[c] += vals[c]
        return [h * v for v in acc]

    h = mp.mpf(1) / 2
    last = rule(h)
    for _ in range(14):
        h /= 2
        new = rule(h)
        if max(abs(new[c] - last[c]) for c in range(nc)) <= tol:
            return new
        last = new
    raise ArithmeticError("hairpin quadrature did not settle")


# ---------------------------------------------------------------------------
# The integrals.


class _Setup:
    def __init__(self, k_p, k_m, rho, z, zp, family):
        self.kp, self.km = mp.mpf(k_p), mp.mpc(k_m)
        self.kp2, self.km2 = self.kp**2, self.km**2
        self.rho, self.z, self.zp = mp.mpf(rho), mp.mpf(z), mp.mpf(zp)
        self.family = family
        self.nc = len(family)
        self.equal = complex(k_m) == complex(k_p)
        self.orders = sorted({c[1] for c in family})

    def terms(self, lam, gp, gm):
        """P / D + Q of every component, times 1 / (lam rho) where the Bessel factor is J1(x)/x."""
        e2 = 2 * lam * mp.exp(gm * self.zp - gp * self.z)
        d = self.kp2 * gm + self.km2 * gp
        out = []
        for _, _, over_x, kind, term in self.family:
            v = term(lam, gp, gm, e2)
            if kind == "P":
                v = v / d
            if over_x:
                v = v / (lam * self.rho)
            out.append(v)
        return out

    def hairpin(self, b):
        """1/2 int f H_n(2)(lam rho) dlam around the cut falling from b."""
        i = mp.mpc(0, 1)
        root_rho = mp.sqrt(self.rho)
        rot = mp.expjpi(-mp.mpf(1) / 4)
        other = self.km if b == self.kp else self.kp

        def f(t):
            u = t / root_rho
            lam = b - i * u * u
            g_b = rot * u * mp.sqrt(lam + b)
            g_o = g_b if self.equal else vertical_root(lam, other)
            gp, gm = (g_b, g_o) if b == self.kp else (g_o, g_b)
            vals = self.terms(lam, gp, gm)
            h = hankel2(self.orders, lam * self.rho)
            jac = -i * t / self.rho  # (1/2) d lam / dt
            return [v * h[c[1]] * jac for v, c in zip(vals, self.family)]

        eps = mp.mpf(10) ** (-mp.dps // 2)

        def f_line(t):
            # at t = 0 equal media give 0 / 0 (1 / g_b times the Jacobian): the
            # symmetric mean is f(0) + O(eps^2)
            if t == 0:
                return [(a + b) / 2 for a, b in zip(f(eps), f(-eps))]
            return f(t)

        scale = max(max(abs(v) for v in f_line(mp.mpf(t) / 4)) for t in range(-12, 13))
        if scale == 0:
            return [mp.mpc(0)] * self.nc
        return _trapezoid_line(f_line, self.nc, scale * mp.mpf(10) ** (-mp.dps + 3))

    def pole(self):
        """lam_sp if D vanishes there on the sheet of the real axis, else None."""
        if self.equal:
            return None
        lam = mp.sqrt(self.kp2 * self.km2 / (self.kp2 + self.km2))
        if lam.real < 0:
            lam = -lam
        gp, gm = vertical_root(lam, self.kp), vertical_root(lam, self.km)
        d = self.kp2 * gm + self.km2 * gp
        if abs(d) > mp.mpf(10) ** (-mp.dps // 2) * (abs(self.kp2 * gm) + abs(self.km2 * gp)):
            return None
        if not lam.imag < 0:
            raise ValueError(f"surface pole at {complex(lam)} on or above the real axis: k_m needs losses")
        return lam

    def residue_part(self, lam):
        """-pi i Res[f H_n(2)](lam_sp)."""
        gp, gm = vertical_root(lam, self.kp), vertical_root(lam, self.km)
        e2 = 2 * lam * mp.exp(gm * self.zp - gp * self.z)
        d_prime = lam * (self.kp2 / gm + self.km2 / gp)
        out = []
        for _, n, over_x, kind, term in self.family:
            if kind == "Q":
                out.append(mp.mpc(0))
                continue
            v = term(lam, gp, gm, e2) / d_prime * hankel2((n,), lam * self.rho)[n]
            if over_x:
                v = v / (lam * self.rho)
            out.append(mp.mpc(0, -1) * mp.pi * v)
        return out


def _check(k_p, k_m, rho, z, zp):
    if not (k_p > 0 and math.isfinite(k_p)):
        raise ValueError("k_p must be finite and > 0")
    if not (k_m.real > 0 and k_m.imag <= 0 and cmath.isfinite(k_m)):
        raise ValueError("k_m must be finite with Re k_m > 0 >= Im k_m")
    if k_m != k_p and k_m.real == k_p:
        raise ValueError("k_m: cuts of k_p and k_m on one vertical line need one hairpin around both")
    if not (rho > 0 and math.isfinite(rho)):
        raise ValueError("rho must be finite and > 0")
    if not (z >= 0 >= zp):
        raise ValueError("z must be >= 0 and zp <= 0")


def parts(k_p, k_m, rho, z, zp, family="six", dps=DPS):
    """The pieces of the integrals as mpmath numbers: {"k_p": hairpin around
    the cut from k_p, "k_m": around the one from k_m (absent for equal media),
    "pole": the residue's share (absent when no pole is swept)}."""
    k_p, k_m, rho, z, zp = float(k_p), complex(k_m), float(rho), float(z), float(zp)
    _check(k_p, k_m, rho, z, zp)
    with mp.workdps(dps):
        st = _Setup(k_p, k_m, rho, z, zp, FAMILIES[family])
        out = {"k_p": st.hairpin(st.kp)}
        if not st.equal:
            out["k_m"] = st.hairpin(st.km)
        lam = st.pole()
        if lam is not None:
            out["pole"] = st.residue_part(lam)
        return out


@functools.lru_cache(maxsize=None)
def far_integrals(k_p, k_m, rho, z, zp, family="six", dps=DPS):
    """The integrals of `family` ("six" or "fields", the latter in the order of
    quenloc._fields.INTEGRALS) as a tuple of Python complex numbers."""
    pieces = parts(k_p, k_m, rho, z, zp, family, dps)
    with mp.workdps(dps):
        n = len(FAMILIES[family])
        return tuple(complex(sum((p[c] for p in pieces.values()), mp.mpc(0))) for c in range(n))


def far_six(k_p, k_m, rho, z, zp, dps=DPS):
    return far_integrals(k_p, k_m, rho, z, zp, "six", dps)


def far_fields(k_p, k_m, rho, z, zp, dps=DPS):
    return far_integrals(k_p, k_m, rho, z, zp, "fields", dps)


def surface_pole(k_p, k_m, dps=DPS):
    """lam_sp as a Python complex if the path sweeps over it, else None."""
    with mp.workdps(dps):
        st = _Setup(float(k_p), complex(k_m), 1.0, 0.0, 0.0, SIX)
        lam = st.pole()
        return None if lam is None else complex(lam)


# ---------------------------------------------------------------------------
# Equal media: closed forms of the ten integrals of the fields.


def equal_media_fields(k, rho, z, zp, dps=DPS):
    """For k_p = k_m = k, with phi(R) = exp(-i k R) / R, s = z - zp and the
    kernels' derivatives (d/dz = d/ds, d/dzp = -d/ds, d/drho of J0 is -lam J1):
    U = phi, V = phi / k^2, W = 0, and
    V_PM = -d_s^2 V, V_LLX = -d_rho V / rho, V_RP = d_rho d_s V, V_RM = -d_rho d_s V,
    U_P = d_s U, V_R = d_rho V, U_R = d_rho U."""
    with mp.workdps(dps):
        k, rho, s = mp.mpf(k), mp.mpf(rho), mp.mpf(z) - mp.mpf(zp)
        R = mp.sqrt(rho**2 + s**2)
        ik = mp.mpc(0, 1) * k
        phi = mp.exp(-ik * R) / R
        d1 = -(ik + 1 / R) * phi  # phi'(R)
        d2 = ((ik + 1 / R) ** 2 + 1 / R**2) * phi  # phi''(R)
        f_r = d1 * rho / R
        f_s = d1 * s / R
        f_ss = d2 * s**2 / R**2 + d1 * (1 / R - s**2 / R**3)
        f_rs = (d2 / R**2 - d1 / R**3) * rho * s
        k2 = k * k
        vals = (phi, -f_ss / k2, -f_r / (rho * k2), f_rs / k2, -f_rs / k2, f_s, 0, 0, f_r / k2, f_r)
        return tuple(complex(v) for v in vals)
