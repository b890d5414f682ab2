"""SciPy baseline: the six integrals with scipy.integrate.quad, written the way
a careful user would.

Path in the lam plane (P = A + i h):

  * a detour 0 -> i h -> P over the branch points k_p, k_m and the surface
    pole, with A = 1.5 max(k_p, Re k_m, Re lam_pole) and h = min(0.5 k_p, 1/rho)
    (so that |J0(lam rho)| <= e on the detour), J0 from scipy.special.jv;
  * rho = 0: the horizontal line P -> P + infinity, where exp(-lam (z - zp))
    decays (needs z - zp > 0);
  * rho > 0: J0 = (H0^(1) + H0^(2)) / 2 and each half on its own ray from P,
    H0^(1) on P + t e^{+i theta}, H0^(2) on P + t e^{-i theta}, with
    theta = atan2(rho, z - zp): the steepest-descent direction of
    exp(-/+ i lam rho - lam (z - zp)), where the integrand decays like
    exp(-t R) without oscillating (R = hypot(rho, z - zp)).  The rays stay right
    of every branch point and of the pole, so no cut is crossed.

Every leg is integrated by quad (QUADPACK QAGS on the detour, QAGI on the rays)
on the real and imaginary part of each component separately: 12 quad calls per
leg.  The kernel and Bessel factor at one node are computed once and memoised,
so the 12 calls share their common nodes.  Tolerance: epsrel = rtol and an
absolute floor 1e-2 * rtol * S, with S the largest |leg integral| of a 16-point
Gauss-Legendre sketch of the detour (a real part or an imaginary part that is
zero would otherwise never meet a purely relative test).  limit = 200
subintervals per call.

The `vector` variant integrates all six complex components of a leg in one
scipy.integrate.quad_vec call (norm 'max', same tolerances).
"""

import cmath
import math
import warnings

import numpy as np
from scipy import integrate, special

from kernel_np import kernel_scalar, surface_pole

LIMIT = 200
_GX, _GW = np.polynomial.legendre.leggauss(16)


def path_legs(k_p, k_m, rho, z, zp):
    """List of (lam(t), dlam/dt, bessel(lam), t0, t1) legs of the path."""
    s = z - zp
    pole = surface_pole(complex(k_p), complex(k_m))
    top = max(k_p, k_m.real, pole.real if pole is not None else 0.0)
    A = 1.5 * top
    h = 0.5 * k_p if rho == 0 else min(0.5 * k_p, 1.0 / rho)
    P = complex(A, h)
    j0 = (lambda lam: 1.0) if rho == 0 else (lambda lam: special.jv(0, lam * rho))
    legs = [
        (lambda t: 1j * h * t, 1j * h, j0, 0.0, 1.0),
        (lambda t: complex(A * t, h), complex(A, 0.0), j0, 0.0, 1.0),
    ]
    if rho == 0:
        legs.append((lambda t: P + t, 1.0 + 0j, j0, 0.0, math.inf))
    else:
        theta = math.atan2(rho, s)
        up, down = cmath.exp(1j * theta), cmath.exp(-1j * theta)
        legs.append((lambda t: P + t * up, up, lambda lam: 0.5 * special.hankel1(0, lam * rho), 0.0, math.inf))
        legs.append((lambda t: P + t * down, down, lambda lam: 0.5 * special.hankel2(0, lam * rho), 0.0, math.inf))
    return legs


def scipy_six(k_p, k_m, rho, z, zp, rtol, vector=False):
    """Six integrals of one point; returns (values, number of kernel evaluations,
    number of quad calls that warned)."""
    k_p, k_m = float(k_p), complex(k_m)
    kp2, km2 = k_p * k_p, k_m * k_m
    legs = path_legs(k_p, k_m, rho, z, zp)
    n_eval = 0

    def make_f(lam_of, dlam, bes):
        memo = {}

        def f(t):
            nonlocal n_eval
            r = memo.get(t)
            if r is None:
                lam = lam_of(t)
                fac = bes(lam) * dlam
                r = [v * fac for v in kernel_scalar(lam, k_p, k_m, kp2, km2, z, zp)]
                memo[t] = r
                n_eval += 1
            return r

        return f

    # absolute floor from a sketch of the detour
    scale = 0.0
    for lam_of, dlam, bes, t0, t1 in legs[:2]:
        f = make_f(lam_of, dlam, bes)
        acc = np.zeros(6, complex)
        for x, w in zip(_GX, _GW):
            acc += w * np.array(f(t0 + (t1 - t0) * (x + 1) / 2))
        scale = max(scale, float(np.max(np.abs(acc))) * (t1 - t0) / 2)
    epsabs = 1e-2 * rtol * scale if scale > 0 else 1e-300

    total = np.zeros(6, complex)
    n_warn = 0
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", integrate.IntegrationWarning)
        for lam_of, dlam, bes, t0, t1 in legs:
            f = make_f(lam_of, dlam, bes)
            if vector:
                val, _ = integrate.quad_vec(
                    lambda t: np.array(f(t)), t0, t1, epsabs=epsabs, epsrel=rtol, norm="max", limit=LIMIT
                )
                total += val
                continue
            for c in range(6):
                re, _ = integrate.quad(lambda t: f(t)[c].real, t0, t1, epsabs=epsabs, epsrel=rtol, limit=LIMIT)
                im, _ = integrate.quad(lambda t: f(t)[c].imag, t0, t1, epsabs=epsabs, epsrel=rtol, limit=LIMIT)
                total[c] += complex(re, im)
        n_warn = sum(1 for w in caught if issubclass(w.category, integrate.IntegrationWarning))
    return total, n_eval, n_warn
