"""The complex lam plane of the two paths, for the documentation's methods page
(docs/far_zone_path.png): the branch points k_p and k_m with their vertical
cuts, the surface-plasmon pole, the near path (head arch, real stretch,
Hankel rays) and the far-zone path's loops and residue circle, above a
low-loss metal and above glass.

The near path is laid out by the functions the NumPy twin integrates along
(quenloc._np_point.far_pair_sizes, quenloc._np_contour.arch_height), the
far-zone path by quenloc._np_far.far_path, the twin of the native layout.

    .venv/bin/python examples/far_zone_path_figure.py [OUT.png]
"""

from __future__ import annotations

import sys
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

from quenloc import _settings  # noqa: E402
from quenloc._np_contour import arch_height  # noqa: E402
from quenloc._np_far import far_path, loop_offset  # noqa: E402
from quenloc._np_point import far_pair_sizes  # noqa: E402

K_P = 1.0
METAL = complex(np.sqrt(-20 - 0.1j))  # eps = -20 - 0.1i below vacuum (fourth quadrant)
GLASS = 1.5 + 0j
# The near path as a point at this distance takes it (the adaptive method's
# default detour and lam_mult, source and observer close to the interface).
RHO_NEAR = 2.0
SEPARATION = 0.2
# The far-zone path of the top row at k_p rho = RHO_FAR, its loops drawn
# (RHO_FAR / RHO_SHOW) times their size: as wide as at rho = RHO_SHOW.
RHO_FAR = 100.0
RHO_SHOW = {"metal": 8.0, "glass": 20.0}
# The zooms on k_p and the pole above the metal, at true scale.
RHO_ZOOM = (100.0, 1000.0)

NEAR = "tab:blue"
FAR = "tab:red"
CUT = "0.25"


def loop_curve(loop, scale: float):
    """The loop from one end to the other (t ascending: up the left arm,
    over the top, down the right arm), offsets divided by `scale`."""
    t_end = np.sqrt(loop.tau**2 + 40.0)  # where its Gaussian has fallen to e^-40
    t = np.linspace(-t_end, t_end, 801)
    return loop.c + loop_offset(loop.tau, loop.t1, t) / scale


def arrow_along(ax, path, at: float, color, size=11):
    """An arrowhead on the curve `path` (complex points) at fraction `at` of its nodes."""
    i = int(at * (len(path) - 2))
    a, b = path[i], path[i + 1]
    ax.annotate("", xy=(b.real, b.imag), xytext=(a.real, a.imag),
                arrowprops=dict(arrowstyle="-|>", color=color, lw=0, mutation_scale=size), zorder=6)


def draw_cuts(ax, k_m: complex, bottom: float, top: float):
    """The branch points of gamma_cut and their cuts: down from k_p and k_m, up from -k_p and -k_m."""
    for k, name in ((complex(K_P), r"$k_p$"), (k_m, r"$k_m$")):
        for sign in (1, -1):
            b = sign * k
            end = bottom if sign > 0 else top
            ax.plot([b.real, b.real], [b.imag, end], color=CUT, lw=1.6 if sign > 0 else 0.9,
                    ls="-" if sign > 0 else ":", zorder=3)
            ax.plot(b.real, b.imag, "o", color="k" if sign > 0 else "0.5", ms=5, zorder=7)
            if sign > 0:
                ax.annotate(name, (b.real, b.imag), xytext=(6, -12), textcoords="offset points", fontsize=10)
            else:
                ax.annotate(f"$-{name[1:-1]}$", (b.real, b.imag), xytext=(-4, -13),
                            textcoords="offset points", fontsize=8, color="0.4", ha="right")


def draw_pole(ax, pole, label=True):
    if pole is None:
        return
    ax.plot(pole.real, pole.imag, "x", color="tab:purple", ms=7, mew=2, zorder=8)
    if label:
        ax.annotate(r"$k_{sp}$", (pole.real, pole.imag), xytext=(5, 4), textcoords="offset points", fontsize=10,
                    color="tab:purple")


