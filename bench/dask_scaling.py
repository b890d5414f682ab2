"""Column method on Dask: one worker process against two, and the cost of a task.

Run from the repository root with the package and its ``dask`` extra installed:

    .venv/bin/python bench/dask_scaling.py [--nrho 1000 --nz 200 --repeats 3]

1. Throughput of a (rho, z) map of nrho x nz points (default 200 000) on the
   local path, on a cluster of one worker process (one Dask thread, OpenMP on
   all its cores) and on a cluster of two worker processes (one Dask thread
   each, the cores shared out between them). The three runs alternate, each
   repeated, and the medians are compared as ratios: the machine may be shared,
   so only ratios from one run mean anything.
2. Overhead per task: a small map computed locally and on the one-worker
   cluster with TASKS_PER_THREAD raised so that it becomes many tasks;
   (cluster time - local time) / tasks.

Every cluster result is checked bit for bit against the local one. Cluster
start-up is outside the timings (each cluster is warmed up first). Writes the
figures to bench/results/dask_scaling.json as well.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import statistics
import time
from pathlib import Path

import numpy as np

import quenloc
from distributed import Client, LocalCluster
from quenloc import distributed as qd

K_M = quenloc.k_medium(1.0, -10 - 1j)
ZP = -0.1


def grid(nrho, nz, rho_max=20.0, z_max=5.0):
    rho = np.linspace(0.0, rho_max, nrho)
    z = np.linspace(0.0, z_max, nz)
    return rho[:, None], z[None, :]


def run_local(rho, z):
    t = time.perf_counter()
    out = quenloc.six_integrals(1.0, K_M, rho, z, ZP, method="columns")
    return time.perf_counter() - t, out, 1


def run_cluster(client, rho, z):
    t = time.perf_counter()
    job = qd.submit(client, 1.0, K_M, rho, z, ZP, method="columns")
    out = job.result()
    return time.perf_counter() - t, out, len(job.futures)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--nrho", type=int, default=1000)
    ap.add_argument("--nz", type=int, default=200)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--small", type=int, nargs=2, default=(64, 40), metavar=("NRHO", "NZ"),
                    help="map of the overhead measurement")
    ap.add_argument("--many", type=int, nargs="+", default=(4, 64), help="TASKS_PER_THREAD values of the overhead runs")
    ap.add_argument("--out", default=str(Path(__file__).with_name("results") / "dask_scaling.json"))
    args = ap.parse_args()

    cores = len(os.sched_getaffinity(0))
    rho, z = grid(args.nrho, args.nz)
    n = rho.size * z.size
    print(f"{n} points ({args.nrho} columns x {args.nz}), column method, {cores} cores, "
          f"load average before: {os.getloadavg()[0]:.2f}")
    kw = dict(dashboard_address=":0", processes=True, threads_per_worker=1)
    with LocalCluster(n_workers=1, **kw) as c1, LocalCluster(n_workers=2, **kw) as c2, \
            Client(c1, set_as_default=False) as one, Client(c2, set_as_default=False) as two:
        teams = {"one worker": qd.worker_threads(one), "two workers": qd.worker_threads(two)}
        print("OpenMP team per worker:", {k: sorted(v.values()) for k, v in teams.items()})
        small = grid(8, 8)
        for c in (one, two):  # warm up: imports and the native module on every worker
            run_cluster(c, *small)

        runs = {"local": run_local, "one worker": lambda r, h: run_cluster(one, r, h),
                "two workers": lambda r, h: run_cluster(two, r, h)}
        times = {k: [] for k in runs}
        tasks = {}
        reference = None
        for rep in range(args.repeats):
            for name, fn in runs.items():
                seconds, out, n_tasks = fn(rho, z)
                times[name].append(seconds)
                tasks[name] = n_tasks
                if reference is None:
                    reference = out
                else:
                    np.testing.assert_array_equal(out, reference)
                print(f"  repeat {rep + 1}: {name:<12} {seconds:7.2f} s  ({n / seconds:9,.0f} points/s, {n_tasks} tasks)",
                      flush=True)
        med = {k: statistics.median(v) for k, v in times.items()}
        scaling = {
            "points": n,
            "tasks": tasks,
            "median_seconds": med,
            "points_per_second": {k: n / v for k, v in med.items()},
            "two_workers_over_one": med["one worker"] / med["two workers"],
            "one_worker_over_local": med["local"] / med["one worker"],
            "two_workers_over_local": med["local"] / med["two workers"],
        }
        print("throughput ratios (higher: faster):")
        for key in ("two_workers_over_one", "one_worker_over_local", "two_workers_over_local"):
            print(f"  {key:<24} {scaling[key]:.3f}")

        s_rho, s_z = grid(*args.small)
        overhead = []
        default = qd.TASKS_PER_THREAD
        try:
            for many in args.many:
                qd.TASKS_PER_THREAD = many
                loc, clu = [], []
                for _ in range(max(3, args.repeats)):
                    loc.append(run_local(s_rho, s_z)[0])
                    seconds, out, n_tasks = run_cluster(one, s_rho, s_z)
                    np.testing.assert_array_equal(out, run_local(s_rho, s_z)[1])
                    clu.append(seconds)
                row = {"tasks_per_thread": many, "tasks": n_tasks, "local_s": statistics.median(loc),
                       "cluster_s": statistics.median(clu)}
                row["overhead_per_task_ms"] = 1e3 * (row["cluster_s"] - row["local_s"]) / n_tasks
                overhead.append(row)
                print(f"overhead, {s_rho.size * s_z.size} points in {n_tasks:4d} tasks: local {row['local_s'] * 1e3:7.1f} ms,"
                      f" one worker {row['cluster_s'] * 1e3:7.1f} ms -> {row['overhead_per_task_ms']:.2f} ms per task")
        finally:
            qd.TASKS_PER_THREAD = default
        if len(overhead) >= 2:
            a, b = overhead[0], overhead[-1]
            slope = 1e3 * (b["cluster_s"] - a["cluster_s"]) / (b["tasks"] - a["tasks"])
            print(f"marginal cost of one more task: {slope:.2f} ms")
        else:
            slope = None

    doc = {"machine": {"cores": cores, "python": platform.python_version(), "load_after": os.getloadavg()[0]},
           "scaling": scaling, "overhead": overhead, "marginal_task_ms": slope}
    Path(args.out).parent.mkdir(parents=True, exist_ok=True)
    Path(args.out).write_text(json.dumps(doc, indent=1) + "\n")
    print(f"load average after: {os.getloadavg()[0]:.2f}; wrote {args.out}")


if __name__ == "__main__":
    main()
