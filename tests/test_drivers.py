"""Both exported functions as drivers: validation and its order, empty input,
failure reporting, threads, ordering and the interpreter lock."""

import os
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

KM = 1.5 - 0.05j
NAN = float("nan")


def batch(accel, gauss8, rho, z, zp, *, rtol=1e-8, depth=20, gx=None, gw=None, k_m=KM):
    gx = gauss8[0] if gx is None else gx
    gw = gauss8[1] if gw is None else gw
    return accel.near_interface_six_batch(1.0, k_m, rho, z, zp, rtol, 20.0, depth, 0.5, gx, gw)


def columns(accel, gauss8, rho, offsets, z, zp, *, p=2, n_threads=0, gx=None, gw=None, k_p=1.0, k_m=KM,
            lam_mult=20.0):
    gx = gauss8[0] if gx is None else gx
    gw = gauss8[1] if gw is None else gw
    return accel.near_interface_six_columns(k_p, k_m, rho, offsets, z, zp, lam_mult, p, 0.5, n_threads, gx, gw)


# ----------------------------------------------------------------------------
# Validation of the batch driver, in the order the checks are made.

BATCH_BAD = [
    (dict(rho=[[1.0]]), "array has incorrect number of dimensions: 2; expected 1"),
    (dict(z=[[0.1]], rho=[[1.0]]), "array has incorrect number of dimensions: 2; expected 1"),
    (dict(zp=np.zeros((1, 1, 1))), "array has incorrect number of dimensions: 3; expected 1"),
    (dict(z=[0.1, 0.2]), "rho, z and zp must have the same length"),
    (dict(zp=[]), "rho, z and zp must have the same length"),
    (dict(gx=[[0.0]], gw=[2.0]), "bad Gauss rule"),
    (dict(gx=[0.0], gw=[[2.0]]), "bad Gauss rule"),
    (dict(gx=[0.0, 1.0], gw=[2.0]), "bad Gauss rule"),
    (dict(gx=[0.0, 1.0], gw=[2.0], z=[-1.0]), "bad Gauss rule"),  # the rule is checked before the triples
    (dict(gx=[], gw=[]), "bad Gauss rule"),
    (dict(rho=[], z=[], zp=[], gx=[], gw=[]), "bad Gauss rule"),  # even with no triples
    # the bisection depth is bounded (its recursion lives on a worker's stack), before the triples
    (dict(depth=65), "depth must be at most 64 (bisection levels, 0 .. 64)"),
    (dict(depth=2**31 - 1, z=[-1.0]), "depth must be at most 64 (bisection levels, 0 .. 64)"),
    (dict(depth=65, rho=[], z=[], zp=[]), "depth must be at most 64 (bisection levels, 0 .. 64)"),
    (dict(z=[-1e-300]), "need z >= 0 >= zp"),
    (dict(zp=[1e-300]), "need z >= 0 >= zp"),
    (dict(z=[NAN]), "need z >= 0 >= zp"),
    (dict(zp=[NAN]), "need z >= 0 >= zp"),
    (dict(rho=[-1.0]), "need R > 0"),
    (dict(rho=[0.0], z=[0.0], zp=[0.0]), "need R > 0"),
    # the first offending triple decides the message
    (dict(rho=[1, 1, 1, -1, 1, 1], z=[0.1] * 6, zp=[-0.1] * 4 + [0.5, -0.1]), "need R > 0"),
    (dict(rho=[1, 1, 1, 1, 1, -1], z=[0.1] * 6, zp=[-0.1] * 4 + [0.5, -0.1]), "need z >= 0 >= zp"),
]


@pytest.mark.parametrize("over, message", BATCH_BAD)
def test_batch_validation(accel, gauss8, over, message):
    args = dict(rho=[1.0], z=[0.1], zp=[-0.1], gx=gauss8[0], gw=gauss8[1])
    args.update(over)
    with pytest.raises(ValueError) as info:
        batch(accel, gauss8, args.pop("rho"), args.pop("z"), args.pop("zp"), **args)
    assert str(info.value) == message


def test_batch_boundary_triples_and_empty_call(accel, gauss8):
    out = batch(accel, gauss8, [], [], [])
    assert out.shape == (0, 6) and out.dtype == np.complex128
    # On the interface with rho > 0, rho = 0 with a vertical gap, z = -0.0 and a NaN rho pass.
    out = batch(accel, gauss8, [1.0, 0.0, 1.0, NAN], [0.0, 0.1, -0.0, 0.1], [0.0, -0.1, -0.1, -0.1])
    assert np.isfinite(out[:3]).all()
    assert out.shape == (4, 6)


