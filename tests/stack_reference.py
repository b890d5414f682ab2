"""High-precision reference (mpmath) of the field a point source sets up at a
planar stack of layers, as the emitter sees it: the stack's reflection and
transmission coefficients (`stack_coefficients`), the scattered dyadic
Green's function for source and observer in the outer half-spaces
(`stack_scattered_green`), the decay rates of a dipole outside the stack with
their radiated and guided parts (`stack_rates_reference`), and the poles of
the coefficients near the real axis (`stack_poles`).

Geometry: the upper half-space z > 0 (eps_u real > 0, k_u = k0 sqrt(eps_u)),
layers j = 1..N listed from the top down (eps_j any passive, thickness
d_j >= 0) filling -T <= z <= 0, T = sum d_j, and the lower half-space z < -T
(eps_l any passive).  Conventions as in tests/emitter_reference.py (which this
module imports its quadrature from): time factor exp(+i omega t), mu = 1,
curl curl G - k^2 G = I delta, G0 = (I + grad grad / k^2) exp(-ikR) / (4 pi R),
g_j = sqrt(lam^2 - k_j^2) principal.  With no layers everything here equals
the single interface of emitter_reference.py.

The stack's coefficients, in the basis of up- and down-going plane waves:

* In medium j a TE wave (E along s = (-sin a, cos a, 0)) is
  E_s = u exp(-g_j z) + w exp(+g_j z): u goes up (or decays upwards), w
  down.  Tangential E is E_s and tangential H is proportional to
  dE_s/dz = g_j (-u e^- + w e^+).  A TM wave is E = u p+ e^- + w p- e^+ with
  k_j p+- = (-+i g_j cos a, -+i g_j sin a, -lam) (the p-vectors of
  emitter_reference.py); its H is along s with amplitude proportional to
  k_j (u e^- + w e^+), its tangential E to (g_j / k_j)(u e^- - w e^+).  In
  H-amplitudes U = k_j u, D = k_j w both polarisations read
      (E_t, H_t) = M(Y_j) (U e^-, D e^+),   M(Y) = [[1, 1], [-Y, Y]],
  with the admittance Y_j = g_j (TE) or g_j / eps_j (TM), up to a sign and a
  factor common to every medium; both components are continuous.
* Amplitudes are referred to each medium's top face (z = 0 for the upper
  medium, z = -T for the lower one, z = -(d_1 + .. + d_{j-1}) for layer j).
  Crossing the face below medium a into medium b maps them by
  M(Y_b)^-1 M(Y_a) = K(Y_a, Y_b) / (2 Y_b),
      K(Y_a, Y_b) = [[Y_b + Y_a, Y_b - Y_a], [Y_b - Y_a, Y_b + Y_a]],
  and going down through layer j by P_j = diag(exp(g_j d_j), exp(-g_j d_j)).
  So (U_l, D_l) = S (U_u, D_u), S = K_{N,l} P_N ... P_1 K_{u,1} / prod 2 Y_b,
  det S = Y_u / Y_l.
* From above (D_u = 1, U_l = 0): r = U_u = -S12 / S11, and D_l = det S / S11.
  From below (U_l = 1, D_u = 0): r' = D_l = S21 / S11, U_u = 1 / S11.
  In E-amplitudes r_s, r_p, r'_s, r'_p are these ratios, t_s = D_l, and
  t_p = (k_u / k_l) D_l (TM), t'_s = U_u, t'_p = (k_l / k_u) U_u (TM).
  Transmission phases are referred to the faces: the wave transmitted
  downwards is t exp(g_l (z + T)) for an incident exp(g_u z) at z = 0, the
  one transmitted upwards t' exp(-g_u z) for an incident exp(-g_l (z + T)).
* Growing exponentials: P_j = exp(g_j d_j) diag(1, x_j), x_j = exp(-2 g_j d_j),
  with Re g_j >= 0, so |x_j| <= 1; the scalar exp(g_j d_j) and the factors
  1 / (2 Y_b) are taken out of the product and put back only where they do not
  cancel:  tau = 2 prod_{layers}(2 Y_j) exp(-sum g_j d_j) / s11 with s11
  the (1,1) entry of K_{N,l} diag(1, x_N) ... diag(1, x_1) K_{u,1}, and then
  D_l = Y_u tau, U_u = Y_l tau.  Every number stays bounded, whatever the
  thicknesses (mpmath's exponent range would cope anyway); no division by an
  outer g.  The layers' g_j enter only through functions even in g_j (the
  labels up and down inside a layer are interchangeable), so the branch of
  g_j in a layer does not matter and layers add no branch cuts.
* The wave basis of a layer degenerates where g_j = 0 (lam = k_j): the
  product then loses about log10(max|Y| / |Y_j|) digits to cancellation.  Such
  points are recomputed with that many more digits, and g_j = 0 exactly is
  replaced by a g_j of 10^-(dps + 5) of the largest |k| at twice the digits
  (the result is even in g_j, so the error is of the square of that).

The Green's function is the Weyl/Sommerfeld integral of emitter_reference.py
with the stack's coefficients:
  both above   W = exp(-g_u (z + z')) / g_u,  A = r_s, B = r_p / k_u^2;
  both below   W = exp(g_l (z + z' + 2T)) / g_l, A = r'_s, B = r'_p / k_l^2;
  up           W = exp(g_l (z' + T) - g_u z),  A = t'_s / g_l, B = t'_p / (g_l k_u k_l);
  down         W = exp(g_l (z + T) - g_u z'), A = t_s / g_u, B = t_p / (g_u k_u k_l);
(across, A = tau_s and B = tau_p / (k0^2 eps_u eps_l), the same both ways),
and the dyads and the angle averages (Jacobi-Anger) of that module.

Path.  Beyond the branch points k_u, k_l the integrands have poles: guided
modes of the layers (TE and TM, on the real axis when everything is lossless,
with Re lam below the largest Re k_j of a layer) and plasmons of metal layers
(TM), whose real parts can exceed every |k_j| (the short-range plasmon of a
film of thickness d sits near lam ~ ln(...) / d).  Forward modes lie on or
below the real axis.  Unlike one interface, a stack can also have TM poles in
the open first quadrant: backward waves of a layer near a plasmon resonance
(eps_a ~ -eps_b; quasi-statically exp(-2 lam d) = ratio, whose solutions
have Im lam = (arg + 2 pi n) / (2d) of either sign).  The g_j themselves
are analytic in the open first quadrant (the layers' only through even
functions), so the poles are the only obstacle there.  The field is the
real-axis integral (taken from above at a forward pole on the axis, from
below at a backward one: the limit of a small loss); the paths are:
  - the detour lam = t + i d sin(pi t / L), 0 <= t <= L = 1.5 K, of
    emitter_reference.py, then the real axis until exp(-(lam - K) s) is
    negligible (the detour stops there when that comes first; the integrand
    beyond is negligible along its horizontal continuation too), panels
    graded towards k_u, k_l and the poles found;
  - plus 2 pi i times the residues of the integrand at every pole the path
    passes over (above the axis, or a backward mode on it):
    Res r = (r F) / F' with F = 2 / tau = 2 s11 / pre, Res tau = 2 / F'.
The extent K is found per stack (`stack_poles`, cached in memory) as the
largest of
  - max(k_u, Re k_l) and the largest Re k_j of a layer of positive thickness
    (this bounds the guided modes);
  - the real parts of the poles found near the real axis (-Im <= Re / 4):
    on a grid over (max(k_u, Re k_l), 1.5 K_layers] fine enough in the layers'
    phase (steps of at most pi / 8 in sum_j d_j Re sqrt(k_j^2 - lam^2)),
    refined towards the branch point and the single-interface plasmons of
    adjacent media, then on a geometric grid (ratio 1.03) beyond it for TM.
    For a lossless stack the poles are the sign changes of the real function
    F (= 2 Y_l S11, real there), refined by regula falsi, and a TM pole with
    Res r < 0 is a backward mode; otherwise the local minima of
    |s11| / (sum of |terms|) and the single-interface plasmons seed a complex
    secant search;
  - the last grid point where the TM chain is not dominated by its direct
    term: |s11 - Pi0| <= (sum over paths of |terms|) - |Pi0| with
    Pi0 = prod (Y_a + Y_b), so s11 cannot vanish where that sum is below
    |Pi0| / 4.  The geometric grid runs until that holds at lam >= 4 max |k|,
    where the quasi-static chain only decays further (its off-direct terms
    carry the x_j, which fall exponentially).  This bounds the plasmons even
    where no root is located.
The TM poles above the axis are counted by the argument principle on the
rectangle 1e-10 K < Re lam < 2K + k_u, 1e-10 K < Im lam < 0.55 K, which holds
every path's region (arg s11 followed in steps where it, every g_j and every
relevant 2 g_j d_j turn little), and located by splitting it until a part
holds one zero, which the part's first moment (1 / 2 pi i) int lam dlog s11
seeds.  TE needs no such search: with mu = 1 a TE mode's power flows along its
phase in every layer, so no TE mode is a backward wave.

Rates (emitter above at height h): as in emitter_reference.py with the stack's
r_s, r_p, over the detour and over a trapezoid 0 -> b(1 + i) -> S - b + ib -> S
(S = 2K + k_u / 4, b = 0.35 K), each with its residues, which must agree to
1e-15.  The radiated parts run along the real axis on panels halved where
mpmath's error estimate asks for it (leaky modes make narrow peaks there: a
plasmon seen through a metal film).  Radiated up:
(3/4) int (1 - u^2)|1 + r_p e|^2, (3/8) int (|1 + r_s e|^2 + u^2 |1 - r_p e|^2),
e = exp(-2 i k_u h u).  Radiated down (real eps_l > 0): the far field below is
  T = exp(-g_u h) (g_l / g_u) [t_s s s + t_p p_l- p_u-],
that is |g_l t_s / g_u| = |g_l tau_s| and |g_l t_p / g_u| = |g_l k_u tau_p /
(k_l eps_u)|, integrated over w = cos(theta_l) as in emitter_reference.py,
including the light beyond the critical angle.  For a lossless stack the
guided modes on the real axis take -i pi Res of the G_S integrands (the real-axis
integral passes above them): guided_perp, guided_par.  An emitter below the
stack (h < -T, eps_l real > 0) is the mirrored stack's (media swapped, layers
reversed), normalised to the unbounded lower medium.
"""

