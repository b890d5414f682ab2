"""
The field of a dipole below glass
=================================

An electric dipole sits in glass (:math:`\\varepsilon = 2.25`), 20 nm below
its surface, and its field is seen in the air above. At :math:`\\lambda_0 = 633` nm,
:func:`quenloc.dipole_field` gives E in V/m for a moment of
:math:`10^{-30}` C m, here on a 120 x 60 grid in the plane :math:`y = 0`
through the dipole, for a vertical and a horizontal dipole, by the column
method (one quadrature rule per column of equal horizontal distance).

Left: :math:`|\\mathbf E|^2` on a log scale, the near field crowding the
surface above the dipole. Right: :math:`\\operatorname{Re} E_z`, the
wavefronts (time factor :math:`e^{+i\\omega t}`, so the phase falls
outwards).
"""

import matplotlib.pyplot as plt
import numpy as np

import quenloc

nm = 1e-9
k0 = 2 * np.pi / 633.0  # lengths in nanometres
x = np.linspace(-1000.0, 1000.0, 120)
z = np.linspace(0.0, 1000.0, 60)
X, Z = np.meshgrid(x, z, indexing="ij")
r = np.stack([X, np.zeros_like(X), Z], axis=-1)
source = [0.0, 0.0, -20.0]

fig, axes = plt.subplots(2, 2, figsize=(9, 5.4), constrained_layout=True, sharex=True, sharey=True)
for row, (name, p) in zip(axes, [("vertical", [0, 0, 1e-30]), ("horizontal", [1e-30, 0, 0])]):
    E = quenloc.dipole_field(k0, 1.0, 2.25, p, r, source, length_unit=nm, rtol=1e-8, method="columns")
    E2 = quenloc.field_quantity(E, "abs2")
    re_z = quenloc.field_quantity(E, "re", "z")
    im = row[0].pcolormesh(x, z, np.log10(E2).T, shading="auto", cmap="magma")
    fig.colorbar(im, ax=row[0], label=r"$\log_{10} |E|^2$ [V$^2$/m$^2$]")
    lim = np.percentile(np.abs(re_z), 97)
    im = row[1].pcolormesh(x, z, re_z.T, shading="auto", cmap="RdBu_r", vmin=-lim, vmax=lim)
    fig.colorbar(im, ax=row[1], label=r"Re $E_z$ [V/m]")
    for ax in row:
        ax.plot(0, source[2], "*", color="tab:red", ms=10, clip_on=False)
        ax.set_aspect("equal")
        ax.set_title(f"{name} dipole, 20 nm inside glass", fontsize=9)
for ax in axes[1]:
    ax.set_xlabel("x [nm]")
for ax in axes[:, 0]:
    ax.set_ylabel("z [nm] (air above the glass)")
plt.show()
