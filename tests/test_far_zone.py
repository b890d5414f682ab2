"""The far zone against independent truth.

* Reference rows of tests/far_reference.py (mpmath hairpins along the branch
  cuts and the analytic residue of the surface pole), cached by
  bench/far_accuracy.py in bench/results/far_reference_rows.json, at
  k_p rho = 1e3 .. 1e7 and at the farthest distance accepted
  (max(k_p, |k_m|) rho = 1e8) for the media of bench/media.py, and rows of
  the near-path reference tests/reference.py at k_p rho = 60 and 300;
* closed forms for equal media out to k rho = 1e8;
* the leading terms far along the interface: lateral waves from the branch
  points falling as rho^-2, and the surface plasmon's residue;
* an identity between the components, I3 - I5 = (k_p^2 - k_m^2) I1, and the
  integrals the two families share.

The far-zone path is reached directly (the native module's far functions)
and through quenloc.six_integrals and quenloc.green_tensor, which route these
points to it.  Cases that miss rtol today are marked with the measured
points beyond the far zone's range at a given rtol (quenloc._far_zone.K_RHO_FAR_RANGES)
are refused by the public functions; the native functions are held to rtol within it.
"""

import cmath
import json
import math
from collections import defaultdict
from pathlib import Path

import numpy as np
import pytest
from far_reference import FAMILIES, _Setup, equal_media_fields, parts, surface_pole, vertical_root
from mpmath import mp
from reference import equal_media_six

import quenloc
from quenloc import _far_zone, _fields
from quenloc._field_kernels import F_U, F_V_PM
from quenloc import _near_interface_ext as ext
from quenloc._np_contour import gauss_legendre
from quenloc._settings import P_SEARCH_MAX, first_resolution

ROWS_FILE = Path(__file__).resolve().parents[1] / "bench" / "results" / "far_reference_rows.json"
RTOLS = (1e-10, 1e-12)
N_FAMILY = {"six": 6, "fields": 10}
GX, GW = gauss_legendre(8)
DEPTH = 40


def row_errors(got, ref):
    """Largest component deviation of each row over the row's largest reference modulus."""
    got, ref = np.atleast_2d(got), np.atleast_2d(ref)
    return np.max(np.abs(got - ref), axis=-1) / np.max(np.abs(ref), axis=-1)


def far_batch(family, k_m, rho, z, zp, rtol, k_p=1.0):
    rho, z, zp = (np.ascontiguousarray(np.broadcast_to(np.asarray(v, float), np.shape(rho))) for v in (rho, z, zp))
    if family == "six":
        return ext.six_far_batch(k_p, complex(k_m), rho, z, zp, rtol, 0.0, DEPTH, 0.0, GX, GW)
    return ext.field_far_batch(k_p, complex(k_m), rho, z, zp, rtol, 0.0, DEPTH, 0.0, GX, GW, N_FAMILY[family])


def beyond_range(medium, k_m, rho, rtol):
    """Whether k rho lies beyond the far zone's range at rtol (quenloc._far_zone.K_RHO_FAR_RANGES),
    where the public functions refuse the point: the rows' rounding grows like sqrt(k rho)."""
    return max(1.0, abs(k_m)) * rho > _far_zone.k_rho_far_max(rtol) * (1 + 1e-12)


def expect_in_range(medium, k_m, rho, rtol):
    if beyond_range(medium, k_m, rho, rtol):
        pytest.skip(f"k rho beyond the far zone's range at rtol {rtol:g} (refused by the public functions)")


def _groups():
    """Cached rows grouped by (family, truth, medium, rho): arrays of z, zp, values."""
    data = json.loads(ROWS_FILE.read_text())["rows"]
    groups = defaultdict(list)
    for row in data.values():
        if row["truth"] == "plane-wave":
            continue
        groups[(row["family"], row["truth"], row["medium"], row["rho"])].append(row)
    out = {}
    for (family, truth, medium, rho), rows in sorted(groups.items()):
        out[f"{family}-{truth}-{medium}-{rho:g}"] = (
            family,
            medium,
            complex(*rows[0]["k_m"]),
            rho,
            np.array([r["z"] for r in rows]),
            np.array([r["zp"] for r in rows]),
            np.array([[complex(a, b) for a, b in r["values"]] for r in rows]),
            [r.get("far_agreement") for r in rows],
        )
    return out


