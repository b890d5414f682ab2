"""What the fields cost beside the six integrals.

On a map of the main job's kind (by default a 200 x 100 grid, that of
``quenloc map``; the main job's own is 240 x 120: rho 0 .. 10/k_p in the
plane y = 0 through the source, z 0 .. 5/k_p, source at z' = -0.1/k_p, below
glass and below a lossy metal) it times, side by side in one run, by the same method:

* ``six_integrals`` on the grid;
* ``green_tensor`` (G: five integrals, then the assembly);
* ``green_tensor(curl=True)`` (G and curl G: ten integrals), which is what
  ``dipole_field(H=True)`` costs;

by the column method on the whole grid and by the adaptive method on a
sample of it, and prints each time over the six integrals' time.  Output
also goes to bench/results/fields_speed.md.

    .venv/bin/python bench/fields_speed.py [--nrho 200 --nz 100 --sample 400 --repeat 3]
"""

import argparse

import numpy as np
from report import best_of, done, tee_to

import quenloc
from quenloc._api import openmp_threads

CASES = {"glass (eps 2.25)": 2.25, "metal (eps -10-1j)": -10 - 1j}
ZP = -0.1


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nrho", type=int, default=200)
    parser.add_argument("--nz", type=int, default=100)
    parser.add_argument("--sample", type=int, default=400, help="points of the adaptive method's sample")
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    tee_to("fields_speed", "The fields beside the six integrals: time on one map", "python bench/fields_speed.py")
    rho = np.linspace(0.0, 10.0, args.nrho)[:, None]
    z = np.linspace(0.0, 5.0, args.nz)[None, :]
    rho_g, z_g = np.broadcast_arrays(rho, z)
    r = np.stack([rho_g, np.zeros_like(rho_g), z_g], axis=-1)
    rs = np.array([0.0, 0.0, ZP])
    pick = np.random.default_rng(0).choice(rho_g.size, size=min(args.sample, rho_g.size), replace=False)
    print("```")
    print(f"grid {args.nrho} x {args.nz}, rho 0 .. 10, z 0 .. 5, zp = {ZP} (units 1/k_p), rtol 1e-10, "
          f"{openmp_threads()} threads; adaptive on {pick.size} points of the grid; best of {args.repeat}")
    print()
    print(f"{'case':20} {'method':8} {'six [s]':>9} {'G [s]':>9} {'G+curl [s]':>11} {'G/six':>7} {'G+curl/six':>11}")
    for name, eps in CASES.items():
        k_m = quenloc.k_medium(1.0, eps)
        for method, sel in (("columns", slice(None)), ("batch", pick)):
            rr = r.reshape(-1, 3)[sel]
            rh, zz = rho_g.reshape(-1)[sel], z_g.reshape(-1)[sel]
            t_six = best_of(lambda: quenloc.six_integrals(1.0, k_m, rh, zz, ZP, method=method), args.repeat)
            t_g = best_of(lambda: quenloc.green_tensor(1.0, 1.0, eps, rr, rs, method=method), args.repeat)
            t_gc = best_of(lambda: quenloc.green_tensor(1.0, 1.0, eps, rr, rs, curl=True, method=method), args.repeat)
            print(f"{name:20} {method:8} {t_six:9.3f} {t_g:9.3f} {t_gc:11.3f} {t_g / t_six:7.2f} "
                  f"{t_gc / t_six:11.2f}")
    print("```")
    done()


if __name__ == "__main__":
    main()
