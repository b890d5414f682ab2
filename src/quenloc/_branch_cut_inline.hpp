// Vertical wavenumber of one medium: a square root of lam^2 - k^2 with the
// branch fixed by two vertical cuts.
#pragma once

#include <complex>

#include "_complex_elementary_inline.hpp"

namespace ql_branch {

using cd = std::complex<double>;

inline constexpr cd QL_BRANCH_J{0.0, 1.0};

// sqrt(j(lam + k)) * sqrt(-j(lam - k)).  The principal roots put the cut of
// the first factor on lam = -k + i s and that of the second on lam = k - i s
// (s >= 0), so for Re k > 0, Im k <= 0 the positive real lam axis is never
// crossed by a cut, Re gamma >= 0 there, and gamma = i k at lam = 0.  The
// roots are ql_sqrt: the library's branch and signed zeros, without hypot.
inline cd gamma_cut(const cd& lam, const cd& k) {
    const cd a = ql_contour::ql_sqrt(QL_BRANCH_J * (lam + k));
    const cd b = ql_contour::ql_sqrt(-QL_BRANCH_J * (lam - k));
    return a * b;
}

// gamma_cut at lam = k + delta from the offset itself: near its branch point
// the root depends on lam - k, which lam rounded to a double would carry
// only to ulp(k) / |delta|.
inline cd gamma_near(const cd& delta, const cd& k) {
    const cd a = ql_contour::ql_sqrt(QL_BRANCH_J * ((k + k) + delta));
    const cd b = ql_contour::ql_sqrt(-QL_BRANCH_J * delta);
    return a * b;
}

}  // namespace ql_branch
