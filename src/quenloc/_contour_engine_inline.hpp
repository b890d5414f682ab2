// Contour-integration engine: fixed and adaptive Gauss integration of
// vector-valued integrands over one segment, and the head arch over the
// branch points with its integrand wrappers.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <type_traits>
#include <utility>

#include "_complex_elementary_inline.hpp"

namespace ql_contour {

using cd = std::complex<double>;

// ---------------------------------------------------------------------------
// Segment integration.
//
// The rule's abscissae and sums are fused multiply-adds.  Built for plain
// x86-64, std::fma is a call into the C library per product; a second copy of
// the two loops below for CPUs with FMA, picked once at load time, does each
// in one instruction.  Both round once per fused product, so the results are
// the same bits.  Only these loops are built twice: the integrands stay
// plain code.  -DQL_NO_FMA_CLONES builds the plain copy alone, to compare.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__GLIBC__) && !defined(__FMA__) && \
    !defined(QL_NO_FMA_CLONES)
#define QL_FMA_CLONES [[gnu::target_clones("fma", "default")]]
#else
#define QL_FMA_CLONES
#endif

// t[i] = half gx[i] + mid, fused.
QL_FMA_CLONES inline void ql_gauss_nodes(int n, double half, const double* gx, double mid, double* t) {
    for (int i = 0; i < n; ++i) t[i] = std::fma(half, gx[i], mid);
}

// acc[k] += w[i] f[i][k] for k < m, fused, node after node: f holds n rows
// of m doubles (the components' real and imaginary parts side by side).
QL_FMA_CLONES inline void ql_gauss_sums(int n, int m, const double* w, const double* f, double* acc) {
    for (int i = 0; i < n; ++i) {
        for (int k = 0; k < m; ++k) acc[k] = std::fma(w[i], f[i * m + k], acc[k]);
    }
}

// G is any type with `void operator()(double t, cd* out) const` writing NC
// components (the path's Jacobian already applied).  The nodes are evaluated
// in order, in chunks of up to QL_GAUSS_CHUNK, and summed in the same order.
// An integrand that also has `void batch(int n, const double* t, cd* out)
// const` (n <= QL_GAUSS_CHUNK nodes, out n rows of NC) gets a chunk at once:
// it can run each step for all nodes before the next, so that the long
// square-root and division chains of different nodes overlap.
inline constexpr int QL_GAUSS_CHUNK = 16;

template <class G, class = void>
struct ql_batch_t : std::false_type {};
template <class G>
struct ql_batch_t<G, std::void_t<decltype(std::declval<const G&>().batch(0, static_cast<const double*>(nullptr),
                                                                         static_cast<cd*>(nullptr)))>>
    : std::true_type {};

// The same for integrands of complex lam: batch(n, lam, out) and, with a
// factor per node, batch(n, lam, fac, out).
template <class F, class = void>
struct ql_batch_lam : std::false_type {};
template <class F>
struct ql_batch_lam<F, std::void_t<decltype(std::declval<const F&>().batch(0, static_cast<const cd*>(nullptr),
                                                                           static_cast<cd*>(nullptr)))>>
    : std::true_type {};
template <class F, class = void>
struct ql_batch_lam_fac : std::false_type {};
template <class F>
struct ql_batch_lam_fac<F, std::void_t<decltype(std::declval<const F&>().batch(
                               0, static_cast<const cd*>(nullptr), static_cast<const cd*>(nullptr),
                               static_cast<cd*>(nullptr)))>> : std::true_type {};

template <int NC, class G>
inline void gauss_segment(const G& g, double z0, double z1, const double* gx, const double* gw, int ng,
                          cd* out) {
    const double mid = (z0 + z1) * 0.5;
    const double half = (z1 - z0) * 0.5;
    double acc[2 * NC] = {};
    double t[QL_GAUSS_CHUNK], w[QL_GAUSS_CHUNK];
    cd fv[QL_GAUSS_CHUNK][NC];
    for (int i0 = 0; i0 < ng; i0 += QL_GAUSS_CHUNK) {
        const int n = std::min(QL_GAUSS_CHUNK, ng - i0);
        ql_gauss_nodes(n, half, gx + i0, mid, t);
        if constexpr (ql_batch_t<G>::value) {
            g.batch(n, t, fv[0]);
        } else {
            for (int j = 0; j < n; ++j) g(t[j], fv[j]);
        }
        for (int j = 0; j < n; ++j) w[j] = half * gw[i0 + j];
        // The standard fixes cd's layout as two doubles, real part first.
        ql_gauss_sums(n, 2 * NC, w, reinterpret_cast<const double*>(fv), acc);
    }
    for (int c = 0; c < NC; ++c) out[c] = cd(acc[2 * c], acc[2 * c + 1]);
}

// The acceptance test of adaptive_segment: err <= rtol max(scale, 1e-300)
// with err = max_c |better_c - whole_c| and scale = max(max_c |better_c|,
// ref), moduli as std::abs gives them (a modulus that is not a number drops
// out of its maximum).  Moduli from plain sums of squares settle it whenever
// they clear the threshold by far more than the two ways of rounding can
// differ (2^-48 against a few ulp); near the threshold, and for parts that
// are not finite or whose squares could over- or underflow, std::abs
// decides.  So the outcome is always that of std::abs, without its hypot in
// nearly every call.
template <int NC>
inline bool ql_within_rtol(const cd* better, const cd* whole, double rtol, double ref) {
    bool plain = rtol >= 0.0;
    double e2 = 0.0, b2 = 0.0;
    for (int c = 0; c < NC; ++c) {
        const cd d = better[c] - whole[c];
        const double md = ql_mag(d), mb = ql_mag(better[c]);
        plain = plain && md <= QL_SQ_HI && mb <= QL_SQ_HI && (md == 0.0 || md >= QL_SQ_LO) &&
                (mb == 0.0 || mb >= QL_SQ_LO);
        e2 = std::max(e2, ql_norm2(d));
        b2 = std::max(b2, ql_norm2(better[c]));
    }
    if (plain) {
        constexpr double slack = 0x1p-48;
        const double e = std::sqrt(e2), b = std::sqrt(b2);
        if (e * (1.0 + slack) <= rtol * std::max(ql_keep_max(b * (1.0 - slack), ref), 1e-300)) return true;
        if (e * (1.0 - slack) > rtol * std::max(ql_keep_max(b * (1.0 + slack), ref), 1e-300)) return false;
    }
    double err = 0.0, bmax = 0.0;
    for (int c = 0; c < NC; ++c) {
        err = ql_keep_max(err, std::abs(better[c] - whole[c]));
        bmax = ql_keep_max(bmax, std::abs(better[c]));
    }
    // Every caller passes ref = 0; a positive ref would floor the scale.
    return err <= rtol * std::max(ql_keep_max(bmax, ref), 1e-300);
}

// Bisection driven by |two halves - whole|, one relative test for all NC
// components together.  `whole`, when given, is the caller's gauss_segment
// of this very segment.  The accepted value is always the two-half sum.
// `work`, when given, is a budget of integrand evaluations shared by all
// segments of one point: every rule application takes ng from it, and once
// it is below zero nothing is bisected any more (whatever rtol says, NaN
// and negative included), so a hopeless point ends within a few thousand
// evaluations and its owner can tell by the sign.
template <int NC, class G>
inline void adaptive_segment(const G& g, double z0, double z1, double rtol, int depth, const double* gx,
                             const double* gw, int ng, const cd* whole, double ref, cd* out,
                             long* work = nullptr) {
    cd wh[NC] = {};
    if (whole == nullptr) {
        gauss_segment<NC>(g, z0, z1, gx, gw, ng, wh);
        whole = wh;
        if (work != nullptr) *work -= ng;
    }
    const double mid = (z0 + z1) * 0.5;
    cd left[NC], right[NC];
    gauss_segment<NC>(g, z0, mid, gx, gw, ng, left);
    gauss_segment<NC>(g, mid, z1, gx, gw, ng, right);
    if (work != nullptr) *work -= 2L * ng;
    cd better[NC];
    for (int c = 0; c < NC; ++c) better[c] = left[c] + right[c];
    if (depth <= 0 || (work != nullptr && *work < 0) || ql_within_rtol<NC>(better, whole, rtol, ref)) {
        for (int c = 0; c < NC; ++c) out[c] = better[c];
        return;
    }
    cd la[NC], rb[NC];
    adaptive_segment<NC>(g, z0, mid, rtol, depth - 1, gx, gw, ng, left, ref, la, work);
    adaptive_segment<NC>(g, mid, z1, rtol, depth - 1, gx, gw, ng, right, ref, rb, work);
    for (int c = 0; c < NC; ++c) out[c] = la[c] + rb[c];
}

// ---------------------------------------------------------------------------
// Head arch lam(t) = t + i H sin(pi t / a), 0 <= t <= a: it leaves the real
// axis at 0, passes above the branch points and lands at a.

inline constexpr int QL_HEAD_MAX_EDGES = 28;

// Ascending sort and removal of exact duplicates.  Insertion sort: the lists
// hold at most a few dozen values, and unlike std::sort it stays in bounds
// when a value is not a number.
inline int ql_sort_unique(double* e, int ne) {
    for (int i = 1; i < ne; ++i) {
        const double v = e[i];
        int j = i;
        while (j > 0 && v < e[j - 1]) {
            e[j] = e[j - 1];
            --j;
        }
        e[j] = v;
    }
    int m = 0;
    for (int i = 0; i < ne; ++i) {
        if (m == 0 || !(e[i] == e[m - 1])) e[m++] = e[i];
    }
    return m;
}

// Edges of the head's segments: the sevenths of [0, a] and, for each mark x,
// the points x, 0.85x, 1.15x, 0.6x, 1.4x that lie strictly inside (0, a).
// Sorted, exact duplicates removed; returns the count (at most 28).
inline int head_edges(double a, const double* marks, int nmarks, double* e) {
    static constexpr double ws[5] = {1.0, 0.85, 1.15, 0.6, 1.4};
    int ne = 0;
    e[ne++] = 0.0;
    e[ne++] = a;
    for (int i = 1; i <= 6; ++i) e[ne++] = (a * i) / 7.0;
    for (int m = 0; m < nmarks; ++m) {
        for (int w = 0; w < 5; ++w) {
            const double v = ws[w] * marks[m];
            if (v > 0.0 && v < a && ne < QL_HEAD_MAX_EDGES) e[ne++] = v;
        }
    }
    return ql_sort_unique(e, ne);
}

// Arch height: Im(lam) * rho stays within `detour`, the arch within 0.35 a,
// and it never drops below 1e-6 a, so the path leaves the real axis even
// for detour = 0.  rho = 0 gives detour / 0 = inf, so the full 0.35 a; the
// height depends on rho alone, not on how rho compares with a fixed length.
// `cap` keeps it under a pole above the real axis (a stack's backward wave).
inline double arch_height(double detour, double rho, double a,
                          double cap = std::numeric_limits<double>::infinity()) {
    return std::max(1e-6 * a, std::min(std::min(detour / rho, 0.35 * a), cap));
}

// F has `void operator()(const cd& lam, const cd& fac, cd* out) const`, the
// integrand at lam times fac: the arch passes its d lam / dt as fac.
template <int NC, class F>
struct HeadWrap {
    const F& f;
    double a;
    double H;

