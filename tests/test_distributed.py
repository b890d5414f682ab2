"""six_integrals and the map command on a Dask cluster: the local computation is the truth, bit for bit."""

import json
import os
import shutil
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

distributed = pytest.importorskip("distributed")
da = pytest.importorskip("dask.array")

import quenloc  # noqa: E402
from quenloc import distributed as qd  # noqa: E402

QUENLOC = shutil.which("quenloc", path=os.path.dirname(sys.executable)) or "quenloc"
K_M = quenloc.k_medium(1.0, -10 - 1j)


@pytest.fixture(scope="module")
def cluster():
    """Two worker processes with one Dask thread each: the module is imported in other interpreters."""
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0") as cl:
        yield cl


@pytest.fixture(scope="module")
def client(cluster):
    with distributed.Client(cluster) as c:
        yield c


def scattered_grid(seed=0):
    """A grid in shuffled order with repeated points, -0.0 beside 0.0, and a source
    height that varies per point (so each column's smallest z - zp is one member's)."""
    rng = np.random.default_rng(seed)
    rho = np.repeat(np.linspace(0.0, 6.0, 9), 12)
    z = np.tile(np.linspace(0.0, 2.0, 12), 9)
    zp = -rng.uniform(0.05, 0.5, rho.size)
    rho[::24] = np.where(rho[::24] == 0.0, -0.0, rho[::24])
    dup = rng.integers(0, rho.size, 20)
    rho, z, zp = (np.concatenate([a, a[dup]]) for a in (rho, z, zp))
    perm = rng.permutation(rho.size)
    return rho[perm], z[perm], zp[perm]


def map_grid():
    """A map: every column on one uniform z grid with one source height (the
    native member sums run their recurrence along it), one column split."""
    rho = np.concatenate([np.repeat(np.linspace(0.0, 4.0, 5), 70), np.full(400, 1.7)])
    z = np.concatenate([np.tile(np.linspace(0.0, 3.0, 70), 5), np.linspace(0.0, 3.0, 400)])
    return rho, z, np.full(rho.size, -0.2)


def one_big_column():
    """Most points share one rho: that column is bigger than a task (ceil(n / 2) members
    on two workers), and its smallest z - zp sits near the end, in one piece only."""
    n_big = 200
    z = np.linspace(0.0, 3.0, n_big)
    zp = np.full(n_big, -0.4)
    zp[-7] = -0.01  # the member that sets the column's rule
    z[-7] = 0.0
    rho = np.concatenate([np.full(n_big, 2.5), np.linspace(0.1, 4.0, 30)])
    z = np.concatenate([z, np.full(30, 0.7)])
    zp = np.concatenate([zp, np.full(30, -0.2)])
    return rho, z, zp


@pytest.mark.parametrize(
    "points, options",
    [
        (scattered_grid(), dict(method="columns")),
        (scattered_grid(1), dict(method="columns", p=1, n_gauss=5, detour=0.2)),
        (one_big_column(), dict(method="columns")),
        (map_grid(), dict(method="columns")),
        (scattered_grid(), dict(method="batch", rtol=1e-8)),
        (one_big_column(), dict(method="auto")),
        # a thread request far beyond the worker's cores is capped, not passed to OpenMP
        (scattered_grid(), dict(method="batch", rtol=1e-8, n_threads=10**5)),
        (map_grid(), dict(method="columns", n_threads=2**31 - 1)),
    ],
    ids=["columns", "columns-settings", "columns-split", "columns-map", "batch", "auto", "batch-threads",
         "columns-threads"],
)
def test_rows_are_the_local_rows_bit_for_bit(client, points, options):
    local = quenloc.six_integrals(1.0, K_M, *points, **options)
    remote = quenloc.six_integrals(1.0, K_M, *points, client=client, **options)
    assert isinstance(remote, np.ndarray)
    np.testing.assert_array_equal(remote, local)


def near_axis():
    """rho = 0 beside rho = 1e-300, which counts as 0: one column, whose smallest
    z - zp is one of the 1e-300 members', with duplicates and -0.0."""
    rho = np.concatenate([np.zeros(12), np.full(10, 1e-300), [-0.0, 1e-290, 1e-300]])
    z = np.concatenate([np.linspace(1.0, 2.0, 12), np.linspace(0.0, 0.5, 10), [1.5, 0.7, 0.25]])
    return rho, z, np.full(rho.size, -0.1)


