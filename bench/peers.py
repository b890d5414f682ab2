"""quenloc side by side with what a user would pick instead.

For a fixed set of regimes this evaluates the six integrals by

  * quenloc's adaptive method (near_interface_six_batch, 8-point Gauss-Legendre,
    lam_mult 4, depth 20, detour 0.5: its defaults) at rtol 1e-6, 1e-8, 1e-10;
  * quenloc's column method on columns of 100 members: the plain rule
    (near_interface_six_columns, lam_mult 20, detour 0.5) at p = 1 .. 4, and
    to a tolerance (six_columns, its defaults: p chosen per column) at rtol
    1e-6, 1e-8, 1e-10;
  * a SciPy baseline (bench/peer_scipy.py: quad on real and imaginary parts
    along a detour and two steepest-descent Hankel rays; and the same path with
    quad_vec) at rtol 1e-6, 1e-8, 1e-10;
  * empymod's 201-point digital linear filter key_201_2009, standard and
    lagged convolution (bench/peer_filter.py), fed with the same kernel on the
    real axis;

and compares them with high-precision truth (tests/reference.py, mpmath at 34
digits; closed forms for equal media) on a subset of the points.  Writes
bench/results/peers.md and bench/results/peers.png.

Timings are per point and single-threaded unless marked, as the best of a few
repeats, all in this one run; they are only meaningful side by side.

    python bench/peers.py [--quick] [--no-cache] [--out DIR]
"""

import argparse
import ctypes
import ctypes.util
import datetime
import hashlib
import json
import math
import multiprocessing as mpr
import os
import sys
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(ROOT / "tests"))

import peer_filter  # noqa: E402
import peer_scipy  # noqa: E402
from provenance import machine, versions  # noqa: E402
from quenloc import _near_interface as ni  # noqa: E402
from quenloc import _near_interface_accel as accel  # noqa: E402

GX, GW = np.polynomial.legendre.leggauss(8)
PEER_PACKAGES = ("quenloc", "numpy", "scipy", "empymod", "mpmath", "matplotlib", "numba")
K_P = 1.0
# quenloc's defaults: the adaptive method and the column method to a tolerance
# end the real axis at 4 max(k_p, |k_m|); a fixed p keeps the plain rule's 20.
LAM_MULT, DEPTH, DETOUR = 4.0, 20, 0.5
LAM_MULT_FIXED_P = 20.0
RTOLS = (1e-6, 1e-8, 1e-10)
PS = (1, 2, 3, 4)
K_METAL = complex(np.sqrt(-10 - 1j))
K_GLASS = 1.5 + 0j
K_HIGH = 3.5 - 0.01j


def grid(z_lo, z_hi, zp_lo, zp_hi, n=10):
    """n*n members: z from z_lo to z_hi, zp from zp_hi (near 0) down to zp_lo."""
    zz, pp = np.meshgrid(np.linspace(z_lo, z_hi, n), np.linspace(zp_hi, zp_lo, n), indexing="ij")
    return zz.ravel(), pp.ravel()


def on_interface(n=100):
    return np.zeros(n), np.zeros(n)


# Every regime: columns at `rhos`, each with the same 100 members (z, zp);
# `pick` are the members of every column that get high-precision truth.
REGIMES = [
    dict(key="equal", title="equal media, k_m = 1", k_m=1 + 0j, rhos=[0.5, 2.0, 10.0], members=grid(0, 2, -2, 0)),
    dict(key="glass", title="glass, k_m = 1.5", k_m=K_GLASS, rhos=[0.5, 2.0, 10.0], members=grid(0, 1, -1, 0)),
    dict(key="high", title="high index, k_m = 3.5 - 0.01i", k_m=K_HIGH, rhos=[0.5, 2.0, 10.0], members=grid(0, 1, -1, 0)),
    dict(key="metal1", title="metal k_m^2 = -10 - i, rho = 1", k_m=K_METAL, rhos=[1.0], members=grid(0, 0.5, -0.5, 0)),
    dict(key="metal10", title="metal, rho = 10", k_m=K_METAL, rhos=[10.0], members=grid(0, 0.5, -0.5, 0)),
    dict(key="metal40", title="metal, rho = 40", k_m=K_METAL, rhos=[40.0], members=grid(0, 0.5, -0.5, 0)),
    dict(key="iface_glass", title="on the interface z = zp = 0, glass", k_m=K_GLASS, rhos=[0.5, 2.0, 10.0],
         members=on_interface()),
    dict(key="iface_metal", title="on the interface z = zp = 0, metal", k_m=K_METAL, rhos=[1.0, 10.0, 40.0],
         members=on_interface()),
    dict(key="far_up", title="observer far up, z = 5..20, glass", k_m=K_GLASS, rhos=[0.0, 1.0, 10.0],
         members=grid(5, 20, -0.5, 0)),
    dict(key="far_down", title="source deep, zp = -20..-5, glass", k_m=K_GLASS, rhos=[0.0, 1.0, 10.0],
         members=grid(0, 0.5, -20, -5)),
]


