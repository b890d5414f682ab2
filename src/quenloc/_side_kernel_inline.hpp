// Kernels of the fields for the other placements of source and observer:
// both above the interface (the reflected part), both below it (the part
// reflected back into the lower medium) and the source above with the
// observer below (transmitted downwards).  The table of their eleven
// integrals is quenloc._side_kernels.integrals.
//
// Each placement's E is the common exp(g_m zp - g_p z) of the path at
// mapped heights (z, zp) >= 0 >= zp; the caller maps:
//   reflected above:   z = z_obs + z_src,  zp = 0
//   reflected below:   z = 0,              zp = z_obs + z_src
//   transmitted down:  z = z_src,          zp = z_obs
// so that the path, its far-zone loops and the column method's member sums
// take these kernels as they take the others.
//
// With the observer's and the source's media o, s, their plane waves'
// vertical directions sigma_o, sigma_s (+1 upwards) and the TE and TM
// amplitudes A, B of the plane-wave dyad A s s + B a b
// (a = (-i sigma_o g_o u, -lam), b = (-i sigma_s g_s u, -lam)),
// K_A = lam E A and K_B = lam E B, the integrals are
//   0 A0 = int K_A J0               1 B1 = int B' K_B J0,  B' = -sigma_o sigma_s g_o g_s
//   2 X2 = int (B' K_B - K_A) J1/x  3 B3 = int lam^2 K_B J0
//   4 B4 = int sigma_o lam g_o K_B J1     5 B5 = int -sigma_s lam g_s K_B J1
//   6 R1 = int (sigma_o g_o K_A + k_o^2 sigma_s g_s K_B) J0
//   7 R2 = int (sigma_o g_o K_A - k_o^2 sigma_s g_s K_B) J0
//   8 R3 = the same with J1/x      9 R4 = int lam K_A J1     10 R5 = int lam K_B J1
// (quenloc._side_fields assembles G and curl G from them).  Both reflections
// have B5 = B4 and leave B5 out: five integrals for G, ten with curl G,
// as the transmitted field upwards; the field transmitted downwards takes six
// and eleven.
#pragma once

#include <complex>
#include <stdexcept>
#include <type_traits>

#include "_field_kernel_inline.hpp"

namespace ql680 {

// The placements, numbered as quenloc._side_kernels numbers them.
enum SidePlacement { QL_REFLECTED_ABOVE = 1, QL_REFLECTED_BELOW = 2, QL_TRANSMITTED_DOWN = 3 };

inline constexpr int QL_SIDE_GREEN = 6;
inline constexpr int QL_SIDE_FIELDS = 11;

inline constexpr int QL_SIDE_BESSEL[QL_SIDE_FIELDS] = {BESSEL_J0, BESSEL_J0, BESSEL_J1X, BESSEL_J0,
                                                       BESSEL_J1, BESSEL_J1, BESSEL_J0, BESSEL_J0,
                                                       BESSEL_J1X, BESSEL_J1, BESSEL_J1};
// A reflection's two vertical integrals are one (B5 = B4): it leaves B5 out,
// and its curl integrals follow B4.
inline constexpr int QL_REFLECTED_BESSEL[QL_SIDE_FIELDS - 1] = {BESSEL_J0, BESSEL_J0, BESSEL_J1X, BESSEL_J0,
                                                                BESSEL_J1, BESSEL_J0, BESSEL_J0, BESSEL_J1X,
                                                                BESSEL_J1, BESSEL_J1};

// The kernel set of placement P.  e = 2 lam E (times any factor), so that
// K_A = e A / 2 and K_B = e B / 2.  Reflection amplitudes from the Fresnel
// coefficients over the source medium's root, written without cancellation:
// g_p - g_m = dk2 / (g_p + g_m) and k_m^2 g_p - k_p^2 g_m = dk2 (g_p + k_p^2 / (g_p + g_m)),
// so that equal media give exactly zero.
//   above: A = r_s / g_p = dk2 / (g_p (g_p + g_m)^2),  B = r_p / (k_p^2 g_p)
//   below: A = -dk2 / (g_m (g_p + g_m)^2),             B = r'_p / (k_m^2 g_m)
//   down:  A = 2 / (g_p + g_m),                        B = 2 / D
// The 1 / g of a reflection is the source's plane-wave weight; it is
// singular at that medium's branch point, which the paths keep clear of.
template <int P>
struct SideFields {
    static_assert(P == QL_REFLECTED_ABOVE || P == QL_REFLECTED_BELOW || P == QL_TRANSMITTED_DOWN, "no such placement");
    static constexpr bool down = P == QL_TRANSMITTED_DOWN;
    static constexpr const int* bessel = down ? QL_SIDE_BESSEL : QL_REFLECTED_BESSEL;
    static constexpr int n_green = down ? QL_SIDE_GREEN : QL_SIDE_GREEN - 1;
    static constexpr int n_fields = n_green + 5;

