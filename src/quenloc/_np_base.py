"""What the NumPy twin of the native core shares with it: its constants and
messages (the same values as the C++ headers), and helpers that reproduce
C++ semantics (std::min and std::max on NaN, complex numbers from parts).
"""

from __future__ import annotations

import numpy as np


PI = 3.141592653589793

SQRT2 = 1.4142135623730951

# e^{i pi/4}: cos and sin of pi/4 rounded to double (they differ in the last bit).
RAY_DIR = complex(0.7071067811865476, 0.7071067811865475)

RAY_DIR_DN = RAY_DIR.conjugate()

# Past lam = 60 / s the vertical decay e^{-lam s} is below e^-60.
FAR_PAIR_KILL = 60.0

MAX_RAY_PANELS = 90

HEAD_MAX_EDGES = 28

HEAD_WEIGHTS = (1.0, 0.85, 1.15, 0.6, 1.4)

RAY_ONE, RAY_H1, RAY_H2 = 0, 1, 2

# Column sums: nodes per block, and the exponent below which exp is exactly 0.0.
BLOCK = 64

EXP_ZERO = -746.0

MAX_COLUMN_NODES = 33554432.0  # 2^25

# Largest bisection depth and kernel evaluations per point of the adaptive
# method (the native module's limits, with its messages).
MAX_DEPTH = 64

MAX_POINT_EVALS = 1 << 25

DEPTH_MESSAGE = f"depth must be at most {MAX_DEPTH} (bisection levels, 0 .. {MAX_DEPTH})"

WORK_MESSAGE = (
    f"adaptive integration used up its budget of {MAX_POINT_EVALS} kernel evaluations for one point: "
    "rtol is tighter than double precision can meet there"
)

# max(k_p, |k_m|) * rho below this counts as rho = 0: J0(lam rho) is 1 to
# every digit there, while the Hankel halves of the tail cannot be evaluated
# that close to their singularity (they give NaN below |lam rho| ~ 1e-306).
K_RHO_ZERO = 1e-280

# Segments held per level by the fallback's adaptive rule (bounds its memory).
MAX_SEGMENTS = 1 << 14

# Integrand evaluations per vectorised call, to bound the temporaries.
EVAL_CHUNK = 1 << 15

INT32 = (-(2**31), 2**31 - 1)

# C++ std::min / std::max on doubles (the first argument wins unless the
# comparison says otherwise, so NaNs fall where the native code lets them).
def cmin(a: float, b: float) -> float:
    return b if b < a else a


def cmax(a: float, b: float) -> float:
    return b if a < b else a


def keep_max_rows(x: np.ndarray, start: float) -> np.ndarray:
    """Row-wise running maximum from ``start`` that ignores NaN candidates."""
    return np.fmax.reduce(x, axis=1, initial=start)


def cplx(re, im) -> np.ndarray:
    """Complex array from real and imaginary parts, without complex arithmetic."""
    re = np.asarray(re, dtype=np.float64)
    im = np.asarray(im, dtype=np.float64)
    out = np.empty(np.broadcast(re, im).shape, dtype=np.complex128)
    out.real = re
    out.imag = im
    return out


def scipy_special():
    from scipy import special  # the fallbacks need SciPy's Bessel and Hankel functions

    return special
