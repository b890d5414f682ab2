// The adaptive method over an array of points, for any set of integrals:
// the checks before the interpreter lock is released, the parallel loop with
// its per-point work budget, the errors it raises after, and the driver body
// that puts them together.  Errors are std::invalid_argument or
// std::runtime_error with fixed messages.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <omp.h>

#include <atomic>
#include <complex>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "_spectral_kernel_inline.hpp"

// ql680: the adaptive method (contour integration point by point) and the kernels it integrates.
namespace ql680 {

inline std::string depth_message() {
    return "depth must be at most " + std::to_string(QL_MAX_DEPTH) + " (bisection levels, 0 .. " +
           std::to_string(QL_MAX_DEPTH) + ")";
}

inline std::string work_message() {
    return "adaptive integration used up its budget of " + std::to_string(QL_MAX_POINT_EVALS) +
           " kernel evaluations for one point: rtol is tighter than double precision can meet there";
}

// A Gauss rule as the drivers take it: two 1-D arrays (NumPy's, with ndim
// and shape) of one or more nodes and weights.
template <class A>
inline bool bad_gauss_rule(const A& gx, const A& gw) {
    return gx.ndim() != 1 || gw.ndim() != 1 || gx.shape(0) != gw.shape(0) || gx.shape(0) < 1;
}

// Every point in index order: z >= 0 >= zp and R > 0.
template <class VR, class VZ, class VP>
inline void check_points(std::int64_t n, const VR& rb, const VZ& zb, const VP& pb, int depth) {
    if (depth > QL_MAX_DEPTH) throw std::invalid_argument(depth_message());
    for (std::int64_t i = 0; i < n; ++i) {
        if (!(zb(i) >= 0.0) || !(pb(i) <= 0.0)) throw std::invalid_argument("need z >= 0 >= zp");
        const double R = (zb(i) - pb(i)) + rb(i);
        if (rb(i) < 0.0 || R <= 0.0) throw std::invalid_argument("need R > 0");
    }
}

// point(i, out, work) computes the NC integrals of point i (false: a ray did
// not go quiet) and put(i, out) stores them; in parallel over the points,
// each with the budget QL_MAX_POINT_EVALS.  Call without the interpreter
// lock.  Once one point has spent its whole budget the call fails anyway, so
// the points not yet started are skipped.
template <int NC, class Point, class Put>
inline void point_rows(std::int64_t n, const Point& point, const Put& put) {
    std::atomic<bool> ray_failed{false};
    std::atomic<bool> work_failed{false};
#pragma omp parallel for schedule(dynamic, 1)
    for (std::int64_t i = 0; i < n; ++i) {
        if (work_failed.load(std::memory_order_relaxed)) continue;
        std::complex<double> out[NC];
        long work = QL_MAX_POINT_EVALS;
        const bool ok = point(i, out, &work);
        if (work < 0) {
            work_failed.store(true, std::memory_order_relaxed);
            continue;
        }
        if (!ok) {
            ray_failed.store(true, std::memory_order_relaxed);
            continue;
        }
        put(i, out);
    }
    if (work_failed.load(std::memory_order_relaxed)) throw std::runtime_error(work_message());
    if (ray_failed.load(std::memory_order_relaxed))
        throw std::runtime_error("rotated tail did not go quiet inside the panel budget");
}

// The arrays the drivers take and give: doubles (made C-contiguous float64 on
// the way in) and complex rows.
using farr = pybind11::array_t<double, pybind11::array::c_style | pybind11::array::forcecast>;
using carr = pybind11::array_t<std::complex<double>>;

// The driver of the adaptive method over parallel (rho, z, zp) arrays ->
// (n, NC) complex: the arrays' views and checks, the result, and point_one
// (six_point_one or field_point_one<NC>, or a callable taking the same
// arguments) for every point by point_rows, without the interpreter lock.
template <int NC, class PointOne>
inline carr batch_rows_with(const PointOne& point_one, double k_p, const std::complex<double>& k_m, const farr& rho,
                            const farr& z, const farr& zp, double rtol, double lam_mult, int depth, double detour,
                            const farr& gx, const farr& gw) {
    const auto rb = rho.unchecked<1>();
    const auto zb = z.unchecked<1>();
    const auto pb = zp.unchecked<1>();
    const pybind11::ssize_t n = rb.shape(0);
    if (zb.shape(0) != n || pb.shape(0) != n) throw std::invalid_argument("rho, z and zp must have the same length");
    if (bad_gauss_rule(gx, gw)) throw std::invalid_argument("bad Gauss rule");
    const double* gxp = gx.data();
    const double* gwp = gw.data();
    const int ng = static_cast<int>(gx.shape(0));
    check_points(n, rb, zb, pb, depth);

    carr vals({n, static_cast<pybind11::ssize_t>(NC)});
    auto vb = vals.mutable_unchecked<2>();
    const auto point = [&](std::int64_t i, std::complex<double>* out, long* work) {
        return point_one(k_p, k_m, rb(i), zb(i), pb(i), rtol, lam_mult, depth, detour, gxp, gwp, ng, out, work);
    };
    const auto put = [&](std::int64_t i, const std::complex<double>* out) {
        for (int c = 0; c < NC; ++c) vb(i, c) = out[c];
    };
    {
        pybind11::gil_scoped_release nogil;
        point_rows<NC>(n, point, put);
    }
    return vals;
}

// batch_rows_with for a function chosen at compile time.
template <int NC, auto PointOne>
inline carr batch_rows(double k_p, const std::complex<double>& k_m, const farr& rho, const farr& z, const farr& zp,
                       double rtol, double lam_mult, int depth, double detour, const farr& gx, const farr& gw) {
    // (a lambda, so that the call stays a direct one)
    const auto one = [](auto&&... args) { return PointOne(args...); };
    return batch_rows_with<NC>(one, k_p, k_m, rho, z, zp, rtol, lam_mult, depth, detour, gx, gw);
}

}  // namespace ql680
