"""What the emission of a dipole at the interface costs (quenloc._emission).

* ``emission_pattern`` over a million random directions (both hemispheres),
  for a vertical and an elliptically polarised dipole above glass and above
  a metal, and below glass (the mirror image), as the best of three runs and
  as a ratio to the free dipole's closed form (3 / 8 pi) |p x r|^2 over the
  same directions in plain NumPy;
* ``back_focal_plane`` of 201 x 201 pixels;
* the radiated power (up and down, perpendicular and parallel) over 1000
  heights k h = 1e-3 .. 1e2 (log spaced) at rtol 1e-10, for the media of the
  tests, with the nodes per height and the ratio to glass.

Output also goes to bench/results/pattern_speed.md.

    .venv/bin/python bench/pattern_speed.py
"""


import numpy as np
from report import best_of, done, tee_to

import quenloc
from quenloc import _emission
from quenloc._emission import _radiated_power

N_DIRECTIONS = 1_000_000
N_HEIGHTS = 1000


def free_pattern(p, theta, phi):
    r = np.stack([np.sin(theta) * np.cos(phi), np.sin(theta) * np.sin(phi), np.cos(theta)], -1)
    p = np.asarray(p, complex) / np.linalg.norm(p)
    return 3 / (8 * np.pi) * np.linalg.norm(np.cross(p, r), axis=-1) ** 2


def nodes_per_height(eps_lower, kh):
    """The nodes of the upward integrals, summed over the height groups, per height."""
    k2 = quenloc.k_medium(1.0, eps_lower)
    count = 0
    calls = []
    real = _emission._nodes

    def counting(*args, **kwargs):
        x, w = real(*args, **kwargs)
        calls.append(x.size)
        return x, w

    _emission._nodes = counting
    try:
        groups = _emission._bins(kh)
        for m in np.unique(groups):
            calls.clear()
            _emission._up_parts(complex(k2), kh[groups == m][:1], 1e-10)
            count += calls[0] * int((groups == m).sum())
    finally:
        _emission._nodes = real
    return count / kh.size


def main():
    tee_to("pattern_speed", "What the emission of a dipole at the interface costs", "bench/pattern_speed.py")
    rng = np.random.default_rng(0)
    theta = rng.uniform(0.0, np.pi, N_DIRECTIONS)
    phi = rng.uniform(0.0, 2 * np.pi, N_DIRECTIONS)
    p_ell = [1.0, 0.5j, 0.3]
    base = best_of(lambda: free_pattern(p_ell, theta, phi), 3)
    print(f"## emission_pattern, {N_DIRECTIONS:,} random directions\n")
    print(f"Free dipole's closed form in NumPy over the same directions: {base:.3f} s.\n")
    print("| case | moment | time (s) | ratio to the closed form |")
    print("|---|---|---|---|")
    for case, eps_lower, z in (("above glass (eps 2.25)", 2.25, 0.3), ("above a metal (eps -10-1j)", -10 - 1j, 0.3),
                               ("below glass (in the glass)", 2.25, -0.3)):
        for name, p in (("vertical", [0, 0, 1]), ("elliptic", p_ell)):
            t = best_of(lambda: quenloc.emission_pattern(1.0, 1.0, eps_lower, p, z, theta, phi), 3)
            print(f"| {case} | {name} | {t:.3f} | {t / base:.1f} |")
    t = best_of(lambda: quenloc.back_focal_plane(1.0, 1.0, 2.25, p_ell, 0.1, 1.4, n_pixels=201), 3)
    print(f"\nback_focal_plane, 201 x 201 pixels, above glass, na 1.4 from the glass: {t * 1e3:.1f} ms.\n")

    kh = np.geomspace(1e-3, 1e2, N_HEIGHTS)
    print(f"## Radiated power, {N_HEIGHTS} heights k h = 1e-3 .. 1e2, rtol 1e-10\n")
    print("Up and down, perpendicular and parallel, in one call; nodes per height of the")
    print("upward integrals (the downward ones depend on the height only beyond the critical angle).\n")
    print("| lower medium | time (ms) | ratio to glass | nodes per height |")
    print("|---|---|---|---|")
    media = {"glass 2.25": 2.25, "glass, dipole inside (z < 0)": 2.25, "silicon 15-0.15j": 15 - 0.15j,
             "metal -10-0.1j": -10 - 0.1j, "gold -11.7-1.26j": -11.7 - 1.26j, "near mirror -1e8-1e5j": -1e8 - 1e5j,
             "weakly absorbing 0.5-1e-6j": 0.5 - 1e-6j, "nearly equal 1+1e-9": 1 + 1e-9}
    ref = None
    for name, eps in media.items():
        z = -kh if "inside" in name else kh
        t = best_of(lambda: _radiated_power(1.0, 1.0, eps, z), repeats=5)
        ref = ref or t
        print(f"| {name} | {t * 1e3:.1f} | {t / ref:.2f} | {nodes_per_height(eps if z[0] > 0 else 1 / eps, kh):.0f} |")
    done()


if __name__ == "__main__":
    main()