def draw_near(ax, k_m: complex):
    """Head arch over [0, a], the real stretch to lam_top, and the two Hankel rays at 45 degrees."""
    a, lam_top = far_pair_sizes(K_P, k_m, SEPARATION, _settings.LAM_MULT_DEFAULT)
    h = arch_height(_settings.DETOUR_DEFAULT, RHO_NEAR, a)
    t = np.linspace(0.0, a, 300)
    head = t + 1j * h * np.sin(np.pi * t / a)
    ax.plot(head.real, head.imag, color=NEAR, lw=2.2, zorder=5, label="near path")
    arrow_along(ax, head, 0.5, NEAR)
    ax.plot([a, lam_top], [0, 0], color=NEAR, lw=2.2, zorder=5)
    mid = 0.5 * (a + lam_top)
    ax.annotate("", xy=(mid + 0.01, 0), xytext=(mid, 0),
                arrowprops=dict(arrowstyle="-|>", color=NEAR, lw=0, mutation_scale=11), zorder=6)
    length = 0.18 * lam_top
    for d, kind in ((np.exp(0.25j * np.pi), "(1)"), (np.exp(-0.25j * np.pi), "(2)")):
        ray = lam_top + np.linspace(0, length, 50) * d
        ax.plot(ray.real, ray.imag, color=NEAR, lw=2.2, zorder=5)
        arrow_along(ax, ray, 0.6, NEAR)
        ax.annotate(rf"$H_0^{{{kind}}}$ half", (ray[-1].real, ray[-1].imag), xytext=(-30, 8 if d.imag > 0 else -16),
                    textcoords="offset points", fontsize=8, color=NEAR)
    ax.annotate("head arch", (0.75 * a, h), xytext=(0, 5), textcoords="offset points", fontsize=8, color=NEAR,
                ha="center")
    ax.annotate(r"real stretch to $\lambda_{top}$", (mid, 0), xytext=(0, 5), textcoords="offset points", fontsize=8,
                color=NEAR, ha="center")
    return lam_top + length


def draw_far(ax, fp, scale: float, residue=True, label="far-zone loops"):
    for j, loop in enumerate(fp.loops):
        curve = loop_curve(loop, scale)
        ax.plot(curve.real, curve.imag, color=FAR, lw=1.8, zorder=6, label=label if j == 0 else None)
        arrow_along(ax, curve, 0.3, FAR)
        arrow_along(ax, curve, 0.7, FAR)
    if residue and fp.residue:
        r = fp.radius * fp.rho / scale
        phi = np.linspace(0.0, -2.0 * np.pi, 200)  # clockwise: -2 pi i Res
        circle = fp.pole + r * np.exp(1j * phi)
        ax.plot(circle.real, circle.imag, color=FAR, lw=1.8, ls="--", zorder=6, label="residue circle")
        arrow_along(ax, circle, 0.25, FAR, size=9)


def draw_imaginary_axis(ax, bottom: float, top: float):
    """Where the two Hankel halves of the far-zone path meet and cancel."""
    ax.annotate("", xy=(0, 0.92 * top), xytext=(0, 0), zorder=4,
                arrowprops=dict(arrowstyle="-|>", color="tab:green", lw=1.2, ls="--"))
    ax.annotate("", xy=(0, 0.92 * bottom), xytext=(0, 0), zorder=4,
                arrowprops=dict(arrowstyle="-|>", color="tab:green", lw=1.2, ls="--"))
    ax.annotate(r"$H_0^{(1)}$ half closed to $+i\infty$", (0, 0.85 * top), xytext=(5, 0), textcoords="offset points",
                fontsize=7.5, color="tab:green", va="center")
    ax.annotate(r"$H_0^{(2)}$ half along $-i\infty$: cancels it", (1.9, 0.5 * bottom), fontsize=7.5,
                color="tab:green", va="center", ha="left")


def whole_plane(ax, name: str, k_m: complex, xlim, ylim):
    fp = far_path(K_P, k_m, RHO_FAR)
    assert fp.ok
    ax.axhline(0, color="0.8", lw=0.8, zorder=1)
    ax.axvline(0, color="0.8", lw=0.8, zorder=1)
    draw_imaginary_axis(ax, *ylim)
    draw_cuts(ax, k_m, ylim[0], ylim[1])
    draw_near(ax, k_m)
    draw_far(ax, fp, RHO_SHOW[name], residue=False,
             label=rf"far-zone loops at $k_p\rho$ = {RHO_FAR:g}, drawn {RHO_FAR / RHO_SHOW[name]:g}$\times$ their size")
    draw_pole(ax, fp.pole, label=False)
    ax.set_xlim(*xlim)
    ax.set_ylim(*ylim)
    ax.set_aspect("equal")
    ax.set_xlabel(r"Re $\lambda$ [$k_p$]")
    ax.set_ylabel(r"Im $\lambda$ [$k_p$]")
    return fp


