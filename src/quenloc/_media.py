"""Wavenumbers of media, on the sheet the kernels need.
"""

from __future__ import annotations

import cmath
import math
import numbers

import numpy as np


def k_medium(k0: float, eps: complex, mu: complex = 1.0) -> complex:
    """Wavenumber of a medium, on the branch the interface kernel needs.

    Parameters
    ----------
    k0 : float
        Vacuum wavenumber, finite and > 0.
    eps : complex
        Relative permittivity. Losses have ``Im eps < 0`` (time convention
        ``e^{+i omega t}``).
    mu : complex, optional
        Relative permeability, by default 1.

    Returns
    -------
    complex
        ``k = k0 * sqrt(eps * mu)`` with ``Re k >= 0`` and ``Im k <= 0``.

    Raises
    ------
    TypeError
        If ``k0`` is not a real number, or ``eps`` or ``mu`` not a complex
        number (the message names the argument).
    ValueError
        If ``k0`` is not finite and positive, ``eps`` or ``mu`` is not
        finite, the medium has gain (``Im(eps * mu) > 0``), or the
        wavenumber overflows double precision.

    Notes
    -----
    With the time factor ``e^{+i omega t}`` a wave ``exp(-i k r)`` decays
    when ``Im k <= 0``, and the vertical wavenumbers
    ``g = sqrt(lam^2 - k^2)`` of the kernel are cut on vertical lines that
    fall from ``k`` into the lower half of the ``lam`` plane, so that the
    head arch, which passes above the real axis, never meets a cut. Both
    need ``k`` in the fourth quadrant: ``Re k >= 0``, ``Im k <= 0``. The
    principal square root gives that for every lossy medium; for a
    lossless one with ``eps * mu`` negative real (a lossless metal) it is
    taken as the limit of vanishing loss, ``sqrt(-|x| - 0i) = -i sqrt|x|``,
    so that the field decays into the metal: ``eps = -10`` gives
    ``k = -i sqrt(10) k0``.

    Examples
    --------
    >>> k_medium(1.0, 2.25)
    (1.5+0j)
    >>> k = k_medium(2.0, -10.0)
    >>> k.real, round(k.imag, 12)
    (0.0, -6.324555320337)
    >>> k_medium(1.0, 4.0, mu=1.0 - 0.0j).imag <= 0.0
    True
    """
    # Numbers only: a string or a bool that happens to convert is a mistake.
    if isinstance(k0, (bool, np.bool_)) or not isinstance(k0, numbers.Real):
        raise TypeError(f"k0 must be a real number, got {k0!r}")
    k0f = float(k0)
    if not (math.isfinite(k0f) and k0f > 0.0):
        raise ValueError(f"k0 must be finite and > 0, got {k0!r}")
    for name, value in (("eps", eps), ("mu", mu)):
        if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Number):
            raise TypeError(f"{name} must be a complex number, got {value!r}")
    e = complex(eps)
    m = complex(mu)
    if not cmath.isfinite(e):
        raise ValueError(f"eps must be finite, got {eps!r}")
    if not cmath.isfinite(m):
        raise ValueError(f"mu must be finite, got {mu!r}")
    n2 = e * m
    if n2.imag > 0.0:
        raise ValueError(f"gain medium: Im(eps * mu) = {n2.imag!r} > 0 (eps={eps!r}, mu={mu!r})")
    # Im(n2) <= 0 here; a zero imaginary part is taken from below, so that a
    # negative real n2 lands on -i sqrt|n2| and not on +i sqrt|n2|.
    n = cmath.sqrt(complex(n2.real, -abs(n2.imag)))
    # + 0.0 writes a lossless medium's zero imaginary part as +0.0.
    k = complex(k0f * n.real + 0.0, k0f * n.imag + 0.0)
    if not cmath.isfinite(k):
        raise ValueError(f"k0 * sqrt(eps * mu) overflows double precision (k0={k0!r}, eps={eps!r}, mu={mu!r}): "
                         "choose the unit of length so that the wavenumber is nearer 1")
    return k
