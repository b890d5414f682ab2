"""
The surface plasmon along a metal interface
===========================================

Along the interface above a lossy metal (:math:`\\varepsilon_m = -10 - i`,
vacuum above, :math:`k_0 = k_p = 1`) the field of a source just below the
interface is carried by the surface plasmon, a wave bound to the interface
with the wavenumber

.. math::

   k_{sp} = k_0 \\sqrt{\\frac{\\varepsilon_m\\varepsilon_p}{\\varepsilon_m + \\varepsilon_p}},

the pole of the kernel of :math:`V` (its denominator
:math:`k_p^2\\gamma_m + k_m^2\\gamma_p` vanishes there). It oscillates with
the plasmon wavelength :math:`2\\pi/\\operatorname{Re}k_{sp}`, a little
shorter than the vacuum wavelength :math:`2\\pi/k_p`, and decays slowly, over
:math:`1/|\\operatorname{Im}k_{sp}|`. :math:`U` has no such pole: along the
interface it is the lateral wave, which travels with :math:`k_p` and falls off
much faster.
"""

import matplotlib.pyplot as plt
import numpy as np

import quenloc

eps_p, eps_m = 1.0, -10 - 1j
k_m = quenloc.k_medium(1.0, eps_m)
k_sp = np.sqrt(eps_m * eps_p / (eps_m + eps_p))
wavelength = 2 * np.pi / k_sp.real
print(f"k_sp = {k_sp:.5f}: plasmon wavelength {wavelength:.3f}/k_p, vacuum {2 * np.pi:.3f}/k_p, "
      f"decay length {1 / abs(k_sp.imag):.0f}/k_p")

# %%
# A line cut: observers on the interface (:math:`z = 0`) at scattered
# distances, so :func:`quenloc.six_integrals` takes the adaptive method.

rho = np.linspace(0.5, 30.0, 150)
vals = quenloc.six_integrals(1.0, k_m, rho, 0.0, -0.1, rtol=1e-8)
U, V = vals[:, quenloc.U], vals[:, quenloc.V]

# %%
# Top: :math:`\operatorname{Re}V` and its envelope :math:`|V|`, with one
# plasmon wavelength marked between two crests. Bottom: the local wavenumber
# :math:`-d\arg(f)/d\rho` of each component, which approaches
# :math:`\operatorname{Re}k_{sp}` for :math:`V` and :math:`k_p` for
# :math:`U` as the distance grows.

fig, (top, bottom) = plt.subplots(2, 1, figsize=(8, 6.5), sharex=True, layout="constrained")
top.plot(rho, V.real, color="tab:blue", label=r"Re $V$")
top.plot(rho, np.abs(V), color="tab:blue", ls="--", lw=1, label=r"$|V|$")
top.plot(rho, -np.abs(V), color="tab:blue", ls="--", lw=1)
crests = np.flatnonzero((V.real[1:-1] > V.real[:-2]) & (V.real[1:-1] > V.real[2:]) & (rho[1:-1] > 10)) + 1
start = rho[crests[0]]
level = 1.15 * V.real[crests[0]]
top.annotate("", xy=(start, level), xytext=(start + wavelength, level),
             arrowprops=dict(arrowstyle="<->", color="tab:red"))
top.text(start + wavelength / 2, level, rf"$2\pi/\mathrm{{Re}}\,k_{{sp}} = {wavelength:.2f}$", color="tab:red",
         ha="center", va="bottom")
top.set_ylim(-0.12, 0.12)
top.set_ylabel(r"$V$ on the interface")
top.legend(loc="upper right")

for f, name, color in ((V, "V", "tab:blue"), (U, "U", "tab:orange")):
    phase = np.unwrap(np.angle(f))
    bottom.plot(rho, -np.gradient(phase, rho), color=color, label=f"local wavenumber of ${name}$")
bottom.axhline(k_sp.real, color="tab:red", ls=":", label=rf"Re $k_{{sp}}$ = {k_sp.real:.4f}")
bottom.axhline(1.0, color="0.4", ls=":", label=r"$k_p = 1$")
bottom.set_ylim(0.9, 1.15)
bottom.set_xlabel(r"$\rho\ [1/k_p]$ (observer on the interface, source at $z' = -0.1$)")
bottom.set_ylabel(r"$-d\,\arg/d\rho\ [k_p]$")
bottom.legend(loc="upper right", fontsize=8)
plt.show()