def zoom(ax, k_m: complex, rho: float, xlim, ylim):
    fp = far_path(K_P, k_m, rho)
    assert fp.ok
    ax.axhline(0, color="0.7", lw=0.8, zorder=1)
    ax.plot([K_P, K_P], [0, ylim[0]], color=CUT, lw=1.6, zorder=3)
    ax.plot(K_P, 0, "o", color="k", ms=5, zorder=7)
    ax.annotate(r"$k_p$", (K_P, 0), xytext=(-14, 4), textcoords="offset points", fontsize=10)
    near = [lp for lp in fp.loops if abs(lp.c - K_P) < 0.5]
    draw_far(ax, fp._replace(loops=tuple(near)), rho)
    draw_pole(ax, fp.pole)
    ax.set_xlim(*xlim)
    ax.set_ylim(*ylim)
    ax.set_aspect("equal")
    ax.set_xlabel(r"Re $\lambda$ [$k_p$]")
    ax.set_ylabel(r"Im $\lambda$ [$k_p$]")
    ax.ticklabel_format(useOffset=False)
    return fp


def main(out: Path) -> None:
    fig = plt.figure(figsize=(13.0, 9.0), layout="constrained")
    grid = fig.add_gridspec(2, 2, height_ratios=[1.0, 1.0], width_ratios=[1.25, 1.0])
    ax = fig.add_subplot(grid[0, 0])
    fp = whole_plane(ax, "metal", METAL, (-1.6, 21.0), (-6.8, 4.8))
    ax.annotate("$k_{sp}$ beside $k_p$:\nzooms (c), (d)", (1.1, -0.6), xytext=(2.6, -2.6), fontsize=8, color="0.3",
                arrowprops=dict(arrowstyle="->", color="0.3", lw=0.8))
    ax.set_title(r"(a) low-loss metal, $\varepsilon_m = -20 - 0.1i$: $k_m$ = "
                 f"{METAL.real:.3f} − {-METAL.imag:.3f}i, "
                 r"$k_{sp}$ = " f"{fp.pole.real:.4f} − {-fp.pole.imag:.1e}i", fontsize=9)
    ax.legend(loc="lower right", fontsize=8)

    ax = fig.add_subplot(grid[0, 1])
    whole_plane(ax, "glass", GLASS, (-1.6, 7.6), (-3.2, 3.2))
    ax.set_title(r"(b) glass, $k_m$ = 1.5: no pole on the sheet", fontsize=9)
    ax.legend(loc="lower right", fontsize=8)

    ax = fig.add_subplot(grid[1, 0])
    fp = zoom(ax, METAL, RHO_ZOOM[0], (0.93, 1.095), (-0.085, 0.04))
    assert not fp.residue, "the titles say: one loop around k_p and the pole"
    ax.annotate("inside the loop:\nnot swept", (1.026, 0.0), xytext=(1.035, -0.03), fontsize=8, color="tab:purple",
                arrowprops=dict(arrowstyle="->", color="tab:purple", lw=0.8))
    ax.set_title(rf"(c) metal, $k_p\rho$ = {RHO_ZOOM[0]:g}, true scale: one loop around $k_p$ and $k_{{sp}}$",
                 fontsize=9)
    ax = fig.add_subplot(grid[1, 1])
    fp = zoom(ax, METAL, RHO_ZOOM[1], (0.9905, 1.0315), (-0.0175, 0.0075))
    assert fp.residue, "the titles say: the pole swept, its residue"
    ax.annotate(r"$-\pi i\ \mathrm{Res}$ (clockwise)", (1.026, -0.002), xytext=(1.014, -0.008), fontsize=8,
                color=FAR, arrowprops=dict(arrowstyle="->", color=FAR, lw=0.8))
    ax.set_title(rf"(d) metal, $k_p\rho$ = {RHO_ZOOM[1]:g}, true scale: $k_{{sp}}$ swept, its residue", fontsize=9)
    ax.legend(loc="lower left", fontsize=8)
    fig.savefig(out, dpi=100)
    print(f"wrote {out}")


if __name__ == "__main__":
    main(Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parents[1] / "docs" / "far_zone_path.png")
