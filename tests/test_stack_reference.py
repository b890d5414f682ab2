"""Self-checks of tests/stack_reference.py against independent truth: the
single-interface reference with no layers (or with layers that change
nothing), the closed-form slab (Airy) coefficients, the guided modes of a
slab and of a thin metal film from their own dispersion equations,
reciprocity, and energy conservation (radiated up + down + guided = total)."""

import cmath
import math
import re

import numpy as np
import pytest
from emitter_reference import rates_reference, scattered_green
from mpmath import mp
from scipy.integrate import quad
from scipy.special import j0
from stack_reference import stack_coefficients, stack_poles, stack_rates_reference, stack_scattered_green

METAL = -10 - 1j
GLASS = 2.25
TWO = [(3.0 - 0.1j, 0.4), (-5 - 0.5j, 0.1)]  # a lossy dielectric on a thin metal


def rel(a, b):
    """Largest entry difference over the largest entry of b."""
    return float(np.abs(a - b).max() / np.abs(b).max())


def fresnel(eps1, eps2, lam, k0=1.0):
    """Single interface, medium 1 above medium 2 (mpmath)."""
    k1s, k2s = k0 * k0 * mp.mpc(eps1), k0 * k0 * mp.mpc(eps2)
    g1, g2 = mp.sqrt(lam * lam - k1s), mp.sqrt(lam * lam - k2s)
    return {"s": (g1 - g2) / (g1 + g2), "p": (k2s * g1 - k1s * g2) / (k2s * g1 + k1s * g2)}


def close(a, b, tol):
    return abs(a - b) <= tol * abs(b)


# ---------------------------------------------------------------------------
# Coefficients.

LAMS = [0.3, 1.2, 2.0 + 0.5j, 5.0, 0.7 + 3.0j]


@pytest.mark.parametrize("lam", LAMS)
@pytest.mark.parametrize("eps_l", [METAL, GLASS, 0.5], ids=["metal", "glass", "thinner"])
def test_no_layers_are_the_fresnel_coefficients(eps_l, lam):
    k1, k2 = 1.0, cmath.sqrt(eps_l)
    g1, g2 = cmath.sqrt(lam * lam - 1), cmath.sqrt(lam * lam - eps_l)
    D = k2**2 * g1 + k1**2 * g2
    want = {
        "r_s": (g1 - g2) / (g1 + g2),
        "r_p": (k2**2 * g1 - k1**2 * g2) / D,
        "t_s": 2 * g1 / (g1 + g2),
        "t_p": 2 * k1 * k2 * g1 / D,
        "r_s_below": (g2 - g1) / (g1 + g2),
        "r_p_below": (k1**2 * g2 - k2**2 * g1) / D,
        "t_s_below": 2 * g2 / (g1 + g2),
        "t_p_below": 2 * k1 * k2 * g2 / D,
    }
    got = stack_coefficients(1.0, 1.0, [], eps_l, lam)
    for key, v in want.items():
        assert close(got[key], v, 1e-14), key


@pytest.mark.parametrize("lam", LAMS)
def test_layers_of_no_thickness_change_nothing(lam):
    bare = stack_coefficients(1.0, 1.0, [], GLASS, lam)
    for layers in ([(4.0, 0.0)], [(METAL, 0.0), (3.0 - 2j, 0.0)], [(2.0, 0.3), (METAL, 0.0)]):
        with_zero = stack_coefficients(1.0, 1.0, layers, GLASS, lam)
        without = stack_coefficients(1.0, 1.0, [v for v in layers if v[1] > 0], GLASS, lam) if layers[0][1] else bare
        for key, v in without.items():
            assert close(with_zero[key], v, 1e-20), (layers, key)


@pytest.mark.parametrize("lam", LAMS)
def test_a_layer_of_a_neighbouring_medium_only_moves_a_face(lam):
    """A bottom layer of eps_l leaves everything seen from above and moves the
    lower reference plane by d; a top layer of eps_u moves the upper one."""
    d = 0.6
    bare = stack_coefficients(1.0, 1.0, [], METAL, lam)
    with mp.workdps(30):
        g_u, g_l = mp.sqrt(lam * lam - 1), mp.sqrt(lam * lam - mp.mpc(METAL))
        eu, el = complex(mp.exp(-g_u * d)), complex(mp.exp(-g_l * d))
    bottom = stack_coefficients(1.0, 1.0, [(METAL, d)], METAL, lam)
    top = stack_coefficients(1.0, 1.0, [(1.0, d)], METAL, lam)
    for pol in "sp":
        assert close(bottom["r_" + pol], bare["r_" + pol], 1e-15)
        assert close(bottom["r_%s_below" % pol], bare["r_%s_below" % pol] * el * el, 1e-14)
        assert close(bottom["t_" + pol], bare["t_" + pol] * el, 1e-14)
        assert close(bottom["t_%s_below" % pol], bare["t_%s_below" % pol] * el, 1e-14)
        assert close(top["r_" + pol], bare["r_" + pol] * eu * eu, 1e-14)
        assert close(top["r_%s_below" % pol], bare["r_%s_below" % pol], 1e-15)
        assert close(top["t_" + pol], bare["t_" + pol] * eu, 1e-14)


