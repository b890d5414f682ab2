// Six Sommerfeld integrals of a source below and an observer above a planar
// interface:
//
//   I_c(rho, z, zp) = int_0^inf K_c(lam; z, zp) J0(lam rho) dlam,  c = 0..5,
//
// for whole arrays of points, by adaptive contour integration per point
// (near_interface_six_batch) or by one fixed rule per column of equal rho
// (near_interface_six_columns).
#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

#include <xsf/bessel.h>

#include "_block_exp_inline.hpp"
#include "_branch_cut_inline.hpp"
#include "_contour_engine_inline.hpp"

using cd = std::complex<double>;

// ===========================================================================
// Kernel, rays and the single-point evaluator.
namespace ql680 {

using ql_branch::gamma_cut;
using ql_contour::adaptive_segment;

// Spectral kernel of one source/observer pair.  With E = exp(g_m zp - g_p z),
// e = 2 lam E and the vertical wavenumbers g_p, g_m of the two media:
//   0: e / (g_p + g_m)            1: v = e / (k_p^2 g_m + k_m^2 g_p)
//   2: w = v (g_p - g_m)          3: -g_p w
//   4: -g_p g_m v                 5: g_m w
// kp2 and km2 are read as stored.
struct CoreSix {
    double z;
    double zp;
    cd k_p;
    cd k_m;
    cd kp2;
    cd km2;

    void operator()(const cd& lam, cd* out) const {
        const cd g_p = gamma_cut(lam, k_p);
        const cd g_m = gamma_cut(lam, k_m);
        const cd e = 2.0 * std::exp(g_m * zp - g_p * z) * lam;
        const cd u = e / (g_p + g_m);
        const cd v = e / (kp2 * g_m + km2 * g_p);
        const cd w = v * (g_p - g_m);
        out[0] = u;
        out[1] = v;
        out[2] = w;
        out[3] = (-g_p) * w;
        out[4] = -(g_p * g_m) * v;
        out[5] = g_m * w;
    }
};

// CoreSix times J0(lam rho); the spectral weight lam is already inside e.
struct J0Core {
    const CoreSix& core;
    double rho;

    void operator()(const cd& lam, cd* out) const {
        core(lam, out);
        cd b0, b1x;
        ql_contour::bessel_j0_j1x(lam * rho, b0, b1x);
        for (int c = 0; c < 6; ++c) out[c] = out[c] * b0;
    }
};

// Past lam = 60 / s the vertical decay e^{-lam s} of a pair separated by s is
// below e^-60: that part of the spectrum is dead.
inline constexpr double QL_FAR_PAIR_KILL = 60.0;

// End of the head (a_head) and start of the tail (lam_top) for wavenumbers
// k_p, k_m and vertical separation s.  The dead-range cut shortens both for
// well separated pairs, but the head never ends before 2.2 k_p nor before
// 1.1 |Re k_m|: below Re k_m the lower medium's factor exp(g_m zp) barely
// decays (g_m is nearly imaginary), so a source deep in a dense medium keeps
// that stretch alive, and a tail starting below Re k_m would take its lower
// ray across the branch cut falling from k_m.
inline void far_pair_sizes(double k_p, const cd& k_m, double s, double lam_mult, double& a_head,
                           double& lam_top) {
    const double kk = std::max(k_p, std::abs(k_m));
    a_head = 1.1 * kk;
    lam_top = lam_mult * kk;
    if (s > 0.0) {
        const double lam_kill = QL_FAR_PAIR_KILL / s;
        if (lam_top > lam_kill) {
            a_head = std::max(std::min(a_head, lam_kill), std::max(2.2 * k_p, 1.1 * std::fabs(k_m.real())));
            lam_top = std::max(lam_kill, 1.5 * a_head);
        }
    }
}

inline constexpr int QL_MAX_RAY_PANELS = 90;

enum RayKind { RAY_ONE = 0, RAY_H1 = 1, RAY_H2 = 2 };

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
        core(lam, out);
        cd fac = dir;
        if (kind == RAY_H1) {
            fac = fac * (0.5 * xsf::cyl_hankel_1(0.0, lam * rho));
        } else if (kind == RAY_H2) {
            fac = fac * (0.5 * xsf::cyl_hankel_2(0.0, lam * rho));
        }
        for (int c = 0; c < 6; ++c) out[c] = out[c] * fac;
    }
};

