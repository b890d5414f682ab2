"""Decay rates: quenloc side by side with a careful SciPy script of the
standard one-dimensional integrals over the in-plane wavenumber.

The SciPy script computes, per height h (k_0 = k_1 = 1, emitter in vacuum),

  G_zz = 1/(4 pi) int lam^3 r_p e^{-2 g h} / (k^2 g) dlam,
  G_xx = 1/(8 pi) int lam e^{-2 g h} (r_s + r_p g^2 / k^2) / g dlam,

the totals 1 - 6 pi Im G, with quad (epsrel = rtol, epsabs = 0) on the
imaginary part along a half-sine detour above the real axis over
[0, L] (clear of the branch points and the plasmon pole) and along the real
axis beyond it; and the radiated parts up with quad over u = cos(theta).
quenloc's decay_rates gives the same and the parts down, nonradiative and
plasmon besides, for the whole curve at once.

Both are run at rtol 1e-10 on 1 000 heights k0 h = 1e-3 .. 1e2 (SciPy on
every 20th and scaled, its cost being per height), one thread, over a lossy
metal, a low-loss metal and glass; accuracy against the mpmath rows of
bench/emitter_accuracy.py at its heights.  Writes
bench/results/peers_rates.md.

    python bench/peer_rates.py
"""

import json
import math
import os

os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402
from provenance import ROOT  # noqa: E402
from report import best_of, done, tee_to  # noqa: E402
from scipy.integrate import quad  # noqa: E402

import quenloc  # noqa: E402

CACHE = ROOT / "bench" / "results" / "emitter_reference_rows.json"
MEDIA = {"metal": -10 - 1j, "low-loss metal": -20 - 0.1j, "glass": 2.25}
RTOL = 1e-10
HEIGHTS = np.geomspace(1e-3, 1e2, 1000)


def _gamma(lam, k):
    g = np.sqrt(lam * lam - k * k + 0j)
    # Re g >= 0 on the real axis, g(0) = i k: the principal root, i sqrt(k^2 - lam^2) left of k.
    return np.where(g.real < 0, -g, g) if np.ndim(g) else (-g if g.real < 0 else g)


def _integrands(lam, h, eps):
    k2 = np.sqrt(complex(eps))
    if k2.imag > 0:
        k2 = -k2
    g1 = _gamma(lam, 1.0)
    if abs(lam.imag) == 0 and lam.real < 1.0:
        g1 = 1j * math.sqrt(1.0 - lam.real**2)
    g2 = np.sqrt(lam * lam - k2 * k2)
    if g2.real < 0:
        g2 = -g2
    rs = (g1 - g2) / (g1 + g2)
    rp = (k2 * k2 * g1 - g2) / (k2 * k2 * g1 + g2)
    e = np.exp(-2 * g1 * h)
    return lam**3 * rp * e / g1 / (4 * math.pi), lam * e * (rs + rp * g1 * g1) / g1 / (8 * math.pi)


def scipy_rates(h, eps, rtol=RTOL):
    """(perp, par, up_perp, up_par) by quad."""
    k_sp = abs(np.sqrt(eps / (eps + 1.0)))
    L = 1.5 * max(abs(np.sqrt(complex(eps))), k_sp, 1.0)
    d = 0.3

    def detour(t, which):
        lam = t + 1j * d * math.sin(math.pi * t / L)
        dlam = 1 + 1j * d * math.pi / L * math.cos(math.pi * t / L)
        return (_integrands(lam, h, eps)[which] * dlam).imag

    def axis(t, which):
        return _integrands(complex(t, 0.0), h, eps)[which].imag

    out = []
    for which in (0, 1):
        a = quad(detour, 0.0, L, args=(which,), epsabs=0.0, epsrel=rtol, limit=400)[0]
        b = quad(axis, L, np.inf, args=(which,), epsabs=0.0, epsrel=rtol, limit=400)[0]
        out.append(1.0 - 6.0 * math.pi * (a + b))
    k2 = np.sqrt(complex(eps))

    def fresnel(u):
        s2 = 1 - u * u
        g1 = 1j * u
        g2 = np.sqrt(s2 - k2 * k2)
        if g2.real < 0:
            g2 = -g2
        return (g1 - g2) / (g1 + g2), (k2 * k2 * g1 - g2) / (k2 * k2 * g1 + g2)

    def up_perp(u):
        rs, rp = fresnel(u)
        return 0.75 * (1 - u * u) * abs(1 + rp * np.exp(-2j * h * u)) ** 2

    def up_par(u):
        rs, rp = fresnel(u)
        ph = np.exp(-2j * h * u)
        return 0.375 * (abs(1 + rs * ph) ** 2 + u * u * abs(1 - rp * ph) ** 2)

    for f in (up_perp, up_par):
        out.append(quad(f, 0.0, 1.0, epsabs=0.0, epsrel=rtol, limit=400)[0])
    return out


def main():
    tee_to("peers_rates", "Decay rates: quenloc against a SciPy script of the one-dimensional integrals",
           "python bench/peer_rates.py")
    rows = json.loads(CACHE.read_text()) if CACHE.exists() else {}
    print("```")
    print(f"rtol {RTOL:g}, 1 000 heights k0 h = 1e-3 .. 1e2, one thread, best of 5 (SciPy: every 20th height, "
          "scaled to 1 000)")
    print(f"{'medium':16} {'quenloc ms':>11} {'SciPy ms':>11} {'ratio':>8}   {'quenloc err':>12} {'SciPy err':>10}")
    for name, eps in MEDIA.items():
        t_q = best_of(lambda: quenloc.decay_rates(1.0, 1.0, eps, HEIGHTS, rtol=RTOL, n_threads=1))
        sub = HEIGHTS[::20]
        t_s = best_of(lambda: [scipy_rates(h, eps) for h in sub], repeats=2) * len(HEIGHTS) / len(sub)
        err_q = err_s = 0.0
        for key, ref in rows.items():
            if not key.startswith(f"('rates', {complex(eps)!r},"):
                continue
            h = float(key.rsplit(",", 1)[1].rstrip(")"))
            q = quenloc.decay_rates(1.0, 1.0, eps, [h], rtol=RTOL)
            s = scipy_rates(h, eps)
            got_q = (q.perpendicular.total[0], q.parallel.total[0], q.perpendicular.up[0], q.parallel.up[0])
            truth = (ref["perp"], ref["par"], ref["up_perp"], ref["up_par"])
            err_q = max(err_q, max(abs(a / b - 1) for a, b in zip(got_q, truth)))
            err_s = max(err_s, max(abs(a / b - 1) for a, b in zip(s, truth)))
        print(f"{name:16} {t_q * 1e3:11.1f} {t_s * 1e3:11.0f} {t_s / t_q:8.0f}   {err_q:12.1e} {err_s:10.1e}")
    print()
    print("quenloc: totals, radiated up and down, nonradiative and plasmon parts, both orientations;")
    print("SciPy: the totals and the parts radiated up, both orientations. err: worst relative error of the totals")
    print("and the parts up against the mpmath reference at k0 h = 1e-3, 1e-2, 0.1, 1, 10, 100.")
    print("```")
    done()


if __name__ == "__main__":
    main()
