"""quenloc: near field of sources at a planar interface.

The six Sommerfeld integrals of a source in the lower medium and an observer
in the upper medium, for whole NumPy arrays of points, evaluated by a parallel
C++ core (:mod:`quenloc._near_interface_accel`) with NumPy fallbacks, and
from them and their kin the field of an electric dipole anywhere around the
interface (the dyadic Green's function, E and H) and what an emitter makes
of it: decay rates, the local density of states, emission patterns and
energy transfer.

Start with :func:`six_integrals` and :func:`k_medium`; the component indices
``U, V, W, W_P, V_PM, W_M`` name the last axis of every result.  For fields,
:func:`green_tensor`, :func:`dipole_field` and :func:`field_quantity`; for what
a dipole at the interface sends out, :func:`emission_pattern` and
:func:`back_focal_plane`; for an emitter, :func:`decay_rates`,
:func:`quasi_static_rates`, :func:`ldos` and :func:`transfer_rate`.  The
fields, patterns and rates take a stack of layers between the media
(``layers=``, pairs of permittivity and thickness or :class:`Layer`
records) and, wherever a permittivity goes, a material of
:mod:`quenloc.materials`; an array of wavenumbers gives a spectrum.  For
permittivities that depend on the wavelength (Drude-Lorentz models, tables,
shipped metals), :mod:`quenloc.materials` with :func:`as_material` and
:func:`permittivity`.
"""

__version__ = "0.1.0"

from . import _api, _green, materials
from ._api import AUTO_MEMBERS_PER_RHO, COMPONENTS, U, V, V_PM, W, W_M, W_P, six_integrals
from ._patterns import back_focal_plane, emission_pattern
from ._green import FIELD_QUANTITIES, dipole_field, field_quantity, green_tensor
from ._media import k_medium
from ._np_contour import gauss_legendre
from ._rates import DecayRates, RateParts, decay_rates, ldos, quasi_static_rates, transfer_rate
from ._stack import Layer
from .materials import as_material, permittivity

__all__ = ["__version__", "six_integrals", "green_tensor", "dipole_field", "field_quantity", "k_medium",
           "gauss_legendre", *(n for n in _api.__all__ if n != "six_integrals"), "FIELD_QUANTITIES",
           "emission_pattern", "back_focal_plane", "decay_rates", "DecayRates", "RateParts", "quasi_static_rates",
           "ldos", "transfer_rate", "as_material", "permittivity", "Layer"]