import cmath
import functools
import math
from collections import namedtuple

from emitter_reference import (
    _as_array,
    _decay_digits,
    DPS,
    dyad_rows,
    _finite_real,
    _graded,
    _point,
    _REAL,
    _real_segment,
    _vquad,
    _wavenumbers,
)
from mpmath import mp

_MAX_LAYERS = 64
_MAX_PANELS = 500
_MAX_PHASE = 2000.0

_Stack = namedtuple("_Stack", "k0 eps_u eps d eps_l")
# per polarisation: r, r', tau, F = 2 / tau (vanishes at the poles) and r F, r' F (do not)
_Pol = namedtuple("_Pol", "r rb tau F rF rbF s11")

# ---------------------------------------------------------------------------
# Input checks and media.


def _passive(name, value):
    try:
        e = complex(value)
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be a number") from None
    if not (math.isfinite(e.real) and math.isfinite(e.imag)) or e == 0:
        raise ValueError(f"{name} must be finite and nonzero")
    if e.imag > 0:
        raise ValueError(f"{name} must be passive (Im <= 0)")
    return e


def _stack(k0, eps_u, layers, eps_l):
    k0 = _finite_real("k0", k0, positive=True)
    eps_u = _finite_real("eps_u", eps_u, positive=True)
    eps_l = _passive("eps_l", eps_l)
    if isinstance(layers, (str, bytes)):
        raise TypeError("layers must be a sequence of (eps, thickness) pairs")
    try:
        items = list(layers)
    except TypeError:
        raise TypeError("layers must be a sequence of (eps, thickness) pairs") from None
    if len(items) > _MAX_LAYERS:
        raise ValueError(f"layers: at most {_MAX_LAYERS} layers")
    eps, ds = [], []
    for i, item in enumerate(items):
        try:
            e, d = item
        except (TypeError, ValueError):
            raise TypeError(f"layers[{i}] must be a pair (eps, thickness)") from None
        eps.append(_passive(f"layers[{i}] eps", e))
        d = _finite_real(f"layers[{i}] thickness", d)
        if d < 0:
            raise ValueError(f"layers[{i}] thickness must be >= 0")
        # the pole search follows the layer's phase: bound its work
        if k0 * d * cmath.sqrt(eps[-1]).real > _MAX_PHASE:
            raise ValueError(f"layers[{i}] thickness: over {_MAX_PHASE:g} / Re k_j (some 300 wavelengths)")
        ds.append(d)
    return _Stack(k0, eps_u, tuple(eps), tuple(ds), eps_l)


def _dps(dps):
    dps = int(dps)
    if not 15 <= dps <= 60:
        raise ValueError("dps must lie in [15, 60]")
    return dps


def _mp_eps(e):
    return mp.mpf(e.real) if e.imag == 0 else mp.mpc(e)


class _Media:
    """The stack at the working precision: eps and k^2 of the upper medium,
    the layers and the lower medium (in that order), the thicknesses."""

    def __init__(self, st):
        self.st = st
        k0 = mp.mpf(st.k0)
        self.k0sq = k0 * k0
        self.eps = [mp.mpf(st.eps_u)] + [_mp_eps(e) for e in st.eps] + [_mp_eps(st.eps_l)]
        self.ksq = [self.k0sq * e for e in self.eps]
        self.inv_eps = [1 / e for e in self.eps]
        self.d = [mp.mpf(v) for v in st.d]
        self.n = len(self.d)
        self.k_u, self.k_l = _wavenumbers(st.k0, st.eps_u, st.eps_l)
        self.kmax = max(abs(mp.sqrt(v)) for v in self.ksq)
        spread = [abs(e) for e in self.eps]
        self.eps_spread = max(spread) / min(spread)
        self.lossless = all(mp.im(e) == 0 for e in self.eps)

    def q(self, lam2):
        """lam^2 - k_j^2 of every medium."""
        return [lam2 - v for v in self.ksq]


