"""
A surface plasmon over thousands of wavelengths
===============================================

A vertical dipole sits just inside a low-loss metal
(:math:`\\varepsilon_m = -20 - 0.1i`, vacuum above), and its field is
followed along the interface from 10 to 5000 vacuum wavelengths
:math:`\\lambda_0`. Lengths here are in units of :math:`\\lambda_0`
(``k0 = 2*pi``). So far out the field is the surface plasmon, the wave of
the pole

.. math::

   k_{sp} = k_0 \\sqrt{\\frac{\\varepsilon_m\\varepsilon_p}{\\varepsilon_m + \\varepsilon_p}}

of the kernel: a cylindrical wave bound to the interface, which spreads as
:math:`\\rho^{-1/2}`, is damped as :math:`e^{-|\\operatorname{Im}k_{sp}|\\rho}`
along it and falls off as :math:`e^{-\\operatorname{Re}\\gamma_p z}`,
:math:`\\gamma_p = \\sqrt{k_{sp}^2 - k_0^2}`, above it:

.. math::

   |\\mathbf E| \\approx A\\, \\rho^{-1/2}\\,
   e^{-|\\operatorname{Im}k_{sp}|\\rho}\\, e^{-\\operatorname{Re}\\gamma_p z}.

Every point here lies in the far zone, which the far-zone path computes
(:ref:`far-zone-path`: loops around the branch cuts and the residue of the
plasmon pole), at a cost that does not grow with the distance.
"""

import matplotlib.pyplot as plt
import numpy as np

import quenloc

k0 = 2 * np.pi  # lengths in vacuum wavelengths
eps_p, eps_m = 1.0, -20 - 0.1j
source = [0.0, 0.0, -0.01]  # 0.01 wavelengths inside the metal
p = [0.0, 0.0, 1e-30]  # a vertical dipole, C m
k_sp = k0 * np.sqrt(eps_m * eps_p / (eps_m + eps_p))
g_p = np.sqrt(k_sp**2 - k0**2 * eps_p)
g_p = g_p if g_p.real > 0 else -g_p
decay = 1 / abs(k_sp.imag)  # the amplitude's 1/e length along the interface
print(f"k_sp = {k_sp / k0:.6f} k0: plasmon wavelength {2 * np.pi / k_sp.real:.4f} lambda0, "
      f"1/e length of |E| {decay:.0f} lambda0 along the interface, {1 / g_p.real:.3f} lambda0 above it")


def field_along(rho, z):
    """|E| at distances `rho` along x and heights `z` (broadcast), in V/m."""
    rho, z = np.broadcast_arrays(rho, z)
    r = np.stack([rho, np.zeros_like(rho), z], axis=-1)
    # the heights at each distance share one quadrature rule (column method)
    E = quenloc.dipole_field(k0, eps_p, eps_m, p, r, source, length_unit=633e-9, method="columns")
    return quenloc.field_quantity(E, "abs")


# %%
# Along the interface
# -------------------
# :math:`|\mathbf E|` at two heights, against the plasmon law (its one
# constant :math:`A` taken at :math:`\rho = 300\lambda_0`, 0.05
# :math:`\lambda_0` up) and, for comparison, the undamped spreading
# :math:`\rho^{-1/2}` alone. Below: the field divided by the law.

rho = np.geomspace(10.0, 5000.0, 600)
heights = np.array([0.05, 0.5])
E = field_along(rho[:, None], heights[None, :])
law = rho[:, None] ** -0.5 * np.exp(-abs(k_sp.imag) * rho[:, None]) * np.exp(-g_p.real * heights[None, :])
ref = np.searchsorted(rho, 300.0)
A = E[ref, 0] / law[ref, 0]
ratio = E / (A * law)
far = rho > 100
print(f"beyond 100 lambda0, |E| / law lies within {ratio[far].min():.4f} .. {ratio[far].max():.4f}")

fig, (top, bottom) = plt.subplots(2, 1, figsize=(8, 6.5), sharex=True, layout="constrained",
                                  gridspec_kw=dict(height_ratios=[2.2, 1]))
scale = E[0, 0]
for j, (z, color) in enumerate(zip(heights, ("tab:blue", "tab:orange"))):
    top.loglog(rho, E[:, j] / scale, color=color, lw=2, label=rf"$|\mathbf{{E}}|$ at $z = {z:g}\,\lambda_0$")
    top.loglog(rho, A * law[:, j] / scale, color="k", ls="--", lw=1,
               label=r"plasmon law $A\rho^{-1/2}e^{-|\mathrm{Im}\,k_{sp}|\rho - \mathrm{Re}\,\gamma_p z}$"
               if j == 0 else None)
    bottom.semilogx(rho, ratio[:, j], color=color, lw=1.5)
top.loglog(rho, A * rho**-0.5 * np.exp(-g_p.real * heights[0]) / scale, color="0.5", ls=":",
           label=r"$A\rho^{-1/2}$ (no damping), $z = 0.05\,\lambda_0$")
top.axvline(decay, color="tab:red", lw=0.8, ls=":")
top.text(decay, 2e-2, r" $1/|\mathrm{Im}\,k_{sp}|$", color="tab:red", fontsize=9)
top.set_ylabel(r"$|\mathbf{E}|$ / its value at $\rho = 10\lambda_0$, $z = 0.05\lambda_0$")
top.legend(loc="lower left", fontsize=8)
bottom.axhline(1.0, color="k", lw=0.8, ls="--")
bottom.set_ylim(0.9, 1.1)
bottom.set_ylabel(r"$|\mathbf{E}|$ / law")
bottom.set_xlabel(r"$\rho\ [\lambda_0]$ along the interface (dipole $0.01\lambda_0$ inside the metal)")
plt.show()

# %%
# The plasmon above the interface
# -------------------------------
# A map of :math:`|\mathbf E|` over the same distances and heights up to
# :math:`2\lambda_0` (200 distances by 60 heights, by the column method): the
# field stays bound to the interface, within :math:`1/\operatorname{Re}\gamma_p`
# of it (dashed), all the way out.

rho_map = np.geomspace(10.0, 5000.0, 200)
z_map = np.linspace(0.0, 2.0, 60)
E_map = field_along(rho_map[:, None], z_map[None, :])

fig, ax = plt.subplots(figsize=(8, 3.6), layout="constrained")
im = ax.pcolormesh(rho_map, z_map, np.log10(E_map / scale).T, shading="auto", cmap="magma")
fig.colorbar(im, ax=ax, label=r"$\log_{10} |\mathbf{E}|$ (as above)")
ax.axhline(1 / g_p.real, color="w", ls="--", lw=1)
ax.text(12, 1 / g_p.real, r"$1/\mathrm{Re}\,\gamma_p$", color="w", va="bottom", fontsize=9)
ax.set_xscale("log")
ax.set_xlabel(r"$\rho\ [\lambda_0]$")
ax.set_ylabel(r"$z\ [\lambda_0]$ (vacuum above the metal)")
plt.show()
