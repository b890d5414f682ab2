"""Speed of the emitter's view, side by side in one run.

* decay_rates over 1 000 heights k0 h = 1e-3 .. 1e2 (both orientations, all
  parts) at rtol 1e-10 on one thread, with what the Sommerfeld integrals
  (one column of rho = 0) and the radiated parts take of it;
* a 200 x 100 map of G (green_tensor, method "columns", rho 0 .. 10 / k_p,
  z 0 .. 5 / k_p) of the field transmitted upwards (source 0.1 / k_p below
  the interface, the case of the six integrals) against the reflected one
  (source 0.1 / k_p above it, scattered part) and the one below the
  interface (source and observer mirrored), on one and on two threads.

Best of 5; the ratios are what counts.  Output also goes to
bench/results/emitter_speed.md.

    .venv/bin/python bench/emitter_speed.py
"""


import numpy as np
from report import best_of, done, tee_to

import quenloc
from quenloc import _emission

MEDIA = {"metal": -10 - 1j, "low-loss metal": -20 - 0.1j, "glass": 2.25}
HEIGHTS = np.geomspace(1e-3, 1e2, 1000)


def rates():
    print("decay_rates, 1 000 heights, rtol 1e-10, one thread (ms)")
    print(f"{'medium':16} {'whole':>8} {'radiated':>9} {'plasmon':>8}")
    for name, eps in MEDIA.items():
        whole = best_of(lambda: quenloc.decay_rates(1.0, 1.0, eps, HEIGHTS, rtol=1e-10, n_threads=1))
        rad = best_of(lambda: _emission._radiated_power(1.0, 1.0, eps, HEIGHTS, rtol=1e-10))
        sp = best_of(lambda: _emission._plasmon_rate(1.0, 1.0, eps, HEIGHTS))
        print(f"{name:16} {whole * 1e3:8.1f} {rad * 1e3:9.1f} {sp * 1e3:8.2f}")
    print()


def grid(z_src, below):
    rho = np.linspace(0.0, 10.0, 200)
    z = np.linspace(0.0, 5.0, 100)
    R, Z = np.meshgrid(rho, z, indexing="ij")
    r = np.stack([R, np.zeros_like(R), -Z if below else Z], axis=-1)
    return r, np.array([0.0, 0.0, z_src])


def maps():
    cases = {
        "transmitted up (source below, observer above)": (grid(-0.1, False), "total"),
        "reflected above (both above, scattered part)": (grid(0.1, False), "scattered"),
        "below (both below, scattered part)": (grid(-0.1, True), "scattered"),
        "transmitted down (source above, observer below)": (grid(0.1, True), "total"),
    }
    for threads in (1, 2):
        print(f"200 x 100 map of G, method columns, {threads} thread(s), metal eps -10 - 1i")
        base = None
        for name, ((r, rs), part) in cases.items():
            t = best_of(lambda: quenloc.green_tensor(1.0, 1.0, -10 - 1j, r, rs, part=part, method="columns",
                                                     n_threads=threads))
            base = t if base is None else base
            print(f"  {name:50} {t * 1e3:8.1f} ms   {t / base:5.2f} x the transmitted map")
        print()


def main():
    tee_to("emitter_speed", "Speed of the decay rates and of the maps on either side", "python bench/emitter_speed.py")
    print("```")
    rates()
    maps()
    print("```")
    done()


if __name__ == "__main__":
    main()
