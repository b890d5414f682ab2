"""Accuracy through stacks of layers against the independent mpmath
reference (tests/stack_reference.py: plane waves with transfer matrices in
the up- and down-going wave basis, its own path; no code shared with the
package).

Structures (vacuum above, k0 = 1):

* a thin metal film on glass (-11.7 - 1.2i, k0 d = 0.45: gold at 633 nm, 45 nm);
* a spacer on a metal (2.1, k0 d = 0.2, on -10 - 1i);
* a high-index waveguide layer on glass (6.0, k0 d = 1.5: guided modes);
* two layers on glass (-5 - 0.5i, 0.1 under 3 - 0.1i, 0.4);
* a layer at its neighbour's plasmon resonance (-1 - 0.01i, 0.1, on glass:
  a pole above the real axis).

For each: the scattered Green tensor and its curl, source and observer
both above (heights h = 1e-3 .. 1e2 / k0, horizontal distance 0 and 2h),
and across the stack from below (observer at h, source h below the lower
face); the decay rates of an emitter at h (totals and radiated parts).
Worst error over the rows, relative to the largest entry of each tensor
(the rates to themselves), at rtol 1e-8, 1e-10 and 1e-12, both methods.

Reference rows are cached in bench/results/stack_reference_rows.json (delete
it to recompute: some minutes; a row beyond the reference's panel budget is
kept as null and left out); tests/test_stack_rows.py reads them.

    .venv/bin/python bench/stack_accuracy.py
"""

import json
import sys
from pathlib import Path

import numpy as np
from report import done, tee_to

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))

import quenloc  # noqa: E402
from stack_reference import stack_rates_reference, stack_scattered_green  # noqa: E402

CACHE = ROOT / "bench" / "results" / "stack_reference_rows.json"

STRUCTURES = {
    "thin metal film on glass": ([(-11.7 - 1.2j, 0.45)], 2.25),
    "spacer on a metal": ([(2.1, 0.2)], -10 - 1j),
    "high-index waveguide on glass": ([(6.0, 1.5)], 2.25),
    "two layers on glass": ([(3.0 - 0.1j, 0.4), (-5 - 0.5j, 0.1)], 2.25),
    "layer at plasmon resonance": ([(-1 - 0.01j, 0.1)], 2.25),
}
HEIGHTS = (1e-3, 1e-2, 0.1, 1.0, 10.0, 100.0)


def rows_of(layers):
    """(r, r_source) of every row: both above, and across from below."""
    thick = sum(d for _, d in layers)
    out = []
    for h in HEIGHTS:
        for rho in (0.0, 2.0 * h):
            out.append(((rho, 0.0, h), (0.0, 0.0, h)))
        out.append(((2.0 * h, 0.0, h), (0.0, 0.0, -thick - h)))
    return out


def _key(*parts):
    return repr(parts)


def load():
    return json.loads(CACHE.read_text()) if CACHE.exists() else {}


def reference(cache):
    """Fill the cache: the fields' rows and the rates' rows."""
    for name, (layers, lower) in STRUCTURES.items():
        for r, rs in rows_of(layers):
            key = _key("green", name, r, rs)
            if key not in cache:
                try:
                    G, C = stack_scattered_green(1.0, 1.0, layers, lower, r, rs, curl=True)
                except ValueError:  # a row beyond the reference's panel budget: left out
                    cache[key] = None
                    continue
                cache[key] = [[complex(v).real, complex(v).imag] for v in np.concatenate([G.ravel(), C.ravel()])]
        for h in HEIGHTS:
            key = _key("rates", name, h)
            if key not in cache:
                try:
                    ref = stack_rates_reference(1.0, 1.0, layers, lower, h)
                except ValueError:  # beyond the reference's panel budget: left out
                    cache[key] = None
                    continue
                cache[key] = {k: float(ref[k]) for k in ("perp", "par", "up_perp", "up_par", "down_perp", "down_par")}
        CACHE.write_text(json.dumps(cache, indent=0))
    return cache


def rel(a, b):
    return float(np.abs(np.asarray(a) - b).max() / np.abs(b).max())


def main():
    tee_to("stack_accuracy", "Accuracy through stacks of layers", "python bench/stack_accuracy.py")
    cache = reference(load())
    print("```")
    print(f"{'structure':32} {'rtol':>6} {'method':>8} {'G, curl G':>10} {'rates':>10} {'parts':>10}")
    for name, (layers, lower) in STRUCTURES.items():
        pairs = rows_of(layers)
        r = np.array([p[0] for p in pairs])
        rs = np.array([p[1] for p in pairs])
        kept = [i for i, (a, b) in enumerate(pairs) if cache[_key("green", name, tuple(a), tuple(b))] is not None]
        r, rs = r[kept], rs[kept]
        want = [np.array([complex(x, y) for x, y in cache[_key("green", name, tuple(pairs[i][0]), tuple(pairs[i][1]))]])
                for i in kept]
        for rtol in (1e-8, 1e-10, 1e-12):
            for method in ("batch", "columns"):
                G, C = quenloc.green_tensor(1.0, 1.0, lower, r, rs, layers=layers, part="scattered", curl=True,
                                           method=method, rtol=rtol)
                err = max(max(rel(G[i], w[:9].reshape(3, 3)), rel(C[i], w[9:].reshape(3, 3)))
                          for i, w in enumerate(want))
                rates = quenloc.decay_rates(1.0, 1.0, lower, np.array(HEIGHTS), layers=layers, rtol=rtol,
                                            method=method)
                tot, part = 0.0, 0.0
                for i, h in enumerate(HEIGHTS):
                    ref = cache[_key("rates", name, h)]
                    if ref is None:
                        continue
                    tot = max(tot, abs(rates.perpendicular.total[i] / ref["perp"] - 1),
                              abs(rates.parallel.total[i] / ref["par"] - 1))
                    for got, key in ((rates.perpendicular.up[i], "up_perp"), (rates.parallel.up[i], "up_par"),
                                     (rates.perpendicular.down[i], "down_perp"),
                                     (rates.parallel.down[i], "down_par")):
                        if ref[key] != 0:
                            part = max(part, abs(got / ref[key] - 1))
                print(f"{name:32} {rtol:6.0e} {method:>8} {err:10.1e} {tot:10.1e} {part:10.1e}")
    print("```")
    done()


if __name__ == "__main__":
    main()