    void operator()(double t, cd* out) const {
        const double x = (t * QL_PI) / a;
        double s, c;
        ql_cos_sin(x, c, s);
        const cd lam(t, H * s);
        const cd dl(1.0, ((QL_PI / a) * H) * c);
        f(lam, dl, out);
    }

    void batch(int n, const double* t, cd* out) const {
        cd lam[QL_GAUSS_CHUNK], dl[QL_GAUSS_CHUNK];
        for (int j = 0; j < n; ++j) {
            const double x = (t[j] * QL_PI) / a;
            double s, c;
            ql_cos_sin(x, c, s);
            lam[j] = cd(t[j], H * s);
            dl[j] = cd(1.0, ((QL_PI / a) * H) * c);
        }
        if constexpr (ql_batch_lam_fac<F>::value) {
            f.batch(n, lam, dl, out);
        } else {
            for (int j = 0; j < n; ++j) f(lam[j], dl[j], out + NC * j);
        }
    }
};

template <int NC, class F>
struct TailWrap {
    const F& f;

    void operator()(double t, cd* out) const { f(cd(t, 0.0), out); }

    void batch(int n, const double* t, cd* out) const {
        cd lam[QL_GAUSS_CHUNK];
        for (int j = 0; j < n; ++j) lam[j] = cd(t[j], 0.0);
        if constexpr (ql_batch_lam<F>::value) {
            f.batch(n, lam, out);
        } else {
            for (int j = 0; j < n; ++j) f(lam[j], out + NC * j);
        }
    }
};

// Integral of f along the arch from lam = 0 to lam = a, one adaptive
// segment between consecutive edges.  Returns the number of segments.
template <int NC, class F>
inline int head_contour(const F& f, double a, double rho, const double* marks, int nmarks, double rtol,
                        int depth, double detour, const double* gx, const double* gw, int ng, cd* out,
                        long* work = nullptr, double cap = std::numeric_limits<double>::infinity()) {
    const HeadWrap<NC, F> g{f, a, arch_height(detour, rho, a, cap)};
    double e[QL_HEAD_MAX_EDGES];
    const int ne = head_edges(a, marks, nmarks, e);
    for (int c = 0; c < NC; ++c) out[c] = 0.0;
    cd part[NC];
    for (int i = 0; i + 1 < ne; ++i) {
        adaptive_segment<NC>(g, e[i], e[i + 1], rtol, depth, gx, gw, ng, nullptr, 0.0, part, work);
        for (int c = 0; c < NC; ++c) out[c] = (i == 0) ? part[c] : out[c] + part[c];
    }
    return ne > 1 ? ne - 1 : 0;
}

}  // namespace ql_contour
