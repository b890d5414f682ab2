"""Speed of stacks of layers beside the single interface, side by side in one run.

* the adaptive method per point: 400 points of G and curl G (both above the
  structure, the reflected field; and across it, source below, observer
  above), rho 0 .. 5 / k0, heights 0.05 .. 2 / k0, one thread;
* the column method per map: a 200 x 100 map of G (rho 0 .. 10 / k0, z 0 .. 5 / k0)
  of the reflected field (source 0.1 / k0 above), one and two threads;
* a decay-rate spectrum: 200 wavelengths x 100 heights at rtol 1e-8 on two
  threads, over a Drude metal and over a thin metal film on glass.

The structures: one interface (vacuum / the lower medium), and stacks of
one, two and three layers on it (a 40 nm-like metal film, a spacer, a
high-index layer); the lower medium is glass, or the metal for the
single interface's plasmon.  Best of 5 (3 for the spectra); the ratios are
what counts.  Output also goes to bench/results/stack_speed.md.

    .venv/bin/python bench/stack_speed.py
"""

import numpy as np
from report import best_of, done, tee_to

import quenloc
from quenloc import materials

LOWER = 2.25
STACKS = {
    "no layers": None,
    "1 layer (metal film)": [(-11.7 - 1.2j, 0.45)],
    "2 layers (spacer on film)": [(2.1, 0.2), (-11.7 - 1.2j, 0.45)],
    "3 layers (+ high index)": [(2.1, 0.2), (-11.7 - 1.2j, 0.45), (6.0, 0.3)],
}


def points(n=400, seed=7):
    rng = np.random.default_rng(seed)
    rho = rng.uniform(0.0, 5.0, n)
    phi = rng.uniform(0.0, 2 * np.pi, n)
    z = np.geomspace(0.05, 2.0, n)
    rng.shuffle(z)
    return np.stack([rho * np.cos(phi), rho * np.sin(phi), z], axis=-1)


def per_point():
    r = points()
    src = {"reflected (both above)": np.array([0.0, 0.0, 0.2]), "across (source below)": None}
    print("adaptive method, 400 points of G and curl G, rtol 1e-10, one thread (ms; x the single interface)")
    for case, rs in src.items():
        base = None
        for name, layers in STACKS.items():
            depth = -0.3 - (sum(d for _, d in layers) if layers else 0.0)
            s = rs if rs is not None else np.array([0.0, 0.0, depth])
            t = best_of(lambda: quenloc.green_tensor(1.0, 1.0, LOWER, r, s, layers=layers, curl=True,
                                                     part="scattered" if rs is not None else "total",
                                                     method="batch", n_threads=1))
            base = t if base is None else base
            print(f"  {case:24} {name:28} {t * 1e3:8.1f}   {t / base:5.2f} x")
    print()


def per_map():
    rho = np.linspace(0.0, 10.0, 200)
    z = np.linspace(0.0, 5.0, 100)
    R, Z = np.meshgrid(rho, z, indexing="ij")
    r = np.stack([R, np.zeros_like(R), Z], axis=-1)
    for threads in (1, 2):
        print(f"column method, 200 x 100 map of G (reflected, source 0.1 above), {threads} thread(s) (ms)")
        base = None
        for name, layers in STACKS.items():
            t = best_of(lambda: quenloc.green_tensor(1.0, 1.0, LOWER, r, [0.0, 0.0, 0.1], layers=layers,
                                                     part="scattered", method="columns", n_threads=threads))
            base = t if base is None else base
            print(f"  {name:28} {t * 1e3:8.1f}   {t / base:5.2f} x")
        print()


def spectra():
    k0 = 2 * np.pi / np.linspace(400.0, 800.0, 200)
    heights = np.geomspace(2.0, 200.0, 100)
    metal = materials.DRUDE_METAL
    cases = {
        "Drude metal, one interface": dict(eps_lower=metal, layers=None),
        "air / 40 nm gold / glass": dict(eps_lower=2.25, layers=[("gold", 40.0)]),
    }
    print("decay-rate spectrum, 200 wavelengths x 100 heights (2 .. 200 nm), rtol 1e-8, two threads (s)")
    for name, case in cases.items():
        t = best_of(lambda: quenloc.decay_rates(k0, 1.0, case["eps_lower"], heights, layers=case["layers"],
                                                rtol=1e-8, n_threads=2, length_unit=1e-9), repeats=3)
        print(f"  {name:30} {t:7.2f}")
    print()


def main():
    tee_to("stack_speed", "Speed of stacks of layers beside the single interface", "python bench/stack_speed.py")
    print("```")
    per_point()
    per_map()
    spectra()
    print("```")
    done()


if __name__ == "__main__":
    main()
