"""quenloc.materials: permittivities of the wavelength.

The analytic models are checked against their formulas written out here in
SI units (angular frequencies from 2 pi c / lambda, not the module's eV
conversion), the shipped metals against physics that does not come from
their parameters (where a small sphere resonates, where silver turns
transparent, where the interband absorption sets in), tables against smooth
functions they sample and against files written here."""

import math
import pathlib
import pickle

import numpy as np
import pytest
from scipy.optimize import brentq

import quenloc
from quenloc import materials as M

# CODATA 2018, written out: exact SI values of h, c, e, and hbar from h
H, C, E = 6.62607015e-34, 299792458.0, 1.602176634e-19
HBAR = H / (2 * math.pi)
EPS0, ME = 8.8541878128e-12, 9.1093837015e-31


def omega(lam_m):
    return 2 * math.pi * C / np.asarray(lam_m, dtype=float)


def ev_to_rad_s(ev):
    return ev * E / HBAR


def drude_lorentz_si(lam_m, eps_inf, ep, gam, osc=()):
    w = omega(lam_m)
    wp, g = ev_to_rad_s(ep), ev_to_rad_s(gam)
    out = eps_inf - wp ** 2 / (w ** 2 - 1j * g * w)
    for f, e0, gj in osc:
        w0, gj = ev_to_rad_s(e0), ev_to_rad_s(gj)
        out = out + f * w0 ** 2 / (w0 ** 2 - w ** 2 + 1j * gj * w)
    return out


def test_photon_energy_constant():
    # 1239.84198 eV nm, the textbook h c / e
    assert M.HC_EV_M == pytest.approx(1.23984198e-6, rel=1e-9)


# ---------------------------------------------------------------------------
# Analytic models against their formulas

MODELS = [
    # eps_inf, plasma, damping, oscillators, wavelengths (m)
    (1.0, 9.0, 0.0, (), [200e-9, 500e-9, 2e-6]),
    (4.3, 9.0, 0.02, (), [250e-9, 633e-9, 1.55e-6]),
    (9.5, 9.0, 0.07, ((1.2, 2.8, 0.9),), [400e-9, 443e-9, 800e-9]),
    (2.0, 15.0, 0.1, ((20.0, 1.5, 0.5), (0.7, 4.0, 1.0)), [300e-9, 826.6e-9, 1e-6]),
    (2.25, 0.0, 0.0, ((1.0, 10.0, 0.0),), [100e-9, 1e-6]),      # a lossless Lorentz dielectric
]


@pytest.mark.parametrize("eps_inf, ep, gam, osc, lams", MODELS)
def test_drude_lorentz_is_its_formula(eps_inf, ep, gam, osc, lams):
    model = M.DrudeLorentz(eps_inf, ep, gam, osc) if osc else M.Drude(eps_inf, ep, gam)
    got = model.eps(lams)
    np.testing.assert_allclose(got, drude_lorentz_si(lams, eps_inf, ep, gam, osc), rtol=1e-12, atol=1e-13)
    assert (got.imag <= 0).all()


@pytest.mark.parametrize("energy_ev, expected", [
    (9.0, 0.0),            # at the plasma energy
    (4.5, -3.0),           # 1 - (9 / 4.5)^2
    (18.0, 0.75),          # 1 - 1/4
])
def test_lossless_drude_by_hand(energy_ev, expected):
    lam = H * C / (energy_ev * E)
    assert M.Drude(1.0, 9.0, 0.0).eps(lam) == pytest.approx(expected, abs=1e-12)


