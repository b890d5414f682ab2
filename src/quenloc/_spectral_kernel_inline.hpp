// Spectral kernel of the interface integrals, the rays of the rotated tail
// and the single-point evaluator (adaptive contour integration per point).
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>

#include <xsf/bessel.h>

#include "_bessel_inline.hpp"
#include "_branch_cut_inline.hpp"
#include "_contour_engine_inline.hpp"
#include "_far_path_inline.hpp"

// ql680: the adaptive method (contour integration point by point) and the kernels it integrates.
namespace ql680 {

using cd = std::complex<double>;

using ql_branch::gamma_cut;
using ql_contour::adaptive_segment;

// Spectral kernel of one source/observer pair.  With E = exp(g_m zp - g_p z),
// e = 2 lam E and the vertical wavenumbers g_p, g_m of the two media:
//   0: e / (g_p + g_m)            1: v = e / (k_p^2 g_m + k_m^2 g_p)
//   2: w = v (g_p - g_m)          3: -g_p w
//   4: -g_p g_m v                 5: g_m w
// kp2 and km2 are read as stored.  g_p - g_m is taken as dk2 / (g_p + g_m)
// with dk2 = k_m^2 - k_p^2: the difference itself cancels where both roots
// are large and nearly equal (far out, or for nearly equal media).  The
// owner fills dk2 by core_dk2, once per record.
struct CoreSix {
    double z;
    double zp;
    cd k_p;
    cd k_m;
    cd kp2;
    cd km2;
    cd dk2;

    void operator()(const cd& lam, cd* out) const { eval<false>(lam, cd(1.0, 0.0), out); }

    // The six components times fac, which enters through e: one product in
    // place of six for the integrands that carry a Bessel or Hankel factor.
    void operator()(const cd& lam, const cd& fac, cd* out) const { eval<true>(lam, fac, out); }

    // n <= QL_GAUSS_CHUNK nodes at once, fac[j] for node j, out n rows of 6:
    // each step for all nodes before the next, the same operations per node.
    void batch(int n, const cd* lam, const cd* fac, cd* out) const {
        cd g_p[ql_contour::QL_GAUSS_CHUNK], g_m[ql_contour::QL_GAUSS_CHUNK], e[ql_contour::QL_GAUSS_CHUNK];
        for (int j = 0; j < n; ++j) g_p[j] = gamma_cut(lam[j], k_p);
        for (int j = 0; j < n; ++j) g_m[j] = gamma_cut(lam[j], k_m);
        for (int j = 0; j < n; ++j) e[j] = (2.0 * ql_contour::ql_exp(g_m[j] * zp - g_p[j] * z) * lam[j]) * fac[j];
        for (int j = 0; j < n; ++j) finish(g_p[j], g_m[j], e[j], out + 6 * j);
    }

    // The six components times fac at lam from roots and denominator given
    // by the caller (the far-zone path's nodes).
    void given(const cd& lam, const cd& g_p, const cd& g_m, const cd& den, const cd& fac, cd* out) const {
        const cd e = (2.0 * ql_contour::ql_exp(g_m * zp - g_p * z) * lam) * fac;
        finish(g_p, g_m, e, den, out);
    }

    template <bool SCALED>
    void eval(const cd& lam, const cd& fac, cd* out) const {
        const cd g_p = gamma_cut(lam, k_p);
        const cd g_m = gamma_cut(lam, k_m);
        cd e = 2.0 * ql_contour::ql_exp(g_m * zp - g_p * z) * lam;
        if (SCALED) e = e * fac;
        finish(g_p, g_m, e, out);
    }

    void finish(const cd& g_p, const cd& g_m, const cd& e, cd* out) const {
        finish(g_p, g_m, e, kp2 * g_m + km2 * g_p, out);
    }

