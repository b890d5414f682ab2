"""Properties over physically valid inputs, drawn by hypothesis with a fixed
seed and a bounded number of examples: upper wavenumber k_p > 0, a lower
medium with Re k_m >= 0 >= Im k_m and |k_m| up to 10 k_p, distances up to
50/k_p and source-observer separations above 1e-3/k_p."""

import math

import numpy as np
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from reference import equal_media_six

import quenloc
from quenloc import _near_interface as ni

CI = settings(max_examples=60, derandomize=True, deadline=None, suppress_health_check=[HealthCheck.too_slow])


@st.composite
def media(draw):
    k_p = draw(st.floats(0.5, 2.0))
    size = draw(st.floats(0.05, 10.0)) * k_p
    angle = draw(st.floats(-math.pi / 2, 0.0))  # fourth quadrant: Re k_m >= 0 >= Im k_m
    k_m = complex(size * math.cos(angle) + 0.0, size * math.sin(angle))
    return k_p, k_m


@st.composite
def points(draw, k_p, n=3):
    far, near = 50.0 / k_p, 1e-3 / k_p
    rows = []
    for _ in range(n):
        rho = draw(st.one_of(st.just(0.0), st.floats(0.0, far)))
        z = draw(st.one_of(st.just(0.0), st.floats(0.0, far)))
        zp = -draw(st.one_of(st.just(0.0), st.floats(0.0, far)))
        if max(rho, z - zp) <= near:  # source and observer kept apart
            rho = 2.0 * near
        rows.append((rho, z, zp))
    return np.array(rows).T


def row_errors(got, ref):
    return np.max(np.abs(got - ref), axis=-1) / np.max(np.abs(ref), axis=-1)


@CI
@given(data=st.data(), k=st.floats(0.5, 2.0))
def test_equal_media_give_the_closed_forms(data, k):
    rho, z, zp = data.draw(points(k))
    truth = np.array([equal_media_six(k, *pt) for pt in zip(rho, z, zp)], dtype=complex)
    for method, extra in (("batch", {}), ("columns", {"p": 5})):
        got = quenloc.six_integrals(k, k, rho, z, zp, method=method, **extra)
        assert np.isfinite(got).all()
        assert (row_errors(got, truth) < 1e-8).all(), (method, rho, z, zp, row_errors(got, truth))


@CI
@given(data=st.data(), medium=media())
def test_the_two_methods_agree(data, medium):
    k_p, k_m = medium
    rho, z, zp = data.draw(points(k_p))
    batch = quenloc.six_integrals(k_p, k_m, rho, z, zp, method="batch")
    columns = quenloc.six_integrals(k_p, k_m, rho, z, zp, method="columns", p=5)
    assert np.isfinite(batch).all() and np.isfinite(columns).all()
    assert (row_errors(columns, batch) < 1e-7).all(), (k_m, rho, z, zp, row_errors(columns, batch))


@settings(CI, max_examples=12)
@given(data=st.data(), medium=media())
def test_native_and_numpy_fallback_agree(data, medium):
    k_p, k_m = medium
    rho, z, zp = data.draw(points(k_p, n=2))
    native = ni.six_point(k_p, k_m, rho, z, zp, rtol=1e-10, backend="native")
    fallback = ni.six_point(k_p, k_m, rho, z, zp, rtol=1e-10, backend="numpy")
    assert np.isfinite(native).all()
    assert (row_errors(fallback, native) < 1e-9).all(), (k_m, rho, z, zp, row_errors(fallback, native))
