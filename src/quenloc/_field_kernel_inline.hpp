// Kernels of the integrals of the fields (G and curl G) and their integrands
// on the common path: each component with its own Bessel factor, J0, J1 or
// J1(x)/x of x = lam rho, and on the rays the Hankel halves of order 0 and 1.
// The table of the ten integrals is quenloc._fields.INTEGRALS.
#pragma once

#include <complex>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include <xsf/bessel.h>

#include "_bessel_inline.hpp"
#include "_branch_cut_inline.hpp"
#include "_contour_engine_inline.hpp"
#include "_spectral_kernel_inline.hpp"

// ql680: the adaptive method (contour integration point by point) and the kernels it integrates.
namespace ql680 {

using cd = std::complex<double>;

// The Bessel factor of a component.
enum BesselKind { BESSEL_J0 = 0, BESSEL_J1 = 1, BESSEL_J1X = 2 };

// G needs the first five integrals, curl G the other five.
inline constexpr int QL_GREEN_INTEGRALS = 5;
inline constexpr int QL_FIELD_INTEGRALS = 10;

// f(std::integral_constant<int, NC>{}) for the count of integrals a caller
// asks for, five (G) or ten (G and curl G); any other count is refused
// before any work.
template <class F>
inline auto by_field_count(int n_integrals, const F& f) {
    if (n_integrals == QL_GREEN_INTEGRALS) return f(std::integral_constant<int, QL_GREEN_INTEGRALS>{});
    if (n_integrals == QL_FIELD_INTEGRALS) return f(std::integral_constant<int, QL_FIELD_INTEGRALS>{});
    throw std::invalid_argument("n_integrals must be 5 (G) or 10 (G and curl G)");
}

// Bessel factor of each integral, in the order of quenloc._fields.INTEGRALS:
// U, V_PM, V_LLX, V_RP, V_RM, U_P, W_LL, W_LLX, V_R, U_R.
inline constexpr int QL_FIELD_BESSEL[QL_FIELD_INTEGRALS] = {BESSEL_J0, BESSEL_J0, BESSEL_J1X, BESSEL_J1, BESSEL_J1,
                                                            BESSEL_J0, BESSEL_J0, BESSEL_J1X, BESSEL_J1, BESSEL_J1};

// The first NC kernels at lam from the vertical wavenumbers and e, which is
// 2 lam E (times any factor of the path) for the adaptive method and 2 lam for
// the column method's member-independent parts.  dk2 = k_m^2 - k_p^2 formed as
// (k_m - k_p)(k_m + k_p): g_p - g_m = dk2 / (g_p + g_m) keeps its digits for
// nearly equal media and far out, where the difference would cancel.
// field_parts_den takes the denominator k_p^2 g_m + k_m^2 g_p as den (the
// far-zone path forms it without cancellation next to the pole).
template <int NC>
inline void field_parts_den(const cd& lam, const cd& g_p, const cd& g_m, const cd& e, const cd& den, const cd& dk2,
                            cd* out) {
    static_assert(NC == QL_GREEN_INTEGRALS || NC == QL_FIELD_INTEGRALS, "G takes five integrals, G and curl G ten");
    const cd inv_sum = ql_contour::ql_recip(g_p + g_m);
    const cd k_u = e * inv_sum;
    const cd k_v = e * ql_contour::ql_recip(den);
    const cd lam2 = lam * lam;
    out[0] = k_u;
    out[1] = -(g_p * g_m) * k_v;
    out[2] = lam2 * k_v;
    out[3] = (lam * g_p) * k_v;
    out[4] = -(lam * g_m) * k_v;
    if constexpr (NC == QL_FIELD_INTEGRALS) {
        const cd k_w = (dk2 * inv_sum) * k_v;
        out[5] = -g_p * k_u;
        out[6] = lam2 * k_w;
        out[7] = out[6];
        out[8] = -lam * k_v;
        out[9] = -lam * k_u;
    }
}

template <int NC>
inline void field_parts(const cd& lam, const cd& g_p, const cd& g_m, const cd& e, const cd& kp2, const cd& km2,
                        const cd& dk2, cd* out) {
    field_parts_den<NC>(lam, g_p, g_m, e, kp2 * g_m + km2 * g_p, dk2, out);
}

// J0(x), J1(x) and J1(x)/x, indexed by BesselKind.
inline void bessel_factors(const cd& x, cd* b) {
    ql_contour::bessel_j0_j1x(x, b[BESSEL_J0], b[BESSEL_J1X]);
    b[BESSEL_J1] = x * b[BESSEL_J1X];
}

// The Hankel functions of the first (kind 1) or second kind (kind 2) that
// J0, J1 and J1(x)/x are the half sums of: H0, H1 and H1 / x.
inline void hankel_factors(int kind, const cd& x, cd* b) {
    b[BESSEL_J0] = hankel0(kind, x);
    b[BESSEL_J1] = kind == 1 ? xsf::cyl_hankel_1(1.0, x) : xsf::cyl_hankel_2(1.0, x);
    b[BESSEL_J1X] = b[BESSEL_J1] / x;
}

// hankel_factors of the second kind on the far-zone path: there |x| is large
// and Re x >= 0 at nearly every node, and the expansions, with the
// exponential apart, stay finite deep in the lower half-plane, where xsf's
// order 1 overflows before the value underflows (Im x near -700).
inline void hankel2_factors_far(const cd& x, cd* b) {
    constexpr double big2 = ql_contour::QL_HANKEL_BIG * ql_contour::QL_HANKEL_BIG;
    const double nx = ql_contour::ql_norm2(x);
    if (x.real() >= 0.0 && nx >= big2 && nx <= std::numeric_limits<double>::max()) {
        b[BESSEL_J0] = ql_contour::hankel0_large(2, x);
        b[BESSEL_J1] = ql_contour::hankel1_2_large(x);
        b[BESSEL_J1X] = b[BESSEL_J1] / x;
        return;
    }
    hankel_factors(2, x, b);
}

// The kernels of the transmitted fields, source below and observer above
// (the ten integrals of quenloc._field_kernels.INTEGRALS): the kernel set of
// FieldCore and the integrands built on it.  A kernel set gives each
// integral's Bessel factor (bessel), how many integrals G and G with curl G
// take, and parts<NC>, the first NC kernels from the roots, e = 2 lam E
// (times any factor) and the denominator k_p^2 g_m + k_m^2 g_p.
struct UpFields {
    static constexpr const int* bessel = QL_FIELD_BESSEL;
    static constexpr int n_green = QL_GREEN_INTEGRALS;
    static constexpr int n_fields = QL_FIELD_INTEGRALS;