// Panels of doubling length along a ray, until two consecutive panels add
// less than rtol of the running sum.  `scale` is the envelope's e-folding
// length in t; the first panel is at most scale / 4 and at most lam0.
template <class G>
inline bool ray_integral(const G& g, double lam0, double scale, double rtol, int depth, const double* gx,
                         const double* gw, int ng, cd* acc) {
    for (int c = 0; c < 6; ++c) acc[c] = 0.0;
    double t_lo = 0.0;
    double step = std::min(lam0, 0.25 * scale);
    int quiet = 0;
    cd part[6];
    for (int p = 0; p < QL_MAX_RAY_PANELS; ++p) {
        const double t_hi = t_lo + step;
        adaptive_segment<6>(g, t_lo, t_hi, rtol, depth, gx, gw, ng, nullptr, 0.0, part);
        double ref = 0.0, pmax = 0.0;
        for (int c = 0; c < 6; ++c) {
            acc[c] += part[c];
            ref = ql_contour::ql_keep_max(ref, std::abs(acc[c]));
            pmax = ql_contour::ql_keep_max(pmax, std::abs(part[c]));
        }
        if (ref == 0.0 || pmax < rtol * ref) {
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

// The six integrals of one triple: head arch over [0, a_head], real axis
// from a_head to lam_top, then the rotated tail.  False when a ray did not
// go quiet inside its panel budget; `out` is then left untouched.
inline bool six_point_one(double k_p, const cd& k_m, double rho, double z, double zp, double rtol,
                          double lam_mult, int depth, double detour, const double* gx, const double* gw,
                          int ng, cd* out) {
    const double s = z - zp;
    double a_head, lam_top;
    far_pair_sizes(k_p, k_m, s, lam_mult, a_head, lam_top);

    CoreSix core;
    core.z = z;
    core.zp = zp;
    core.k_p = cd(k_p, 0.0);
    core.k_m = k_m;
    core.kp2 = core.k_p * core.k_p;
    core.km2 = k_m * k_m;
    const J0Core f_j0{core, rho};

    cd head[6] = {}, mid[6] = {};
    const double marks[2] = {k_p, std::fabs(k_m.real())};
    ql_contour::head_contour<6>(f_j0, a_head, rho, marks, 2, rtol, depth, detour, gx, gw, ng, head);

    const ql_contour::TailWrap<6, J0Core> f_mid{f_j0};
    adaptive_segment<6>(f_mid, a_head, lam_top, rtol, depth, gx, gw, ng, nullptr, 0.0, mid);

    // The envelope on a ray decays like e^{-t (rho + s) / sqrt 2}.
    const double scale = QL_SQRT2 / (rho + s);
    cd tail[6] = {};
    if (rho == 0.0) {
        const RayIntegrand g{core, cd(lam_top, 0.0), QL_RAY_DIR, rho, RAY_ONE};
        if (!ray_integral(g, lam_top, scale, rtol, depth, gx, gw, ng, tail)) return false;
    } else {
        const RayIntegrand up{core, cd(lam_top, 0.0), QL_RAY_DIR, rho, RAY_H1};
        const RayIntegrand dn{core, cd(lam_top, 0.0), std::conj(QL_RAY_DIR), rho, RAY_H2};
        cd dn_acc[6] = {};
        if (!ray_integral(up, lam_top, scale, rtol, depth, gx, gw, ng, tail)) return false;
        if (!ray_integral(dn, lam_top, scale, rtol, depth, gx, gw, ng, dn_acc)) return false;
        for (int c = 0; c < 6; ++c) tail[c] = tail[c] + dn_acc[c];
    }
    for (int c = 0; c < 6; ++c) out[c] = (head[c] + mid[c]) + tail[c];
    return true;
}

}  // namespace ql680

// ===========================================================================
// Column method: one fixed rule per column of equal rho, shared by its members.
namespace ql899 {

using ql_branch::gamma_cut;
using ql_contour::QL_PI;

inline constexpr int QL_BLOCK = 64;
// exp(x) is exactly 0.0 in double precision for x < -746.
inline constexpr double QL_EXP_ZERO = -746.0;

struct Scratch {
    std::vector<double> edges;
    std::vector<double> seeded;
    std::vector<double> t;
    std::vector<double> wt;
    std::vector<cd> lam;
    std::vector<cd> w;
    std::vector<double> gpr, gpi, gmr, gmi;
    std::vector<double> fr, fi;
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
    const double marks[2] = {k_p, std::fabs(k_m.real())};
    const int ne = ql_contour::head_edges(a_head, marks, 2, e);
    s.edges.assign(e, e + ne);
    sub_seed(s.edges, rho, s.seeded);
    fixed_gauss(s.seeded, p, gx, gw, ng, s.t, s.wt);
    cd b0, b1x;
    for (std::size_t i = 0; i < s.t.size(); ++i) {
        const double ti = s.t[i];
        const double theta = ti * QL_PI / a_head;
        const cd l(ti, H * std::sin(theta));
        const cd dl(1.0, (QL_PI / a_head) * H * std::cos(theta));
        ql_contour::bessel_j0_j1x(l * rho, b0, b1x);
        s.lam.push_back(l);
        s.w.push_back(dl * s.wt[i] * b0);
    }

    s.edges.assign({a_head, lam_top});
    sub_seed(s.edges, rho, s.seeded);
    fixed_gauss(s.seeded, p, gx, gw, ng, s.t, s.wt);
    for (std::size_t i = 0; i < s.t.size(); ++i) {
        const cd l(s.t[i], 0.0);
        ql_contour::bessel_j0_j1x(l * rho, b0, b1x);
        s.lam.push_back(l);
        s.w.push_back(s.wt[i] * b0);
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
            s.w.push_back(ray * s.wt[i] * 0.5 * xsf::cyl_hankel_1(0.0, up * rho));
        }
        const cd ray_dn = std::conj(ray);
        for (std::size_t i = 0; i < s.t.size(); ++i) {
            const cd dn = lam_top + ray_dn * s.t[i];
            s.lam.push_back(dn);
            s.w.push_back(ray_dn * s.wt[i] * 0.5 * xsf::cyl_hankel_2(0.0, dn * rho));
        }
    }
}

// Member-independent part of the kernel at every node, times the weight:
// the kernel of a member (z, zp) is F[c][k] * exp(-g_p z + g_m zp).
inline void column_factors(const cd& k_p, const cd& k_m, Scratch& s) {
    const std::size_t K = s.lam.size();
    const cd kp2 = k_p * k_p, km2 = k_m * k_m;
    s.gpr.resize(K);
    s.gpi.resize(K);
    s.gmr.resize(K);
    s.gmi.resize(K);
    s.fr.resize(6 * K);
    s.fi.resize(6 * K);
    for (std::size_t k = 0; k < K; ++k) {
        const cd l = s.lam[k], wk = s.w[k];
        const cd g_p = gamma_cut(l, k_p), g_m = gamma_cut(l, k_m);
        const cd u = (2.0 * l) / (g_p + g_m);
        const cd v = (2.0 * l) / (km2 * g_p + kp2 * g_m);
        const cd wv = (g_p - g_m) * v;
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

// Six sums over the first K nodes for one member, in blocks of QL_BLOCK
// nodes; a block whose largest real exponent is below QL_EXP_ZERO is exactly
// zero and skipped.  `vec` picks the exponential path.
inline void column_member_on(bool vec, const Scratch& s, std::size_t K, double z, double zp, cd* out) {
    double accr[6] = {}, acci[6] = {};
    double ar[QL_BLOCK], ai[QL_BLOCK], er[QL_BLOCK], ei[QL_BLOCK];
    for (std::size_t k0 = 0; k0 < K; k0 += QL_BLOCK) {
        const int nb = static_cast<int>(std::min<std::size_t>(K - k0, QL_BLOCK));
        double amax = -std::numeric_limits<double>::infinity();
        for (int j = 0; j < nb; ++j) {
            ar[j] = zp * s.gmr[k0 + j] - z * s.gpr[k0 + j];
            amax = ql_contour::ql_keep_max(amax, ar[j]);
        }
        if (amax < QL_EXP_ZERO) continue;
        for (int j = 0; j < nb; ++j) ai[j] = zp * s.gmi[k0 + j] - z * s.gpi[k0 + j];
        block_exp(vec, nb, ar, ai, er, ei);
        for (int c = 0; c < 6; ++c) {
            const double* fr = s.fr.data() + c * K + k0;
            const double* fi = s.fi.data() + c * K + k0;
            // Four partial sums: a reduction the compiler can keep in vector registers.
            double sr[4] = {}, si[4] = {};
            int j = 0;
            for (; j + 4 <= nb; j += 4) {
                for (int l = 0; l < 4; ++l) {
                    sr[l] += fr[j + l] * er[j + l] - fi[j + l] * ei[j + l];
                    si[l] += fr[j + l] * ei[j + l] + fi[j + l] * er[j + l];
                }
            }
            for (; j < nb; ++j) {
                sr[0] += fr[j] * er[j] - fi[j] * ei[j];
                si[0] += fr[j] * ei[j] + fi[j] * er[j];
            }
            accr[c] += (sr[0] + sr[1]) + (sr[2] + sr[3]);
            acci[c] += (si[0] + si[1]) + (si[2] + si[3]);
        }
    }
    for (int c = 0; c < 6; ++c) out[c] = cd(accr[c], acci[c]);
}

inline void column_member(const Scratch& s, std::size_t K, double z, double zp, cd* out) {
    column_member_on(vector_math_active(), s, K, z, zp, out);
}

}  // namespace ql899

// ===========================================================================
// Module surface and drivers.
namespace {

namespace py = pybind11;

using farr = py::array_t<double, py::array::c_style | py::array::forcecast>;
using iarr = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
using carr = py::array_t<std::complex<double>>;

bool bad_gauss_rule(const farr& gx, const farr& gw) {
    return gx.ndim() != 1 || gw.ndim() != 1 || gx.shape(0) != gw.shape(0) || gx.shape(0) < 1;
}

carr near_interface_six_batch(double k_p, std::complex<double> k_m, farr rho, farr z, farr zp, double rtol,
                              double lam_mult, int depth, double detour, farr gx, farr gw) {
    const auto rb = rho.unchecked<1>();
    const auto zb = z.unchecked<1>();
    const auto pb = zp.unchecked<1>();
    const py::ssize_t n = rb.shape(0);
    if (zb.shape(0) != n || pb.shape(0) != n) throw std::invalid_argument("rho, z and zp must have the same length");
    if (bad_gauss_rule(gx, gw)) throw std::invalid_argument("bad Gauss rule");
    const double* gxp = gx.data();
    const double* gwp = gw.data();
    const int ng = static_cast<int>(gx.shape(0));
    for (py::ssize_t i = 0; i < n; ++i) {
        if (!(zb(i) >= 0.0) || !(pb(i) <= 0.0)) throw std::invalid_argument("need z >= 0 >= zp");
        const double R = (zb(i) - pb(i)) + rb(i);
        if (rb(i) < 0.0 || R <= 0.0) throw std::invalid_argument("need R > 0");
    }

    carr vals({n, static_cast<py::ssize_t>(6)});
    auto vb = vals.mutable_unchecked<2>();
    const cd km = k_m;
    std::atomic<bool> ray_failed{false};
    {
        py::gil_scoped_release nogil;
#pragma omp parallel for schedule(dynamic, 1)
        for (py::ssize_t i = 0; i < n; ++i) {
            cd out[6];
            if (!ql680::six_point_one(k_p, km, rb(i), zb(i), pb(i), rtol, lam_mult, depth, detour, gxp, gwp, ng,
                                      out)) {
                ray_failed.store(true, std::memory_order_relaxed);
                continue;
            }
            for (int c = 0; c < 6; ++c) vb(i, c) = out[c];
        }
    }
    if (ray_failed.load(std::memory_order_relaxed))
        throw std::runtime_error("rotated tail did not go quiet inside the panel budget");
    return vals;
}

// A column rule beyond this many nodes would take gigabytes per column.
constexpr double QL_MAX_COLUMN_NODES = 33554432.0;  // 2^25

// Upper estimate of a column's node count: sub_seed lays at most span * rho /
// (2 pi) panels plus its geometric grading (at most ~1100 halvings of a
// double), and the tail doubles from its first step to 60 scale.
double column_node_estimate(double rho, double k_p, const cd& k_m, double s_min, double lam_mult, int p, int ng) {
    double a_head, lam_top;
    ql680::far_pair_sizes(k_p, k_m, s_min, lam_mult, a_head, lam_top);
    const double per_rad = rho / (2.0 * ql_contour::QL_PI);
    const double head = a_head * per_rad + 1200.0;
    const double mid = std::fabs(lam_top - a_head) * per_rad + 1200.0;
    const double scale = ql680::QL_SQRT2 / (s_min + rho);
    const double step = std::min(lam_top, 0.25 * scale);
    const double tail = (rho == 0.0 ? 1.0 : 2.0) * (std::log2(std::max(1.0, 60.0 * scale / step)) + 2.0);
    return (head + mid + tail) * std::ldexp(1.0, p) * ng;
}

carr near_interface_six_columns(double k_p, std::complex<double> k_m, farr rho, iarr offsets, farr z, farr zp,
                                double lam_mult, int p, double detour, int n_threads, farr gx, farr gw) {
    if (rho.ndim() != 1 || offsets.ndim() != 1 || z.ndim() != 1 || zp.ndim() != 1)
        throw std::invalid_argument("rho, offsets, z and zp must be 1-D");
    const auto rb = rho.unchecked<1>();
    const auto ob = offsets.unchecked<1>();
    const auto zb = z.unchecked<1>();
    const auto pb = zp.unchecked<1>();
    const py::ssize_t nc = rb.shape(0);
    const py::ssize_t n = zb.shape(0);
    if (ob.shape(0) != nc + 1) throw std::invalid_argument("offsets must have len(rho) + 1 entries");
    if (pb.shape(0) != n) throw std::invalid_argument("z and zp must have the same length");
    if (ob(0) != 0 || ob(nc) != n) throw std::invalid_argument("offsets must span 0 .. len(z)");
    for (py::ssize_t c = 0; c < nc; ++c)
        if (ob(c + 1) < ob(c)) throw std::invalid_argument("offsets must be non-decreasing");
    if (bad_gauss_rule(gx, gw)) throw std::invalid_argument("bad Gauss rule");
    if (p < 0 || p > 20) throw std::invalid_argument("column p out of range");
    const double* gxp = gx.data();
    const double* gwp = gw.data();
    const int ng = static_cast<int>(gx.shape(0));
    for (py::ssize_t c = 0; c < nc; ++c) {
        for (std::int64_t i = ob(c); i < ob(c + 1); ++i) {
            if (!(zb(i) >= 0.0) || !(pb(i) <= 0.0)) throw std::invalid_argument("need z >= 0 >= zp");
            const double R = (zb(i) - pb(i)) + rb(c);
            if (rb(c) < 0.0 || R <= 0.0) throw std::invalid_argument("need R > 0");
        }
    }
    // Each non-empty column's smallest vertical separation sizes its rule.
    // The rule's construction only terminates for finite sizes with a
    // positive extent, and only fits in memory below a node budget.
    std::vector<double> s_min(static_cast<std::size_t>(nc), 0.0);
    if (n > 0) {
        const double kk = std::max(k_p, std::abs(k_m));
        if (!std::isfinite(k_p) || !std::isfinite(k_m.real()) || !std::isfinite(k_m.imag()))
            throw std::invalid_argument("column rule needs finite k_p and k_m");
        if (!(kk > 0.0)) throw std::invalid_argument("column rule needs max(k_p, |k_m|) > 0");
        if (!(lam_mult > 0.0) || !std::isfinite(lam_mult))
            throw std::invalid_argument("column rule needs a finite lam_mult > 0");
        for (py::ssize_t c = 0; c < nc; ++c) {
            if (ob(c + 1) == ob(c)) continue;
            if (!std::isfinite(rb(c))) throw std::invalid_argument("column rule needs a finite rho");
            s_min[c] = ql899::s_min_of(zb, pb, ob(c), ob(c + 1));
            if (column_node_estimate(rb(c), k_p, k_m, s_min[c], lam_mult, p, ng) > QL_MAX_COLUMN_NODES)
                throw std::invalid_argument("column rule too large: lower p or rho");
        }
    }

    carr vals({n, static_cast<py::ssize_t>(6)});
    auto vb = vals.mutable_unchecked<2>();
    const cd kpc(k_p, 0.0);
    const cd km = k_m;

    int nt = omp_get_max_threads();
    if (n_threads > 0) nt = std::min(n_threads, nt);
    nt = std::max(1, nt);
    const py::ssize_t share = (n + nt - 1) / nt;
    std::vector<std::int64_t> by_column, by_member;
    for (py::ssize_t c = 0; c < nc; ++c) {
        const std::int64_t m = ob(c + 1) - ob(c);
        if (m == 0) continue;
        (m > share ? by_member : by_column).push_back(c);
    }
    const auto n_col = static_cast<std::int64_t>(by_column.size());

    const auto build_rule = [&](std::int64_t c, ql899::Scratch& s) {
        ql899::column_rule(rb(c), k_p, km, s_min[c], lam_mult, p, detour, gxp, gwp, ng, s);
        ql899::column_factors(kpc, km, s);
    };
    const auto member_row = [&](const ql899::Scratch& s, std::int64_t i) {
        cd out[6] = {};
        ql899::column_member(s, s.lam.size(), zb(i), pb(i), out);
        for (int q = 0; q < 6; ++q) vb(i, q) = out[q];
    };

    // Out of memory inside a parallel region must not end the process: the
    // column that fails records it, and the call raises MemoryError after.
    std::atomic<bool> out_of_memory{false};
    {
        py::gil_scoped_release nogil;
#pragma omp parallel for num_threads(nt) schedule(dynamic, 1)
        for (std::int64_t j = 0; j < n_col; ++j) {
            try {
                const std::int64_t c = by_column[j];
                ql899::Scratch s;
                build_rule(c, s);
                for (std::int64_t i = ob(c); i < ob(c + 1); ++i) member_row(s, i);
            } catch (const std::bad_alloc&) {
                out_of_memory.store(true, std::memory_order_relaxed);
            }
        }
        for (const std::int64_t c : by_member) {
            if (out_of_memory.load(std::memory_order_relaxed)) break;
            ql899::Scratch s;
            try {
                build_rule(c, s);
            } catch (const std::bad_alloc&) {
                out_of_memory.store(true, std::memory_order_relaxed);
                break;
            }
            const std::int64_t lo = ob(c), hi = ob(c + 1);
#pragma omp parallel for num_threads(nt) schedule(dynamic, 32)
            for (std::int64_t i = lo; i < hi; ++i) member_row(s, i);
        }
    }
    if (out_of_memory.load(std::memory_order_relaxed)) throw std::bad_alloc();
    return vals;
}

}  // namespace

#ifndef QL_NO_MODULE_DEF
PYBIND11_MODULE(_near_interface_accel, m) {
    m.doc() =
        "quenloc#680 U2 and #899 item 1: the C++ twins of _near_interface.six_point and "
        "_near_interface.six_columns. Optional; _near_interface falls back to the numpy walks without it.";
    m.attr("near_interface_680") = true;
    m.attr("near_interface_columns_899") = true;
    m.def("near_interface_six_batch", &near_interface_six_batch, py::arg("k_p"), py::arg("k_m"), py::arg("rho"),
          py::arg("z"), py::arg("zp"), py::arg("rtol"), py::arg("lam_mult"), py::arg("depth"), py::arg("detour"),
          py::arg("gx"), py::arg("gw"),
          "six_point over parallel (rho, z, zp) arrays -> (n, 6) complex. k_p/k_m arrive derived (k_medium keeps "
          "the branch choice); the U1 memo layer in Python hands this UNIQUE triples only.");
    m.def("near_interface_six_columns", &near_interface_six_columns, py::arg("k_p"), py::arg("k_m"),
          py::arg("rho"), py::arg("offsets"), py::arg("z"), py::arg("zp"), py::arg("lam_mult"), py::arg("p"),
          py::arg("detour"), py::arg("n_threads"), py::arg("gx"), py::arg("gw"),
          "six_columns over CONCATENATED columns -> (n, 6) complex. Column c owns members "
          "offsets[c]..offsets[c+1], all at rho[c]; the answer keeps the members' order. Parallel over columns, "
          "and over the MEMBERS of any column too big to be a unit, so a whole fill's grouping belongs in ONE "
          "call. `n_threads` <= 0 takes OpenMP's own count and is never raised above it. No rtol: the fixed "
          "rule's resolution is `p` and its extents the e^{-60} dead range.");
}
#endif
