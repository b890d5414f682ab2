"""How far out the adaptive method reaches: kernel evaluations per point against k rho.

The adaptive method integrates J0(lam rho) along the real axis up to
lam_mult * k (k = max(k_p, |k_m|)), so its work grows with k rho, and far out
the rows become sums of many oscillations whose rounding no tighter rtol can
beat: the point then spends its whole budget of kernel evaluations and the
call fails.  For every medium of the accuracy report (and a dense one), a
spread of heights and the ends of the accepted rtol range, this walks k rho up
a grid with the settings that quenloc.six_integrals uses by default and
prints, per case, the largest k rho that finished and the share of the budget
and the time it took there; the first k rho that failed, if any.  It sizes
the largest distance the public API accepts (quenloc._near_interface
.K_RHO_MAX).

    .venv/bin/python bench/distance_range.py        (after scripts/test.sh has built the probe)
"""

import argparse
import cmath
import math
import os
import sys
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, os.environ.get("QUENLOC_PROBE_DIR", str(ROOT / "build" / "probe")))

import _quenloc_probe as probe  # noqa: E402
import media  # noqa: E402
from report import done, tee_to  # noqa: E402

from quenloc import _near_interface as ni  # noqa: E402
from quenloc import _settings as settings
import quenloc

K_P = 1.0
MEDIA = {**media.FAR_OUT, "dense |k_m| = 1000": cmath.sqrt(1e6 - 1e3j)}
# (z, zp) in units of 1/k
HEIGHTS = {"interface": (0.0, 0.0), "above source": (0.3, -0.1), "far pair": (27.0, -3.0)}
RTOLS = (1e-12, 1e-11, 1e-10, 1e-6)
K_RHO = (1e3, 3e3, 1e4, 2e4, 5e4, 1e5, 2e5, 5e5, 1e6)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--stop", type=float, default=60.0, help="seconds per point before a case stops")
    args = parser.parse_args()
    tee_to("distance_range", "How far out the adaptive method reaches", "python bench/distance_range.py")
    print("```")
    gx, gw = (list(a) for a in quenloc.gauss_legendre(8))
    budget = probe.QL_MAX_POINT_EVALS
    lam_mult, detour = settings.LAM_MULT_DEFAULT, settings.DETOUR_DEFAULT
    print(f"budget {budget} kernel evaluations per point; lam_mult {lam_mult:g}, detour {detour:g}, 8-point Gauss, "
          "depth as six_integrals picks it; k = max(k_p, |k_m|), heights in units of 1/k")
    print(f"{'medium':<20} {'points':<13} {'rtol':>6} {'largest k rho done':>19} {'budget used':>12} "
          f"{'s/point':>8} {'first failed':>13}")
    worst = math.inf
    for name, k_m in MEDIA.items():
        kk = max(K_P, abs(k_m))
        for kind, (z, zp) in HEIGHTS.items():
            for rtol in RTOLS:
                done_at, used_at, secs, failed = 0.0, 0.0, 0.0, None
                for krho in K_RHO:
                    rho = krho / kk
                    depth = max(settings.DEFAULT_DEPTH, settings.depth_needed(kk, rho, lam_mult))
                    t0 = time.perf_counter()
                    ok, _, used = probe.six_point_one(K_P, k_m, rho, z / kk, zp / kk, rtol, lam_mult, depth, detour,
                                                      gx, gw, budget)
                    dt = time.perf_counter() - t0
                    if not ok or used >= budget:
                        failed = krho
                        break
                    done_at, used_at, secs = krho, used / budget, dt
                    if dt > args.stop:
                        break
                if failed is not None:
                    worst = min(worst, failed)
                print(f"{name:<20} {kind:<13} {rtol:>6.0e} {done_at:>19.0e} {100 * used_at:>11.1f}% {secs:>8.2f} "
                      f"{'-' if failed is None else format(failed, '.0e'):>13}", flush=True)
    print(f"first failure at k rho = {worst:.0e} over all cases" if math.isfinite(worst) else "no failure")
    print("```")
    done()


if __name__ == "__main__":
    main()
