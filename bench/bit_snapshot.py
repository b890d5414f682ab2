"""Every row of a fixed set of calls, bit for bit: a fingerprint to compare before and after a change.

Writes the sha256 of each result's bytes (the arrays as the calls return them)
to a JSON file, or compares with one written before: a restructuring of the
code must not move a single bit of any row.  The calls: both methods of
six_integrals on both backends (with error estimates, fixed p, on the axis and
on the interface), the native functions directly, green_tensor with its curl,
dipole_field in SI units, a call on a two-worker Dask cluster, and the command
line's map (.npz arrays).

    .venv/bin/python bench/bit_snapshot.py write before.json
    .venv/bin/python bench/bit_snapshot.py compare before.json
"""

import argparse
import hashlib
import json
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

import quenloc
from quenloc import _near_interface as ni
from quenloc import _near_interface_accel as accel
from quenloc import _near_interface_ext as ext

K_M = {"glass": quenloc.k_medium(1.0, 2.25), "metal": quenloc.k_medium(1.0, -10 - 1j), "equal": 1.0}


def digest(a) -> str:
    a = np.ascontiguousarray(np.asarray(a))
    return f"{a.dtype}{a.shape}:" + hashlib.sha256(a.tobytes()).hexdigest()[:24]


def grid():
    rho = np.linspace(0.0, 6.0, 13)[:, None]
    z = np.linspace(0.0, 2.0, 9)[None, :]
    return rho, z


def scattered():
    rng = np.random.default_rng(7)
    rho = np.concatenate([rng.uniform(0.0, 30.0, 40), [0.0, -0.0, 1e-300, 1e-300, 2.5, 2.5]])
    z = np.concatenate([rng.uniform(0.0, 3.0, 40), [0.1, 0.1, 0.0, 0.4, 0.0, 0.0]])
    zp = np.concatenate([-rng.uniform(0.0, 1.0, 40), [-0.1, -0.1, -0.1, -0.1, 0.0, -0.2]])
    return rho, z, zp


def calls():
    rho, z = grid()
    srho, sz, szp = scattered()
    gx, gw = quenloc.gauss_legendre(8)
    for name, k_m in K_M.items():
        for backend in ("native", "numpy"):
            for method in ("batch", "columns"):
                yield f"six {name} {method} {backend} grid", lambda: quenloc.six_integrals(
                    1.0, k_m, rho, z, -0.1, method=method, backend=backend, error=True)
                yield f"six {name} {method} {backend} scattered", lambda: quenloc.six_integrals(
                    1.0, k_m, srho, sz, szp, method=method, backend=backend, rtol=1e-8)
            yield f"six {name} p=3 {backend}", lambda: quenloc.six_integrals(
                1.0, k_m, rho, z, -0.1, method="columns", p=3, backend=backend)
        yield f"six {name} auto", lambda: quenloc.six_integrals(1.0, k_m, srho, sz, szp)
        offsets = np.array([0, 3, 3, 7])
        cz, czp = np.linspace(0.0, 1.0, 7), np.full(7, -0.2)
        yield f"native six_batch {name}", lambda: accel.near_interface_six_batch(
            1.0, k_m, srho, sz, szp, 1e-9, 4.0, 20, 0.5, gx, gw)
        yield f"native six_columns {name}", lambda: accel.near_interface_six_columns(
            1.0, k_m, [0.0, 1.0, 3.5], offsets, cz, czp, 20.0, 2, 0.5, 0, gx, gw)
        yield f"native six_columns_rtol {name}", lambda: ext.six_columns_rtol(
            1.0, k_m, [0.0, 1.0, 3.5], offsets, cz, czp, 4.0, 2.0, 0, gx, gw, 1e-9, 3, 10, True, 1 << 21)
        for n in (5, 10):
            yield f"native field_batch {name} {n}", lambda: ext.field_batch(
                1.0, k_m, srho, sz, szp, 1e-9, 4.0, 20, 0.5, gx, gw, n)
            yield f"native field_columns_rtol {name} {n}", lambda: ext.field_columns_rtol(
                1.0, k_m, [0.0, 1.0, 3.5], offsets, cz, czp, 4.0, 2.0, 0, gx, gw, 1e-9, 3, 10, True, 1 << 21, n)
    r = np.stack(np.broadcast_arrays(np.linspace(-2.0, 3.0, 11)[:, None], 0.4, np.linspace(0.0, 2.0, 6)[None, :]),
                 axis=-1)
    rs = np.array([0.2, -0.1, -0.3])
    for method in ("batch", "columns"):
        for backend in ("native", "numpy"):
            yield f"green_tensor curl {method} {backend}", lambda: quenloc.green_tensor(
                1.0, 1.0, -10 - 1j, r, rs, curl=True, method=method, backend=backend, error=True)
        yield f"dipole_field {method}", lambda: quenloc.dipole_field(
            2 * np.pi / 633.0, 1.0, 2.25, [1e-30, 0.0, 2e-30j], r * 100.0, rs * 100.0, H=True, length_unit=1e-9,
            method=method)


def cluster_call():
    from distributed import Client, LocalCluster

    srho, sz, szp = scattered()
    with LocalCluster(n_workers=2, threads_per_worker=1, dashboard_address=":0") as cl, Client(cl) as client:
        return {f"dask six metal {m}": quenloc.six_integrals(1.0, K_M["metal"], srho, sz, szp, method=m, rtol=1e-8,
                                                              client=client) for m in ("batch", "columns")}


def cli_map():
    out = {}
    maps = {
        "rz": ["--rho-max", "4", "--z-max", "2", "--nrho", "20", "--nz", "10"],
        "dipole z": ["--rho-max", "4", "--z-max", "2", "--nrho", "20", "--nz", "10", "--dipole", "z", "--component",
                     "Hz"],
        "dipole x xy": ["--dipole", "x", "--plane", "xy", "--nxy", "15", "--height", "0.2", "--rho-max", "2"],
    }
    with tempfile.TemporaryDirectory() as tmp:
        for i, (name, extra) in enumerate(maps.items()):
            stem = Path(tmp) / f"m{i}"
            cmd = [sys.executable, "-m", "quenloc.cli", "map", "--eps", "-10-1j", "--zp", "-0.1", "--no-progress",
                   "--out", str(stem), *extra]
            subprocess.run(cmd, check=True, capture_output=True)
            with np.load(f"{stem}.npz") as data:
                for key in sorted(data.files):
                    if data[key].dtype.kind in "biufc":
                        out[f"cli map {name} {key}"] = data[key]
    return out


def snapshot() -> dict:
    prints = {}
    for name, call in calls():
        got = call()
        parts = got if isinstance(got, tuple) else (got,)
        prints[name] = [digest(a) for a in parts]
    for name, a in {**cluster_call(), **cli_map()}.items():
        prints[name] = [digest(a)]
    return prints


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("action", choices=("write", "compare"))
    parser.add_argument("path")
    args = parser.parse_args()
    now = snapshot()
    if args.action == "write":
        Path(args.path).write_text(json.dumps(now, indent=1, sort_keys=True))
        print(f"{len(now)} calls written to {args.path}")
        return 0
    before = json.loads(Path(args.path).read_text())
    changed = sorted(k for k in before.keys() | now.keys() if before.get(k) != now.get(k))
    for k in changed:
        print(f"differs: {k}")
    print(f"{len(now) - len(changed)} of {len(before.keys() | now.keys())} calls bit for bit as before")
    return 1 if changed else 0


if __name__ == "__main__":
    sys.exit(main())
