"""Where the numerical settings keep their documented accuracy.

For each setting of quenloc.six_integrals (lam_mult, detour, depth, n_gauss,
and rtol of the adaptive method) it sweeps the value with the others at their
defaults, over the media of the accuracy report and points from the axis to
rho = 100/k_p (on and off the interface, a far pair, a deep source), and
prints the worst row error of the adaptive method (rtol 1e-10 and 1e-6)
and of the column method (p = 3) against high-precision truth (see
bench/refcache.py).  The accepted ranges in quenloc/_near_interface.py come
from this table.  The tables also go to bench/results/settings_ranges.md
(--out moves it), which the documentation shows.

    .venv/bin/python bench/settings_ranges.py

A 1-point Gauss rule is left out of the sweep: no point meets rtol with it,
so each one runs to the adaptive method's work budget (seconds per point).
"""

import argparse
import cmath
import time
from pathlib import Path

import numpy as np
from provenance import ROOT, header
from refcache import Reference, row_errors

from quenloc import _near_interface_accel as accel

K_P = 1.0
MEDIA = {
    "equal": 1.0,
    "glass": 1.5,
    "high index": 3.5 - 0.01j,
    "metal": cmath.sqrt(-10 - 1j),
    "nearly equal": 1.0001 - 1e-5j,
}
POINTS = np.array([
    (0.0, 0.3, -0.2), (0.05, 0.0, 0.0), (0.5, 0.1, -0.1), (2.0, 0.0, -0.1), (10.0, 0.0, 0.0),
    (40.0, 0.0, 0.0), (40.0, 0.5, -0.5), (100.0, 0.0, -0.1), (2.0, 27.0, -3.0), (2.0, 0.0, -30.0),
])
DEFAULTS = dict(lam_mult=4.0, detour=0.5, depth=20, n_gauss=8, p=3)
SWEEPS = {
    "lam_mult": (1.1, 1.5, 2.0, 3.0, 5.0, 10.0, 20.0, 50.0, 100.0, 200.0, 1000.0),
    "detour": (0.0, 0.01, 0.05, 0.1, 0.2, 0.5, 1.0, 2.0, 5.0, 10.0, 50.0),
    "depth": (0, 2, 4, 6, 8, 10, 12, 14, 16, 20, 30, 64),
    "n_gauss": (2, 3, 4, 5, 6, 8, 10, 12, 16, 24, 32, 64),
}


def evaluate(k_m, settings, rtol):
    gx, gw = np.polynomial.legendre.leggauss(settings["n_gauss"])
    rho, z, zp = POINTS.T
    batch = accel.near_interface_six_batch(K_P, k_m, rho, z, zp, rtol, settings["lam_mult"], settings["depth"],
                                           settings["detour"], gx, gw)
    cols = np.empty_like(batch)
    for i, (r, a, b) in enumerate(POINTS):
        cols[i] = accel.near_interface_six_columns(K_P, k_m, [r], [0, 1], [a], [b], settings["lam_mult"],
                                                   settings["p"], settings["detour"], 0, gx, gw)[0]
    return batch, cols


def write_markdown(path, sweeps, rtols, seconds):
    lines = header("Where the numerical settings keep their accuracy", "python bench/settings_ranges.py", seconds)
    lines += [
        f"Worst row error over {len(MEDIA)} media ({', '.join(MEDIA)}) x {len(POINTS)} points (rho from 0 to "
        f"{POINTS[:, 0].max():g}/k_p, on and off the interface, a far pair, a deep source) against high-precision "
        "truth, sweeping one setting with the others at their defaults "
        f"({', '.join(f'{k} {v:g}' for k, v in DEFAULTS.items())}); inf: not finite or refused by the native core; "
        "not run: the column method is evaluated only where the adaptive call at rtol 1e-10 succeeded.",
        "",
        "| setting | value | adaptive, rtol 1e-10 | adaptive, rtol 1e-6 | columns, p = 3 | time [s] |",
        "|---|---|---|---|---|---|",
    ]
    lines += [f"| {name} | {value:g} | {a:.1e} | {b:.1e} | {'not run' if np.isnan(c) else f'{c:.1e}'} | {t:.1f} |"
              for name, value, a, b, c, t in sweeps]
    lines += ["", "The adaptive method's rtol (defaults otherwise): worst row error and its ratio to rtol.", "",
              "| rtol | worst row error | ratio |", "|---|---|---|"]
    lines += [f"| {rtol:.0e} | {w:.1e} | {w / rtol:.2g} |" for rtol, w in rtols]
    Path(path).write_text("\n".join(lines) + "\n")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", default=str(ROOT / "bench" / "results" / "settings_ranges.md"), help="Markdown output")
    args = ap.parse_args()
    t_start = time.perf_counter()
    sweeps, rtols = [], []
    ref = Reference()
    truth = {name: ref.rows_for(K_P, k_m, *POINTS.T) for name, k_m in MEDIA.items()}
    ref.save()
    print(f"worst row error over {len(MEDIA)} media x {len(POINTS)} points (rho 0 .. 100/k_p); "
          f"others at {DEFAULTS}")
    print(f"{'setting':<9} {'value':>7} {'batch 1e-10':>12} {'batch 1e-6':>11} {'columns p=3':>12} {'time s':>7}")
    for name, values in SWEEPS.items():
        for value in values:
            settings = dict(DEFAULTS, **{name: value})
            t0 = time.perf_counter()
            worst = [0.0, 0.0, np.nan]  # nan: the column method not run (the adaptive call failed first)
            for medium, k_m in MEDIA.items():
                for j, rtol in enumerate((1e-10, 1e-6)):
                    try:
                        batch, cols = evaluate(k_m, settings, rtol)
                    except (RuntimeError, ValueError):
                        worst[j] = np.inf
                        continue
                    worst[j] = max(worst[j], np.nanmax(np.where(np.isfinite(batch).all(1), row_errors(batch, truth[medium]), np.inf)))
                    if j == 0:
                        e = row_errors(cols, truth[medium])
                        worst[2] = np.fmax(worst[2], np.nanmax(np.where(np.isfinite(e), e, np.inf)))
            print(f"{name:<9} {value:>7g} {worst[0]:12.1e} {worst[1]:11.1e} {worst[2]:12.1e} "
                  f"{time.perf_counter() - t0:7.1f}", flush=True)
            sweeps.append((name, value, *worst, time.perf_counter() - t0))
    print("\nrtol of the adaptive method (defaults otherwise): worst row error / rtol")
    for rtol in (1e-1, 1e-2, 1e-3, 1e-4, 1e-5, 1e-6, 1e-8, 1e-10, 1e-11, 1e-12):
        worst = 0.0
        for medium, k_m in MEDIA.items():
            batch, _ = evaluate(k_m, DEFAULTS, rtol)
            worst = max(worst, row_errors(batch, truth[medium]).max())
        print(f"rtol {rtol:7.0e}: worst {worst:8.1e}  ratio {worst / rtol:8.2g}", flush=True)
        rtols.append((rtol, worst))
    write_markdown(args.out, sweeps, rtols, time.perf_counter() - t_start)
    print(f"wrote {args.out}")


if __name__ == "__main__":
    main()