def pick_members(reg):
    z, zp = reg["members"]
    if np.all(z == z[0]) and np.all(zp == zp[0]):
        return [0]
    return [0, 37, 99] if len(reg["rhos"]) > 1 else [0, 23, 58, 99]


# ---------------------------------------------------------------------------
# threads, timing, metadata


def _gomp():
    for name in ("libgomp.so.1", ctypes.util.find_library("gomp")):
        if name:
            try:
                lib = ctypes.CDLL(name)
                lib.omp_get_max_threads()
                return lib
            except OSError:
                pass
    return None


GOMP = _gomp()


def set_threads(n):
    if GOMP is not None:
        GOMP.omp_set_num_threads(int(n))


def best_time(fn, min_total=0.3, min_reps=3, max_reps=7):
    """Best wall time of fn() over a few repeats (after one warm-up); returns
    (seconds, last result)."""
    out = fn()
    best, total, reps = math.inf, 0.0, 0
    while reps < min_reps or (total < min_total and reps < max_reps):
        t0 = time.perf_counter()
        out = fn()
        dt = time.perf_counter() - t0
        best, total, reps = min(best, dt), total + dt, reps + 1
        if total > 3.0 and reps >= 1:
            break
    return best, out


# ---------------------------------------------------------------------------
# truth


def _truth_one(args):
    import reference

    k_p, k_re, k_im, rho, z, zp = args
    k_m = complex(k_re, k_im)
    if k_m == k_p:
        vals = reference.equal_media_six(k_p, rho, z, zp)
    else:
        vals = reference.reference_six(k_p, k_m, rho, z, zp)
    return [[v.real, v.imag] for v in vals]


def truth_for(points, use_cache=True, procs=2):
    """points: list of (k_p, k_m, rho, z, zp); returns (n, 6) complex."""
    ref_src = (ROOT / "tests" / "reference.py").read_bytes()
    tag = hashlib.sha256(ref_src).hexdigest()[:16]
    cache_file = Path(os.environ.get("QUENLOC_CACHE_DIR", Path.home() / ".cache" / "quenloc")) / "bench-truth.json"
    cache = {}
    if use_cache and cache_file.exists():
        try:
            cache = json.loads(cache_file.read_text())
        except ValueError:
            cache = {}
    keys = [f"{tag}|{p[0]!r}|{complex(p[1])!r}|{p[2]!r}|{p[3]!r}|{p[4]!r}" for p in points]
    todo = sorted({k: p for k, p in zip(keys, points) if k not in cache}.items())
    if todo:
        args = [(p[0], complex(p[1]).real, complex(p[1]).imag, p[2], p[3], p[4]) for _, p in todo]
        t0 = time.perf_counter()
        equal = [a for a in args if complex(a[1], a[2]) == a[0]]
        hard = [a for a in args if complex(a[1], a[2]) != a[0]]
        print(f"  truth: {len(hard)} points by mpmath quadrature, {len(equal)} by closed forms ...", flush=True)
        with mpr.Pool(procs) as pool:
            res = dict(zip(map(tuple, hard), pool.map(_truth_one, hard, chunksize=1)))
        res.update({tuple(a): _truth_one(a) for a in equal})
        for (k, _), a in zip(todo, args):
            cache[k] = res[tuple(a)]
        print(f"  truth done in {time.perf_counter() - t0:.0f} s", flush=True)
        if use_cache:
            cache_file.parent.mkdir(parents=True, exist_ok=True)
            cache_file.write_text(json.dumps(cache))
    return np.array([[complex(*v) for v in cache[k]] for k in keys])


# ---------------------------------------------------------------------------
# one regime


