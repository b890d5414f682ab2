"""Adaptive method and column rules of several builds, side by side in one process.

    .venv/bin/python bench/adaptive_speed.py NAME=DIR [NAME=DIR ...] [--quick] [--truth] [--repeats=N]

Each DIR holds a test-only probe module (_quenloc_probe*.so, as scripts/test.sh
builds it into build/probe) of one commit; the first is the reference the
others are compared with.  For example, with the commit to compare against
checked out and built beside this tree:

    git worktree add /tmp/ql-old <commit>
    .venv/bin/cmake -S /tmp/ql-old -B /tmp/ql-old/build -DQUENLOC_PROBE=ON \
        -DPython_EXECUTABLE=$PWD/.venv/bin/python -Dpybind11_DIR=$(.venv/bin/python -m pybind11 --cmakedir)
    .venv/bin/cmake --build /tmp/ql-old/build --target _quenloc_probe
    .venv/bin/python bench/adaptive_speed.py old=/tmp/ql-old/build new=build/probe

All modules are loaded under names of their own, so the same points run through
each in turn, on one thread, interleaved and repeated (the best of the repeats
counts, in CPU time of the calling thread; --quick: the glass and metal
points of the issue only, --repeats: how often).  A full run (not --quick)
also writes its output to bench/results/adaptive_speed.md.  Printed per medium and point:

- time per point of the adaptive method (rtol 1e-10, the defaults of
  six_integrals) and its ratio to the reference;
- kernel evaluations per point (the work budget's count, where the probe has it):
  the same nodes and acceptance decisions give the same count;
- the largest row difference to the reference, relative to the row's largest
  modulus, separately for U, V, V_PM and for W, W_P, W_M (the latter change
  with the kernel's g_p - g_m, see tests/test_bessel_kernel.py);
- with --truth, each build's row error against the high-precision reference
  of bench/refcache.py (rows not in its cache take a few seconds each and are
  not written back).

Then the column method's per-column work (rule, factors and one member sum,
which for one member per column is almost all rule and factors) in ns per node.
"""

import cmath
import glob
import importlib.util
import os
import sys
import time

os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402

K_P = 1.0
RTOL, LAM_MULT, DEPTH, DETOUR = 1e-10, 20.0, 20, 0.5
MEDIA = {
    "glass": 1.5,
    "metal": cmath.sqrt(-10 - 1j),
    "equal k=1": 1.0,
    "high index": 3.5 - 0.01j,
    "nearly equal": 1.0001 - 1e-5j,
}
# (rho, z, zp) in units of 1 / k_p: the points of the issue (glass at rho 1.3,
# metal at rho 10), a spread of rho, and the columns of bench/accuracy_report.py.
POINTS = [
    (1.3, 0.2, -0.1),
    (10.0, 0.2, -0.1),
    (0.5, 0.2, -0.1),
    (2.0, 0.2, -0.1),
    (0.0, 0.3, -0.2),
    (0.05, 0.1, -0.1),
    (40.0, 0.0, 0.0),
    (40.0, 0.5, -0.5),
    (2.0, 27.0, -3.0),
    (2.0, 0.0, -30.0),
]
# --quick: the two points of the issue only.
QUICK_CASES = [("glass", POINTS[0]), ("metal", POINTS[1])]
COLUMN_RHOS = (0.3, 1.3, 4.0, 10.0, 40.0)
COLUMN_P = 3


def load(name, folder):
    paths = glob.glob(os.path.join(folder, "_quenloc_probe*.so"))
    if not paths:
        sys.exit(f"no _quenloc_probe*.so in {folder}")
    # A module name of its own per build: pybind11 keeps one module per name.
    found = importlib.util.spec_from_file_location(f"{name}._quenloc_probe", os.path.abspath(paths[0]))
    mod = importlib.util.module_from_spec(found)
    found.loader.exec_module(mod)
    return mod


def best_time(call, repeats):
    """Best CPU time of the calling thread (with one OpenMP thread the work
    runs on it), so that other processes on a busy machine count less."""
    best = np.inf
    for _ in range(repeats):
        t0 = time.thread_time()
        call()
        best = min(best, time.thread_time() - t0)
    return best


def evaluations(mod, k_m, point, gx, gw):
    try:
        _, _, n = mod.six_point_one(K_P, k_m, *point, RTOL, LAM_MULT, DEPTH, DETOUR, list(gx), list(gw), -1)
    except TypeError:  # a probe from before the work budget
        return None
    return n


def row_diff(got, ref, comps):
    scale = np.max(np.abs(ref), axis=1)
    return float(np.max(np.max(np.abs(got[:, comps] - ref[:, comps]), axis=1) / scale))


