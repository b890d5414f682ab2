"""
A decay-rate spectrum across a plasmon resonance
================================================

An emitter 10 nm above silver, the wavelength swept from 300 to 800 nm in
one call: ``k0`` an array, the lower medium the shipped Drude-Lorentz model
of silver (:mod:`quenloc.materials`), evaluated at every wavelength
(``length_unit`` says the lengths are in nm). Near the surface-plasmon
resonance, where :math:`\\mathrm{Re}\\,\\varepsilon \\approx -1`, the
emitter's near field is absorbed most strongly: the nonradiative rate
(quenching) peaks, far above the light it radiates.
"""

import matplotlib.pyplot as plt
import numpy as np

import quenloc
from quenloc import materials

wavelengths = np.linspace(300.0, 800.0, 201)
k0 = 2 * np.pi / wavelengths
rates = quenloc.decay_rates(k0, 1.0, "silver", [10.0], length_unit=1e-9, rtol=1e-8)
eps = materials.SILVER.eps(wavelengths * 1e-9)
resonance = wavelengths[np.argmin(np.abs(eps.real + 1))]
peak = wavelengths[np.argmax(rates.perpendicular.nonradiative[:, 0])]
print(f"Re eps = -1 at {resonance:.0f} nm; quenching peaks at {peak:.0f} nm")

# %%
# Both orientations: the total rate, what is radiated (up and down) and what
# is absorbed, normalised to the emitter in vacuum.

fig, ax = plt.subplots(figsize=(7, 4.2), layout="constrained")
for name, parts, style in (("perpendicular", rates.perpendicular, "-"), ("parallel", rates.parallel, "--")):
    ax.semilogy(wavelengths, parts.total[:, 0], "k" + style, label=f"{name}: total")
    ax.semilogy(wavelengths, parts.nonradiative[:, 0], "C3" + style, label=f"{name}: absorbed")
    ax.semilogy(wavelengths, (parts.up + parts.down)[:, 0], "C0" + style, label=f"{name}: radiated")
ax.axvline(resonance, color="0.6", lw=0.8)
ax.set_xlabel("vacuum wavelength (nm)")
ax.set_ylabel(r"$\Gamma/\Gamma_0$")
ax.legend(fontsize=8, ncol=2)
plt.show()
