// Complex elementary functions without the library's calls where those are
// slow: square root, reciprocal, exponential and cos/sin together, with the
// moduli and maxima the integration engines share.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>

namespace ql_contour {

using cd = std::complex<double>;

inline constexpr double QL_PI = 3.141592653589793;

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

}  // namespace ql_contour