# ---------------------------------------------------------------------------
# The stack's coefficients.


def _chain(Y, x):
    """K(Y_N, Y_l) diag(1, x_N) ... diag(1, x_1) K(Y_u, Y_1): entries 11, 12, 21."""
    a, b = Y[0], Y[1]
    p, m = a + b, b - a
    s11, s12, s21, s22 = p, m, m, p
    for j in range(1, len(Y) - 1):
        xj = x[j - 1]
        s21, s22 = s21 * xj, s22 * xj
        a, b = Y[j], Y[j + 1]
        p, m = a + b, b - a
        s11, s12, s21, s22 = p * s11 + m * s21, p * s12 + m * s22, m * s11 + p * s21, m * s12 + p * s22
    return s11, s12, s21


def _admittances(med, g):
    return {"s": g, "p": [v * w for v, w in zip(g, med.inv_eps)]}


def _assemble(med, g):
    """Per polarisation the _Pol values from the vertical wavenumbers g of every medium."""
    n = med.n
    half = [mp.exp(-g[j] * med.d[j - 1]) for j in range(1, n + 1)]  # exp(-g_j d_j)
    x = [v * v for v in half]
    esum = 2 ** (n + 1) * mp.fprod(half)
    out = {}
    for pol, Y in _admittances(med, g).items():
        s11, s12, s21 = _chain(Y, x)
        pre = esum * mp.fprod(Y[1:-1])
        inv = 1 / s11 if s11 != 0 else mp.inf  # only exactly on a pole
        out[pol] = _Pol(-s12 * inv, s21 * inv, pre * inv, 2 * s11 / pre, -2 * s12 / pre, 2 * s21 / pre, s11)
    return out


_GUARD = mp.mpf(10) ** 3


def _coefficients(med, q):
    """(g, {pol: _Pol}) from q_j = lam^2 - k_j^2, guarded against the
    degenerate wave basis of a layer where g_j is small."""
    g = [mp.sqrt(v) for v in q]
    if med.n:
        low = min(abs(v) for v in g[1:-1])
        high = max(abs(v) for v in g) * med.eps_spread
        if low == 0 or high > _GUARD * low:
            dps = mp.dps
            extra = 2 * dps + 10 if low == 0 else int(mp.ceil(mp.log10(high / low))) + 5
            with mp.workdps(dps + extra):
                gg = [mp.sqrt(v) for v in q]
                if low == 0:
                    tiny = mp.sqrt(max(abs(v) for v in med.ksq)) * mp.mpf(10) ** (-(dps + 5))
                    gg = [v if (j in (0, len(gg) - 1) or v != 0) else tiny for j, v in enumerate(gg)]
                c = _assemble(med, gg)
            return g, {pol: _Pol(*(+v for v in vals)) for pol, vals in c.items()}
    return g, _assemble(med, g)


def _public_coefficients(med, g, c):
    gu, gl = g[0], g[-1]
    (rs, rsb, taus), (rp, rpb, taup) = c["s"][:3], c["p"][:3]
    ku, kl = med.k_u, med.k_l
    return {
        "r_s": rs,
        "r_p": rp,
        "r_s_below": rsb,
        "r_p_below": rpb,
        "t_s": gu * taus,
        "t_p": ku / kl * gu / med.eps[0] * taup,
        "t_s_below": gl * taus,
        "t_p_below": kl / ku * gl / med.eps[-1] * taup,
    }


def stack_coefficients(k0, eps_u, layers, eps_l, lam, dps=DPS):
    """Reflection and transmission coefficients of the stack at the in-plane
    wavenumber lam (real or complex; g = sqrt(lam^2 - k^2) principal).

    layers: sequence of (eps_j, d_j) from the top down.  Returns a dict of
    complex: 'r_s', 'r_p' (incident from the upper medium), 'r_s_below',
    'r_p_below' (incident from the lower medium), 't_s', 't_p' (from the upper
    medium into the lower one) and 't_s_below', 't_p_below' (from the lower
    medium into the upper one).  All are E-field amplitude ratios with the
    p-vectors of emitter_reference.py (k p+- = (-+i g cos a, -+i g sin a, -lam),
    k_l of the lower medium with Re k_l >= 0 >= Im k_l); reflections are
    referred to their own face (z = 0 above, z = -T below), transmissions to
    the incident wave at its face and the transmitted wave at the other: an
    incident exp(g_u z) gives t exp(g_l (z + T)) below, an incident
    exp(-g_l (z + T)) gives t_below exp(-g_u z) above.  With no layers these
    are the Fresnel coefficients of emitter_reference.py."""
    st = _stack(k0, eps_u, layers, eps_l)
    dps = _dps(dps)
    try:
        lam = complex(lam)
    except (TypeError, ValueError):
        raise TypeError("lam must be a number") from None
    if not (math.isfinite(lam.real) and math.isfinite(lam.imag)):
        raise ValueError("lam must be finite")
    with mp.workdps(dps + 3):
        med = _Media(st)
        lm = mp.mpf(lam.real) if lam.imag == 0 else mp.mpc(lam)
        g, c = _coefficients(med, med.q(lm * lm))
        out = _public_coefficients(med, g, c)
        return {key: complex(v) for key, v in out.items()}


# ---------------------------------------------------------------------------
# Poles near the real axis and the extent of the detour.

_GEOM = 1.03
_MAX_GRID = 4000
_DOMINANT = mp.mpf(1) / 4


def _abs_chain(Yabs_pm, x):
    """(1,1) entry of the product of nonnegative matrices [[p, m], [m, p]]
    and diag(1, |x_j|): the sum over paths of |terms|."""
    p, m = Yabs_pm[0]
    s11, s21 = p, m
    for j in range(1, len(Yabs_pm)):
        xj = x[j - 1]
        s21 = s21 * xj
        p, m = Yabs_pm[j]
        s11, s21 = p * s11 + m * s21, m * s11 + p * s21
    return s11


