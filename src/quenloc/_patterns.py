"""The emission pattern and the back-focal-plane image as the package offers
them: over wavelengths and materials (quenloc._spectrum), at one interface
(quenloc._emission) or beside a stack of layers (quenloc._stack_emission).
"""

from __future__ import annotations

from numpy.typing import ArrayLike

from . import _emission, _spectrum, _stack_emission
from ._request import field_media
from ._stack import check_layers

__all__ = ["emission_pattern", "back_focal_plane"]


def _stack_of(m):
    """The checked stack of one wavelength's structure (None: no layers)."""
    if not m.layers:
        return None
    k_p, _ = field_media(m.k0, m.eps_upper, m.eps_lower)
    _, stack = check_layers(m.layers, float(m.eps_upper), k_p)
    return stack if stack.n else None


def emission_pattern(k0: float, eps_upper: float, eps_lower: complex, p: ArrayLike, z: ArrayLike,
                     theta: ArrayLike, phi: ArrayLike, *, layers=None, length_unit: float = 1.0):
    """Far-field power per unit solid angle of a dipole near the interface.

    The upper medium (z > 0) has the relative permittivity `eps_upper`, the
    lower one (z < 0) `eps_lower`; time factor exp(+i omega t), mu = 1. The
    dipole of moment `p` at height `z` radiates into the direction (`theta`,
    `phi`) the power dP/dOmega, returned divided by the total power P0 the
    same dipole radiates in the unbounded medium it sits in.

    Parameters
    ----------
    k0 : float or array_like
        Vacuum wavenumber 2 pi / lambda0, in 1/length (the unit of `z`); a
        1-D array gives a spectrum, on a new leading axis of the result.
    eps_upper : float or material
        Relative permittivity of the upper medium, real and > 0 (a material
        of :mod:`quenloc.materials` lossless at every wavelength).
    eps_lower : complex or material
        Relative permittivity of the lower medium, passive
        (``Im eps_lower <= 0``), or a material, evaluated at the vacuum
        wavelength 2 pi / k0 * length_unit.
    p : array_like
        Dipole moment, complex, (px, py, pz) on the last axis (any
        orientation and relative phases; only its direction matters).
    z : array_like
        Height of the dipole: > 0 above the interface, < 0 below it (which
        needs a transparent lower medium, `eps_lower` real and > 0); nonzero,
        with k |z| within 1e-20 .. 1e6 (k of the dipole's medium).
    theta : array_like
        Polar angle of the direction, from +z, in [0, pi].
    phi : array_like
        Azimuth of the direction, from +x towards +y, in radians.
    layers : sequence of (eps, thickness), optional
        A stack of layers between the media, top down, occupying
        -T <= z <= 0 (as for :func:`quenloc.green_tensor`): the dipole lies
        above it (z > 0) or below it (z < -T); the pattern takes the stack's
        reflection and transmission coefficients in place of Fresnel's.
    length_unit : float, optional
        Metres per unit of length, where a material needs the wavelength.

    Returns
    -------
    numpy.ndarray
        (dP/dOmega) / P0, real and >= 0, of shape
        ``broadcast(p[..., 0], z, theta, phi).shape``. Directions into an
        absorbing or metallic medium (no far field there) give 0, and so
        does grazing emission, ``theta == pi / 2`` exactly (the limit of
        the pattern there whenever the media differ).

    Raises
    ------
    TypeError, ValueError
        Bad input, naming the argument: `k0` not finite and > 0,
        `eps_upper` not real and > 0, `eps_lower` with gain, `p` zero, not
        finite or without (px, py, pz) on its last axis, `z` zero, out of
        range, or below a lower medium that is not transparent, `theta`
        outside [0, pi], or arguments that do not broadcast together.

    Notes
    -----
    With p^ = p / |p|, n_j the refractive index of the half-space of the
    direction and n the dipole's, the pattern is dP/dOmega / P0 =
    (n_j / n) (3 / 8 pi) |T p^|^2. For a dipole above at height h and a direction above
    (u = cos theta, alpha = k h u, and s^, p^+-, the s- and p-vectors of
    the up- and downgoing waves, at the direction's azimuth)::

        T = (s^ s^ + p^+ p^+) e^{i alpha} + (r_s s^ s^ + r_p p^+ p^-) e^{-i alpha}

    the direct wave and the reflected one, with the Fresnel coefficients at
    lam = k sin theta. Into a transparent lower medium (k_2 real,
    theta_2 = pi - theta, lam = k_2 sin theta_2, g_j = sqrt(lam^2 - k_j^2))::

        T = e^{-g_1 h} [2 g_2 / (g_1 + g_2) s^ s^ + (2 k_1 k_2 g_2 / D) p_2^- p_1^-],
        D = k_2^2 g_1 + k_1^2 g_2,

    where beyond the critical angle (lam > k_1, g_1 real) the light comes
    from the dipole's evanescent near field. A dipole below the interface is
    the mirror image (z -> -z, p_z -> -p_z, theta -> pi - theta) of one above
    with the media swapped. Integrated over all directions, the pattern of
    the equal media is 1.

    Examples
    --------
    A vertical dipole in unbounded glass (equal media): (3 / 8 pi) sin^2 theta.

    >>> import numpy as np, quenloc
    >>> theta = np.array([0.0, np.pi / 2, np.pi / 3])
    >>> f = quenloc.emission_pattern(1.0, 2.25, 2.25, [0, 0, 1], 0.1, theta, 0.0)
    >>> bool(np.allclose(f, 3 / (8 * np.pi) * np.sin(theta) ** 2))
    True

    The same dipole 10 nm above glass at 600 nm (lengths in nm): it sends
    more light down into the glass beyond the critical angle than straight up.

    >>> k0 = 2 * np.pi / 600.0
    >>> up, glass = quenloc.emission_pattern(k0, 1.0, 2.25, [0, 0, 1], 10.0, [0.3, np.pi - 0.8], 0.0)
    >>> bool(glass > 10 * up)
    True
    """

    def run(m):
        stack = _stack_of(m)
        if stack is None:
            return _emission.emission_pattern(m.k0, m.eps_upper, m.eps_lower, p, z, theta, phi)
        return _stack_emission.stack_emission_pattern(m.k0, m.eps_upper, m.eps_lower, stack, p, z, theta, phi)

    return _spectrum.over(_spectrum.media(k0, eps_upper, eps_lower, layers, length_unit), run)


