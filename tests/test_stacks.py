"""Stacks of layers between the two media: the fields through them against
what a stack must reduce to (no layer, a layer of a neighbour's medium, an
air gap that only moves the interface, a thick lossy layer), reciprocity,
the stack's poles against their dispersion equations, and the spectra over
wavelengths and materials."""

import cmath
import math

import numpy as np
import pytest
from scipy.optimize import brentq

import quenloc
from quenloc import materials
from quenloc._stack import StackK, coefficients, stack_poles

METAL = -10 - 1j

# (r, r_source) pairs of every placement around a stack 0.4 thick (units of 1/k0).
PAIRS = {
    "up": ([[0.3, 0.2, 0.25], [1.5, 0.0, 0.6]], [0.0, 0.0, -0.6]),
    "above": ([[0.3, 0.2, 0.25], [1.5, 0.0, 0.6]], [0.0, 0.0, 0.3]),
    "below": ([[0.3, 0.2, -0.65], [1.5, 0.0, -1.0]], [0.0, 0.0, -0.7]),
    "down": ([[0.3, 0.2, -0.65], [1.5, 0.0, -1.0]], [0.0, 0.0, 0.3]),
}


def _rel(a, b):
    return float(np.abs(np.asarray(a) - b).max() / np.abs(b).max())


@pytest.mark.parametrize("placement", sorted(PAIRS))
@pytest.mark.parametrize("method,backend", [("batch", "native"), ("columns", "native"), ("batch", "numpy")])
def test_air_gap_moves_the_interface(placement, method, backend):
    # A layer of the upper medium is an interface 0.4 lower: every placement,
    # G and curl G, through the stack's own integrals against the interface's.
    r, rs = PAIRS[placement]
    got = quenloc.green_tensor(1.0, 1.0, METAL, r, rs, layers=[(1.0, 0.4)], curl=True, method=method,
                               backend=backend)
    shift = np.array([0.0, 0.0, 0.4])
    want = quenloc.green_tensor(1.0, 1.0, METAL, np.asarray(r) + shift, np.asarray(rs) + shift, curl=True,
                                method=method, backend=backend)
    for g, w in zip(got, want):
        assert _rel(g, w) < 1e-9


@pytest.mark.parametrize("placement", sorted(PAIRS))
@pytest.mark.parametrize("layers", [[(2.25, 0.0)], [(METAL, 0.4)], [(METAL, 0.25), (METAL, 0.15)],
                                    [(2.25, 0.0), (METAL, 0.4), (7.0, 0.0)]])
def test_layers_that_change_nothing(placement, layers):
    # Zero thickness, or the lower medium's own eps: the field of the single
    # interface (below the stack the lower medium starts at the same z).
    r, rs = PAIRS[placement]
    got = quenloc.green_tensor(1.0, 1.0, METAL, r, rs, layers=layers, curl=True)
    if sum(d for _, d in layers) == 0:
        want = quenloc.green_tensor(1.0, 1.0, METAL, r, rs, curl=True)
    else:  # a layer of the lower medium: the interface stays at z = 0
        want = quenloc.green_tensor(1.0, 1.0, METAL, r, rs, curl=True)
    for g, w in zip(got, want):
        assert _rel(g, w) < 1e-9


def test_thick_lossy_layer_is_a_half_space():
    # 30 / k0 of metal: nothing comes back from below it.
    r, rs = PAIRS["above"]
    got = quenloc.green_tensor(1.0, 1.0, 2.25, r, rs, layers=[(METAL, 30.0)], part="scattered")
    want = quenloc.green_tensor(1.0, 1.0, METAL, r, rs, part="scattered")
    assert _rel(got, want) < 1e-9


@pytest.mark.parametrize("placement", sorted(PAIRS))
@pytest.mark.parametrize("lower", [2.25, -4 - 0.5j])
def test_reciprocity_through_two_layers(placement, lower):
    # G(r, r') = G(r', r)^T: the swapped pair is another placement's family.
    layers = [(-6 - 0.8j, 0.15), (3.5, 0.25)]
    r, rs = PAIRS[placement]
    r = np.asarray(r)[:1]
    G = quenloc.green_tensor(1.0, 1.0, lower, r, rs, layers=layers)
    GT = quenloc.green_tensor(1.0, 1.0, lower, rs, r, layers=layers)
    assert _rel(G, np.swapaxes(GT, -1, -2)) < 1e-9