@pytest.mark.parametrize("eps_inf, ep, gam", [(1.0, 9.0, 0.05), (4.0, 9.0, 0.02), (9.5, 8.5, 0.3)])
def test_drude_limits(eps_inf, ep, gam):
    model = M.Drude(eps_inf, ep, gam)
    # far above every energy scale: eps -> eps_inf
    assert model.eps(1e-12) == pytest.approx(eps_inf, abs=1e-8)
    # Re eps = eps_inf - ep^2 / (E^2 + gam^2) crosses zero at E^2 = ep^2 / eps_inf - gam^2,
    # the screened plasma energy ep / sqrt(eps_inf) for small damping
    e_zero = math.sqrt(ep ** 2 / eps_inf - gam ** 2)
    lam0 = brentq(lambda lam: model.eps(lam).real, 0.5 * H * C / (e_zero * E), 2 * H * C / (e_zero * E),
                  xtol=1e-20, rtol=1e-14)
    assert H * C / (lam0 * E) == pytest.approx(e_zero, rel=1e-10)
    assert e_zero == pytest.approx(ep / math.sqrt(eps_inf), rel=gam ** 2 / ep ** 2 * eps_inf)


def test_lorentz_oscillator_adds_its_strength_far_below_and_absorbs_at_its_centre():
    f, e0, g = 2.0, 5.0, 0.4
    model = M.DrudeLorentz(1.0, 0.0, 0.0, [(f, e0, g)])
    assert model.eps(1.0).real == pytest.approx(1.0 + f, rel=1e-12)
    # at the centre: 1 + f e0^2 / (i g e0) = 1 - i f e0 / g
    assert model.eps(H * C / (e0 * E)) == pytest.approx(1.0 - 1j * f * e0 / g, rel=1e-12)


def test_free_electron_helpers_follow_the_drude_gas():
    n = 5.86e28  # one electron per silver atom
    ep = M.free_electron_plasma_ev(n)
    # rel 1e-8: eps0 and m_e move by about 1e-9 between CODATA releases
    assert ep == pytest.approx(HBAR * math.sqrt(n * E ** 2 / (EPS0 * ME)) / E, rel=1e-8)
    assert M.free_electron_plasma_ev(n, mass_ratio=4.0) == pytest.approx(ep / 2, rel=1e-12)
    # DC conductivity n e^2 tau / m = 1 / rho gives hbar / tau = hbar n e^2 rho / m
    rho = 1.59e-8
    assert M.drude_damping_ev(ep, rho) == pytest.approx(HBAR * n * E ** 2 * rho / ME / E, rel=1e-8)


@pytest.mark.parametrize("make, exc, words", [
    (lambda: M.Drude(1.0, 9.0, -0.1), ValueError, "damping_ev must be >= 0"),
    (lambda: M.Drude(1.0, float("nan"), 0.1), ValueError, "plasma_ev must be finite"),
    (lambda: M.Drude(0.0, 9.0, 0.1), ValueError, "eps_inf must be > 0"),
    (lambda: M.Drude(True, 9.0, 0.1), TypeError, "eps_inf must be a real number"),
    (lambda: M.Drude("1", 9.0, 0.1), TypeError, "eps_inf must be a real number"),
    (lambda: M.Drude(1.0, 9.0, 0.1, range=(1e-6, 4e-7)), ValueError, "lambda_min < lambda_max"),
    (lambda: M.Drude(1.0, 9.0, 0.1, range=(-1.0, 1e-6)), ValueError, "range[0] must be > 0"),
    (lambda: M.Drude(1.0, 9.0, 0.1, range="400-800"), TypeError, "range must be None or"),
    (lambda: M.Drude(1.0, 9.0, 0.1, name=""), TypeError, "name must be a non-empty string"),
    (lambda: M.DrudeLorentz(1.0, 9.0, 0.1, [(1.0, 2.0, -0.3)]), ValueError, "oscillators[0] width_ev must be >= 0"),
    (lambda: M.DrudeLorentz(1.0, 9.0, 0.1, [(1, 2, 0.3), (-1.0, 2.0, 0.3)]), ValueError,
     "oscillators[1] strength must be >= 0"),
    (lambda: M.DrudeLorentz(1.0, 9.0, 0.1, [(1.0, 0.0, 0.3)]), ValueError, "center_ev must be > 0"),
    (lambda: M.DrudeLorentz(1.0, 9.0, 0.1, [(1.0, 2.0)]), TypeError, "oscillators[0] must be"),
    (lambda: M.DrudeLorentz(1.0, 9.0, 0.1, "abc"), TypeError, "oscillators must be a sequence"),
    (lambda: M.Constant(0), ValueError, "nonzero"),
    (lambda: M.Constant(2.0 + 0.1j), ValueError, "gain"),
    (lambda: M.Constant(complex("nan")), ValueError, "finite"),
    (lambda: M.Constant("2.25"), TypeError, "eps must be a complex number"),
    (lambda: M.FromFunction(3.0), TypeError, "fn must be callable"),
    (lambda: M.FromFunction(abs, wavelength_unit="inch"), ValueError, "wavelength_unit must be one of"),
])
def test_bad_parameters_are_named(make, exc, words):
    with pytest.raises(exc, match=__import__("re").escape(words)):
        make()


