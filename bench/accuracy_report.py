"""Accuracy report of both methods against independent truth, over ranges.

For every medium, every kind of point (both on the interface; observer
above a shallow source; a far pair; a deep source) and rho from 0 to
100/k_p it prints the worst row error of

* the adaptive method at the default rtol 1e-10,
* the column method at the default rtol 1e-10 (resolution chosen per
  column, adaptive fallback for columns that cannot get there), with the
  resolutions it chose and the columns it handed to the adaptive method,
* the column method at fixed p = 1 .. 5 (default arch height 0.5),

and, for both methods at their defaults, the largest ratio of the true row
error to the estimate that ``error=True`` returns.  Then the cases of the
issue table that first measured the column method (equal media along the
interface for 400 values of rho, rho up to 1e4, nearly equal and high-index
media at large rho).  Truth: the closed forms for equal media, the mpmath
reference of tests/reference.py otherwise (bench/refcache.py).  The error of
a row is its largest component deviation over the row's largest reference
modulus.  Output also goes to bench/results/accuracy.md.

    .venv/bin/python bench/accuracy_report.py
"""

import argparse
import time

import numpy as np
import media
from refcache import Reference, row_errors
from report import done, tee_to

from quenloc import _near_interface as ni

K_P = 1.0
RTOL = 1e-10
FIXED_P = (1, 2, 3, 4, 5)
MEDIA = media.REPORT
RHOS = (0.0, 0.05, 0.5, 2.0, 5.0, 10.0, 20.0, 40.0, 60.0, 100.0)
KINDS = {
    "interface": (0.0, 0.0),
    "above source": (0.5, -0.1),
    "far pair": (27.0, -3.0),
    "deep source": (0.0, -30.0),
}


def estimate_ratio(err, est):
    """Largest true error over the estimate, where the true error is above
    rounding (1e-14); 0 when no row has such an error."""
    err, est = np.asarray(err), np.asarray(est)
    keep = err > 1e-14
    if not keep.any():
        return 0.0
    with np.errstate(divide="ignore"):
        return float(np.max(err[keep] / est[keep]))


def regime(k_m, rho, z, zp, truth, lam_mult=None):
    """Row errors of both methods (one column per rho) and the estimates' ratios."""
    extra = {} if lam_mult is None else {"lam_mult": lam_mult}
    batch, b_est = ni.six_point(K_P, k_m, rho, z, zp, rtol=RTOL, error=True, **extra)
    cols = ni._columns(K_P, k_m, rho, z, zp, rtol=RTOL, error=True, **extra)
    e_b, e_c = row_errors(batch, truth), row_errors(cols.values, truth)
    fixed = [row_errors(ni.six_columns(K_P, k_m, rho, z, zp, p=p), truth).max() for p in FIXED_P]
    return dict(batch=e_b.max(), columns=e_c.max(), p=cols.p, fixed=fixed,
                r_b=estimate_ratio(e_b, b_est), r_c=estimate_ratio(e_c, cols.errors))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lam-mult", type=float, default=None, help="lam_mult of both methods (default: theirs)")
    args = parser.parse_args()
    if args.lam_mult is None:
        tee_to("accuracy", "Accuracy of both methods against independent truth", "python bench/accuracy_report.py")
    else:
        print(f"(lam_mult {args.lam_mult:g}; not written to bench/results)")
    t0 = time.time()
    ref = Reference()
    print("```")
    print(f"worst row error over rho = {', '.join(f'{r:g}' for r in RHOS)} (units 1/k_p, k_p = {K_P:g}); "
          f"rtol {RTOL:g}; columns: resolution chosen per column (fb = columns handed to the adaptive method)")
    head = (f"{'medium':<18} {'points':<13} {'batch':>8} {'columns':>8} {'p chosen':>9} "
            + " ".join(f"{'p=' + str(p):>8}" for p in FIXED_P) + f" {'est b':>6} {'est c':>6}")
    print(head)
    print("-" * len(head))
    worst = dict(batch=0.0, columns=0.0, r_b=0.0, r_c=0.0, fallback=0, columns_total=0)
    for medium, k_m in MEDIA.items():
        for kind, (z0, zp0) in KINDS.items():
            rho = np.array([r for r in RHOS if not (r == 0.0 and z0 == zp0 == 0.0)])
            z, zp = np.full(rho.size, z0), np.full(rho.size, zp0)
            truth = ref.rows_for(K_P, k_m, rho, z, zp)
            ref.save()
            r = regime(k_m, rho, z, zp, truth, args.lam_mult)
            chosen = r["p"]
            fb = int((chosen == 0).sum())
            ps = f"{chosen[chosen > 0].min()}-{chosen.max()}" if (chosen > 0).any() else "-"
            print(f"{medium:<18} {kind:<13} {r['batch']:8.1e} {r['columns']:8.1e} {ps + (f' fb{fb}' if fb else ''):>9} "
                  + " ".join(f"{e:8.1e}" for e in r["fixed"]) + f" {r['r_b']:6.2f} {r['r_c']:6.2f}", flush=True)
            for key in ("batch", "columns", "r_b", "r_c"):
                worst[key] = max(worst[key], r[key])
            worst["fallback"] += fb
            worst["columns_total"] += chosen.size
    print(f"\nworst over the report: batch {worst['batch']:.1e}, columns {worst['columns']:.1e}; "
          f"true error / estimate at most {worst['r_b']:.2f} (batch) and {worst['r_c']:.2f} (columns) "
          f"where the error is above 1e-14; {worst['fallback']} of {worst['columns_total']} columns went to the "
          "adaptive method")

    print("\nthe cases of the first measurement of the column method (then at fixed p = 3):")
    cases = [
        ("equal, interface, rho 0.5..40 (400 values)", 1.0, np.linspace(0.5, 40.0, 400), 0.0, 0.0),
        ("equal, interface, rho 45 and 50", 1.0, np.array([45.0, 50.0]), 0.0, 0.0),
        ("equal, rho 100; 1e3 .. 1e4", 1.0, np.array([100.0, 1e3, 3e3, 1e4]), 0.0, 0.0),
        ("nearly equal 1e-6, rho 56, z 0.001, zp -0.14", 1.0001 - 1e-6j, np.array([56.0]), 0.001, -0.14),
        ("high index 6, rho 49..54, source below", 6.0 - 0.1j, np.linspace(49.0, 54.0, 6), 0.0, -0.1),
    ]
    print(f"{'case':<46} {'batch':>8} {'columns':>8} {'p chosen':>9} {'p=3 fixed':>9}")
    for name, k_m, rho, z0, zp0 in cases:
        z, zp = np.full(rho.size, z0), np.full(rho.size, zp0)
        truth = ref.rows_for(K_P, k_m, rho, z, zp)
        ref.save()
        batch = ni.six_point(K_P, k_m, rho, z, zp, rtol=RTOL)
        cols = ni._columns(K_P, k_m, rho, z, zp, rtol=RTOL)
        old = ni.six_columns(K_P, k_m, rho, z, zp, p=3)
        chosen = cols.p
        fb = int((chosen == 0).sum())
        ps = f"{chosen[chosen > 0].min()}-{chosen.max()}" if (chosen > 0).any() else "-"
        print(f"{name:<46} {row_errors(batch, truth).max():8.1e} {row_errors(cols.values, truth).max():8.1e} "
              f"{ps + (f' fb{fb}' if fb else ''):>9} {row_errors(old, truth).max():9.1e}", flush=True)
    print(f"\n({time.time() - t0:.0f} s)")
    print("```")
    done()


if __name__ == "__main__":
    main()
