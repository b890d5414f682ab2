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
from typing import Callable, Optional, Sequence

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


#: The units of length of the command line's --unit, in mathtext.
UNIT_TEX = {"nm": r"\mathrm{nm}", "um": r"\mu\mathrm{m}", "m": r"\mathrm{m}"}
#: The same in words, for axis labels.
UNIT_WORDS = {"nm": "nm", "um": "µm", "m": "m"}


def length_tex(x: float, unit: Optional[str] = None) -> str:
    """A length in mathtext without the dollars: '0.5/k_p' (unit None: units of 1/k_p) or '45\\,nm'."""
    return f"{x:g}/k_p" if unit is None else rf"{x:g}\,{UNIT_TEX[unit]}"


def _plane_labels(ax, h: str, v: str, unit) -> None:
    """A plane's axis labels (mathtext names h, v): in units of 1/k_p, or in `unit`."""
    if unit is None:
        ax.set_xlabel(rf"${h}\ [1/k_p]$")
        ax.set_ylabel(rf"${v}\ [1/k_p]$")
    else:
        ax.set_xlabel(f"${h}$ {_axis_unit(unit)}")
        ax.set_ylabel(f"${v}$ {_axis_unit(unit)}")


def _axis_unit(unit: Optional[str]) -> str:
    """An axis label's unit: '[1/k_p]' in mathtext or '[nm]'."""
    return r"$[1/k_p]$" if unit is None else f"[{UNIT_WORDS[unit]}]"


def stack_words(stack: Sequence, unit: Optional[str] = None, values: bool = True) -> str:
    """A stack of layers in words, top down, e.g. 'a 45 nm layer of gold
    (ε = −11 − 1.3i)'; `stack` is a list of (name or None, eps, thickness);
    `values` False: a material by its name alone (over a spectrum)."""
    def eps_words(name, eps):
        value = rf"$\varepsilon = {tex_complex(eps)}$"
        if name and not values:
            return name
        return f"{name} ({value})" if name else value

    if len(stack) == 1:
        name, eps, d = stack[0]
        what = f"of {eps_words(name, eps)}" if name else f"({eps_words(name, eps)})"
        return f"a ${length_tex(d, unit)}$ layer {what}"
    items = "; ".join(f"${length_tex(d, unit)}$ " + (f"of {eps_words(name, eps)}" if name else
                                                      f"({eps_words(name, eps)})") for name, eps, d in stack)
    return f"{len(stack)} layers (top down: {items})"


def _media_words(eps_upper: float, eps: Optional[complex], k_m: complex, *, names: Sequence = (None, None),
                 stack: Optional[Sequence] = None, unit: Optional[str] = None,
                 values: bool = True) -> tuple[Optional[str], str]:
    """The upper medium in words (None for vacuum) and the lower one, e.g.
    'a lossy metal ($\\varepsilon = -10 - i$)'; `eps` None when the lower
    medium is given by `k_m` alone. `names`: the materials' names of the
    upper and lower media (None: a number); `stack` (see :func:`stack_words`):
    the lower medium's words are those of the stack on it; `values` False:
    a material by its name alone."""
    vacuum = eps_upper == 1 and names[0] is None
    if vacuum:
        upper = None
    elif names[0] is not None:
        upper = rf"{names[0]} ($\varepsilon_p = {eps_upper:.4g}$)" if values else names[0]
    else:
        upper = rf"a dielectric ($\varepsilon_p = {eps_upper:.4g}$)"
    if eps is None:
        lower = rf"a medium with $k_m = ({tex_complex(k_m)})\,k_p$"
    else:
        eps = complex(eps)
        if names[1] is not None:
            kind = names[1]
        elif eps == eps_upper:
            kind = "the same medium"
        elif eps.real < 0:
            kind = "a lossy metal" if eps.imag else "a metal"
        elif eps.real > 0:
            kind = "a lossy dielectric" if eps.imag else "a dielectric"
        else:
            kind = "a lossy medium"
        lower = rf"{kind} ($\varepsilon{'' if vacuum else '_m'} = {tex_complex(eps)}$)"
        if names[1] is not None and not values:
            lower = names[1]
    if stack:
        lower = f"{stack_words(stack, unit, values)} on {lower}"
    return upper, lower


def _height_words(zp: float, unit: Optional[str] = None) -> str:
    return rf"$z' = {length_tex(zp, unit)}$" if zp != 0 else "$z' = 0$"


