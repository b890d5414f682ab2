// Bessel functions J0 and J1 of complex argument (power series, Miller's
// recurrence, Hankel's asymptotic expansion) and the Hankel functions of
// order 0 from their large-argument expansion.
#pragma once

#include <array>
#include <cmath>
#include <complex>
#include <limits>

#include "_complex_elementary_inline.hpp"

namespace ql_contour {

inline constexpr double QL_INV_PI = 0.3183098861837907;  // 1 / pi, rounded

// QL_INV[k] = 1/k, correctly rounded (IEEE division), QL_INV[0] = 0.
inline constexpr std::array<double, 82> QL_INV = [] {
    std::array<double, 82> t{};
    for (int k = 1; k < 82; ++k) t[k] = 1.0 / k;
    return t;
}();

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

// H1 of the second kind by the same expansion (order 1: mu = 4),
// sqrt(1 / (pi z)) (-1 + i)(P - i Q) e^{-iz}: with the exponential apart, it
// stays finite wherever the value is, as far down the lower half-plane as
// e^{Im z} is a double (the far-zone loops go there).
inline cd hankel1_2_large(const cd& z) {
    cd P, Q;
    ql_bessel_pq(z, 4.0, P, Q);
    const cd pref = ql_sqrt(ql_recip(z) * QL_INV_PI);
    double c, s;
    ql_cos_sin(z.real(), c, s);
    const double g = std::exp(z.imag());
    const cd pq = P - cd(0.0, 1.0) * Q;
    return pref * (cd(-1.0, 1.0) * pq) * cd(g * c, -g * s);
}

// J0(x) alone: bit for bit the j0 of bessel_j0_j1x.
inline cd bessel_j0(const cd& x) {
    const double nx = ql_norm2(x);
    if (nx < 1e-12) return 1.0 - 0.25 * (x * x);
    if (x.imag() == 0.0) return cd(ql_bessel_j0(std::fabs(x.real()), nx), 0.0);
    return ql_bessel_j0(x.real() < 0.0 ? -x : x, nx);
}

}  // namespace ql_contour