@pytest.mark.parametrize("lam", [0.3, 1.5, 3.0 + 1.0j, 12.0])
@pytest.mark.parametrize("eps", [METAL, 4.0 - 1.0j], ids=["metal", "lossy"])
def test_thick_lossy_layer_is_a_half_space(eps, lam):
    """Seen from above, a layer 100 / k0 thick (Re g >= 0.25 k0 in it here)
    hides what lies below it."""
    got = stack_coefficients(1.0, 1.0, [(eps, 100.0), (2.0, 0.3)], GLASS, lam)
    with mp.workdps(30):
        want = fresnel(1.0, eps, lam)
    for pol in "sp":
        assert close(got["r_" + pol], complex(want[pol]), 1e-14)
        assert abs(got["t_" + pol]) < 1e-10  # one way through: exp(-25)


@pytest.mark.parametrize("lam", [0.2, 0.9, 1.7, 2.5 + 0.3j, 8.0, 2.0, 2.0 * (1 + 1e-9)])
@pytest.mark.parametrize("eps2", [4.0, 4.0 - 0.5j, -8.0 - 0.8j], ids=["dielectric", "lossy", "metal"])
def test_symmetric_slab_against_airy(eps2, lam):
    """r = r12 (1 - x) / (1 - r12^2 x), t = (1 - r12^2) e / (1 - r12^2 x),
    x = e^2, e = exp(-g2 d), the same from both sides.  lam = 2 = k2 of the
    dielectric (g2 = 0, where the layer's up and down waves coincide) takes
    the closed form's limit."""
    d = 0.8
    got = stack_coefficients(1.0, 1.5, [(eps2, d)], 1.5, lam)
    with mp.workdps(60):
        at = mp.mpf(2) + mp.mpf(10) ** -40 if lam == 2.0 and eps2 == 4.0 else mp.mpmathify(lam)
        r12 = fresnel(1.5, eps2, at)
        e = mp.exp(-mp.sqrt(at * at - mp.mpc(eps2)) * d)
        for pol in "sp":
            den = 1 - r12[pol] ** 2 * e * e
            r = complex(r12[pol] * (1 - e * e) / den)
            t = complex((1 - r12[pol] ** 2) * e / den)
            for key, v in (("r_" + pol, r), ("r_%s_below" % pol, r), ("t_" + pol, t), ("t_%s_below" % pol, t)):
                assert close(got[key], v, 1e-15), key


def _te_even_mode(eps1, eps2, d):
    """The lowest TE mode of a symmetric slab: tan(kz d / 2) = g1 / kz."""
    with mp.workdps(40):
        k1, k2 = mp.sqrt(eps1), mp.sqrt(eps2)

        def f(lam):
            kz, g1 = mp.sqrt(k2 * k2 - lam * lam), mp.sqrt(lam * lam - k1 * k1)
            return mp.sin(kz * d / 2) * kz - g1 * mp.cos(kz * d / 2)

        # f > 0 at lam = k1 (g1 = 0), f < 0 at lam = k2 (kz = 0)
        return mp.findroot(f, (k1 + (k2 - k1) / 1e6, k2 - (k2 - k1) / 1e6), solver="illinois")


def test_te_guided_mode_of_a_slab_is_a_pole():
    root = _te_even_mode(1.0, 4.0, 1.0)
    poles = stack_poles(1.0, 1.0, [(4.0, 1.0)], 1.0)
    assert min(abs(p - float(root)) for p in poles["te"]) < 1e-15 * float(root)
    assert poles["extent"] >= float(root)
    near = stack_coefficients(1.0, 1.0, [(4.0, 1.0)], 1.0, float(root))
    away = stack_coefficients(1.0, 1.0, [(4.0, 1.0)], 1.0, float(root) * (1 + 1e-6))
    # |r_s| ~ 1 / |lam - root|: the double's distance to the root, then 1e-6 of it
    assert abs(near["r_s"]) > 1e12 and 1e4 < abs(away["r_s"]) < 1e8