def _at_wavelength(wavelength: Optional[float], unit: Optional[str]) -> str:
    """', at λ = 633 nm' or nothing."""
    return "" if wavelength is None else rf", at $\lambda = {length_tex(wavelength, unit)}$"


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
                 azimuth: float = 0.0, observers: str = "above", part: str = "total", names: Sequence = (None, None),
                 stack: Optional[Sequence] = None, unit: Optional[str] = None,
                 wavelength: Optional[float] = None) -> str:
    """The title of a map of a dipole's field, e.g. 'Re E_z of a vertical
    dipole at z' = −0.1/k_p in a lossy metal (ε = −10 − i) / in vacuum above
    it, in the plane z = 0.1/k_p'; the media as for :func:`integral_title`,
    the plane as for :func:`plane_figure`; `observers` "above", "below" or
    "both" (sides of the interface), `part` "total" or "scattered".
    `names`, `stack` and `unit` as for :func:`rates_title`."""
    upper, lower = _media_words(eps_upper, eps, k_m, names=names, stack=stack, unit=unit)
    what = field_label(component, quantity).split(" [")[0]
    if part == "scattered":
        what = f"{what} (scattered part)"
    dipole = _dipole_words(moment)
    if stack and zp < 0:
        plain = _media_words(eps_upper, eps, k_m, names=names)[1]
        first = f"{what} of {dipole} at {_height_words(zp, unit)} in {plain} below {stack_words(stack, unit)}"
    elif zp < 0:
        first = f"{what} of {dipole} at {_height_words(zp, unit)} in {lower}"
    elif zp == 0:
        first = f"{what} of {dipole} on the surface of {lower}"
    else:
        first = f"{what} of {dipole} at {_height_words(zp, unit)} in {upper or 'vacuum'} above {lower}"
    if plane == "xy":
        where = rf"in the plane $z = {length_tex(height, unit)}$"
    elif azimuth % 180 == 0:
        where = "in the $x$–$z$ plane through the dipole"
    elif azimuth % 180 == 90:
        where = "in the $y$–$z$ plane through the dipole"
    else:
        where = f"in the vertical plane through the dipole at azimuth {azimuth:g}°"
    where += _at_wavelength(wavelength, unit)
    if observers == "above" and zp <= 0:
        return f"{first}\nin {upper or 'vacuum'} above it, {where}"
    interface = "the stack" if stack else "the interface"
    side = {"above": f"above {interface}", "below": f"below {interface}",
            "both": f"on both sides of {interface}"}[observers]
    return f"{first}\n{side}, {where}"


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
    finite = np.isfinite(values)
    if not finite.all():  # cells not computed (inside a stack of layers) weigh nothing
        weights = np.where(finite.ravel(), weights, 0.0)
        values = np.where(finite, values, -np.inf)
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
        top = _area_percentile(np.abs(data), h, v, 99.5) or float(np.nanmax(np.abs(data))) or 1.0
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
    if vmin is None and positive.size < np.isfinite(data).sum():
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
                 vmin: Optional[float] = None, vmax: Optional[float] = None, unit: Optional[str] = None,
                 stack: Optional[Sequence[float]] = None):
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
    scale by a note. `unit`: the lengths' unit (None: units of 1/k_p).
    `stack`: the heights of the faces of a stack of layers, top down from
    0 (plane rz): the stack is drawn grey with its faces, and so are the
    data's cells inside it, which are NaN (not computed).

    Returns
    -------
    matplotlib.figure.Figure
        A figure not registered with pyplot (close it by dropping it).
    """
    from matplotlib.figure import Figure

    width = float(h.max() - h.min()) or 1.0
    # Observers above only and the source below (or on the interface): the
    # lower medium is a band under the map with the source's label in it.
    banded = plane == "rz" and v.min() >= 0 and zp <= 0
    top = float(v.max())
    if banded:
        # The lower medium's band is tall enough to hold the source's label.
        bottom = min(zp, -0.02 * v.max()) - 0.08 * v.max()
        tall = float(v.max() - bottom)
    elif plane == "rz":
        # The source shown where it lies, also off the map.
        span = float(v.max() - v.min())
        bottom = min(float(v.min()), zp - 0.05 * span)
        top = max(top, zp + 0.05 * span)
        if v.min() >= 0:
            bottom = min(bottom, -0.1 * span)  # a strip of the lower medium under the interface
        tall = top - bottom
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
        if bottom < min(0.0, float(v.min())):  # the lower medium where it is not mapped
            ax.axhspan(bottom, min(0.0, float(v.min())), color="0.85")
        ax.plot([0.0], [zp], marker="*", color="tab:red", ms=12, clip_on=False)
        ax.annotate("top of the stack, z = 0" if stack else "interface z = 0", xy=(h.max(), 0.0), xytext=(-4, 4),
                    textcoords="offset points",
                    ha="right", va="bottom", color="tab:cyan", fontsize=8)
        if banded:
            # In the band of the lower medium, clear of the interface line above it.
            ax.annotate(f"source, z' = {zp:g}" if zp < 0 else "source", xy=(0.0, 0.5 * bottom),
                        xytext=(10, 0), textcoords="offset points", ha="left", va="center", color="tab:red",
                        fontsize=8)
        else:
            ax.annotate(f"source, z' = {zp:g}", xy=(0.0, zp), xytext=(10, 0), textcoords="offset points",
                        ha="left", va="center", color="tab:red", fontsize=8,
                        bbox=dict(facecolor="white", alpha=0.7, lw=0, pad=1.0))
            if v.min() < 0:
                middle = 0.5 * float(h.min() + h.max())
                floor = stack[-1] if stack else 0.0  # the lower medium begins below the stack
                for va, words in (("bottom", "upper medium"), ("top", "lower medium")):
                    ax.annotate(words, xy=(middle, 0.0 if va == "bottom" else floor),
                                xytext=(0, 4 if va == "bottom" else -4),
                                textcoords="offset points", ha="center", va=va, fontsize=8, color="0.2",
                                bbox=dict(facecolor="white", alpha=0.6, lw=0, pad=1.0))
        if stack:
            _draw_stack(ax, h, v, stack)
        ax.set_ylim(bottom, top)
        ax.set_xlim(h.min(), h.max())
        _plane_labels(ax, r"\rho", "z", unit)
    else:
        ax.plot([0.0], [0.0], marker="*", color="tab:red", ms=12, mfc="none", mew=1.5)
        over = "above" if height is None or height >= zp else "below"
        ax.text(0.01, 0.01, f"star: {over} the source (z' = {zp:g}); plane z = {height:g}", transform=ax.transAxes,
                color="tab:red", fontsize=8, va="bottom", bbox=dict(facecolor="white", alpha=0.7, lw=0))
        ax.set_xlim(h.min(), h.max())
        ax.set_ylim(v.min(), v.max())
        _plane_labels(ax, "x - x'", "y - y'", unit)
    if note is not None:
        ax.annotate(note, xy=(0.0, 0.0), xycoords="axes fraction", xytext=(0, -40), textcoords="offset points",
                    ha="left", va="top", fontsize=8, color="0.25")
    ax.set_title(title, fontsize=10)
    fig.tight_layout()
    return fig


def _draw_stack(ax, h: np.ndarray, v: np.ndarray, faces: Sequence[float]) -> None:
    """A stack of layers over the plane rz: its cells of the grid grey, a band
    between its outer faces, a line at each face and its name."""
    from matplotlib.colors import ListedColormap

    bottom = faces[-1]
    inside = (v > bottom) & (v < 0)
    if inside.any():
        grey = np.where(np.broadcast_to(inside[None, :], (h.size, v.size)), 1.0, np.nan)
        ax.pcolormesh(h, v, np.ma.masked_invalid(grey).T, cmap=ListedColormap(["0.78"]), shading="nearest",
                      zorder=1.5)
    ax.axhspan(bottom, 0.0, color="0.78", zorder=1.4, lw=0)
    for i, face in enumerate(faces):
        ax.axhline(face, color="tab:cyan", lw=2.0 if i in (0, len(faces) - 1) else 0.8, zorder=2)
    ax.annotate(f"stack of {len(faces) - 1} layer{'s' if len(faces) > 2 else ''}", xy=(h.min(), 0.5 * bottom),
                xytext=(4, 0), textcoords="offset points", ha="left", va="center", fontsize=7, color="0.2",
                annotation_clip=True)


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
                  vmax: Optional[float] = None, unit: Optional[str] = None, stack: Optional[Sequence[float]] = None):
    """The figure of a map of a dipole's field: `vector` (E or H, shape
    ``(len(h), len(v), 3)``, in the units of :data:`E_UNIT` or
    :data:`H_UNIT`) over a plane (:func:`plane_figure`). `component` is the
    whole vector (``"E"``, ``"H"``: its modulus, with `quantity` ``"abs"`` or
    ``"abs2"``) or one Cartesian component (``"Ex"``, ..., ``"Hz"``); what is
    drawn of it is :func:`quenloc.field_quantity`'s. A component that is
    zero everywhere (by the dipole's symmetry) is drawn as a note. `unit`
    and `stack` as for :func:`plane_figure` (NaN inside the stack).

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
                        plane=plane, zp=zp, height=height, vmin=vmin, vmax=vmax, unit=unit, stack=stack,
                        zero_note=None if np.any(np.nan_to_num(field)) else f"${shown}$")


