"""The figures of maps: a real quantity over a plane, its colour scale and
its words.

:func:`plane_figure` draws any real array over the (rho, z) half-plane or a
horizontal plane; :func:`map_figure` draws one of the six integrals and
:func:`dipole_figure` a dipole's field, each with its colour bar's label
(:func:`quantity_label`) and a title in words and symbols
(:func:`integral_title`, :func:`dipole_title`). Lengths are in units of
1/k_p; text is matplotlib's mathtext.
"""

from __future__ import annotations

import math
from typing import Callable, Optional

import numpy as np

from ._api import COMPONENTS
from ._green import complex_quantity, field_quantity

# Units of the six components with lengths in units of 1/k_p: U ~ 1/R, V ~ R.
_COMPONENT_UNITS = {"U": "k_p", "V": "1/k_p", "W": "1", "W_P": "k_p", "V_PM": "k_p", "W_M": "k_p"}
#: Units of a dipole map's fields (:func:`quenloc._maps.dipole_fields`): E
#: and H of the moment p, in units of the scales of a dipole in the upper
#: medium, with lengths in units of 1/k_p (mathtext).
E_UNIT = r"k_p^3|p|/4\pi\varepsilon_0\varepsilon_p"
H_UNIT = r"c\,k_p^3|p|/4\pi\sqrt{\varepsilon_p}"


# ----------------------------------------------------------------------------
# Words and numbers


def quantity_label(name: str, quantity: str, unit: str) -> str:
    """Colour-bar label in mathtext: e.g. ``|E_x|^2 [(unit)^2]``, ``Re E_x [unit]``,
    ``arg U [rad]``; `name` such as ``E_x`` or ``U`` (a component of the six is
    written as it is named), `unit` in mathtext, "1" for none."""
    shown = name.replace("_", r"\_") if name in COMPONENTS else name
    body = {"abs": f"|{shown}|", "abs2": f"|{shown}|^2", "re": rf"\mathrm{{Re}}\,{shown}",
            "im": rf"\mathrm{{Im}}\,{shown}", "phase": rf"\arg\,{shown}"}[quantity]
    if quantity == "phase":
        unit = r"\mathrm{rad}"
    elif quantity == "abs2" and unit != "1":
        unit = f"({unit})^2"
    return f"${body}$" + ("" if unit == "1" else f" [${unit}$]")


def tex_number(x: float) -> str:
    """A real number in mathtext, three digits: ``0.372``, ``-1.24\times10^{3}``."""
    if x == 0 or not math.isfinite(x):
        return f"${x:g}$"
    e = math.floor(math.log10(abs(x)))
    if -3 <= e <= 2:
        return f"${x:.3g}$"
    m = round(x / 10.0**e, 2)
    if abs(m) >= 10:  # 9.996 rounds up to the next decade
        m, e = m / 10, e + 1
    return f"${m:g}\\times10^{{{e}}}$"


def tex_complex(c: complex) -> str:
    """A complex number as a physicist writes it, in mathtext without the
    dollars: ``2.25``, ``-10 - i``, ``0.158 - 3.17i``, ``i``."""
    c = complex(c)
    re, im = c.real, c.imag
    if im == 0:
        return f"{re:.4g}"
    mag = "" if abs(im) == 1 else f"{abs(im):.4g}"
    if re == 0:
        return f"{'-' if im < 0 else ''}{mag}i"
    return f"{re:.4g} {'-' if im < 0 else '+'} {mag}i"


def _media_words(eps_upper: float, eps: Optional[complex], k_m: complex) -> tuple[Optional[str], str]:
    """The upper medium in words (None for vacuum) and the lower one, e.g.
    'a lossy metal ($\\varepsilon = -10 - i$)'; `eps` None when the lower
    medium is given by `k_m` alone."""
    vacuum = eps_upper == 1
    upper = None if vacuum else rf"a dielectric ($\varepsilon_p = {eps_upper:.4g}$)"
    if eps is None:
        return upper, rf"a medium with $k_m = ({tex_complex(k_m)})\,k_p$"
    eps = complex(eps)
    if eps == eps_upper:
        kind = "the same medium"
    elif eps.real < 0:
        kind = "a lossy metal" if eps.imag else "a metal"
    elif eps.real > 0:
        kind = "a lossy dielectric" if eps.imag else "a dielectric"
    else:
        kind = "a lossy medium"
    return upper, rf"{kind} ($\varepsilon{'' if vacuum else '_m'} = {tex_complex(eps)}$)"


