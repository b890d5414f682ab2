"""Self-checks of the plane-wave reference tests/field_reference.py: equal
media against the closed forms of G and curl G (near, far, on the axis, on the
interface), the stationary-phase far field, and the agreement of its cheaper
setting with the default where the branch points and the surface-plasmon pole
crowd the real axis.

Reference values come through the `field_truth` fixture (kept in pytest's
cache between runs)."""

import math

import pytest
from field_reference import (
    DPS,
    curl_green_homogeneous,
    far_field,
    green_homogeneous,
)
from mpmath import mp


def rel(a, b):
    """Largest entry difference over the largest entry of b."""
    return max(abs(a[i, j] - b[i, j]) for i in range(3) for j in range(3)) / max(
        abs(b[i, j]) for i in range(3) for j in range(3)
    )


EPS = 2.25  # both media, k = 1.5 at k0 = 1
EQUAL = {
    "near": ((0.3, 0.4, 0.3), (0.0, 0.0, -0.2)),  # s >= rho / 4: real-axis tail with J_n
    "axis": ((0.0, 0.0, 0.4), (0.0, 0.0, -0.3)),
    "observer_on_interface": ((1.0, 0.2, 0.0), (0.0, 0.0, -0.5)),
    "source_on_interface": ((0.7, 0.9, 0.7), (0.1, -0.2, 0.0)),
    "both_on_interface": ((1.2, -1.6, 0.0), (0.0, 0.0, 0.0)),  # no vertical decay: Hankel rays
    "far": ((18.0, 24.0, 20.0), (0.0, 0.0, -1.0)),  # long head, many oscillations
}


@pytest.mark.parametrize("r, r_source", list(EQUAL.values()), ids=list(EQUAL))
def test_equal_media_give_the_homogeneous_closed_forms(field_truth, r, r_source):
    G, C = field_truth(1.0, EPS, EPS, r, r_source)
    k = math.sqrt(EPS)
    with mp.workdps(DPS):
        assert rel(G, green_homogeneous(k, r, r_source)) < 1e-24
        assert rel(C, curl_green_homogeneous(k, r, r_source)) < 1e-24


def test_far_field_limit_is_approached_like_one_over_kr(field_truth):
    """Glass below vacuum, direction 30 degrees from the normal: the relative
    deviation from the stationary-phase field times k_p R0 stays near 1."""
    theta, phi = math.radians(30.0), math.radians(40.0)
    r_source = (0.2, -0.1, -0.5)
    scaled = []
    for R0 in (10.0, 40.0, 160.0):
        r = (
            r_source[0] + R0 * math.sin(theta) * math.cos(phi),
            r_source[1] + R0 * math.sin(theta) * math.sin(phi),
            R0 * math.cos(theta),
        )
        G, C = field_truth(1.0, 1.0, 2.25, r, r_source)
        with mp.workdps(DPS):
            scaled.append(
                (
                    R0 * rel(G, far_field(1.0, 1.0, 2.25, r, r_source)),
                    R0 * rel(C, far_field(1.0, 1.0, 2.25, r, r_source, curl=True)),
                )
            )
    for g, c in scaled:
        assert 0.5 < g < 2.0 and 0.5 < c < 2.0, scaled
    # and the O(1/(k R0)) coefficient itself settles
    assert abs(scaled[-1][0] - scaled[-2][0]) < abs(scaled[1][0] - scaled[0][0]), scaled


@pytest.mark.parametrize(
    "eps_m, r, r_source",
    [
        (-10 - 1j, (1.5, 0.5, 0.4), (0.2, 0.1, 0.0)),  # surface-plasmon pole 0.006 below the axis
        (36 - 1.2j, (3.0, 4.0, 0.0), (0.0, 0.0, 0.0)),  # branch point 0.1 below the axis, Hankel rays
    ],
    ids=["metal", "high_index"],
)
def test_reduced_rule_agrees_with_the_default(field_truth, eps_m, r, r_source):
    """tests/test_fields_formulas.py takes the reference at 20 digits with a
    14-point rule (same points, so these values are shared); it agrees with the
    default 30 digits and 20-point rule far below the 1e-10 tested there."""
    G, C = field_truth(1.0, 1.0, eps_m, r, r_source)
    G2, C2 = field_truth(1.0, 1.0, eps_m, r, r_source, dps=20, n_gauss=14)
    with mp.workdps(DPS):
        assert rel(G2, G) < 1e-15
        assert rel(C2, C) < 1e-15