def _scan_point(med, lam):
    """At real lam: per polarisation (2 / tau, |s11| / sum|terms|); and the TM
    dominance ratio (sum|terms| - |Pi0|) / |Pi0|."""
    g, c = _coefficients(med, med.q(lam * lam))
    n = med.n
    xa = [abs(mp.exp(-2 * g[j] * med.d[j - 1])) for j in range(1, n + 1)]
    out = {}
    rho = None
    for pol, Y in _admittances(med, g).items():
        ya = [abs(v) for v in Y]
        total = _abs_chain([(ya[j] + ya[j + 1],) * 2 for j in range(n + 1)], xa)
        F = c[pol].F
        # |s11| from F = 2 s11 / pre, |pre| = 2 prod|2 Y_j| exp(-sum Re g_j d_j)
        pre = 2 * mp.exp(-mp.fsum(mp.re(g[j]) * med.d[j - 1] for j in range(1, n + 1)))
        for j in range(1, n + 1):
            pre *= 2 * ya[j]
        out[pol] = (F, abs(F) * pre / 2 / total if total else mp.inf)
        if pol == "p":
            direct = mp.mpf(1)
            for j in range(n + 1):
                direct *= abs(Y[j] + Y[j + 1])
            sharp = _abs_chain([(abs(Y[j] + Y[j + 1]), abs(Y[j + 1] - Y[j])) for j in range(n + 1)], xa)
            rho = (sharp - direct) / direct if direct else mp.inf
    return out, rho


def _grid_low(med, k_lo, top):
    """Real points over (k_lo, top]: refined towards k_lo, steps of at most
    (top - k_lo) / 300 and of pi / 8 in the layers' phase sum d_j Re sqrt(k_j^2 - lam^2)."""
    k_lo, top = float(k_lo), float(top)
    ks = [complex(mp.sqrt(v)) for v in med.ksq[1:-1]]
    ds = [float(v) for v in med.d]
    pts = [k_lo * (1 + 10.0**-m) for m in range(12, 1, -1)]
    lam = pts[-1]
    hmax = (top - k_lo) / 300
    while lam < top and len(pts) < _MAX_GRID:
        step = hmax
        for k, d in zip(ks, ds):
            kr = k.real
            if d == 0 or k.imag != 0 or lam >= kr:
                continue
            kz = math.sqrt(kr * kr - lam * lam)
            target = kz - math.pi / (8 * d)
            nxt = kr if target <= 0 else math.sqrt(kr * kr - target * target)
            step = min(step, max(nxt - lam, hmax * 1e-6))
        lam = min(lam + step, top)
        pts.append(lam)
    return pts


def _plasmon_points(med):
    """Single-interface plasmons of adjacent media: lam^2 = k_a^2 k_b^2 / (k_a^2 + k_b^2)."""
    out = []
    for a, b in zip(med.ksq, med.ksq[1:]):
        if a + b == 0:
            continue
        lam = mp.sqrt(a * b / (a + b))
        if mp.re(lam) < 0:
            lam = -lam
        if mp.re(lam) > 0:
            out.append(lam)
    return out


def _bracket_root(f, a, b, fa, fb, tol):
    """A sign change of the real f on [a, b], by regula falsi (Illinois) with bisection."""
    side = 0
    for it in range(400):
        if abs(b - a) <= tol * abs(b):
            break
        c = (a * fb - b * fa) / (fb - fa) if it % 4 != 3 else (a + b) / 2
        if not a < c < b:
            c = (a + b) / 2
        fc = f(c)
        if fc == 0:
            return c
        if (fc > 0) == (fb > 0):
            b, fb = c, fc
            if side == -1:
                fa /= 2
            side = -1
        else:
            a, fa = c, fc
            if side == 1:
                fb /= 2
            side = 1
    return (a + b) / 2


def _find_poles(st, dps):
    """({'s': [...], 'p': [...]}, K, [(pol, lam)]): the poles found on or below
    the real axis, the extent of the detour and the poles the real-axis
    integral passes below (above the axis, or backward modes on it)."""
    kept = [(e, d) for e, d in zip(st.eps, st.d) if d > 0]  # a layer of no thickness is the identity
    med = _Media(_Stack(st.k0, st.eps_u, tuple(e for e, _ in kept), tuple(d for _, d in kept), st.eps_l))
    k_lo = max(med.k_u, mp.re(med.k_l))
    k_layers = max([k_lo] + [mp.re(mp.sqrt(v)) for v in med.ksq[1:-1]])
    top = 1.5 * k_layers
    sp = [v for v in _plasmon_points(med) if mp.re(v) > k_lo]
    pts = set(_grid_low(med, k_lo, top))
    for v in sp:  # points closing in on the single-interface plasmons
        x = float(mp.re(v))
        pts |= {x * (1 + s * 10.0**-m) for m in range(1, 16) for s in (-1, 1)}
    low = sorted(mp.mpf(p) for p in pts if float(k_lo) < p <= float(top))
    high = sorted(mp.mpf(p) for p in pts if p > float(top))
    scans = {"s": [], "p": []}
    state = {"open": None}

    def record(lam, te):
        vals, rho = _scan_point(med, lam)
        if te:
            scans["s"].append((lam, vals["s"]))
        scans["p"].append((lam, vals["p"]))
        if rho >= _DOMINANT:
            state["open"] = lam
        return rho

    for lam in low:
        record(lam, True)
    # TM beyond, geometric, until the direct term dominates in the quasi-static range
    lam = top
    while True:
        lam = lam * _GEOM
        while high and high[0] < lam:
            record(high.pop(0), False)
        rho = record(lam, False)
        if lam >= 4 * med.kmax and rho < _DOMINANT and not high:
            break
        if lam > med.kmax * mp.mpf(10) ** 15:
            raise ValueError(
                "layers: the stack's TM chain stays resonant far beyond every wavenumber"
                " (a layer too thin, or eps_a = -eps_b between thin layers)"
            )
    poles = {"s": [], "p": []}
    tol = mp.mpf(10) ** (-(dps + 1))
    for pol, scan in scans.items():
        if med.lossless:
            # 2 / tau = 2 Y_l S11 is real beyond max(k_u, k_l): its sign changes
            def f(t, pol=pol):
                return mp.re(_coefficients(med, med.q(t * t))[1][pol].F)

            for (a, (fa, _)), (b, (fb, _)) in zip(scan, scan[1:]):
                fa, fb = mp.re(fa), mp.re(fb)
                if fa == 0:
                    poles[pol].append(a)
                elif fb != 0 and (fa > 0) != (fb > 0):
                    poles[pol].append(_bracket_root(f, a, b, fa, fb, tol))
        else:
            seeds = [
                scan[j][0]
                for j in range(1, len(scan) - 1)
                if scan[j][1][1] < scan[j - 1][1][1] and scan[j][1][1] <= scan[j + 1][1][1]
            ]
            if pol == "p":
                seeds += sp
            for seed in seeds:
                root = _complex_root(med, pol, seed, dps)
                if root is not None and all(abs(root - v) > 1e-12 * abs(v) for v in poles[pol]):
                    poles[pol].append(root)
    opened = state["open"] * _GEOM if state["open"] is not None else k_lo
    # poles far below the axis leave the real axis smooth and need no room
    near = [mp.re(v) for pol in poles for v in poles[pol] if -mp.im(v) <= mp.re(v) / 4]
    extent = max([k_lo, k_layers, opened] + near)
    upper = _upper_zeros(med, extent, dps)
    if med.lossless:
        # a backward mode on the axis (Res r < 0: the path above it would carry
        # power in) is where a small loss would move it above the axis
        upper += [("p", v) for v in poles["p"] if mp.re(_residue_coefficients(med, "p", v)[1]["p"].r) < 0]
    return poles, extent, upper


