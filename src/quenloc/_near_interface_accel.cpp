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
#include <string>
#include <vector>

#include "_column_method_inline.hpp"
#include "_spectral_kernel_inline.hpp"

using cd = std::complex<double>;

// ===========================================================================
// Module surface and drivers.
namespace {

namespace py = pybind11;

using farr = py::array_t<double, py::array::c_style | py::array::forcecast>;
using iarr = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
using carr = py::array_t<std::complex<double>>;

std::string depth_message() {
    return "depth must be at most " + std::to_string(ql680::QL_MAX_DEPTH) + " (bisection levels, 0 .. " +
           std::to_string(ql680::QL_MAX_DEPTH) + ")";
}

std::string work_message() {
    return "adaptive integration used up its budget of " + std::to_string(ql680::QL_MAX_POINT_EVALS) +
           " kernel evaluations for one point: rtol is tighter than double precision can meet there";
}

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
    if (depth > ql680::QL_MAX_DEPTH) throw std::invalid_argument(depth_message());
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
    // Once one point has spent its whole budget the call fails anyway, so
    // the points not yet started are skipped.
    std::atomic<bool> work_failed{false};
    {
        py::gil_scoped_release nogil;
#pragma omp parallel for schedule(dynamic, 1)
        for (py::ssize_t i = 0; i < n; ++i) {
            if (work_failed.load(std::memory_order_relaxed)) continue;
            cd out[6];
            long work = ql680::QL_MAX_POINT_EVALS;
            const bool ok = ql680::six_point_one(k_p, km, rb(i), zb(i), pb(i), rtol, lam_mult, depth, detour, gxp,
                                                 gwp, ng, out, &work);
            if (work < 0) {
                work_failed.store(true, std::memory_order_relaxed);
                continue;
            }
            if (!ok) {
                ray_failed.store(true, std::memory_order_relaxed);
                continue;
            }
            for (int c = 0; c < 6; ++c) vb(i, c) = out[c];
        }
    }
    if (work_failed.load(std::memory_order_relaxed)) throw std::runtime_error(work_message());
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
    const auto zb = z.unchecked<1>();
    const auto pb = zp.unchecked<1>();
    const py::ssize_t nc = rho.shape(0);
    const py::ssize_t n = zb.shape(0);
    if (offsets.shape(0) != nc + 1) throw std::invalid_argument("offsets must have len(rho) + 1 entries");
    if (pb.shape(0) != n) throw std::invalid_argument("z and zp must have the same length");
    // The column bounds and distances decide which rows and how much memory
    // the threads touch, so they are read once, into the call's own storage:
    // a caller's thread writing to the arrays during the call cannot move them.
    const std::vector<std::int64_t> ob(offsets.data(), offsets.data() + nc + 1);
    const std::vector<double> rb(rho.data(), rho.data() + nc);
    if (ob[0] != 0 || ob[nc] != n) throw std::invalid_argument("offsets must span 0 .. len(z)");
    for (py::ssize_t c = 0; c < nc; ++c)
        if (ob[c + 1] < ob[c]) throw std::invalid_argument("offsets must be non-decreasing");
    if (bad_gauss_rule(gx, gw)) throw std::invalid_argument("bad Gauss rule");
    if (p < 0 || p > 20) throw std::invalid_argument("column p out of range");
    const double* gxp = gx.data();
    const double* gwp = gw.data();
    const int ng = static_cast<int>(gx.shape(0));
    for (py::ssize_t c = 0; c < nc; ++c) {
        for (std::int64_t i = ob[c]; i < ob[c + 1]; ++i) {
            if (!(zb(i) >= 0.0) || !(pb(i) <= 0.0)) throw std::invalid_argument("need z >= 0 >= zp");
            const double R = (zb(i) - pb(i)) + rb[c];
            if (rb[c] < 0.0 || R <= 0.0) throw std::invalid_argument("need R > 0");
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
            if (ob[c + 1] == ob[c]) continue;
            if (!std::isfinite(rb[c])) throw std::invalid_argument("column rule needs a finite rho");
            s_min[c] = ql899::s_min_of(zb, pb, ob[c], ob[c + 1]);
            if (column_node_estimate(rb[c], k_p, k_m, s_min[c], lam_mult, p, ng) > QL_MAX_COLUMN_NODES)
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
        const std::int64_t m = ob[c + 1] - ob[c];
        if (m == 0) continue;
        (m > share ? by_member : by_column).push_back(c);
    }
    const auto n_col = static_cast<std::int64_t>(by_column.size());

    const ql899::SumPath path = ql899::sum_path_active();
    const auto build_rule = [&](std::int64_t c, ql899::Scratch& s) {
        ql899::column_rule(rb[c], k_p, km, s_min[c], lam_mult, p, detour, gxp, gwp, ng, s);
        ql899::column_factors(kpc, km, s);
        ql899::column_pack(s);
    };
    const auto put_row = [&](std::int64_t i, const cd* out) {
        for (int q = 0; q < 6; ++q) vb(i, q) = out[q];
    };
    // Members lo .. hi - 1 of a column, lo being its first member or the
    // start of one of its restart blocks (counted from its first member).
    const auto walk = [&](const ql899::Scratch& s, std::int64_t lo, std::int64_t hi) {
        for (std::int64_t b = lo; b < hi; b += ql899::QL_RESTART)
            ql899::walk_block_on(path, s.pack, zb, pb, b, std::min<std::int64_t>(hi, b + ql899::QL_RESTART), put_row);
    };

    // Out of memory inside a parallel region must not end the process: the
    // column that fails records it, and the call raises MemoryError after.
    std::atomic<bool> out_of_memory{false};
    {
        py::gil_scoped_release nogil;
#pragma omp parallel num_threads(nt)
        {
            ql899::Scratch s;
#pragma omp for schedule(dynamic, 1)
            for (std::int64_t j = 0; j < n_col; ++j) {
                try {
                    const std::int64_t c = by_column[j];
                    build_rule(c, s);
                    walk(s, ob[c], ob[c + 1]);
                } catch (const std::bad_alloc&) {
                    out_of_memory.store(true, std::memory_order_relaxed);
                }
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
            // The threads take whole restart blocks, so a row does not depend on the thread count.
            const std::int64_t lo = ob[c], hi = ob[c + 1];
            const std::int64_t n_blocks = (hi - lo + ql899::QL_RESTART - 1) / ql899::QL_RESTART;
#pragma omp parallel for num_threads(nt) schedule(dynamic, 1)
            for (std::int64_t k = 0; k < n_blocks; ++k) {
                const std::int64_t b = lo + k * ql899::QL_RESTART;
                walk(s, b, std::min<std::int64_t>(hi, b + ql899::QL_RESTART));
            }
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