def _height_words(zp: float) -> str:
    return rf"$z' = {zp:g}/k_p$" if zp != 0 else "$z' = 0$"


def integral_title(component: str, quantity: str, *, zp: float, eps_upper: float, eps: Optional[complex],
                   k_m: complex) -> str:
    """The title of a map of one of the six integrals, e.g. '|U| above a lossy
    metal (ε = −10 − i), source at z' = −0.1/k_p'; the media by the upper
    one's permittivity `eps_upper` and the lower one's `eps` (None: by its
    wavenumber `k_m` in units of k_p)."""
    upper, lower = _media_words(eps_upper, eps, k_m)
    what = quantity_label(component, quantity, "1")
    source = f"source at {_height_words(zp)}" if zp < 0 else "source on the interface"
    if upper is None:
        return f"{what} above {lower}, {source}"
    return f"{what} in {upper} above {lower}\n{source}"


def _dipole_words(p: np.ndarray) -> str:
    named = {(0, 0, 1): "a vertical dipole", (1, 0, 0): "a horizontal dipole along $x$",
             (0, 1, 0): "a horizontal dipole along $y$"}
    key = tuple(p / np.abs(p).max())
    if key in named:
        return named[key]
    return r"a dipole $\mathbf{p} \propto (" + ", ".join(tex_complex(c) for c in p) + ")$"


def field_label(component: str, quantity: str) -> str:
    """The colour bar's label of a dipole's field `component` (``E``, ``Ex``, ..., ``Hz``)."""
    shown = component if len(component) == 1 else f"{component[0]}_{component[1]}"
    return quantity_label(shown, quantity, E_UNIT if component[0] == "E" else H_UNIT)


def dipole_title(component: str, quantity: str, *, moment: np.ndarray, zp: float, eps_upper: float,
                 eps: Optional[complex], k_m: complex, plane: str, height: Optional[float] = None,
                 azimuth: float = 0.0) -> str:
    """The title of a map of a dipole's field, e.g. 'Re E_z of a vertical
    dipole at z' = −0.1/k_p in a lossy metal (ε = −10 − i) / in vacuum above
    it, in the plane z = 0.1/k_p'; the media as for :func:`integral_title`,
    the plane as for :func:`plane_figure`."""
    upper, lower = _media_words(eps_upper, eps, k_m)
    what = field_label(component, quantity).split(" [")[0]
    dipole = _dipole_words(moment)
    first = (f"{what} of {dipole} at {_height_words(zp)} in {lower}" if zp < 0
             else f"{what} of {dipole} on the surface of {lower}")
    if plane == "xy":
        where = rf"in the plane $z = {height:g}/k_p$"
    elif azimuth % 180 == 0:
        where = "in the $x$–$z$ plane through the dipole"
    elif azimuth % 180 == 90:
        where = "in the $y$–$z$ plane through the dipole"
    else:
        where = f"in the vertical plane through the dipole at azimuth {azimuth:g}°"
    return f"{first}\nin {upper or 'vacuum'} above it, {where}"


# ----------------------------------------------------------------------------
# Colour scales


def _cell_widths(c: np.ndarray) -> np.ndarray:
    """Widths of the cells about increasing coordinates `c` (edges halfway between them)."""
    edges = np.concatenate([[c[0] - 0.5 * (c[1] - c[0])], 0.5 * (c[1:] + c[:-1]), [c[-1] + 0.5 * (c[-1] - c[-2])]])
    return np.diff(edges)


def _area_percentile(values: np.ndarray, h: np.ndarray, v: np.ndarray, q: float) -> float:
    """The `q`-th percentile of `values` (shape (len(h), len(v))) by area, not
    by count: a grid finer near the source would otherwise weigh its spike."""
    weights = (_cell_widths(h)[:, None] * _cell_widths(v)[None, :]).ravel()
    order = np.argsort(values, axis=None)
    cumulative = np.cumsum(weights[order])
    k = int(np.searchsorted(cumulative, q / 100.0 * cumulative[-1]))
    return float(values.flat[order[min(k, order.size - 1)]])


