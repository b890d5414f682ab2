"""The adaptive method's evaluator of many points at once in NumPy: the sizes
of the head and the real stretch, the head's marks, and the head, middle
and tail of every point (the twin of six_point_one in
_spectral_kernel_inline.hpp).
"""

from __future__ import annotations

import numpy as np

from ._kernels import Kernels, surface_pole_beyond
from ._np_base import FAR_PAIR_KILL, PI, RAY_DIR, RAY_DIR_DN, RAY_H1, RAY_H2, RAY_ONE, SQRT2, cmax, cmin, cplx
from ._np_bessel import axis_ray_factors, bessel_factors, hankel_factors
from ._np_contour import Work, adaptive_many, arch_height, head_edges, ray_walk


def far_pair_sizes(k_p: float, k_m: complex, s: float, lam_mult: float, marks: tuple = ()) -> tuple[float, float]:
    """End of the head and start of the tail for a vertical separation s;
    `marks`, poles beyond the media's wavenumbers (Kernels.marks)."""
    pole = cmax(surface_pole_beyond(k_p, k_m), max(marks, default=0.0))
    kk = cmax(cmax(k_p, abs(k_m)), pole)
    a_head = 1.1 * kk
    lam_top = lam_mult * kk
    if s > 0.0:
        lam_kill = FAR_PAIR_KILL / s
        if lam_top > lam_kill:
            # never before 2.2 k_p nor 1.1 |Re k_m|: below Re k_m a deep source's
            # factor exp(g_m zp) barely decays, and the lower ray must not
            # cross the cut falling from k_m (nor pass a surface pole)
            a_head = cmax(cmin(a_head, lam_kill), cmax(cmax(2.2 * k_p, 1.1 * abs(k_m.real)), 1.1 * pole))
            lam_top = cmax(lam_kill, 1.5 * a_head)
    return a_head, lam_top


def head_marks(k_p: float, k_m: complex, marks: tuple = ()) -> tuple:
    """Branch points k_p, |Re k_m|, a surface pole beyond both (0: none) and the poles `marks`."""
    return (k_p, abs(k_m.real), surface_pole_beyond(k_p, k_m)) + tuple(marks)


def point_chunk(kernels: Kernels, k_p, k_m, rho, z, zp, rtol, lam_mult, depth, detour, gx, gw):
    """Head, middle and tail of a few triples, every stage vectorised over all of them."""
    n = rho.shape[0]
    nc = kernels.nc
    kp = complex(k_p, 0.0)
    marks = head_marks(k_p, k_m, kernels.marks)

    # Plan: head segments (owners 0..n-1) and the middle stretch (owners n..2n-1).
    a_head = np.empty(n)
    lam_top = np.empty(n)
    arch = np.empty(n)
    seg_a, seg_b, seg_own, head_of = [], [], [], []
    for i in range(n):
        s = float(z[i] - zp[i])
        a_head[i], lam_top[i] = far_pair_sizes(k_p, k_m, s, lam_mult, kernels.marks)
        arch[i] = arch_height(detour, float(rho[i]), float(a_head[i]), kernels.cap)
        e = head_edges(float(a_head[i]), marks)
        head_of.append(len(e) - 1)
        seg_a += e[:-1]
        seg_b += e[1:]
        seg_own += [i] * (len(e) - 1)
    n_head = len(seg_a)
    seg_a += list(a_head)
    seg_b += list(lam_top)
    seg_own += list(range(n, 2 * n))

    own_z = np.concatenate([z, z])
    own_zp = np.concatenate([zp, zp])
    own_rho = np.concatenate([rho, rho])
    own_a = np.concatenate([a_head, a_head])
    own_h = np.concatenate([arch, arch])
    own_head = np.arange(2 * n) < n

    def head_and_middle(t, own):
        # Head: lam = t + i H sin(pi t / a), times d lam / d t; middle: lam = t.
        lam = t.astype(np.complex128)
        hd = own_head[own]
        oh = own[hd]
        x = (t[hd] * PI) / own_a[oh]
        lam.imag[hd] = own_h[oh] * np.sin(x)
        out = kernels.kernel(lam, own_z[own], own_zp[own], kp, k_m)
        out *= bessel_factors(lam * own_rho[own], kernels)
        out[hd] *= cplx(1.0, ((PI / own_a[oh]) * own_h[oh]) * np.cos(x))[:, None]
        return out

    work = Work(n, np.arange(2 * n) % n)
    parts = adaptive_many(head_and_middle, seg_a, seg_b, seg_own, rtol, depth, gx, gw, work=work, nc=nc)
    head = np.zeros((n, nc), dtype=np.complex128)
    pos = 0
    for i in range(n):
        for j in range(head_of[i]):
            head[i] = parts[pos] if j == 0 else head[i] + parts[pos]
            pos += 1
    mid = parts[n_head:]

    # Tail: one ray for rho == 0, otherwise the Hankel halves of the first
    # kind on the ray above and of the second kind on the ray below.
    on_axis = rho == 0.0
    two = np.flatnonzero(~on_axis)
    one = np.flatnonzero(on_axis)
    ray_of = np.concatenate([one, two, two])
    kind = np.concatenate(
        [np.full(one.size, RAY_ONE), np.full(two.size, RAY_H1), np.full(two.size, RAY_H2)]
    )
    direction = np.where(kind == RAY_H2, RAY_DIR_DN, RAY_DIR)
    r_top = lam_top[ray_of]
    r_rho = rho[ray_of]
    r_z = z[ray_of]
    r_zp = zp[ray_of]
    scale = SQRT2 / (rho + (z - zp))
    width = 1 if kernels.only_j0 else nc

    def ray(t, own):
        d = direction[own]
        lam = r_top[own] + t * d
        r = r_rho[own]
        out = kernels.kernel(lam, r_z[own], r_zp[own], kp, k_m)
        k = kind[own]
        fac = np.empty((t.shape[0], width), dtype=np.complex128)
        axis = k == RAY_ONE
        h1 = k == RAY_H1
        h2 = k == RAY_H2
        fac[axis] = axis_ray_factors(int(axis.sum()), kernels)
        fac[h1] = hankel_factors(lam[h1] * r[h1], 1, kernels)
        fac[h2] = hankel_factors(lam[h2] * r[h2], 2, kernels)
        out *= d[:, None] * fac
        return out

    acc, quiet = ray_walk(ray, r_top, scale[ray_of], rtol, depth, gx, gw, work.regroup(ray_of), nc)
    tail = np.zeros((n, nc), dtype=np.complex128)
    tail[one] = acc[: one.size]
    tail[two] = acc[one.size : one.size + two.size] + acc[one.size + two.size :]
    return (head + mid) + tail, bool(quiet.all()), bool(work.exhausted.any())
