"""
Accuracy against the closed form
================================

When both media are the same (:math:`k_p = k_m = k`) the six integrals have
closed forms: with :math:`R = \\sqrt{\\rho^2 + (z - z')^2}` and
:math:`h = z - z'`,

.. math::

   U = \\frac{e^{-ikR}}{R},\\qquad V = \\frac{U}{k^2},\\qquad
   V_{PM} = -\\frac{1}{k^2}\\frac{\\partial^2}{\\partial h^2}\\frac{e^{-ikR}}{R},\\qquad
   W = W_P = W_M = 0.

Neither method knows that the media are equal: both integrate along the
same path as for any other pair. Here is the row error (the largest error of
the six components over the row's largest modulus) of the adaptive method at
two tolerances and of the column method at three resolutions, out to
:math:`\\rho = 50/k`.
"""

import matplotlib.pyplot as plt
import numpy as np

import quenloc

k = 1.0
rho = np.linspace(0.0, 50.0, 101)
z, zp = 0.5, -0.5


def closed_form(rho, h):
    R = np.hypot(rho, h)
    g = np.exp(-1j * k * R) / R
    dg = -(1 + 1j * k * R) * g / R  # d/dR of exp(-ikR)/R
    d2g = (2 + 2j * k * R - (k * R) ** 2) * g / R**2
    d2h = d2g * (h / R) ** 2 + dg * (R**2 - h**2) / R**3
    zero = np.zeros_like(g)
    return np.stack([g, g / k**2, zero, zero, -d2h / k**2, zero], axis=-1)


truth = closed_form(rho, z - zp)


def row_error(vals):
    return np.abs(vals - truth).max(axis=-1) / np.abs(truth).max(axis=-1)


# %%
# Each setting evaluates the same 101 points.

runs = {}
for rtol in (1e-6, 1e-10):
    runs[f"adaptive, rtol = {rtol:g}"] = quenloc.six_integrals(k, k, rho, z, zp, method="batch", rtol=rtol)
    runs[f"columns, rtol = {rtol:g}"] = quenloc.six_integrals(k, k, rho, z, zp, method="columns", rtol=rtol)
for p in (2, 3, 4):
    runs[f"columns, p = {p}"] = quenloc.six_integrals(k, k, rho, z, zp, method="columns", p=p)
for label, vals in runs.items():
    print(f"{label:<24} worst row error {row_error(vals).max():.1e}")

# %%
# Both methods stay below their tolerance (dotted lines); at a fixed
# resolution the column method's error grows with the distance and falls by
# orders of magnitude with each step of ``p``.

fig, ax = plt.subplots(figsize=(8, 4.5), layout="constrained")
for label, vals in runs.items():
    ax.semilogy(rho, np.maximum(row_error(vals), 1e-17), ls="-" if "rtol" in label else "--",
                label=label)
ax.set_xlabel(r"$\rho\ [1/k]$ ($z = 0.5$, $z' = -0.5$)")
ax.set_ylabel("row error")
for rtol in (1e-6, 1e-10):
    ax.axhline(rtol, color="0.6", ls=":", lw=1)
ax.set_ylim(1e-17, 1e-1)
ax.legend(ncols=3, fontsize=8, loc="upper left")
plt.show()
