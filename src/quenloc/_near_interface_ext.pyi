# Signatures of the native module _near_interface_ext, for editors and type
# checkers; its docstrings describe the functions.
import numpy as np
from numpy.typing import ArrayLike, NDArray

# values (n, NC), errors (n,) or (0,), p per column, estimate per column
_ColumnsRtol = tuple[NDArray[np.complex128], NDArray[np.float64], NDArray[np.int32], NDArray[np.float64]]

def six_columns_rtol(
    k_p: float,
    k_m: complex,
    rho: ArrayLike,
    offsets: ArrayLike,
    z: ArrayLike,
    zp: ArrayLike,
    lam_mult: float,
    detour: float,
    n_threads: int,
    gx: ArrayLike,
    gw: ArrayLike,
    rtol: float,
    p_first: int,
    p_last: int,
    with_error: bool,
    max_nodes: float,
) -> _ColumnsRtol: ...
def field_columns_rtol(
    k_p: float,
    k_m: complex,
    rho: ArrayLike,
    offsets: ArrayLike,
    z: ArrayLike,
    zp: ArrayLike,
    lam_mult: float,
    detour: float,
    n_threads: int,
    gx: ArrayLike,
    gw: ArrayLike,
    rtol: float,
    p_first: int,
    p_last: int,
    with_error: bool,
    max_nodes: float,
    n_integrals: int,
) -> _ColumnsRtol: ...
def field_batch(
    k_p: float,
    k_m: complex,
    rho: ArrayLike,
    z: ArrayLike,
    zp: ArrayLike,
    rtol: float,
    lam_mult: float,
    depth: int,
    detour: float,
    gx: ArrayLike,
    gw: ArrayLike,
    n_integrals: int,
) -> NDArray[np.complex128]: ...
