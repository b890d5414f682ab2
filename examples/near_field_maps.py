"""Main job: near-field maps of a source 0.1/k_p below a glass and below a
lossy-metal interface, each saved as .npz and .png, with a summary of the
work done and of the agreement between quenloc's two methods; then the
electric field of a vertical and of a horizontal dipole there, with the
surface plasmon's wavelength along the metal measured from its map."""

from __future__ import annotations

import argparse
import io
from pathlib import Path

import numpy as np

import quenloc
from quenloc import _figures, cli

CASES = [
    ("glass", "2.25", "glass (eps = 2.25)"),
    ("metal", "-10-1j", "lossy metal (eps = -10 - i)"),
]
SOURCE_HEIGHT = -0.1
# The dipoles' maps: Re Ez (the wavefronts) of a vertical dipole in the plane
# through it, out to several plasmon wavelengths, and of a horizontal one in
# the plane z = 0.1 above the interface. That plane's points are spaced more
# finely near the source (0.05/k_p there, 0.18/k_p towards the edges): 139 per
# side have as many distinct distances from the source, hence take as long, as
# 161 equally spaced ones (0.125/k_p) did.
DIPOLE_MAPS = [
    ("z", ["--plane", "rz", "--rho-max", "30", "--z-max", "10", "--nrho", "300", "--nz", "100"]),
    ("x", ["--plane", "xy", "--height", "0.1", "--rho-max", "10", "--nxy", "139"]),
]
# Where along the interface the plasmon's wavelength is read off the
# vertical dipole's map: far enough out that the space wave has faded.
SPP_RHO = (15.0, 30.0)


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
    status = dipole_maps(out)
    if status != 0:
        return status
    print(f"\nmaps written to {out.resolve()}")
    return 0


def dipole_maps(out: Path) -> int:
    """Re Ez of a vertical and a horizontal dipole below each medium; for the
    metal, the wavelength of Ez along the interface against 2 pi / Re k_sp."""
    print(f"\nelectric field of dipoles at z' = {SOURCE_HEIGHT}/k_p (Re Ez, in units of k_p^3 |p| / (4 pi eps0 eps_p))")
    for tag, eps, label in CASES:
        for direction, grid in DIPOLE_MAPS:
            prefix = out / f"dipole_{direction}_{tag}"
            runs = []
            status = cli.main(["map", "--eps", eps, "--zp", str(SOURCE_HEIGHT), "--dipole", direction,
                               "--component", "Ez", "--quantity", "re", *grid, "--no-progress", "--out", str(prefix)],
                              out=io.StringIO(), on_map=runs.append)
            if status != 0:
                return status
            print(f"{tag}, {direction} dipole: {runs[0].summary()}", flush=True)
        if tag == "metal":
            data = np.load(out / f"dipole_z_{tag}.npz")
            rho, E = data["rho"], data["E"][:, 0, 2]
            keep = (rho >= SPP_RHO[0]) & (rho <= SPP_RHO[1])
            k = -np.polyfit(rho[keep], np.unwrap(np.angle(E[keep])), 1)[0]
            eps_m = complex(eps)
            k_sp = np.sqrt(eps_m / (eps_m + 1.0)).real
            print(f"surface plasmon along the metal (Ez at z = 0, rho {SPP_RHO[0]:g} .. {SPP_RHO[1]:g}): wavelength "
                  f"{2 * np.pi / k:.4f}/k_p measured, 2 pi / Re k_sp = {2 * np.pi / k_sp:.4f}/k_p "
                  f"(relative difference {abs(k - k_sp) / k_sp:.1e})")
            draw_plasmon(data, k_sp, out / f"plasmon_{tag}.png", eps)
    return 0


def draw_plasmon(data, k_sp: float, path: Path, eps: str) -> None:
    """The vertical dipole's Re Ez above the metal, and along the interface
    beside the plasmon's wavelength 2 pi / Re k_sp marked from a crest."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    rho, z, E = data["rho"], data["z"], data["E"][..., 2]
    far = rho >= 5.0
    scale = np.abs(E[far, 0]).max()
    fig, (top, cut) = plt.subplots(2, 1, figsize=(8.0, 6.6), sharex=True, height_ratios=[1.3, 1.0],
                                   layout="constrained")
    shown = z <= 4.0
    im = top.pcolormesh(rho, z, (E.real / scale).T, cmap="RdBu_r", vmin=-1.0, vmax=1.0, shading="auto")
    top.set_ylim(0.0, 4.0)
    top.set_ylabel(r"$z\ [1/k_p]$")
    peak = np.abs(E.real[:, shown]).max() / scale
    top.set_title(rf"Re $E_z$ of a vertical dipole at $z' = {SOURCE_HEIGHT}/k_p$ in a lossy metal "
                  rf"($\varepsilon = {_figures.tex_complex(complex(eps))}$)" "\n"
                  r"in vacuum above it, scaled by the largest $|E_z|$ along the interface beyond $\rho = 5/k_p$",
                  fontsize=10)
    top.text(0.99, 0.97, f"colour scale clipped to ±1: near the source the values reach ±{_figures.tex_number(peak)}",
             transform=top.transAxes, ha="right", va="top", fontsize=8,
             bbox=dict(facecolor="white", alpha=0.8, lw=0))
    fig.colorbar(im, ax=top, label=r"Re $E_z$ / scale", extend="both")
    along = E[:, 0]
    cut.plot(rho, along.real / scale, color="C3", lw=1.2, label=r"Re $E_z$ at $z = 0$")
    cut.plot(rho, np.abs(along) / scale, color="0.4", lw=0.8, ls="--", label=r"$|E_z|$ at $z = 0$")
    wavelength = 2 * np.pi / k_sp
    keep = (rho >= SPP_RHO[0]) & (rho <= SPP_RHO[1])
    crest = rho[keep][np.argmax(along.real[keep])]
    marks = crest + wavelength * np.arange(-8, 8)
    for m in marks[(marks >= rho[far][0]) & (marks <= rho[-1])]:
        cut.axvline(m, color="C0", lw=0.6, ls=":")
    cut.plot([], [], color="C0", lw=0.6, ls=":", label=rf"crest $+\ n \cdot 2\pi/\mathrm{{Re}}\,k_{{sp}}$ "
             rf"({wavelength:.3f}/$k_p$)")
    cut.set_ylim(-1.5, 1.5)
    cut.set_xlabel(r"$\rho\ [1/k_p]$")
    cut.set_ylabel(r"$E_z$ / scale")
    cut.legend(loc="lower right", fontsize=8, ncol=3)
    fig.savefig(path, dpi=110)
    plt.close(fig)


if __name__ == "__main__":
    raise SystemExit(main())
