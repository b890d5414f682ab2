"""The kernels of the fields and of an emitter's decay rate through a planar
stack of layers (the NumPy reference of the native _stack_kernel_inline.hpp).

Every placement takes the integrals of quenloc._side_kernels.ALL_INTEGRALS
(a reflection five for G and ten with curl G, as there; across the stack,
either way, six and eleven), with the amplitudes A, B of its plane-wave dyad
through the stack (quenloc._stack.amplitudes) and the observer's and the
source's vertical directions:

    placement  sigma_o  sigma_s  g_o  g_s  k_o
    up          +1       +1      g_p  g_m  k_p     (source below, observer above)
    above       +1       -1      g_p  g_p  k_p
    below       -1       +1      g_m  g_m  k_m
    down        -1       -1      g_m  g_p  k_m

Heights are mapped as for one interface (quenloc._request.mapped_heights)
after a point below the stack is measured from its lower face (z + T), so
that E = exp(g_m zp - g_p z) of the path is each placement's exponential.

A family's name carries its stack (:func:`family_name`), so that a worker
process rebuilds the family from the name alone.
"""

from __future__ import annotations

import functools
import json
import math

import numpy as np

from ._kernels import BESSEL_J0, Kernels, gamma_cut
from ._side_kernels import ALL_INTEGRALS, _BESSEL_CODES
from ._stack import StackK, _roots, amplitudes, layer_wavenumbers, reflections, stack_poles

#: The placements across or on either side of a stack.
PLACEMENTS = ("up", "above", "below", "down")

_SIGMA = {"up": (1.0, 1.0), "above": (1.0, -1.0), "below": (-1.0, 1.0), "down": (-1.0, -1.0)}


def integrals(placement: str) -> tuple:
    """The integrals of a placement (quenloc._side_kernels.ALL_INTEGRALS; B5 left out by a reflection)."""
    if placement not in _SIGMA:
        raise ValueError(f"unknown placement {placement!r}")
    return ALL_INTEGRALS if placement in ("up", "down") else ALL_INTEGRALS[:5] + ALL_INTEGRALS[6:]


def n_green(placement: str) -> int:
    return 6 if placement in ("up", "down") else 5


def _fill(out, lam, g_p, g_m, e2, kp: complex, km: complex, stack: StackK, placement: str) -> None:
    """The first out.shape[-1] kernels of the placement, e2 = 2 lam E (or 2 lam)."""
    n = out.shape[-1]
    kp2, km2 = kp * kp, km * km
    a, b = amplitudes(lam, g_p, g_m, kp2, km2, stack, placement)
    s_o, s_s = _SIGMA[placement]
    g_o, g_s = {"up": (g_p, g_m), "above": (g_p, g_p), "below": (g_m, g_m), "down": (g_m, g_p)}[placement]
    ko2 = kp2 if placement in ("up", "above") else km2
    k_a = 0.5 * e2 * a
    k_b = 0.5 * e2 * b
    b1 = -(s_o * s_s) * (g_o * g_s) * k_b
    out[..., 0] = k_a
    out[..., 1] = b1
    out[..., 2] = b1 - k_a
    out[..., 3] = (lam * lam) * k_b
    out[..., 4] = s_o * (lam * g_o) * k_b
    ng = n_green(placement)
    if ng == 6:
        out[..., 5] = -s_s * (lam * g_s) * k_b
    if n == ng:
        return
    ta = s_o * g_o * k_a
    tb = ko2 * (s_s * g_s) * k_b
    out[..., ng] = ta + tb
    out[..., ng + 1] = ta - tb
    out[..., ng + 2] = ta - tb
    out[..., ng + 3] = lam * k_a
    out[..., ng + 4] = lam * k_b


def _rate_fill(out, lam, g_p, g_m, e2, kp: complex, km: complex, stack: StackK, placement: str) -> None:
    """An emitter's two integrals (quenloc._rate_kernels) through the stack:
    K_B of R_p less its limit beta at large lam, the quasi-static reflection
    of the first interface (the emitter's medium o on its neighbour n, the
    first layer or the other medium), both parts without cancellation:
    R_p - beta = (r_0 - beta) + X_0 (1 - r_0^2) / (1 + r_0 X_0) and
    r_0 - beta = 2 k_o^2 k_n^2 (k_n^2 - k_o^2) / ((g_o + g_n)(k_n^2 g_o + k_o^2 g_n)(k_o^2 + k_n^2))."""
    above = placement == "above"
    kp2, km2 = kp * kp, km * km
    g_o, ko2 = (g_p, kp2) if above else (g_m, km2)
    (gam_s, _, _), (_, r0, x0) = reflections(lam, g_p, g_m, kp2, km2, stack, placement)
    if stack.n:
        kn2 = complex(stack.k2[0] if above else stack.k2[-1])
        g_n = _roots(lam, stack, g_p, g_m, km2)[0 if above else -1]
    else:
        kn2 = km2 if above else kp2
        g_n = g_m if above else g_p
    r0_beta = 2.0 * ko2 * kn2 * (kn2 - ko2) / ((g_o + g_n) * (kn2 * g_o + ko2 * g_n) * (ko2 + kn2))
    rp_beta = r0_beta + x0 * (1.0 - r0 * r0) / (1.0 + r0 * x0)
    k_a = 0.5 * e2 * gam_s / g_o
    k_b = 0.5 * e2 * rp_beta / (ko2 * g_o)
    out[..., 0] = (lam * lam) * k_b
    out[..., 1] = k_a + (g_o * g_o) * k_b


