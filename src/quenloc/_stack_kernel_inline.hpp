// Kernels of the fields and of an emitter's decay rate through a planar
// stack of layers between the two media (the NumPy twin is
// quenloc._stack and quenloc._stack_kernels, with the derivation).
//
// Layers j = 1 .. N from the top down occupy -T <= z <= 0.  With the
// admittances Y = g (TE) or g / k^2 (TM), the Fresnel coefficients
// r_j = (Y_j - Y_{j+1}) / (Y_j + Y_{j+1}) of the interfaces (0 the upper
// medium, N + 1 the lower) and x_j = e^{-2 g_j d_j}, the reflection seen from
// above is the recursion from the bottom up
//   Gamma_N = r_N,  Gamma_j = (r_j + X_j) / (1 + r_j X_j),  X_j = Gamma_{j+1} x_{j+1},
// the same with the order reversed from below, and the transmission takes
// (1 + Gamma_j) / (1 + X_j) across each interface and e^{-g_j d_j} across
// each layer.  Only decaying exponentials appear (on the path Re g_j >= 0),
// and every step multiplies or divides: a small reflection from deep down
// keeps its digits.  The amplitudes of the plane-wave dyads
// (_side_kernel_inline.hpp) follow:
//   reflected above A = R_s / g_p,  B = R_p / (k_p^2 g_p)
//   reflected below A = R'_s / g_m, B = R'_p / (k_m^2 g_m)
//   across, either way A = tau_s / g_p, B = tau_p / (k_m^2 g_p)
// (2 / (g_p + g_m) and 2 / D without layers).  Heights are the side
// kernels' mapped heights, a point below the stack measured from its lower
// face.
#pragma once

#include <complex>
#include <stdexcept>

#include "_field_kernel_inline.hpp"
#include "_side_kernel_inline.hpp"

namespace ql680 {

// Layers a stack may have (the record is held by value in each kernel set's
// caller; quenloc._stack.MAX_LAYERS).
inline constexpr int QL_MAX_LAYERS = 16;

// The placement across the stack from below to above (the others are the
// side kernels' numbers).
inline constexpr int QL_STACK_UP = 0;

// Which outer medium a layer's medium is (its k^2 within a few ulp of
// theirs): its root is then theirs, bit for bit, so that their interface
// reflects exactly nothing.
enum StackSame { QL_SAME_NONE = 0, QL_SAME_UPPER = 1, QL_SAME_LOWER = 2 };

// A stack in units of k_p: wavenumbers (Re >= 0 >= Im), their squares and
// the reciprocals, thicknesses (> 0), top down.
struct StackLayers {
    int n = 0;
    cd k[QL_MAX_LAYERS];
    cd k2[QL_MAX_LAYERS];
    cd inv_k2[QL_MAX_LAYERS];
    double d[QL_MAX_LAYERS];
    int same[QL_MAX_LAYERS] = {};
};

inline bool stack_near(const cd& a, const cd& b) { return std::abs(a - b) <= 0x1p-50 * std::abs(b); }

// Appends a layer (k^2, d > 0) to st, for the lower medium k_m (units of k_p).
inline void stack_push(StackLayers& st, const cd& k2, double d, const cd& k_m) {
    const int j = st.n++;
    st.k2[j] = k2;
    st.k[j] = std::sqrt(k2);  // Re >= 0 >= Im for a passive layer
    st.inv_k2[j] = ql_contour::ql_recip(k2);
    st.d[j] = d;
    st.same[j] = stack_near(k2, cd(1.0, 0.0)) ? QL_SAME_UPPER : (stack_near(k2, k_m * k_m) ? QL_SAME_LOWER : QL_SAME_NONE);
}

// (Y_a - Y_b) / (Y_a + Y_b); 0 where both vanish (equal media at their branch point).
inline cd stack_fresnel(const cd& ya, const cd& yb) {
    const cd t = ya + yb;
    if (t == cd(0.0, 0.0)) return cd(0.0, 0.0);
    return (ya - yb) * ql_contour::ql_recip(t);
}

// A node's layer roots g_j and e^{-g_j d_j}.  The coefficients are even in
// each g_j, so the principal root serves (Re >= 0: the exponentials decay);
// on the path, right of every layer's branch point or above the real axis,
// it is the root gamma_cut would give.
struct StackNode {
    cd g[QL_MAX_LAYERS];
    cd q[QL_MAX_LAYERS];

