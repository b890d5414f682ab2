"""Main job: near-field maps of a source 0.1/k_p below a glass and below a
lossy-metal interface, each saved as .npz and .png, with a summary of the
work done and of the agreement between quenloc's two methods."""

from __future__ import annotations

import argparse
import io
from pathlib import Path

import numpy as np

import quenloc
from quenloc import cli

CASES = [
    ("glass", "2.25", "glass (eps = 2.25)"),
    ("metal", "-10-1j", "lossy metal (eps = -10 - 1j)"),
]
SOURCE_HEIGHT = -0.1


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default="out", help="output folder (default: out)")
    parser.add_argument("--nrho", type=int, default=240)
    parser.add_argument("--nz", type=int, default=120)
    parser.add_argument("--sample", type=int, default=200, help="points checked against the adaptive method")
    args = parser.parse_args()
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(2026)
    rows = []
    print(f"source at z' = {SOURCE_HEIGHT}/k_p below vacuum; grid {args.nrho} x {args.nz} over rho <= 10, z <= 5")
    for tag, eps, label in CASES:
        prefix = out / f"map_{tag}"
        runs = []
        # The map command's own closing line is replaced by the labelled one below.
        status = cli.main(["map", "--eps", eps, "--zp", str(SOURCE_HEIGHT), "--rho-max", "10", "--z-max", "5",
                           "--nrho", str(args.nrho), "--nz", str(args.nz), "--no-progress", "--out", str(prefix)],
                          out=io.StringIO(), on_map=runs.append)
        if status != 0:
            return status
        run = runs[0]
        print(f"{tag}: {run.summary()}", flush=True)
        data = np.load(prefix.with_name(prefix.name + ".npz"))
        rho, z, vals = data["rho"], data["z"], data["values"]
        k_m = complex(data["k_m"])
        # The column method's map against the adaptive method on a random sample of grid points.
        i = rng.integers(0, rho.size, args.sample)
        j = rng.integers(0, z.size, args.sample)
        ok = ~((rho[i] == 0) & (z[j] == 0) & (SOURCE_HEIGHT == 0))
        i, j = i[ok], j[ok]
        ref = quenloc.six_integrals(1.0, k_m, rho[i], z[j], SOURCE_HEIGHT, method="batch")
        diff = np.max(np.abs(vals[i, j] - ref), axis=1) / np.max(np.abs(ref), axis=1)
        rows.append((label, run, float(diff.max()), i.size))
    print("\nsummary (computation: the six integrals on the grid by the column method; writing: the .npz and the drawn .png)")
    print(f"{'case':<30} {'points':>8} {'computation [s]':>16} {'points/s':>9} {'writing [s]':>12}"
          "  largest row difference, columns vs adaptive")
    for label, run, worst, m in rows:
        print(f"{label:<30} {run.points:>8,} {run.compute_seconds:>16.2f} {run.points_per_second:>9,.0f} "
              f"{run.write_seconds:>12.2f}  {worst:.2e} (on {m} points)")
    print(f"\nmaps written to {out.resolve()}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