def _polish(med, pol, seed, dps):
    """A zero of the chain's s11 near seed by the secant method, checked
    against the size of its terms, or None."""
    seed = mp.mpc(seed)

    def f(lam):
        return _coefficients(med, med.q(lam * lam))[1][pol].s11

    try:
        scale = abs(f(seed))
        if scale == 0 or not mp.isfinite(scale):
            return None
        start = (seed, seed * (1 + mp.mpf(10) ** -4) - 1j * abs(seed) * mp.mpf(10) ** -4)
        root = mp.mpc(mp.findroot(lambda t: f(t) / scale, start, solver="secant", verify=False, maxsteps=80))
        if not (mp.isfinite(root.real) and mp.isfinite(root.imag)):
            return None
        # a genuine zero: |s11| small against the sum of its terms' sizes
        m = _scan_point(med, root)[0][pol][1]
    except (ZeroDivisionError, ValueError, ArithmeticError):
        return None
    return root if m < mp.mpf(10) ** (-(dps - 10)) else None


def _complex_root(med, pol, seed, dps):
    """A zero of s11 near seed, on or below the real axis and near it, or None."""
    root = _polish(med, pol, seed, dps)
    if root is None or not (mp.re(root) > 0 and abs(mp.im(root)) <= mp.re(root)):
        return None
    return root if mp.im(root) <= mp.mpf(10) ** (-dps) * mp.re(root) else None


# Zeros of s11 above the real axis.  For stacks with a layer near a plasmon
# resonance (eps_a ~ -eps_b) the chain has zeros in the open first quadrant
# (backward waves: the quasi-static e^(-2 lam d) = ratio has solutions with
# Im lam = (pi / 2 + 2 pi n) / (2d) when the ratio is imaginary).  The
# real-axis integral is the field; a path above such a pole differs from it
# by -2 pi i Res, which is added back.  They are counted by the argument
# principle on the rectangle every path lies in and located by splitting it.


_CONTOUR_STEPS = 100000


def _contour(med, pol, corners, max_len, min_len):
    """Winding number of s11 along the closed polygon (counterclockwise) and
    (1 / 2 pi i) times the integral of lam dlog s11 (the sum of the zeros
    inside).  Steps are halved until arg s11 turns by at most pi / 4, every
    g_j by at most half its size and every 2 g_j d_j whose x_j matters by at
    most pi / 4."""
    two_d = [2 * d for d in med.d]
    quarter = mp.pi / 4
    faint = 40  # exp(-40): a layer's x_j too small to turn s11
    total, m1 = mp.mpf(0), mp.mpc(0)
    budget = _CONTOUR_STEPS
    pts = list(corners) + [corners[0]]
    for z0, z1 in zip(pts, pts[1:]):
        edge = z1 - z0
        length = abs(edge)
        g, c = _coefficients(med, med.q(z0 * z0))
        f0, g0 = c[pol].s11, g
        t, h = mp.mpf(0), min(max_len / length, mp.mpf(1))
        while t < 1:
            h = min(h, 1 - t)
            zn = z0 + edge * (t + h)
            budget -= 1
            if budget < 0:
                raise ArithmeticError("following arg s11 around the search contour takes too many steps")
            gn, c = _coefficients(med, med.q(zn * zn))
            fn = c[pol].s11
            if f0 == 0 or fn == 0:
                raise ArithmeticError("a zero of the stack's s11 on the search contour")
            darg = mp.arg(fn / f0)
            smooth = (
                abs(darg) <= quarter
                and all(abs(a - b) <= max(abs(a), abs(b)) / 2 for a, b in zip(g0, gn))
                and all(
                    abs(a - b) * w <= quarter or min(mp.re(a), mp.re(b)) * w > faint
                    for a, b, w in zip(g0[1:-1], gn[1:-1], two_d)
                )
            )
            if not smooth:
                if h * length > min_len:
                    h /= 2
                    continue
                raise ArithmeticError("a zero of the stack's s11 too close to the search contour")
            m1 += (z0 + edge * (t + h / 2)) * mp.mpc(mp.log(abs(fn / f0)), darg)
            total += darg
            t += h
            f0, g0 = fn, gn
            h = min(2 * h, max_len / length)
    n = total / (2 * mp.pi)
    k = int(mp.nint(n))
    if abs(n - k) > 0.01:
        raise ArithmeticError("the winding number of the stack's s11 did not settle")
    return k, m1 / (2j * mp.pi)


def _q1_zeros(med, pol, box, max_len, min_len, dps, depth=0):
    """The zeros of s11 inside box = (x0, x1, y0, y1), splitting it until each
    part holds one, which its first moment then seeds."""
    x0, x1, y0, y1 = box
    corners = [mp.mpc(x0, y0), mp.mpc(x1, y0), mp.mpc(x1, y1), mp.mpc(x0, y1)]
    n, m1 = _contour(med, pol, corners, max_len, min_len)
    if n < 0:
        raise ArithmeticError("negative winding of the stack's s11 (it has no poles there)")
    if n == 0:
        return []
    if n == 1:
        root = _polish(med, pol, m1, dps)
        if root is not None and x0 <= mp.re(root) <= x1 and y0 <= mp.im(root) <= y1:
            return [root]
    if depth >= 24:
        raise ArithmeticError("could not separate the zeros of the stack's s11 above the real axis")
    # off-centre cuts, so that a zero on a cut is unlikely
    xm, ym = x0 + (x1 - x0) * mp.mpf("0.5123"), y0 + (y1 - y0) * mp.mpf("0.4871")
    step = min(max_len, (x1 - x0) / 16, (y1 - y0) / 16)
    out = []
    for sub in ((x0, xm, y0, ym), (xm, x1, y0, ym), (xm, x1, ym, y1), (x0, xm, ym, y1)):
        out += _q1_zeros(med, pol, sub, step, min_len, dps, depth + 1)
    return out


def _upper_zeros(med, K, dps):
    """[('p', lam)]: the zeros of the TM s11 in the rectangle 0 < Re lam < 2K + k_u,
    1e-10 K < Im lam < 0.55 K, which holds every path's region.  (TE needs no
    search: with mu = 1 a TE mode's power flows along its phase in every
    layer, so no TE mode is a backward wave.)"""
    delta = K * mp.mpf(10) ** -10
    box = (delta, 2 * K + med.k_u, delta, 0.55 * K)
    return [("p", v) for v in _q1_zeros(med, "p", box, K / 64, delta / 100, dps)]


