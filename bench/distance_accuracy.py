"""How far out the rows meet rtol: row errors of both methods against independent truth, over k rho.

Far from the source the rows are sums of many oscillations of J0 along the
real stretch of the path (about lam_mult k rho / pi of them), and near the
branch points the head arch comes down to detour / rho: rounding then sets a
floor under the row errors that grows with k rho (k = max(k_p, |k_m|)),
whatever rtol asks.  For every medium of the accuracy report (and a low-loss
metal), on the interface and above a shallow source, this prints the worst
row error of the adaptive method and of the column method at k rho from 1e3
to 3e4 and rtol 1e-10, 1e-8 and 1e-6, and marks the largest k rho that
quenloc.six_integrals accepts at each rtol (quenloc._settings
.k_rho_max).  Truth: the closed forms for equal media, the mpmath reference
of tests/reference.py otherwise, at 24 digits (bench/refcache.py caches it).  Output also
goes to bench/results/distance_accuracy.md.

    .venv/bin/python bench/distance_accuracy.py
"""

import media
import numpy as np
from refcache import Reference, row_errors
from report import done, tee_to

import reference  # noqa: E402  (tests/, put on the path by refcache)

from quenloc import _near_interface as ni
from quenloc import _settings as settings
from quenloc._kernels import SIX

K_P = 1.0
MEDIA = media.FAR_OUT
# (z, zp) in units of 1/k of a column's first member, whose row is compared;
# the column's 8 members reach 1/k above it
HEIGHTS = {"interface": (0.0, 0.0), "above source": (0.3, -0.1)}
K_RHO = (1e3, 3e3, 5e3, 1e4, 3e4)
# a reference row at k rho = 3e4 takes minutes: there only the media whose rows came out worst nearer in
FARTHEST = ("equal", "glass", "metal", "high index 6")
RTOLS = (1e-10, 1e-8, 1e-6)


def main():
    # 24 digits resolve row errors far below those measured here (1e-14 and up)
    # at a fraction of the time of the reference's 34 at these distances.
    reference.DPS = 24
    tee_to("distance_accuracy", "How far out the rows meet rtol", "python bench/distance_accuracy.py")
    ref = Reference()
    print("```")
    print("row error of the adaptive method / the column method per medium and height, at rtol 1e-10, 1e-8, 1e-6;")
    print("k = max(k_p, |k_m|); the column holds 8 members from z to z + 1/k and its first member is compared")
    worst = {}
    for name, k_m in MEDIA.items():
        kk = max(K_P, abs(k_m))
        for kind, (z, zp) in HEIGHTS.items():
            line = []
            for krho in K_RHO:
                if krho == K_RHO[-1] and name not in FARTHEST:
                    continue
                rho = krho / kk
                truth = ref.rows_for(K_P, k_m, [rho], [z / kk], [zp / kk])
                ref.save()
                cells = []
                for rtol in RTOLS:
                    if krho > 3 * settings.k_rho_max(rtol) and krho > 3e3:
                        cells.append("    -    ")
                        continue
                    # the methods as six_integrals runs them by default, past the accepted range too
                    b = ni._point_checked(SIX, K_P, k_m, [rho], [z / kk], [zp / kk], rtol=rtol,
                                          lam_mult=settings.LAM_MULT_DEFAULT, depth=None,
                                          detour=settings.DETOUR_DEFAULT, n_gauss=8, error=False, use="native")
                    members = np.linspace(z, z + 1.0, 8) / kk
                    c = ni._columns_checked(SIX, K_P, k_m, np.full(8, rho), members, np.full(8, zp / kk), rtol=rtol,
                                            p=None, lam_mult=settings.LAM_MULT_DEFAULT,
                                            detour=settings.DETOUR_COLUMNS, n_threads=0, n_gauss=8, error=False,
                                            use="native").values
                    e_b = row_errors(b, truth).max()
                    e_c = row_errors(c[:1], truth).max()
                    key = (krho, rtol)
                    worst[key] = max(worst.get(key, 0.0), e_b, e_c)
                    cells.append(f"{e_b:.0e}/{e_c:.0e}")
                line.append(f"{krho:.0e}: " + " ".join(cells))
            print(f"{name:<15} {kind:<12} " + " | ".join(line), flush=True)
    print()
    print("worst row error over the media and heights; '*' marks the k rho accepted at that rtol")
    print(f"{'k rho':>8} " + " ".join(f"{'rtol ' + format(r, '.0e'):>12}" for r in RTOLS))
    for krho in K_RHO:
        cells = []
        for rtol in RTOLS:
            w = worst.get((krho, rtol))
            mark = "*" if krho <= settings.k_rho_max(rtol) else " "
            cells.append(f"{'-' if w is None else format(w, '.1e')}{mark:>1}".rjust(12))
        print(f"{krho:>8.0e} " + " ".join(cells))
    print("```")
    done()


if __name__ == "__main__":
    main()
