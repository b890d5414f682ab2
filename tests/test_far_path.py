"""The far-zone path against the near path across the switch-over, and where it fits."""

import cmath
import sys
from pathlib import Path

import numpy as np
import pytest

import quenloc
from quenloc import _far_zone
from quenloc._np_contour import gauss_legendre

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "bench"))
from media import FAR_OUT, REPORT  # noqa: E402

ext = pytest.importorskip("quenloc._near_interface_ext")
accel = pytest.importorskip("quenloc._near_interface_accel")

MEDIA = {**REPORT, **FAR_OUT}
# beside them: a metal whose pole lies close to its branch point, one just past eps = -1,
# a lossless metal (pole on the real axis), a medium sparser than the upper one
EXTRA = {
    "eps -1000-1j": cmath.sqrt(-1000 - 1j),
    "eps -1.5-0.01j": cmath.sqrt(-1.5 - 0.01j),
    "lossless metal": -1j * cmath.sqrt(2.2),
    "eps 0.5": cmath.sqrt(0.5),
}


@pytest.mark.parametrize("k_m", list({**MEDIA, **EXTRA}.values()), ids=list({**MEDIA, **EXTRA}))
def test_the_loops_fit_every_distance_of_the_far_zone(k_m):
    # the loops must fit wherever the far zone takes a point: a distance they do not fit
    # would be refused beyond the near path's range
    k_min, k_max = min(1.0, abs(k_m)), max(1.0, abs(k_m))
    rho = np.geomspace(_far_zone.K_FAR / k_min, _far_zone.K_RHO_FAR_MAX / k_max, 20000)
    assert ext.far_path_fits(1.0, complex(k_m), rho).all()


def _rows(fn, k_m, rho, z, zp, rtol):
    gx, gw = gauss_legendre(8)
    return fn(1.0, complex(k_m), rho, z, zp, rtol, 4.0, 40, 0.5, gx, gw)


# where the near path reaches the far zone's start (k rho <= 1e3 at rtol 1e-12)
OVERLAP = {name: k for name, k in {**MEDIA, **EXTRA}.items() if name != "eps -1000-1j"}


@pytest.mark.parametrize("k_m", list(OVERLAP.values()), ids=list(OVERLAP))
def test_near_and_far_paths_agree_across_the_switch_over(k_m):
    # from where the far zone starts to a few times farther, on and off the interface
    k_min = min(1.0, abs(k_m))
    rho = np.repeat(_far_zone.K_FAR / k_min * np.array([1.001, 1.7, 3.0]), 3)
    z = np.tile([0.0, 0.4, 1.5], 3)
    zp = np.tile([0.0, -0.2, -0.5], 3)
    assert _far_zone.far_candidates(1.0, k_m, rho, z, zp).all()
    near = _rows(accel.near_interface_six_batch, k_m, rho, z, zp, 1e-12)
    far = _rows(ext.six_far_batch, k_m, rho, z, zp, 1e-10)
    diff = np.abs(far - near).max(axis=1) / np.abs(near).max(axis=1)
    # the near path levels off near 1e-12 .. 1e-11 this far out
    assert diff.max() < 1e-10


@pytest.mark.parametrize("method", ["batch", "columns"])
@pytest.mark.parametrize("k_m", [1.5, cmath.sqrt(-20 - 0.1j)], ids=["glass", "low-loss metal"])
def test_a_map_across_the_switch_over_is_continuous(method, k_m):
    # the public API takes each point on its own path: neighbours on either side of
    # K_FAR agree with the near path's rows to rtol
    rho = np.repeat(np.linspace(0.8, 1.25, 10) * _far_zone.K_FAR, 4)
    z = np.tile([0.0, 0.3, 0.9, 2.0], 10)
    far = _far_zone.far_candidates(1.0, k_m, rho, z, -0.1)
    assert far.any() and not far.all()
    got = quenloc.six_integrals(1.0, k_m, rho, z, -0.1, method=method, rtol=1e-10)
    near = _rows(accel.near_interface_six_batch, k_m, rho, z, np.full(rho.shape, -0.1), 1e-12)
    diff = np.abs(got - near).max(axis=1) / np.abs(near).max(axis=1)
    assert diff.max() < 1e-9


def test_far_columns_report_their_resolution_and_estimate():
    # far columns search their resolution as near ones do: p >= 1 and an estimate within rtol
    rho = np.repeat(np.geomspace(1e3, 1e7, 5), 8)
    z = np.tile(np.linspace(0.0, 2.0, 8), 5)
    res = quenloc._near_interface._columns(1.0, 1.5, rho, z, np.full(rho.shape, -0.1), rtol=1e-10)
    assert (res.p >= 1).all() and (res.estimate <= 1e-10).all()