GROUPS = _groups()
FAR_GROUPS = {k: v for k, v in GROUPS.items() if "-far-" in k}
NEAR_GROUPS = {k: v for k, v in GROUPS.items() if "-near-" in k}
SIX_GROUPS = {k: v for k, v in GROUPS.items() if v[0] == "six"}


def test_the_cache_covers_the_benchmark_grid():
    """Every medium at every distance has rows of both families (so that the
    tests below see what bench/far_accuracy.py measures)."""
    media = {v[1]: v[2] for v in FAR_GROUPS.values()}
    assert len(media) >= 7
    for family in N_FAMILY:
        for medium, k_m in media.items():
            rhos = sorted(v[3] for v in FAR_GROUPS.values() if v[0] == family and v[1] == medium)
            assert rhos[:5] == [1e3, 1e4, 1e5, 1e6, 1e7], (family, medium, rhos)
            assert rhos[-1] * max(1.0, abs(k_m)) == pytest.approx(1e8), (family, medium, rhos)
    assert {v[1] for v in NEAR_GROUPS.values()} == set(media)


@pytest.mark.parametrize("name", list(NEAR_GROUPS))
def test_the_far_reference_agrees_with_the_near_reference(name):
    """Where both mpmath references are cheap they agree to about 30 digits:
    the cache was built from a far reference that the near path confirms."""
    agreements = NEAR_GROUPS[name][-1]
    assert all(a is not None and a < 1e-25 for a in agreements), agreements


def test_the_far_reference_of_the_fields_agrees_with_plane_waves():
    """G and curl G assembled from the far reference's ten integrals match the
    plane-wave reference (Fresnel coefficients, tests/field_reference.py) at
    k rho = 60 .. 100 to the assembly's double rounding."""
    data = json.loads(ROWS_FILE.read_text())["rows"]
    checks = [row for row in data.values() if row["truth"] == "plane-wave"]
    assert len(checks) >= 5
    for row in checks:
        assert row["G_error"] < 1e-13 and row["curl_G_error"] < 1e-13, row["medium"]


@pytest.mark.parametrize("family", list(N_FAMILY))
def test_the_far_reference_meets_the_equal_media_closed_forms(family):
    """The reference's own hairpin machinery, in under a second: one cut, at
    k rho = 1e5 off the interface, to 25 digits."""
    with mp.workdps(34):
        got = parts(1.3, 1.3, 1e5 / 1.3, 0.5, -0.3, family)["k_p"]
        s, rho = mp.mpf(0.5) - mp.mpf(-0.3), mp.mpf(1e5 / 1.3)
        R = mp.sqrt(rho**2 + s**2)
        # I0 and U are exp(-i k R) / R
        assert abs(got[0] - mp.exp(mp.mpc(0, -1) * mp.mpf(1.3) * R) / R) < 1e-25 * abs(got[0])
    closed = _closed(family, 1.3, 1e5 / 1.3, 0.5, -0.3)
    assert row_errors(np.array([complex(v) for v in got]), np.array(closed)).max() < 1e-15


# ---------------------------------------------------------------------------
# The native far-zone functions against the reference rows.


@pytest.mark.parametrize("rtol", RTOLS)
@pytest.mark.parametrize("name", list(GROUPS))
def test_far_batch_meets_rtol_against_reference_rows(request, name, rtol):
    family, medium, k_m, rho, z, zp, truth, _ = GROUPS[name]
    expect_in_range(medium, k_m, rho, rtol)
    got = far_batch(family, k_m, np.full(z.size, rho), z, zp, rtol)
    assert got.shape == truth.shape
    assert row_errors(got, truth).max() <= rtol


def far_columns(family, k_m, rho, z, zp, rtol):
    """All members in one column at rho, the resolution searched as the package does."""
    args = (1.0, complex(k_m), np.array([float(rho)]), np.array([0, z.size], dtype=np.int64),
            np.ascontiguousarray(z, float), np.ascontiguousarray(zp, float), 0.0, 0.0, 1, GX, GW, rtol,
            min(first_resolution(rtol), P_SEARCH_MAX), P_SEARCH_MAX, True, float(2**25))
    if family == "six":
        return ext.six_far_columns_rtol(*args)
    return ext.field_far_columns_rtol(*args, N_FAMILY[family])