@pytest.mark.parametrize("d", [0.05, 0.005])
def test_short_range_plasmon_of_a_thin_film_lies_inside_the_detour(d):
    """A lossless film eps_m in eps_d, the mode whose H is odd across it:
    eps_d g_m + eps_m g_d tanh(g_m d / 2) = 0, quasi-statically
    coth(lam d / 2) = -eps_m / eps_d, lam ~ 0.46 / d: beyond every |k|.  The
    pole search must find it."""
    eps_m, eps_d = -10.0, 2.25
    with mp.workdps(40):

        def f(lam):
            gm, gd = mp.sqrt(lam * lam - eps_m), mp.sqrt(lam * lam - eps_d)
            return eps_d * gm + eps_m * gd * mp.tanh(gm * d / 2)

        root = float(mp.findroot(f, 2 / d * mp.atanh(eps_d / -eps_m)))
    assert root > 2 * math.sqrt(10)
    poles = stack_poles(1.0, eps_d, [(eps_m, d)], eps_d)
    assert min(abs(p - root) for p in poles["tm"]) < 1e-14 * root
    assert poles["extent"] >= root


# A layer near a plasmon resonance with its neighbour above (eps -1 against
# air): backward waves, whose poles sit above the real axis (lossy) or are
# approached from above by them (lossless).
RESONANT = [(-1 - 0.01j, 0.1)]


def test_pole_above_the_axis_is_located():
    """The zero of a single layer's Airy denominator 1 + r01 r12 exp(-2 g1 d)."""
    (eps1, d), = RESONANT
    with mp.workdps(40):

        def den(lam):
            x = mp.exp(-2 * mp.sqrt(lam * lam - mp.mpc(eps1)) * d)
            return 1 + fresnel(1.0, eps1, lam)["p"] * fresnel(eps1, GLASS, lam)["p"] * x

        root = complex(mp.findroot(den, mp.mpc(31, 7.5)))
    assert root.imag > 1
    poles = stack_poles(1.0, 1.0, RESONANT, GLASS)
    assert min(abs(p - root) for p in poles["tm_upper"]) < 1e-14 * abs(root)


@pytest.mark.parametrize("rho", [0.3, 0.1], ids=["detour_below_the_pole", "detour_above_the_pole"])
def test_green_near_a_pole_above_the_axis_is_the_real_axis_integral(rho):
    """G_zz reflected above = 1/(4 pi) int lam^3 r_p exp(-g (z + z')) / g J0(lam rho) dlam
    straight along the real axis (smooth there: the stack is lossy).  At
    rho = 0.3 the detour (height 2 / rho) passes below the pole at ~31 + 7.5i,
    at rho = 0.1 above it, where its residue must be added back."""
    zsum = 0.2

    def f(lam):
        g = cmath.sqrt(lam * lam - 1)
        rp = stack_coefficients(1.0, 1.0, RESONANT, GLASS, lam)["r_p"]
        return lam**3 * rp * cmath.exp(-g * zsum) / g * j0(lam * rho) / (4 * math.pi)

    edges = [0, 1, 10, 25, 30, 32, 40, 60, 100, 200]
    direct = sum(
        quad(f, a, b, complex_func=True, limit=200, epsabs=0, epsrel=1e-11)[0] for a, b in zip(edges, edges[1:])
    )
    G = stack_scattered_green(1.0, 1.0, RESONANT, GLASS, (rho, 0.0, zsum / 2), (0.0, 0.0, zsum / 2), dps=18)
    assert abs(G[2, 2] - direct) < 1e-9 * abs(direct)


def test_backward_mode_is_the_lossless_limit():
    """Lossless, the mode sits on the axis with Res r_p < 0; passing below it
    gives what a vanishing loss gives, it carries power out, and energy balances."""
    (eps1, d), = RESONANT
    lossless = stack_rates_reference(1.0, 1.0, [(eps1.real, d)], GLASS, 0.1)
    poles = stack_poles(1.0, 1.0, [(eps1.real, d)], GLASS)
    assert len(poles["tm_upper"]) == 1 and poles["tm_upper"][0].imag == 0
    assert lossless["guided_perp"] > 0 and max(_balance(lossless)) < 1e-12
    lossy = stack_rates_reference(1.0, 1.0, [(eps1.real - 1e-6j, d)], GLASS, 0.1)
    for o in ("perp", "par"):
        assert abs(lossy[o] - lossless[o]) < 1e-3 * lossless[o]


# ---------------------------------------------------------------------------
# The Green's function.