@pytest.mark.parametrize("options", [dict(method="columns"), dict(method="auto"), dict(method="batch"),
                                     dict(method="columns", error=True)], ids=["columns", "auto", "batch", "error"])
def test_points_on_the_axis_group_as_locally(client, options):
    local = quenloc.six_integrals(1.0, K_M, *near_axis(), **options)
    remote = quenloc.six_integrals(1.0, K_M, *near_axis(), client=client, **options)
    for a, b in zip(*((remote, local) if options.get("error") else ((remote,), (local,)))):
        np.testing.assert_array_equal(a, b)


def test_the_green_tensor_on_the_axis_is_the_local_one(client):
    rho, z, zp = near_axis()
    r = np.stack([rho, np.zeros_like(rho), z], axis=-1)
    local = quenloc.green_tensor(1.0, 1.0, -10 - 1j, r, [0.0, 0.0, -0.1], method="columns")
    remote = quenloc.green_tensor(1.0, 1.0, -10 - 1j, r, [0.0, 0.0, -0.1], method="columns", client=client)
    np.testing.assert_array_equal(remote, local)


@pytest.mark.parametrize("lazy", [False, True], ids=["numpy", "dask"])
def test_fields_on_either_side_and_the_rates_are_the_local_ones(client, lazy):
    """Every placement in one call (each its own family of integrals on the
    workers), with curl G and the estimates."""
    rho, z, zp = near_axis()
    r = np.stack([rho, np.zeros_like(rho), np.where(np.arange(rho.size) % 2, z, -z)], axis=-1)
    rs = np.array([0.0, 0.0, 0.2])
    local = quenloc.green_tensor(1.0, 1.0, -10 - 1j, r, rs, curl=True, error=True, method="columns")
    r_in = da.from_array(r, chunks=(7, 3)) if lazy else r
    remote = quenloc.green_tensor(1.0, 1.0, -10 - 1j, r_in, rs, curl=True, error=True, method="columns",
                                  client=client)
    for a, b in zip(remote, local):
        np.testing.assert_array_equal(np.asarray(a), b)


def test_fields_through_a_stack_are_the_local_ones(client):
    """A stack's families travel by their names: every placement around two
    layers, with curl G and the estimates, bit for bit the local rows."""
    rho, z, zp = near_axis()
    layers = [(-5 - 0.5j, 0.1), (3.0, 0.2)]
    r = np.stack([rho, np.zeros_like(rho), np.where(np.arange(rho.size) % 2, z, -z - 0.4)], axis=-1)
    for rs in ([0.0, 0.0, 0.2], [0.0, 0.0, -0.5]):
        local = quenloc.green_tensor(1.0, 1.0, 2.25, r, rs, curl=True, error=True, method="columns", layers=layers)
        remote = quenloc.green_tensor(1.0, 1.0, 2.25, r, rs, curl=True, error=True, method="columns", layers=layers,
                                      client=client)
        for a, b in zip(remote, local):
            np.testing.assert_array_equal(np.asarray(a), b)


def test_a_split_column_keeps_the_columns_rule(client):
    rho, z, zp = one_big_column()
    tasks = quenloc._grouping.column_tasks(rho, z, zp, 2, qd.TASKS_PER_THREAD)
    pieces = [t for t in tasks if t[1].tolist() == [2.5]]
    assert len(pieces) > 1 and any(extra.size for *_, extra in pieces)
    # Pieces are whole restart blocks of the member sums (32 members), but the last.
    assert all(pos.size % 32 == 0 for pos, *_ in pieces[:-1])
    # Without the extra members a piece builds a different rule: its rows would not be the column's.
    piece = next(pos for pos, _, _, extra in pieces if extra.size)
    alone = quenloc.six_integrals(1.0, K_M, rho[piece], z[piece], zp[piece], method="columns")
    whole = quenloc.six_integrals(1.0, K_M, rho, z, zp, method="columns")
    assert not np.array_equal(alone, whole[piece])
    np.testing.assert_array_equal(quenloc.six_integrals(1.0, K_M, rho, z, zp, method="columns", client=client), whole)


