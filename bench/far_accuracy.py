"""How accurate the far zone is, against independent truth far out.

Truth: tests/far_reference.py (mpmath, 34 digits, hairpins along the branch
cuts and the analytic residue of the surface pole, no code shared with the
package or its far-zone path) for the six integrals and the ten integrals of
the fields at k_p rho = 1e3 .. 1e7 and at the farthest distance accepted,
max(k_p, |k_m|) rho = 1e8, on the interface and above and below it
(z in {0, 0.5}, zp in {0, -0.3}), for the media of the accuracy report and the
far-out benchmarks; the closed forms for equal media.  The rows are cached in
bench/results/far_reference_rows.json (the tests read them too; building it
from nothing takes about 15 minutes); delete an entry, or the file, to
recompute.

The reference itself is checked here against the near-path mpmath reference
of tests/reference.py at k_p rho = 60 and 300 (where that one is still cheap):
those rows are cached too, and the far zone is measured against them as well,
since the far zone starts at min(k_p, |k_m|) rho = 50.

For each medium and distance it prints the worst row error (max component
|diff| over the row's largest reference modulus) of quenloc.six_integrals and
of the fields' integrals, by the adaptive method (batch) and the column
method (columns), native backend, at rtol 1e-10 and 1e-12.  Output also goes
to bench/results/far_accuracy.md.

    .venv/bin/python bench/far_accuracy.py
"""

import json
import math
import sys
import time

import media
import numpy as np
from provenance import ROOT
from report import done, tee_to

sys.path.insert(0, str(ROOT / "tests"))
import far_reference  # noqa: E402
import reference  # noqa: E402
from mpmath import mp  # noqa: E402

import quenloc  # noqa: E402
from quenloc import _api  # noqa: E402
from quenloc import _near_interface_ext as ext  # noqa: E402
from quenloc._far_zone import k_rho_far_max  # noqa: E402
from quenloc._np_contour import gauss_legendre  # noqa: E402
from quenloc._settings import P_SEARCH_MAX, first_resolution  # noqa: E402

CACHE = ROOT / "bench" / "results" / "far_reference_rows.json"
K_P = 1.0
MEDIA = {**media.REPORT, **media.FAR_OUT}
K_RHO = (1e3, 1e4, 1e5, 1e6, 1e7)
K_RHO_EQUAL = K_RHO + (1e8,)  # closed forms
K_RHO_MAX = 1e8  # max(k_p, |k_m|) rho: the farthest distance accepted
K_RHO_NEAR = (60.0, 300.0)  # where the near-path reference checks the far one
HEIGHTS = ((0.0, 0.0), (0.0, -0.3), (0.5, 0.0), (0.5, -0.3))
# the near-path reference takes up to 90 s a row at k rho = 300: two heights there
HEIGHTS_NEAR = {60.0: HEIGHTS, 300.0: ((0.0, 0.0), (0.5, -0.3))}
RTOLS = (1e-10, 1e-11, 1e-12)
FAMILIES = {"six": 6, "fields": 10}
METHODS = ("batch", "columns")


def key(family, truth, k_m, rho, z, zp):
    k_m = complex(k_m)
    return f"{family}/{truth}/" + ",".join(float(v).hex() for v in (K_P, k_m.real, k_m.imag, rho, z, zp))


def pack(vals):
    return [[complex(v).real, complex(v).imag] for v in vals]


def unpack(rows):
    return np.array([complex(a, b) for a, b in rows])


class Cache:
    """{"rows": {key: {"medium", "family", "truth", "k_p", "k_m", "rho", "z", "zp", "values"}}}"""

    def __init__(self, path=CACHE):
        self.path = path
        self.data = json.loads(path.read_text()) if path.exists() else {"rows": {}}
        self.new = 0

    def get(self, name, family, truth, k_m, rho, z, zp, compute):
        k = key(family, truth, k_m, rho, z, zp)
        if k not in self.data["rows"]:
            t0 = time.perf_counter()
            vals = compute()
            self.data["rows"][k] = {
                "medium": name, "family": family, "truth": truth, "k_p": K_P,
                "k_m": [complex(k_m).real, complex(k_m).imag], "rho": rho, "z": z, "zp": zp,
                "values": pack(vals), "seconds": round(time.perf_counter() - t0, 2),
            }
            self.new += 1
            if self.new % 8 == 0:
                self.save()
        return unpack(self.data["rows"][k]["values"])

    def save(self):
        if self.new:
            tmp = self.path.with_suffix(".tmp")
            tmp.write_text(json.dumps(self.data, indent=1, sort_keys=True))
            tmp.replace(self.path)