@pytest.mark.parametrize("model", [M.Drude(1.0, 9.0, 0.1), M.Drude(1.0, 1e200, 0.1)])
def test_results_beyond_double_precision_are_errors_not_nan(model):
    with pytest.raises(ValueError, match="not finite"):
        model.eps([1e-6, 1e300])  # the first is finite for one, the second for neither


# ---------------------------------------------------------------------------
# Wavelengths: shapes, types, ranges

@pytest.mark.parametrize("model", [M.Constant(2.25), M.GOLD, M.DRUDE_METAL,
                                   M.Table([4e-7, 6e-7, 8e-7], [-1 - 5j, -9 - 1j, -24 - 1.5j]),
                                   M.FromFunction(lambda nm: 2.0 - 1e-3j * nm / nm)])
@pytest.mark.parametrize("lam", [5e-7, np.float32(5e-7), [5e-7, 6e-7], np.full((2, 3), 6e-7), np.zeros((0,)) + 5e-7,
                                 np.array(5e-7)])
def test_shape_is_kept_and_scalars_give_scalars(model, lam):
    out = model.eps(lam)
    assert np.shape(out) == np.shape(lam)
    if np.ndim(lam) == 0:
        assert isinstance(out, np.complex128)
    else:
        assert isinstance(out, np.ndarray) and out.dtype == np.complex128


@pytest.mark.parametrize("lam, exc, words", [
    ("500e-9", TypeError, "wavelength_m must be real numbers"),
    (True, TypeError, "wavelength_m must be real numbers"),
    (5e-7 + 0j, TypeError, "wavelength_m must be real numbers"),
    (None, TypeError, "wavelength_m must be real numbers"),
    ([5e-7, [6e-7]], TypeError, "wavelength_m must be real numbers"),
    ([5e-7, float("nan")], ValueError, "finite and > 0"),
    (float("inf"), ValueError, "finite and > 0"),
    (0.0, ValueError, "finite and > 0"),
    ([6e-7, -5e-7], ValueError, "got -5e-07"),
])
def test_bad_wavelengths_are_named(lam, exc, words):
    with pytest.raises(exc, match=words) as info:
        M.GOLD.eps(lam)
    assert "gold" in str(info.value)


def test_outside_the_range_names_material_wavelength_and_range():
    with pytest.raises(ValueError) as info:
        M.GOLD.eps([500e-9, 350e-9])
    msg = str(info.value)
    assert "gold" in msg and "350 nm" in msg and "400 nm" in msg and "2000 nm" in msg


def test_range_ends_survive_unit_rounding():
    lo, hi = M.SILVER.range
    # 0.3 um and 2 um written in other units differ from the range's ends in the last bit
    M.SILVER.eps([0.3 * 1e-6, 3000 * 1e-10, 2000 * 1e-9, 2.0e-6])
    for beyond in (lo * (1 - 1e-9), hi * (1 + 1e-9)):
        with pytest.raises(ValueError, match="outside"):
            M.SILVER.eps(beyond)


# ---------------------------------------------------------------------------
# The shipped metals: passive, and where the physics puts them

@pytest.mark.parametrize("name", list(M.SHIPPED))
def test_shipped_materials_are_passive_over_their_range(name):
    mat = M.SHIPPED[name]
    lo, hi = mat.range if mat.range is not None else (100e-9, 20e-6)
    lam = np.geomspace(lo, hi, 3000)
    eps = mat.eps(lam)
    assert (eps.imag < 0).all()
    # metals: the free electrons make Re eps negative in the red and infrared
    assert (eps[lam > 700e-9].real < 0).all()


