"""Main job, the emitter's pictures: the decay rate of an emitter against its
height above a lossy metal and above glass, with its parts (radiated up and
down, absorbed, launched into the surface plasmon) and the quasi-static law of
the quenching, and the emission pattern of a vertical dipole just above glass
with its back-focal-plane image. Drawn by the command line's own ``rates`` and
``pattern``; numbers beside every picture (.csv, .npz)."""

from __future__ import annotations

import argparse
import csv
import io
import math
from pathlib import Path

import numpy as np

from quenloc import cli

CASES = [
    ("metal", "-10-1j", "lossy metal (eps = -10 - i)"),
    ("glass", "2.25", "glass (eps = 2.25)"),
]
# Heights k0 h (vacuum above, so k_p = k0): from the quenching close to the
# surface to the slow oscillations of the rate about 1 far from it.
Z_MIN, Z_MAX = 0.01, 20.0
# The pattern: a vertical dipole at k0 h = 0.05 above glass, seen through it
# by an oil objective of numerical aperture 1.4.
PATTERN_HEIGHT = 0.05
PATTERN_NA = 1.4


def run(argv: list[str]) -> str:
    """The command's output; its exit status if it failed."""
    buf = io.StringIO()
    status = cli.main(argv, out=buf)
    if status != 0:
        raise SystemExit(status)
    return buf.getvalue().strip()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default="out", help="output folder (default: out)")
    parser.add_argument("--nz", type=int, default=400, help="heights per rate curve (default 400)")
    args = parser.parse_args()
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    print(f"decay rates of an emitter in vacuum at k0 h = {Z_MIN:g} .. {Z_MAX:g} above each medium "
          f"({args.nz} heights, spaced logarithmically)")
    for tag, eps, label in CASES:
        prefix = out / f"rates_{tag}"
        line = run(["rates", "--eps", eps, "--z-min", str(Z_MIN), "--z-max", str(Z_MAX), "--nz", str(args.nz),
                    "--out", str(prefix)])
        print(f"{prefix.name}.png, {label}: {line}", flush=True)
        with open(prefix.with_suffix(".csv"), newline="") as fh:
            rows = list(csv.DictReader(fh))
        col = {k: np.array([float(r[k]) for r in rows]) for k in rows[0]}
        first = 0
        if tag == "metal":
            perp, law = col["perpendicular_total"][first], col["perpendicular_quasi_static"][first]
            share = col["perpendicular_plasmon"] / col["perpendicular_total"]
            at = int(np.argmax(share))
            print(f"  quenching: at k0 h = {col['z'][first]:g} the perpendicular rate is {perp:.5g}, the quasi-static "
                  f"law {law:.5g} ({abs(perp - law) / perp:.1%} apart); the plasmon takes up to {share[at]:.0%} of "
                  f"it (at k0 h = {col['z'][at]:.3g})")
        else:
            down = col["perpendicular_down"][first] / col["perpendicular_total"][first]
            print(f"  at k0 h = {col['z'][first]:g} a perpendicular emitter sends {down:.0%} of its power into the "
                  f"glass, a parallel one {col['parallel_down'][first] / col['parallel_total'][first]:.0%}")
        far = col["z"] >= 5.0
        swing = np.abs(col["parallel_total"][far] - 1.0).max()
        print(f"  beyond k0 h = 5 the parallel rate still swings by up to {swing:.3f} about 1 (period pi in k0 h)")
    prefix = out / "pattern_glass"
    lines = run(["pattern", "--eps", "2.25", "--dipole", "z", "--z", str(PATTERN_HEIGHT), "--bfp", str(PATTERN_NA),
                 "--out", str(prefix)]).splitlines()
    print(f"{prefix.name}.png, a vertical dipole at k0 h = {PATTERN_HEIGHT:g} above glass (NA {PATTERN_NA:g} in the "
          f"back focal plane): {lines[-1]}")
    for line in lines[:-1]:
        print(f"  {line}")
    print(f"  (the critical angle of glass, asin(1/1.5) = {math.degrees(math.asin(1 / 1.5)):.2f}°)")
    print(f"\nthe emitter's pictures written to {out.resolve()}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
