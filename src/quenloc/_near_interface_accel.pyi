# Signatures of the native module _near_interface_accel, for editors and type
# checkers; its docstrings describe the functions.
import numpy as np
from numpy.typing import ArrayLike, NDArray

near_interface_680: bool
near_interface_columns_899: bool

def near_interface_six_batch(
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
) -> NDArray[np.complex128]: ...
def near_interface_six_columns(
    k_p: float,
    k_m: complex,
    rho: ArrayLike,
    offsets: ArrayLike,
    z: ArrayLike,
    zp: ArrayLike,
    lam_mult: float,
    p: int,
    detour: float,
    n_threads: int,
    gx: ArrayLike,
    gw: ArrayLike,
) -> NDArray[np.complex128]: ...