def _colour_scale(data: np.ndarray, quantity: str, vmin: Optional[float], vmax: Optional[float],
                  h: np.ndarray, v: np.ndarray):
    """(norm, cmap, log) of a map's colour scale; see :func:`plane_figure`."""
    import matplotlib
    from matplotlib.colors import LogNorm, Normalize

    if quantity == "phase":
        return Normalize(-np.pi, np.pi), matplotlib.colormaps["twilight"], False
    if quantity in ("re", "im"):
        top = _area_percentile(np.abs(data), h, v, 99.5) or float(np.abs(data).max()) or 1.0
        lo = -top if vmin is None else vmin
        hi = top if vmax is None else vmax
        return Normalize(lo, hi), matplotlib.colormaps["RdBu_r"], False
    positive = data[data > 0]
    hi = float(positive.max()) if positive.size else 1.0
    lo = max(float(positive.min()), hi * 1e-12) if positive.size else 1.0
    lo = lo if vmin is None else vmin
    hi = hi if vmax is None else vmax
    log = lo > 0 and hi > 100 * lo
    cmap = matplotlib.colormaps["magma"]
    if log:
        # Zeros (a component vanishing on a line) below a log scale: the colour of its low end.
        return LogNorm(lo, hi), cmap.with_extremes(bad=cmap(0.0)), True
    if vmin is None and positive.size < data.size:
        lo = 0.0  # a modulus that vanishes somewhere: a linear scale from 0
    return Normalize(lo, hi), cmap, False


def _clipping(data: np.ndarray, lo: float, hi: float, where: Callable[[int], str]) -> tuple[str, Optional[str]]:
    """The colour bar's `extend` and a note when `data` reach beyond lo..hi, else ("neither", None)."""
    values = np.where(np.isfinite(data), data, np.nan)
    if not np.isfinite(values).any():
        return "neither", None
    i_min, i_max = int(np.nanargmin(values)), int(np.nanargmax(values))
    low, high = values.flat[i_min], values.flat[i_max]
    under, over = bool(low < lo), bool(high > hi)
    if not (under or over):
        return "neither", None
    extend = "both" if under and over else ("min" if under else "max")
    scale = (f"±{tex_number(hi)}" if lo == -hi and lo != 0
             else f"{tex_number(lo)} … {tex_number(hi)}")
    ends = [(tex_number(low), where(i_min))] * under + [(tex_number(high), where(i_max))] * over
    if len(ends) == 2 and ends[0][1] == ends[1][1]:
        reach = f"{ends[0][0]} and {ends[1][0]} {ends[0][1]}"
    else:
        reach = " and ".join(f"{value} {place}" for value, place in ends)
    return extend, f"colour scale clipped to {scale}: the values reach {reach}"


def _place_in(h: np.ndarray, v: np.ndarray, plane: str, zp: float) -> Callable[[int], str]:
    """Words for where a point of the map (its flat index) lies: near the source, or its coordinates."""
    extent = max(float(h.max() - h.min()), float(v.max() - v.min()))

    def place(flat: int) -> str:
        i, j = np.unravel_index(flat, (h.size, v.size))
        x, y = float(h[i]) + 0.0, float(v[j]) + 0.0  # no '-0'
        if plane == "rz":
            if math.hypot(x, y - zp) <= 0.05 * extent:
                return "near the source"
            return rf"at $\rho = {x:.3g}$, $z = {y:.3g}$"
        if math.hypot(x, y) <= 0.05 * extent:
            return "above the source"
        return rf"at $x - x' = {x:.3g}$, $y - y' = {y:.3g}$"

    return place


# ----------------------------------------------------------------------------
# Figures