def save_png(fig, path) -> None:
    """Write a map's figure as PNG to `path` (a file name or a writable file)."""
    fig.savefig(path, format="png", bbox_inches="tight", pad_inches=0.15)


def draw_map(path: str, rho: np.ndarray, z: np.ndarray, zp: float, field: np.ndarray, *, title: str,
             quantity: str, component: str) -> None:
    """Write the PNG of :func:`map_figure` to `path`."""
    save_png(map_figure(rho, z, zp, field, title=title, quantity=quantity, component=component), path)


# ----------------------------------------------------------------------------
# An emitter: decay rates against height, and its emission pattern

#: The parts of a decay rate (:class:`quenloc.RateParts`), as drawn.
RATE_STYLES = {
    "total": dict(color="black", lw=2.0, label="total"),
    "up": dict(color="tab:blue", lw=1.3, label="radiated up"),
    "down": dict(color="tab:orange", lw=1.3, label="radiated down"),
    "nonradiative": dict(color="tab:red", lw=1.3, label="absorbed (nonradiative)"),
    "plasmon": dict(color="tab:green", lw=1.3, label="into the surface plasmon"),
}
#: Beside a stack: the labels of the parts "plasmon" (every bound mode) and
#: "nonradiative" (absorbed, or carried off along the stack by guided modes).
BOUND_LABEL = "into bound modes (plasmons, guided modes)"
NONRADIATIVE_BOUND_LABEL = "absorbed or guided (nonradiative)"
#: Beyond this height (in 1/k of the emitter's medium) the rates' slow
#: oscillations about 1 are shown again on a linear scale.
RATE_FAR = 1.0