@pytest.mark.parametrize("rtol", RTOLS)
@pytest.mark.parametrize("name", list(GROUPS))
def test_far_columns_meet_rtol_against_reference_rows(request, name, rtol):
    family, medium, k_m, rho, z, zp, truth, _ = GROUPS[name]
    expect_in_range(medium, k_m, rho, rtol)
    vals, errs, p_col, est = far_columns(family, k_m, rho, z, zp, rtol)
    assert p_col[0] > 0 and est[0] <= rtol
    assert row_errors(vals, truth).max() <= rtol


# ---------------------------------------------------------------------------
# Through the public functions (the far zone is routed there by itself).


@pytest.mark.parametrize("rtol", RTOLS)
@pytest.mark.parametrize("method", ["batch", "columns"])
@pytest.mark.parametrize("name", list(SIX_GROUPS))
def test_six_integrals_far_out_meet_rtol(request, name, method, rtol):
    _, medium, k_m, rho, z, zp, truth, _ = SIX_GROUPS[name]
    if beyond_range(medium, k_m, rho, rtol):
        with pytest.raises(ValueError, match=f"rho must be at most .* at rtol {rtol:g}"):
            quenloc.six_integrals(1.0, k_m, np.full(z.size, rho), z, zp, method=method, rtol=rtol)
        return
    got = quenloc.six_integrals(1.0, k_m, np.full(z.size, rho), z, zp, method=method, rtol=rtol, backend="native")
    assert row_errors(got, truth).max() <= rtol


def _green_truth(k_m, rho, z, zp, F):
    """Points at the azimuth 0.3 and G, curl G assembled from reference integrals."""
    x, y = rho * math.cos(0.3), rho * math.sin(0.3)
    r = np.stack([np.full(z.size, x), np.full(z.size, y), z], axis=-1)
    rs = np.stack([np.zeros(z.size), np.zeros(z.size), zp], axis=-1)
    G = _fields.assemble_green(F, x, y, rho)
    C = _fields.assemble_curl_green(F, x, y, rho, 1.0)
    return r, rs, G, C


@pytest.mark.parametrize("method", ["batch", "columns"])
@pytest.mark.parametrize("name", [k for k, v in FAR_GROUPS.items() if v[0] == "fields"])
def test_green_tensor_far_out_meets_rtol(request, name, method):
    """G and curl G over k0 = 1, eps_upper = 1 against the reference's ten
    integrals assembled (entry errors over the largest entry of each tensor).
    The inputs themselves carry a phase error: k_m = sqrt(eps_lower) and
    rho = hypot(x, y) are rounded, which moves k rho by ~3e-16 k rho."""
    _, medium, k_m, rho, z, zp, F, _ = FAR_GROUPS[name]
    r, rs, G, C = _green_truth(k_m, rho, z, zp, F)
    # far out the points' horizontal distance carries the phase only to a few ulp of k rho:
    # green_tensor refuses a tighter rtol (tests/test_green_tensor.py)
    rtol = max(1e-10, 4.1 * max(1.0, abs(k_m)) * rho * 2.0**-53)
    got_G, got_C = quenloc.green_tensor(1.0, 1.0, k_m * k_m, r, rs, curl=True, method=method, rtol=rtol,
                                        backend="native")
    allowed = 10 * rtol + 3e-16 * max(1.0, abs(k_m)) * rho  # the assembly's sums, the inputs' rounding
    for got, ref in ((got_G, G), (got_C, C)):
        err = np.abs(got - ref).reshape(z.size, -1).max(axis=1) / np.abs(ref).reshape(z.size, -1).max(axis=1)
        assert err.max() <= allowed


# ---------------------------------------------------------------------------
# Equal media: closed forms out to k rho = 1e8.

K_RHO_EQUAL = (1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8)
HEIGHTS = ((0.0, 0.0), (0.0, -0.3), (0.5, 0.0), (0.5, -0.3))


def _closed(family, k, rho, z, zp):
    return (equal_media_six if family == "six" else equal_media_fields)(k, rho, z, zp)