def plane_figure(h: np.ndarray, v: np.ndarray, data: np.ndarray, *, quantity: str, label: str, title: str,
                 plane: str = "rz", zp: float = 0.0, height: Optional[float] = None, zero_note: Optional[str] = None,
                 vmin: Optional[float] = None, vmax: Optional[float] = None):
    """The figure of a map: real `data` (shape ``(len(h), len(v))``) over a
    plane, with equal aspect.

    ``plane="rz"``: `h` is rho, `v` is z (both in units of 1/k_p); the
    interface, the lower medium and the source at (0, zp) are marked.
    ``plane="xy"``: `h` and `v` are x and y about the source (their spacing
    may vary), the plane at height `height`; the point above the source is
    marked. `quantity` (one of :data:`quenloc.FIELD_QUANTITIES`) picks the
    colour scale: the phase on a cyclic one over (-pi, pi]; the real and
    imaginary parts on a diverging one centred on 0 (automatic limits +-the
    99.5th percentile of the magnitude over the plane's area, so that the
    spike at the source does not hide the wavefronts); the modulus and its
    square on a logarithmic one where the limits span more than two decades (automatically at most twelve below
    the largest value). `vmin` and `vmax` fix the limits. Where the data
    reach beyond the limits, the colour bar has a pointed end on that side
    and a note under the map gives how far they reach and where. `zero_note`
    (the name of a quantity that is zero everywhere) replaces the colour
    scale by a note.

    Returns
    -------
    matplotlib.figure.Figure
        A figure not registered with pyplot (close it by dropping it).
    """
    from matplotlib.figure import Figure

    width = float(h.max() - h.min()) or 1.0
    if plane == "rz":
        # The lower medium's band is tall enough to hold the source's label.
        bottom = min(zp, -0.02 * v.max()) - 0.08 * v.max()
        tall = float(v.max() - bottom)
    else:
        bottom = float(v.min())
        tall = float(v.max() - v.min())
    # Equal aspect: a figure shaped like the plane, within sensible bounds.
    ratio = min(max(tall / width, 0.25), 2.0)
    fig = Figure(figsize=(7.5, max(3.4, min(9.0, 1.9 + 5.6 * ratio))), dpi=120)
    ax = fig.add_subplot()
    ax.set_aspect("equal")
    note = None
    if zero_note is not None:
        ax.set_facecolor("0.97")
        ax.text(0.5, 0.55, f"{zero_note} is identically zero here", transform=ax.transAxes, ha="center",
                va="center", fontsize=13)
        why = ("W, W_P and W_M vanish for equal media" if zero_note in COMPONENTS
               else "a component that the dipole's symmetry makes vanish in this plane")
        ax.text(0.5, 0.45, f"every value is exactly 0, so there is no colour scale ({why})", transform=ax.transAxes,
                ha="center", va="center", fontsize=8, color="0.35")
    else:
        norm, cmap, log = _colour_scale(data, quantity, vmin, vmax, h, v)
        mesh = ax.pcolormesh(h, v, data.T, cmap=cmap, norm=norm, shading="nearest")
        extend = "neither"
        if quantity != "phase":
            extend, note = _clipping(data, norm.vmin, norm.vmax, _place_in(h, v, plane, zp))
        # A colour bar as tall as the map, whatever the plane's shape.
        from mpl_toolkits.axes_grid1 import make_axes_locatable

        cax = make_axes_locatable(ax).append_axes("right", size="3.5%", pad=0.15)
        bar = fig.colorbar(mesh, cax=cax, extend=extend, label=label + (" (log scale)" if log else ""))
        bar.ax.tick_params(labelsize=9)
    if plane == "rz":
        ax.axhline(0.0, color="tab:cyan", lw=2.0)
        ax.axhspan(bottom, 0.0, color="0.85")
        ax.plot([0.0], [zp], marker="*", color="tab:red", ms=12, clip_on=False)
        ax.annotate("interface z = 0", xy=(h.max(), 0.0), xytext=(-4, 4), textcoords="offset points",
                    ha="right", va="bottom", color="tab:cyan", fontsize=8)
        # In the band of the lower medium, clear of the interface line above it.
        ax.annotate(f"source, z' = {zp:g}" if zp < 0 else "source", xy=(0.0, 0.5 * bottom),
                    xytext=(10, 0), textcoords="offset points", ha="left", va="center", color="tab:red",
                    fontsize=8)
        ax.set_ylim(bottom, v.max())
        ax.set_xlim(h.min(), h.max())
        ax.set_xlabel(r"$\rho\ [1/k_p]$")
        ax.set_ylabel(r"$z\ [1/k_p]$")
    else:
        ax.plot([0.0], [0.0], marker="*", color="tab:red", ms=12, mfc="none", mew=1.5)
        ax.text(0.01, 0.01, f"star: above the source (z' = {zp:g}); plane z = {height:g}", transform=ax.transAxes,
                color="tab:red", fontsize=8, va="bottom", bbox=dict(facecolor="white", alpha=0.7, lw=0))
        ax.set_xlim(h.min(), h.max())
        ax.set_ylim(v.min(), v.max())
        ax.set_xlabel(r"$x - x'\ [1/k_p]$")
        ax.set_ylabel(r"$y - y'\ [1/k_p]$")
    if note is not None:
        ax.annotate(note, xy=(0.0, 0.0), xycoords="axes fraction", xytext=(0, -40), textcoords="offset points",
                    ha="left", va="top", fontsize=8, color="0.25")
    ax.set_title(title, fontsize=10)
    fig.tight_layout()
    return fig