    template <int NC>
    static void parts(const cd& lam, const cd& g_p, const cd& g_m, const cd& e, const cd& den, const CoreSix& pair,
                      cd* out) {
        field_parts_den<NC>(lam, g_p, g_m, e, den, pair.dk2, out);
    }
};

// Kernel of the first NC integrals of kernel set Kind for one
// source/observer pair, times fac (a factor of the path, such as its
// d lam / dt); the pair and the media as CoreSix holds them, and the kernel
// set itself (empty, or what it needs beyond the media: a stack's layers).
template <int NC, class Kind = UpFields>
struct FieldCore {
    CoreSix pair;
    Kind kind{};

    void operator()(const cd& lam, const cd& fac, cd* out) const {
        const cd g_p = gamma_cut(lam, pair.k_p);
        const cd g_m = gamma_cut(lam, pair.k_m);
        const cd e = (2.0 * ql_contour::ql_exp(g_m * pair.zp - g_p * pair.z) * lam) * fac;
        kind.template parts<NC>(lam, g_p, g_m, e, pair.kp2 * g_m + pair.km2 * g_p, pair, out);
    }

    // The same at lam from roots and denominator given by the caller.
    void given(const cd& lam, const cd& g_p, const cd& g_m, const cd& den, const cd& fac, cd* out) const {
        const cd e = (2.0 * ql_contour::ql_exp(g_m * pair.zp - g_p * pair.z) * lam) * fac;
        kind.template parts<NC>(lam, g_p, g_m, e, den, pair, out);
    }
};

// FieldCore times each component's Bessel factor of lam rho, on the head
// arch and the real axis; with or without a factor of the path.
template <int NC, class Kind = UpFields>
struct FieldBessel {
    const FieldCore<NC, Kind>& core;
    double rho;

    void operator()(const cd& lam, cd* out) const { (*this)(lam, cd(1.0, 0.0), out); }

