"""quenloc.six_integrals: broadcasting, method choice, defaults and bad input."""

import numpy as np
import pytest

import quenloc
from quenloc import _settings as settings
from quenloc import _near_interface


def closed_form_u(k, rho, z, zp):
    r = np.hypot(rho, np.asarray(z) - np.asarray(zp))
    return np.exp(-1j * k * r) / r


@pytest.mark.parametrize(
    "rho, z, zp, shape",
    [
        (0.5, 0.2, -0.1, ()),
        ([0.5, 1.0, 2.0], 0.2, -0.1, (3,)),
        (np.linspace(0.1, 3, 4)[:, None], np.linspace(0, 1, 5)[None, :], -0.1, (4, 5)),
        (np.ones((2, 1, 3)), np.zeros((1, 4, 1)) + 0.3, [[[-0.2]]], (2, 4, 3)),
        (np.empty((0, 3)), 0.1, -0.1, (0, 3)),
    ],
)
def test_result_has_the_broadcast_shape(rho, z, zp, shape):
    for method in ("batch", "columns"):
        out = quenloc.six_integrals(1.0, 1.5 - 0.01j, rho, z, zp, method=method)
        assert out.shape == shape + (6,) and out.dtype == np.complex128


def test_both_methods_match_the_closed_form_of_equal_media():
    rho = np.linspace(0.0, 12.0, 9)[:, None]
    z = np.array([0.0, 0.4, 3.0])[None, :]
    zp = -0.25
    ref = closed_form_u(2.0, rho, z, zp)
    for method in ("batch", "columns", "auto"):
        out = quenloc.six_integrals(2.0, 2.0, rho, z, zp, method=method)
        err = np.abs(out[..., quenloc.U] - ref) / np.abs(ref)
        assert err.max() < 1e-7, method
        np.testing.assert_allclose(out[..., quenloc.V], out[..., quenloc.U] / 4.0, rtol=1e-6, atol=0)
        for c in (quenloc.W, quenloc.W_P, quenloc.W_M):
            assert np.abs(out[..., c]).max() < 1e-7 * np.abs(ref).max()


def test_component_names_follow_the_last_axis():
    assert quenloc.COMPONENTS == ("U", "V", "W", "W_P", "V_PM", "W_M")
    assert [getattr(quenloc, name) for name in quenloc.COMPONENTS] == list(range(6))


def test_auto_picks_columns_for_grids_and_batch_for_scattered_points(monkeypatch):
    calls = []
    monkeypatch.setattr(_near_interface, "_point_checked",
                        lambda *a, **k: calls.append("batch") or np.zeros((len(a[3]), 6), complex))
    monkeypatch.setattr(_near_interface, "_columns_checked",
                        lambda *a, **k: calls.append("columns") or _near_interface.ColumnResult(
                            np.zeros((len(a[3]), 6), complex), None, None, None, None))
    grid_rho = np.linspace(0.1, 5, 10)[:, None]
    quenloc.six_integrals(1.0, 1.5, grid_rho, np.linspace(0, 1, quenloc.AUTO_MEMBERS_PER_RHO)[None, :], -0.1)
    rng = np.random.default_rng(1)
    quenloc.six_integrals(1.0, 1.5, rng.uniform(0, 5, 50), rng.uniform(0, 1, 50), -0.1)
    quenloc.six_integrals(1.0, 1.5, grid_rho, np.linspace(0, 1, 3)[None, :], -0.1)
    assert calls == ["columns", "batch", "batch"]


def test_duplicates_and_order_survive_the_public_entry_point():
    rho = np.array([2.0, 0.5, 2.0, 0.5, 1.0])
    z = np.array([0.3, 0.1, 0.3, 0.1, 0.0])
    for method in ("batch", "columns"):
        out = quenloc.six_integrals(1.0, 1.5 - 0.01j, rho, z, -0.2, method=method)
        np.testing.assert_array_equal(out[0], out[2])
        np.testing.assert_array_equal(out[1], out[3])
        single = quenloc.six_integrals(1.0, 1.5 - 0.01j, rho[4], z[4], -0.2, method=method)
        np.testing.assert_allclose(out[4], single, rtol=1e-12)


def test_n_threads_does_not_change_the_rows():
    rho = np.linspace(0, 4, 12)
    a = quenloc.six_integrals(1.0, 1.5 - 0.01j, rho, 0.3, -0.2, method="batch", n_threads=1)
    b = quenloc.six_integrals(1.0, 1.5 - 0.01j, rho, 0.3, -0.2, method="batch", n_threads=2)
    np.testing.assert_array_equal(a, b)


