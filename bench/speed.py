"""Speed of the native core, side by side with an earlier commit, in one run.

Run from the repository root after ``bash scripts/test.sh`` (which makes
``.venv`` with the package, CMake and Ninja):

    .venv/bin/python bench/speed.py [--baseline ae59442] [--repeats 5]

The baseline commit is exported with ``git archive`` into
``build/baseline/src`` and its two extension modules are built there by CMake
(``build/baseline/build``) the first time, or again when ``--baseline`` names
another commit; its Python files and modules are put together in
``build/baseline/site/quenloc_baseline``. Both versions are imported in the
same processes under different names and timed alternately, so that a busy
machine slows both alike; every figure is the best of ``--repeats`` runs.
One-thread figures are timed by the calling thread's CPU time (a one-thread
run computes on it), which other processes on a shared machine do not
inflate; figures on two threads, and the speed-up of the second thread, by
the wall clock, which needs a quiet machine to mean anything (the load
average is printed).

It prints, and writes to ``bench/results/speed.md``:

1. The column method's member sums in ns per node and member, one thread, on
   each instruction set this CPU runs (portable, AVX2, AVX-512; a narrower one
   is forced in a subprocess with ``GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX512F``
   or ``-AVX2``): the direct sums (members scattered over z and zp, so that no
   two lie on a grid), and for the new code the recurrence over a uniform z
   grid. The case: glass (k_m = 1.5) below vacuum, rho = 1.3, zp = -0.1,
   p = 3, 8-point Gauss rule, 10 000 members with z in [0, 5]. A call's time
   less that of a call with one member (the column rule) over members x nodes.
2. The adaptive method's time per point, one thread, for the regimes of
   ``bench/accuracy_report.py`` (media x kind of column).
3. The main job's two maps (``examples/near_field_maps.py``: 240 x 120 points,
   rho 0..10, z 0..5, zp = -0.1, p = 3, glass eps 2.25 and metal eps -10-1j),
   computed as the map command does (``_maps.compute_map``; ``cli.compute_map`` in versions
   before it), in points per second
   on one and two threads.
"""

from __future__ import annotations

import argparse
import cmath
import importlib.util
import json
import os
import platform
import shutil
import subprocess
import sys
import tarfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
BASE_DIR = ROOT / "build" / "baseline"
RESULTS = ROOT / "bench" / "results" / "speed.md"
DEFAULT_BASELINE = "ae59442"

# The member-sum case.
SUM_CASE = dict(k_m=1.5, rho=1.3, zp=-0.1, p=3, n=10_000, z_max=5.0)
SETTINGS = dict(lam_mult=20.0, detour=0.5, n_gauss=8)
MASKS = {"": None, "glibc.cpu.hwcaps=-AVX512F": None, "glibc.cpu.hwcaps=-AVX2": None}

# The accuracy report's regimes.
MEDIA = {
    "glass": 1.5,
    "metal": cmath.sqrt(-10 - 1j),
    "high index": 3.5 - 0.01j,
    "nearly equal": 1.0001 - 1e-5j,
    "equal": 1.0,
}
COLUMNS = {
    "axis": (0.0, ((0.3, -0.2),)),
    "small rho": (0.05, ((0.0, 0.0), (0.1, -0.1))),
    "rho 40, interface": (40.0, ((0.0, 0.0), (0.5, -0.5))),
    "far pair s=30": (2.0, ((27.0, -3.0),)),
    "deep source s=30": (2.0, ((0.0, -30.0),)),
}
ADAPTIVE = dict(rtol=1e-10, depth=20, lam_mult=20.0, detour=0.5, n_gauss=8)

# The main job's maps.
MAPS = {"glass": 2.25, "metal": -10 - 1j}
MAP_GRID = dict(nrho=240, nz=120, rho_max=10.0, z_max=5.0, zp=-0.1, p=3)


# ---------------------------------------------------------------------------
# The two versions