def test_backends_agree_on_every_family():
    layers = [(-6 - 0.8j, 0.15), (3.5, 0.25)]
    for placement, (r, rs) in PAIRS.items():
        a = quenloc.green_tensor(1.0, 1.0, 2.25, r, rs, layers=layers, curl=True, backend="numpy")
        b = quenloc.green_tensor(1.0, 1.0, 2.25, r, rs, layers=layers, curl=True, backend="native")
        for x, y in zip(a, b):
            assert _rel(x, y) < 1e-12, placement


@pytest.mark.parametrize("bad,message", [
    (dict(r=[0, 0, -0.2]), "inside the stack"),
    (dict(r_source=[0, 0, -0.1]), "inside the stack"),
    (dict(layers=[(2.25, -1.0)]), "thickness"),
    (dict(layers=[(2.25 + 0.1j, 1.0)]), "gain"),
    (dict(layers=[2.25]), "pair"),
    (dict(layers=[(1.0, 0.1)] * 17), "at most 16"),
    (dict(layers="glass"), "sequence"),
])
def test_bad_stacks(bad, message):
    args = dict(r=[0.1, 0, 0.2], r_source=[0, 0, 0.3], layers=[(2.25, 0.3)])
    args.update(bad)
    with pytest.raises((TypeError, ValueError), match=message):
        quenloc.green_tensor(1.0, 1.0, METAL, args["r"], args["r_source"], layers=args["layers"])


# ---------------------------------------------------------------------------
# The stack's coefficients and poles


def test_single_slab_against_the_airy_sum():
    # r = (r12 + r23 x) / (1 + r12 r23 x), x = exp(-2 g2 d): written out here.
    k1, k2, k3, d = 1.0, cmath.sqrt(-8 - 0.6j), 1.5, 0.3
    lam = np.array([0.2 + 0.05j, 0.9 + 0.1j, 2.5 + 0.01j, 6.0])

    def g(k):
        return np.sqrt(1j * (lam + k)) * np.sqrt(-1j * (lam - k))

    g1, g2, g3 = g(k1), g(k2), g(k3)
    x = np.exp(-2 * g2 * d)
    for r12, r23, key in (((g1 - g2) / (g1 + g2), (g2 - g3) / (g2 + g3), "r_s"),
                          ((k2**2 * g1 - k1**2 * g2) / (k2**2 * g1 + k1**2 * g2),
                           (k3**2 * g2 - k2**2 * g3) / (k3**2 * g2 + k2**2 * g3), "r_p")):
        want = (r12 + r23 * x) / (1 + r12 * r23 * x)
        got = coefficients(lam, k1, k3, StackK((k2**2,), (d,)))[key]
        assert np.abs(got - want).max() < 1e-13 * np.abs(want).max()


def test_guided_modes_of_a_symmetric_slab():
    # TE modes of a slab n = 2 in glass, k0 d = 3: the even and odd branches
    # of tan(kx d / 2) = gamma / kx and -cot(kx d / 2) = gamma / kx.
    n_core, n_clad, d = 2.0, 1.5, 3.0

    def f(beta, odd):
        kx = math.sqrt(n_core**2 - beta**2)
        gam = math.sqrt(beta**2 - n_clad**2)
        return (-1.0 / math.tan(kx * d / 2) if odd else math.tan(kx * d / 2)) - gam / kx

    roots = []
    grid = np.linspace(n_clad + 1e-9, n_core - 1e-9, 4000)
    for odd in (False, True):
        vals = [f(b, odd) for b in grid]
        for a, b, fa, fb in zip(grid[:-1], grid[1:], vals[:-1], vals[1:]):
            if fa * fb < 0 and abs(fa) < 50 and abs(fb) < 50:
                roots.append(brentq(f, a, b, args=(odd,), xtol=1e-15))
    # the stack seen from the upper cladding, in units of k_p = 1.5
    poles = stack_poles(1.0, 1.0, StackK(((n_core / n_clad) ** 2,), (n_clad * d,)))
    got = sorted(p.real * n_clad for p in poles.te)
    assert len(got) == len(roots) >= 2
    assert np.allclose(got, sorted(roots), rtol=1e-10)


def test_the_two_plasmons_of_a_thin_metal_film():
    # A metal film in vacuum: the symmetric and antisymmetric branches of
    # tanh(g_m d / 2)^{+-1} = -eps_m g / g_m (eps = 1 outside).
    eps_m, d = -12.0 - 0.4j, 0.2
    poles = stack_poles(1.0, 1.0, StackK((eps_m,), (d,)))
    assert len(poles.tm) == 2

    def residual(lam, sign):
        g = cmath.sqrt(lam * lam - 1.0)
        gm = cmath.sqrt(lam * lam - eps_m)
        t = cmath.tanh(gm * d / 2)
        return (t if sign > 0 else 1.0 / t) + eps_m * g / gm

    for lam in poles.tm:
        assert min(abs(residual(lam, +1)), abs(residual(lam, -1))) < 1e-10
    # the single interface's plasmon sits between the two branches
    k_sp = cmath.sqrt(eps_m / (1 + eps_m)).real
    assert poles.tm[0].real < k_sp < poles.tm[1].real