def crossing_nm(mat, target, lo_nm, hi_nm):
    f = lambda lam: mat.eps(lam).real - target  # noqa: E731
    return brentq(f, lo_nm * 1e-9, hi_nm * 1e-9, xtol=1e-13) * 1e9


N_WATER = 1.33


@pytest.mark.parametrize("mat, target, bracket_nm, where_nm, why", [
    # silver turns transparent at its screened plasma energy, 3.8 eV (326 nm)
    (M.SILVER, 0.0, (300, 450), (318, 335), "plasma edge of silver"),
    # Froehlich resonance of a small sphere, Re eps = -2 eps_medium: silver in vacuum near 3.5 eV
    (M.SILVER, -2.0, (300, 500), (340, 380), "small silver sphere in vacuum"),
    # yellow silver colloids absorb near 400 nm, red gold colloids near 520 nm (in water)
    (M.SILVER, -2 * N_WATER ** 2, (300, 600), (390, 420), "small silver sphere in water"),
    (M.GOLD, -2 * N_WATER ** 2, (450, 700), (505, 535), "small gold sphere in water"),
    (M.GOLD, -2.0, (420, 700), (470, 520), "small gold sphere in vacuum"),
    # the free-electron metal: Re eps = 1 - 81 / E^2 = -1 at E = 9 / sqrt(2) eV (195 nm)
    (M.DRUDE_METAL, -1.0, (150, 300), (194.6, 195.0), "planar surface plasmon of the Drude metal"),
])
def test_resonances_fall_where_the_physics_puts_them(mat, target, bracket_nm, where_nm, why):
    got = crossing_nm(mat, target, *bracket_nm)
    assert where_nm[0] <= got <= where_nm[1], f"{why}: Re eps = {target:g} at {got:.1f} nm"


@pytest.mark.parametrize("mat, below_edge_nm, above_edge_nm, ratio", [
    (M.GOLD, 650, 450, 3.0),     # gold's d band absorbs from 2.4 eV (516 nm): yellow
    (M.COPPER, 650, 500, 2.0),   # copper's from 2.1 eV (590 nm): red
])
def test_interband_absorption_sets_in_at_the_d_band_edge(mat, below_edge_nm, above_edge_nm, ratio):
    below, above = mat.eps([below_edge_nm * 1e-9, above_edge_nm * 1e-9]).imag
    assert abs(above) > ratio * abs(below)


def test_aluminium_absorbs_most_near_800_nm():
    # the parallel-band transitions of aluminium near 1.5 eV
    lam = np.linspace(400e-9, 1200e-9, 1601)
    im = -M.ALUMINIUM.eps(lam).imag
    peaks = lam[1:-1][(im[1:-1] > im[:-2]) & (im[1:-1] > im[2:])]
    assert len(peaks) == 1 and 750e-9 < peaks[0] < 900e-9


def test_silver_loses_least_in_the_visible():
    lam = np.linspace(400e-9, 700e-9, 301)
    assert (np.abs(M.SILVER.eps(lam).imag) < np.abs(M.GOLD.eps(lam).imag)).all()
    assert (np.abs(M.SILVER.eps(lam).imag) < 0.5).all()


# ---------------------------------------------------------------------------
# Tables from arrays

def smooth(lam_m):
    nm = lam_m * 1e9
    return -(nm / 100.0) ** 2 + 2.0 - 1j * (0.5 + (nm / 400.0) ** 3)