def test_thread_requests_are_capped_and_the_callers_team_restored():
    # Passed to OpenMP as they stand, 10**5 threads crashed the runtime and
    # 2**31 - 1 asked it for hundreds of GB; in a subprocess, so that a crash
    # fails the test.
    import subprocess
    import sys

    code = """
import threading
import numpy as np, quenloc
from quenloc import _platform
rho = np.linspace(0.0, 4.0, 40)
one = quenloc.six_integrals(1.0, 1.5 - 0.01j, rho, 0.5, -0.1, method="batch", n_threads=1)
own = _platform.openmp_max_threads()
for n in (10**5, 2**31 - 1):
    for method in ("batch", "columns"):
        got = quenloc.six_integrals(1.0, 1.5 - 0.01j, rho[:, None], [0.5, 0.6], -0.1, method=method, n_threads=n)
        assert np.isfinite(got).all()
    got = quenloc.six_integrals(1.0, 1.5 - 0.01j, rho, 0.5, -0.1, method="batch", n_threads=n)
    assert np.array_equal(got, one)
    assert _platform.openmp_max_threads() == own
# the team size is the calling thread's: another thread's call leaves this one's alone
_platform.set_openmp_threads(1)
t = threading.Thread(target=quenloc.six_integrals, args=(1.0, 1.5, rho, 0.5, -0.1), kwargs=dict(method="batch", n_threads=2))
t.start(); t.join()
assert _platform.openmp_max_threads() == 1
print("ok")
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0 and out.stdout.strip() == "ok", out.stderr


BAD = [
    (dict(z=-0.1), ValueError, "z must be >= 0"),
    (dict(zp=0.2), ValueError, "zp must be <= 0"),
    (dict(rho=-1.0), ValueError, "rho must be >= 0"),
    (dict(rho=0.0, z=0.0, zp=0.0), ValueError, "source and observer coincide"),
    (dict(rho=[0.5, np.nan]), ValueError, "rho must be finite"),
    (dict(z=np.inf), ValueError, "z must be finite"),
    (dict(rho=[1.0, 2.0], z=[0.1, 0.2, 0.3]), ValueError, "do not broadcast"),
    (dict(rho=[1 + 1j]), TypeError, "rho must be real"),
    (dict(zp="low"), TypeError, "zp must be real"),
    (dict(k_p=np.nan), ValueError, "k_p must be finite"),
    (dict(k_p=-1.0), ValueError, "k_p must be positive"),
    (dict(k_p=1 + 1j), TypeError, "k_p must be a real number"),
    (dict(k_m=complex(np.inf, 0)), ValueError, "k_m must be finite"),
    (dict(k_m=0.158 + 3.166j), ValueError, "k_m = .* is on the wrong sheet"),
    (dict(k_m=-1.5 - 0.1j), ValueError, "wrong sheet"),
    (dict(k_m="1.5"), TypeError, "k_m must be a complex number"),
    # Magnitudes beyond double precision (k = max(k_p, |k_m|) = 1.5 here).
    (dict(k_m=1e200), ValueError, r"k_m must have \|k_m\| <= 1e\+06 \* k_p"),
    (dict(k_p=1e-90, k_m=1e-90), ValueError, "k_p must be within 1e-80 .. 1e\\+80"),
    (dict(rho=1e300), ValueError, r"rho must be at most 1e\+08 / max\(k_p, \|k_m\|\) = 6.667e\+07 "),
    (dict(rho=1e8), ValueError, r"rho must be at most 1e\+08 / max\(k_p, \|k_m\|\) = 6.667e\+07 "),
    # beyond the near path's range and, high above the interface, outside the far zone
    (dict(rho=1e3, z=200.0, rtol=1e-12), ValueError,
     r"rho = 1000 lies beyond the near path's range at rtol 1e-12 \(666.7\) and outside the far zone"),
    (dict(rho=5e3, z=600.0, rtol=1e-8), ValueError, r"rho = 5000 lies beyond the near path's range at rtol 1e-08 \(3333\)"),
    (dict(rho=1e4, z=900.0, rtol=1e-6), ValueError, r"rho = 1e\+04 lies beyond the near path's range at rtol 1e-06 \(6667\)"),
    (dict(z=[0.5, 7e5]), ValueError, r"\|z\| must be at most"),
    (dict(rho=1e-28, z=0.0, zp=-1e-28), ValueError, "nearly coincide"),
    (dict(method="fast"), ValueError, "method must be"),
    # Settings outside the ranges in which the documented accuracy holds.
    (dict(rtol=0.0), ValueError, r"rtol must be in 1e-12 \.\. 0\.01, got 0\.0"),
    (dict(rtol=1e-30), ValueError, r"rtol must be in 1e-12 \.\. 0\.01"),
    (dict(rtol=0.5), ValueError, r"rtol must be in 1e-12 \.\. 0\.01"),
    (dict(depth=2.0), TypeError, "depth must be an integer"),
    (dict(depth=0), ValueError, r"depth must be in 10 \.\. 64, got 0"),
    (dict(depth=10**4), ValueError, r"depth must be in 10 \.\. 64"),
    (dict(rho=3e3, z=2e3, rtol=1e-8, depth=12), ValueError,
     r"depth must be in 13 \.\. 64 \(rho up to 3000 needs at least 13\)"),
    (dict(p=0), ValueError, r"p must be in 1 \.\. 12, got 0"),
    (dict(p=21), ValueError, r"p must be in 1 \.\. 12"),
    (dict(lam_mult=float("nan")), ValueError, "lam_mult must be finite"),
    (dict(lam_mult=0.9), ValueError, r"lam_mult must be in 1\.5 \.\. 20, got 0\.9"),
    (dict(lam_mult=50.0), ValueError, r"lam_mult must be in 1\.5 \.\. 20"),
    (dict(detour=0.0), ValueError, r"detour must be in 0\.1 \.\. 5, got 0\.0"),
    (dict(detour=1000.0), ValueError, r"detour must be in 0\.1 \.\. 5"),
    (dict(n_gauss=0), ValueError, r"n_gauss must be in 3 \.\. 64"),
    (dict(n_threads=1.5), TypeError, "n_threads must be an integer"),
    (dict(n_threads=2**31), ValueError, "n_threads must be at most 2147483647"),
    (dict(n_threads=True), TypeError, "n_threads must be an integer"),
]


@pytest.mark.parametrize("over, exc, message", BAD)
def test_bad_input_is_named_before_any_native_call(monkeypatch, over, exc, message):
    def forbidden(*args, **kwargs):
        raise AssertionError("reached the evaluator")

    monkeypatch.setattr(_near_interface, "_point_checked", forbidden)
    monkeypatch.setattr(_near_interface, "_columns_checked", forbidden)
    args = dict(k_p=1.0, k_m=1.5 - 0.01j, rho=1.0, z=0.2, zp=-0.1)
    kw = {}
    for key, value in over.items():
        (args if key in args else kw)[key] = value
    with pytest.raises(exc, match=message):
        quenloc.six_integrals(args["k_p"], args["k_m"], args["rho"], args["z"], args["zp"], **kw)


def test_rows_that_are_not_finite_get_advice_that_fits_the_method(monkeypatch):
    # The column method has no rtol: its message must not send the user there.
    monkeypatch.setattr(_near_interface, "_columns_checked", lambda kernels, k_p, k_m, rho, *a, **k: _near_interface.ColumnResult(
        np.full((rho.size, 6), np.nan + 0j), None, None, None, None))
    with pytest.raises(RuntimeError, match="column method") as info:
        quenloc.six_integrals(1.0, 1.5 - 0.01j, [0.5, 3.0], 0.3, -0.1, method="columns")
    assert "rtol" not in str(info.value)


@pytest.mark.parametrize("module", ["quenloc._api", "quenloc._near_interface", "quenloc._media", "quenloc._np_contour",
                                    "quenloc._green", "quenloc._rates", "quenloc.materials",
                                    "quenloc._patterns"])
def test_documented_examples_run(module):
    import doctest
    import importlib

    failures, tried = doctest.testmod(importlib.import_module(module), optionflags=doctest.ELLIPSIS)
    assert tried > 0 and failures == 0


# Ctrl-C: a long call goes to the native core in bounded pieces, and Python
# raises KeyboardInterrupt between them.  Each call below would run for
# minutes (the batch one about a minute on two fast cores, so that it is still
# running when the signal comes); it must end within a few seconds of the signal.
LONG_CALLS = {
    "batch": "quenloc.six_integrals(1.0, 1.5 - 0.01j, np.linspace(0.1, 60.0, 2_000_000), 0.2, -0.1, method='batch')",
    "columns": ("quenloc.six_integrals(1.0, quenloc.k_medium(1.0, -10 - 1j), np.linspace(0.0, 60.0, 2000)[:, None], "
                "np.linspace(0.0, 5.0, 4000)[None, :], -0.1, method='columns', p=6)"),
    "one big column": ("quenloc.six_integrals(1.0, 1.5, 30.0, np.linspace(0.0, 5.0, 4_000_000), -0.1, "
                       "method='columns', p=8)"),
    # columns whose rules cannot meet rtol within their budget: each goes to the adaptive method
    # near-path columns far out (high above the interface, outside the far zone)
    "far columns": ("quenloc.six_integrals(1.0, 1.5, np.linspace(5e3, 6.6e3, 400)[:, None], "
                    "np.linspace(500.0, 505.0, 40)[None, :], -0.1, rtol=1e-6)"),
    # two million points of the far zone
    "far zone": ("quenloc.six_integrals(1.0, 1.5, np.linspace(1e5, 2e5, 20000)[:, None], "
                 "np.linspace(0.0, 1.0, 100)[None, :], -0.1, method='batch')"),
}


@pytest.mark.parametrize("call", list(LONG_CALLS))
def test_ctrl_c_stops_a_long_call(call):
    import signal
    import subprocess
    import sys
    import time

    code = f"import numpy as np, quenloc, sys\nprint('go', flush=True)\n{LONG_CALLS[call]}\nprint('finished')"
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline().strip() == "go"
        time.sleep(2.0)
        proc.send_signal(signal.SIGINT)
        sent = time.perf_counter()
        out, err = proc.communicate(timeout=60)
        waited = time.perf_counter() - sent
    finally:
        proc.kill()
    assert "finished" not in out
    assert err.strip().splitlines()[-1] == "KeyboardInterrupt"
    assert waited < 10.0, f"took {waited:.1f} s to stop"


def test_far_columns_stay_within_a_small_memory_limit():
    # Under a tight limit of address space a far column's budget leaves no room for a rule fine
    # enough for rtol: the column is not built at all and goes to the adaptive method, whose rows
    # are right, instead of running out of memory.
    import subprocess
    import sys

    code = """
