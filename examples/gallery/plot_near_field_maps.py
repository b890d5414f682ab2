"""
Near-field maps above glass and above a metal
=============================================

A source sits :math:`0.1/k_p` below the interface; above it is vacuum
(:math:`k_p = 1`), below it glass (:math:`\\varepsilon = 2.25`) or a lossy
metal (:math:`\\varepsilon = -10 - i`). On a grid of :math:`\\rho` and
:math:`z` :func:`quenloc.six_integrals` takes the column method (every
:math:`\\rho` is a column of many heights) and returns all six components at
once; here are the moduli of :math:`U` and :math:`V`.

Above the metal, :math:`V` stays strong along the interface far from the
source: its kernel has the surface-plasmon pole, which :math:`U`'s has not
(see :doc:`plot_surface_plasmon`).
"""

import matplotlib.pyplot as plt
import numpy as np
from matplotlib.colors import LogNorm

import quenloc

zp = -0.1
rho = np.linspace(0.0, 10.0, 121)
z = np.linspace(0.0, 5.0, 61)
media = {"glass, $\\varepsilon = 2.25$": 2.25, "metal, $\\varepsilon = -10 - i$": -10 - 1j}

# %%
# One call per medium: ``rho[:, None]`` and ``z[None, :]`` broadcast to the
# grid, and the result has the component axis last.

maps = {}
for label, eps in media.items():
    k_m = quenloc.k_medium(1.0, eps)
    maps[label] = quenloc.six_integrals(1.0, k_m, rho[:, None], z[None, :], zp)
    print(f"{label}: k_m = {k_m:.4f}, result {maps[label].shape}")

# %%
# Moduli on a logarithmic colour scale; the grey band is the lower medium and
# the star the source.

fig, axes = plt.subplots(2, 2, figsize=(9, 6), sharex=True, sharey=True, layout="constrained")
for row, (label, vals) in zip(axes, maps.items()):
    for ax, c in zip(row, (quenloc.U, quenloc.V)):
        data = np.abs(vals[:, :, c]).T
        mesh = ax.pcolormesh(rho, z, data, norm=LogNorm(vmin=data.max() * 1e-3, vmax=data.max()),
                             cmap="magma", shading="nearest")
        fig.colorbar(mesh, ax=ax, label=f"|{quenloc.COMPONENTS[c]}|")
        ax.axhspan(-0.5, 0.0, color="0.85")
        ax.axhline(0.0, color="tab:cyan", lw=1.5)
        ax.plot([0.0], [zp], marker="*", color="tab:red", ms=10, clip_on=False)
        ax.set_ylim(-0.5, z.max())
        ax.set_title(f"{quenloc.COMPONENTS[c]} below {label}", fontsize=10)
for ax in axes[-1]:
    ax.set_xlabel(r"$\rho\ [1/k_p]$")
for ax in axes[:, 0]:
    ax.set_ylabel(r"$z\ [1/k_p]$")
plt.show()