PLACEMENTS = {
    "above": ((0.3, -0.2, 0.4), (-0.1, 0.25, 0.15)),
    "below": ((0.3, -0.2, -0.4), (-0.1, 0.25, -0.15)),
    "up": ((0.3, -0.2, 0.4), (-0.1, 0.25, -0.15)),
    "down": ((0.3, -0.2, -0.4), (-0.1, 0.25, 0.15)),
}


@pytest.mark.parametrize(
    "case, eps_u, eps_l", [("above", 1.0, METAL), ("below", 1.0, GLASS), ("up", 2.25, METAL), ("down", 1.0, GLASS)]
)
def test_no_layers_equal_the_single_interface_green(case, eps_u, eps_l):
    r, rs = PLACEMENTS[case]
    G, C = stack_scattered_green(1.0, eps_u, [], eps_l, r, rs, curl=True)
    G0, C0 = scattered_green(1.0, eps_u, eps_l, r, rs, curl=True)
    assert rel(G, G0) < 1e-15 and rel(C, C0) < 1e-15


@pytest.mark.parametrize(
    "layers, shift, case",
    [
        ([(GLASS, 0.3)], 0.0, "below"),  # a layer of the lower medium: nothing moves
        ([(GLASS, 0.3)], 0.0, "down"),
        ([(1.0, 0.3)], 0.3, "above"),  # a layer of the upper medium: the interface moves down by d
        ([(1.0, 0.3)], 0.3, "up"),
        ([(4.0, 0.0), (METAL, 0.0)], 0.0, "up"),  # layers of no thickness
    ],
)
def test_layers_that_change_nothing_leave_the_half_space_field(layers, shift, case):
    T = sum(d for _, d in layers)
    r, rs = ((x, y, z if z > 0 else z - T) for x, y, z in PLACEMENTS[case])
    G = stack_scattered_green(1.0, 1.0, layers, GLASS, r, rs)
    moved = [(x, y, z + shift) for x, y, z in (r, rs)]
    assert rel(G, scattered_green(1.0, 1.0, GLASS, *moved)) < 1e-15


@pytest.mark.parametrize("case, eps_l", [("above", METAL), ("below", GLASS), ("up", METAL)])
def test_reciprocity(case, eps_l):
    """G(r, r') = G(r', r)^T; 'up' one way is 'down' the other."""
    T = sum(d for _, d in TWO)
    r, rs = ((x, y, z if z > 0 else z - T) for x, y, z in PLACEMENTS[case])
    A = stack_scattered_green(1.0, 1.0, TWO, eps_l, r, rs, dps=18)
    B = stack_scattered_green(1.0, 1.0, TWO, eps_l, rs, r, dps=18)
    assert rel(A, B.T) < 1e-14


def test_green_at_the_emitter_matches_the_rate_integrals():
    h = 0.25
    G = stack_scattered_green(1.0, 1.0, TWO, GLASS, (0.1, -0.2, h), (0.1, -0.2, h))
    rates = stack_rates_reference(1.0, 1.0, TWO, GLASS, h)
    assert close(G[2, 2], rates["gs_zz"], 1e-14) and close(G[0, 0], rates["gs_xx"], 1e-14)
    assert close(G[1, 1], G[0, 0], 1e-14)
    assert np.abs(G - np.diag(np.diag(G))).max() < 1e-14 * abs(G[2, 2])


# ---------------------------------------------------------------------------
# Decay rates.


@pytest.mark.parametrize("eps_u, eps_l, h", [(1.0, METAL, 0.3), (2.25, 1.5, 0.2), (1.0, -10.0, 0.4)])
def test_no_layers_equal_the_single_interface_rates(eps_u, eps_l, h):
    got = stack_rates_reference(1.0, eps_u, [], eps_l, h)
    want = rates_reference(1.0, eps_u, eps_l, h)
    assert got["path_gap"] < 1e-15
    want.setdefault("down_perp", 0.0)
    want.setdefault("down_par", 0.0)
    for key in ("perp", "par", "up_perp", "up_par", "down_perp", "down_par", "gs_zz", "gs_xx"):
        assert abs(got[key] - want[key]) <= 1e-15 * abs(want[key]), key
    if "sp_perp" in want and eps_l.imag == 0:  # a lossless metal: its plasmon is the guided part
        for o in ("perp", "par"):
            assert abs(got["guided_" + o] - want["sp_" + o]) < 1e-13 * want["sp_" + o]