WORK_MESSAGE = ("adaptive integration used up its budget of 33554432 kernel evaluations for one point: "
                "rtol is tighter than double precision can meet there")


def run_isolated(code, timeout=240):
    """Run `code` in a fresh interpreter: a crash or a hang fails the test, not the run."""
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                         timeout=timeout)
    assert out.returncode == 0, out.stderr[-2000:]
    return out.stdout


def test_batch_hopeless_tolerance_ends_with_the_work_budget():
    # rtol NaN: no segment ever passes the test, so every one would bisect to
    # full depth: at depth 10**4 that overflowed a worker's stack, shallower
    # it ran for hours.  Now the point stops at its budget and the call fails.
    out = run_isolated("""
        import numpy as np
        from quenloc import _near_interface_accel as m
        gx, gw = np.polynomial.legendre.leggauss(8)
        try:
            m.near_interface_six_batch(1.0, 1.5, [1.0] * 8, [0.5] * 8, [-0.1] * 8, float("nan"), 20.0, 64, 0.5, gx, gw)
        except RuntimeError as exc:
            print(exc)
    """)
    assert out.strip() == WORK_MESSAGE


@pytest.mark.parametrize("rtol", [float("nan"), -1.0, 0.0, 1e-300])
def test_work_budget_bounds_a_point_whatever_rtol_says(probe, gauss8, rtol):
    gx, gw = list(gauss8[0]), list(gauss8[1])
    budget = 100_000
    ok, _, used = probe.six_point_one(1.0, 1.5 - 0.05j, 1.0, 0.5, -0.1, rtol, 20.0, 64, 0.5, gx, gw, budget)
    assert budget < used < budget + 5_000  # past the budget only the segments in hand finish
    # a sane tolerance stays far inside the budget
    ok, vals, used = probe.six_point_one(1.0, 1.5 - 0.05j, 1.0, 0.5, -0.1, 1e-10, 20.0, 64, 0.5, gx, gw, budget)
    assert ok and used < budget / 2 and np.isfinite(vals).all()


def test_columns_bounds_cannot_move_during_the_call():
    # Another thread rewrites offsets while the lock is released: the driver
    # reads the bounds once, so rows stay in bounds (the call may still see
    # the bad value at validation and refuse it).
    out = run_isolated("""
        import threading
        import numpy as np
        from quenloc import _near_interface_accel as m
        gx, gw = np.polynomial.legendre.leggauss(8)
        n = 4000
        offsets = np.array([0, n // 2, n], dtype=np.int64)
        rho = np.array([0.5, 3.0])
        z, zp = np.linspace(0.0, 2.0, n), np.full(n, -0.1)
        stop = False

        def meddle():
            while not stop:
                offsets[-1] = 1 << 40
                offsets[-1] = n

        t = threading.Thread(target=meddle)
        t.start()
        done = refused = 0
        for _ in range(40):
            try:
                m.near_interface_six_columns(1.0, 1.5 - 0.05j, rho, offsets, z, zp, 20.0, 3, 0.5, 0, gx, gw)
                done += 1
            except ValueError as exc:
                assert str(exc) == "offsets must span 0 .. len(z)", exc
                refused += 1
        stop = True
        t.join()
        print(done + refused)
    """)
    assert out.strip() == "40"


def test_batch_ray_failure_is_one_runtime_error(accel, gauss8):
    # rtol = 0: no panel of a nonzero tail is ever quiet, so every ray runs out of panels.
    with pytest.raises(RuntimeError, match="^rotated tail did not go quiet inside the panel budget$"):
        batch(accel, gauss8, [0.0, 1.0, 2.0], [0.1, 0.1, 0.0], [-0.1, -0.1, 0.0], rtol=0.0, depth=1)


def test_batch_rows_do_not_depend_on_order(accel, gauss8):
    rng = np.random.default_rng(7)
    n = 40
    rho = np.round(rng.uniform(0.1, 5, n), 1)
    rho[:5] = 0.0
    z = rng.uniform(0, 1, n)
    zp = -rng.uniform(0, 1, n)
    z[5:8] = zp[5:8] = 0.0
    ref = batch(accel, gauss8, rho, z, zp)
    perm = rng.permutation(n)
    shuffled = batch(accel, gauss8, rho[perm], z[perm], zp[perm])
    np.testing.assert_array_equal(shuffled, ref[perm])
    # Duplicates are evaluated like any other triple.
    dup = batch(accel, gauss8, np.r_[rho, rho[:3]], np.r_[z, z[:3]], np.r_[zp, zp[:3]])
    np.testing.assert_array_equal(dup[n:], ref[:3])