def _emitter_words(sides: str, eps_upper: float, eps: Optional[complex], k_m: complex, names: Sequence,
                   stack: Optional[Sequence], unit: Optional[str], values: bool = True) -> str:
    """Where emitters are, e.g. 'above a lossy metal (ε = −10 − i)'; `sides`
    "above", "below" or "both"."""
    upper, lower = _media_words(eps_upper, eps, k_m, names=names, stack=stack, unit=unit, values=values)
    if stack:
        plain = _media_words(eps_upper, eps, k_m, names=names, values=values)[1]
        layers = stack_words(stack, unit, values)
        where = {"above": f"above {lower}", "below": f"inside {plain} below {layers}",
                 "both": f"on either side of {layers} on {plain}"}[sides]
    else:
        where = {"above": f"above {lower}", "below": f"inside {lower}", "both": f"on either side of {lower}"}[sides]
    if upper is not None and sides == "above":
        where = f"in {upper} {where}"
    return where


def rates_title(*, eps_upper: float, eps: Optional[complex], k_m: complex, sides: str = "above",
                names: Sequence = (None, None), stack: Optional[Sequence] = None, unit: Optional[str] = None,
                wavelength: Optional[float] = None) -> str:
    """The title of a figure of decay rates, e.g. 'Decay rates of an emitter
    above a lossy metal (ε = −10 − i)'; `sides` is where the emitters are:
    "above", "below" or "both". `names`: the materials' names of the upper
    and lower media (None for a number); `stack`: the layers between them,
    (name or None, eps, thickness) top down; `unit`: of the lengths (None:
    units of 1/k_p); `wavelength`: the vacuum wavelength, in `unit`."""
    where = _emitter_words(sides, eps_upper, eps, k_m, names, stack, unit)
    return (f"Decay rates of an emitter {where}{_at_wavelength(wavelength, unit)}\n"
            r"relative to the same emitter in the unbounded medium it sits in, $\Gamma/\Gamma_0$")


def spectrum_title(*, z: float, eps_upper: float, eps: Optional[complex], k_m: complex,
                   names: Sequence = (None, None), stack: Optional[Sequence] = None, unit: str = "nm") -> str:
    """The title of a spectrum of decay rates, e.g. 'Decay rates of an
    emitter at z = 10 nm above drude_metal, against the vacuum wavelength';
    the media as for :func:`rates_title` (materials by name, numbers where
    the permittivity is one)."""
    where = _emitter_words("above" if z > 0 else "below", eps_upper, eps, k_m, names, stack, unit, values=False)
    return (f"Decay rates of an emitter at $z = {length_tex(z, unit)}$ {where}\n"
            r"against the vacuum wavelength, relative to the same emitter in the unbounded medium it sits in, "
            r"$\Gamma/\Gamma_0$")


def _positive(values: np.ndarray) -> np.ndarray:
    """Values for a logarithmic axis: what is not positive is not drawn."""
    values = np.asarray(values, dtype=float)
    return np.where(values > 0, values, np.nan)