    template <int NC>
    static void parts(const cd& lam, const cd& g_p, const cd& g_m, const cd& e, const cd& den, const CoreSix& pair,
                      cd* out) {
        static_assert(NC == n_green || NC == n_fields, "G's integrals, or G's and curl G's");
        const cd inv_sum = ql_contour::ql_recip(g_p + g_m);
        const cd inv_den = ql_contour::ql_recip(den);
        const cd lam2 = lam * lam;
        cd k_a, k_b, b1, b4, b5, x2;
        if constexpr (P == QL_TRANSMITTED_DOWN) {
            k_a = e * inv_sum;
            k_b = e * inv_den;
            b1 = -(g_p * g_m) * k_b;
            x2 = -lam2 * k_b;  // lam^2 B = A - B' for transmission
            b4 = -(lam * g_m) * k_b;
            b5 = (lam * g_p) * k_b;
        } else {
            const cd g = P == QL_REFLECTED_ABOVE ? g_p : g_m;
            const cd q = (P == QL_REFLECTED_ABOVE ? 0.5 : -0.5) * pair.dk2 * e * ql_contour::ql_recip(g);
            const cd k2 = P == QL_REFLECTED_ABOVE ? pair.kp2 : pair.km2;
            k_a = q * (inv_sum * inv_sum);
            k_b = q * ((g_p + pair.kp2 * inv_sum) * inv_den) * ql_contour::ql_recip(k2);
            b1 = (g * g) * k_b;
            x2 = b1 - k_a;
            // sigma_o lam g_o = -sigma_s lam g_s: both vertical integrals are one.
            b4 = (P == QL_REFLECTED_ABOVE ? 1.0 : -1.0) * (lam * g) * k_b;
        }
        out[0] = k_a;
        out[1] = b1;
        out[2] = x2;
        out[3] = lam2 * k_b;
        out[4] = b4;
        if constexpr (down) out[5] = b5;
        if constexpr (NC == n_fields) {
            cd r1, r2;
            if constexpr (P == QL_REFLECTED_ABOVE) {
                r1 = g_p * (k_a - pair.kp2 * k_b);
                r2 = g_p * (k_a + pair.kp2 * k_b);
            } else if constexpr (P == QL_REFLECTED_BELOW) {
                r1 = g_m * (pair.km2 * k_b - k_a);
                r2 = -g_m * (k_a + pair.km2 * k_b);
            } else {
                r1 = -(g_m * k_a + pair.km2 * g_p * k_b);
                // -g_m A + k_m^2 g_p B = lam^2 dk2 B / (g_p + g_m): no cancellation.
                r2 = lam2 * (pair.dk2 * inv_sum) * k_b;
            }
            cd* curl = out + n_green;
            curl[0] = r1;
            curl[1] = r2;
            curl[2] = r2;
            curl[3] = lam * k_a;
            curl[4] = lam * k_b;
        }
    }
};

// f(std::integral_constant<int, NC>{}) for Kind's count of G's integrals or
// of G's and curl G's; any other count is refused before any work.
template <class Kind, class F>
inline auto by_side_count(int n_integrals, const F& f) {
    if (n_integrals == Kind::n_green) return f(std::integral_constant<int, Kind::n_green>{});
    if (n_integrals == Kind::n_fields) return f(std::integral_constant<int, Kind::n_fields>{});
    throw std::invalid_argument(Kind::n_green == QL_SIDE_GREEN
                                    ? "n_integrals must be 6 (G) or 11 (G and curl G) for this placement"
                                    : "n_integrals must be 5 (G) or 10 (G and curl G) for this placement");
}

// f(SideFields<P>{}) for the placement's number.
template <class F>
inline auto by_placement(int placement, const F& f) {
    if (placement == QL_REFLECTED_ABOVE) return f(SideFields<QL_REFLECTED_ABOVE>{});
    if (placement == QL_REFLECTED_BELOW) return f(SideFields<QL_REFLECTED_BELOW>{});
    if (placement == QL_TRANSMITTED_DOWN) return f(SideFields<QL_TRANSMITTED_DOWN>{});
    throw std::invalid_argument("placement must be 1 (reflected above), 2 (reflected below) or 3 (transmitted down)");
}

}  // namespace ql680