def back_focal_plane(k0: float, eps_upper: float, eps_lower: complex, p: ArrayLike, z: float, na: float, *,
                     medium: str = "lower", n_pixels: int = 201, layers=None, length_unit: float = 1.0):
    """The image of a dipole's emission in the back focal plane of an objective.

    An aplanatic objective of numerical aperture `na`, immersed in the
    upper or the lower half-space, maps the direction of emission
    (theta, phi) to the point (s_x, s_y) = n sin(theta) (cos phi, sin phi)
    of its back focal plane (theta measured from the objective's axis, n
    the refractive index of its half-space). The image is the power per
    unit area of (s_x, s_y), divided by the dipole's power P0 in the
    unbounded medium it sits in, so that its integral over the pupil,
    where |s| <= na, is the fraction of P0 the objective collects.

    Parameters
    ----------
    k0, eps_upper, eps_lower, layers, length_unit
        As for :func:`emission_pattern` (an array of wavenumbers stacks the
        images on a leading axis; the pupil coordinates stay 2-D).
    p : array_like
        Dipole moment, a complex 3-vector.
    z : float
        Height of the dipole, as for :func:`emission_pattern`.
    na : float
        Numerical aperture, > 0 and below the refractive index of the
        objective's medium.
    medium : {"lower", "upper"}, optional
        The half-space the objective looks from (by default the lower one,
        as through a glass cover slip); it must be transparent.
    n_pixels : int, optional
        Pixels per side of the square image, 2 .. 2049; by default 201.

    Returns
    -------
    s_x, s_y : numpy.ndarray
        Pupil coordinates of the pixels, arrays of shape
        ``(n_pixels, n_pixels)`` spanning [-na, na] (``s_x`` varies along
        the last axis, ``s_y`` along the first), s_x along +x and s_y along
        +y of the interface whichever side the objective is on.
    image : numpy.ndarray
        The image, same shape: (dP/dOmega) / (n^2 cos theta P0) with
        dP/dOmega of :func:`emission_pattern`; NaN outside the pupil,
        where |s| > na.

    Raises
    ------
    TypeError, ValueError
        As for :func:`emission_pattern`, and, naming the argument, `na` not
        within (0, n), `medium` not "lower" or "upper" or absorbing,
        `n_pixels` not an integer within 2 .. 2049, or `p` not one 3-vector.

    Notes
    -----
    A direction at theta from the axis lights the pupil with
    ds_x ds_y = n^2 cos(theta) dOmega, hence the factor. Looking from an
    optically denser lower medium (n_lower > n_upper) at a dipole above,
    the pupil shows the ring at the critical angle, s = n_upper, outside of
    which the light comes from the dipole's evanescent near field.

    Examples
    --------
    >>> import numpy as np, quenloc
    >>> sx, sy, img = quenloc.back_focal_plane(1.0, 1.0, 2.25, [0, 0, 1], 0.05, 1.25, n_pixels=101)
    >>> img.shape, bool(np.isnan(img[0, 0])), bool(np.isfinite(img[50, 50]))
    ((101, 101), True, True)
    >>> row = img[50]                                     # through the centre, s_y = 0
    >>> round(abs(float(sx[50, np.argmax(row)])), 9)      # brightest at the critical angle, n_upper = 1
    1.0
    """

    def run(m):
        stack = _stack_of(m)
        if stack is None:
            return _emission.back_focal_plane(m.k0, m.eps_upper, m.eps_lower, p, z, na, medium=medium,
                                              n_pixels=n_pixels)
        return _stack_emission.stack_back_focal_plane(m.k0, m.eps_upper, m.eps_lower, stack, p, z, na,
                                                      medium=medium, n_pixels=n_pixels)

    spectrum = _spectrum.media(k0, eps_upper, eps_lower, layers, length_unit)
    if not spectrum.spectral:
        return run(spectrum.media[0])
    images = [run(m) for m in spectrum.media]
    return images[0][0], images[0][1], _spectrum.stacked([im[2] for im in images])
