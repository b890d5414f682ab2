"""Work of the adaptive method per point: kernel evaluations and time against rtol.

Sizes the per-point budget of kernel evaluations and the floor of rtol that
quenloc.six_integrals accepts.  For every medium of the accuracy report and a
spread of points (rho from 0 to 100/k_p, on and off the interface, far pairs
and deep sources) it counts the evaluations one point spends at each rtol,
through the test-only probe module, and prints the largest count and the
median time per point.

    .venv/bin/python bench/work_budget.py        (after scripts/test.sh has built the probe)
"""

import cmath
import os
import sys
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, os.environ.get("QUENLOC_PROBE_DIR", str(ROOT / "build" / "probe")))

import _quenloc_probe as probe  # noqa: E402
from report import done, tee_to  # noqa: E402

K_P = 1.0
MEDIA = {
    "equal": 1.0,
    "glass": 1.5,
    "high index": 3.5 - 0.01j,
    "metal": cmath.sqrt(-10 - 1j),
    "nearly equal": 1.0001 - 1e-5j,
    "water eps=80": cmath.sqrt(80.0),
}
RHOS = (0.0, 0.05, 0.5, 2.0, 10.0, 40.0, 100.0)
HEIGHTS = ((0.0, 0.0), (0.0, -0.1), (0.5, -0.5), (27.0, -3.0), (0.0, -30.0))
RTOLS = (1e-8, 1e-10, 1e-12, 1e-13, 1e-14, 1e-15)
STOP = 20.0  # seconds per (medium, rtol) before the rest of its points are skipped


def main():
    tee_to("work_budget", "Work of the adaptive method per point against rtol", "python bench/work_budget.py")
    print("```")
    gx, gw = (list(a) for a in np.polynomial.legendre.leggauss(8))
    budget = probe.QL_MAX_POINT_EVALS
    print(f"budget {budget} evaluations per point; depth 20, lam_mult 20, detour 0.5, 8-point Gauss")
    print(f"{'medium':<13} " + " ".join(f"{'rtol ' + format(r, '.0e'):>22}" for r in RTOLS))
    print(f"{'':<13} " + " ".join(f"{'max evals / median ms':>22}" for _ in RTOLS))
    overall = {r: 0 for r in RTOLS}
    for name, k_m in MEDIA.items():
        cells = []
        for rtol in RTOLS:
            counts, times, skipped = [], [], 0
            t_all = time.perf_counter()
            for rho in RHOS:
                for z, zp in HEIGHTS:
                    if rho == 0.0 and z == zp == 0.0:
                        continue
                    if time.perf_counter() - t_all > STOP:
                        skipped += 1
                        continue
                    t0 = time.perf_counter()
                    ok, _, used = probe.six_point_one(K_P, k_m, rho, z, zp, rtol, 20.0, 20, 0.5, gx, gw, budget)
                    times.append(time.perf_counter() - t0)
                    counts.append(used)
            overall[rtol] = max(overall[rtol], max(counts))
            mark = f"(+{skipped} skipped)" if skipped else ""
            cells.append(f"{max(counts):>10d} / {1e3 * np.median(times):6.2f}{mark:>1}")
        print(f"{name:<13} " + " ".join(f"{c:>22}" for c in cells))
    print("largest count per rtol: " + ", ".join(f"{r:.0e}: {overall[r]}" for r in RTOLS))
    print("```")
    done()


if __name__ == "__main__":
    main()