import os, resource
import numpy as np, quenloc
from quenloc import _near_interface as ni
quenloc.six_integrals(1.0, 1.0, [1.0, 2.0], 0.1, -0.1)   # libraries and threads in place
used = int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
resource.setrlimit(resource.RLIMIT_AS, (used + (200 << 20), used + (200 << 20)))
rho, z = np.full(40, 5e3), np.linspace(400.0, 405.0, 40)   # outside the far zone: the near path's rules
res = ni._columns(1.0, 1.0, rho, z, np.full(40, -0.1), rtol=1e-8)
R = np.hypot(rho, z + 0.1)
u = np.exp(-1j * R) / R
print(res.p.tolist(), float(np.max(np.abs(res.values[:, 0] - u) / np.abs(u))))
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=600)
    assert out.returncode == 0, out.stderr
    p, err = out.stdout.split("]")
    assert p == "[0" and float(err) < 1e-8


def test_an_absurd_openmp_thread_count_in_the_environment_is_capped():
    import os
    import subprocess
    import sys

    code = """
import numpy as np, quenloc
from quenloc import _resources
assert _resources.team_cap() <= _resources.processors()
rho = np.linspace(0.0, 3.0, 8)
for method in ("batch", "columns"):
    assert np.isfinite(quenloc.six_integrals(1.0, 1.5, rho[:, None], [0.2, 0.4, 0.6, 0.8], -0.1, method=method)).all()
    assert np.isfinite(quenloc.green_tensor(1.0, 1.0, 2.25, [[0.3, 0.0, 0.2]] * 4, [0.0, 0.0, -0.1],
                                            method=method)).all()
print("ok")
"""
    env = dict(os.environ, OMP_NUM_THREADS="100000")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300, env=env)
    assert out.returncode == 0 and out.stdout.strip() == "ok", out.stderr[-2000:]