@pytest.mark.parametrize("family", list(N_FAMILY))
@pytest.mark.parametrize("rtol", RTOLS)
@pytest.mark.parametrize("k_rho", K_RHO_EQUAL)
def test_equal_media_against_closed_forms(request, k_rho, rtol, family):
    """k_p = k_m = 1.7 (one cut, no pole) at the four heights."""
    k = 1.7
    rho = k_rho / k
    z = np.array([h[0] for h in HEIGHTS])
    zp = np.array([h[1] for h in HEIGHTS])
    truth = np.array([_closed(family, k, rho, a, b) for a, b in zip(z, zp)])
    got = far_batch(family, k, np.full(z.size, rho), z, zp, rtol, k_p=k)
    assert row_errors(got, truth).max() <= rtol
    if family == "six":
        for method in ("batch", "columns"):
            if beyond_range("equal", k, rho, rtol):
                with pytest.raises(ValueError, match="rho must be at most"):
                    quenloc.six_integrals(k, k, np.full(z.size, rho), z, zp, method=method, rtol=rtol)
                continue
            got = quenloc.six_integrals(k, k, np.full(z.size, rho), z, zp, method=method, rtol=rtol, backend="native")
            assert row_errors(got, truth).max() <= rtol, method


@pytest.mark.parametrize("family", list(N_FAMILY))
def test_equal_media_sweep_of_distances(request, family):
    """Between the decades too (the loops' shape changes with rho): 40
    distances from k rho = 50 to 1e8 on the interface and off it."""
    k = 1.0
    rho = np.geomspace(50.0, 1e8, 40)
    z = np.where(np.arange(rho.size) % 2, 0.5, 0.0)
    zp = np.where(np.arange(rho.size) % 3, -0.3, 0.0)
    truth = np.array([_closed(family, k, r, a, b) for r, a, b in zip(rho, z, zp)])
    assert row_errors(far_batch(family, k, rho, z, zp, 1e-10, k_p=k), truth).max() <= 1e-10


# ---------------------------------------------------------------------------
# Leading terms far along the interface (z = zp = 0).
#
# Around the cut from b, the kernel is F0 + g_b F1 + g_b^2 F2 + ... with the
# F's analytic at b; on the hairpin g_b is odd in the parameter u of
# lam = b - i u^2, so only odd powers survive, and the leading one gives
#   1/2 int g_b F1(b) H_n(2)(lam rho) dlam = -i i^n F1(b) e^{-i b rho} / rho^2 (1 + O(1 / (k rho))),
# F1(b) = dK/dg_b at lam = b: a lateral wave with the phase of each medium.
# The surface pole adds -pi i Res[K H_n(2)](lam_sp), decaying as
# exp(Im(lam_sp) rho) / sqrt(rho).  What is left is O(1 / (k rho)) of these.


def _kernel_of(family, k_m, lam, gp, gm, rho, c):
    _, n, over_x, kind, term = FAMILIES[family][c]
    v = term(lam, gp, gm, 2 * lam)
    if kind == "P":
        v = v / (gm + k_m**2 * gp)  # k_p = 1
    return v / (lam * rho) if over_x else v


def leading_terms(family, k_m, rho):
    out = np.zeros(N_FAMILY[family], dtype=complex)
    with mp.workdps(30):
        kp, km = mp.mpf(1), mp.mpc(k_m)
        for b, other, b_is_p in ((kp, km, True), (km, kp, False)):
            g_other = vertical_root(b, other)
            for c, (_, n, *_) in enumerate(FAMILIES[family]):

                def of_g(g, c=c):
                    gp, gm = (g, g_other) if b_is_p else (g_other, g)
                    return _kernel_of(family, km, b, gp, gm, mp.mpf(rho), c)

                f1 = mp.diff(of_g, mp.mpc(0))
                out[c] += complex(-1j * (1j) ** n * f1 * mp.exp(-1j * b * rho) / mp.mpf(rho) ** 2)
        lam_sp = surface_pole(1.0, k_m)
        if lam_sp is not None:
            st = _Setup(1.0, k_m, rho, 0.0, 0.0, FAMILIES[family])
            out += np.array([complex(v) for v in st.residue_part(mp.mpc(lam_sp))])
    return out


# medium: (k_m, bound on k rho times the relative deviation from the leading terms)
LEADING = {
    "glass": (1.5, 25.0),
    "high index 3.5": (3.5 - 0.01j, 60.0),
    "high index 6": (6.0 - 0.1j, 160.0),
    "metal": (cmath.sqrt(-10 - 1j), 45.0),
    "low-loss metal": (cmath.sqrt(-20 - 0.1j), 90.0),
}