# ----------------------------------------------------------------------------
# Validation of the column driver.

COLUMN_BAD = [
    (dict(rho=[[1.0]]), "rho, offsets, z and zp must be 1-D"),
    (dict(offsets=[[0, 2]]), "rho, offsets, z and zp must be 1-D"),
    (dict(z=[[0.1, 0.2]]), "rho, offsets, z and zp must be 1-D"),
    (dict(zp=5.0), "rho, offsets, z and zp must be 1-D"),
    (dict(offsets=[0, 1, 2]), "offsets must have len(rho) + 1 entries"),
    (dict(zp=[-0.1]), "z and zp must have the same length"),
    (dict(offsets=[1, 2]), "offsets must span 0 .. len(z)"),
    (dict(offsets=[0, 1]), "offsets must span 0 .. len(z)"),
    (dict(rho=[1.0, 1.0, 1.0], offsets=[0, 3, 2, 3], z=[0.1] * 3, zp=[-0.1] * 3), "offsets must be non-decreasing"),
    (dict(gx=[0.0, 1.0], gw=[2.0]), "bad Gauss rule"),
    (dict(gx=[], gw=[]), "bad Gauss rule"),
    (dict(gx=[], gw=[], p=99), "bad Gauss rule"),
    (dict(p=21), "column p out of range"),
    (dict(p=-1), "column p out of range"),
    (dict(p=-1, z=[-1.0, 0.1]), "column p out of range"),
    (dict(z=[0.1, NAN]), "need z >= 0 >= zp"),
    (dict(zp=[-0.1, 1e-300]), "need z >= 0 >= zp"),
    (dict(rho=[-0.5]), "need R > 0"),
    (dict(rho=[0.0], z=[0.1, 0.0], zp=[-0.1, 0.0]), "need R > 0"),
    (dict(rho=[1.0, -1.0], offsets=[0, 1, 2], z=[0.1, 0.1], zp=[0.5, -0.1]), "need z >= 0 >= zp"),
    (dict(rho=[-1.0, 1.0], offsets=[0, 1, 2], z=[0.1, 0.1], zp=[-0.1, 0.5]), "need R > 0"),
    # inputs for which the rule could not be built
    (dict(k_p=NAN), "column rule needs finite k_p and k_m"),
    (dict(k_m=complex(1.0, float("inf"))), "column rule needs finite k_p and k_m"),
    (dict(k_p=0.0, k_m=0.0), "column rule needs max(k_p, |k_m|) > 0"),
    (dict(lam_mult=0.0), "column rule needs a finite lam_mult > 0"),
    (dict(lam_mult=float("inf")), "column rule needs a finite lam_mult > 0"),
    (dict(rho=[float("inf")]), "column rule needs a finite rho"),
    (dict(rho=[1e12]), "column rule too large: lower p or rho"),
    (dict(p=20), "column rule too large: lower p or rho"),
]


@pytest.mark.parametrize("over, message", COLUMN_BAD)
def test_columns_validation(accel, gauss8, over, message):
    args = dict(rho=[1.0], offsets=[0, 2], z=[0.1, 0.2], zp=[-0.1, -0.1])
    args.update(over)
    with pytest.raises(ValueError) as info:
        columns(accel, gauss8, args.pop("rho"), args.pop("offsets"), args.pop("z"), args.pop("zp"), **args)
    assert str(info.value) == message


def test_columns_empty_calls(accel, gauss8):
    out = columns(accel, gauss8, [], [0], [], [])
    assert out.shape == (0, 6) and out.dtype == np.complex128
    # Only empty columns: their rho is never looked at, nor are the rule's inputs.
    out = columns(accel, gauss8, [-1.0, 2.0], [0, 0, 0], [], [], lam_mult=-1.0)
    assert out.shape == (0, 6)


def test_columns_skip_empty_columns_and_keep_member_order(accel, gauss8):
    z = np.array([0.1, 0.3, 0.0, 0.2, 0.5])
    zp = np.array([-0.2, -0.1, -0.3, 0.0, -0.05])
    got = columns(accel, gauss8, [0.7, 99.0, 2.0], [0, 2, 2, 5], z, zp)
    alone = np.vstack([columns(accel, gauss8, [0.7], [0, 2], z[:2], zp[:2]),
                       columns(accel, gauss8, [2.0], [0, 3], z[2:], zp[2:])])
    np.testing.assert_array_equal(got, alone)
    # The adaptive method on the same points agrees: rows belong to the right members.
    ref = batch(accel, gauss8, [0.7, 0.7, 2.0, 2.0, 2.0], z, zp, rtol=1e-10)
    assert np.max(np.abs(got - ref)) < 1e-6 * np.max(np.abs(ref))


