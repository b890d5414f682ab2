"""How accurate the fields on either side of the interface and the decay
rates are, against the independent mpmath reference of
tests/emitter_reference.py (plane waves with the Fresnel coefficients; the
rates by two paths of the one-dimensional integrals).

* G and curl G (the scattered part on the source's side, the whole field
  across) for both above, both below and from above to below, by both
  methods at rtol 1e-10 and 1e-12, for the media of the accuracy report and a
  low-loss metal, at heights h = 1e-3 .. 1e2 / k0 of source and observer and
  horizontal distances 0, h and 5 h up to 100 / max(k): the worst error of each
  over its largest entry;
* the decay rates over the same media and heights 1e-3 .. 1e2 / k0: the
  worst relative error of the totals at rtol 1e-8, 1e-10 and 1e-12, of the
  radiated and plasmon parts at 1e-10, and, for lossless lower media,
  energy balance.

Reference rows are cached in bench/results/emitter_reference_rows.json (the
tests read them too); delete it to recompute (about ten minutes).
Output also goes to bench/results/emitter_accuracy.md.

    .venv/bin/python bench/emitter_accuracy.py
"""

import json
import sys

import numpy as np
from provenance import ROOT
from report import done, tee_to

import quenloc

sys.path.insert(0, str(ROOT / "tests"))
from emitter_reference import rates_reference, scattered_green  # noqa: E402

CACHE = ROOT / "bench" / "results" / "emitter_reference_rows.json"

MEDIA = {
    "glass": 2.25,
    "high index 3.5": (3.5 - 0.01j) ** 2,
    "high index 6": (6.0 - 0.1j) ** 2,
    "metal": -10 - 1j,
    "low-loss metal": -20 - 0.1j,
    "nearly equal": (1.0001 - 1e-5j) ** 2,
}
HEIGHTS = (1e-3, 1e-2, 0.1, 1.0, 10.0, 100.0)
RHO_FACTORS = (0.0, 1.0, 5.0)
RHO_MAX = 100.0  # k_max rho: the reference's real-axis path takes at most 500 panels
PLACEMENTS = ("above", "below", "down")
RTOLS = (1e-10, 1e-12)


def pair(placement, h, f):
    """Observer, source for a placement at heights of order h, horizontal distance f h."""
    a, b = 1.3 * h, 0.7 * h
    z_obs, z_src = {"above": (a, b), "below": (-a, -b), "down": (-a, b)}[placement]
    return (f * h, 0.0, z_obs), (0.0, 0.0, z_src)


def _key(*values):
    return repr(values)


class Cache:
    def __init__(self):
        self.rows = json.loads(CACHE.read_text()) if CACHE.exists() else {}
        self.new = 0

    def green(self, eps, r, rs):
        key = _key("green", complex(eps), tuple(r), tuple(rs))
        if key not in self.rows:
            G, C = scattered_green(1.0, 1.0, eps, r, rs, curl=True)
            self.rows[key] = [[v.real, v.imag] for v in np.concatenate([G.ravel(), C.ravel()])]
            self.new += 1
        v = np.array([complex(a, b) for a, b in self.rows[key]])
        return v[:9].reshape(3, 3), v[9:].reshape(3, 3)

    def rates(self, eps, h):
        key = _key("rates", complex(eps), float(h))
        if key not in self.rows:
            out = rates_reference(1.0, 1.0, eps, h)
            self.rows[key] = {k: float(v) for k, v in out.items() if not isinstance(v, complex)}
            self.new += 1
        return self.rows[key]

    def save(self):
        if self.new:
            CACHE.write_text(json.dumps(self.rows, indent=0, sort_keys=True))


def rel(a, b):
    """Largest error over the largest entry (the error itself where the truth is 0)."""
    scale = np.abs(b).max()
    return float(np.abs(np.asarray(a) - b).max() / (scale if scale > 0 else 1.0))