@pytest.mark.parametrize("family", list(N_FAMILY))
@pytest.mark.parametrize("medium", list(LEADING))
def test_leading_terms_along_the_interface(request, medium, family):
    """k rho times the deviation from lateral waves plus plasmon stays bounded
    over three decades: the rest falls like one more power of 1 / rho, so the
    amplitudes, phases and the rho^-2 law of the lateral waves (and the
    plasmon's residue) are right."""
    k_m, bound = LEADING[medium]
    rho = np.array([1e3, 1e4, 1e5, 1e6])
    got = far_batch(family, k_m, rho, 0.0, 0.0, 1e-12)
    assert np.isfinite(got).all()
    scaled = []
    for r, row in zip(rho, got):
        lead = leading_terms(family, k_m, r)
        scaled.append(r * np.abs(row - lead).max() / np.abs(row).max())
    assert max(scaled) <= bound, scaled


@pytest.mark.parametrize("rho", [3e3, 1e4])
def test_plasmon_wavenumber_over_low_loss_metal(rho):
    """Where the plasmon dominates (its decay length 1 / |Im lam_sp| ~ 7400),
    doubling the distance multiplies every pole-carrying integral by the
    Hankel factor's ratio, e^{-i lam_sp rho} / sqrt(2) to O(1 / (k rho))."""
    k_m = cmath.sqrt(-20 - 0.1j)
    lam_sp = surface_pole(1.0, k_m)
    got = far_batch("six", k_m, np.array([rho, 2 * rho]), 0.0, 0.0, 1e-12)
    ratio = got[1, 1:] / got[0, 1:]  # I0 has no pole
    expected = cmath.exp(-1j * lam_sp * rho) / math.sqrt(2)
    assert np.abs(ratio / expected - 1).max() < 1e-3


# ---------------------------------------------------------------------------
# Identities, at distances between the cached ones.

MEDIA = {
    "glass": 1.5,
    "high index 3.5": 3.5 - 0.01j,
    "high index 6": 6.0 - 0.1j,
    "metal": cmath.sqrt(-10 - 1j),
    "low-loss metal": cmath.sqrt(-20 - 0.1j),
    "nearly equal": 1.0001 - 1e-5j,
    "nearly equal 1e-6": 1.0001 - 1e-6j,
}


def _sweep():
    """30 distances from the far zone's start (k_p rho = 50, k_p = 1 <= |k_m|) to k_p rho = 1e7."""
    rho = np.geomspace(50.0, 1e7, 30)
    z = np.where(np.arange(rho.size) % 2, 0.5, 0.0)
    zp = np.where(np.arange(rho.size) % 3, -0.3, 0.0)
    return rho, z, zp


@pytest.mark.parametrize("rtol", RTOLS)
@pytest.mark.parametrize("medium", list(MEDIA))
def test_components_satisfy_i3_minus_i5(medium, rtol):
    """K3 - K5 = -(g_p - g_m)^2 v = (k_p^2 - k_m^2) K1 at every lam, so
    I3 - I5 = (k_p^2 - k_m^2) I1 to the rows' accuracy."""
    k_m = MEDIA[medium]
    rho, z, zp = _sweep()
    got = far_batch("six", k_m, rho, z, zp, rtol)
    assert np.isfinite(got).all()
    d = 1.0 - k_m * k_m
    lhs = got[:, 3] - got[:, 5]
    scale = np.abs(got).max(axis=1)
    assert (np.abs(lhs - d * got[:, 1]) <= (2 + abs(d)) * rtol * scale).all()


@pytest.mark.parametrize("medium", list(MEDIA))
def test_families_share_two_integrals(request, medium):
    """The fields' U and V_PM are the six's I0 and I4."""
    k_m = MEDIA[medium]
    rho, z, zp = _sweep()
    six = far_batch("six", k_m, rho, z, zp, 1e-12)
    fields = far_batch("fields", k_m, rho, z, zp, 1e-12)
    assert np.isfinite(fields).all()
    for a, b in ((F_U, 0), (F_V_PM, 4)):
        assert (np.abs(fields[:, a] - six[:, b]) <= 2e-12 * np.abs(six).max(axis=1)).all(), (a, b)