def test_columns_threads_and_member_parallel_path_agree(accel, gauss8):
    rng = np.random.default_rng(3)
    sizes = [1, 7, 40, 3, 0, 90]
    rho = [0.0, 0.5, 3.0, 10.0, 5.0, 1.0]
    offsets = np.r_[0, np.cumsum(sizes)]
    n = offsets[-1]
    z = rng.uniform(0, 2, n)
    zp = -rng.uniform(0, 2, n)
    # The last column lies on a uniform grid: its member sums run the recurrence.
    z[-90:], zp[-90:] = np.linspace(0.0, 2.0, 90), -0.3
    runs = [columns(accel, gauss8, rho, offsets, z, zp, n_threads=t) for t in (1, 0, -1, 2, 1000)]
    for other in runs[1:]:
        np.testing.assert_array_equal(other, runs[0])
    # One column holding every member: with two threads it is summed member by
    # member, in whole restart blocks of 32.
    one = [columns(accel, gauss8, [2.0], [0, n], z, zp, n_threads=t) for t in (1, 2)]
    np.testing.assert_array_equal(one[0], one[1])


# ----------------------------------------------------------------------------
# Threads and the interpreter lock.

def run_with_threads(n_threads):
    code = textwrap.dedent(
        """
        import sys
        import numpy as np
        from quenloc import _near_interface_accel as m
        gx, gw = np.polynomial.legendre.leggauss(8)
        rng = np.random.default_rng(11)
        n = 60
        rho = rng.uniform(0, 6, n); rho[:6] = 0.0
        z = rng.uniform(0, 1, n); zp = -rng.uniform(0, 1, n); z[6:9] = zp[6:9] = 0.0
        a = m.near_interface_six_batch(1.0, 1.5 - 0.05j, rho, z, zp, 1e-9, 20.0, 20, 0.5, gx, gw)
        off = np.array([0, 20, 41, 51])
        z[50:53] = zp[50:53] = 0.0
        b = m.near_interface_six_columns(1.0, 1.5 - 0.05j, [0.0, 1.3, 4.0], off, z[9:], zp[9:], 20.0, 2, 0.5, 0, gx, gw)
        # Uniform grids (the recurrence), in two columns processed whole and one
        # big enough to be summed over its members on every thread.
        zg = np.concatenate([np.linspace(0, 3, 100), np.linspace(0, 3, 70), np.linspace(5, 0, 300)])
        c = m.near_interface_six_columns(1.0, 1.5 - 0.05j, [0.5, 2.0, 1.0], np.array([0, 100, 170, 470]), zg,
                                         np.full(zg.size, -0.1), 20.0, 2, 0.5, 0, gx, gw)
        sys.stdout.write(a.tobytes().hex() + " " + b.tobytes().hex() + " " + c.tobytes().hex())
        """
    )
    env = dict(os.environ, OMP_NUM_THREADS=str(n_threads))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=300)
    assert out.returncode == 0, out.stderr
    return out.stdout


def test_rows_are_bit_identical_for_one_and_two_threads():
    assert run_with_threads(1) == run_with_threads(2)


@pytest.mark.parametrize("method", ["batch", "columns"])
def test_interpreter_lock_is_released_during_the_computation(accel, gauss8, method):
    n = 3000
    rho = np.linspace(0.0, 8.0, n)
    z = np.full(n, 0.05)
    zp = np.full(n, -0.05)
    span = {}

    def work():
        span["start"] = time.perf_counter()
        if method == "batch":
            batch(accel, gauss8, rho, z, zp)
        else:
            columns(accel, gauss8, rho, np.arange(n + 1), z, zp, p=4, n_threads=1)
        span["end"] = time.perf_counter()

    ticks = []
    worker = threading.Thread(target=work)
    worker.start()
    while worker.is_alive():
        ticks.append(time.perf_counter())
    worker.join()
    inside = sum(span["start"] < t < span["end"] for t in ticks)
    # With the lock held for the whole call this loop could not run at all meanwhile.
    assert span["end"] - span["start"] > 0.05
    assert inside > 100
