"""
Emission of a dipole above glass
================================

A vertical dipole at :math:`k_0 h = 0.05` above glass
(:math:`\\varepsilon = 2.25`, vacuum above) sends most of its light into the
glass, and most of that beyond the critical angle
:math:`\\theta_c = \\arcsin(1/1.5) \\approx 41.8^\\circ`: directions that no
plane wave from the vacuum can reach, fed by the dipole's evanescent near
field. :func:`quenloc.emission_pattern` gives the power per solid angle in
any direction, :func:`quenloc.back_focal_plane` what an objective of
numerical aperture 1.4 looking through the glass sees in its back focal
plane: a bright ring just outside :math:`n\\sin\\theta = 1`.
"""

import matplotlib.pyplot as plt
import numpy as np

import quenloc

h, p = 0.05, [0, 0, 1]
psi = np.linspace(0.0, 2 * np.pi, 1441)           # clockwise from +z through the x-z plane
theta = np.where(psi <= np.pi, psi, 2 * np.pi - psi)
phi = np.where(psi <= np.pi, 0.0, np.pi)
pattern = quenloc.emission_pattern(1.0, 1.0, 2.25, p, h, theta, phi)
critical = np.arcsin(1 / 1.5)
peak = np.pi - theta[np.argmax(pattern)]
print(f"brightest {np.degrees(peak):.2f} deg from -z, critical angle {np.degrees(critical):.2f} deg")

rates = quenloc.decay_rates(1.0, 1.0, 2.25, [h]).perpendicular
print(f"of the rate {rates.total[0]:.3f}: {rates.down[0] / rates.total[0]:.0%} into the glass, "
      f"{rates.up[0] / rates.total[0]:.0%} up")

# %%
# The pattern in the x-z plane (the interface is the horizontal line) and the
# back focal plane, with the aperture and the critical angle's circle.

sx, sy, image = quenloc.back_focal_plane(1.0, 1.0, 2.25, p, h, 1.4, n_pixels=161)
fig = plt.figure(figsize=(10, 4.6), layout="constrained")
ax = fig.add_subplot(1, 2, 1, projection="polar")
ax.set_theta_zero_location("N")
ax.set_theta_direction(-1)
ax.plot(psi, pattern, color="C0")
ax.fill(psi, pattern, color="C0", alpha=0.2)
top = pattern.max() * 1.05
ax.plot([np.pi / 2, np.pi / 2], [0, top], color="C9", lw=2)
ax.plot([3 * np.pi / 2, 3 * np.pi / 2], [0, top], color="C9", lw=2)
for c in (np.pi - critical, np.pi + critical):
    ax.plot([c, c], [0, top], "k--", lw=0.8)
ax.set_ylim(0, top)
ax.set_title(r"$dP/d\Omega\,/\,P_0$ (vacuum above, glass below)", fontsize=10)
bfp = fig.add_subplot(1, 2, 2)
mesh = bfp.pcolormesh(sx, sy, np.ma.masked_invalid(image), cmap="inferno", shading="nearest")
t = np.linspace(0, 2 * np.pi, 200)
bfp.plot(1.4 * np.cos(t), 1.4 * np.sin(t), color="0.3", lw=1)
bfp.plot(np.cos(t), np.sin(t), "c--", lw=1, label=r"critical angle, $n\sin\theta = 1$")
bfp.set_aspect("equal")
bfp.set_xlabel(r"$n\sin\theta\cos\phi$")
bfp.set_ylabel(r"$n\sin\theta\sin\phi$")
bfp.legend(loc="lower left", fontsize=8)
fig.colorbar(mesh, ax=bfp, label=r"$dP/ds_x ds_y\,/\,P_0$")
plt.show()