@pytest.mark.parametrize("lower", [2.25, 1.0])
def test_the_head_takes_a_pole_next_to_the_real_axis(lower):
    # A silver-like film with little loss: a plasmon within a few 1e-3 of the
    # axis (in vacuum the long-range one within 1e-5).  The field by the column method and by the adaptive
    # one, on both backends, agree within rtol: the path neither crosses nor
    # grazes the pole.
    layers = [(-15 - 0.05j, 0.15)]
    poles = stack_poles(1.0, complex(math.sqrt(lower)), StackK((-15 - 0.05j,), (0.15,)))
    assert min(-p.imag for p in poles.tm) < 1e-2
    r = [[0.0, 0.0, 0.1], [0.5, 0.0, 0.3], [3.0, 1.0, 0.2]]
    rows = [quenloc.green_tensor(1.0, 1.0, lower, r, [0, 0, 0.2], layers=layers, part="scattered", method=m,
                                 backend=b, rtol=1e-10)
            for m, b in (("batch", "native"), ("columns", "native"), ("batch", "numpy"))]
    for other in rows[1:]:
        assert _rel(other, rows[0]) < 1e-8


# ---------------------------------------------------------------------------
# Spectra and materials


def test_a_spectrum_is_its_wavelengths_one_by_one():
    k0 = 2 * np.pi / np.array([480.0, 550.0, 700.0])
    layers = [("silver", 30.0), (2.25, 20.0)]
    G = quenloc.green_tensor(k0, 1.0, 2.25, [[10.0, 0, 25.0]], [0, 0, 10.0], layers=layers, length_unit=1e-9)
    rates = quenloc.decay_rates(k0, 1.0, "gold", [5.0, 20.0], length_unit=1e-9)
    assert G.shape == (3, 1, 3, 3) and rates.perpendicular.total.shape == (3, 2) and rates.z.shape == (2,)
    for i, k in enumerate(k0):
        lam_m = 2 * np.pi / k * 1e-9
        eps_ag = complex(materials.SILVER.eps(lam_m))
        one = quenloc.green_tensor(k, 1.0, 2.25, [[10.0, 0, 25.0]], [0, 0, 10.0], layers=[(eps_ag, 30.0), (2.25, 20.0)])
        assert np.array_equal(one, G[i])
        r1 = quenloc.decay_rates(k, 1.0, complex(materials.GOLD.eps(lam_m)), [5.0, 20.0])
        assert np.array_equal(r1.parallel.total, rates.parallel.total[i])


def test_a_material_from_a_table_file(tmp_path):
    path = tmp_path / "metal.csv"
    wl = np.linspace(400.0, 800.0, 41)
    eps = -10.0 * (wl / 600.0) ** 2 - 1j
    path.write_text("wavelength,eps_re,eps_im\n" + "\n".join(f"{a},{e.real},{e.imag}" for a, e in zip(wl, eps)))
    k0 = 2 * np.pi / 600.0
    a = quenloc.decay_rates(k0, 1.0, str(path), [10.0], length_unit=1e-9)
    b = quenloc.decay_rates(k0, 1.0, -10 - 1j, [10.0])
    assert abs(a.perpendicular.total[0] / b.perpendicular.total[0] - 1) < 1e-12
    with pytest.raises(ValueError, match="eps_lower: .*outside"):
        quenloc.decay_rates(2 * np.pi / 900.0, 1.0, str(path), [10.0], length_unit=1e-9)


@pytest.mark.parametrize("call,message", [
    (lambda: quenloc.decay_rates(1e7, "gold", 1.0, [1e-8]), "eps_upper must be real"),
    (lambda: quenloc.green_tensor(2 * np.pi / 600, 1.0, "gold", [0, 0, 1.0], [0, 0, 2.0]), "outside"),
    (lambda: quenloc.decay_rates([[1.0, 2.0]], 1.0, 2.25, [1.0]), "1-D"),
    (lambda: quenloc.decay_rates(1.0, 1.0, "unobtainium", [1.0]), "shipped material"),
])
def test_bad_spectra(call, message):
    with pytest.raises((TypeError, ValueError), match=message):
        call()
