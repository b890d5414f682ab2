"""How accurate G, curl G and the dipole fields are, against independent truth.

For both methods (native backend, rtol 1e-10 unless said) it prints the
worst error of G and of curl G over their largest entry:

* equal media (eps 2.25 on both sides) against the closed forms
  (I + grad grad / k^2) e^{-ikR} / (4 pi R) and its curl, on points near and
  far, on the z axis and on the interface;
* glass, high index (eps 36 - 1.2i), a lossy metal (eps -10 - i) and nearly
  equal media against the plane-wave reference of tests/field_reference.py
  (mpmath, Fresnel coefficients, no code shared with the package);
* reciprocity between 1 over 2.25 and 2.25 over 1 (media swapped, z mirrored);
* the stationary-phase far field at 30 degrees, as k R times the error;

and the surface plasmon of the metal: the wavenumber of Ez along the
interface measured from the computed field, against Re k_sp,
k_sp = k0 sqrt(eps_m eps_p / (eps_m + eps_p)).  Output also goes to
bench/results/fields_accuracy.md.

    .venv/bin/python bench/fields_accuracy.py
"""

import math
import sys

import numpy as np
from provenance import ROOT
from report import done, tee_to

import quenloc

sys.path.insert(0, str(ROOT / "tests"))
from field_reference import (  # noqa: E402
    as_complex,
    curl_green_homogeneous,
    curl_green_transmitted,
    green_homogeneous,
    green_transmitted,
)
from test_green_tensor import EQUAL_POINTS, far_field  # noqa: E402

MEDIA = {"glass": 2.25, "high index": 36 - 1.2j, "metal": -10 - 1j, "nearly equal": (1.0001 - 1e-6j) ** 2}
POINTS = {
    "axis": ((0.0, 0.0, 0.3), (0.0, 0.0, -0.2)),
    "observer on interface": ((0.6, 0.8, 0.0), (0.0, 0.0, -0.4)),
    "source on interface": ((1.5, 0.5, 0.4), (0.2, 0.1, 0.0)),
    "both on interface": ((3.0, 4.0, 0.0), (0.0, 0.0, 0.0)),
    "far": ((12.0, -5.0, 3.0), (0.0, 0.0, -0.5)),
}
METHODS = ("batch", "columns")
RTOL = 1e-10


def rel(a, b):
    return float(np.abs(np.asarray(a) - b).max() / np.abs(b).max())


def fields(eps_p, eps_m, r, rs, method):
    return quenloc.green_tensor(1.0, eps_p, eps_m, np.array(r), np.array(rs), curl=True, method=method, rtol=RTOL)


def row(name, errors):
    cells = [f"{e:9.1e}" if e == e else f"{'-':>9}" for m in METHODS for e in errors[m]]
    print(f"{name:40} " + " ".join(cells))


def spp_wavenumber(eps_m):
    """Re k of Ez along the interface of a vertical dipole: the slope of its
    unwrapped phase over rho = 60 .. 150 (k0 = 1), where the plasmon has
    left the space wave behind (closer in, over 10 .. 40, the two beat and
    the slope is off by 5e-3 for eps -10 - i)."""
    rho = np.linspace(60.0, 150.0, 451)
    r = np.stack([rho, np.zeros_like(rho), np.full_like(rho, 0.02)], axis=-1)
    E = quenloc.dipole_field(1.0, 1.0, eps_m, [0.0, 0.0, 1.0], r, [0.0, 0.0, -0.1])
    phase = np.unwrap(np.angle(E[:, 2]))
    return -np.polyfit(rho, phase, 1)[0]


