// Column method: one fixed composite rule per column of equal rho, built
// once and shared by every member (z, zp) of the column.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <vector>

#include <xsf/bessel.h>

#include "_branch_cut_inline.hpp"
#include "_contour_engine_inline.hpp"
#include "_member_sums_inline.hpp"
#include "_spectral_kernel_inline.hpp"

namespace ql899 {

using cd = std::complex<double>;

using ql_branch::gamma_cut;
using ql_contour::QL_PI;

struct Scratch {
    std::vector<double> edges;
    std::vector<double> seeded;
    std::vector<double> t;
    std::vector<double> wt;
    std::vector<cd> lam;
    std::vector<cd> w;
    std::vector<double> gpr, gpi, gmr, gmi;
    std::vector<double> fr, fi;
    Pack pack;
};

// Refine seed edges: no panel longer than the Bessel period 2 pi / rho, and
// no panel starting at lo > 0 longer than lo (geometric grading away from 0).
// Every seed keeps its exact value.
inline void sub_seed(const std::vector<double>& edges, double rho, std::vector<double>& out) {
    const double lat = rho > 0.0 ? 2.0 * QL_PI / rho : std::numeric_limits<double>::infinity();
    out.clear();
    out.push_back(edges[0]);
    for (std::size_t i = 1; i < edges.size(); ++i) {
        const double e = edges[i];
        for (;;) {
            const double lo = out.back();
            double step = std::min(lat, e - lo);
            if (lo > 0.0) step = std::min(step, lo);
            // A step that covers the rest ends the edge even when lo + (e - lo)
            // rounds below e; a backward interval stays one panel.
            if (step >= e - lo || lo + step >= e) break;
            out.push_back(lo + step);
        }
        out.push_back(e);
    }
}

// Composite Gauss rule: every panel split into 2^p equal sub-panels, each
// carrying the caller's ng-point rule.  The last sub-panel ends exactly on
// the panel's edge.
inline void fixed_gauss(const std::vector<double>& edges, int p, const double* gx, const double* gw, int ng,
                        std::vector<double>& t, std::vector<double>& wt) {
    t.clear();
    wt.clear();
    const int npan = 1 << p;
    for (std::size_t i = 1; i < edges.size(); ++i) {
        const double e0 = edges[i - 1], e1 = edges[i];
        const double d = (e1 - e0) / npan;
        for (int j = 0; j < npan; ++j) {
            const double a = e0 + j * d;
            const double b = (j + 1 == npan) ? e1 : e0 + (j + 1) * d;
            const double mid = 0.5 * (a + b), half = 0.5 * (b - a);
            for (int q = 0; q < ng; ++q) {
                t.push_back(mid + half * gx[q]);
                wt.push_back(half * gw[q]);
            }
        }
    }
}

// Smallest vertical separation z - zp over members [lo, hi), hi > lo.
template <class VZ, class VP>
inline double s_min_of(const VZ& zb, const VP& pb, std::int64_t lo, std::int64_t hi) {
    double s_min = zb(lo) - pb(lo);
    for (std::int64_t i = lo + 1; i < hi; ++i) s_min = std::min(s_min, zb(i) - pb(i));
    return s_min;
}

// Nodes and weights of one column: head arch, real stretch, then one ray
// (rho = 0) or the two Hankel rays.  Weights carry the Gauss weight, the
// path's d lam / d t and the Bessel or Hankel factor of rho.
inline void column_rule(double rho, double k_p, const cd& k_m, double s_min, double lam_mult, int p,
                        double detour, const double* gx, const double* gw, int ng, Scratch& s) {
    double a_head, lam_top;
    ql680::far_pair_sizes(k_p, k_m, s_min, lam_mult, a_head, lam_top);
    s.lam.clear();
    s.w.clear();
    const double H = ql_contour::arch_height(detour, rho, a_head);

    double e[ql_contour::QL_HEAD_MAX_EDGES];
    double marks[3];
    const int ne = ql_contour::head_edges(a_head, marks, ql680::head_marks(k_p, k_m, marks), e);
    s.edges.assign(e, e + ne);
    sub_seed(s.edges, rho, s.seeded);
    fixed_gauss(s.seeded, p, gx, gw, ng, s.t, s.wt);
    s.lam.reserve(s.t.size());
    s.w.reserve(s.t.size());
    for (std::size_t i = 0; i < s.t.size(); ++i) {
        const double ti = s.t[i];
        const double theta = ti * QL_PI / a_head;
        double sn, cs;
        ql_contour::ql_cos_sin(theta, cs, sn);
        const cd l(ti, H * sn);
        const cd dl(1.0, (QL_PI / a_head) * H * cs);
        s.lam.push_back(l);
        s.w.push_back(dl * s.wt[i] * ql_contour::bessel_j0(l * rho));
    }

    s.edges.assign({a_head, lam_top});
    sub_seed(s.edges, rho, s.seeded);
    fixed_gauss(s.seeded, p, gx, gw, ng, s.t, s.wt);
    s.lam.reserve(s.lam.size() + s.t.size());
    s.w.reserve(s.w.size() + s.t.size());
    for (std::size_t i = 0; i < s.t.size(); ++i) {
        const cd l(s.t[i], 0.0);
        s.lam.push_back(l);
        s.w.push_back(s.wt[i] * ql_contour::bessel_j0(l * rho));
    }

    // Ray parameter t: distance from lam_top; doubling panels until the joint
    // decay e^{-t (s_min + rho) / sqrt 2} is below e^-60.
    const double scale = ql680::QL_SQRT2 / (s_min + rho);
    double step = std::min(lam_top, 0.25 * scale);
    s.edges.assign({0.0});
    while (s.edges.back() < 60.0 * scale) {
        s.edges.push_back(s.edges.back() + step);
        step *= 2.0;
    }
    fixed_gauss(s.edges, p, gx, gw, ng, s.t, s.wt);
    const std::size_t rays = rho == 0.0 ? 1 : 2;
    s.lam.reserve(s.lam.size() + rays * s.t.size());
    s.w.reserve(s.w.size() + rays * s.t.size());
    const cd ray = ql680::QL_RAY_DIR;
    if (rho == 0.0) {
        for (std::size_t i = 0; i < s.t.size(); ++i) {
            s.lam.push_back(lam_top + ray * s.t[i]);
            s.w.push_back(ray * s.wt[i]);
        }
    } else {
        for (std::size_t i = 0; i < s.t.size(); ++i) {
            const cd up = lam_top + ray * s.t[i];
            s.lam.push_back(up);
            s.w.push_back(ray * s.wt[i] * 0.5 * ql680::hankel0(1, up * rho));
        }
        const cd ray_dn = std::conj(ray);
        for (std::size_t i = 0; i < s.t.size(); ++i) {
            const cd dn = lam_top + ray_dn * s.t[i];
            s.lam.push_back(dn);
            s.w.push_back(ray_dn * s.wt[i] * 0.5 * ql680::hankel0(2, dn * rho));
        }
    }
}

// Member-independent part of the kernel at every node, times the weight:
// the kernel of a member (z, zp) is F[c][k] * exp(-g_p z + g_m zp).
inline void column_factors(const cd& k_p, const cd& k_m, Scratch& s) {
    const std::size_t K = s.lam.size();
    const cd kp2 = k_p * k_p, km2 = k_m * k_m;
    const cd dk2 = ql680::core_dk2(k_p, k_m);
    s.gpr.resize(K);
    s.gpi.resize(K);
    s.gmr.resize(K);
    s.gmi.resize(K);
    s.fr.resize(6 * K);
    s.fi.resize(6 * K);
    // Both roots for a chunk of nodes first, so that the square-root and
    // division chains of neighbouring nodes overlap.
    constexpr std::size_t CH = ql_contour::QL_GAUSS_CHUNK;
    cd gp_c[CH], gm_c[CH];
    for (std::size_t k = 0; k < K; ++k) {
        if (k % CH == 0) {
            const std::size_t n = std::min(CH, K - k);
            for (std::size_t j = 0; j < n; ++j) gp_c[j] = gamma_cut(s.lam[k + j], k_p);
            for (std::size_t j = 0; j < n; ++j) gm_c[j] = gamma_cut(s.lam[k + j], k_m);
        }
        const cd l = s.lam[k], wk = s.w[k];
        const cd g_p = gp_c[k % CH], g_m = gm_c[k % CH];
        const cd inv_sum = ql_contour::ql_recip(g_p + g_m);
        const cd u = (2.0 * l) * inv_sum;
        const cd v = (2.0 * l) * ql_contour::ql_recip(km2 * g_p + kp2 * g_m);
        // g_p - g_m without its cancellation, as in CoreSix.
        const cd wv = (dk2 * inv_sum) * v;
        const cd f[6] = {u * wk, v * wk, wv * wk, -g_p * wv * wk, -g_p * g_m * v * wk, g_m * wv * wk};
        for (int c = 0; c < 6; ++c) {
            s.fr[c * K + k] = f[c].real();
            s.fi[c * K + k] = f[c].imag();
        }
        s.gpr[k] = g_p.real();
        s.gpi[k] = g_p.imag();
        s.gmr[k] = g_m.real();
        s.gmi[k] = g_m.imag();
    }
}

// The factors in the member sums' block layout (Pack); after column_factors,
// whose arrays it then releases (the member sums read only the pack).
inline void column_pack(Scratch& s) {
    Pack& p = s.pack;
    const std::size_t K = s.lam.size();
    p.K = K;
    p.nblk = (K + QL_BLOCK - 1) / QL_BLOCK;
    p.d.assign(p.nblk * QL_ROWS * QL_BLOCK, 0.0);
    for (std::size_t k = 0; k < K; ++k) {
        double* blk = p.d.data() + (k / QL_BLOCK) * QL_ROWS * QL_BLOCK + k % QL_BLOCK;
        blk[0] = s.gpr[k];
        blk[QL_BLOCK] = s.gpi[k];
        blk[2 * QL_BLOCK] = s.gmr[k];
        blk[3 * QL_BLOCK] = s.gmi[k];
        for (int c = 0; c < 6; ++c) {
            blk[(4 + 2 * c) * QL_BLOCK] = s.fr[c * K + k];
            blk[(5 + 2 * c) * QL_BLOCK] = s.fi[c * K + k];
        }
    }
    for (std::vector<double>* v : {&s.gpr, &s.gpi, &s.gmr, &s.gmi, &s.fr, &s.fi}) std::vector<double>().swap(*v);
}

// Six sums of one member over the column's nodes (after column_pack), on
// the given path or on the one active on this CPU.
inline void column_member_on(SumPath path, const Scratch& s, double z, double zp, cd* out) {
    member_sum_on(path, s.pack, z, zp, out);
}

inline void column_member(const Scratch& s, double z, double zp, cd* out) {
    column_member_on(sum_path_active(), s, z, zp, out);
}

}  // namespace ql899
