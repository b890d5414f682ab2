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

#include "_bessel_inline.hpp"
#include "_branch_cut_inline.hpp"
#include "_contour_engine_inline.hpp"
#include "_field_kernel_inline.hpp"
#include "_member_sums_inline.hpp"
#include "_spectral_kernel_inline.hpp"

// ql899: the column method (one fixed rule shared by every member of a column of equal rho).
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
    std::vector<cd> w1, w1x;  // the weights of J1 and J1(x)/x (field_column_rule)
    std::vector<cd> given;    // g_p, g_m and k_p^2 g_m + k_m^2 g_p per node, where the path gives them (far zone)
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

// Where a node of a column's path lies: on the head arch or the real
// stretch (its Bessel factors are those of lam rho), on the single ray of
// rho = 0, or on the ray of the Hankel halves of the first or second kind.
enum NodePlace { NODE_BESSEL = 0, NODE_RAY_ONE = 1, NODE_RAY_H1 = 2, NODE_RAY_H2 = 3 };

// The path of one column: head arch, real stretch, then one ray (rho = 0) or
// the two Hankel rays, with the composite rule's nodes.  For every node,
// weigh(lam, base, place) gets the node, the path's part of its weight and
// its place: base is the Gauss weight times d lam / dt (a double on the real
// stretch) and, on a Hankel ray, times the 1/2 that splits a Bessel factor
// into its halves.  The weigher appends the node and its weights to s.
template <class Weigh>
inline void column_path(double rho, double k_p, const cd& k_m, double s_min, double lam_mult, int p, double detour,
                        const double* gx, const double* gw, int ng, Scratch& s, const Weigh& weigh,
                        const ql680::PathMarks* extra = nullptr) {
    double a_head, lam_top;
    ql680::far_pair_sizes(k_p, k_m, s_min, lam_mult, a_head, lam_top, extra);
    const double H = ql_contour::arch_height(detour, rho, a_head,
                                             extra != nullptr ? extra->cap : std::numeric_limits<double>::infinity());

    double e[ql_contour::QL_HEAD_MAX_EDGES];
    double marks[ql680::QL_HEAD_MARKS];
    const int ne = ql_contour::head_edges(a_head, marks, ql680::head_marks(k_p, k_m, marks, extra), e);
    s.edges.assign(e, e + ne);
    sub_seed(s.edges, rho, s.seeded);
    fixed_gauss(s.seeded, p, gx, gw, ng, s.t, s.wt);
    for (std::size_t i = 0; i < s.t.size(); ++i) {
        const double ti = s.t[i];
        const double theta = ti * QL_PI / a_head;
        double sn, cs;
        ql_contour::ql_cos_sin(theta, cs, sn);
        const cd l(ti, H * sn);
        const cd dl(1.0, (QL_PI / a_head) * H * cs);
        weigh(l, dl * s.wt[i], NODE_BESSEL);
    }

    s.edges.assign({a_head, lam_top});
    sub_seed(s.edges, rho, s.seeded);
    fixed_gauss(s.seeded, p, gx, gw, ng, s.t, s.wt);
    for (std::size_t i = 0; i < s.t.size(); ++i) weigh(cd(s.t[i], 0.0), s.wt[i], NODE_BESSEL);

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
        for (std::size_t i = 0; i < s.t.size(); ++i) weigh(lam_top + ray * s.t[i], ray * s.wt[i], NODE_RAY_ONE);
    } else {
        for (std::size_t i = 0; i < s.t.size(); ++i)
            weigh(lam_top + ray * s.t[i], ray * s.wt[i] * 0.5, NODE_RAY_H1);
        const cd ray_dn = std::conj(ray);
        for (std::size_t i = 0; i < s.t.size(); ++i)
            weigh(lam_top + ray_dn * s.t[i], ray_dn * s.wt[i] * 0.5, NODE_RAY_H2);
    }
}

// Nodes and weights of one column of the six integrals: the weights carry
// the path's part and the factor J0(lam rho) or half a Hankel function of
// order 0 (s.w).
inline void column_rule(double rho, double k_p, const cd& k_m, double s_min, double lam_mult, int p,
                        double detour, const double* gx, const double* gw, int ng, Scratch& s) {
    s.lam.clear();
    s.w.clear();
    s.given.clear();
    const auto weigh = [&](const cd& l, const auto& base, int place) {
        s.lam.push_back(l);
        if (place == NODE_BESSEL) {
            s.w.push_back(base * ql_contour::bessel_j0(l * rho));
        } else if (place == NODE_RAY_ONE) {
            s.w.push_back(base);
        } else {
            s.w.push_back(base * ql680::hankel0(place == NODE_RAY_H1 ? 1 : 2, l * rho));
        }
    };
    column_path(rho, k_p, k_m, s_min, lam_mult, p, detour, gx, gw, ng, s, weigh);
}