@pytest.mark.parametrize("rtol", [1e-12, 1e-10, 1e-8, 1e-6])
def test_the_far_end_of_the_horizontal_range_meets_rtol(rtol):
    # both methods and the adaptive error estimate (a second evaluation at rtol / 10) at the
    # largest accepted k rho of each rtol: no work budget runs out, and the rows meet rtol
    # (for equal media, whose closed form is at hand; bench/distance_accuracy.py has the others)
    from reference import equal_media_six

    rho = settings.k_rho_max(rtol)
    z = np.array([0.0, 0.3, 1.3])
    truth = np.array([equal_media_six(1.0, rho, a, -0.1) for a in z], dtype=complex)
    for method in ("batch", "columns"):
        vals, err = quenloc.six_integrals(1.0, 1.0, rho, z, -0.1, rtol=rtol, method=method, error=True)
        rows = np.abs(vals - truth).max(axis=1) / np.abs(truth).max(axis=1)
        assert (rows <= max(rtol, 1e-10)).all() and np.isfinite(err).all()
    # just beyond, and high above the interface (outside the far zone): refused
    with pytest.raises(ValueError, match="lies beyond the near path's range"):
        quenloc.six_integrals(1.0, 1.0, rho * 1.01, rho, -0.1, rtol=rtol)
