// The column method to a requested tolerance: the resolution p of a column's
// rule is raised until the rule at p and the rule at p - 1 agree to rtol on
// the column's probe members.  The rows come from the rule at p, so the
// difference is an estimate of the error of the coarser rule, which the
// composite Gauss rule's fast convergence in p makes a generous bound on the
// error of the finer one.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <utility>

#include "_column_method_inline.hpp"

// ql899: the column method (one fixed rule shared by every member of a column of equal rho).
namespace ql899 {

// Largest component difference of two rows of NC components over the fine
// row's largest modulus (both 0: 0; a NaN anywhere: NaN, which no tolerance
// accepts).
template <int NC = 6>
inline double row_difference(const cd* fine, const cd* coarse) {
    double diff = 0.0, size = 0.0;
    bool nan = false;
    for (int c = 0; c < NC; ++c) {
        const double d = std::abs(fine[c] - coarse[c]);
        const double m = std::abs(fine[c]);
        nan = nan || std::isnan(d) || std::isnan(m);
        diff = std::max(diff, d);
        size = std::max(size, m);
    }
    if (nan) return NAN;
    return diff == 0.0 ? 0.0 : diff / size;
}

// The members whose rows decide a column's resolution: the least damped one
// (smallest z - zp, the largest high-lam content), the most damped one (the
// smallest row, so the largest relative error of what all members share)
// and the one nearest the middle of the two separations.  Ties go by value
// (then z), never by position, so that any cut of a column that carries
// these three members picks the same ones.
inline int probe_members(const double* z, const double* zp, std::int64_t lo, std::int64_t hi,
                         std::int64_t* probe) {
    const auto before = [&](std::int64_t i, std::int64_t j, double si, double sj) {
        return si < sj || (si == sj && z[i] < z[j]);
    };
    std::int64_t near = lo, far = lo;
    for (std::int64_t i = lo + 1; i < hi; ++i) {
        const double s = z[i] - zp[i];
        if (before(i, near, s, z[near] - zp[near])) near = i;
        if (before(far, i, z[far] - zp[far], s)) far = i;
    }
    const double mid = 0.5 * ((z[near] - zp[near]) + (z[far] - zp[far]));
    std::int64_t centre = lo;
    for (std::int64_t i = lo + 1; i < hi; ++i) {
        const double di = std::fabs((z[i] - zp[i]) - mid), dc = std::fabs((z[centre] - zp[centre]) - mid);
        if (di < dc || (di == dc && before(i, centre, z[i] - zp[i], z[centre] - zp[centre]))) centre = i;
    }
    int n = 0;
    probe[n++] = near;
    if (far != near) probe[n++] = far;
    if (centre != near && centre != far) probe[n++] = centre;
    return n;
}

struct Resolution {
    int p;            // resolution of `fine`; `coarse` holds p - 1
    double estimate;  // largest row difference of the two rules over the probe members
};

// Raise p from p_first until the probe rows (NC components) of the rules at
// p - 1 and p agree to rtol, or p reaches p_last; build(p, s) builds a
// column's rule at p into s.  On return `fine` holds the rule at p and
// `coarse` the rule at p - 1 (both with their factors).  p_first >= 1.
template <int NC, class Build>
inline Resolution resolution_of(const Build& build, int p_first, int p_last, const double* z, const double* zp,
                                const std::int64_t* probe, int nprobe, double rtol, Scratch& coarse, Scratch& fine) {
    cd before[3][NC], after[3][NC];
    int p = p_first;
    build(p - 1, coarse);
    for (int j = 0; j < nprobe; ++j) column_member<NC>(coarse, z[probe[j]], zp[probe[j]], before[j]);
    for (;;) {
        build(p, fine);
        double estimate = 0.0;
        for (int j = 0; j < nprobe; ++j) {
            column_member<NC>(fine, z[probe[j]], zp[probe[j]], after[j]);
            const double d = row_difference<NC>(after[j], before[j]);
            estimate = std::isnan(d) ? d : std::max(estimate, d);
        }
        if (estimate <= rtol || p >= p_last) return {p, estimate};
        std::swap(coarse, fine);
        for (int j = 0; j < nprobe; ++j) std::copy(after[j], after[j] + NC, before[j]);
        ++p;
    }
}

// resolution_of for a column of the six integrals.
inline Resolution column_resolution(double rho, double k_p, const cd& k_m, double s_min, double lam_mult,
                                    int p_first, int p_last, double detour, const double* gx, const double* gw,
                                    int ng, const double* z, const double* zp, const std::int64_t* probe,
                                    int nprobe, double rtol, Scratch& coarse, Scratch& fine) {
    const auto build = [&](int p, Scratch& s) {
        build_column(rho, k_p, k_m, s_min, lam_mult, p, detour, gx, gw, ng, s);
    };
    return resolution_of<6>(build, p_first, p_last, z, zp, probe, nprobe, rtol, coarse, fine);
}

}  // namespace ql899