// Nodes and weights of one column of the integrals of the fields: s.w, s.w1
// and s.w1x carry the path's part times J0, J1 and J1(x)/x of x = lam rho,
// or, on the rays, times their halves (base holds the 1/2; H0, H1 and H1 / x
// of the first or the second kind), on the ray of rho = 0 times 1, 0 and 1/2.
inline void field_column_rule(double rho, double k_p, const cd& k_m, double s_min, double lam_mult, int p,
                              double detour, const double* gx, const double* gw, int ng, Scratch& s,
                              const ql680::PathMarks* extra = nullptr) {
    s.lam.clear();
    s.w.clear();
    s.w1.clear();
    s.w1x.clear();
    s.given.clear();
    const auto weigh = [&](const cd& l, const auto& base, int place) {
        s.lam.push_back(l);
        const cd x = l * rho;
        cd b[3];
        if (place == NODE_BESSEL) {
            ql680::bessel_factors(x, b);
        } else if (place == NODE_RAY_ONE) {
            b[ql680::BESSEL_J0] = 1.0;
            b[ql680::BESSEL_J1] = 0.0;
            b[ql680::BESSEL_J1X] = 0.5;
        } else {
            ql680::hankel_factors(place == NODE_RAY_H1 ? 1 : 2, x, b);
        }
        s.w.push_back(base * b[ql680::BESSEL_J0]);
        s.w1.push_back(base * b[ql680::BESSEL_J1]);
        s.w1x.push_back(base * b[ql680::BESSEL_J1X]);
    };
    column_path(rho, k_p, k_m, s_min, lam_mult, p, detour, gx, gw, ng, s, weigh, extra);
}

// Room for the roots and nc rows of factors at the column's nodes.
inline void size_factors(Scratch& s, int nc) {
    const std::size_t K = s.lam.size();
    for (std::vector<double>* v : {&s.gpr, &s.gpi, &s.gmr, &s.gmi}) v->resize(K);
    s.fr.resize(static_cast<std::size_t>(nc) * K);
    s.fi.resize(static_cast<std::size_t>(nc) * K);
}