# pchip: 1e-6 measured here, ten times below the bound asserted; linear: the textbook bound
@pytest.mark.parametrize("interpolation, rtol", [("pchip", 1e-5), ("linear", None)])
def test_table_interpolates_a_smooth_function(interpolation, rtol):
    nodes = np.linspace(400e-9, 800e-9, 41)  # every 10 nm
    t = M.Table(nodes, smooth(nodes), interpolation=interpolation)
    np.testing.assert_allclose(t.eps(nodes), smooth(nodes), rtol=1e-15)  # exact but for rounding
    mids = 0.5 * (nodes[1:] + nodes[:-1])
    err = np.abs(t.eps(mids) - smooth(mids))
    if rtol is None:
        # linear interpolation: |error| <= h^2 / 8 max|f''|, with f'' in per m^2
        h = 10e-9
        f2 = np.hypot(2 / 100e-9 ** 2, 6 * 800e-9 / 400e-9 ** 3)
        assert (err <= h ** 2 / 8 * f2 * (1 + 1e-9)).all()
    else:
        assert (err <= rtol * np.abs(smooth(mids))).all()


@pytest.mark.parametrize("interpolation", ["pchip", "linear"])
def test_interpolation_never_makes_gain(interpolation):
    # data that touch Im eps = 0: a cubic spline would overshoot above 0 between the nodes
    lam = np.arange(1, 9) * 100e-9
    eps = np.array([-1, 0, 0, -3, 0, -0.1, 0, -2]) * 1j + 2.0
    fine = np.linspace(lam[0], lam[-1], 5001)
    assert (M.Table(lam, eps, interpolation=interpolation).eps(fine).imag <= 0).all()


def test_table_sorts_its_rows_and_knows_its_range():
    t = M.Table([6e-7, 4e-7, 5e-7], [3 - 1j, 1 - 1j, 2 - 1j], name="film")
    assert t.range == (4e-7, 6e-7)
    assert t.eps(4e-7) == 1 - 1j and t.eps(6e-7) == 3 - 1j
    with pytest.raises(ValueError, match=r"film: wavelength 650 nm is outside the table's range \(400 nm to 600 nm\)"):
        t.eps([5e-7, 6.5e-7])


def test_table_from_nk():
    t = M.Table.from_nk([5e-7, 6e-7], [0.2, 0.0], [3.0, 1.0])
    # (0.2 - 3i)^2 = 0.04 - 9 - 1.2i; (0 - i)^2 = -1
    np.testing.assert_allclose(t.eps([5e-7, 6e-7]), [-8.96 - 1.2j, -1.0], rtol=1e-14)
    with pytest.raises(ValueError, match="k must be finite and >= 0"):
        M.Table.from_nk([5e-7, 6e-7], [0.2, 0.1], [3.0, -1.0])


@pytest.mark.parametrize("lam, eps, exc, words", [
    ([5e-7], [1 - 1j], ValueError, "at least 2 rows"),
    ([5e-7, 6e-7], [1 - 1j], ValueError, "1-D of the same length"),
    ([5e-7, 5e-7], [1 - 1j, 2 - 1j], ValueError, "row 1: wavelength 500 nm appears twice"),
    ([5e-7, float("nan")], [1 - 1j, 2 - 1j], ValueError, "row 1: the wavelength is not a finite number"),
    ([5e-7, -6e-7], [1 - 1j, 2 - 1j], ValueError, "row 1: the wavelength must be > 0"),
    ([5e-7, 6e-7], [1 - 1j, 2 + 1j], ValueError, "row 1: Im eps > 0 is gain"),
    ([5e-7, 6e-7], [1 - 1j, complex("inf")], ValueError, "row 1: eps is not finite"),
    ([5e-7, 6e-7], ["a", "b"], TypeError, "complex numbers"),
])
def test_bad_table_arrays_are_named(lam, eps, exc, words):
    with pytest.raises(exc, match=words):
        M.Table(lam, eps)


# ---------------------------------------------------------------------------
# Table files

# what each file holds at 500 and 600 nm
AT_500_600 = np.array([(0.2 - 3.0j) ** 2, (0.1 - 4.0j) ** 2])
EPS_500_600 = np.array([-9.0 - 1.2j, -16.0 - 0.8j])