    void operator()(const cd& lam, const cd& fac, cd* out) const {
        core(lam, fac, out);
        cd b[3];
        bessel_factors(lam * rho, b);
        for (int c = 0; c < NC; ++c) out[c] = out[c] * b[Kind::bessel[c]];
    }
};

// Integrand along the ray lam = lam0 + t dir: FieldCore times the Jacobian dir
// and each component's Hankel half (RAY_H1, RAY_H2: half the Hankel function),
// or on the single ray of rho = 0 (RAY_ONE) its Bessel factor at 0: J0 = 1,
// J1 = 0, J1(x)/x = 1/2.
template <int NC, class Kind = UpFields>
struct FieldRay {
    const FieldCore<NC, Kind>& core;
    cd lam0;
    cd dir;
    double rho;
    int kind;

    void operator()(double t, cd* out) const {
        const cd lam = lam0 + t * dir;
        cd b[3] = {1.0, 0.0, 0.5};
        if (kind == RAY_ONE) {
            core(lam, dir, out);
        } else {
            core(lam, 0.5 * dir, out);
            hankel_factors(kind == RAY_H1 ? 1 : 2, lam * rho, b);
        }
        for (int c = 0; c < NC; ++c) out[c] = out[c] * b[Kind::bessel[c]];
    }
};

// The first NC integrals of kernel set `kind` at one triple, by the path and
// acceptance rules of six_point_one (same return value and work budget),
// the head reaching the poles `extra` too (none: nullptr).
template <int NC, class Kind>
inline bool field_point_with(const Kind& kind, const PathMarks* extra, double k_p, const cd& k_m, double rho,
                             double z, double zp, double rtol, double lam_mult, int depth, double detour,
                             const double* gx, const double* gw, int ng, cd* out, long* work = nullptr) {
    const FieldCore<NC, Kind> core{core_six(k_p, k_m, z, zp), kind};
    const FieldBessel<NC, Kind> f{core, rho};
    const auto make_ray = [&](const cd& lam0, const cd& dir, int ray) {
        return FieldRay<NC, Kind>{core, lam0, dir, rho, ray};
    };
    return point_integrals<NC>(f, make_ray, k_p, k_m, rho, z - zp, rtol, lam_mult, depth, detour, gx, gw, ng, out,
                               work, extra);
}

// field_point_with for a kernel set that needs nothing beyond the media.
template <int NC, class Kind = UpFields>
inline bool field_point_one(double k_p, const cd& k_m, double rho, double z, double zp, double rtol,
                            double lam_mult, int depth, double detour, const double* gx, const double* gw, int ng,
                            cd* out, long* work = nullptr) {
    return field_point_with<NC>(Kind{}, nullptr, k_p, k_m, rho, z, zp, rtol, lam_mult, depth, detour, gx, gw, ng, out,
                                work);
}

// The first NC kernels times half the Hankel functions of the second
// kind (H0, H1, H1 / x) that their Bessel factors split into, at the node.
template <int NC, class Kind = UpFields>
struct FarField {
    const FieldCore<NC, Kind>& core;

    void operator()(const ql_contour::FarNode& nd, const cd& fac, cd* out) const {
        if (ql_contour::far_node_dead(nd, NC, out)) return;
        core.given(nd.lam, nd.g_p, nd.g_m, nd.den, 0.5 * fac, out);
        cd b[3];
        hankel2_factors_far(nd.x, b);
        for (int c = 0; c < NC; ++c) out[c] = out[c] * (b[Kind::bessel[c]] * nd.twist);
    }
};

// The first NC integrals of kernel set Kind along the far-zone path.
template <int NC, class Kind = UpFields>
inline bool field_far_point_one(double k_p, const cd& k_m, double rho, double z, double zp, double rtol,
                                double /*lam_mult*/, int depth, double /*detour*/, const double* gx,
                                const double* gw, int ng, cd* out, long* work = nullptr) {
    const FieldCore<NC, Kind> core{core_six(k_p, k_m, z, zp)};
    const ql_contour::FarPath fp = ql_contour::far_path(k_p, k_m, rho, z, zp);
    return far_point_integrals<NC>(FarField<NC, Kind>{core}, fp, rtol, depth, gx, gw, ng, out, work);
}

}  // namespace ql680