def main():
    tee_to("fields_accuracy", "Accuracy of G, curl G and the dipole fields", "python bench/fields_accuracy.py")
    print("```")
    print(f"rtol {RTOL}; errors: largest entry error over the largest entry, of G and of curl G")
    print(f"{'truth':40} " + " ".join(f"{m + ' G':>9} {'curl G':>9}" for m in METHODS))
    errors = {m: [0.0, 0.0] for m in METHODS}
    r = [p[0] for p in EQUAL_POINTS.values()]
    rs = [p[1] for p in EQUAL_POINTS.values()]
    for m in METHODS:
        G, C = fields(2.25, 2.25, r, rs, m)
        for n in range(len(r)):
            refs = [np.array(as_complex(f(1.5, r[n], rs[n]))) for f in (green_homogeneous, curl_green_homogeneous)]
            errors[m] = [max(errors[m][0], rel(G[n], refs[0])), max(errors[m][1], rel(C[n], refs[1]))]
    row(f"equal media, closed form ({len(r)} points)", errors)

    for name, eps_m in MEDIA.items():
        r = [p[0] for p in POINTS.values()]
        rs = [p[1] for p in POINTS.values()]
        refs = [[np.array(as_complex(f(1.0, 1.0, eps_m, a, b))) for f in (green_transmitted, curl_green_transmitted)]
                for a, b in zip(r, rs)]
        errors = {}
        for m in METHODS:
            G, C = fields(1.0, eps_m, r, rs, m)
            errors[m] = [max(rel(G[n], refs[n][0]) for n in range(len(r))),
                         max(rel(C[n], refs[n][1]) for n in range(len(r)))]
        row(f"{name}, plane-wave reference ({len(r)})", errors)

    M = np.diag([1.0, 1.0, -1.0])
    r = np.array([[0.0, 0.0, 0.7], [1.1, -0.4, 0.0], [2.0, 1.5, 0.5], [6.0, -3.0, 1.0]])
    rs = np.array([[0.0, 0.0, -0.3], [0.2, 0.3, -0.6], [-0.5, 0.5, 0.0], [0.0, 0.0, -2.0]])
    errors = {}
    for m in METHODS:
        G = quenloc.green_tensor(1.0, 1.0, 2.25, r, rs, method=m, rtol=RTOL)
        G2 = quenloc.green_tensor(1.0, 2.25, 1.0, rs @ M, r @ M, method=m, rtol=RTOL)
        errors[m] = [max(rel(G[n], M @ G2[n].T @ M) for n in range(len(r))), float("nan")]
    row("reciprocity 1 / 2.25 (4 pairs)", errors)
    print()

    print("far field at 30 degrees: k R x (error of G against the stationary-phase limit), rtol 1e-12")
    src = (0.3, -0.2, -0.4)
    for name, eps_m in (("glass", 2.25), ("metal", -10 - 1j)):
        k_m = quenloc.k_medium(1.0, eps_m)
        out = []
        for R0 in (50.0, 200.0, 800.0):
            r0 = (src[0] + R0 * 0.5 * math.cos(0.7), src[1] + R0 * 0.5 * math.sin(0.7), R0 * math.sqrt(3) / 2)
            G = quenloc.green_tensor(1.0, 1.0, eps_m, r0, src, rtol=1e-12)
            out.append(f"kR {R0:5.0f}: {rel(G, far_field(1.0, k_m, r0, src)) * R0:.3f}")
        print(f"  {name:6} " + ", ".join(out))
    print()

    print("surface plasmon: wavenumber of Ez along the interface (z = 0.02, rho 60 .. 150, source z' = -0.1)")
    for eps_m in (-10 - 1j, -5 - 0.5j):
        k_sp = np.sqrt(eps_m / (eps_m + 1.0))
        got = spp_wavenumber(eps_m)
        print(f"  eps_m {eps_m!s:10}  Re k_sp {k_sp.real:.5f}  measured {got:.5f}  "
              f"relative difference {abs(got - k_sp.real) / k_sp.real:.1e}  "
              f"(wavelength {2 * math.pi / got:.4f} vs {2 * math.pi / k_sp.real:.4f})")
    print("```")
    done()


if __name__ == "__main__":
    main()