GOOD_FILES = [
    ("plain", "wavelength,n,k\n500,0.2,3\n600,0.1,4\n", {}, AT_500_600),
    ("comments and white space",
     "# measured somewhere\n\n  lambda   n   k  \n# a comment line\n500\t0.2   3   # inline\n\n600 0.1 4\n",
     {}, AT_500_600),
    ("eps header", "wavelength, eps_re, eps_im\n500, -9, -1.2\n600, -16, -0.8\n", {}, EPS_500_600),
    ("eps1 eps2", "wl e1 e2\n500 -9 -1.2\n600 -16 -0.8\n", {}, EPS_500_600),
    ("unit in the header", "wavelength (um),n,k\n0.5,0.2,3\n0.6,0.1,4\n", {}, AT_500_600),
    ("unit as suffix", "wavelength_um,n,k\n0.5,0.2,3\n0.6,0.1,4\n", {"wavelength_unit": "\u00b5m"}, AT_500_600),
    ("no header, kind and unit given", "5000 -9 -1.2\n6000 -16 -0.8\n", {"kind": "eps", "wavelength_unit": "A"},
     EPS_500_600),
    ("metres", "5e-7,0.2,3\n6e-7,0.1,4\n", {"kind": "nk", "wavelength_unit": "m"}, AT_500_600),
    ("rows in descending order", "wavelength,n,k\n600,0.1,4\n500,0.2,3\n", {}, AT_500_600),
    ("byte-order mark and CRLF", "\ufeffwavelength,n,k\r\n500,0.2,3\r\n600,0.1,4\r\n", {}, AT_500_600),
    ("header names kind too", "wavelength,n,k\n500,0.2,3\n600,0.1,4\n", {"kind": "nk", "wavelength_unit": "nm"},
     AT_500_600),
]


@pytest.mark.parametrize("label, text, kwargs, expected", GOOD_FILES, ids=[g[0] for g in GOOD_FILES])
def test_table_files(tmp_path, label, text, kwargs, expected):
    path = tmp_path / "data.csv"
    path.write_bytes(text.encode("utf-8"))
    t = M.Table.from_csv(path, **kwargs)
    assert t.range == pytest.approx((500e-9, 600e-9), rel=1e-12)
    assert t.name == "data.csv"
    np.testing.assert_allclose(t.eps([500e-9, 600e-9]), expected, rtol=1e-14)


BAD_FILES = [
    ("one row", "wavelength,n,k\n500,0.2,3\n", {}, "at least 2 rows of data, found 1"),
    ("empty", "# nothing\n\n", {}, "found 0"),
    ("non-numeric cell", "wavelength,n,k\n500,0.2,3\n600,abc,4\n", {}, "line 3: non-numeric cell 'abc'"),
    ("NaN", "wavelength,n,k\n500,0.2,3\n600,nan,4\n", {}, "line 3: 'nan' is not a finite number"),
    ("two cells", "wavelength,n,k\n500,0.2,3\n600,0.1\n", {}, "line 3: expected three cells"),
    ("empty cell", "wavelength,n,k\n500,0.2,3\n600,,4\n", {}, "line 3: non-numeric cell ''"),
    ("duplicate", "wavelength,n,k\n500,0.2,3\n600,0.1,4\n500,0.2,3\n", {},
     "line 4: wavelength 500 nm appears twice"),
    ("negative wavelength", "wavelength,n,k\n500,0.2,3\n-600,0.1,4\n", {}, "line 3: the wavelength must be > 0"),
    ("negative k", "wavelength,n,k\n500,0.2,3\n600,0.1,-4\n", {}, "line 3: k = -4.0 < 0 (gain"),
    ("negative n", "wavelength,n,k\n500,-0.2,3\n600,0.1,4\n", {}, "line 2: n = -0.2 < 0"),
    ("positive Im eps", "wavelength,eps_re,eps_im\n500,-9,1.2\n600,-16,0.8\n", {},
     "line 2: Im eps > 0 is gain"),
    ("no header, no kind", "500,0.2,3\n600,0.1,4\n", {}, "pass kind='nk' or kind='eps'"),
    ("unknown column names", "wavelength,a,b\n500,0.2,3\n600,0.1,4\n", {}, "line 1: cannot tell from the header"),
    ("energy column", "energy,n,k\n2.48,0.2,3\n2.07,0.1,4\n", {}, "the first column must be the wavelength"),
    ("header against kind", "wavelength,n,k\n500,0.2,3\n600,0.1,4\n", {"kind": "eps"},
     "the header names 'nk' columns but kind='eps'"),
    ("header against unit", "wavelength (um),n,k\n0.5,0.2,3\n0.6,0.1,4\n", {"wavelength_unit": "nm"},
     "the header gives the wavelength in um but wavelength_unit='nm'"),
    ("unknown unit", "wavelength (furlong),n,k\n0.5,0.2,3\n0.6,0.1,4\n", {}, "unknown wavelength unit 'furlong'"),
    ("header of two names", "wavelength,n\n500,0.2,3\n600,0.1,4\n", {}, "the header must name three columns"),
    ("second header", "wavelength,n,k\n500,0.2,3\nwavelength,n,k\n600,0.1,4\n", {},
     "line 3: non-numeric cell 'wavelength'"),
    ("bad kind", "wavelength,n,k\n500,0.2,3\n600,0.1,4\n", {"kind": "n,k"}, "kind must be 'nk', 'eps' or None"),
    ("bad unit", "wavelength,n,k\n500,0.2,3\n600,0.1,4\n", {"wavelength_unit": "parsec"},
     "wavelength_unit must be one of"),
]


