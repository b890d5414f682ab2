"""
Decay rates of an emitter above a metal
=======================================

An emitter (an electric dipole) sits in vacuum at height :math:`h` above a
lossy metal (:math:`\\varepsilon = -10 - i`, :math:`k_0 = 1`). Its decay
rate, relative to the same emitter in free space, is the power it gives to
its own reflected field, and :func:`quenloc.decay_rates` splits it into
where that power goes: radiated into the vacuum above (``up``), absorbed in
the metal (``nonradiative``), and, as part of the absorbed power, launched
into the surface plasmon (``plasmon``).

Three regimes show: close to the metal the emitter's near field is absorbed
and the rate grows as :math:`(k_0h)^{-3}`, the quasi-static law of
:func:`quenloc.quasi_static_rates` (the quenching); around :math:`k_0h \\sim 1`
the plasmon takes most of the power of an emitter perpendicular to the
surface; far away the rate oscillates about 1 as the reflected wave returns
in and out of phase with the emitter.
"""

import matplotlib.pyplot as plt
import numpy as np

import quenloc

eps = -10 - 1j
h = np.geomspace(0.01, 20.0, 300)
rates = quenloc.decay_rates(1.0, 1.0, eps, h)
perp_law, par_law = quenloc.quasi_static_rates(1.0, 1.0, eps, h)
print(f"at k0 h = {h[0]:g}: perpendicular rate {rates.perpendicular.total[0]:.5g}, quasi-static law "
      f"{perp_law[0]:.5g}")

# %%
# Both orientations on log-log axes; the parts add up to the total
# (``total = up + down + nonradiative``, and nothing goes down into the metal
# as light).

fig, axes = plt.subplots(1, 2, figsize=(10, 4.2), sharey=True, layout="constrained")
styles = {"total": ("k", "total"), "up": ("C0", "radiated up"), "nonradiative": ("C3", "absorbed"),
          "plasmon": ("C2", "surface plasmon")}
for ax, name, law in zip(axes, ("perpendicular", "parallel"), (perp_law, par_law)):
    parts = getattr(rates, name)
    for part, (colour, label) in styles.items():
        ax.loglog(h, getattr(parts, part), color=colour, lw=2 if part == "total" else 1.2, label=label)
    ax.loglog(h, law, "k--", lw=0.8, label=r"quasi-static, $\propto (k_0h)^{-3}$")
    ax.axhline(1.0, color="0.5", ls=":", lw=1.0, label="free space")
    ax.set_ylim(1e-2, 2e4)
    ax.set_xlabel(r"height $k_0 h$")
    ax.set_title(f"{name} to the surface", fontsize=10)
axes[0].set_ylabel(r"$\Gamma/\Gamma_0$")
axes[1].legend(fontsize=8)
plt.show()

# %%
# The share of the plasmon: most of the perpendicular emitter's power near
# :math:`k_0 h \approx 2`, where the quenching has faded and the bound wave
# is still reached by the emitter's near field.

share = rates.perpendicular.plasmon / rates.perpendicular.total
print(f"the plasmon takes up to {share.max():.0%} of the perpendicular rate, at k0 h = {h[np.argmax(share)]:.2f}")