    // The components from the roots, e and the denominator den of v, which
    // the far-zone path forms without cancellation next to the pole.
    void finish(const cd& g_p, const cd& g_m, const cd& e, const cd& den, cd* out) const {
        const cd inv_sum = ql_contour::ql_recip(g_p + g_m);
        const cd u = e * inv_sum;
        const cd v = e * ql_contour::ql_recip(den);
        const cd w = v * (dk2 * inv_sum);
        out[0] = u;
        out[1] = v;
        out[2] = w;
        out[3] = (-g_p) * w;
        out[4] = -(g_p * g_m) * v;
        out[5] = g_m * w;
    }
};

// k_m^2 - k_p^2 as (k_m - k_p)(k_m + k_p): the difference of nearly equal
// wavenumbers is exact, where the difference of their squares would not be.
// Exactly 0 for equal media, so that W, W_P and W_M vanish there.
inline cd core_dk2(const cd& k_p, const cd& k_m) { return (k_m - k_p) * (k_m + k_p); }

// The kernel of the pair (z, zp) for the wavenumbers k_p, k_m.
inline CoreSix core_six(double k_p, const cd& k_m, double z, double zp) {
    const cd kp(k_p, 0.0);
    return CoreSix{z, zp, kp, k_m, kp * kp, k_m * k_m, core_dk2(kp, k_m)};
}

// CoreSix times J0(lam rho); the spectral weight lam is already inside e.
// The factor goes in through CoreSix's e.
struct J0Core {
    const CoreSix& core;
    double rho;

    void operator()(const cd& lam, cd* out) const { core(lam, ql_contour::bessel_j0(lam * rho), out); }

    // Times a further factor fac (a path's Jacobian).
    void operator()(const cd& lam, const cd& fac, cd* out) const {
        core(lam, fac * ql_contour::bessel_j0(lam * rho), out);
    }

    void batch(int n, const cd* lam, cd* out) const {
        cd b[ql_contour::QL_GAUSS_CHUNK];
        for (int j = 0; j < n; ++j) b[j] = ql_contour::bessel_j0(lam[j] * rho);
        core.batch(n, lam, b, out);
    }