@pytest.mark.parametrize("label, text, kwargs, words", BAD_FILES, ids=[b[0] for b in BAD_FILES])
def test_malformed_files_are_named(tmp_path, label, text, kwargs, words):
    path = tmp_path / "bad.csv"
    path.write_text(text, encoding="utf-8")
    with pytest.raises(ValueError) as info:
        M.Table.from_csv(path, **kwargs)
    msg = str(info.value)
    assert words in msg
    if label not in ("bad kind", "bad unit"):  # those name the argument, the others the file
        assert str(path) in msg


def test_binary_file_is_refused(tmp_path):
    path = tmp_path / "image.csv"
    path.write_bytes(b"\x89PNG\r\n\x1a\n\xff\xfe\x00")
    with pytest.raises(ValueError, match="not a text file"):
        M.Table.from_csv(path)


def test_table_file_out_of_range(tmp_path):
    path = tmp_path / "gold.txt"
    path.write_text("wavelength n k\n500 0.2 3\n600 0.1 4\n")
    with pytest.raises(ValueError, match=r"gold.txt: wavelength 450 nm is outside the table's range"):
        M.Table.from_csv(path).eps(450e-9)


# ---------------------------------------------------------------------------
# Functions of the wavelength

def test_function_of_the_wavelength_in_its_unit():
    fn = lambda x: 1.0 + (x / 1000.0) ** 2 - 0.01j  # noqa: E731
    np.testing.assert_allclose(M.FromFunction(fn).eps([500e-9, 1e-6]), [1.25 - 0.01j, 2.0 - 0.01j], rtol=1e-15)
    # the same function of micrometres is another material: 1 + (0.5e-3)^2 at 500 nm
    assert M.FromFunction(fn, wavelength_unit="um").eps(500e-9) == pytest.approx(1.00000025 - 0.01j, rel=1e-15)
    # a function of one float at a time, and a constant broadcast to the shape
    one = M.FromFunction(lambda nm: complex(math.sqrt(nm)), vectorized=False)
    np.testing.assert_allclose(one.eps(np.array([[400e-9], [900e-9]])), [[20.0], [30.0]], rtol=1e-13)
    assert M.FromFunction(lambda nm: 2.25).eps(np.ones((2, 2)) * 5e-7).shape == (2, 2)


def test_function_range_is_in_metres():
    m = M.FromFunction(lambda nm: 2.0 + 0 * nm, range=(400e-9, 800e-9), name="glass")
    m.eps(600e-9)
    with pytest.raises(ValueError, match="glass: wavelength 900 nm is outside"):
        m.eps(900e-9)