def adaptive(mods, cases, gx, gw, repeats, truth=None):
    names = list(mods)
    print(f"adaptive method, rtol {RTOL:g}: ms per point (ratio to {names[0]}), evaluations, "
          f"row difference to {names[0]} in U,V,V_PM / W,W_P,W_M")
    totals = {n: {} for n in names}
    for medium, point in cases:
        k_m = MEDIA[medium]
        rho, z, zp = point

        def call(mod, n):
            return mod.batch(K_P, k_m, np.full(n, rho), np.full(n, z), np.full(n, zp), RTOL, LAM_MULT, DEPTH,
                             DETOUR, gx, gw)

        rows = {name: call(mod, 1) for name, mod in mods.items()}
        # Enough copies of the point for about 50 ms per call.
        n_pts = max(1, int(0.05 / max(best_time(lambda: call(mods[names[0]], 1), 1), 1e-6)))
        best = {name: np.inf for name in names}
        for _ in range(repeats):
            for name, mod in mods.items():
                best[name] = min(best[name], best_time(lambda: call(mod, n_pts), 1) / n_pts)
        evals = {name: evaluations(mod, k_m, point, gx, gw) for name, mod in mods.items()}
        first = rows[names[0]]
        cells = []
        for name in names:
            totals[name][(medium, point)] = best[name]
            cell = f"{name} {best[name] * 1e3:6.3f}"
            if name != names[0]:
                cell += (f" ({best[names[0]] / best[name]:4.2f}x, d {row_diff(rows[name], first, [0, 1, 4]):.0e}"
                         f" / {row_diff(rows[name], first, [2, 3, 5]):.0e})")
            cell += f" n={evals[name]}" if evals[name] is not None else ""
            if truth is not None:
                ref = truth.row(K_P, k_m, rho, z, zp)[None, :]
                cell += f" err {row_diff(rows[name], ref, list(range(6))):.1e}"
            cells.append(cell)
        same = len({evals[n] for n in names if evals[n] is not None}) <= 1
        print(f"  {medium:<12} rho={rho:<5g} z={z:<4g} zp={zp:<5g} " + " | ".join(cells)
              + ("" if same else "  EVALUATIONS DIFFER"))
    for name in names[1:]:
        ratios = [totals[names[0]][k] / totals[name][k] for k in totals[name]]
        print(f"  {name}: speed-up over {names[0]} geometric mean {np.exp(np.mean(np.log(ratios))):.2f}x, "
              f"range {min(ratios):.2f}x .. {max(ratios):.2f}x")


def columns(mods, gx, gw, repeats):
    names = list(mods)
    print(f"\ncolumn method, p = {COLUMN_P}, one member (z = 0.2, zp = -0.1) per column: ns per node "
          f"(ratio to {names[0]})")
    first = mods[names[0]]
    for medium in ("glass", "metal"):
        k_m = MEDIA[medium]
        for rho in COLUMN_RHOS:
            lam, _ = first.column_rule(rho, K_P, k_m, 0.3, LAM_MULT, COLUMN_P, DETOUR, list(gx), list(gw))
            n_col = max(1, int(2e6 / len(lam)))
            rr = np.full(n_col, rho)
            offsets = np.arange(n_col + 1, dtype=np.int64)
            z, zp = np.full(n_col, 0.2), np.full(n_col, -0.1)
            best = {name: np.inf for name in names}
            for _ in range(repeats):
                for name, mod in mods.items():
                    t = best_time(lambda: mod.columns(K_P, k_m, rr, offsets, z, zp, LAM_MULT, COLUMN_P, DETOUR, 1,
                                                      gx, gw), 1)
                    best[name] = min(best[name], t / (n_col * len(lam)))
            cells = [f"{names[0]} {best[names[0]] * 1e9:6.1f}"]
            cells += [f"{n} {best[n] * 1e9:6.1f} ({best[names[0]] / best[n]:4.2f}x)" for n in names[1:]]
            print(f"  {medium:<6} rho={rho:<5g} K={len(lam):<6d} " + " | ".join(cells))


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    quick = "--quick" in sys.argv
    if not args or any("=" not in a for a in args):
        sys.exit(__doc__)
    mods = {}
    for a in args:
        name, folder = a.split("=", 1)
        mods[name] = load(name, folder)
    gx, gw = np.polynomial.legendre.leggauss(8)
    repeats = 3 if quick else 5
    for a in sys.argv[1:]:
        if a.startswith("--repeats="):
            repeats = int(a.split("=", 1)[1])
    t0 = time.time()
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    if not quick:
        from report import tee_to

        tee_to("adaptive_speed", "Adaptive method and column rules of two builds side by side",
               "python bench/adaptive_speed.py " + " ".join(sys.argv[1:]))
        print("```")
    truth = None
    if "--truth" in sys.argv:
        from refcache import Reference

        truth = Reference()
    cases = QUICK_CASES if quick else [(m, p) for m in MEDIA for p in POINTS]
    adaptive(mods, cases, gx, gw, repeats, truth)
    if not quick:
        columns(mods, gx, gw, repeats)
    print(f"\n(one thread; k_p = {K_P}; lam_mult {LAM_MULT:g}, depth {DEPTH}, detour {DETOUR:g}, 8-point Gauss; "
          f"{time.time() - t0:.0f} s)")
    if not quick:
        from report import done

        print("```")
        done()


if __name__ == "__main__":
    main()