def rates_figure(z: np.ndarray, curves: dict, *, title: str, quasi_static: Optional[dict] = None,
                 unit: Optional[str] = None, far: float = RATE_FAR, bound: bool = False):
    """The figure of decay rates against the height `z` (units of 1/k_p, or
    of `unit`; nonzero; heights below the interface are drawn against their
    depth, in a row of their own).

    `curves` maps an orientation's name (e.g. "perpendicular") to its parts,
    a :class:`quenloc.RateParts` or a mapping of the part names of
    :data:`RATE_STYLES` to arrays over `z`; each orientation gets a column
    of panels on log-log axes with the total and every part that is not
    zero everywhere (no "down" above a lossy medium, no "plasmon" where
    there is none), the rate 1 of the unbounded medium dotted, and the
    quasi-static law of the quenching (`quasi_static`, the same keys, arrays
    over `z`) dashed where it is positive. Where the heights reach beyond
    twice `far` (by default :data:`RATE_FAR`, in the unit of `z`), a strip
    below repeats the totals from there on on linear axes, where their
    oscillations about 1 (the emitter's field and its reflection beating,
    with the period pi/k in the height) show. One legend under the panels;
    `bound`: the part "plasmon" is the power into every bound mode of a
    stack (plasmons and guided modes) and is labelled so.

    Returns
    -------
    matplotlib.figure.Figure
        A figure not registered with pyplot (close it by dropping it).
    """
    from matplotlib.figure import Figure

    z = np.asarray(z, dtype=float)
    parts = {name: {p: np.asarray(getattr(c, p) if hasattr(c, p) else c[p], dtype=float) for p in RATE_STYLES}
             for name, c in curves.items()}
    sides = [s for s, sel in (("above", z > 0), ("below", z < 0)) if sel.any()]
    rows = []  # (side, selection, far strip?)
    for side in sides:
        sel = z > 0 if side == "above" else z < 0
        rows.append((side, sel, False))
        if np.abs(z[sel]).max() > 2.0 * far:
            rows.append((side, sel & (np.abs(z) >= far), True))
    ncol = len(parts)
    ratios = [0.45 if strip else 1.0 for _, _, strip in rows]
    fig = Figure(figsize=(5.0 * ncol + 0.6, 1.0 + sum(4.0 * r for r in ratios)), dpi=120)
    grid = fig.add_gridspec(len(rows), ncol, height_ratios=ratios, hspace=0.35, wspace=0.08)
    # One scale for every log panel: the totals and radiated parts fill it; the
    # plasmon and the quasi-static law may run off its foot.
    shown = np.concatenate([v[np.isfinite(v) & (v > 0)] for c in parts.values()
                            for p, v in c.items() if p in ("total", "up", "down")] + [np.ones(1)])
    bottom = 10.0 ** math.floor(math.log10(0.5 * shown.min()))
    top = 1.6 * shown.max()
    handles = {}
    for r, (side, sel, strip) in enumerate(rows):
        x = np.abs(z[sel])
        order = np.argsort(x)
        x = x[order]
        for c, (name, part) in enumerate(parts.items()):
            ax = fig.add_subplot(grid[r, c])
            ax.axhline(1.0, color="0.35", lw=1.0, ls=":", zorder=1)
            handles.setdefault("unbounded", ax.lines[-1])
            if strip:
                ax.plot(x, part["total"][sel][order], **RATE_STYLES["total"])
                ax.set_xlim(x.min(), x.max())
                ax.set_ylabel(r"$\Gamma/\Gamma_0$ (linear)", fontsize=8)
                ax.tick_params(labelsize=8)
            else:
                ax.set_xscale("log")
                ax.set_xlim(x.min(), x.max())
                ax.set_yscale("log")
                ax.set_ylim(bottom, top)
                if top / bottom < 300:  # a decade or two: label 1, 2, 5 in each
                    from matplotlib.ticker import LogFormatterSciNotation, LogLocator

                    ax.yaxis.set_major_locator(LogLocator(subs=(1.0, 2.0, 5.0)))
                    ax.yaxis.set_major_formatter(LogFormatterSciNotation(labelOnlyBase=False))
                for p, style in RATE_STYLES.items():
                    values = part[p][sel][order]
                    if np.any(values != 0) and np.isfinite(values).any():
                        handles.setdefault(p, ax.plot(x, _positive(values), **style)[0])
                if quasi_static is not None and name in quasi_static:
                    q = np.asarray(quasi_static[name], dtype=float)[sel][order]
                    if np.any(q > 0):
                        handles.setdefault("quasi", ax.plot(x, _positive(np.where(q >= bottom, q, np.nan)),
                                                            color="0.15", lw=1.0, ls="--")[0])
                ax.set_title(f"{name} to the interface" if name in ("perpendicular", "parallel") else name,
                             fontsize=10)
                ax.set_ylabel(r"$\Gamma/\Gamma_0$")
            ax.grid(True, which="major", color="0.9", lw=0.6)
            if c > 0:
                ax.tick_params(labelleft=False)
                ax.set_ylabel("")
            if unit is None:
                ax.set_xlabel(r"height $z\ [1/k_p]$" if side == "above" else r"depth $-z\ [1/k_p]$ (emitter below)",
                              fontsize=9 if strip else None)
            else:
                ax.set_xlabel(f"height $z$ {_axis_unit(unit)}" if side == "above"
                              else f"depth $-z$ {_axis_unit(unit)} (emitter below)", fontsize=9 if strip else None)
        if strip:  # the strips of one row share their linear scale
            axes = fig.axes[-ncol:]
            lo = min(a.get_ylim()[0] for a in axes)
            hi = max(a.get_ylim()[1] for a in axes)
            for a in axes:
                a.set_ylim(lo, hi)
    labels = {**{p: s["label"] for p, s in RATE_STYLES.items()}, "unbounded": "unbounded medium (rate 1)",
              **({"plasmon": BOUND_LABEL, "nonradiative": NONRADIATIVE_BOUND_LABEL} if bound else {}),
              "quasi": r"quasi-static quenching, $\propto (k h)^{-3}$"}
    keys = [k for k in (*RATE_STYLES, "quasi", "unbounded") if k in handles]
    legend_rows = math.ceil(len(keys) / 4)
    height = fig.get_figheight()
    fig.legend([handles[k] for k in keys], [labels[k] for k in keys], loc="lower center", ncol=min(4, len(keys)),
               fontsize=9, frameon=False, bbox_to_anchor=(0.5, 0.0))
    fig.suptitle(title, fontsize=11)
    fig.subplots_adjust(left=0.6 / fig.get_figwidth() + 0.03, right=0.98, top=1.0 - 0.75 / height,
                        bottom=(0.6 + 0.22 * legend_rows) / height)
    return fig


