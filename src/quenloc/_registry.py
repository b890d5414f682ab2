"""The families of integrals that both methods evaluate, each over the common
path: its kernel set (the NumPy kernels, the Bessel factor of each integral)
and its native entry points, named by module and function so that they are
looked up at call time.

A new family is one kernel header in C++ (with its instantiations in the
second native module), one kernel file in NumPy, and one entry here; the
drivers, the column search, the estimates, the grouping into pieces and the
Dask layer take it as they take the others.
"""

from __future__ import annotations

import functools
from typing import NamedTuple, Optional

from ._field_kernels import FIELDS, GREEN, N_GREEN, N_INTEGRALS
from ._kernels import SIX, Kernels
from ._rate_kernels import kernel_set as _rate_kernel_set
from ._side_kernels import PLACEMENTS
from ._side_kernels import kernel_set as _side_kernel_set
from ._stack_kernels import is_stack_name, parse_name
from ._stack_kernels import kernel_set as _stack_kernel_set


class Native(NamedTuple):
    """A native function: ``module`` "accel" (the core module) or "ext" (the
    second module), its name, and the keyword arguments that select the family."""

    module: str
    name: str
    keywords: tuple = ()


class Family(NamedTuple):
    kernels: Kernels
    batch: Native  #: the adaptive method
    columns_rtol: Native  #: the column method searching each column's resolution
    far_batch: Optional[Native]  #: the adaptive method along the far-zone path (None: no such path)
    far_columns: Optional[Native]  #: the column method along the far-zone path
    columns_plain: Optional[Native] = None  #: the plain rule at a fixed resolution, where there is one


def _fields(n: int, kernels: Kernels) -> Family:
    count = (("n_integrals", n),)
    return Family(kernels, Native("ext", "field_batch", count), Native("ext", "field_columns_rtol", count),
                  Native("ext", "field_far_batch", count), Native("ext", "field_far_columns_rtol", count))


def _side(placement: str, curl: bool) -> Family:
    kernels = _side_kernel_set(placement, curl)
    keys = (("n_integrals", kernels.nc), ("placement", PLACEMENTS[placement]))
    return Family(kernels, Native("ext", "side_batch", keys), Native("ext", "side_columns_rtol", keys),
                  Native("ext", "side_far_batch", keys), Native("ext", "side_far_columns_rtol", keys))


def _rates(placement: str) -> Family:
    keys = (("placement", PLACEMENTS[placement]),)
    return Family(_rate_kernel_set(placement), Native("ext", "rate_batch", keys),
                  Native("ext", "rate_columns_rtol", keys), Native("ext", "rate_far_batch", keys),
                  Native("ext", "rate_far_columns_rtol", keys))


FAMILIES = {
    "six": Family(SIX, Native("accel", "near_interface_six_batch"), Native("ext", "six_columns_rtol"),
                  Native("ext", "six_far_batch"), Native("ext", "six_far_columns_rtol"),
                  Native("accel", "near_interface_six_columns")),
    "green": _fields(N_GREEN, GREEN),
    "fields": _fields(N_INTEGRALS, FIELDS),
    # The other placements of source and observer (quenloc._side_kernels):
    # "green_above" and "fields_above" (both above), "..._below" (both
    # below), "..._down" (source above, observer below).
    **{f"{kind}_{where}": _side(where, kind == "fields") for where in PLACEMENTS for kind in ("green", "fields")},
    # An emitter's decay rate above or below the interface (quenloc._rate_kernels).
    "rates_above": _rates("above"),
    "rates_below": _rates("below"),
}


_STACK_CODES = {"up": 0, "above": 1, "below": 2, "down": 3}


@functools.lru_cache(maxsize=64)
def _stack(name: str) -> Family:
    """A family through a stack of layers, built from its name
    (quenloc._stack_kernels.family_name), which carries the stack."""
    kernels = _stack_kernel_set(name)
    kind, placement, _, stack = parse_name(name)
    keys = (("placement", _STACK_CODES[placement]), ("layers", stack.as_array()), ("marks", tuple(kernels.marks)),
            ("cap", kernels.cap))
    if kind != "rates":
        keys = (("n_integrals", kernels.nc),) + keys
        return Family(kernels, Native("ext", "stack_batch", keys), Native("ext", "stack_columns_rtol", keys), None, None)
    return Family(kernels, Native("ext", "stack_rate_batch", keys), Native("ext", "stack_rate_columns_rtol", keys),
                  None, None)


def family(name: str) -> Family:
    """The family called `name`: "six" (the six integrals), "green" (the five
    integrals of G) or "fields" (the ten of G and curl G), for a source below
    and an observer above; "green_P" and "fields_P" for the placements P of
    quenloc._side_kernels.PLACEMENTS; a stack's families by the names of
    quenloc._stack_kernels.family_name."""
    if is_stack_name(name):
        return _stack(name)
    if name not in FAMILIES:
        raise ValueError(f"unknown set of integrals {name!r}")
    return FAMILIES[name]


def kernel_set(name: str) -> Kernels:
    """The kernel set of the family called `name`."""
    return family(name).kernels