    StackNode(const StackLayers& st, const cd& lam, const cd& g_p, const cd& g_m) {
        for (int j = 0; j < st.n; ++j) {
            if (st.same[j] == QL_SAME_UPPER) {
                g[j] = g_p;
            } else if (st.same[j] == QL_SAME_LOWER) {
                g[j] = g_m;
            } else {
                g[j] = ql_contour::ql_sqrt((lam - st.k[j]) * (lam + st.k[j]));
            }
            q[j] = ql_contour::ql_exp(-g[j] * st.d[j]);
        }
    }
};

// Admittance of layer j: g (TE) or g / k^2 (TM).
template <bool TM>
inline cd stack_y(const StackLayers& st, const StackNode& nd, int j) {
    if constexpr (TM) return nd.g[j] * st.inv_k2[j];
    return nd.g[j];
}

// The recursion seen from above (Below = false) or below: Gamma_0, r_0 and
// X_0 (the reflection under the first layer brought up to its top; 0
// without layers); with t, the product of (1 + Gamma_j) / (1 + X_j).
template <bool TM, bool Below>
inline cd stack_reflection(const StackLayers& st, const StackNode& nd, const cd& y_near, const cd& y_far, cd* r0 = nullptr,
                           cd* x0 = nullptr, cd* t = nullptr) {
    const int n = st.n;
    // Media from the near side: near, layers (top down from above, bottom up
    // from below), far.
    const auto layer = [&](int i) { return Below ? n - 1 - i : i; };
    const auto y_at = [&](int m) { return m == 0 ? y_near : (m == n + 1 ? y_far : stack_y<TM>(st, nd, layer(m - 1))); };
    cd gam = stack_fresnel(y_at(n), y_at(n + 1));
    cd r = gam;
    cd x_top(0.0, 0.0);
    cd tr = 1.0 + gam;
    for (int i = n - 1; i >= 0; --i) {
        const cd q = nd.q[layer(i)];
        x_top = gam * (q * q);
        r = stack_fresnel(y_at(i), y_at(i + 1));
        gam = (r + x_top) * ql_contour::ql_recip(1.0 + r * x_top);
        if (t != nullptr) tr *= (1.0 + gam) * ql_contour::ql_recip(1.0 + x_top);
    }
    if (r0 != nullptr) *r0 = r;
    if (x0 != nullptr) *x0 = x_top;
    if (t != nullptr) {
        for (int j = 0; j < n; ++j) tr *= nd.q[j];
        *t = tr;
    }
    return gam;
}

// The amplitudes A, B of placement P's plane-wave dyad through the stack.
template <int P>
inline void stack_amplitudes(const StackLayers& st, const cd& lam, const cd& g_p, const cd& g_m, const CoreSix& pair,
                             cd& a, cd& b) {
    const StackNode nd(st, lam, g_p, g_m);
    // k_p = 1 (units of k_p): the upper medium's TM admittance is g_p.
    const cd inv_km2 = ql_contour::ql_recip(pair.km2);
    const cd ym_tm = g_m * inv_km2;
    const cd gp_tm = g_p * ql_contour::ql_recip(pair.kp2);
    if constexpr (P == QL_REFLECTED_ABOVE) {
        const cd inv_g = ql_contour::ql_recip(g_p);
        a = stack_reflection<false, false>(st, nd, g_p, g_m) * inv_g;
        b = stack_reflection<true, false>(st, nd, gp_tm, ym_tm) * (inv_g * ql_contour::ql_recip(pair.kp2));
    } else if constexpr (P == QL_REFLECTED_BELOW) {
        const cd inv_g = ql_contour::ql_recip(g_m);
        a = stack_reflection<false, true>(st, nd, g_m, g_p) * inv_g;
        b = stack_reflection<true, true>(st, nd, ym_tm, gp_tm) * (inv_g * inv_km2);
    } else {
        cd ts, tp;
        stack_reflection<false, false>(st, nd, g_p, g_m, nullptr, nullptr, &ts);
        stack_reflection<true, false>(st, nd, gp_tm, ym_tm, nullptr, nullptr, &tp);
        const cd inv_g = ql_contour::ql_recip(g_p);
        a = ts * inv_g;
        b = tp * (inv_g * inv_km2);
    }
}

// The kernel set of placement P through a stack (QL_STACK_UP or the side
// kernels' placements): the integrals of _side_kernel_inline.hpp with the
// observer's and source's vertical directions of the placement.
template <int P>
struct StackFields {
    static_assert(P == QL_STACK_UP || P == QL_REFLECTED_ABOVE || P == QL_REFLECTED_BELOW || P == QL_TRANSMITTED_DOWN,
                  "no such placement");
    static constexpr bool across = P == QL_STACK_UP || P == QL_TRANSMITTED_DOWN;
    static constexpr const int* bessel = across ? QL_SIDE_BESSEL : QL_REFLECTED_BESSEL;
    static constexpr int n_green = across ? QL_SIDE_GREEN : QL_SIDE_GREEN - 1;
    static constexpr int n_fields = n_green + 5;

    const StackLayers* st;

