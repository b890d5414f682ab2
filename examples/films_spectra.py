"""Main job, films and spectra: an emitter above a thin gold film on glass,
whose back-focal-plane image through the glass shows the leakage ring of the
film's surface plasmon, and the decay-rate spectrum of an emitter above a
Drude metal across its surface-plasmon resonance, perpendicular and
parallel, with the quenching and the radiated part. Drawn by the command
line's own ``pattern`` and ``rates``; numbers beside every picture (.npz,
.csv)."""

from __future__ import annotations

import argparse
import cmath
import csv
from pathlib import Path

import numpy as np

from emitter_rates import run  # the sibling script: a command's output
from quenloc import materials

# 45 nm of gold (eps at 633 nm) on glass, an emitter 30 nm above it, seen
# through the glass by an oil objective of NA 1.4.
WAVELENGTH, GOLD, FILM, HEIGHT, NA = 633.0, "-11.7-1.2j", 45.0, 30.0, 1.4
# The shipped Drude metal (plasma energy 9 eV, damping 0.1 eV): its surface
# plasmon, Re eps = -1, at hbar omega_p / sqrt(2) = 6.4 eV, 195 nm; an
# emitter 10 nm above it, 150 .. 450 nm.
SPECTRUM, SPECTRUM_HEIGHT = "150:450:1", 10.0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default="out", help="output folder (default: out)")
    args = parser.parse_args()
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)

    prefix = out / "film_bfp"
    lines = run(["pattern", "--wavelength", str(WAVELENGTH), "--eps", "2.25", f"--layer={GOLD}:{FILM}",
                 "--dipole", "z", "--z", str(HEIGHT), "--bfp", str(NA), "--out", str(prefix)]).splitlines()
    print(f"{prefix.name}.png, a vertical dipole {HEIGHT:g} nm above {FILM:g} nm of gold on glass at "
          f"{WAVELENGTH:g} nm, NA {NA:g} through the glass: {lines[-1]}")
    for line in lines[:-1]:
        print(f"  {line}")
    data = np.load(prefix.with_suffix(".npz"))
    s = np.hypot(data["s_x"], data["s_y"])
    ring = float(s.ravel()[np.nanargmax(data["bfp"].ravel())])
    eps = complex(GOLD)
    k_sp = cmath.sqrt(eps / (1 + eps)).real
    print(f"  the brightest pixel lies at n sin(theta) = {ring:.3f}: the leakage ring of the air-side plasmon, "
          f"Re k_sp / k0 = {k_sp:.3f} (the critical angle's circle is n sin(theta) = 1)")

    prefix = out / "spectrum_drude"
    line = run(["rates", "--wavelength", SPECTRUM, "--eps", "drude_metal", "--z", str(SPECTRUM_HEIGHT),
                "--out", str(prefix)])
    print(f"{prefix.name}.png, an emitter {SPECTRUM_HEIGHT:g} nm above a Drude metal (9 eV, 0.1 eV), "
          f"{SPECTRUM.replace(':', ' .. ', 1).rsplit(':', 1)[0]} nm: {line}")
    with open(prefix.with_suffix(".csv"), newline="") as fh:
        rows = list(csv.DictReader(fh))
    col = {k: np.array([float(r[k]) for r in rows]) for k in rows[0]}
    wl = col["wavelength"]
    eps_m = materials.DRUDE_METAL.eps(wl * 1e-9)
    resonance = float(wl[np.argmin(np.abs(eps_m.real + 1.0))])
    for name in ("perpendicular", "parallel"):
        quench = col[f"{name}_nonradiative"]
        rad = col[f"{name}_up"] + col[f"{name}_down"]
        at = int(np.argmax(quench))
        print(f"  {name}: the quenching peaks at {wl[at]:.0f} nm (Re eps = -1 at {resonance:.0f} nm), "
              f"{quench[at] / rad[at]:.0f} times the radiated part there")
    print(f"\nthe films and spectra written to {out.resolve()}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
