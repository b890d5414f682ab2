"""
Leakage radiation of a thin gold film
=====================================

An emitter 30 nm above a 45 nm gold film on glass, at 633 nm. The film's
surface plasmon on its air side has an in-plane wavenumber just above the
vacuum's, :math:`\\mathrm{Re}\\,k_\\mathrm{sp} \\approx 1.05\\,k_0`: a wave
bound to the air side, but not to the glass, into which it leaks through
the film at the angle where :math:`n_\\mathrm{glass}\\sin\\theta =
\\mathrm{Re}\\,k_\\mathrm{sp}/k_0`. Through an oil objective of numerical
aperture 1.4 the back focal plane shows this leakage ring, outside the
critical angle's circle :math:`n\\sin\\theta = 1`. The layers enter every
function as a list of (permittivity, thickness) pairs, top down.
"""

import matplotlib.pyplot as plt
import numpy as np

import quenloc

k0 = 2 * np.pi / 633.0                     # lengths in nm
gold = -11.7 - 1.2j                        # gold at 633 nm
film = [(gold, 45.0)]
h, p = 30.0, [0, 0, 1]
k_sp = np.sqrt(gold / (1 + gold))          # the air-side plasmon of a thick film
print(f"expected ring at n sin(theta) = {k_sp.real:.4f}")

theta2 = np.linspace(0.0, np.pi / 2 - 1e-3, 4001)        # into the glass, from -z
pattern = quenloc.emission_pattern(k0, 1.0, 2.25, p, h, np.pi - theta2, 0.0, layers=film)
s_peak = 1.5 * np.sin(theta2[np.argmax(pattern)])
print(f"brightest direction in the glass: n sin(theta) = {s_peak:.4f}")

rates = quenloc.decay_rates(k0, 1.0, 2.25, [h], layers=film).perpendicular
print(f"decay rate {rates.total[0]:.2f}: {rates.down[0] / rates.total[0]:.0%} into the glass, "
      f"{rates.up[0] / rates.total[0]:.0%} up, {rates.nonradiative[0] / rates.total[0]:.0%} absorbed")

# %%
# The back focal plane through the glass, with the critical angle's circle
# and the ring the plasmon's wavenumber predicts.

sx, sy, image = quenloc.back_focal_plane(k0, 1.0, 2.25, p, h, 1.4, n_pixels=201, layers=film)
fig, ax = plt.subplots(figsize=(5.6, 4.6), layout="constrained")
mesh = ax.pcolormesh(sx, sy, np.ma.masked_invalid(image), cmap="inferno", shading="nearest")
t = np.linspace(0, 2 * np.pi, 200)
ax.plot(np.cos(t), np.sin(t), "c--", lw=1, label=r"critical angle, $n\sin\theta = 1$")
ax.plot(k_sp.real * np.cos(t), k_sp.real * np.sin(t), "w:", lw=1, label=r"$\mathrm{Re}\,k_\mathrm{sp}/k_0$")
ax.set_aspect("equal")
ax.set_xlabel(r"$n\sin\theta\cos\phi$")
ax.set_ylabel(r"$n\sin\theta\sin\phi$")
ax.legend(loc="lower left", fontsize=8)
fig.colorbar(mesh, ax=ax, label=r"$dP/ds_x ds_y\,/\,P_0$")
plt.show()