def distances(k_m):
    """(label, rho, truth from the near reference) of the rows of a medium."""
    if complex(k_m) == K_P:
        return [(f"{x:g}", x / K_P, False) for x in K_RHO_EQUAL]
    k_max = max(K_P, abs(complex(k_m)))
    out = [(f"{x:g}", x / K_P, True) for x in K_RHO_NEAR] + [(f"{x:g}", x / K_P, False) for x in K_RHO]
    if k_max > K_P:
        out.append((f"{K_RHO_MAX / k_max / K_P:.3g} (k_max rho = 1e8)", K_RHO_MAX / k_max, False))
    else:
        out.append(("1e+08", K_RHO_MAX / K_P, False))
    return out


def truth_row(cache, name, family, k_m, rho, z, zp):
    if complex(k_m) == K_P:
        closed = reference.equal_media_six if family == "six" else far_reference.equal_media_fields
        return np.array(closed(K_P, rho, z, zp))
    return cache.get(name, family, "far", k_m, rho, z, zp,
                     lambda: far_reference.far_integrals(K_P, complex(k_m), rho, z, zp, family))


def _near_and_agreement(k_m, rho, z, zp):
    """The near-path reference, and how far the far one lies from it, both at
    the working precision."""
    with mp.workdps(far_reference.DPS):
        near = reference._six(K_P, complex(k_m), rho, z, zp)
        far = far_reference.parts(K_P, complex(k_m), rho, z, zp, "six")
        far = [sum((p[c] for p in far.values()), mp.mpc(0)) for c in range(6)]
        agree = max(abs(a - b) for a, b in zip(far, near)) / max(abs(b) for b in near)
    return [complex(v) for v in near], float(agree)


def near_row(cache, name, k_m, rho, z, zp):
    """The near-path reference of the six at a moderate distance (cached with
    the far reference's agreement with it)."""
    got = {}

    def compute():
        vals, got["agree"] = _near_and_agreement(k_m, rho, z, zp)
        return vals

    row = cache.get(name, "six", "near", k_m, rho, z, zp, compute)
    entry = cache.data["rows"][key("six", "near", k_m, rho, z, zp)]
    if "agree" in got:
        entry["far_agreement"] = got["agree"]
    return row, entry["far_agreement"]


# The fields' reference against the plane-wave reference of G and curl G
# (tests/field_reference.py): (eps_lower, r, r_source), k0 = 1, eps_upper = 1.
PLANE_WAVE_POINTS = {
    "glass": (2.25, (36.0, 48.0, 0.5), (0.0, 0.0, -0.3)),
    "high index 6": (36 - 1.2j, (60.0, 0.0, 0.2), (0.0, 0.0, -0.1)),
    "metal": (-10 - 1j, (36.0, 48.0, 0.0), (0.0, 0.0, 0.0)),
    "low-loss metal": (-20 - 0.1j, (60.0, 80.0, 0.0), (0.0, 0.0, -0.1)),
    "nearly equal": ((1.0001 - 1e-5j) ** 2, (0.0, 60.0, 0.5), (0.0, 0.0, -0.3)),
}