@pytest.mark.parametrize("method", ["columns", "batch"])
def test_dask_arrays_in_give_a_dask_array_out(client, method):
    rho = np.linspace(0.0, 5.0, 14)
    z = np.linspace(0.0, 2.0, 10)
    local = quenloc.six_integrals(1.0, K_M, rho[:, None], z[None, :], -0.15, method=method, rtol=1e-8)
    lazy_rho = da.from_array(rho[:, None], chunks=(5, 1))
    lazy_z = da.from_array(z[None, :], chunks=(1, 4))
    out = quenloc.six_integrals(1.0, K_M, lazy_rho, lazy_z, -0.15, method=method, rtol=1e-8, client=client)
    assert isinstance(out, da.Array)
    assert out.chunks == ((5, 5, 4), (4, 4, 2), (6,))
    np.testing.assert_array_equal(out.compute(), local)
    # Without client=: the current client takes the work.
    again = quenloc.six_integrals(1.0, K_M, lazy_rho, lazy_z, -0.15, method=method, rtol=1e-8)
    np.testing.assert_array_equal(again.compute(), local)


def raised(call):
    with pytest.raises(Exception) as info:
        call()
    return type(info.value), str(info.value)


def _failing_batch(*args, **kwargs):
    raise RuntimeError("rotated tail did not go quiet inside the panel budget")


_REAL_BATCH = quenloc._near_interface._accel.near_interface_six_batch


def _install_failing_batch(on):
    from quenloc import _near_interface

    _near_interface._accel.near_interface_six_batch = _failing_batch if on else _REAL_BATCH


@pytest.mark.parametrize(
    "points, options",
    [
        # Raised inside the task that holds the far column (its rule would be too large; high
        # above the interface, outside the far zone, it is a near-path rule).
        (([1.0, 300.0], 200.3, -0.1), dict(method="columns", p=12, n_gauss=64)),
        # Raised by the adaptive evaluator inside a task (made to fail on purpose: inside
        # the accepted settings a real failure takes seconds of work to provoke).
        (([0.5, 3.0, 0.5], 0.3, -0.1), dict(method="batch")),
    ],
    ids=["column-rule-too-large", "adaptive-failure"],
)
def test_a_workers_error_reaches_the_caller_as_locally(client, monkeypatch, points, options):
    patched = options["method"] == "batch"
    if patched:
        monkeypatch.setattr(quenloc._near_interface._accel, "near_interface_six_batch", _failing_batch)
        client.run(_install_failing_batch, True)
    try:
        local = raised(lambda: quenloc.six_integrals(1.0, K_M, *points, **options))
        assert local[0] in (ValueError, RuntimeError)
        assert raised(lambda: quenloc.six_integrals(1.0, K_M, *points, client=client, **options)) == local
        lazy = [da.from_array(np.asarray(points[0]), chunks=1), *points[1:]]
        out = quenloc.six_integrals(1.0, K_M, *lazy, client=client, **options)
        assert raised(out.compute) == local
    finally:
        if patched:
            client.run(_install_failing_batch, False)


@pytest.mark.parametrize(
    "points, options",
    [
        (([1.0], [-0.5], [-0.1]), {}),
        (([0.0], [0.0], [0.0]), {}),
        (([1.0, 2.0], [0.1, 0.2, 0.3], [-0.1]), {}),
        (([1.0], [0.5], [-0.1]), dict(method="grid")),
        (([1.0], [0.5], [-0.1]), dict(p=21)),
        (([1.0], [0.5], [np.nan]), {}),
    ],
)
@pytest.mark.parametrize("lazy", [False, True], ids=["numpy", "dask"])
def test_bad_input_raises_at_the_call_as_locally(client, points, options, lazy):
    local = raised(lambda: quenloc.six_integrals(1.0, K_M, *points, **options))
    args = [da.from_array(np.asarray(a)) for a in points] if lazy else points
    assert raised(lambda: quenloc.six_integrals(1.0, K_M, *args, client=client, **options)) == local


def test_a_client_of_the_wrong_kind_is_refused():
    with pytest.raises(TypeError, match="dask.distributed.Client"):
        quenloc.six_integrals(1.0, K_M, 1.0, 0.5, -0.1, client="tcp://127.0.0.1:8786")


def test_empty_input_sends_nothing_and_keeps_the_shape(client):
    out = quenloc.six_integrals(1.0, K_M, np.zeros((0, 3)), 0.5, -0.1, client=client)
    assert isinstance(out, np.ndarray) and out.shape == (0, 3, 6)


def run(*args, timeout=300):
    return subprocess.run([QUENLOC, *args], capture_output=True, text=True, timeout=timeout)