#: The curves of a spectrum of decay rates (:func:`spectrum_figure`).
SPECTRUM_STYLES = {
    "total": dict(color="black", lw=2.0, label="total"),
    "radiated": dict(color="tab:blue", lw=1.4, label="radiated (up + down)"),
    "nonradiative": dict(color="tab:red", lw=1.4, label="nonradiative (absorbed)"),
    "plasmon": dict(color="tab:green", lw=1.1, ls="--", label="into the surface plasmon"),
}


def spectrum_figure(wavelength: np.ndarray, curves: dict, *, title: str, unit: str = "nm", bound: bool = False):
    """The figure of a spectrum of decay rates: against the vacuum
    `wavelength` (in `unit`), a panel per orientation of `curves` (a name
    such as "perpendicular" -> a :class:`quenloc.RateParts` or a mapping of
    its part names to arrays over the wavelengths) with the total, the
    radiated part (up + down), the nonradiative part and the part into the
    surface plasmon, each where it is not zero everywhere; `bound`: beside a
    stack, where that part is the power into every bound mode and the
    nonradiative part what is absorbed or guided. The panels share a y axis,
    logarithmic where the values span more than a decade and a half; the
    rate 1 of the unbounded medium dotted. One legend under the panels.

    Returns
    -------
    matplotlib.figure.Figure
        A figure not registered with pyplot (close it by dropping it).
    """
    from matplotlib.figure import Figure

    wavelength = np.asarray(wavelength, dtype=float)
    order = np.argsort(wavelength, kind="stable")
    x = wavelength[order]

    def part(c, name):
        return np.asarray(getattr(c, name) if hasattr(c, name) else c[name], dtype=float).reshape(-1)[order]

    drawn = {}
    for name, c in curves.items():
        drawn[name] = {"total": part(c, "total"), "radiated": part(c, "up") + part(c, "down"),
                       "nonradiative": part(c, "nonradiative"), "plasmon": part(c, "plasmon")}
    values = np.concatenate([v for d in drawn.values() for v in d.values()] + [np.ones(1)])
    positive = values[np.isfinite(values) & (values > 0)]
    lo, hi = float(positive.min()), float(positive.max())
    # The parts that matter within four decades of the largest: smaller ones run off the foot.
    lo = max(lo, hi * 1e-4)
    log = hi > 30.0 * lo
    ncol = len(drawn)
    fig = Figure(figsize=(5.0 * ncol + 0.6, 5.2), dpi=120)
    axes = fig.subplots(1, ncol, sharey=True, squeeze=False)[0]
    labels = {**{k: v["label"] for k, v in SPECTRUM_STYLES.items()}, "unbounded": "unbounded medium (rate 1)",
              **({"plasmon": BOUND_LABEL, "nonradiative": NONRADIATIVE_BOUND_LABEL} if bound else {})}
    handles = {}
    for ax, (name, d) in zip(axes, drawn.items()):
        handles.setdefault("unbounded", ax.axhline(1.0, color="0.35", lw=1.0, ls=":", zorder=1))
        for key, style in SPECTRUM_STYLES.items():
            v = d[key]
            if np.any(v != 0) and np.isfinite(v).any():
                handles.setdefault(key, ax.plot(x, _positive(v) if log else v, **style)[0])
        ax.set_title(f"{name} to the interface" if name in ("perpendicular", "parallel") else name, fontsize=10)
        ax.set_xlim(x.min(), x.max())
        ax.set_xlabel(f"vacuum wavelength {_axis_unit(unit)}")
        ax.grid(True, which="major", color="0.9", lw=0.6)
    if log:
        axes[0].set_yscale("log")
        axes[0].set_ylim(10.0 ** math.floor(math.log10(0.5 * lo)), 1.6 * hi)
    axes[0].set_ylabel(r"$\Gamma/\Gamma_0$" + (" (log scale)" if log else ""))
    keys = [k for k in (*SPECTRUM_STYLES, "unbounded") if k in handles]
    fig.legend([handles[k] for k in keys], [labels[k] for k in keys], loc="lower center", ncol=min(3, len(keys)),
               fontsize=9, frameon=False, bbox_to_anchor=(0.5, 0.0))
    fig.suptitle(title, fontsize=11)
    height = fig.get_figheight()
    fig.subplots_adjust(left=0.6 / fig.get_figwidth() + 0.04, right=0.98, top=1.0 - 0.8 / height,
                        bottom=(0.75 + 0.22 * math.ceil(len(keys) / 3)) / height, wspace=0.1)
    return fig