def plane_wave_check(cache, name):
    """Largest entry error of G and of curl G assembled from the far reference's
    ten integrals, over the largest entry of the plane-wave reference's."""
    import cmath

    import field_reference

    from quenloc import _fields

    eps, r, rs = PLANE_WAVE_POINTS[name]
    k = "plane-wave/" + ",".join(float(v).hex() for v in (complex(eps).real, complex(eps).imag, *r, *rs))
    if k not in cache.data["rows"]:
        t0 = time.perf_counter()
        x, y = r[0] - rs[0], r[1] - rs[1]
        rho = math.hypot(x, y)
        F = np.array(far_reference.far_fields(K_P, cmath.sqrt(eps), rho, r[2], rs[2]))
        G = np.array(field_reference.as_complex(field_reference.green_transmitted(1.0, 1.0, eps, r, rs)))
        C = np.array(field_reference.as_complex(field_reference.curl_green_transmitted(1.0, 1.0, eps, r, rs)))
        g, c = _fields.assemble_green(F, x, y, rho), _fields.assemble_curl_green(F, x, y, rho, 1.0)
        cache.data["rows"][k] = {
            "medium": name, "family": "fields", "truth": "plane-wave", "eps_lower": [complex(eps).real, complex(eps).imag],
            "r": list(r), "r_source": list(rs), "G_error": float(np.abs(g - G).max() / np.abs(G).max()),
            "curl_G_error": float(np.abs(c - C).max() / np.abs(C).max()), "seconds": round(time.perf_counter() - t0, 2),
        }
        cache.new += 1
    row = cache.data["rows"][k]
    return row["G_error"], row["curl_G_error"]


def beyond(k_m, rho, rtol):
    """Beyond the far zone's accepted range at rtol (the public functions refuse it)."""
    return max(K_P, abs(k_m)) * float(np.max(rho)) > k_rho_far_max(rtol) * (1 + 1e-12)


def computed(family, method, k_m, rho, z, zp, rtol):
    args = (K_P, complex(k_m), np.asarray(rho, float), np.asarray(z, float), np.asarray(zp, float))
    if not beyond(k_m, rho, rtol):
        if family == "six":
            return quenloc.six_integrals(*args, method=method, rtol=rtol, backend="native")
        return _api.compute("fields", *args, method=method, rtol=rtol, backend="native")
    # beyond the accepted range: the native far-zone functions themselves, to show why
    gx, gw = gauss_legendre(8)
    count = () if family == "six" else (10,)
    if method == "batch":
        fn = ext.six_far_batch if family == "six" else ext.field_far_batch
        return fn(*args, rtol, 4.0, 40, 0.5, gx, gw, *count)
    fn = ext.six_far_columns_rtol if family == "six" else ext.field_far_columns_rtol
    rho_c = np.array([float(np.max(rho))])
    n = args[3].size
    return fn(K_P, complex(k_m), rho_c, np.array([0, n], dtype=np.int64), args[3], args[4], 4.0, 2.0, 1, gx, gw,
              rtol, first_resolution(rtol), P_SEARCH_MAX, False, float(2**25), *count)[0]


def row_errors(got, ref):
    return np.max(np.abs(got - ref), axis=-1) / np.max(np.abs(ref), axis=-1)


def worst(family, k_m, rho, heights, truth, rtol):
    """Worst row error over the heights, per method (inf where the call fails)."""
    z = np.array([h[0] for h in heights])
    zp = np.array([h[1] for h in heights])
    out = {}
    for method in METHODS:
        try:
            got = computed(family, method, k_m, np.full(z.size, rho), z, zp, rtol)
        except (RuntimeError, ValueError) as exc:
            # the message up to the point it names
            FAILURES.setdefault(f"{family}, {method}", set()).add(f"{type(exc).__name__}: {str(exc).split(' at ')[0]}")
            out[method] = math.inf
            continue
        out[method] = float(row_errors(got, truth).max())
    return out


FAILURES = {}  # (family, method) -> the errors raised


def cell(err, refused=False):
    return "fails" if err == math.inf else f"{err:.0e}" + (" †" if refused else "")