namespace ql680 {

// Kernels of an emitter's decay rate: the scattered field at the emitter
// itself (rho = 0), reflected above (P = QL_REFLECTED_ABOVE, mapped heights
// z = 2h, zp = 0) or below (P = QL_REFLECTED_BELOW, z = 0, zp = -2h), less
// its image: the quasi-static limit beta = (k_other^2 - k_o^2) / (k_other^2 + k_o^2)
// of the TM reflection coefficient, taken with the exact vertical
// wavenumber, integrates in closed form (quenloc._rates); what is left,
// (r_p - beta) = 2 k_p^2 k_m^2 dk2 / ((g_p + g_m) D (k_p^2 + k_m^2)) for
// the upper side (its negative below), falls like 1 / lam^2, so that near
// the interface the two integrals carry a small fraction of the field and
// the small imaginary part of the whole (the decay rate) keeps its digits.
//   0: lam^2 K_B     (4 pi G_zz)       1: K_A + g_o^2 K_B   (8 pi G_xx)
// with K_B of r_p - beta in place of r_p; both with J0, which is 1 at rho = 0.
inline constexpr int QL_RATE_INTEGRALS = 2;
inline constexpr int QL_RATE_BESSEL[QL_RATE_INTEGRALS] = {BESSEL_J0, BESSEL_J0};

template <int P>
struct RateFields {
    static_assert(P == QL_REFLECTED_ABOVE || P == QL_REFLECTED_BELOW, "an emitter's own side");
    static constexpr const int* bessel = QL_RATE_BESSEL;

    template <int NC>
    static void parts(const cd& lam, const cd& g_p, const cd& g_m, const cd& e, const cd& den, const CoreSix& pair,
                      cd* out) {
        static_assert(NC == QL_RATE_INTEGRALS, "the rates take two integrals");
        constexpr bool above = P == QL_REFLECTED_ABOVE;
        const cd g = above ? g_p : g_m;
        const cd inv_sum = ql_contour::ql_recip(g_p + g_m);
        const cd inv_g = ql_contour::ql_recip(g);
        const cd k_a = (above ? 0.5 : -0.5) * pair.dk2 * e * inv_g * (inv_sum * inv_sum);
        const cd k_other2 = above ? pair.km2 : pair.kp2;
        const cd k_b = (above ? 1.0 : -1.0) * e * k_other2 * pair.dk2 * inv_sum * ql_contour::ql_recip(den) * inv_g *
                       ql_contour::ql_recip(pair.kp2 + pair.km2);
        out[0] = (lam * lam) * k_b;
        out[1] = k_a + (g * g) * k_b;
    }
};

}  // namespace ql680