def build_baseline(rev: str) -> Path:
    """The baseline package folder (build/baseline/site), built if needed."""
    site = BASE_DIR / "site"
    stamp = BASE_DIR / "commit"
    sha = subprocess.run(["git", "-C", str(ROOT), "rev-parse", rev], capture_output=True, text=True, check=True)
    sha = sha.stdout.strip()
    pkg = site / "quenloc_baseline"
    if stamp.exists() and stamp.read_text().strip() == sha and list(pkg.glob("_near_interface_accel*.so")):
        return site
    print(f"== building the baseline {rev} ({sha[:12]}) in {BASE_DIR}", flush=True)
    shutil.rmtree(BASE_DIR, ignore_errors=True)
    src = BASE_DIR / "src"
    src.mkdir(parents=True)
    archive = subprocess.run(["git", "-C", str(ROOT), "archive", "--format=tar", sha], capture_output=True,
                             check=True).stdout
    tar = BASE_DIR / "src.tar"
    tar.write_bytes(archive)
    with tarfile.open(tar) as t:
        t.extractall(src)
    tar.unlink()
    venv = Path(sys.executable).parent
    pybind = subprocess.run([sys.executable, "-m", "pybind11", "--cmakedir"], capture_output=True, text=True,
                            check=True).stdout.strip()
    build = BASE_DIR / "build"
    subprocess.run([str(venv / "cmake"), "-S", str(src), "-B", str(build), "-G", "Ninja",
                    f"-DCMAKE_MAKE_PROGRAM={venv / 'ninja'}", f"-DPython_EXECUTABLE={sys.executable}",
                    f"-Dpybind11_DIR={pybind}"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run([str(venv / "cmake"), "--build", str(build), "--target", "_near_interface_accel", "_platform"],
                   check=True, stdout=subprocess.DEVNULL)
    pkg.mkdir(parents=True)
    for f in (src / "src" / "quenloc").glob("*.py"):
        shutil.copy(f, pkg / f.name)
    for f in build.glob("*.so"):
        shutil.copy(f, pkg / f.name)
    stamp.write_text(sha + "\n")
    return site


def load_versions(site: Path):
    """(new, baseline): the installed quenloc and the baseline as quenloc_baseline."""
    import quenloc

    init = site / "quenloc_baseline" / "__init__.py"
    found = importlib.util.spec_from_file_location("quenloc_baseline", init,
                                                   submodule_search_locations=[str(init.parent)])
    base = importlib.util.module_from_spec(found)
    sys.modules["quenloc_baseline"] = base
    found.loader.exec_module(base)
    return quenloc, base


def submodule(pkg, name):
    return importlib.import_module(f"{pkg.__name__}.{name}")


def map_module(pkg):
    """The module with the map command's compute_map: quenloc._maps, or the
    command line itself in versions before it had one."""
    try:
        return submodule(pkg, "_maps")
    except ModuleNotFoundError:
        return submodule(pkg, "cli")


def best_of(repeats: int, fns: dict, clock=time.thread_time) -> dict:
    """Best time of each function by `clock`, the functions taking turns.

    The default clock is the calling thread's CPU time: a one-thread run
    computes on the calling thread, and its CPU time does not count the time
    other processes of a shared machine take from it. Runs on more threads
    are timed by the wall clock (time.perf_counter)."""
    best = {k: float("inf") for k in fns}
    for _ in range(repeats):
        for k, f in fns.items():
            t0 = clock()
            f()
            best[k] = min(best[k], clock() - t0)
    return best


# ---------------------------------------------------------------------------
# 1. Member sums (run in a subprocess per CPU-feature mask)


def member_sums(site: Path, repeats: int) -> dict:
    new, base = load_versions(site)
    c = SUM_CASE
    k_m = complex(c["k_m"])
    gx, gw = np.polynomial.legendre.leggauss(SETTINGS["n_gauss"])
    n = c["n"]
    rng = np.random.default_rng(1)
    z_grid = np.linspace(0.0, c["z_max"], n)
    zp_grid = np.full(n, c["zp"])
    # Scattered: no two neighbours share zp, so no member lies on a grid.
    z_scat = rng.uniform(0.0, c["z_max"], n)
    z_scat[0] = 0.0
    zp_scat = c["zp"] - np.where(np.arange(n) % 2 == 1, 1e-9, 0.0)
    nodes = len(submodule(new, "_np_column").column_rule(
        c["rho"], 1.0, k_m, -c["zp"], SETTINGS["lam_mult"], c["p"], SETTINGS["detour"], gx, gw)[0])

    def call(accel, z, zp):
        return lambda: accel.near_interface_six_columns(1.0, k_m, [c["rho"]], [0, z.size], z, zp,
                                                        SETTINGS["lam_mult"], c["p"], SETTINGS["detour"], 1, gx, gw)

    accel_new = submodule(new, "_near_interface_accel")
    accel_base = submodule(base, "_near_interface_accel")
    t = best_of(repeats, {
        "rule new": call(accel_new, z_grid[:1], zp_grid[:1]),
        "rule base": call(accel_base, z_grid[:1], zp_grid[:1]),
        "direct new": call(accel_new, z_scat, zp_scat),
        "direct base": call(accel_base, z_scat, zp_scat),
        "grid new": call(accel_new, z_grid, zp_grid),
    })
    per = (n - 1) * nodes / 1e9
    return {
        "path new": submodule(new, "_platform").vector_path(),
        "path base": submodule(base, "_platform").vector_path(),
        "nodes": nodes,
        "direct new": (t["direct new"] - t["rule new"]) / per,
        "direct base": (t["direct base"] - t["rule base"]) / per,
        "grid new": (t["grid new"] - t["rule new"]) / per,
    }


def member_sums_all(site: Path, repeats: int) -> list[dict]:
    rows, seen = [], set()
    for mask in MASKS:
        env = dict(os.environ)
        if mask:
            env["GLIBC_TUNABLES"] = mask
        run = subprocess.run([sys.executable, __file__, "--member-sums", str(site), "--repeats", str(repeats)],
                             capture_output=True, text=True, env=env, check=True)
        r = json.loads(run.stdout.strip().splitlines()[-1])
        if r["path new"] in seen:
            continue
        seen.add(r["path new"])
        r["mask"] = mask or "none"
        rows.append(r)
    return rows


# ---------------------------------------------------------------------------
# 2. Adaptive method


def adaptive(new, base, repeats: int) -> list[tuple]:
    rows = []
    for medium, k_m in MEDIA.items():
        for kind, (rho, members) in COLUMNS.items():
            # Eight distinct points per regime: the members, nudged apart.
            pts = [(rho, z + 1e-3 * j, zp) for j in range(8 // len(members)) for z, zp in members]
            r, z, zp = (np.array(a) for a in zip(*pts))
            fns = {v.__name__: (lambda v=v: v.six_integrals(1.0, complex(k_m), r, z, zp, method="batch",
                                                             n_threads=1, **ADAPTIVE))
                   for v in (new, base)}
            t = best_of(repeats, fns)
            rows.append((medium, kind, t[base.__name__] / r.size, t[new.__name__] / r.size))
    return rows


def adaptive_threads(new, base, repeats: int) -> dict:
    """Points per second (wall clock) of the glass and metal regimes together, on 1 and 2 threads."""
    pts = []
    for medium in ("glass", "metal"):
        for rho, members in COLUMNS.values():
            # 32 points per regime: the threads' shares end close together.
            pts += [(complex(MEDIA[medium]), rho, z + 1e-4 * j, zp) for j in range(32 // len(members))
                    for z, zp in members]

    def run(v, threads):
        for medium in ("glass", "metal"):
            sel = [p for p in pts if p[0] == complex(MEDIA[medium])]
            r, z, zp = (np.array([p[i] for p in sel]) for i in (1, 2, 3))
            v.six_integrals(1.0, complex(MEDIA[medium]), r, z, zp, method="batch", n_threads=threads, **ADAPTIVE)

    fns = {(v.__name__, t): (lambda v=v, t=t: run(v, t)) for v in (new, base) for t in (1, 2)}
    t = best_of(repeats, fns, clock=time.perf_counter)
    return {k: len(pts) / s for k, s in t.items()}


# ---------------------------------------------------------------------------
# 3. The main job's maps


def maps(new, base, repeats: int) -> list[tuple]:
    """Per map, points per second: one thread by CPU time ("cpu", 1), and one
    and two threads by the wall clock ("wall", 1 or 2)."""
    g = MAP_GRID
    rho = np.linspace(0.0, g["rho_max"], g["nrho"])
    z = np.linspace(0.0, g["z_max"], g["nz"])
    rows = []
    for name, eps in MAPS.items():
        fns = {}
        for v in (new, base):
            k_m = v.k_medium(1.0, eps)
            maps_of = map_module(v)
            for threads in (1, 2):
                fns[(v.__name__, threads)] = (lambda m=maps_of, k_m=k_m, t=threads: m.compute_map(
                    1.0, k_m, rho, z, g["zp"], p=g["p"], n_threads=t, **SETTINGS))
        n = rho.size * z.size
        cpu = best_of(repeats, {k: f for k, f in fns.items() if k[1] == 1})
        wall = best_of(repeats, fns, clock=time.perf_counter)
        pps = {(v, "cpu", t): n / s for (v, t), s in cpu.items()}
        pps.update({(v, "wall", t): n / s for (v, t), s in wall.items()})
        rows.append((name, pps))
    return rows


# ---------------------------------------------------------------------------


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--baseline", default=DEFAULT_BASELINE, help=f"commit to compare with (default {DEFAULT_BASELINE})")
    ap.add_argument("--repeats", type=int, default=5, help="runs per figure; the best counts (default 5)")
    ap.add_argument("--member-sums", metavar="SITE", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.member_sums:
        print(json.dumps(member_sums(Path(args.member_sums), args.repeats)))
        return 0

    site = build_baseline(args.baseline)
    new, base = load_versions(site)
    load0 = os.getloadavg()
    out = []

    def emit(line=""):
        print(line, flush=True)
        out.append(line)

    cpu = next((l.split(":", 1)[1].strip() for l in Path("/proc/cpuinfo").read_text().splitlines()
                if l.startswith("model name")), platform.processor())
    emit(f"# quenloc speed: this tree against {args.baseline}")
    emit()
    emit(f"{cpu}, {os.cpu_count()} cores; best of {args.repeats} runs, the two versions taking turns; "
         "one thread by CPU time.")
    emit()

    emit("## Column method: member sums, ns per node and member (one thread)")
    emit()
    c = SUM_CASE
    sums = member_sums_all(site, args.repeats)
    emit(f"Glass (k_m = {c['k_m']}), rho = {c['rho']}, zp = {c['zp']}, p = {c['p']}, 8-point Gauss rule, "
         f"K = {sums[0]['nodes']} nodes, {c['n']} members with z in [0, {c['z_max']}].")
    emit()
    emit("| CPU features masked | path | baseline path | baseline direct | direct | ratio | uniform grid "
         "(recurrence) | ratio |")
    emit("|---|---|---|---:|---:|---:|---:|---:|")
    for r in sums:
        emit(f"| {r['mask']} | {r['path new']} | {r['path base']} | {r['direct base']:.2f} | {r['direct new']:.2f} "
             f"| {r['direct base'] / r['direct new']:.2f}x | {r['grid new']:.2f} | "
             f"{r['direct base'] / r['grid new']:.2f}x |")
    emit()

    emit("## Adaptive method: time per point (one thread)")
    emit()
    emit(f"rtol = {ADAPTIVE['rtol']:g}, depth = {ADAPTIVE['depth']}; eight points per regime.")
    emit()
    emit("| medium | column | baseline [ms] | now [ms] | ratio |")
    emit("|---|---|---:|---:|---:|")
    for medium, kind, tb, tn in adaptive(new, base, args.repeats):
        emit(f"| {medium} | {kind} | {tb * 1e3:.3f} | {tn * 1e3:.3f} | {tb / tn:.2f}x |")
    emit()
    at = adaptive_threads(new, base, args.repeats)
    emit("Glass and metal regimes together, points per second by the wall clock:")
    emit()
    emit("| version | 1 thread | 2 threads | 2 / 1 |")
    emit("|---|---:|---:|---:|")
    for v in (base, new):
        label = "baseline" if v is base else "now"
        one, two = at[(v.__name__, 1)], at[(v.__name__, 2)]
        emit(f"| {label} | {one:,.0f} | {two:,.0f} | {two / one:.2f} |")
    emit(f"| now / baseline | {at[(new.__name__, 1)] / at[(base.__name__, 1)]:.2f}x | "
         f"{at[(new.__name__, 2)] / at[(base.__name__, 2)]:.2f}x | |")
    emit()

    g = MAP_GRID
    emit(f"## The main job's maps: points per second")
    emit()
    emit(f"{g['nrho']} x {g['nz']} points, rho 0..{g['rho_max']:g}, z 0..{g['z_max']:g}, zp = {g['zp']}, "
         f"p = {g['p']}, computed as `quenloc map` does.")
    emit()
    emit("One thread by CPU time; one and two threads by the wall clock (2 / 1: the speed-up of the second "
         "thread).")
    emit()
    emit("| map | baseline, 1 thread | now, 1 thread | ratio | baseline, 2 threads | now, 2 threads | ratio "
         "| baseline 2 / 1 | now 2 / 1 |")
    emit("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    for name, pps in maps(new, base, args.repeats):
        b, n = base.__name__, new.__name__
        b1, n1 = pps[(b, "cpu", 1)], pps[(n, "cpu", 1)]
        b2, n2 = pps[(b, "wall", 2)], pps[(n, "wall", 2)]
        emit(f"| {name} | {b1:,.0f} | {n1:,.0f} | {n1 / b1:.2f}x | {b2:,.0f} | {n2:,.0f} | {n2 / b2:.2f}x "
             f"| {b2 / pps[(b, 'wall', 1)]:.2f} | {n2 / pps[(n, 'wall', 1)]:.2f} |")
    emit()
    load1 = os.getloadavg()
    emit(f"Load average (1 min) at the start {load0[0]:.2f}, at the end {load1[0]:.2f}.")
    RESULTS.parent.mkdir(parents=True, exist_ok=True)
    RESULTS.write_text("\n".join(out) + "\n")
    print(f"\nwritten to {RESULTS.relative_to(ROOT)}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
