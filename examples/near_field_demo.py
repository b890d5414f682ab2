"""A first look at the six integrals: a source 0.1/k_p below the interface,
observers at a few heights and distances, by both native methods, and a check
of the adaptive method against the closed form of equal media."""

import time

import numpy as np

from quenloc import _near_interface_accel as accel

GX, GW = np.polynomial.legendre.leggauss(8)
K_P = 1.0
MEDIA = {
    "equal media": 1.0 + 0.0j,
    "glass (eps 2.25)": K_P * np.sqrt(2.25 + 0j),
    "lossy metal (eps -10 - 1j)": K_P * np.sqrt(-10.0 - 1.0j),
}


def closed_form_component0(rho, z, zp, k):
    r = np.hypot(rho, z - zp)
    return np.exp(-1j * k * r) / r


def main():
    rho = np.repeat([0.0, 0.5, 2.0, 10.0], 3)
    z = np.tile([0.0, 0.3, 2.0], 4)
    zp = np.full(rho.shape, -0.1)
    offsets = np.arange(0, rho.size + 1, 3)
    for name, k_m in MEDIA.items():
        t0 = time.perf_counter()
        batch = accel.near_interface_six_batch(K_P, k_m, rho, z, zp, 1e-10, 20.0, 20, 0.5, GX, GW)
        t1 = time.perf_counter()
        cols = accel.near_interface_six_columns(K_P, k_m, rho[::3], offsets, z, zp, 20.0, 3, 0.5, 0, GX, GW)
        t2 = time.perf_counter()
        diff = np.max(np.abs(cols - batch), axis=1) / np.max(np.abs(batch), axis=1)
        print(f"\n{name}: k_m = {k_m:.6g}   (adaptive {1e3 * (t1 - t0):.1f} ms, columns {1e3 * (t2 - t1):.1f} ms)")
        print(f"{'rho':>6} {'z':>5}  {'I0 (adaptive)':>36}  {'I4 (adaptive)':>36}  col/adapt")
        for i in range(rho.size):
            print(f"{rho[i]:6.2f} {z[i]:5.2f}  {batch[i, 0]:36.12g}  {batch[i, 4]:36.12g}  {diff[i]:.1e}")
        if k_m == K_P:
            ref = closed_form_component0(rho, z, zp, K_P)
            err = np.max(np.abs(batch[:, 0] - ref) / np.abs(ref))
            print(f"largest relative difference of I0 from exp(-i k R)/R: {err:.2e}")


if __name__ == "__main__":
    main()