def main():
    tee_to("far_accuracy", "Accuracy far out, against independent truth", "python bench/far_accuracy.py")
    cache = Cache()

    print("## The reference, checked\n")
    print("tests/far_reference.py (hairpins and residue) against tests/reference.py (near path), six integrals,")
    print("k_p = 1, both at 34 digits: largest row difference over the heights (four at k rho = 60, two at 300)\n")
    print("| medium | k rho = 60 | k rho = 300 |")
    print("| --- | --- | --- |")
    for name, k_m in MEDIA.items():
        if complex(k_m) == K_P:
            continue
        cells = []
        for krho in K_RHO_NEAR:
            diffs = []
            for z, zp in HEIGHTS_NEAR[krho]:
                diffs.append(near_row(cache, name, k_m, krho / K_P, z, zp)[1])
            cache.save()
            cells.append(f"{max(diffs):.1e}")
        print(f"| {name} | " + " | ".join(cells) + " |")
    print("\nEqual media: against the closed forms (six and fields), k rho 1e3 .. 1e8:", end=" ")
    eq = 0.0
    for krho in K_RHO_EQUAL:
        for z, zp in HEIGHTS:
            for fam, closed in (("six", reference.equal_media_six), ("fields", far_reference.equal_media_fields)):
                got = np.array(far_reference.far_integrals(K_P, K_P, krho / K_P, z, zp, fam))
                eq = max(eq, row_errors(got, np.array(closed(K_P, krho / K_P, z, zp))))
    print(f"largest row difference {eq:.1e}\n")
    print("The ten integrals of the fields against tests/field_reference.py (plane waves, Fresnel coefficients):")
    print("G and curl G assembled from them in double precision, k0 = 1, eps_upper = 1, k_p rho = 60 .. 100,")
    print("largest entry error over the largest entry:\n")
    print("| medium | r | r_source | G | curl G |")
    print("| --- | --- | --- | --- | --- |")
    for name in PLANE_WAVE_POINTS:
        e_g, e_c = plane_wave_check(cache, name)
        cache.save()
        _, r, rs = PLANE_WAVE_POINTS[name]
        print(f"| {name} | {r} | {rs} | {e_g:.1e} | {e_c:.1e} |")
    print()

    print("## The far zone against it\n")
    print("Worst row error over z in {0, 0.5}, zp in {0, -0.3} (k_p = 1), native backend, out to the farthest")
    print("accepted distance max(k_p, |k_m|) rho = 1e8; each cell")
    print("`rtol 1e-10 / 1e-11 / 1e-12`. At k rho = 60 and 300 the truth is the near-path reference (six only).")
    print("† beyond the far zone's range at that rtol (quenloc._far_zone.K_RHO_FAR_RANGES: the public functions")
    print("refuse it), measured on the native far-zone functions themselves.\n")
    print("| medium | k_p rho | six, batch | six, columns | fields, batch | fields, columns |")
    print("| --- | --- | --- | --- | --- | --- |")
    misses = {rtol: [] for rtol in RTOLS}
    rows_of = {}
    for name, k_m in MEDIA.items():
        for label, rho, near in distances(k_m):
            cells = []
            heights = HEIGHTS_NEAR[rho] if near else HEIGHTS
            for family in FAMILIES:
                if near and family == "fields":
                    cells += ["", ""]
                    continue
                rows = [near_row(cache, name, k_m, rho, z, zp)[0] if near else
                        truth_row(cache, name, family, k_m, rho, z, zp) for z, zp in heights]
                cache.save()
                errs = {rtol: worst(family, k_m, rho, heights, np.array(rows), rtol) for rtol in RTOLS}
                for method in METHODS:
                    cells.append(" / ".join(cell(errs[rtol][method], beyond(k_m, rho, rtol)) for rtol in RTOLS))
                    kind = f"{family}, {method}"
                    rows_of[kind] = rows_of.get(kind, 0) + 1
                    for rtol in RTOLS:
                        if not errs[rtol][method] <= rtol and not beyond(k_m, rho, rtol):
                            misses[rtol].append((kind, f"{name} at {label} ({cell(errs[rtol][method])})"))
            print(f"| {name} | {label} | " + " | ".join(cells) + " |", flush=True)
    print()
    for rtol in RTOLS:
        if not misses[rtol]:
            print(f"- rtol {rtol:g}: met on every row inside the accepted range.")
            continue
        print(f"- rtol {rtol:g} missed by:")
        by_kind = {}
        for kind, where in misses[rtol]:
            by_kind.setdefault(kind, []).append(where)
        for kind, where in by_kind.items():
            print(f"  - {kind}: " + ("every row" if len(where) == rows_of[kind] else "; ".join(where)))
    print()
    for kind, messages in FAILURES.items():
        print(f"- \"fails\" in {kind}: " + "; ".join(sorted(messages)))
    cache.save()
    done()


if __name__ == "__main__":
    main()
