"""What the column method's choice of resolution costs.

On the main job's kind of map (rho 0 .. 10/k_p, z 0 .. 5/k_p, source at
z' = -0.1/k_p, below glass and below a lossy metal) it times, side by side
in one run and on one thread:

* the call to a tolerance (``six_columns(rtol=...)``: the search over p per
  column, then the rows at the chosen p), with and without error estimates;
* the plain column call at the resolution each column ends up with (columns
  grouped by their chosen p, one fixed-p call per group, same detour and
  lam_mult, so the same rule);
* the plain call at the old default p = 3 with the old detour 0.5.

and, for the adaptive method, the cost of ``error=True`` (a second
evaluation on other nodes at rtol / 10) on 200 points per medium scattered
over rho 0 .. 100/k_p, z 0 .. 5/k_p, z' -5/k_p .. 0, as the ratio to the plain
call.

Times are the calling thread's CPU time (a one-thread call computes on it),
which other processes on a shared machine do not inflate.  It prints the ratio of the first to the second (the cost of the estimate)
and the p chosen per column.  Output also goes to bench/results/column_rtol.md.

    .venv/bin/python bench/column_rtol.py [--nrho 200 --nz 100 --repeat 3]
"""

import argparse
import time

import numpy as np
from report import done, tee_to

import quenloc
from quenloc import _settings as settings
from quenloc import _near_interface as ni

CASES = {"glass (eps 2.25)": 2.25, "metal (eps -10-1j)": -10 - 1j}


def best_of(repeat, fn):
    times = []
    for _ in range(repeat):
        t0 = time.thread_time()
        out = fn()
        times.append(time.thread_time() - t0)
    return min(times), out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nrho", type=int, default=200)
    parser.add_argument("--nz", type=int, default=100)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    tee_to("column_rtol", "What the column method pays for its choice of resolution", "python bench/column_rtol.py")
    print("```")
    rho = np.repeat(np.linspace(0.0, 10.0, args.nrho), args.nz)
    z = np.tile(np.linspace(0.0, 5.0, args.nz), args.nrho)
    zp = np.full(rho.size, -0.1)
    print(f"{args.nrho} x {args.nz} map, one thread, best of {args.repeat}; CPU seconds")
    with quenloc._resources.openmp_team(1):
        for name, eps in CASES.items():
            k_m = quenloc.k_medium(1.0, eps)
            for rtol in (1e-6, 1e-8, 1e-10):
                t_rtol, res = best_of(args.repeat, lambda: ni._columns(1.0, k_m, rho, z, zp, rtol=rtol, n_threads=1))
                t_err, _ = best_of(args.repeat,
                                   lambda: ni._columns(1.0, k_m, rho, z, zp, rtol=rtol, n_threads=1, error=True))

                def plain():
                    for p in np.unique(res.p[res.p > 0]):
                        cols = np.isin(rho, res.col_rho[res.p == p])
                        ni.six_columns(1.0, k_m, rho[cols], z[cols], zp[cols], p=int(p), n_threads=1,
                                       detour=settings.DETOUR_COLUMNS, lam_mult=settings.LAM_MULT_DEFAULT)

                t_plain, _ = best_of(args.repeat, plain)
                hist = ", ".join(f"p={p}: {n}" for p, n in enumerate(np.bincount(res.p)) if n)
                print(f"{name:<20} rtol {rtol:.0e}: to rtol {t_rtol:6.3f}  with errors {t_err:6.3f}  "
                      f"plain at chosen p {t_plain:6.3f}  ratio {t_rtol / t_plain:4.2f}  ({hist} columns)")
            t_old, _ = best_of(args.repeat, lambda: ni.six_columns(1.0, k_m, rho, z, zp, p=3, n_threads=1))
            print(f"{name:<20} old default p = 3, detour 0.5: {t_old:6.3f}")
        print()
        print("adaptive method, 200 scattered points, rtol 1e-10: plain call and error=True, CPU seconds")
        rng = np.random.default_rng(1)
        pr, pz, pzp = rng.uniform(0, 100, 200), rng.uniform(0, 5, 200), -rng.uniform(0, 5, 200)
        for name, eps in CASES.items():
            k_m = quenloc.k_medium(1.0, eps)
            t_one, _ = best_of(args.repeat, lambda: ni.six_point(1.0, k_m, pr, pz, pzp))
            t_two, _ = best_of(args.repeat, lambda: ni.six_point(1.0, k_m, pr, pz, pzp, error=True))
            print(f"{name:<20} plain {t_one:6.3f}  with errors {t_two:6.3f}  ratio {t_two / t_one:4.2f}")
    print("```")
    done()


if __name__ == "__main__":
    main()
