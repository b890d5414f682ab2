// Contour-integration engine: complex Bessel J0 and J1(x)/x, fixed and
// adaptive Gauss integration of vector-valued integrands over one segment,
// and the head arch over the branch points with its integrand wrappers.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <limits>
#include <type_traits>
#include <utility>

namespace ql_contour {

using cd = std::complex<double>;

inline constexpr double QL_PI = 3.141592653589793;
inline constexpr double QL_INV_PI = 0.3183098861837907;  // 1 / pi, rounded

// QL_INV[k] = 1/k, correctly rounded (IEEE division), QL_INV[0] = 0.
inline constexpr std::array<double, 82> QL_INV = [] {
    std::array<double, 82> t{};
    for (int k = 1; k < 82; ++k) t[k] = 1.0 / k;
    return t;
}();

inline double ql_norm2(double v) { return v * v; }
inline double ql_norm2(const cd& v) { return v.real() * v.real() + v.imag() * v.imag(); }
inline double ql_mag(double v) { return std::fabs(v); }
inline double ql_mag(const cd& v) { return std::max(std::fabs(v.real()), std::fabs(v.imag())); }

// Running maximum that ignores a candidate which is not a number.
inline double ql_keep_max(double running, double cand) { return running < cand ? cand : running; }

// ---------------------------------------------------------------------------
// Complex square root and reciprocal without the library calls.  Both square
// the parts only where that can neither overflow nor lose the smaller part to
// underflow, and rescale by a power of two otherwise.

inline constexpr double QL_SQ_HI = 0x1p500;
inline constexpr double QL_SQ_LO = 0x1p-500;

// Principal square root with the C library's conventions on the cut and for
// signed zeros, infinities and NaN: sqrt(-x - 0i) = -i sqrt(x), the imaginary
// part always carries the sign of z's.  The modulus comes from one sqrt of
// the sum of squares instead of hypot.  Zero parts, extreme magnitudes and
// non-finite values take ql_sqrt_edge, out of line.
[[gnu::noinline, gnu::cold]] inline cd ql_sqrt_edge(const cd& z) {
    const double x = z.real(), y = z.imag();
    const double ax = std::fabs(x), ay = std::fabs(y);
    constexpr double inf = std::numeric_limits<double>::infinity();
    if (!(ax <= std::numeric_limits<double>::max()) || !(ay <= std::numeric_limits<double>::max())) {
        if (ay == inf) return cd(inf, y);
        if (ax == inf) {
            if (x < 0.0) return cd(y != y ? y : 0.0, std::copysign(inf, y));
            return cd(x, y != y ? y : std::copysign(0.0, y));
        }
        const double nan = std::numeric_limits<double>::quiet_NaN();
        return cd(nan, nan);
    }
    if (y == 0.0) {
        if (x < 0.0) return cd(0.0, std::copysign(std::sqrt(-x), y));
        return cd(std::fabs(std::sqrt(x)), std::copysign(0.0, y));
    }
    if (x == 0.0) {
        const double r =
            ay >= 2.0 * std::numeric_limits<double>::min() ? std::sqrt(0.5 * ay) : 0.5 * std::sqrt(2.0 * ay);
        return cd(r, std::copysign(r, y));
    }
    // Scale by 2^(-2j) and the root back by 2^j, both exact.
    const bool big = std::max(ax, ay) >= QL_SQ_HI;
    const double sc = big ? 0x1p-600 : 0x1p600;
    const double back = big ? 0x1p300 : 0x1p-300;
    const double sx = ax * sc, sy = ay * sc;
    const double t = std::sqrt(0.5 * (std::sqrt(sx * sx + sy * sy) + sx)) * back;
    const double o = 0.5 * (ay / t);
    if (x > 0.0) return cd(t, std::copysign(o, y));
    return cd(o, std::copysign(t, y));
}

inline cd ql_sqrt(const cd& z) {
    const double x = z.real(), y = z.imag();
    const double ax = std::fabs(x), ay = std::fabs(y);
    const double m = std::max(ax, ay);
    if (!(m < QL_SQ_HI && m > QL_SQ_LO && y != 0.0)) return ql_sqrt_edge(z);
    if (x == 0.0) {
        const double r = std::sqrt(0.5 * ay);
        return cd(r, std::copysign(r, y));
    }
    // t = sqrt((|z| + |x|) / 2), the larger part of the root.
    const double t = std::sqrt(0.5 * (std::sqrt(ax * ax + ay * ay) + ax));
    const double o = 0.5 * (ay / t);
    if (x > 0.0) return cd(t, std::copysign(o, y));
    return cd(o, std::copysign(t, y));
}

// 1 / z as conj(z) / |z|^2: one division.  Zero, infinite and NaN arguments
// take the library's complex division, whose special values they keep.
[[gnu::noinline, gnu::cold]] inline cd ql_recip_edge(const cd& z) {
    const double x = z.real(), y = z.imag();
    const double m = std::max(std::fabs(x), std::fabs(y));
    if (!(m > 0.0) || !(m <= std::numeric_limits<double>::max())) return 1.0 / z;
    // 1/z = sc conj(z sc) / |z sc|^2 with a power of two sc, applied last.
    const double sc = m >= QL_SQ_HI ? 0x1p-600 : 0x1p600;
    const double sx = x * sc, sy = y * sc;
    const double inv = 1.0 / (sx * sx + sy * sy);
    return cd((sx * inv) * sc, (-sy * inv) * sc);
}

inline cd ql_recip(const cd& z) {
    const double x = z.real(), y = z.imag();
    const double m = std::max(std::fabs(x), std::fabs(y));
    if (!(m < QL_SQ_HI && m > QL_SQ_LO)) return ql_recip_edge(z);
    const double inv = 1.0 / (x * x + y * y);
    return cd(x * inv, -y * inv);
}

// The same operations on real arguments, for the templates below that are
// instantiated on double and on cd.
inline double ql_recip(double x) { return 1.0 / x; }
inline double ql_sqrt(double x) { return std::sqrt(x); }

// cos z and sin z together: one sincos for a real argument.
inline void ql_cos_sin(double x, double& c, double& s) {
#if defined(__GLIBC__)
    ::sincos(x, &s, &c);
#else
    s = std::sin(x);
    c = std::cos(x);
#endif
}
inline void ql_cos_sin(const cd& z, cd& c, cd& s) {
    c = std::cos(z);
    s = std::sin(z);
}

// exp(z) as e^x (cos y + i sin y) from one exp and one sincos: what the C
// library's cexp computes too for |x| <= 700 and finite y (the same bits
// with glibc), without its call and classification.  Beyond that, cexp.
inline cd ql_exp(const cd& z) {
    const double x = z.real(), y = z.imag();
    if (!(std::fabs(x) <= 700.0) || !(std::fabs(y) <= std::numeric_limits<double>::max())) return std::exp(z);
    double c, s;
    ql_cos_sin(y, c, s);
    const double e = std::exp(x);
    return cd(e * c, e * s);
}

// ---------------------------------------------------------------------------
// Bessel J0 and J1.  Each method is written once and instantiated on double
// (real arguments run in real arithmetic) and on cd.  Arguments have Re z >= 0.

// Power series; t1 carries the order-1 terms already divided by z.
template <class T>
inline void ql_bessel_series(const T& z, T& j0, T& j1) {
    const T w = z * z * (-0.25);
    T t0 = 1.0, s0 = 1.0;
    T t1 = 0.5, s1 = 0.5;
    double p0 = 1.0, p1 = 0.25;
    for (int m = 1; m <= 79; ++m) {
        const double rm = QL_INV[m];
        t0 = t0 * (rm * rm * w);
        t1 = t1 * (rm * QL_INV[m + 1] * w);
        s0 += t0;
        s1 += t1;
        const double a0 = ql_norm2(t0);
        const double a1 = ql_norm2(t1);
        p0 = ql_keep_max(p0, a0);
        p1 = ql_keep_max(p1, a1);
        // Stop once both terms are below 1e-19 of their series' largest term.
        if (a0 <= 1e-38 * p0 && a1 <= 1e-38 * p1) break;
    }
    j0 = s0;
    j1 = z * s1;
}

// Miller's backward recurrence f(n-1) = (2n/z) f(n) - f(n+1), normalised by
// f(0) + 2 (f(2) + f(4) + ...) = 1.  Rescaled when it grows too large.
template <class T>
inline void ql_bessel_miller(const T& z, double az, T& j0, T& j1) {
    const int M = 2 * static_cast<int>(16.0 + 0.75 * az);
    const T inv2z = 2.0 * ql_recip(z);
    T fp1 = 0.0, fn = 1e-280;
    T s = 0.0, j0v = 0.0, j1v = 0.0;
    for (int n = M; n >= 1; --n) {
        if (n % 2 == 0) s += 2.0 * fn;
        const T fm1 = (static_cast<double>(n) * inv2z) * fn - fp1;
        fp1 = fn;
        fn = fm1;
        if (n == 2) j1v = fn;
        if (n == 1) j0v = fn;
        if (ql_mag(fn) > 1e250) {
            const double sc = 1e-250;
            fn *= sc;
            fp1 *= sc;
            s *= sc;
            j1v *= sc;
            j0v *= sc;
        }
    }
    s += j0v;
    const T inv_s = ql_recip(s);
    j0 = j0v * inv_s;
    j1 = j1v * inv_s;
}

// Hankel's auxiliary series P and Q of order nu (mu = 4 nu^2); the k-th
// term is a_k(nu) / z^k with a_k = (mu - 1)(mu - 9)...(mu - (2k-1)^2) / (k! 8^k).
// The series is asymptotic: stop before the terms start growing.
template <class T>
inline void ql_bessel_pq(const T& z, double mu, T& P, T& Q) {
    P = 1.0;
    Q = 0.0;
    T c = 1.0;
    const T iz = ql_recip(z);
    double prev = std::numeric_limits<double>::infinity();
    for (int k = 1; k <= 40; ++k) {
        const double kk = 2.0 * k - 1.0;
        c = c * ((mu - kk * kk) * 0.125 * QL_INV[k] * iz);
        const double m = ql_norm2(c);
        if (!(m < prev)) break;
        switch (k % 4) {
            case 1: Q += c; break;
            case 3: Q -= c; break;
            case 2: P -= c; break;
            default: P += c; break;
        }
        if (m < 1e-40) break;
        prev = m;
    }
}

// P and Q of order 0 as polynomials in w = 1/z^2, by Horner's rule:
//   P = sum_j (-1)^j a_2j w^j,   Q = (1/z) sum_j (-1)^j a_2j+1 w^j,
// with a_k = a_k(0) of ql_bessel_pq, cut after the first K terms a_0 .. a_K-1
// such that |a_K| / |z|^K < 1e-17.  QL_PQ0_NZ[K - 1] is the smallest |z|^2
// for which K terms suffice, (|a_K| / 1e-17)^(2/K) rounded up; beyond K = 38
// the terms grow again, so smaller |z| get the 38 terms that go furthest.
inline constexpr int QL_PQ0_TERMS = 38;
inline constexpr double QL_PQ0_NZ[QL_PQ0_TERMS] = {
    1.563e32, 7.032e15, 3.772e10, 1.060e8, 3.488e6, 3.855e5, 8.414e4, 2.792e4, 1.220e4, 6.432e3,
    3.885e3,  2.593e3,  1.867e3,  1.425e3, 1.138e3, 9.430e2, 8.051e2, 7.043e2, 6.286e2, 5.705e2,
    5.251e2,  4.892e2,  4.604e2,  4.371e2, 4.181e2, 4.026e2, 3.899e2, 3.794e2, 3.709e2, 3.640e2,
    3.584e2,  3.539e2,  3.505e2,  3.479e2, 3.461e2, 3.449e2, 3.443e2, 3.443e2};

// QL_PQ0_COEF[k] = (-1)^(k/2) a_k(0): the signs of P and Q folded in.
inline constexpr std::array<double, QL_PQ0_TERMS> QL_PQ0_COEF = [] {
    std::array<double, QL_PQ0_TERMS> c{};
    double a = 1.0;
    for (int k = 0; k < QL_PQ0_TERMS; ++k) {
        if (k > 0) a = a * (-(2.0 * k - 1.0) * (2.0 * k - 1.0)) / (8.0 * k);
        c[k] = (k / 2) % 2 == 0 ? a : -a;
    }
    return c;
}();

// u = 1 / z, supplied by the caller.
template <class T>
inline void ql_pq0(const T& z, const T& u, T& P, T& Q) {
    const double nz = ql_norm2(z);
    // Smallest K with QL_PQ0_NZ[K - 1] <= nz (the table falls with K).
    int lo = 0, hi = QL_PQ0_TERMS - 1;
    while (lo < hi) {
        const int mid = (lo + hi) / 2;
        if (QL_PQ0_NZ[mid] <= nz) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    const int K = lo + 1;
    const T w = u * u;
    // Even k go to P, odd k to Q; both run down from their top term.
    int k = K - 1;
    T p = 0.0, q = 0.0;
    if (k % 2 == 1) {
        q = QL_PQ0_COEF[k];
        --k;
    }
    p = QL_PQ0_COEF[k];
    for (k -= 2; k >= 0; k -= 2) {
        p = p * w + QL_PQ0_COEF[k];
        q = q * w + QL_PQ0_COEF[k + 1];
    }
    P = p;
    Q = q * u;
}

// J0 = sqrt(2/(pi z)) (P0 cos(z - pi/4) - Q0 sin(z - pi/4)) and the like for
// J1, with the phase shifts expanded into cos z and sin z.
template <class T>
inline void ql_bessel_asymptotic(const T& z, T& j0, T& j1) {
    T P0, Q0, P1, Q1;
    const T u = ql_recip(z);
    ql_pq0(z, u, P0, Q0);
    ql_bessel_pq(z, 4.0, P1, Q1);
    T cz, sz;
    ql_cos_sin(z, cz, sz);
    const T pref = ql_sqrt(u * QL_INV_PI);
    j0 = pref * ((P0 + Q0) * cz + (P0 - Q0) * sz);
    j1 = pref * ((P1 + Q1) * sz + (Q1 - P1) * cz);
}

// J0(z) and J1(z) for Re z >= 0; nz = |z|^2 picks the method.
template <class T>
inline void ql_bessel_j0_j1(const T& z, double nz, T& b0, T& b1) {
    if (nz < 64.0) {
        ql_bessel_series(z, b0, b1);
    } else if (nz < 625.0) {
        ql_bessel_miller(z, std::sqrt(nz), b0, b1);
    } else {
        ql_bessel_asymptotic(z, b0, b1);
    }
}

// J0 alone, for callers that have no use for J1.  Each method repeats the
// J0 half of its pair operation for operation, so the bits are those of
// ql_bessel_j0_j1's b0.  The series may stop on its J0 terms alone: past the
// largest term (index J <= 3 below |z| = 8) the J1 terms are those of J0
// times 1 / (2 (m + 1)), so the J1 stopping test holds, by a margin of at
// least (J + 2)^2 / (J + 1)^2 >= 1.56, whenever the J0 test does.
template <class T>
inline T ql_bessel_series_j0(const T& z) {
    const T w = z * z * (-0.25);
    T t0 = 1.0, s0 = 1.0;
    double p0 = 1.0;
    for (int m = 1; m <= 79; ++m) {
        const double rm = QL_INV[m];
        t0 = t0 * (rm * rm * w);
        s0 += t0;
        const double a0 = ql_norm2(t0);
        p0 = ql_keep_max(p0, a0);
        if (a0 <= 1e-38 * p0) break;
    }
    return s0;
}

// J0 alone by the same recurrence (the J1 it also yields costs one product).
template <class T>
inline T ql_bessel_miller_j0(const T& z, double az) {
    T j0, j1;
    ql_bessel_miller(z, az, j0, j1);
    return j0;
}

template <class T>
inline T ql_bessel_asymptotic_j0(const T& z) {
    T P0, Q0;
    const T u = ql_recip(z);
    ql_pq0(z, u, P0, Q0);
    T cz, sz;
    ql_cos_sin(z, cz, sz);
    const T pref = ql_sqrt(u * QL_INV_PI);
    return pref * ((P0 + Q0) * cz + (P0 - Q0) * sz);
}

template <class T>
inline T ql_bessel_j0(const T& z, double nz) {
    if (nz < 64.0) return ql_bessel_series_j0(z);
    if (nz < 625.0) return ql_bessel_miller_j0(z, std::sqrt(nz));
    return ql_bessel_asymptotic_j0(z);
}

// j0 = J0(x), j1x = J1(x)/x.  J0 is even and J1 odd, so the methods only ever
// see arguments with a non-negative real part.
inline void bessel_j0_j1x(const cd& x, cd& j0, cd& j1x) {
    const double nx = ql_norm2(x);
    if (nx < 1e-12) {
        const cd xx = x * x;
        j0 = 1.0 - 0.25 * xx;
        j1x = 0.5 - xx / 16.0;
        return;
    }
    if (x.imag() == 0.0) {
        const double ax = std::fabs(x.real());
        double b0, b1;
        ql_bessel_j0_j1(ax, nx, b0, b1);
        j0 = cd(b0, 0.0);
        j1x = cd(b1 / ax, 0.0);
        return;
    }
    const cd z = x.real() < 0.0 ? -x : x;
    cd b0, b1;
    ql_bessel_j0_j1(z, nx, b0, b1);
    j0 = b0;
    j1x = b1 / z;
}

// Hankel functions of order 0 from their large-argument expansion,
//   H0(1)(z) = sqrt(2 / (pi z)) (P + i Q) e^{i (z - pi/4)},
//   H0(2)(z) = sqrt(2 / (pi z)) (P - i Q) e^{-i (z - pi/4)},
// with P and Q the auxiliary series of J0.  e^{+-iz} is taken from the
// argument as given and the constant phase e^{-+i pi/4} = (1 -+ i) / sqrt 2
// applied apart, so no digits of a large Re z are lost to z - pi/4.  For
// Re z >= 0 (well inside the sectors of both expansions) and |z| >=
// QL_HANKEL_BIG the error is below 1e-15, against mpmath and within SciPy's
// own error (tests/test_bessel_kernel.py); at |z| = 17 the truncation error
// of the series would already show.
inline constexpr double QL_HANKEL_BIG = 20.0;

inline cd hankel0_large(int kind, const cd& z) {
    cd P, Q;
    const cd u = ql_recip(z);
    ql_pq0(z, u, P, Q);
    const cd pref = ql_sqrt(u * QL_INV_PI);
    double c, s;
    ql_cos_sin(z.real(), c, s);
    const cd pq = P + Q;
    const cd mq = Q - P;
    if (kind == 1) {
        // (1 - i)(P + i Q) e^{iz}
        const double g = std::exp(-z.imag());
        return pref * cd(pq.real() - mq.imag(), pq.imag() + mq.real()) * cd(g * c, g * s);
    }
    // (1 + i)(P - i Q) e^{-iz}
    const double g = std::exp(z.imag());
    return pref * cd(pq.real() + mq.imag(), pq.imag() - mq.real()) * cd(g * c, -g * s);
}

// J0(x) alone: bit for bit the j0 of bessel_j0_j1x.
inline cd bessel_j0(const cd& x) {
    const double nx = ql_norm2(x);
    if (nx < 1e-12) return 1.0 - 0.25 * (x * x);
    if (x.imag() == 0.0) return cd(ql_bessel_j0(std::fabs(x.real()), nx), 0.0);
    return ql_bessel_j0(x.real() < 0.0 ? -x : x, nx);
}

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
inline double arch_height(double detour, double rho, double a) {
    return std::max(1e-6 * a, std::min(detour / rho, 0.35 * a));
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
                        long* work = nullptr) {
    const HeadWrap<NC, F> g{f, a, arch_height(detour, rho, a)};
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
