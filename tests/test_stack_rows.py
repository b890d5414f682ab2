"""Fields and decay rates through stacks of layers against the independent
mpmath reference (tests/stack_reference.py), over the cached rows of
bench/stack_accuracy.py: a thin metal film, a spacer on a metal, a
high-index waveguide layer, two layers and a layer at its neighbour's
plasmon resonance (a pole above the real axis), heights 1e-3 .. 1e2 / k0,
both above the stack and across it; and a few rows live."""

import ast
import json
import sys
from pathlib import Path

import numpy as np
import pytest

import quenloc

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))

from stack_accuracy import CACHE, HEIGHTS, STRUCTURES, rows_of  # noqa: E402
from stack_reference import stack_scattered_green  # noqa: E402

RTOL = 1e-10
SLACK = 30  # a row's error against rtol: G and curl G are sums of the integrals


def _rows():
    data = json.loads(CACHE.read_text())
    fields, rates = {}, {}
    for key, value in data.items():
        what = ast.literal_eval(key)
        if what[0] == "green":
            if value is None:  # beyond the reference's budget
                continue
            v = np.array([complex(a, b) for a, b in value])
            fields[(what[1], what[2], what[3])] = (v[:9].reshape(3, 3), v[9:].reshape(3, 3))
        elif value is not None:
            rates[(what[1], what[2])] = value
    return fields, rates


FIELDS, RATES = _rows()


def rel(a, b):
    return float(np.abs(np.asarray(a) - b).max() / np.abs(b).max())


@pytest.mark.parametrize("name", sorted(STRUCTURES))
@pytest.mark.parametrize("method", ["batch", "columns"])
def test_fields_through_stacks_match_the_reference(name, method):
    layers, lower = STRUCTURES[name]
    pairs = [p for p in rows_of(layers) if (name, p[0], p[1]) in FIELDS]
    r = np.array([p[0] for p in pairs])
    rs = np.array([p[1] for p in pairs])
    G, C = quenloc.green_tensor(1.0, 1.0, lower, r, rs, layers=layers, part="scattered", curl=True, method=method,
                                rtol=RTOL)
    for i, (a, b) in enumerate(pairs):
        G_ref, C_ref = FIELDS[(name, a, b)]
        assert rel(G[i], G_ref) < SLACK * RTOL, (a, b)
        assert rel(C[i], C_ref) < SLACK * RTOL, (a, b)


@pytest.mark.parametrize("name", sorted(STRUCTURES))
def test_decay_rates_beside_stacks_match_the_reference(name):
    layers, lower = STRUCTURES[name]
    rates = quenloc.decay_rates(1.0, 1.0, lower, np.array(HEIGHTS), layers=layers, rtol=RTOL)
    for i, h in enumerate(HEIGHTS):
        if (name, h) not in RATES:  # beyond the reference's budget
            continue
        ref = RATES[(name, h)]
        assert abs(rates.perpendicular.total[i] / ref["perp"] - 1) < 10 * RTOL, h
        assert abs(rates.parallel.total[i] / ref["par"] - 1) < 10 * RTOL, h
        for got, key in ((rates.perpendicular.up[i], "up_perp"), (rates.parallel.up[i], "up_par"),
                         (rates.perpendicular.down[i], "down_perp"), (rates.parallel.down[i], "down_par")):
            assert abs(got - ref[key]) <= 10 * RTOL * max(abs(ref[key]), 1e-300) + 1e-300, (h, key)


@pytest.mark.parametrize("placement", ["below", "down"])
def test_the_placements_below_a_stack_live(placement):
    # Rows the cache does not hold: both below the stack, and from above into the glass.
    layers, lower = STRUCTURES["two layers on glass"]
    thick = sum(d for _, d in layers)
    r = (0.4, 0.1, -thick - 0.3)
    rs = (0.0, 0.0, -thick - 0.2) if placement == "below" else (0.0, 0.0, 0.25)
    G_ref, C_ref = stack_scattered_green(1.0, 1.0, layers, lower, r, rs, curl=True)
    for method in ("batch", "columns"):
        G, C = quenloc.green_tensor(1.0, 1.0, lower, [r], rs, layers=layers, part="scattered", curl=True,
                                    method=method, rtol=RTOL)
        assert rel(G[0], G_ref) < SLACK * RTOL and rel(C[0], C_ref) < SLACK * RTOL