MAP = ["map", "--eps", "-10-1j", "--zp", "-0.2", "--rho-max", "6", "--z-max", "3", "--nrho", "23", "--nz", "9"]


def test_map_on_the_cluster_writes_the_local_values(cluster, tmp_path):
    here = run(*MAP, "--out", str(tmp_path / "here"))
    there = run(*MAP, "--scheduler", cluster.scheduler_address, "--out", str(tmp_path / "there"))
    assert here.returncode == 0 and there.returncode == 0, here.stderr + there.stderr
    a, b = np.load(tmp_path / "here.npz"), np.load(tmp_path / "there.npz")
    np.testing.assert_array_equal(b["values"], a["values"])
    assert json.loads(str(b["settings"])) == json.loads(str(a["settings"]))


def test_map_with_an_unreachable_scheduler_is_a_usage_error(tmp_path):
    env = dict(os.environ, DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT="2s")
    out = subprocess.run([QUENLOC, *MAP, "--scheduler", "tcp://127.0.0.1:9", "--out", str(tmp_path / "m")],
                         capture_output=True, text=True, timeout=120, env=env)
    assert out.returncode == 2
    assert "--scheduler" in out.stderr and "Traceback" not in out.stderr
    assert list(tmp_path.iterdir()) == []


def test_ctrl_c_on_the_cluster_writes_nothing(cluster, tmp_path):
    # A map of minutes; the signal goes once the scheduler holds its tasks, so a fast start cannot finish first.
    proc = subprocess.Popen(
        [QUENLOC, "map", "--eps", "-10-1j", "--zp", "-0.1", "--rho-max", "60", "--nrho", "20000", "--nz", "100",
         "--scheduler", cluster.scheduler_address, "--out", str(tmp_path / "big")],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
    deadline = time.monotonic() + 120
    while not cluster.scheduler.tasks and proc.poll() is None and time.monotonic() < deadline:
        time.sleep(0.1)
    time.sleep(1.0)
    proc.send_signal(signal.SIGINT)
    _, err = proc.communicate(timeout=120)
    assert proc.returncode == 130, err
    assert err.strip().splitlines()[-1] == "quenloc: interrupted; no files were written"
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("method", ["columns", "batch"])
def test_error_estimates_come_back_as_locally(client, method):
    rho, z, zp = one_big_column() if method == "columns" else scattered_grid()
    local = quenloc.six_integrals(1.0, K_M, rho, z, zp, method=method, rtol=1e-8, error=True)
    remote = quenloc.six_integrals(1.0, K_M, rho, z, zp, method=method, rtol=1e-8, error=True, client=client)
    for a, b in zip(remote, local):
        np.testing.assert_array_equal(a, b)
    lazy = quenloc.six_integrals(1.0, K_M, da.from_array(rho, chunks=7), z, zp, method=method, rtol=1e-8,
                                 error=True, client=client)
    for a, b in zip(lazy, local):
        np.testing.assert_array_equal(a.compute(), b)


@pytest.mark.parametrize("method", ["columns", "batch"])
def test_green_tensor_and_dipole_field_on_the_cluster_are_the_local_ones(client, method):
    """The integrals of the fields go to the workers like the six: the same
    G and curl G bit for bit, and Dask arrays in give Dask arrays out."""
    rho = np.linspace(0.0, 4.0, 9)
    r = np.stack(np.broadcast_arrays(rho[:, None], 0.5, np.linspace(0.0, 2.0, 7)[None, :]), axis=-1)
    rs = np.array([0.0, 0.0, -0.2])
    local = quenloc.green_tensor(1.0, 1.0, -10 - 1j, r, rs, curl=True, method=method, rtol=1e-8)
    remote = quenloc.green_tensor(1.0, 1.0, -10 - 1j, r, rs, curl=True, method=method, rtol=1e-8, client=client)
    for a, b in zip(remote, local):
        np.testing.assert_array_equal(a, b)
    p = np.array([0.0, 1e-30, 1e-30j])
    E = quenloc.dipole_field(1.0, 1.0, -10 - 1j, p, da.from_array(r, chunks=(5, 4, 3)), rs, method=method,
                             rtol=1e-8, client=client)
    assert isinstance(E, da.Array)
    np.testing.assert_array_equal(E.compute(), quenloc.dipole_field(1.0, 1.0, -10 - 1j, p, r, rs, method=method,
                                                                     rtol=1e-8))