@pytest.mark.parametrize("fn, vectorized, exc, words", [
    (lambda nm: 2.0 + 0.1j + 0 * nm, True, ValueError, "has Im eps > 0: gain"),
    (lambda nm: 2.0 if nm < 550 else 2.0 + 0.1j, False, ValueError, "eps = (2+0.1j) at 600 nm has Im eps > 0"),
    (lambda nm: np.where(nm > 550, np.nan, 2.0), True, ValueError, "at 600 nm is not finite"),
    (lambda nm: "2.25", True, TypeError, "must return complex numbers"),
    (lambda nm: [1.0, 2.0, 3.0], True, ValueError, "returned shape (3,) for wavelengths of shape (2,)"),
    (lambda nm: [1.0, 2.0], False, ValueError, "must return one number per wavelength"),
])
def test_function_results_are_checked(fn, vectorized, exc, words):
    with pytest.raises(exc) as info:
        M.FromFunction(fn, name="mine", vectorized=vectorized).eps([500e-9, 600e-9])
    assert words in str(info.value) and "mine" in str(info.value)


# ---------------------------------------------------------------------------
# as_material and permittivity

@pytest.mark.parametrize("mat", [M.GOLD, M.DRUDE_METAL, M.Constant(2.25 - 0.1j),
                                 M.Table([4e-7, 5e-7, 6e-7], [1, 2 - 1j, 3], interpolation="linear"),
                                 M.Table([4e-7, 5e-7, 6e-7], [1, 2 - 1j, 3])], ids=lambda m: m.name)
def test_materials_survive_pickling(mat):
    # as they must to travel to Dask workers
    lam = np.linspace(450e-9, 550e-9, 7)
    np.testing.assert_array_equal(pickle.loads(pickle.dumps(mat)).eps(lam), mat.eps(lam))


@pytest.fixture
def table_file(tmp_path):
    path = tmp_path / "film.csv"
    path.write_text("wavelength,n,k\n500,0.2,3\n600,0.1,4\n")
    return path


@pytest.mark.parametrize("value, kind, eps_600", [
    (2.25, M.Constant, 2.25),
    (np.float32(4.0), M.Constant, 4.0),
    (-10 - 1j, M.Constant, -10 - 1j),
    (lambda nm: 1 + nm / 600.0, M.FromFunction, 2.0),
    (M.Drude(1.0, 9.0, 0.0), M.Drude, 1 - (9.0 * 600e-9 / (H * C / E)) ** 2),
])
def test_as_material_dispatch(value, kind, eps_600):
    mat = M.as_material(value)
    assert isinstance(mat, kind)
    assert M.permittivity(value, 600e-9) == pytest.approx(eps_600, rel=1e-12)
    assert quenloc.permittivity(value, [600e-9]) == pytest.approx([eps_600], rel=1e-12)


@pytest.mark.parametrize("name, shipped", [("gold", M.GOLD), ("Silver", M.SILVER), (" AU ", M.GOLD),
                                           ("aluminum", M.ALUMINIUM), ("Al", M.ALUMINIUM), ("copper", M.COPPER),
                                           ("drude_metal", M.DRUDE_METAL)])
def test_as_material_finds_shipped_materials(name, shipped):
    assert M.as_material(name) is shipped
    assert M.as_material(shipped) is shipped


@pytest.mark.parametrize("as_path", [str, pathlib.Path])
def test_as_material_reads_table_files(table_file, as_path):
    mat = quenloc.as_material(as_path(table_file))
    assert isinstance(mat, M.Table)
    assert mat.eps(500e-9) == pytest.approx((0.2 - 3j) ** 2, rel=1e-14)


@pytest.mark.parametrize("value, exc, words", [
    (True, TypeError, "cannot be a bool"),
    (None, TypeError, "cannot make a material of None"),
    ([1.0, 2.0], TypeError, "cannot make a material of [1.0, 2.0]"),
    (np.array([2.25]), TypeError, "cannot make a material of"),
    ("golld", ValueError, "'golld' is neither a shipped material"),
    ("missing.csv", ValueError, "nor an existing table file"),
    (pathlib.Path("/nonexistent/film.csv"), ValueError, "no table file at"),
    (2.0 + 1j, ValueError, "gain"),
])
def test_as_material_refuses_what_it_cannot_read(value, exc, words):
    with pytest.raises(exc) as info:
        M.as_material(value)
    assert words in str(info.value)
