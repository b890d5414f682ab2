"""quenloc: near field of sources at a planar interface.

The six Sommerfeld integrals of a source in the lower medium and an observer
in the upper medium, evaluated for whole arrays of points by the native
module :mod:`quenloc._near_interface_accel`.
"""

__version__ = "0.1.0"
