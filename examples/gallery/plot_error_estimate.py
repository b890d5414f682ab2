"""
The column method to a tolerance, and its error estimate
========================================================

By default the column method chooses each column's resolution ``p`` so
that the column's rows meet ``rtol``, and with ``error=True`` it returns an
estimate of every row's error: the difference between the rules at
:math:`p - 1` and :math:`p` (the rows come from the finer one). Here both are
checked against the closed form of equal media along the interface, where
the first measurement of a fixed ``p = 3`` found errors of a few 1e-7.
"""

import matplotlib.pyplot as plt
import numpy as np

import quenloc
from quenloc import _near_interface as ni

k = 1.0
rho = np.linspace(0.5, 60.0, 240)
z, zp = 0.0, -0.05


def closed_form(rho, h):
    R = np.hypot(rho, h)
    g = np.exp(-1j * k * R) / R
    dg = -(1 + 1j * k * R) * g / R
    d2g = (2 + 2j * k * R - (k * R) ** 2) * g / R**2
    d2h = d2g * (h / R) ** 2 + dg * (R**2 - h**2) / R**3
    zero = np.zeros_like(g)
    return np.stack([g, g / k**2, zero, zero, -d2h / k**2, zero], axis=-1)


truth = closed_form(rho, z - zp)

# %%
# One column per ``rho``; the resolution each column chose is in the result of
# the layer under :func:`quenloc.six_integrals`.

fig, ax = plt.subplots(figsize=(8, 4.5), layout="constrained")
for rtol, colour in ((1e-6, "tab:blue"), (1e-10, "tab:red")):
    res = ni._columns(k, k, rho, np.full(rho.size, z), np.full(rho.size, zp), rtol=rtol, error=True)
    err = np.abs(res.values - truth).max(axis=-1) / np.abs(truth).max(axis=-1)
    print(f"rtol {rtol:g}: worst row error {err.max():.1e}, resolutions chosen "
          f"{sorted(set(res.p.tolist()))}")
    ax.semilogy(rho, np.maximum(err, 1e-17), color=colour, label=f"true error, rtol = {rtol:g}")
    ax.semilogy(rho, np.maximum(res.errors, 1e-17), color=colour, ls="--", label="its estimate")
    ax.axhline(rtol, color=colour, ls=":", lw=1)
fixed = quenloc.six_integrals(k, k, rho, z, zp, method="columns", p=3)
ax.semilogy(rho, np.abs(fixed - truth).max(axis=-1) / np.abs(truth).max(axis=-1), color="0.5",
            label="fixed p = 3, the old default")
ax.set_xlabel(r"$\rho\ [1/k]$ (equal media, observer on the interface, source at $z' = -0.05$)")
ax.set_ylabel("row error")
ax.set_ylim(1e-17, 1e-3)
ax.legend(fontsize=8, ncols=2, loc="upper left")
plt.show()
