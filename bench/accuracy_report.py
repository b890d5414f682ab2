"""Accuracy report of both native methods against independent truth.

For every regime (media x kind of column) it prints the worst row error of
near_interface_six_batch (rtol 1e-10) and of near_interface_six_columns at
p = 1..4, and the node count K of the column rule at each p.  Truth is the
closed form for equal media and the mpmath reference of tests/reference.py
otherwise.  The error of a row is the largest deviation over the six
components divided by the largest reference magnitude of that row.  The
table also goes to bench/results/accuracy.md (--out moves it), which the
documentation shows.

    .venv/bin/python bench/accuracy_report.py
"""

import argparse

import cmath
import os
import sys
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, os.environ.get("QUENLOC_PROBE_DIR", str(ROOT / "build" / "probe")))

import _quenloc_probe as probe  # noqa: E402
from provenance import header  # noqa: E402
from reference import equal_media_six, reference_six  # noqa: E402

from quenloc import _near_interface_accel as accel  # noqa: E402

K_P = 1.0
RTOL, LAM_MULT, DEPTH, DETOUR = 1e-10, 20.0, 20, 0.5
PS = (1, 2, 3, 4)

MEDIA = {
    "equal k=1": 1.0,
    "metal": K_P * cmath.sqrt(-10 - 1j),
    "high index": 3.5 - 0.01j,
    "nearly equal": 1.0001 - 1e-5j,
    "glass": 1.5,
}

# kind of column -> (rho, members (z, zp)), lengths in units of 1 / k_p
COLUMNS = {
    "axis": (0.0, ((0.3, -0.2),)),
    "small rho": (0.05, ((0.0, 0.0), (0.1, -0.1))),
    "rho 40, interface": (40.0, ((0.0, 0.0), (0.5, -0.5))),
    "far pair s=30": (2.0, ((27.0, -3.0),)),
    "deep source s=30": (2.0, ((0.0, -30.0),)),
}


def truth(k_m, rho, z, zp):
    if k_m == K_P:
        return np.array(equal_media_six(K_P, rho, z, zp))
    return np.array(reference_six(K_P, k_m, rho, z, zp))


def worst(got, ref):
    return float(np.max(np.max(np.abs(got - ref), axis=1) / np.max(np.abs(ref), axis=1)))


def write_markdown(path, table, seconds):
    cols = ["medium", "column", "adaptive (batch)"] + [f"columns p={p}" for p in PS] + [f"K at p={','.join(map(str, PS))}"]
    lines = header("Accuracy of both methods against independent truth", "python bench/accuracy_report.py", seconds)
    lines += [
        f"Worst row error per regime (k_p = {K_P:g}): the largest deviation over the six components divided by the "
        "largest reference magnitude of the row. Truth: the closed forms for equal media, the 34-digit mpmath "
        f"reference of tests/reference.py otherwise. Adaptive method: rtol {RTOL:g}, depth {DEPTH}; both methods "
        f"lam_mult {LAM_MULT:g}, detour {DETOUR:g}, 8-point Gauss-Legendre. K: nodes of the column rule at each p. "
        "Lengths in units of 1/k_p; the kinds of column: "
        + "; ".join(f"{kind}: rho = {rho:g}, (z, zp) = {', '.join(f'({a:g}, {b:g})' for a, b in members)}"
                    for kind, (rho, members) in COLUMNS.items()) + ".",
        "",
        "| " + " | ".join(cols) + " |",
        "|" + "---|" * len(cols),
    ]
    lines += ["| " + " | ".join(row) + " |" for row in table]
    Path(path).write_text("\n".join(lines) + "\n")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", default=str(ROOT / "bench" / "results" / "accuracy.md"), help="Markdown output")
    args = ap.parse_args()
    gx, gw = np.polynomial.legendre.leggauss(8)
    t0 = time.time()
    table = []
    head = f"{'medium':<13} {'column':<18} {'batch':>8} " + " ".join(f"{'p=' + str(p):>8}" for p in PS)
    print(head + "   K at p=" + ",".join(map(str, PS)))
    print("-" * (len(head) + 28))
    for medium, k_m in MEDIA.items():
        for kind, (rho, members) in COLUMNS.items():
            z = np.array([m[0] for m in members])
            zp = np.array([m[1] for m in members])
            rr = np.full(len(z), rho)
            ref = np.array([truth(k_m, rho, a, b) for a, b in zip(z, zp)])
            batch = accel.near_interface_six_batch(K_P, k_m, rr, z, zp, RTOL, LAM_MULT, DEPTH, DETOUR, gx, gw)
            cols, ks = [], []
            for p in PS:
                got = accel.near_interface_six_columns(
                    K_P, k_m, [rho], [0, len(z)], z, zp, LAM_MULT, p, DETOUR, 0, gx, gw
                )
                cols.append(worst(got, ref))
                lam, _ = probe.column_rule(rho, K_P, k_m, float(np.min(z - zp)), LAM_MULT, p, DETOUR, gx, gw)
                ks.append(len(lam))
            row = f"{medium:<13} {kind:<18} {worst(batch, ref):8.1e} " + " ".join(f"{e:8.1e}" for e in cols)
            print(row + "   " + ",".join(map(str, ks)))
            table.append([medium, kind, f"{worst(batch, ref):.1e}"] + [f"{e:.1e}" for e in cols] + [",".join(map(str, ks))])
    print(f"\n(k_p = {K_P}; batch rtol {RTOL:g}; lam_mult {LAM_MULT:g}, detour {DETOUR:g}, 8-point Gauss; "
          f"{time.time() - t0:.0f} s)")
    write_markdown(args.out, table, time.time() - t0)
    print(f"wrote {args.out}")


if __name__ == "__main__":
    main()