@functools.lru_cache(maxsize=64)
def _extent_cached(st, dps):
    with mp.workdps(dps + 3):
        poles, K, upper = _find_poles(st, dps)
        med = _Media(st)
        sing = [med.k_u, med.k_l] + poles["s"] + poles["p"] + [v for _, v in upper]
        sing = sing + [-v for v in sing]
        return K, sing, poles, upper


def stack_poles(k0, eps_u, layers, eps_l, dps=DPS):
    """The poles of the stack's TE and TM coefficients found on or near the
    real axis beyond max(k_u, Re k_l) ('te', 'tm': lists of complex, real for
    a lossless stack), the TM poles the real-axis integral passes below
    ('tm_upper': above the axis within reach of the paths, and the backward
    modes on it of a lossless stack) and the extent K of the detour
    ('extent'); see the module's docstring."""
    st = _stack(k0, eps_u, layers, eps_l)
    K, _, poles, upper = _extent_cached(st, _dps(dps))
    out = {"te": [complex(v) for v in poles["s"]], "tm": [complex(v) for v in poles["p"]], "extent": float(K)}
    out["tm_upper"] = [complex(v) for _, v in upper]
    return out
# ---------------------------------------------------------------------------
# Paths.


def _detour(ext, s, rho, dps, method, arg):
    """The half-sine detour over [0, L = 1.5 K] and the real axis beyond, as in
    emitter_reference.py, for an integrand decaying like exp(-lam s); the
    detour ends early where exp(-(lam - K) s) is already negligible.  Returns
    the pieces and whether a point lies between the path and the real axis."""
    K, sing = ext
    L = 1.5 * K
    d = 0.5 * K if rho == 0 else min(0.5 * K, 2 / rho)
    cap = min(8 / s, 8 / rho) if rho > 0 else 8 / s
    stop = K + _decay_digits(dps) / s

    def lam_of(t):
        return mp.mpc(t, d * mp.sin(mp.pi * t / L))

    def dlam_of(t):
        return mp.mpc(1, d * mp.pi / L * mp.cos(mp.pi * t / L))

    end = min(L, stop)
    pieces = [(lam_of, dlam_of, _graded(lam_of, dlam_of, 0, end, sing, min(0.6 * d, cap), arg), method)]
    if stop > L:
        pieces.append(_REAL + (_graded(*_REAL, L, stop, sing, cap, arg), method))

    def encloses(p):
        # between the real axis and the detour (beyond its end the integrand is negligible)
        return 0 < mp.re(p) < end and 0 <= mp.im(p) < d * mp.sin(mp.pi * mp.re(p) / L)

    return pieces, encloses


def _residue_coefficients(med, pol, p):
    """(g, c) at a pole p of polarisation pol with every coefficient replaced
    by its residue there (the others by 0): Res r = (r F) / F', Res r' =
    (r' F) / F', Res tau = 2 / F'; the integrands are linear in them."""
    g, c = _coefficients(med, med.q(p * p))
    dF = mp.diff(lambda t: _coefficients(med, med.q(t * t))[1][pol].F, p)
    v = c[pol]
    zero = mp.mpc(0)
    res = {q: _Pol(zero, zero, zero, zero, zero, zero, zero) for q in ("s", "p")}
    res[pol] = _Pol(v.rF / dF, v.rbF / dF, 2 / dF, zero, zero, zero, zero)
    return g, res


def _upper_correction(build, med, upper, encloses, ncomp):
    """2 pi i times the residues of the integrand built by build(coefs) at the
    poles above the axis that the path passes over: the real-axis integral is
    the path's plus this."""
    out = [mp.mpc(0)] * ncomp
    for pol, p in upper:
        if encloses(p):
            gc = _residue_coefficients(med, pol, p)
            vals = build(lambda lam, gc=gc: gc)(p)
            out = [a + 2j * mp.pi * b for a, b in zip(out, vals)]
    return out


# ---------------------------------------------------------------------------
# The scattered Green's function.


def _placement(z, zs, T):
    """'above', 'below', 'up' or 'down' and the vertical decay length.  With
    no thickness the interface belongs to the observer above and the source
    below, as in emitter_reference.py."""
    if T == 0:
        obs_above, src_above = z >= 0, zs > 0
    else:
        for name, v in (("r_obs", z), ("r_src", zs)):
            if -T < v < 0:
                raise ValueError(f"{name}: inside the stack (-T < z < 0); only the outer half-spaces are supported")
        obs_above, src_above = z >= 0, zs >= 0
    if obs_above and src_above:
        return "above", z + zs
    if not obs_above and not src_above:
        return "below", -(z + zs + 2 * T)
    if obs_above:
        return "up", z - zs
    return "down", zs - z


def _green_integrand(case, med, z, zs, T, rho, cphi, sphi, curl, coefs=None):
    ku2, kl2 = med.ksq[0], med.ksq[-1]
    b_across = 1 / (med.k0sq * med.eps[0] * med.eps[-1])
    zeta, zetas = z + T, zs + T  # heights below the stack, from its bottom face

    def fun(lam):
        g, c = coefs(lam) if coefs else _coefficients(med, med.q(lam * lam))
        gu, gl = g[0], g[-1]
        (rs, rsb, taus), (rp, rpb, taup) = c["s"][:3], c["p"][:3]
        if case == "above":
            W = mp.exp(-gu * (z + zs)) / gu
            A, B = rs, rp / ku2
            alpha, beta, kobs2 = -1j * gu, 1j * gu, ku2
        elif case == "below":
            W = mp.exp(gl * (zeta + zetas)) / gl
            A, B = rsb, rpb / kl2
            alpha, beta, kobs2 = 1j * gl, -1j * gl, kl2
        elif case == "up":
            W = mp.exp(gl * zetas - gu * z)
            A, B = taus, taup * b_across
            alpha, beta, kobs2 = -1j * gu, -1j * gl, ku2
        else:
            W = mp.exp(gl * zeta - gu * zs)
            A, B = taus, taup * b_across
            alpha, beta, kobs2 = 1j * gl, 1j * gu, kl2
        return dyad_rows(lam, rho, cphi, sphi, W, A, B, alpha, beta, kobs2, curl)

    return fun