    template <int NC>
    void parts(const cd& lam, const cd& g_p, const cd& g_m, const cd& e, const cd& /*den*/, const CoreSix& pair,
               cd* out) const {
        static_assert(NC == n_green || NC == n_fields, "G's integrals, or G's and curl G's");
        constexpr bool obs_above = P == QL_STACK_UP || P == QL_REFLECTED_ABOVE;
        constexpr bool src_above = P == QL_REFLECTED_ABOVE || P == QL_TRANSMITTED_DOWN;
        constexpr double s_o = obs_above ? 1.0 : -1.0;   // the observer's wave runs up above, down below
        constexpr double s_s = src_above ? -1.0 : 1.0;   // the source's wave runs towards the stack
        const cd g_o = obs_above ? g_p : g_m;
        const cd g_s = src_above ? g_p : g_m;
        cd a, b;
        stack_amplitudes<P>(*st, lam, g_p, g_m, pair, a, b);
        const cd k_a = 0.5 * e * a;
        const cd k_b = 0.5 * e * b;
        const cd b1 = (-(s_o * s_s)) * (g_o * g_s) * k_b;
        out[0] = k_a;
        out[1] = b1;
        out[2] = b1 - k_a;
        out[3] = (lam * lam) * k_b;
        out[4] = s_o * (lam * g_o) * k_b;
        if constexpr (across) out[5] = (-s_s) * (lam * g_s) * k_b;
        if constexpr (NC == n_fields) {
            const cd ko2 = obs_above ? pair.kp2 : pair.km2;
            const cd ta = s_o * g_o * k_a;
            const cd tb = ko2 * (s_s * g_s) * k_b;
            cd* curl = out + n_green;
            curl[0] = ta + tb;
            curl[1] = ta - tb;
            curl[2] = ta - tb;
            curl[3] = lam * k_a;
            curl[4] = lam * k_b;
        }
    }
};

// An emitter's two integrals (RateFields) through the stack, above
// (P = QL_REFLECTED_ABOVE) or below: K_B of R_p less its limit beta at large
// lam, the quasi-static reflection of the first interface (the emitter's
// medium o on its neighbour n, the first layer or the other medium):
//   R_p - beta = (r_0 - beta) + X_0 (1 - r_0^2) / (1 + r_0 X_0),
//   r_0 - beta = 2 k_o^2 k_n^2 (k_n^2 - k_o^2) / ((g_o + g_n)(k_n^2 g_o + k_o^2 g_n)(k_o^2 + k_n^2)),
// both without cancellation; without layers the kernels of RateFields.
template <int P>
struct StackRateFields {
    static_assert(P == QL_REFLECTED_ABOVE || P == QL_REFLECTED_BELOW, "an emitter's own side");
    static constexpr const int* bessel = QL_RATE_BESSEL;

    const StackLayers* st;

    template <int NC>
    void parts(const cd& lam, const cd& g_p, const cd& g_m, const cd& e, const cd& /*den*/, const CoreSix& pair,
               cd* out) const {
        static_assert(NC == QL_RATE_INTEGRALS, "the rates take two integrals");
        constexpr bool above = P == QL_REFLECTED_ABOVE;
        const StackNode nd(*st, lam, g_p, g_m);
        const cd g_o = above ? g_p : g_m, g_f = above ? g_m : g_p;
        const cd ko2 = above ? pair.kp2 : pair.km2, kf2 = above ? pair.km2 : pair.kp2;
        const cd gam_s = stack_reflection<false, !above>(*st, nd, g_o, g_f);
        cd r0, x0;
        stack_reflection<true, !above>(*st, nd, g_o / ko2, g_f / kf2, &r0, &x0);
        const int near = above ? 0 : st->n - 1;
        const cd g_n = st->n > 0 ? nd.g[near] : g_f;
        const cd kn2 = st->n > 0 ? st->k2[near] : kf2;
        const cd dk = kn2 - ko2;
        const cd r0_beta = 2.0 * ko2 * kn2 * dk / ((g_o + g_n) * (kn2 * g_o + ko2 * g_n) * (ko2 + kn2));
        const cd rp_beta = r0_beta + x0 * (1.0 - r0 * r0) / (1.0 + r0 * x0);
        const cd k_a = 0.5 * e * gam_s / g_o;
        const cd k_b = 0.5 * e * rp_beta / (ko2 * g_o);
        out[0] = (lam * lam) * k_b;
        out[1] = k_a + (g_o * g_o) * k_b;
    }
};

// f(StackFields<P>{&st}) for the placement's number.
template <class F>
inline auto by_stack_placement(int placement, const StackLayers& st, const F& f) {
    if (placement == QL_STACK_UP) return f(StackFields<QL_STACK_UP>{&st});
    if (placement == QL_REFLECTED_ABOVE) return f(StackFields<QL_REFLECTED_ABOVE>{&st});
    if (placement == QL_REFLECTED_BELOW) return f(StackFields<QL_REFLECTED_BELOW>{&st});
    if (placement == QL_TRANSMITTED_DOWN) return f(StackFields<QL_TRANSMITTED_DOWN>{&st});
    throw std::invalid_argument(
        "placement must be 0 (up), 1 (reflected above), 2 (reflected below) or 3 (transmitted down)");
}

template <class F>
inline auto by_stack_rate_side(int placement, const StackLayers& st, const F& f) {
    if (placement == QL_REFLECTED_ABOVE) return f(StackRateFields<QL_REFLECTED_ABOVE>{&st});
    if (placement == QL_REFLECTED_BELOW) return f(StackRateFields<QL_REFLECTED_BELOW>{&st});
    throw std::invalid_argument("placement must be 1 (above) or 2 (below)");
}

}  // namespace ql680