def _balance(out):
    """Relative mismatch of total and radiated plus guided power, per orientation."""
    return [
        abs(out[o] - out["up_" + o] - out["down_" + o] - out.get("guided_" + o, 0)) / out[o] for o in ("perp", "par")
    ]


@pytest.mark.parametrize("h", [0.05, 3.0])
def test_lossless_stack_on_glass_conserves_energy(h):
    """No mode is bound (every layer below the glass's index): all the power
    leaves as light, up or down."""
    out = stack_rates_reference(1.0, 1.0, [(2.0, 0.4), (1.5, 0.3)], GLASS, h)
    assert "guided_perp" in out and out["guided_perp"] == 0 and out["guided_par"] == 0
    assert max(_balance(out)) < 1e-12


@pytest.mark.parametrize(
    "eps_u, layers, eps_l, h",
    [
        (1.0, [(4.0, 1.0)], GLASS, 0.3),  # a slab waveguide (TE and TM modes)
        (1.0, [(-10.0, 0.05)], GLASS, 0.2),  # a thin lossless metal film: two plasmons
        (GLASS, [(-10.0, 0.005)], GLASS, 0.01),  # a very thin film: short-range plasmon at ~90 k
        (1.0, [(-10.0, 1.5)], GLASS, 0.3),  # the air-side plasmon leaks through the film: a peak 1e-4 wide below
    ],
    ids=["slab", "film", "thin_film", "leaky_plasmon"],
)
def test_guided_modes_close_the_energy_balance(eps_u, layers, eps_l, h):
    out = stack_rates_reference(1.0, eps_u, layers, eps_l, h)
    assert out["guided_perp"] > 0 and out["guided_par"] > 0
    assert max(_balance(out)) < 1e-12


@pytest.mark.parametrize("h", [0.5])
def test_emitter_below_is_the_mirrored_stack(h):
    """Below a bare interface: the single-interface rates with the media swapped;
    below a stack: energy still balances."""
    got = stack_rates_reference(1.0, GLASS, [], 1.0, -h)
    want = rates_reference(1.0, 1.0, GLASS, h)
    for o in ("perp", "par"):
        assert abs(got[o] - want[o]) < 1e-15 * want[o]
        assert abs(got["down_" + o] - want["up_" + o]) < 1e-15 * want["up_" + o]
        assert abs(got["up_" + o] - want["down_" + o]) < 1e-15 * want["down_" + o]
    out = stack_rates_reference(1.0, 1.0, [(1.5, 0.3), (2.0, 0.4)], GLASS, -0.7 - h)
    assert max(_balance(out)) < 1e-12


# ---------------------------------------------------------------------------
# Inputs.


@pytest.mark.parametrize(
    "kwargs, name",
    [
        ({"layers": [(2 + 1j, 0.1)]}, "layers[0] eps"),
        ({"layers": [(2.0, -0.1)]}, "layers[0] thickness"),
        ({"layers": [(2.0, 0.1), (0, 0.1)]}, "layers[1] eps"),
        ({"layers": [(2.0, math.inf)]}, "layers[0] thickness"),
        ({"layers": [(4.0, 1001.0)]}, "layers[0] thickness"),  # 2000 radians of phase
        ({"eps_l": 1 + 0.1j}, "eps_l"),
        ({"r_obs": (0.1, 0.2, -0.1)}, "r_obs"),  # inside the stack
        ({"r_src": (0.1, 0.2, -0.5)}, "r_src"),
        ({"r_obs": (0.1, 0.2, 0.0), "r_src": (0.0, 0.0, 0.0)}, "r_obs, r_src"),  # both on the top face
    ],
)
def test_green_refuses_bad_input(kwargs, name):
    args = {"k0": 1.0, "eps_u": 1.0, "layers": TWO, "eps_l": METAL, "r_obs": (0.1, 0.2, 0.3), "r_src": (0.0, 0.0, 0.2)}
    args.update(kwargs)
    with pytest.raises(ValueError, match=f"^{re.escape(name)}[ :]"):
        stack_scattered_green(**args)


@pytest.mark.parametrize("layers", [[(2.0,)], [2.0], "ab"])
def test_malformed_layers(layers):
    with pytest.raises(TypeError, match="^layers"):
        stack_coefficients(1.0, 1.0, layers, GLASS, 0.5)


@pytest.mark.parametrize("h, eps_l", [(0.0, GLASS), (-0.2, GLASS), (-0.6, METAL), (math.nan, GLASS)])
def test_rates_refuse_bad_height(h, eps_l):
    with pytest.raises(ValueError, match="^h[ :]"):
        stack_rates_reference(1.0, 1.0, TWO, eps_l, h)