    void batch(int n, const cd* lam, const cd* fac, cd* out) const {
        cd b[ql_contour::QL_GAUSS_CHUNK];
        for (int j = 0; j < n; ++j) b[j] = fac[j] * ql_contour::bessel_j0(lam[j] * rho);
        core.batch(n, lam, b, out);
    }
};

// Past lam = 60 / s the vertical decay e^{-lam s} of a pair separated by s is
// below e^-60: that part of the spectrum is dead.
inline constexpr double QL_FAR_PAIR_KILL = 60.0;

// Real part of the surface-plasmon pole of v, the zero of k_p^2 g_m + k_m^2 g_p
// at lam^2 = k_p^2 k_m^2 / (k_p^2 + k_m^2), when it lies on the integration
// sheet (Re(k_p^2 + k_m^2) < 0, a metal-like lower medium) beyond both
// wavenumbers; else 0.  Such a pole (Re eps_m just below -eps_p) sits next to
// the real axis past the head the wavenumbers alone would give, so the head
// is stretched over it and gets edges around it.
inline double surface_pole_beyond(double k_p, const cd& k_m) {
    const cd kp2(k_p * k_p, 0.0);
    const cd km2 = k_m * k_m;
    const cd sum = kp2 + km2;
    if (!(sum.real() < 0.0)) return 0.0;
    const double re = std::fabs(std::sqrt(kp2 * km2 / sum).real());
    return re > std::max(k_p, std::abs(k_m)) ? re : 0.0;
}

// Poles that a kernel set adds beyond the media's wavenumbers (a stack's
// guided modes and plasmons, and the reach of its layers' wavenumbers): the
// head reaches past `reach` and surrounds the first QL_PATH_MARKS with edges.
inline constexpr int QL_PATH_MARKS = 8;
struct PathMarks {
    double reach = 0.0;
    int n = 0;
    double x[QL_PATH_MARKS] = {};
    double cap = std::numeric_limits<double>::infinity();  // the arch's height under poles above the axis
};

// Room for head_marks' marks.
inline constexpr int QL_HEAD_MARKS = 3 + QL_PATH_MARKS;

// End of the head (a_head) and start of the tail (lam_top) for wavenumbers
// k_p, k_m and vertical separation s.  The dead-range cut shortens both for
// well separated pairs, but the head never ends before 2.2 k_p nor before
// 1.1 |Re k_m|: below Re k_m the lower medium's factor exp(g_m zp) barely
// decays (g_m is nearly imaginary), so a source deep in a dense medium keeps
// that stretch alive, and a tail starting below Re k_m would take its lower
// ray across the branch cut falling from k_m.  A surface pole beyond both
// wavenumbers counts like a third wavenumber (the lower ray must not pass it),
// and so do the poles `extra` of a kernel set.
inline void far_pair_sizes(double k_p, const cd& k_m, double s, double lam_mult, double& a_head, double& lam_top,
                           const PathMarks* extra = nullptr) {
    const double pole = std::max(surface_pole_beyond(k_p, k_m), extra != nullptr ? extra->reach : 0.0);
    const double kk = std::max(std::max(k_p, std::abs(k_m)), pole);
    a_head = 1.1 * kk;
    lam_top = lam_mult * kk;
    if (s > 0.0) {
        const double lam_kill = QL_FAR_PAIR_KILL / s;
        if (lam_top > lam_kill) {
            a_head = std::max(std::min(a_head, lam_kill),
                              std::max(std::max(2.2 * k_p, 1.1 * std::fabs(k_m.real())), 1.1 * pole));
            lam_top = std::max(lam_kill, 1.5 * a_head);
        }
    }
}

// Abscissae the head surrounds with edges: the branch points k_p and
// |Re k_m|, a surface pole beyond both (0: none) and the marks of `extra`;
// marks holds QL_HEAD_MARKS.
inline int head_marks(double k_p, const cd& k_m, double* marks, const PathMarks* extra = nullptr) {
    marks[0] = k_p;
    marks[1] = std::fabs(k_m.real());
    marks[2] = surface_pole_beyond(k_p, k_m);
    int n = 3;
    if (extra != nullptr)
        for (int i = 0; i < extra->n && i < QL_PATH_MARKS; ++i) marks[n++] = extra->x[i];
    return n;
}

inline constexpr int QL_MAX_RAY_PANELS = 90;

// Largest bisection depth: the recursion keeps about 1 KiB per level on a
// worker thread's stack, and beyond ~50 levels the panels fall below the
// spacing of doubles anyway.
inline constexpr int QL_MAX_DEPTH = 64;

// Kernel evaluations one point may spend.  At the smallest rtol the package
// accepts (1e-12) the points of the accuracy report, rho up to 100/k_p, need
// at most 1.1e6, at the default 1e-10 at most 1.4e5 (bench/work_budget.py);
// a point that reaches this asks for more than double precision can give.
inline constexpr long QL_MAX_POINT_EVALS = 1L << 25;

enum RayKind { RAY_ONE = 0, RAY_H1 = 1, RAY_H2 = 2 };

// H0 of the first (kind 1) or second kind at z: the large-argument
// expansion where it holds to 1e-15 (QL_HANKEL_BIG <= |z| < 1e154, Re z >= 0,
// where every ray node lies once lam rho is large), xsf elsewhere.
inline cd hankel0(int kind, const cd& z) {
    constexpr double big2 = ql_contour::QL_HANKEL_BIG * ql_contour::QL_HANKEL_BIG;
    const double nz = ql_contour::ql_norm2(z);
    if (z.real() >= 0.0 && nz >= big2 && nz <= std::numeric_limits<double>::max())
        return ql_contour::hankel0_large(kind, z);
    return kind == 1 ? xsf::cyl_hankel_1(0.0, z) : xsf::cyl_hankel_2(0.0, z);
}

// Integrand along lam = lam0 + t dir: the kernel times the Jacobian dir and,
// on the Hankel rays, half a Hankel function (J0 = (H0(1) + H0(2)) / 2, each
// half decaying on its own side of the real axis).
struct RayIntegrand {
    const CoreSix& core;
    cd lam0;
    cd dir;
    double rho;
    int kind;

    void operator()(double t, cd* out) const {
        const cd lam = lam0 + t * dir;
        core(lam, factor(lam), out);
    }

    // The Jacobian dir times the Hankel half, if any.
    cd factor(const cd& lam) const {
        if (kind == RAY_H1) return dir * (0.5 * hankel0(1, lam * rho));
        if (kind == RAY_H2) return dir * (0.5 * hankel0(2, lam * rho));
        return dir;
    }