def row_errors(got, ref):
    scale = np.max(np.abs(ref), axis=1)
    err = np.max(np.abs(got - ref), axis=1) / scale
    return np.where(np.isfinite(err), err, np.inf)


def run_regime(reg, truth, quick):
    k_m = reg["k_m"]
    rhos = np.array(reg["rhos"], float)
    z1, zp1 = reg["members"]
    m = z1.size
    nr = rhos.size
    rho_all = np.repeat(rhos, m)
    z_all, zp_all = np.tile(z1, nr), np.tile(zp1, nr)
    offsets = np.arange(nr + 1, dtype=np.int64) * m
    n = rho_all.size
    tidx = np.array(reg["truth_idx"])
    ref = truth
    res = []

    # the points SciPy (and 'adaptive on the SciPy points') runs on: positions in tidx
    spos = np.array(reg["scipy_pos"])
    sidx = tidx[spos]

    def record(method, setting, vals_truth, t1, t2=None, n_time=n, note="", rows=None):
        err = row_errors(vals_truth, ref if rows is None else ref[rows])
        res.append(dict(method=method, setting=setting, worst=float(np.max(err)), median=float(np.median(err)),
                        n_err=int(err.size), t1=t1, t2=t2, n_time=n_time, note=note))

    # quenloc, adaptive
    for rtol in RTOLS:
        def call(rtol=rtol):
            return accel.near_interface_six_batch(K_P, k_m, rho_all, z_all, zp_all, rtol, LAM_MULT, DEPTH, DETOUR,
                                                  GX, GW)
        set_threads(1)
        t1, vals = best_time(call)
        set_threads(2)
        t2, _ = best_time(call, min_reps=2)
        # the same truth points the SciPy baseline times
        set_threads(1)
        ts, _ = best_time(lambda: accel.near_interface_six_batch(K_P, k_m, rho_all[sidx], z_all[sidx], zp_all[sidx],
                                                                 rtol, LAM_MULT, DEPTH, DETOUR, GX, GW), min_total=0.1)
        record("quenloc adaptive", f"rtol {rtol:.0e}", vals[tidx], t1 / n, t2 / n)
        res[-1]["t_subset"] = ts / len(sidx)

    # quenloc, columns
    for p in PS:
        def call(p=p, nt=1):
            return accel.near_interface_six_columns(K_P, k_m, rhos, offsets, z_all, zp_all, LAM_MULT_FIXED_P, p,
                                                    DETOUR, nt, GX, GW)
        set_threads(2)
        t1, vals = best_time(lambda: call(nt=1))
        t2, _ = best_time(lambda: call(nt=2), min_reps=2)
        record("quenloc columns", f"p = {p}", vals[tidx], t1 / n, t2 / n)

    # quenloc, columns to a tolerance (the default: p chosen per column)
    for rtol in RTOLS:
        def call(rtol=rtol, nt=1):
            return ni._columns(K_P, k_m, rho_all, z_all, zp_all, rtol=rtol, n_threads=nt).values
        set_threads(2)
        t1, vals = best_time(lambda: call(nt=1))
        t2, _ = best_time(lambda: call(nt=2), min_reps=2)
        record("quenloc columns to rtol", f"rtol {rtol:.0e}", vals[tidx], t1 / n, t2 / n)

    # SciPy
    set_threads(1)
    for vector in (False, True):
        name = "SciPy quad_vec" if vector else "SciPy quad"
        for rtol in RTOLS:
            def call(rtol=rtol, vector=vector):
                warn = 0
                out = np.empty((len(sidx), 6), complex)
                for j, i in enumerate(sidx):
                    out[j], _, w = peer_scipy.scipy_six(K_P, k_m, rho_all[i], z_all[i], zp_all[i], rtol, vector)
                    warn += w
                return out, warn
            t1, (vals, warn) = best_time(call, min_total=0.0, min_reps=1 if quick else 2, max_reps=2)
            record(name, f"rtol {rtol:.0e}", vals, t1 / len(sidx), n_time=len(sidx),
                   note=f"{warn} quad warnings" if warn else "", rows=spos)

    # digital linear filter (rho > 0 only)
    pos = rhos > 0
    filt = peer_filter.key201()
    if np.any(pos):
        keep = np.isin(np.arange(n) // m, np.flatnonzero(pos))
        sub = np.array([j for j, i in enumerate(tidx) if keep[i]])
        n_pos = int(np.count_nonzero(pos)) * m
        note = "rho = 0 not possible" if not np.all(pos) else ""
        lag_check = peer_filter.check_lagged(filt, K_P, k_m, rhos[pos], z1, zp1)
        for kind, fn in (("standard", peer_filter.standard), ("lagged convolution", peer_filter.lagged)):
            with np.errstate(all="ignore"):
                t1, vals = best_time(lambda fn=fn: fn(filt, K_P, k_m, rhos[pos], z1, zp1))
            # vals (m, nr_pos, 6) -> point order (column-major over rho, then member)
            flat = vals.transpose(1, 0, 2).reshape(-1, 6)
            full = np.full((n, 6), np.nan, complex)
            full[keep] = flat
            extra = f"same as empymod's own call to {lag_check:.0e}" if kind.startswith("lagged") else ""
            err = row_errors(full[tidx][sub], ref[sub])
            res.append(dict(method="empymod DLF key_201", setting=kind, worst=float(np.max(err)),
                            median=float(np.median(err)), n_err=int(err.size), t1=t1 / n_pos, t2=None,
                            n_time=n_pos, note="; ".join(x for x in (note, extra) if x)))
    return res


# ---------------------------------------------------------------------------
# report


def fmt_t(t):
    if t is None:
        return "-"
    if t >= 1e-3:
        return f"{t * 1e3:.2f} ms"
    return f"{t * 1e6:.1f} µs"


def fmt_e(e):
    return "inf" if not np.isfinite(e) else f"{e:.1e}"


def aims(results):
    lines = []
    lines.append("| regime | adaptive 1e-8: t/pt | SciPy quad 1e-8: t/pt | ratio | cheapest adaptive with worst <= 1e-8 "
                 "vs cheapest SciPy quad with worst <= 1e-8 | columns p=2: t/pt, worst | DLF standard: t/pt, worst "
                 "| DLF lagged: t/pt, worst | DLF time / p=2 time (standard, lagged) | DLF worst / p=2 worst |")
    lines.append("|---|---|---|---|---|---|---|---|---|---|")
    for reg, res in results:
        def get(method, setting):
            for r in res:
                if r["method"] == method and r["setting"] == setting:
                    return r
            return None

        a = get("quenloc adaptive", "rtol 1e-08")
        s = get("SciPy quad", "rtol 1e-08")
        ratio = s["t1"] / a["t_subset"]

        def cheapest(method, key):
            ok = [r for r in res if r["method"] == method and r["worst"] <= 1e-8]
            return min(ok, key=lambda r: r[key]) if ok else None

        ca, cs = cheapest("quenloc adaptive", "t_subset"), cheapest("SciPy quad", "t1")
        if ca and cs:
            eq = f"{cs['t1'] / ca['t_subset']:.0f}x ({ca['setting']} vs {cs['setting']})"
        else:
            eq = "n/a (no setting reaches 1e-8)"
        c2 = get("quenloc columns", "p = 2")
        ds, dl = get("empymod DLF key_201", "standard"), get("empymod DLF key_201", "lagged convolution")
        if ds:
            dt = f"{ds['t1'] / c2['t1']:.2f}, {dl['t1'] / c2['t1']:.2f}"
            de = f"{min(ds['worst'], dl['worst']) / max(c2['worst'], 1e-300):.1e}"
            dcell = (f"{fmt_t(ds['t1'])}, {fmt_e(ds['worst'])}", f"{fmt_t(dl['t1'])}, {fmt_e(dl['worst'])}")
        else:
            dt, de, dcell = "n/a", "n/a", ("n/a", "n/a")
        lines.append(f"| {reg['title']} | {fmt_t(a['t_subset'])} | {fmt_t(s['t1'])} | {ratio:.0f}x | {eq} | "
                     f"{fmt_t(c2['t1'])}, {fmt_e(c2['worst'])} | {dcell[0]} | {dcell[1]} | {dt} | {de} |")
    return lines


def write_md(path, results, meta, elapsed):
    L = []
    L.append("# quenloc against its peers")
    L.append("")
    L.append(f"- date: {meta['date']}")
    L.append(f"- machine: {meta['machine']}; load average at start {meta['load0']}, at end {meta['load1']}")
    L.append("- versions: " + ", ".join(f"{k} {v}" for k, v in meta["versions"].items()))
    L.append(f"- command: `bash scripts/bench-peers.sh{(' ' + meta['args']) if meta['args'] else ''}` "
             f"(full run {elapsed:.0f} s)")
    L.append("")
    L.append("k_p = 1 throughout. Row error = max over the six components of |got - truth| / max |truth| of the row; "
             "worst and median over the truth points of the regime (closed forms at every point for equal media, "
             "mpmath at 34 digits (tests/reference.py) on 3 members per column, 4 for one-column regimes, 1 when all "
             "members coincide). Time per point: best of repeats, one thread unless the column says two; quenloc and "
             "the filter are timed on every point of the regime (columns of 100 members), SciPy and 'adaptive on "
             "the SciPy points' on the mpmath subset only (for equal media the same 3 members per column). Times are only "
             "comparable within this one run; the 2-thread column is only meaningful on an otherwise idle machine "
             "(compare the load averages).")
    L.append("")
    L.append("Settings: adaptive = near_interface_six_batch(8-point Gauss-Legendre, lam_mult 4, depth 20, detour "
             "0.5), quenloc's defaults; columns = near_interface_six_columns(lam_mult 20, detour 0.5, p), the plain "
             "rule at a fixed p; columns to rtol = six_columns(rtol), the default: p chosen per column (lam_mult 4, "
             "detour 2); SciPy quad = quad (QAGS on "
             "the detour 0 -> i h -> A + i h, QAGI on two steepest-descent Hankel rays from A + i h at angles "
             "+-atan2(rho, z - zp); rho = 0: the horizontal line to infinity), A = 1.5 max(k_p, Re k_m, Re pole), "
             "h = min(0.5, 1/rho), real and imaginary part of each component separately, epsrel = rtol, epsabs = "
             "1e-2 rtol S (S from a 16-point sketch of the detour), limit 200, kernel values memoised between the "
             "12 calls of a leg; SciPy quad_vec = the same path, one quad_vec call per leg (norm max); DLF = "
             "empymod key_201_2009 with the kernel on the real axis, standard (201 abscissae per rho) and lagged "
             "convolution (one lam grid for all rho of the regime, spline in log rho).")
    L.append("")
    L.append("## Aims")
    L.append("")
    L.extend(aims(results))
    L.append("")
    for reg, res in results:
        L.append(f"## {reg['title']}")
        L.append("")
        z, zp = reg["members"]
        L.append(f"k_m = {complex(reg['k_m']):.6g}; rho = {', '.join(f'{r:g}' for r in reg['rhos'])}; 100 members "
                 f"per column, z in [{z.min():g}, {z.max():g}], zp in [{zp.min():g}, {zp.max():g}].")
        L.append("")
        L.append("| method | setting | worst row error | median row error | truth points | t/pt, 1 thread "
                 "| t/pt, 2 threads | adaptive on the SciPy points | timed points | note |")
        L.append("|---|---|---|---|---|---|---|---|---|---|")
        for r in res:
            L.append(f"| {r['method']} | {r['setting']} | {fmt_e(r['worst'])} | {fmt_e(r['median'])} | {r['n_err']} | "
                     f"{fmt_t(r['t1'])} | {fmt_t(r['t2'])} | {fmt_t(r.get('t_subset'))} | {r['n_time']} | "
                     f"{r['note']} |")
        L.append("")
    path.write_text("\n".join(L) + "\n")


STYLE = {
    "quenloc adaptive": dict(marker="o", color="C0", ls="-"),
    "quenloc columns": dict(marker="s", color="C1", ls="-"),
    "quenloc columns to rtol": dict(marker="D", color="C5", ls="-"),
    "SciPy quad": dict(marker="^", color="C2", ls="--"),
    "SciPy quad_vec": dict(marker="v", color="C4", ls="--"),
    "empymod DLF key_201": dict(marker="X", color="C3", ls=":"),
}


def plot(path, results):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    nreg = len(results)
    ncol = 4
    nrow = math.ceil(nreg / ncol)
    fig, axes = plt.subplots(nrow, ncol, figsize=(4.2 * ncol, 3.4 * nrow), squeeze=False)
    floor = 1e-17
    for ax, (reg, res) in zip(axes.flat, results):
        for method, st in STYLE.items():
            rows = [r for r in res if r["method"] == method]
            if not rows:
                continue
            x = [r["t1"] for r in rows]
            y = [max(r["worst"], floor) if np.isfinite(r["worst"]) else 10.0 for r in rows]
            ax.plot(x, y, label=method, markersize=6, lw=1, **st)
            for r, xi, yi in zip(rows, x, y):
                lab = r["setting"].replace("rtol ", "").replace("p = ", "p").replace("lagged convolution", "lag") \
                    .replace("standard", "std")
                ax.annotate(lab, (xi, yi), fontsize=6, xytext=(3, 2), textcoords="offset points")
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_ylim(floor / 3, 30)
        ax.axhline(1e-8, color="0.7", lw=0.6)
        ax.set_title(reg["title"], fontsize=9)
        ax.grid(True, which="major", lw=0.3)
        ax.tick_params(labelsize=7)
    for ax in axes.flat[nreg:]:
        ax.axis("off")
    for ax in axes[:, 0]:
        ax.set_ylabel("worst row error", fontsize=8)
    for ax in axes[-1, :]:
        ax.set_xlabel("time per point, 1 thread [s]", fontsize=8)
    handles, labels = axes.flat[0].get_legend_handles_labels()
    fig.legend(handles, labels, loc="lower right", fontsize=9, frameon=False)
    fig.suptitle("Six interface integrals: worst row error against time per point (k_p = 1)", fontsize=11)
    fig.tight_layout(rect=(0, 0, 1, 0.97))
    fig.savefig(path, dpi=110)
    plt.close(fig)


# ---------------------------------------------------------------------------


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="fewer regimes and repeats (a smoke run)")
    ap.add_argument("--no-cache", action="store_true", help="recompute the high-precision truth")
    ap.add_argument("--out", default=str(HERE / "results"), help="output folder (default bench/results)")
    ap.add_argument("--only", default="", help="comma-separated regime keys")
    args = ap.parse_args(argv)
    t_start = time.perf_counter()
    meta = dict(date=datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"), machine=machine(),
                versions=versions(PEER_PACKAGES), load0="%.2f %.2f %.2f" % os.getloadavg(),
                args=" ".join(argv if argv is not None else sys.argv[1:]))
    regimes = REGIMES
    if args.only:
        keys = set(args.only.split(","))
        regimes = [r for r in REGIMES if r["key"] in keys]
    elif args.quick:
        regimes = [r for r in REGIMES if r["key"] in ("glass", "metal10", "iface_metal")]

    # truth points
    points, spans = [], []
    for reg in regimes:
        z1, zp1 = reg["members"]
        m = z1.size
        if reg["k_m"] == K_P:
            idx = list(range(len(reg["rhos"]) * m))
        else:
            idx = [c * m + j for c in range(len(reg["rhos"])) for j in pick_members(reg)]
        reg["truth_idx"] = idx
        picked = {c * m + j for c in range(len(reg["rhos"])) for j in pick_members(reg)}
        reg["scipy_pos"] = [q for q, i in enumerate(idx) if i in picked]
        lo = len(points)
        for i in idx:
            points.append((K_P, complex(reg["k_m"]), float(reg["rhos"][i // m]), float(z1[i % m]), float(zp1[i % m])))
        spans.append((lo, len(points)))
    print(f"peers: {len(regimes)} regimes, {len(points)} truth points", flush=True)
    truth = truth_for(points, use_cache=not args.no_cache)

    results = []
    for reg, (lo, hi) in zip(regimes, spans):
        t0 = time.perf_counter()
        res = run_regime(reg, truth[lo:hi], args.quick)
        results.append((reg, res))
        print(f"  {reg['title']}: {time.perf_counter() - t0:.0f} s", flush=True)
        for r in res:
            print(f"    {r['method']:22s} {r['setting']:20s} worst {fmt_e(r['worst']):>8s}  median "
                  f"{fmt_e(r['median']):>8s}  {fmt_t(r['t1']):>10s}/pt", flush=True)
    set_threads(os.cpu_count() or 1)

    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    meta["load1"] = "%.2f %.2f %.2f" % os.getloadavg()
    elapsed = time.perf_counter() - t_start
    write_md(out / "peers.md", results, meta, elapsed)
    plot(out / "peers.png", results)
    print(f"wrote {out / 'peers.md'} and {out / 'peers.png'} ({elapsed:.0f} s)")


if __name__ == "__main__":
    main()