// Member-independent part of the kernel at every node, times the weight:
// the kernel of a member (z, zp) is F[c][k] * exp(-g_p z + g_m zp).
inline void column_factors(const cd& k_p, const cd& k_m, Scratch& s) {
    const std::size_t K = s.lam.size();
    const cd kp2 = k_p * k_p, km2 = k_m * k_m;
    const cd dk2 = ql680::core_dk2(k_p, k_m);
    size_factors(s, 6);
    // Both roots for a chunk of nodes first, so that the square-root and
    // division chains of neighbouring nodes overlap.
    constexpr std::size_t CH = ql_contour::QL_GAUSS_CHUNK;
    cd gp_c[CH], gm_c[CH];
    const bool given = !s.given.empty();
    for (std::size_t k = 0; k < K; ++k) {
        if (k % CH == 0 && !given) {
            const std::size_t n = std::min(CH, K - k);
            for (std::size_t j = 0; j < n; ++j) gp_c[j] = gamma_cut(s.lam[k + j], k_p);
            for (std::size_t j = 0; j < n; ++j) gm_c[j] = gamma_cut(s.lam[k + j], k_m);
        }
        const cd l = s.lam[k], wk = s.w[k];
        const cd g_p = given ? s.given[3 * k] : gp_c[k % CH], g_m = given ? s.given[3 * k + 1] : gm_c[k % CH];
        const cd inv_sum = ql_contour::ql_recip(g_p + g_m);
        const cd u = (2.0 * l) * inv_sum;
        const cd v = (2.0 * l) * ql_contour::ql_recip(given ? s.given[3 * k + 2] : km2 * g_p + kp2 * g_m);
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

// Member-independent part of the first NC integrals of kernel set Kind (see
// ql680::UpFields) at every node, times the weight of the integral's Bessel
// factor (after field_column_rule): the same layout as column_factors, NC
// rows of factors.
template <int NC, class Kind = ql680::UpFields>
inline void field_column_factors(const cd& k_p, const cd& k_m, Scratch& s, const Kind& kind = Kind{}) {
    const std::size_t K = s.lam.size();
    const ql680::CoreSix pair{0.0, 0.0, k_p, k_m, k_p * k_p, k_m * k_m, ql680::core_dk2(k_p, k_m)};
    size_factors(s, NC);
    const bool given = !s.given.empty();
    for (std::size_t k = 0; k < K; ++k) {
        const cd l = s.lam[k];
        const cd g_p = given ? s.given[3 * k] : gamma_cut(l, k_p), g_m = given ? s.given[3 * k + 1] : gamma_cut(l, k_m);
        cd f[NC];
        kind.template parts<NC>(l, g_p, g_m, 2.0 * l, given ? s.given[3 * k + 2] : pair.kp2 * g_m + pair.km2 * g_p,
                                pair, f);
        const cd w[3] = {s.w[k], s.w1[k], s.w1x[k]};
        for (int c = 0; c < NC; ++c) {
            const cd v = f[c] * w[Kind::bessel[c]];
            s.fr[c * K + k] = v.real();
            s.fi[c * K + k] = v.imag();
        }
        s.gpr[k] = g_p.real();
        s.gpi[k] = g_p.imag();
        s.gmr[k] = g_m.real();
        s.gmi[k] = g_m.imag();
    }
}

// The factors in the member sums' block layout (Pack) for as many components
// as the factors hold; after column_factors or field_column_factors, whose
// arrays it then releases (the member sums read only the pack).
inline void column_pack(Scratch& s) {
    Pack& p = s.pack;
    const std::size_t K = s.lam.size();
    p.K = K;
    p.nc = K > 0 ? static_cast<int>(s.fr.size() / K) : 6;
    const std::size_t rows = static_cast<std::size_t>(p.rows());
    p.nblk = (K + QL_BLOCK - 1) / QL_BLOCK;
    p.d.assign(p.nblk * rows * QL_BLOCK, 0.0);
    for (std::size_t k = 0; k < K; ++k) {
        double* blk = p.d.data() + (k / QL_BLOCK) * rows * QL_BLOCK + k % QL_BLOCK;
        blk[0] = s.gpr[k];
        blk[QL_BLOCK] = s.gpi[k];
        blk[2 * QL_BLOCK] = s.gmr[k];
        blk[3 * QL_BLOCK] = s.gmi[k];
        for (int c = 0; c < p.nc; ++c) {
            blk[(4 + 2 * c) * QL_BLOCK] = s.fr[c * K + k];
            blk[(5 + 2 * c) * QL_BLOCK] = s.fi[c * K + k];
        }
    }
    for (std::vector<double>* v : {&s.gpr, &s.gpi, &s.gmr, &s.gmi, &s.fr, &s.fi}) std::vector<double>().swap(*v);
}

// The rule of a column at resolution p, with its factors in the member sums' layout.
inline void build_column(double rho, double k_p, const cd& k_m, double s_min, double lam_mult, int p,
                         double detour, const double* gx, const double* gw, int ng, Scratch& s) {
    column_rule(rho, k_p, k_m, s_min, lam_mult, p, detour, gx, gw, ng, s);
    column_factors(cd(k_p, 0.0), k_m, s);
    column_pack(s);
}

// The rule of a column of the first NC integrals of kernel set `kind` at
// resolution p, the head reaching the poles `extra` too (none: nullptr).
template <int NC, class Kind>
inline void build_field_column_with(const Kind& kind, const ql680::PathMarks* extra, double rho, double k_p,
                                    const cd& k_m, double s_min, double lam_mult, int p, double detour,
                                    const double* gx, const double* gw, int ng, Scratch& s) {
    field_column_rule(rho, k_p, k_m, s_min, lam_mult, p, detour, gx, gw, ng, s, extra);
    field_column_factors<NC, Kind>(cd(k_p, 0.0), k_m, s, kind);
    column_pack(s);
}

// build_field_column_with for a kernel set that needs nothing beyond the media.
template <int NC, class Kind = ql680::UpFields>
inline void build_field_column(double rho, double k_p, const cd& k_m, double s_min, double lam_mult, int p,
                               double detour, const double* gx, const double* gw, int ng, Scratch& s) {
    build_field_column_with<NC, Kind>(Kind{}, nullptr, rho, k_p, k_m, s_min, lam_mult, p, detour, gx, gw, ng, s);
}

// ---------------------------------------------------------------------------
// Far-zone rules: the nodes of the far-zone path (see _far_path_inline.hpp),
// with their roots and denominators given, so that the member sums take them
// as they take a near rule's.

// Seed edges of one side of a loop: doubling panels from 1/2 up to `extent`.
inline void loop_seeds(double extent, std::vector<double>& edges) {
    edges.assign({0.0});
    double step = 0.5;
    while (edges.back() + step < extent) {
        edges.push_back(edges.back() + step);
        step *= 2.0;
    }
    edges.push_back(extent);
}

// Upper bound of the nodes of far_column_path at p.
inline double far_node_estimate(const ql_contour::FarPath& fp, double k_max, double spread, int p, int ng) {
    double panels = 0.0;
    for (int l = 0; l < fp.nloops; ++l) {
        const double extent = ql_contour::loop_extent(fp.loop[l], k_max, fp.rho, spread);
        panels += 2.0 * (std::log2(2.0 * extent + 1.0) + 2.0);
    }
    return panels * std::ldexp(1.0, p) * ng + (fp.residue ? ql_contour::QL_FAR_RESIDUE_NODES : 0);
}

// Every node of the far-zone path of a column at resolution p: both sides of
// each loop, seeded by loop_seeds up to loop_extent for member heights up to
// `spread`, 2^p Gauss panels per seed panel; then the residue circle.
// weigh(node, base) gets the node and its weight before the Hankel factors
// (Gauss weight times d lam / dt, or the circle's share of the residue).
template <class Weigh>
inline void far_column_path(const ql_contour::FarPath& fp, double k_max, double spread, int p, const double* gx,
                            const double* gw, int ng, Scratch& s, const Weigh& weigh) {
    s.lam.clear();
    s.w.clear();
    s.w1.clear();
    s.w1x.clear();
    s.given.clear();
    ql_contour::FarNode nd;
    cd slope;
    for (int l = 0; l < fp.nloops; ++l) {
        const ql_contour::FarLoop& L = fp.loop[l];
        loop_seeds(ql_contour::loop_extent(L, k_max, fp.rho, spread), s.edges);
        fixed_gauss(s.edges, p, gx, gw, ng, s.t, s.wt);
        for (double sign : {1.0, -1.0}) {
            for (std::size_t i = 0; i < s.t.size(); ++i) {
                ql_contour::loop_node(fp, L, sign * s.t[i], nd, slope);
                weigh(nd, slope * s.wt[i]);
            }
        }
    }
    if (fp.residue) {
        for (int j = 0; j < ql_contour::QL_FAR_RESIDUE_NODES; ++j) {
            ql_contour::residue_node(fp, j, nd, slope);
            weigh(nd, slope);
        }
    }
}

// Appends a far node with its roots and denominator.
inline void push_far_node(Scratch& s, const ql_contour::FarNode& nd) {
    s.lam.push_back(nd.lam);
    s.given.push_back(nd.g_p);
    s.given.push_back(nd.g_m);
    s.given.push_back(nd.den);
}

// Half H0(2) (H1(2) and H1(2) / x for the fields) at the node, corrected to
// lam rho; zeros where the node is dead.
inline void far_hankel_halves(const ql_contour::FarNode& nd, int orders, cd* b) {
    if (ql_contour::far_node_dead(nd, 3, b)) return;
    if (orders == 1) {
        b[ql680::BESSEL_J0] = (0.5 * ql680::hankel0(2, nd.x)) * nd.twist;
        return;
    }
    ql680::hankel2_factors_far(nd.x, b);
    for (int c = 0; c < 3; ++c) b[c] = (0.5 * b[c]) * nd.twist;
}

// The far-zone rule of a column of the six integrals at p, with its factors
// in the member sums' layout.
inline void build_far_column(const ql_contour::FarPath& fp, double k_max, double spread, int p, const double* gx,
                             const double* gw, int ng, Scratch& s) {
    const auto weigh = [&](const ql_contour::FarNode& nd, const cd& base) {
        cd b[3];
        far_hankel_halves(nd, 1, b);
        push_far_node(s, nd);
        s.w.push_back(base * b[ql680::BESSEL_J0]);
    };
    far_column_path(fp, k_max, spread, p, gx, gw, ng, s, weigh);
    column_factors(fp.k_p, fp.k_m, s);
    column_pack(s);
}

// The far-zone rule of a column of the first NC integrals of kernel set Kind at p.
template <int NC, class Kind = ql680::UpFields>
inline void build_far_field_column(const ql_contour::FarPath& fp, double k_max, double spread, int p,
                                   const double* gx, const double* gw, int ng, Scratch& s) {
    const auto weigh = [&](const ql_contour::FarNode& nd, const cd& base) {
        cd b[3];
        far_hankel_halves(nd, 3, b);
        push_far_node(s, nd);
        s.w.push_back(base * b[ql680::BESSEL_J0]);
        s.w1.push_back(base * b[ql680::BESSEL_J1]);
        s.w1x.push_back(base * b[ql680::BESSEL_J1X]);
    };
    far_column_path(fp, k_max, spread, p, gx, gw, ng, s, weigh);
    field_column_factors<NC, Kind>(fp.k_p, fp.k_m, s);
    column_pack(s);
}

// The NC sums of one member over the column's nodes (after column_pack), on
// the given path or on the one active on this CPU.
template <int NC = 6>
inline void column_member_on(SumPath path, const Scratch& s, double z, double zp, cd* out) {
    member_sum_on<NC>(path, s.pack, z, zp, out);
}

template <int NC = 6>
inline void column_member(const Scratch& s, double z, double zp, cd* out) {
    column_member_on<NC>(sum_path_active(), s, z, zp, out);
}

}  // namespace ql899