    void batch(int n, const double* t, cd* out) const {
        cd lam[ql_contour::QL_GAUSS_CHUNK], fac[ql_contour::QL_GAUSS_CHUNK];
        for (int j = 0; j < n; ++j) lam[j] = lam0 + t[j] * dir;
        for (int j = 0; j < n; ++j) fac[j] = factor(lam[j]);
        core.batch(n, lam, fac, out);
    }
};

// Panels of doubling length along a ray, until two consecutive panels add
// less than rtol of the running sum.  `scale` is the envelope's e-folding
// length in t; the first panel is at most scale / 4 and at most lam0.  With
// a work budget (see adaptive_segment) the walk gives up once it is spent.
// `floored`: every panel is resolved to rtol of the running sum before it
// rather than of itself (the far-zone loops, whose Gaussian falls by orders
// of magnitude across the later panels, whose own digits do not matter).
// NC components (six unless said otherwise).
template <int NC = 6, class G>
inline bool ray_integral(const G& g, double lam0, double scale, double rtol, int depth, const double* gx,
                         const double* gw, int ng, cd* acc, long* work = nullptr, bool floored = false) {
    for (int c = 0; c < NC; ++c) acc[c] = 0.0;
    double t_lo = 0.0;
    double step = std::min(lam0, 0.25 * scale);
    int quiet = 0;
    double ref = 0.0;
    cd part[NC];
    for (int p = 0; p < QL_MAX_RAY_PANELS; ++p) {
        const double t_hi = t_lo + step;
        if (work != nullptr && *work < 0) return false;
        adaptive_segment<NC>(g, t_lo, t_hi, rtol, depth, gx, gw, ng, nullptr, floored ? ref : 0.0, part, work);
        double pmax = 0.0;
        ref = 0.0;
        for (int c = 0; c < NC; ++c) {
            acc[c] += part[c];
            ref = ql_contour::ql_keep_max(ref, std::abs(acc[c]));
            pmax = ql_contour::ql_keep_max(pmax, std::abs(part[c]));
        }
        // A panel of exact zeros is quiet for any rtol > 0 even where
        // rtol * ref underflows to 0 (a tail that is subnormal throughout).
        if (ref == 0.0 || pmax < rtol * ref || (pmax == 0.0 && rtol > 0.0)) {
            if (++quiet == 2) return true;
        } else {
            quiet = 0;
        }
        t_lo = t_hi;
        step = 2.0 * step;
    }
    return false;
}

// e^{i pi/4}: cos and sin of pi/4 rounded to double (they differ in the last bit).
inline constexpr cd QL_RAY_DIR{0.7071067811865476, 0.7071067811865475};
inline constexpr double QL_SQRT2 = 1.4142135623730951;

// The NC integrals of one triple with the integrand f(lam, out) on the head
// arch and the real axis and the ray integrands make_ray(lam0, dir, kind):
// head arch over [0, a_head], real axis from a_head to lam_top, then the
// rotated tail, for a vertical separation s.  False when a ray did not go
// quiet inside its panel budget; `out` is then left untouched.  With `work`
// set, *work is the budget of kernel evaluations on entry and what is left
// of it on return; below zero the budget ran out and `out` means nothing.
template <int NC, class F, class MakeRay>
inline bool point_integrals(const F& f, const MakeRay& make_ray, double k_p, const cd& k_m, double rho, double s,
                            double rtol, double lam_mult, int depth, double detour, const double* gx,
                            const double* gw, int ng, cd* out, long* work = nullptr,
                            const PathMarks* extra = nullptr) {
    double a_head, lam_top;
    far_pair_sizes(k_p, k_m, s, lam_mult, a_head, lam_top, extra);

    cd head[NC] = {}, mid[NC] = {};
    double marks[QL_HEAD_MARKS];
    const int nmarks = head_marks(k_p, k_m, marks, extra);
    ql_contour::head_contour<NC>(f, a_head, rho, marks, nmarks, rtol, depth, detour, gx, gw, ng, head, work,
                                 extra != nullptr ? extra->cap : std::numeric_limits<double>::infinity());

    const ql_contour::TailWrap<NC, F> f_mid{f};
    adaptive_segment<NC>(f_mid, a_head, lam_top, rtol, depth, gx, gw, ng, nullptr, 0.0, mid, work);

    // The envelope on a ray decays like e^{-t (rho + s) / sqrt 2}.
    const double scale = QL_SQRT2 / (rho + s);
    cd tail[NC] = {};
    if (rho == 0.0) {
        const auto g = make_ray(cd(lam_top, 0.0), QL_RAY_DIR, RAY_ONE);
        if (!ray_integral<NC>(g, lam_top, scale, rtol, depth, gx, gw, ng, tail, work)) return false;
    } else {
        const auto up = make_ray(cd(lam_top, 0.0), QL_RAY_DIR, RAY_H1);
        const auto dn = make_ray(cd(lam_top, 0.0), std::conj(QL_RAY_DIR), RAY_H2);
        cd dn_acc[NC] = {};
        if (!ray_integral<NC>(up, lam_top, scale, rtol, depth, gx, gw, ng, tail, work)) return false;
        if (!ray_integral<NC>(dn, lam_top, scale, rtol, depth, gx, gw, ng, dn_acc, work)) return false;
        for (int c = 0; c < NC; ++c) tail[c] = tail[c] + dn_acc[c];
    }
    for (int c = 0; c < NC; ++c) out[c] = (head[c] + mid[c]) + tail[c];
    return true;
}

// The six integrals of one triple (point_integrals with J0Core and the
// rays of RayIntegrand).
inline bool six_point_one(double k_p, const cd& k_m, double rho, double z, double zp, double rtol,
                          double lam_mult, int depth, double detour, const double* gx, const double* gw,
                          int ng, cd* out, long* work = nullptr) {
    const CoreSix core = core_six(k_p, k_m, z, zp);
    const J0Core f_j0{core, rho};
    const auto make_ray = [&](const cd& lam0, const cd& dir, int kind) {
        return RayIntegrand{core, lam0, dir, rho, kind};
    };
    return point_integrals<6>(f_j0, make_ray, k_p, k_m, rho, z - zp, rtol, lam_mult, depth, detour, gx, gw, ng, out,
                              work);
}

// ---------------------------------------------------------------------------
// Far-zone path (see _far_path_inline.hpp): f(node, fac, out) is a family's
// kernel at the node times fac and half its Hankel factors of the second kind.

// Integrand of one side of a loop: t >= 0 runs along the loop from its top
// (sign +1) or back from it (sign -1); over the negative side the path
// runs the other way, so d lam / dt keeps its sign.
template <class F>
struct LoopSide {
    const F& f;
    const ql_contour::FarPath& fp;
    const ql_contour::FarLoop& loop;
    double sign;