def pattern_title(moment: np.ndarray, *, z: float, eps_upper: float, eps: Optional[complex], k_m: complex,
                  azimuth: float, names: Sequence = (None, None), stack: Optional[Sequence] = None,
                  unit: Optional[str] = None, wavelength: Optional[float] = None) -> str:
    """The title of an emission pattern, e.g. 'Emission of a vertical dipole
    at z = 0.05/k_p above a dielectric (ε = 2.25)' and the plane it is drawn
    in; `names`, `stack`, `unit` and `wavelength` as for :func:`rates_title`."""
    upper, lower = _media_words(eps_upper, eps, k_m, names=names, stack=stack, unit=unit)
    if z > 0:
        where = f"at $z = {length_tex(z, unit)}$ above {lower}"
        if upper is not None:
            where = f"in {upper} {where}"
    else:
        where = f"at $z = {length_tex(z, unit)}$ " + _emitter_words("below", eps_upper, eps, k_m, names, stack, unit)
    where += _at_wavelength(wavelength, unit)
    if azimuth % 180 == 0:
        plane = "the $x$–$z$ plane"
    elif azimuth % 180 == 90:
        plane = "the $y$–$z$ plane"
    else:
        plane = f"the vertical plane at azimuth {azimuth:g}°"
    return f"Emission of {_dipole_words(moment)} {where}\npower per solid angle in {plane}"


