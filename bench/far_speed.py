"""What a point costs as the distance grows: the near path, then the far-zone path.

For the media of the far-out benchmarks (bench/media.py, k_p = 1) and
k rho = 10 .. 1e8 (k = max(k_p, |k_m|)), the time per point of

* the adaptive method (six_integrals(..., method="batch")) over 100 points of
  one distance with heights z = 0 .. 1 above a source at zp = -0.1, and
* the column method (method="columns") over 20 columns of 50 members each
  at distances within 1 % below it,

each as the best of three runs and as a ratio to k rho = 10; then the
points per second of a map of 200 x 100 points over rho = 1e2 .. 1e5 (log
spaced, z = 0 .. 2) against today's near map of 200 x 100 points over
rho = 0 .. 10, both at the default rtol and method, on the machine's threads.

    .venv/bin/python bench/far_speed.py
"""


import numpy as np
from media import FAR_OUT
from report import best_of, done, tee_to

import quenloc
from quenloc import _api
from quenloc._far_zone import far_candidates

K_RHO = (10.0, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8)
RTOL = 1e-10


def per_point(k_m, k_rho, method):
    kk = max(1.0, abs(k_m))
    if method == "batch":
        rho = np.full(100, k_rho / kk)
        z = np.linspace(0.0, 1.0, 100)
    else:
        rho = np.repeat(k_rho / kk * np.linspace(0.99, 1.0, 20), 50)
        z = np.tile(np.linspace(0.0, 1.0, 50), 20)
    zp = np.full(rho.shape, -0.1)
    far = far_candidates(1.0, k_m, rho, z, zp).mean()
    t = best_of(lambda: quenloc.six_integrals(1.0, k_m, rho, z, zp, method=method, rtol=RTOL), 3)
    return t / rho.size, far


def main():
    tee_to("far_speed", "Cost per point against distance, and far maps against near maps", "bench/far_speed.py")
    print(f"rtol {RTOL:g}, {_api.openmp_threads()} OpenMP threads; microseconds per point (ratio to k rho = 10);")
    print("'far' is the share of the points the far-zone path takes.\n")
    worst = {"batch": 0.0, "columns": 0.0}
    for method in ("batch", "columns"):
        print(f"## {method}\n")
        print("| medium | " + " | ".join(f"{k:.0e}" for k in K_RHO) + " |")
        print("|---|" + "---|" * len(K_RHO))
        for name, k_m in FAR_OUT.items():
            cells = []
            base = None
            for k_rho in K_RHO:
                t, far = per_point(complex(k_m), k_rho, method)
                base = t if base is None else base
                if k_rho >= 1e6:
                    worst[method] = max(worst[method], t / base)
                cells.append(f"{t * 1e6:.0f} ({t / base:.2f}{', far' if far == 1 else ''})")
            print(f"| {name} | " + " | ".join(cells) + " |")
        print()
    print("Largest cost per point at k rho >= 1e6 over the cost at k rho = 10: "
          f"adaptive {worst['batch']:.2f}, columns {worst['columns']:.2f}\n")

    print("## Maps of 200 x 100 points (default rtol and method)\n")
    print("| medium | near map, rho 0 .. 10 (points/s) | far map, rho 1e2 .. 1e5 (points/s) | far / near |")
    print("|---|---|---|---|")
    z = np.linspace(0.0, 2.0, 100)
    for name in ("glass", "low-loss metal", "metal"):
        k_m = complex(FAR_OUT[name])
        near_rho, far_rho = np.linspace(0.0, 10.0, 200), np.geomspace(1e2, 1e5, 200)
        rates = []
        for rho in (near_rho, far_rho):
            R, Z = np.meshgrid(rho, z, indexing="ij")
            rates.append(R.size / best_of(lambda: quenloc.six_integrals(1.0, k_m, R, Z, -0.1), 3))
        print(f"| {name} | {rates[0]:.3g} | {rates[1]:.3g} | {rates[1] / rates[0]:.2f} |")
    done()


if __name__ == "__main__":
    main()