def fields_table(cache):
    print("G and curl G: worst error over the largest entry (15 to 17 points per cell: 6 heights, 3 distances)")
    head = " ".join(f"{m[:5] + ' ' + f'{r:.0e}':>12}" for m in ("batch", "columns") for r in RTOLS)
    print(f"{'medium':16} {'placement':10} {'':6} {head}")
    for name, eps in MEDIA.items():
        for placement in PLACEMENTS:
            k_max = max(1.0, abs(eps) ** 0.5)
            pts = [pair(placement, h, f) for h in HEIGHTS for f in RHO_FACTORS if f * h * k_max <= RHO_MAX]
            refs = [cache.green(eps, r, rs) for r, rs in pts]
            r = np.array([p[0] for p in pts])
            rs = np.array([p[1] for p in pts])
            worst = {"G": [], "curl": []}
            for method in ("batch", "columns"):
                for rtol in RTOLS:
                    G, C = quenloc.green_tensor(1.0, 1.0, eps, r, rs, part="scattered", curl=True, method=method,
                                                rtol=rtol)
                    worst["G"].append(max(rel(G[n], refs[n][0]) for n in range(len(pts))))
                    worst["curl"].append(max(rel(C[n], refs[n][1]) for n in range(len(pts))))
            for what in ("G", "curl"):
                cells = " ".join(f"{e:12.1e}" for e in worst[what])
                print(f"{name:16} {placement:10} {what:6} {cells}")
    print()


def rates_table(cache):
    print("decay rates against the reference, heights 1e-3 .. 1e2 / k0 (above the interface): worst relative error")
    print("of the totals (perp, par) at rtol 1e-8, 1e-10, 1e-12; at rtol 1e-10 of the radiated parts up and down, of")
    print("the plasmon part, and for lossless lower media |total - up - down| / total")
    hs = np.array(HEIGHTS)
    print(f"{'medium':16} {'total 1e-8':>10} {'1e-10':>9} {'1e-12':>9} {'up':>9} {'down':>9} {'plasmon':>9} "
          f"{'balance':>9}")

    def worst(old, new):
        return new if old != old else max(old, new)

    for name, eps in MEDIA.items():
        refs = [cache.rates(eps, h) for h in hs]
        totals = []
        for rtol in (1e-8, 1e-10, 1e-12):
            r = quenloc.decay_rates(1.0, 1.0, eps, hs, rtol=rtol)
            totals.append(max(abs(parts.total[i] / ref[o] - 1) for o, parts in (("perp", r.perpendicular),
                                                                               ("par", r.parallel))
                              for i, ref in enumerate(refs)))
        r = quenloc.decay_rates(1.0, 1.0, eps, hs, rtol=1e-10)
        errs = {"up": 0.0, "down": float("nan"), "plasmon": float("nan"), "balance": float("nan")}
        for o, parts in (("perp", r.perpendicular), ("par", r.parallel)):
            for i, ref in enumerate(refs):
                errs["up"] = max(errs["up"], abs(parts.up[i] / ref["up_" + o] - 1))
                if "down_" + o in ref:
                    errs["down"] = worst(errs["down"], abs(parts.down[i] / ref["down_" + o] - 1))
                    b = abs(parts.total[i] - parts.up[i] - parts.down[i]) / parts.total[i]
                    errs["balance"] = worst(errs["balance"], b)
                if "sp_" + o in ref:
                    errs["plasmon"] = worst(errs["plasmon"], abs(parts.plasmon[i] / ref["sp_" + o] - 1))
        cells = [f"{e:9.1e}" if e == e else f"{'-':>9}" for e in errs.values()]
        print(f"{name:16} {totals[0]:10.1e} {totals[1]:9.1e} {totals[2]:9.1e} " + " ".join(cells))
    print()


def main():
    tee_to("emitter_accuracy", "Accuracy of the fields on either side and of the decay rates",
           "python bench/emitter_accuracy.py")
    cache = Cache()
    print("```")
    try:
        fields_table(cache)
        rates_table(cache)
    finally:
        cache.save()
    print("```")
    done()


if __name__ == "__main__":
    main()