def pattern_figure(psi: np.ndarray, power: np.ndarray, *, title: str, azimuth: float = 0.0,
                   upper_label: str = "upper medium", lower_label: str = "lower medium", lower_drawn: bool = True,
                   critical: Sequence[float] = (), bfp: Optional[dict] = None):
    """The figure of an emission pattern: a polar diagram of `power`
    (dP/dOmega / P0 over the directions `psi`, radians clockwise from +z
    through the side at `azimuth` degrees: psi = theta there and
    2 pi - theta on the opposite side) with the interface drawn as a line
    through the emitter, the lower half-space shaded (and its pattern drawn
    only if `lower_drawn`: a lossy medium has no far field) and the critical
    angle's directions `critical` (values of psi) dashed.

    With `bfp` (a dict of :func:`quenloc.back_focal_plane`'s ``s_x``,
    ``s_y`` and ``image``, its ``na``, the ``medium`` the objective looks
    from and ``critical_s``, the critical angle's n sin theta or None),
    the back-focal-plane image beside it: a disc on a colour scale, axes in
    n sin theta, the aperture's circle, the critical angle's circle and the
    plane of the polar diagram.

    Returns
    -------
    matplotlib.figure.Figure
        A figure not registered with pyplot (close it by dropping it).
    """
    from matplotlib.figure import Figure

    psi = np.asarray(psi, dtype=float)
    power = np.asarray(power, dtype=float)
    lower = (psi > 0.5 * np.pi) & (psi < 1.5 * np.pi)
    drawn = np.where(lower & (not lower_drawn), np.nan, power)
    fig = Figure(figsize=(12.0 if bfp is not None else 6.6, 7.0), dpi=120)
    ax = fig.add_subplot(1, 2 if bfp is not None else 1, 1, projection="polar")
    ax.set_theta_zero_location("N")
    ax.set_theta_direction(-1)
    top = float(np.nanmax(drawn)) if np.isfinite(drawn).any() else 1.0
    top = top * 1.08 if top > 0 else 1.0
    half = np.linspace(0.5 * np.pi, 1.5 * np.pi, 181)
    ax.fill_between(half, 0.0, top, color="0.92", zorder=0, lw=0)
    ax.fill(psi, np.nan_to_num(drawn), color="tab:blue", alpha=0.18, lw=0)
    ax.plot(psi, drawn, color="tab:blue", lw=1.6)
    ax.plot([0.5 * np.pi, 0.5 * np.pi], [0.0, top], color="tab:cyan", lw=2.0)
    ax.plot([1.5 * np.pi, 1.5 * np.pi], [0.0, top], color="tab:cyan", lw=2.0)
    for i, c in enumerate(critical):
        ax.plot([c, c], [0.0, top], color="0.3", lw=1.0, ls="--",
                label=None if i else "critical angle")
    ax.set_ylim(0.0, top)
    ticks = np.arange(0, 360, 30)
    ax.set_thetagrids(ticks, [f"{t if t <= 180 else 360 - t}°" for t in ticks], fontsize=8)
    ax.tick_params(axis="y", labelsize=7, labelcolor="0.35")
    ax.text(-0.06, 0.99, f"{upper_label}\n(above)", transform=ax.transAxes, ha="left", va="top", fontsize=8)
    ax.text(-0.06, 0.01, f"{lower_label}\n(below)" + ("" if lower_drawn else ":\nno far field"),
            transform=ax.transAxes, ha="left", va="bottom", fontsize=8)
    ax.plot([], [], color="tab:cyan", lw=2.0, label="interface")
    ax.legend(loc="upper right", bbox_to_anchor=(1.12, 1.08), fontsize=8, frameon=False)
    ax.set_title(r"$\mathrm{d}P/\mathrm{d}\Omega\,/\,P_0$ against the polar angle $\theta$ from $+z$;"
                 f"\nright: azimuth φ = {azimuth % 360:g}°, left: φ = {(azimuth + 180) % 360:g}°", fontsize=9, pad=22)
    if bfp is not None:
        _bfp_axes(fig, fig.add_subplot(1, 2, 2), bfp, azimuth)
    fig.suptitle(title, fontsize=11)
    fig.subplots_adjust(left=0.06, right=0.94, top=1.0 - 1.55 / 7.0, bottom=0.07, wspace=0.3)
    return fig


def _bfp_axes(fig, ax, bfp: dict, azimuth: float) -> None:
    """The back-focal-plane image on `ax`, with its colour bar."""
    from matplotlib.patches import Circle
    from mpl_toolkits.axes_grid1 import make_axes_locatable

    s_x, s_y, image, na = bfp["s_x"], bfp["s_y"], bfp["image"], float(bfp["na"])
    mesh = ax.pcolormesh(s_x, s_y, np.ma.masked_invalid(image), cmap="inferno", shading="nearest")
    ax.set_aspect("equal")
    ax.add_patch(Circle((0, 0), na, fill=False, color="0.25", lw=1.2, label=f"aperture, NA = {na:g}"))
    if bfp.get("critical_s") is not None and bfp["critical_s"] < na:
        ax.add_patch(Circle((0, 0), bfp["critical_s"], fill=False, color="tab:cyan", lw=1.2, ls="--",
                            label=f"critical angle, $n\\sin\\theta = {bfp['critical_s']:.4g}$"))
    a = math.radians(azimuth)
    ax.plot([-na * math.cos(a), na * math.cos(a)], [-na * math.sin(a), na * math.sin(a)], color="0.7", lw=0.9,
            ls="-.", label="plane of the polar diagram")
    ax.set_xlim(-1.05 * na, 1.05 * na)
    ax.set_ylim(-1.05 * na, 1.05 * na)
    ax.set_xlabel(r"$s_x = n \sin\theta \cos\phi$")
    ax.set_ylabel(r"$s_y = n \sin\theta \sin\phi$")
    ax.set_facecolor("white")
    ax.legend(loc="upper left", bbox_to_anchor=(0.0, -0.1), fontsize=8, frameon=False, ncol=2)
    ax.set_title(f"back focal plane of an objective in the {bfp['medium']} medium", fontsize=9)
    cax = make_axes_locatable(ax).append_axes("right", size="4%", pad=0.1)
    fig.colorbar(mesh, cax=cax, label=r"$\mathrm{d}P/\mathrm{d}s_x\mathrm{d}s_y\,/\,P_0$")