def _kernels(lam, z, zp, k_p, k_m, *, fill, stack, placement, n):
    lam, z, zp = np.broadcast_arrays(np.asarray(lam, dtype=np.complex128), np.asarray(z, dtype=np.float64),
                                     np.asarray(zp, dtype=np.float64))
    kp, km = complex(k_p), complex(k_m)
    g_p = gamma_cut(lam, kp)
    g_m = gamma_cut(lam, km)
    out = np.empty(lam.shape + (n,), dtype=np.complex128)
    fill(out, lam, g_p, g_m, 2.0 * lam * np.exp(g_m * zp - g_p * z), kp, km, stack, placement)
    return out


def _parts(lam, k_p, k_m, *, fill, stack, placement, n):
    g_p = gamma_cut(lam, complex(k_p))
    g_m = gamma_cut(lam, complex(k_m))
    out = np.empty((n,) + lam.shape, dtype=np.complex128)
    fill(np.moveaxis(out, 0, -1), lam, g_p, g_m, 2.0 * lam, complex(k_p), complex(k_m), stack, placement)
    return g_p, g_m, out


def _no_far(*args, **kwargs):
    raise ValueError("the far-zone path does not take a stack of layers")


# ---------------------------------------------------------------------------
# Names: "stack:<kind>_<placement>:<k_m>:<layers>" with the layers' k^2 and
# thicknesses in units of k_p, as JSON (floats round-trip exactly).

_PREFIX = "stack:"


def family_name(kind: str, placement: str, k_m: complex, stack: StackK) -> str:
    """The name of the family of `kind` ("green", "fields" or "rates") for a
    placement through `stack` (layers in units of k_p), lower medium k_m / k_p."""
    layers = [[k.real, k.imag, d] for k, d in zip(stack.k2, stack.d)]
    return f"{_PREFIX}{kind}_{placement}:{json.dumps([complex(k_m).real, complex(k_m).imag])}:{json.dumps(layers)}"


def is_stack_name(name: str) -> bool:
    return isinstance(name, str) and name.startswith(_PREFIX)


def parse_name(name: str):
    """(kind, placement, k_m, StackK) of a family name."""
    try:
        head, km, layers = name[len(_PREFIX):].split(":", 2)
        kind, placement = head.split("_", 1)
        km = complex(*json.loads(km))
        rows = json.loads(layers)
        stack = StackK(tuple(complex(r[0], r[1]) for r in rows), tuple(float(r[2]) for r in rows))
    except (ValueError, TypeError, IndexError):
        raise ValueError(f"unknown set of integrals {name!r}") from None
    if kind not in ("green", "fields", "rates") or placement not in _SIGMA or (
            kind == "rates" and placement not in ("above", "below")):
        raise ValueError(f"unknown set of integrals {name!r}")
    return kind, placement, km, stack


@functools.lru_cache(maxsize=64)
def path_marks(k_m: complex, stack: StackK) -> tuple:
    """What the path must know of the stack (units of k_p): the real parts
    of its poles (those below the real axis near it, and those above it),
    which the head reaches and surrounds with edges, the largest layer
    wavenumber beyond the media's (the path runs right of every layer's
    branch point), and the cap on the arch's height: half the height of the
    lowest pole above the axis, so that the arch passes under it as the real
    axis does."""
    poles = stack_poles(1.0, k_m, stack)
    marks = [float(p.real) for p in poles.all + poles.upper]
    reach = max((k.real for k in layer_wavenumbers(stack)), default=0.0)
    if reach > max(1.0, abs(complex(k_m))):
        marks.append(reach)
    cap = math.inf
    if poles.upper:
        low = min(poles.upper, key=lambda p: p.imag)
        cap = 0.5 * low.imag
        if cap < 1e-5 * max(marks):
            raise ValueError(f"a layer lies at its neighbour's plasmon resonance with almost no loss: the stack has "
                             f"a pole {low.imag:.2g} / k_p above the real axis at lam = {low.real:.6g} k_p, too "
                             "close for the path; give the layer a little more loss (Im eps < 0)")
    return tuple(marks), cap


def kernel_set(name: str) -> Kernels:
    """The kernel set of a stack family from its name."""
    kind, placement, km, stack = parse_name(name)
    if kind == "rates":
        fill, bessel = _rate_fill, (BESSEL_J0, BESSEL_J0)
    else:
        table = integrals(placement)
        n = len(table) if kind == "fields" else n_green(placement)
        fill, bessel = _fill, tuple(_BESSEL_CODES[i.bessel] for i in table[:n])
    opts = dict(fill=fill, stack=stack, placement=placement, n=len(bessel))
    marks, cap = path_marks(km, stack)
    return Kernels(name, bessel, functools.partial(_kernels, **opts), functools.partial(_parts, **opts), _no_far,
                   marks, cap)


__all__ = ["PLACEMENTS", "integrals", "n_green", "family_name", "is_stack_name", "parse_name", "kernel_set",
           "path_marks"]