def map_figure(rho: np.ndarray, z: np.ndarray, zp: float, field: np.ndarray, *, title: str, quantity: str,
               component: str, vmin: Optional[float] = None, vmax: Optional[float] = None):
    """The figure of a map of the six integrals: `field` (complex, shape
    ``(len(rho), len(z))``) over the (rho, z) plane, with the interface, the
    lower medium and the source marked (:func:`plane_figure`).

    `quantity` (one of :data:`quenloc.FIELD_QUANTITIES`) picks what is drawn
    (see :func:`quenloc._green.complex_quantity`) and its colour scale. A
    field that is zero everywhere (for equal media ``W``, ``W_P`` and
    ``W_M``) has neither modulus nor phase to show: the map area then
    carries a note saying so and the figure has no colour bar.

    Returns
    -------
    matplotlib.figure.Figure
        A figure not registered with pyplot (close it by dropping it).
    """
    field = np.asarray(field)
    label = quantity_label(component, quantity, _COMPONENT_UNITS.get(component, "1"))
    return plane_figure(rho, z, complex_quantity(field, quantity), quantity=quantity, label=label, title=title,
                        plane="rz", zp=zp, zero_note=None if np.any(field) else component, vmin=vmin, vmax=vmax)


def dipole_figure(h: np.ndarray, v: np.ndarray, vector: np.ndarray, *, component: str, quantity: str, title: str,
                  plane: str = "rz", zp: float = 0.0, height: Optional[float] = None, vmin: Optional[float] = None,
                  vmax: Optional[float] = None):
    """The figure of a map of a dipole's field: `vector` (E or H, shape
    ``(len(h), len(v), 3)``, in the units of :data:`E_UNIT` or
    :data:`H_UNIT`) over a plane (:func:`plane_figure`). `component` is the
    whole vector (``"E"``, ``"H"``: its modulus, with `quantity` ``"abs"`` or
    ``"abs2"``) or one Cartesian component (``"Ex"``, ..., ``"Hz"``); what is
    drawn of it is :func:`quenloc.field_quantity`'s. A component that is
    zero everywhere (by the dipole's symmetry) is drawn as a note.

    Returns
    -------
    matplotlib.figure.Figure
        A figure not registered with pyplot (close it by dropping it).
    """
    axis = None if len(component) == 1 else component[1]
    data = field_quantity(vector, quantity, axis)
    field = vector if axis is None else vector[..., "xyz".index(axis)]
    shown = component if axis is None else f"{component[0]}_{axis}"
    return plane_figure(h, v, data, quantity=quantity, label=field_label(component, quantity), title=title,
                        plane=plane, zp=zp, height=height, zero_note=None if np.any(field) else f"${shown}$",
                        vmin=vmin, vmax=vmax)


def save_png(fig, path) -> None:
    """Write a map's figure as PNG to `path` (a file name or a writable file)."""
    fig.savefig(path, format="png", bbox_inches="tight", pad_inches=0.15)


def draw_map(path: str, rho: np.ndarray, z: np.ndarray, zp: float, field: np.ndarray, *, title: str,
             quantity: str, component: str) -> None:
    """Write the PNG of :func:`map_figure` to `path`."""
    save_png(map_figure(rho, z, zp, field, title=title, quantity=quantity, component=component), path)