    void operator()(double t, cd* out) const {
        ql_contour::FarNode nd;
        cd slope;
        ql_contour::loop_node(fp, loop, sign * t, nd, slope);
        f(nd, slope, out);
    }
};

// The NC integrals along the far-zone path fp: both sides of every loop by
// ray_integral, floored (panels doubling from 1/2), and the residue by the
// trapezoidal rule on its circle.
// Same return value and work budget as point_integrals.
template <int NC, class F>
inline bool far_point_integrals(const F& f, const ql_contour::FarPath& fp, double rtol, int depth, const double* gx,
                                const double* gw, int ng, cd* out, long* work = nullptr) {
    if (!fp.ok) return false;
    cd acc[NC] = {}, part[NC];
    for (int l = 0; l < fp.nloops; ++l) {
        for (double sign : {1.0, -1.0}) {
            const LoopSide<F> g{f, fp, fp.loop[l], sign};
            if (!ray_integral<NC>(g, 0.5, 2.0, rtol, depth, gx, gw, ng, part, work, true)) return false;
            for (int c = 0; c < NC; ++c) acc[c] += part[c];
        }
    }
    if (fp.residue) {
        cd res[NC] = {};
        for (int j = 0; j < ql_contour::QL_FAR_RESIDUE_NODES; ++j) {
            ql_contour::FarNode nd;
            cd fac;
            ql_contour::residue_node(fp, j, nd, fac);
            f(nd, fac, part);
            for (int c = 0; c < NC; ++c) res[c] += part[c];
        }
        if (work != nullptr) *work -= ql_contour::QL_FAR_RESIDUE_NODES;
        for (int c = 0; c < NC; ++c) acc[c] += res[c];
    }
    for (int c = 0; c < NC; ++c) out[c] = acc[c];
    return true;
}

// The six kernels times half H0 of the second kind at the node.
struct FarSix {
    const CoreSix& core;

    void operator()(const ql_contour::FarNode& nd, const cd& fac, cd* out) const {
        if (ql_contour::far_node_dead(nd, 6, out)) return;
        core.given(nd.lam, nd.g_p, nd.g_m, nd.den, fac * ((0.5 * hankel0(2, nd.x)) * nd.twist), out);
    }
};

// The six integrals of one triple along the far-zone path (the arguments of
// six_point_one; lam_mult and detour belong to the near path).
inline bool six_far_point_one(double k_p, const cd& k_m, double rho, double z, double zp, double rtol,
                              double /*lam_mult*/, int depth, double /*detour*/, const double* gx, const double* gw,
                              int ng, cd* out, long* work = nullptr) {
    const CoreSix core = core_six(k_p, k_m, z, zp);
    const ql_contour::FarPath fp = ql_contour::far_path(k_p, k_m, rho, z, zp);
    return far_point_integrals<6>(FarSix{core}, fp, rtol, depth, gx, gw, ng, out, work);
}

}  // namespace ql680
