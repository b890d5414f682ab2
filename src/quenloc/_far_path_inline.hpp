// Far-zone path of the interface integrals.
//
// Every integrand lam K(lam) B(lam rho) of the families (B = J0, J1 or
// J1(x)/x) is odd in lam, and the roots gamma_cut are even.  With
// B = (H(1) + H(2)) / 2 over the whole half-line, the first kind's half
// closes in the first quadrant (no cut, no pole: the cuts fall from k_p and
// k_m, Im k <= 0) onto the positive imaginary axis, and the second kind's
// half, rotated onto the negative one, cancels it there (H(2)_n(-w) =
// -(-1)^n H(1)_n(w)).  What is left of the second kind's half (Jordan: it
// decays as e^{Im(lam) rho} below the real axis) are loops around the cuts
// and -2 pi i times its residue at a pole the deformation sweeps over:
//
//   I = 1/2 sum_loops int H(2)(lam rho) K dlam  -  pi i Res[K H(2)](lam_sp).
//
// A loop passes tau^2 / rho above its centre c and falls on both sides:
//   lam(t) = c + (2 tau t / sqrt(1 + (t / t1)^2) + i (tau^2 - t^2)) / rho,
// so the Hankel factor makes it a Gaussian e^{tau^2 - t^2} in t whatever
// rho is, and the arms, which end up vertical 2 tau t1 / rho from c, never
// reach another cut.  Branch points and the pole closer than the loops'
// reach share one loop; whatever a loop encloses is not swept.  Along the
// loop every root is gamma_cut's, on the sheet of the real axis.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>

#include "_branch_cut_inline.hpp"
#include "_complex_elementary_inline.hpp"