def stack_scattered_green(k0, eps_u, layers, eps_l, r_obs, r_src, curl=False, dps=DPS):
    """G(r_obs, r_src) (3 x 3 complex128) of the stack for observer and source
    in the outer half-spaces (z >= 0 or z <= -T): both above, the part the
    stack reflects (G minus the upper medium's G0); both below, the part it
    reflects back into the lower medium; across (up or down), the whole field.
    Normalisation as emitter_reference.scattered_green.  With curl=True also
    (curl G)_ij = eps_ikl d_k G_lj (observer derivatives) of the same part.
    dps: the digits aimed at (15..60).  Refuses points inside the stack and
    both points on the same face."""
    st = _stack(k0, eps_u, layers, eps_l)
    r, rs = _point("r_obs", r_obs), _point("r_src", r_src)
    dps = _dps(dps)
    with mp.workdps(dps + 3):
        med = _Media(st)
        T = mp.fsum(med.d)
        x, y, z = (mp.mpf(v) for v in r)
        xs, ys, zs = (mp.mpf(v) for v in rs)
        case, s = _placement(z, zs, T)
        if s <= 0:
            raise ValueError("r_obs, r_src: both on the same face of the stack (no vertical decay); not supported")
        rho = mp.sqrt((x - xs) ** 2 + (y - ys) ** 2)
        cphi, sphi = ((x - xs) / rho, (y - ys) / rho) if rho > 0 else (mp.mpf(1), mp.mpf(0))
        ncomp = 18 if curl else 9

        def build(coefs=None):
            return _green_integrand(case, med, z, zs, T, rho, cphi, sphi, curl, coefs)

        K, sing, _, upper = _extent_cached(st, dps)
        pieces, encloses = _detour((K, sing), s, rho, dps, "gauss-legendre", "r_obs, r_src")
        vals = _vquad(build(), ncomp, pieces, dps)
        vals = [a + b for a, b in zip(vals, _upper_correction(build, med, upper, encloses, ncomp))]
    if curl:
        return _as_array(vals[:9]), _as_array(vals[9:])
    return _as_array(vals)


# ---------------------------------------------------------------------------
# Decay rates of a dipole at height h above the stack.


def _rate_kernels(med, h, coefs=None):
    """(G_S,zz, G_S,xx) integrands in lam."""
    k1s = med.ksq[0]

    def fun(lam):
        g, c = coefs(lam) if coefs else _coefficients(med, med.q(lam * lam))
        g1 = g[0]
        rs, rp = c["s"].r, c["p"].r
        e = mp.exp(-2 * g1 * h) / g1
        return [lam**3 * rp * e / (4 * mp.pi * k1s), lam * e * (rs + rp * g1 * g1 / k1s) / (8 * mp.pi)]

    return fun


def _with_upper(med, h, upper, pieces, encloses, dps):
    vals = _vquad(_rate_kernels(med, h), 2, pieces, dps)
    corr = _upper_correction(lambda coefs: _rate_kernels(med, h, coefs), med, upper, encloses, 2)
    return [a + b for a, b in zip(vals, corr)]


def _rates_path_a(med, ext, upper, h, dps):
    pieces, encloses = _detour(ext, 2 * h, 0, dps, "gauss-legendre", "h")
    return _with_upper(med, h, upper, pieces, encloses, dps)


def _rates_path_b(med, ext, upper, h, dps):
    """Over the trapezoid 0 -> b(1 + i) -> S - b + ib -> S (tanh-sinh), then the
    real axis; cut short where exp(-(lam - K) 2h) is negligible."""
    K, sing = ext
    k1 = med.k_u
    S = 2 * K + k1 / 4
    b = 0.35 * K
    cap = 12 / (2 * h)
    stop = K + _decay_digits(dps) / (2 * h)
    corners = [mp.mpc(0), mp.mpc(b, b)]
    corners += [mp.mpc(stop, b)] if stop <= S - b else [mp.mpc(S - b, b), mp.mpc(S)]
    pieces = []
    for p, q in zip(corners, corners[1:]):
        leg = (lambda t, p=p, q=q: p + (q - p) * t, lambda t, p=p, q=q: q - p)
        pieces.append(leg + (_graded(*leg, 0, 1, sing, min(1.5 * b, cap), "h"), "tanh-sinh"))
    if stop > S:
        pieces.append(_real_segment(_graded(*_REAL, S, stop, sing, cap, "h")))

    def encloses(p):
        x, y = mp.re(p), mp.im(p)
        return 0 < x < min(S, stop) and 0 <= y < min(x, b, S - x)

    return _with_upper(med, h, upper, pieces, encloses, dps)


_MAX_SPLIT_PANELS = 4000


def _adaptive(fun, ncomp, edges, dps):
    """sum of int fun(t) dt over the panels between edges (real t), each panel
    halved until mpmath's error estimate is below 10^-(dps - 3) of the
    integral's size: the radiated power can have peaks as narrow as a leaky
    mode's width (a plasmon seen through a metal film, a weakly coupled
    guide), which no fixed panels foresee."""
    cache = {}

    def value(t):
        v = cache.get(t)
        if v is None:
            v = cache[t] = fun(t)
        return v

    scale = max(max(abs(x) for x in value((a + b) / 2)) for a, b in zip(edges, edges[1:])) or mp.mpf(1)

    def integrate(a, b):
        vals, err = [], mp.mpf(0)
        for c in range(ncomp):
            with mp.workdps(dps):
                v, e = mp.quad(lambda t: value(t)[c] / scale, [a, b], error=True, maxdegree=5)
            vals.append(v * scale)
            err = max(err, e * scale)
        return vals, err

    done = [(a, b) + integrate(a, b) for a, b in zip(edges, edges[1:])]
    tol = mp.mpf(10) ** (-(dps - 3))
    while True:
        size = max(mp.fsum(abs(p[2][c]) for p in done) for c in range(ncomp))
        bad = [p for p in done if p[3] > tol * size]
        if not bad:
            break
        if len(done) + len(bad) > _MAX_SPLIT_PANELS:
            raise ArithmeticError("radiated-power quadrature did not settle (a peak too narrow)")
        for p in bad:
            done.remove(p)
            a, b = p[0], p[1]
            m = (a + b) / 2
            done += [(a, m) + integrate(a, m), (m, b) + integrate(m, b)]
    return [mp.fsum(p[2][c] for p in done) for c in range(ncomp)]


def _panels(total_phase, arg):
    n = int(mp.ceil(total_phase / 8))
    if n > _MAX_PANELS:
        raise ValueError(f"{arg}: the radiated-power integrals would need over {_MAX_PANELS} panels")
    return max(n, 1)


def _layer_phase(med, k):
    """A bound on the phase the layers' exp(-2 g_j d_j) run through over lam in
    [0, k]; an opaque layer (|x_j| < exp(-40) throughout: Re g_j is smallest at
    lam = 0) turns nothing."""
    return mp.fsum(
        2 * d * (abs(mp.sqrt(v)) + k)
        for v, d in zip(med.ksq[1:-1], med.d)
        if 2 * d * mp.re(mp.sqrt(-v)) <= 40
    )


def _up_rates(med, h, dps):
    """Power radiated into the upper half-space over u = cos(theta), normalised to P0."""
    k1 = med.k_u
    k1s = k1 * k1
    base = [k1s - v for v in med.ksq]  # lam^2 - k_j^2 at u = 0

    def fun(u):
        uu = k1s * u * u
        g, c = _coefficients(med, [b - uu for b in base])
        rs, rp = c["s"].r, c["p"].r
        ph = mp.expj(-2 * k1 * h * u)
        return [
            mp.mpf(3) / 4 * (1 - u * u) * abs(1 + rp * ph) ** 2,
            mp.mpf(3) / 8 * (abs(1 + rs * ph) ** 2 + u * u * abs(1 - rp * ph) ** 2),
        ]

    marks = {mp.mpf(0), mp.mpf(1)}
    k2 = med.k_l
    if mp.im(k2) == 0 and 0 < mp.re(k2) < k1:
        marks.add(mp.sqrt(1 - (mp.re(k2) / k1) ** 2))
    n = _panels(2 * k1 * h + _layer_phase(med, k1), "h, layers")
    marks |= {mp.mpf(j) / n for j in range(1, n)}
    return [mp.re(v) for v in _adaptive(fun, 2, sorted(marks), dps)]


