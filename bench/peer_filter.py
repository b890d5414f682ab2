"""Digital-linear-filter Hankel transform (empymod's published filters) fed
with quenloc's kernel on the real lam axis.

    I_c(rho) = int_0^inf K_c(lam) J0(lam rho) dlam  ~  (1/rho) sum_i K_c(b_i / rho) j0_i

with the 201-point filter key_201_2009 (base b_i, weights j0_i).  Two ways, as
empymod offers them:

  * standard: every rho gets its own 201 abscissae b_i / rho; the transform is
    empymod.transform.dlf itself (pts_per_dec = 0), all members and
    components in one call;
  * lagged convolution (pts_per_dec = -1): one log-spaced lam grid (spacing of
    the filter) serves every rho between the smallest and the largest of a
    regime; the filter slides along it and a cubic spline in log(rho) brings
    the result to the wanted rho.  empymod.transform.dlf does this for one
    signal at a time; `lagged` below runs the same steps on all members and
    components at once (same windows, same weights, same not-a-knot cubic
    spline), and `check_lagged` compares it with empymod's own call.

rho = 0 is outside the method (the abscissae b_i / rho do not exist).
"""

import numpy as np
from empymod import filters, transform
from scipy.interpolate import make_interp_spline

from kernel_np import kernel_np


def key201():
    return filters.key_201_2009()


def standard(filt, k_p, k_m, rhos, z, zp):
    """rhos (nr,), z and zp (M,): returns (M, nr, 6) complex."""
    rhos = np.asarray(rhos, float)
    lambd, _ = transform.get_dlf_points(filt, rhos, 0)  # (nr, nb)
    kern = kernel_np(lambd[None, :, :], k_p, k_m, z[:, None, None], zp[:, None, None])  # (6, M, nr, nb)
    six, m, nr, nb = kern.shape
    out = transform.dlf((kern.reshape(six * m, nr, nb), None, None), lambd, rhos, filt, 0)
    return out.reshape(six, m, nr).transpose(1, 2, 0)


def lagged_grid(filt, rhos):
    lambd, int_pts = transform.get_dlf_points(filt, np.asarray(rhos, float), -1)
    return lambd[0], int_pts


def lagged(filt, k_p, k_m, rhos, z, zp):
    """rhos (nr,), z and zp (M,): returns (M, nr, 6) complex."""
    rhos = np.asarray(rhos, float)
    lam, int_pts = lagged_grid(filt, rhos)
    nb = filt.base.size
    kern = kernel_np(lam[None, :], k_p, k_m, z[:, None], zp[:, None])  # (6, M, nout)
    six, m, nout = kern.shape
    windows = np.lib.stride_tricks.sliding_window_view(kern, nb, axis=-1)[:, :, : int_pts.size, :]
    conv = windows @ filt.j0  # (6, M, n_int)
    x = np.log(int_pts[::-1])
    y = conv[:, :, ::-1]
    re = make_interp_spline(x, y.real, k=3, axis=-1)(np.log(rhos))
    im = make_interp_spline(x, y.imag, k=3, axis=-1)(np.log(rhos))
    return ((re + 1j * im) / rhos).transpose(1, 2, 0)


def check_lagged(filt, k_p, k_m, rhos, z, zp):
    """Largest relative difference between `lagged` and empymod's own
    lagged-convolution call, over the six components of the first member."""
    rhos = np.asarray(rhos, float)
    lam, int_pts = lagged_grid(filt, rhos)
    mine = lagged(filt, k_p, k_m, rhos, z[:1], zp[:1])[0]  # (nr, 6)
    kern = kernel_np(lam[None, :], k_p, k_m, z[0], zp[0])  # (6, 1, nout)
    worst = 0.0
    for c in range(6):
        theirs = transform.dlf(
            (kern[c], None, None), lam[None, :], rhos, filt, -1, ang_fact=np.ones(rhos.size), int_pts=int_pts
        )
        theirs = np.asarray(theirs).reshape(-1)
        scale = max(np.max(np.abs(theirs)), 1e-300)
        worst = max(worst, float(np.max(np.abs(theirs - mine[:, c])) / scale))
    return worst