namespace ql_contour {

using cd = std::complex<double>;

// Loop height tau^2 is capped: the integrand rises to e^{tau^2} at the
// top, and as many digits of its peak are lost to the cancellation below it.
inline constexpr double QL_FAR_TAU2_MAX = 9.0;

// Margin, in units of 1 / rho, between a loop and what it must pass.
inline constexpr double QL_FAR_MARGIN = 2.0;

// Nodes of the trapezoidal rule on the residue circle: with radius at most
// a quarter of the distance to the nearest cut and 2 / rho, the terms it
// aliases are below (1/4)^64 and 2^64 / 64!.
inline constexpr int QL_FAR_RESIDUE_NODES = 64;

// x = hi + lo without rounding (the Hankel factor's phase needs c rho to
// better than ulp(c rho), which reaches 1e-8 at c rho = 1e8).
struct TwoDouble {
    cd hi, lo;
};

inline TwoDouble exact_product(const cd& c, double rho) {
    const double re = c.real() * rho, im = c.imag() * rho;
    return {cd(re, im), cd(std::fma(c.real(), rho, -re), std::fma(c.imag(), rho, -im))};
}

struct FarLoop {
    cd c;         // centre
    double tau;   // the top lies tau^2 / rho above c
    double t1;    // the arms end up 2 tau t1 / rho from c
    TwoDouble x;  // c rho
    cd d_p, d_m;  // c - k_p, c - k_m
    cd d_s;       // c - pole (when there is one)
};

// lam_sp = k_p k_m / sqrt(k_p^2 + k_m^2) (Re > 0) as hi + lo, from extended
// precision: its rounding to a double (~1e-16 relative) would become a phase
// error lam_sp rho ulp of the plasmon's residue, 4e-12 at k rho = 1e5.
inline void pole_two_double(const cd& k_p, const cd& k_m, cd& hi, cd& lo) {
    using cl = std::complex<long double>;
    const cl kp(k_p.real(), k_p.imag()), km(k_m.real(), k_m.imag());
    cl lam = kp * km / std::sqrt(kp * kp + km * km);
    if (lam.real() < 0.0L) lam = -lam;
    hi = cd(static_cast<double>(lam.real()), static_cast<double>(lam.imag()));
    lo = cd(static_cast<double>(lam.real() - static_cast<long double>(hi.real())),
            static_cast<double>(lam.imag() - static_cast<long double>(hi.imag())));
}

struct FarPath {
    bool ok;
    double rho;
    cd k_p, k_m, kp2, km2;
    int nloops;
    FarLoop loop[3];
    bool pole;     // a pole of 1/(k_p^2 g_m + k_m^2 g_p) on the sheet, at or below the real axis
    bool residue;  // ... swept over by the loops: its residue is part of the integral
    cd lam_sp;      // the pole, rounded
    cd lam_sp_lo;   // the rest of it (pole_two_double)
    double radius;  // of the residue circle
    TwoDouble x_sp;
    cd sp_p, sp_m;  // lam_sp - k_p, lam_sp - k_m (the rounded pole)
};

// Offset of the loop from its centre, times rho, and its derivative in t.
inline cd loop_offset(double tau, double t1, double t) {
    const double q = t / t1;
    return cd(2.0 * tau * t / std::sqrt(1.0 + q * q), tau * tau - t * t);
}

inline cd loop_slope(double tau, double t1, double t) {
    const double q = t / t1;
    const double s = 1.0 + q * q;
    return cd(2.0 * tau / (s * std::sqrt(s)), -2.0 * t);
}

// The pole of 1/(k_p^2 g_m + k_m^2 g_p): lam^2 = k_p^2 k_m^2 / (k_p^2 + k_m^2),
// when it lies on the sheet of gamma_cut at or below the real axis (Re > 0).
inline bool surface_pole_on_sheet(const cd& k_p, const cd& k_m, cd& lam) {
    const cd kp2 = k_p * k_p, km2 = k_m * k_m;
    const cd sum = kp2 + km2;
    if (sum == cd(0.0, 0.0)) return false;
    lam = std::sqrt(kp2 * km2 / sum);
    if (lam.real() < 0.0) lam = -lam;
    if (!(lam.real() > 0.0) || !std::isfinite(lam.real()) || !std::isfinite(lam.imag())) return false;
    if (lam.imag() > 1e-14 * std::abs(lam)) return false;
    const cd g_p = ql_branch::gamma_cut(lam, k_p), g_m = ql_branch::gamma_cut(lam, k_m);
    const double d = std::abs(kp2 * g_m + km2 * g_p), size = std::abs(kp2 * g_m) + std::abs(km2 * g_p);
    return d <= 1e-6 * size;
}

// tau and t1 of a loop centred at 0 (offsets beta times rho, Im beta <= 0)
// whose arms pass every member with the margin; false when tau^2 would
// exceed QL_FAR_TAU2_MAX.
inline bool size_loop(const cd* beta, int n, double& tau, double& t1) {
    double h = 0.0;
    for (int j = 0; j < n; ++j) h = std::max(h, std::fabs(beta[j].real()));
    for (tau = 1.0; tau * tau <= QL_FAR_TAU2_MAX; tau *= 1.05) {
        t1 = std::max(tau, (h + 1.5 * QL_FAR_MARGIN) / (2.0 * tau));
        bool inside = true;
        for (int j = 0; j < n && inside; ++j) {
            const double depth = tau * tau - beta[j].imag();
            if (depth < QL_FAR_MARGIN) {
                inside = false;
                break;
            }
            const double ts = std::sqrt(depth);
            inside = loop_offset(tau, t1, ts).real() >= std::fabs(beta[j].real()) + QL_FAR_MARGIN;
        }
        if (inside) return true;
    }
    return false;
}

// The loops and the pole of the far-zone path at rho for the wavenumbers
// k_p, k_m; z_max and zp_min bound the members' heights (the residue circle
// keeps exp(g_m zp - g_p z) nearly constant).  ok is false where no such
// path fits (a loop too high, or one that would reach the imaginary axis
// while above the real one): the near path must take such points.
inline FarPath far_path(double k_p, const cd& k_m, double rho, double z_max, double zp_min) {
    FarPath fp{};
    fp.rho = rho;
    fp.k_p = cd(k_p, 0.0);
    fp.k_m = k_m;
    fp.kp2 = fp.k_p * fp.k_p;
    fp.km2 = k_m * k_m;
    fp.ok = false;
    if (!(rho > 0.0) || !std::isfinite(rho)) return fp;

    cd pts[3] = {fp.k_p, k_m, cd(0.0, 0.0)};
    fp.pole = surface_pole_on_sheet(fp.k_p, k_m, fp.lam_sp);
    const int npts = fp.pole ? 3 : 2;
    if (fp.pole) {
        cd hi, lo;
        pole_two_double(fp.k_p, k_m, hi, lo);
        // (the same root: the long-double one only refines the double one)
        if (std::abs(hi - fp.lam_sp) <= 1e-12 * std::abs(fp.lam_sp)) {
            fp.lam_sp = hi;
            fp.lam_sp_lo = lo;
        }
        pts[2] = fp.lam_sp;
    }

    // Clusters as bit masks, merged while their reaches overlap.
    int mask[3] = {1, 2, 4};
    int ncl = npts;
    double tau[3], t1[3];
    cd centre[3];
    for (int round = 0; round < 4; ++round) {
        double lo[3], hi[3];
        for (int q = 0; q < ncl; ++q) {
            const bool loop = (mask[q] & 3) != 0;  // holds a branch point
            double re_lo = INFINITY, re_hi = -INFINITY, im_hi = -INFINITY;
            for (int j = 0; j < npts; ++j) {
                if (!(mask[q] >> j & 1)) continue;
                re_lo = std::min(re_lo, pts[j].real());
                re_hi = std::max(re_hi, pts[j].real());
                im_hi = std::max(im_hi, pts[j].imag());
            }
            centre[q] = cd(0.5 * (re_lo + re_hi), im_hi);
            double reach = QL_FAR_MARGIN;
            if (loop) {
                cd beta[3];
                int nb = 0;
                for (int j = 0; j < npts; ++j)
                    if (mask[q] >> j & 1) beta[nb++] = (pts[j] - centre[q]) * rho;
                if (!size_loop(beta, nb, tau[q], t1[q])) return fp;
                reach = 2.0 * tau[q] * t1[q] + QL_FAR_MARGIN;
            }
            lo[q] = centre[q].real() * rho - reach;
            hi[q] = centre[q].real() * rho + reach;
        }
        bool merged = false;
        for (int a = 0; a < ncl && !merged; ++a) {
            for (int b = a + 1; b < ncl && !merged; ++b) {
                if (lo[a] < hi[b] && lo[b] < hi[a]) {
                    mask[a] |= mask[b];
                    mask[b] = mask[ncl - 1];
                    --ncl;
                    merged = true;
                }
            }
        }
        if (!merged) break;
        if (round == 3) return fp;
    }

    fp.residue = false;
    fp.nloops = 0;
    for (int q = 0; q < ncl; ++q) {
        if (!(mask[q] & 3)) {
            fp.residue = true;  // the pole alone: swept
            continue;
        }
        FarLoop& L = fp.loop[fp.nloops++];
        L.c = centre[q];
        L.tau = tau[q];
        L.t1 = t1[q];
        // A loop whose top lies at or above the real axis stays right of the
        // imaginary axis (the Hankel factor's cut, and the cuts from -k).
        const double top = L.c.imag() * rho + L.tau * L.tau;
        if (top > -QL_FAR_MARGIN && L.c.real() * rho - 2.0 * L.tau * L.t1 < QL_FAR_MARGIN) return fp;
        L.x = exact_product(L.c, rho);
        L.d_p = L.c - fp.k_p;
        L.d_m = L.c - k_m;
        L.d_s = fp.pole ? (L.c - fp.lam_sp) - fp.lam_sp_lo : cd(0.0, 0.0);
    }

    if (fp.residue) {
        // The circle stays clear of both cuts, within 2 / rho (the Hankel
        // factor varies by e^2 on it), and where exp(g_m zp - g_p z) varies
        // by less than e^{1/2}.
        double d_cut = INFINITY;
        for (int j = 0; j < 2; ++j) {
            const cd b = pts[j];
            d_cut = std::min(d_cut, fp.lam_sp.imag() >= b.imag() ? std::abs(fp.lam_sp - b)
                                                                 : std::fabs(fp.lam_sp.real() - b.real()));
        }
        const cd g_p = ql_branch::gamma_cut(fp.lam_sp, fp.k_p), g_m = ql_branch::gamma_cut(fp.lam_sp, k_m);
        const double slope = std::abs(fp.lam_sp / g_p) * z_max + std::abs(fp.lam_sp / g_m) * std::fabs(zp_min);
        fp.radius = std::min(std::min(0.25 * d_cut, 2.0 / rho), 0.1 * std::abs(fp.lam_sp));
        if (slope > 0.0) fp.radius = std::min(fp.radius, 0.5 / slope);
        if (!(fp.radius > 0.0)) return fp;
        // The circle is centred on the rounded pole; only the denominator
        // needs where the pole really lies (its offset s = lam - lam_sp).
        fp.x_sp = exact_product(fp.lam_sp, rho);
        fp.sp_p = fp.lam_sp - fp.k_p;
        fp.sp_m = fp.lam_sp - k_m;
    }
    fp.ok = true;
    return fp;
}

// One node of the far-zone path: lam = c + o, with the roots from the
// offsets to the branch points, the denominator k_p^2 g_m + k_m^2 g_p (near
// the pole as (k_p^4 - k_m^4)(lam^2 - lam_sp^2) / (k_p^2 g_m - k_m^2 g_p),
// which does not cancel), and x = lam rho rounded, with the factor
// twist = e^{-i (lam rho - x)} that turns a Hankel function of the second
// kind at x into its value at lam rho.
struct FarNode {
    cd lam, g_p, g_m, den, x, twist;
};

inline void far_node(const FarPath& fp, const cd& c, const TwoDouble& cx, const cd& d_p, const cd& d_m,
                     const cd& d_s, const cd& o, FarNode& nd) {
    nd.lam = c + o;
    nd.g_p = ql_branch::gamma_near(d_p + o, fp.k_p);
    nd.g_m = ql_branch::gamma_near(d_m + o, fp.k_m);
    nd.den = fp.kp2 * nd.g_m + fp.km2 * nd.g_p;
    if (fp.pole) {
        const cd s = d_s + o;
        if (ql_norm2(s) < 0.0625 * ql_norm2(fp.lam_sp)) {
            nd.den = ((fp.kp2 - fp.km2) * (fp.kp2 + fp.km2)) * (s * (nd.lam + fp.lam_sp)) *
                     ql_recip(fp.kp2 * nd.g_m - fp.km2 * nd.g_p);
        }
    }
    const cd y = o * fp.rho;
    nd.x = (cx.hi + y) + cx.lo;
    const cd delta = ((cx.hi - nd.x) + y) + cx.lo;
    nd.twist = cd(1.0 + delta.imag(), -delta.real());  // 1 - i delta
}

// Past Im(lam rho) = -600 the Hankel factor is below e^-600 times its size
// at the loop's top: the node adds exact zeros.  The special functions are
// not asked for what nearly underflows: xsf's H1 of the second kind gives
// inf + i NaN below Im x = -664.9 (AMOS's underflow limit) once |x| > 20.
inline constexpr double QL_FAR_DEAD = -600.0;

inline bool far_node_dead(const FarNode& nd, int nc, cd* out) {
    if (!(nd.x.imag() < QL_FAR_DEAD)) return false;
    for (int c = 0; c < nc; ++c) out[c] = 0.0;
    return true;
}

// Node t of loop L (its offset o = loop_offset / rho) and d lam / dt.
inline void loop_node(const FarPath& fp, const FarLoop& L, double t, FarNode& nd, cd& slope) {
    far_node(fp, L.c, L.x, L.d_p, L.d_m, L.d_s, loop_offset(L.tau, L.t1, t) / fp.rho, nd);
    slope = loop_slope(L.tau, L.t1, t) / fp.rho;
}

// Node j of the residue circle and its factor -2 pi i (lam - lam_sp) / N:
// the trapezoidal rule's share of -pi i Res, the Hankel half's 1/2 apart.
inline void residue_node(const FarPath& fp, int j, FarNode& nd, cd& fac) {
    double c, s;
    ql_cos_sin((2.0 * QL_PI / QL_FAR_RESIDUE_NODES) * j, c, s);
    const cd o(fp.radius * c, fp.radius * s);
    far_node(fp, fp.lam_sp, fp.x_sp, fp.sp_p, fp.sp_m, -fp.lam_sp_lo, o, nd);
    fac = cd(0.0, -2.0 * QL_PI / QL_FAR_RESIDUE_NODES) * o;
}

// Where a column's rule ends on either side of a loop: the envelope
// e^{tau^2 - t^2 + a |t|}, with a the growth rate of exp(g_m zp - g_p z)
// along the arms for heights up to `spread` = max(z - zp), is below e^-40.
inline double loop_extent(const FarLoop& L, double k_max, double rho, double spread) {
    const double a = std::sqrt(2.0 * k_max / rho) * spread;
    return 0.5 * (a + std::sqrt(a * a + 4.0 * (L.tau * L.tau + 40.0)));
}

}  // namespace ql_contour