def _down_rates(med, h, dps):
    """Power radiated into a lossless lower medium over w = cos(theta_l), normalised to P0."""
    k1, k2 = med.k_u, mp.re(med.k_l)
    k2s = k2 * k2
    base = [k2s - v for v in med.ksq]
    n_ratio = k2 / k1
    tp_factor = k1 / (k2 * med.eps[0])

    def fun(w):
        ww = k2s * w * w
        g, c = _coefficients(med, [b - ww for b in base])
        g1, g2 = g[0], g[-1]
        taus, taup = c["s"].tau, c["p"].tau
        lam2 = k2s - ww
        e2 = abs(mp.exp(-g1 * h)) ** 2
        ts2 = abs(g2 * taus) ** 2
        tp2 = abs(g2 * taup * tp_factor) ** 2
        return [
            n_ratio * mp.mpf(3) / 4 * e2 * tp2 * lam2 / (k1 * k1),
            n_ratio * mp.mpf(3) / 8 * e2 * (ts2 + tp2 * abs(g1 / k1) ** 2),
        ]

    marks = {mp.mpf(0), mp.mpf(1)}
    if k2 > k1:
        marks.add(mp.sqrt(1 - (k1 / k2) ** 2))
    n = _panels(_layer_phase(med, k2), "layers")
    marks |= {mp.mpf(j) / n for j in range(1, n)}
    return [mp.re(v) for v in _adaptive(fun, 2, sorted(marks), dps)]


def _guided(med, poles, upper, h):
    """-i pi times the residues of the G_S,zz and G_S,xx integrands at the
    guided modes on the real axis of a lossless stack: the power they carry.
    There F = 2 / tau = 2 s11 / pre vanishes and Res r = (r F) / F'."""
    k1s = med.ksq[0]
    zz, xx = mp.mpc(0), mp.mpc(0)
    for pol in ("s", "p"):
        for lam in poles[pol]:
            # the real-axis integral passes below a backward mode: + i pi Res
            sign = -1 if (pol, lam) in upper else 1

            def F(t, pol=pol):
                return _coefficients(med, med.q(t * t))[1][pol].F

            # r = N / F with F = 2 / tau = 2 s11 / pre and N = r F = -2 s12 / pre
            g, c = _coefficients(med, med.q(lam * lam))
            res = c[pol].rF / mp.diff(F, lam)
            g1 = g[0]
            e = mp.exp(-2 * g1 * h) / g1
            res *= sign
            if pol == "p":
                zz += lam**3 * res * e / (4 * mp.pi * k1s)
                xx += lam * e * res * g1 * g1 / k1s / (8 * mp.pi)
            else:
                xx += lam * e * res / (8 * mp.pi)
    f = -mp.pi * mp.mpc(0, 1)
    return f * zz, f * xx


_PATH_RTOL = 1e-15


def _rates(st, h, dps):
    with mp.workdps(dps + 3):
        med = _Media(st)
        K, sing, poles, upper = _extent_cached(st, dps)
        ext = (K, sing)
        hm = mp.mpf(h)
        k1 = med.k_u
        a = _rates_path_a(med, ext, upper, hm, dps)
        b = _rates_path_b(med, ext, upper, hm, dps)
        gap = max((abs(x - y) / max(abs(x), abs(y)) if x != y else mp.mpf(0)) for x, y in zip(a, b))
        if gap > _PATH_RTOL:
            raise ArithmeticError(f"the two paths disagree by {mp.nstr(gap, 3)} (relative)")
        f = 6 * mp.pi / k1
        out = {"perp": 1 - f * mp.im(a[0]), "par": 1 - f * mp.im(a[1]), "gs_zz": a[0], "gs_xx": a[1], "path_gap": gap}
        out["up_perp"], out["up_par"] = _up_rates(med, hm, dps)
        eps_l = st.eps_l
        # |tau|^2 carries exp(-2 sum Re g_j d_j), Re g_j smallest at lam = 0
        opaque = mp.fsum(2 * d * mp.re(mp.sqrt(-v)) for v, d in zip(med.ksq[1:-1], med.d)) > 2 * _decay_digits(dps)
        if eps_l.imag == 0 and eps_l.real > 0 and not opaque:
            out["down_perp"], out["down_par"] = _down_rates(med, hm, dps)
        else:
            out["down_perp"], out["down_par"] = mp.mpf(0), mp.mpf(0)
        if med.lossless:
            gz, gx = _guided(_Media(st), poles, upper, hm)
            out["guided_perp"], out["guided_par"] = -f * mp.im(gz), -f * mp.im(gx)
        return {key: (complex(v) if key.startswith("gs_") else float(v)) for key, v in out.items()}


def stack_rates_reference(k0, eps_u, layers, eps_l, h, dps=DPS):
    """Normalised decay rates of a dipole at height h outside the stack.

    h > 0: in the upper medium, normalised to the unbounded upper medium.
    h < -T (needs a real eps_l > 0): in the lower medium, normalised to the
    unbounded lower medium (the mirrored stack).  Returns a dict of floats:
    'perp', 'par' (total, 1 - (6 pi / k) Im n.G_S.n), 'up_perp', 'up_par'
    (radiated into z > 0), 'down_perp', 'down_par' (radiated into z < -T;
    0 for a lossy or negative lower medium, whose share is absorbed or bound);
    for a lossless stack (every eps real) 'guided_perp', 'guided_par' (the
    power the guided modes and plasmons on the real axis carry off); and
    'gs_zz', 'gs_xx' (complex G_S at the emitter) and 'path_gap' (largest
    relative difference of those between the two paths, which must stay below
    1e-15 or ArithmeticError is raised)."""
    st = _stack(k0, eps_u, layers, eps_l)
    h = _finite_real("h", h)
    dps = _dps(dps)
    T = math.fsum(st.d)
    if h > 0:
        return _rates(st, h, dps)
    if h < -T:
        if not (st.eps_l.imag == 0 and st.eps_l.real > 0):
            raise ValueError("h: an emitter below the stack needs a real eps_l > 0")
        mirrored = _Stack(st.k0, st.eps_l.real, st.eps[::-1], st.d[::-1], complex(st.eps_u))
        out = _rates(mirrored, -(h + T), dps)
        for o in ("perp", "par"):
            out["up_" + o], out["down_" + o] = out["down_" + o], out["up_" + o]
        return out
    raise ValueError("h must lie outside the stack (h > 0 or h < -T)")
