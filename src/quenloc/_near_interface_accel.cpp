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

#include <algorithm>
#include <complex>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "_column_driver_inline.hpp"
#include "_column_method_inline.hpp"
#include "_point_driver_inline.hpp"
#include "_spectral_kernel_inline.hpp"

namespace {

namespace py = pybind11;

using cd = std::complex<double>;
using ql680::carr;
using ql680::farr;
using iarr = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

// Exposes to Python two ways of filling an (n, 6) complex array of the six integrals.
// near_interface_six_batch hands each (rho, z, zp) triple to ql680::batch_rows with its per-point
// rule. near_interface_six_columns first checks the column layout, the Gauss rule, p and the
// members, and check_rules derives one value per column. column_loop then builds each column's
// fixed rule into a Scratch and walks that column's members in restart blocks. Each row is written
// at its member's index.
carr near_interface_six_batch(double k_p, std::complex<double> k_m, farr rho, farr z, farr zp, double rtol,
                              double lam_mult, int depth, double detour, farr gx, farr gw) {
    return ql680::batch_rows<6, ql680::six_point_one>(k_p, k_m, rho, z, zp, rtol, lam_mult, depth, detour, gx, gw);
}

carr near_interface_six_columns(double k_p, std::complex<double> k_m, farr rho, iarr offsets, farr z, farr zp,
                                double lam_mult, int p, double detour, int n_threads, farr gx, farr gw) {
    const ql899::ColumnBounds bounds = ql899::read_layout(rho, offsets, z, zp);
    const auto zb = z.unchecked<1>();
    const auto pb = zp.unchecked<1>();
    // n is the member count over all concatenated columns, and so the output's row count.
    const py::ssize_t n = zb.shape(0);
    const std::vector<double>& rb = bounds.rho;
    if (ql680::bad_gauss_rule(gx, gw)) throw std::invalid_argument("bad Gauss rule");
    // Accepted p runs from 0 to 20 inclusive; any other value throws before the output array is
    // allocated.
    if (p < 0 || p > 20) throw std::invalid_argument("column p out of range");
    const double* gxp = gx.data();
    const double* gwp = gw.data();
    const int ng = static_cast<int>(gx.shape(0));
    ql899::check_members(bounds, zb, pb);
    const std::vector<double> s_min = ql899::check_rules(k_p, k_m, lam_mult, p, ng, bounds, zb, pb, n);

    carr vals({n, static_cast<py::ssize_t>(6)});
    auto vb = vals.mutable_unchecked<2>();
    // The path is chosen once per call, so every column and every restart block of this call runs
    // the same kernels.
    const ql899::SumPath path = ql899::sum_path_active();
    // Fills the Scratch whose pack the walk then reads; it always reports success.
    const auto build_rule = [&](std::int64_t c, ql899::Scratch& s) {
        ql899::build_column(rb[c], k_p, k_m, s_min[c], lam_mult, p, detour, gxp, gwp, ng, s);
        return true;
    };
    // Rows are stored by global member index, so the output keeps the input order whichever thread
    // computes a block.
    const auto put_row = [&](std::int64_t i, const cd* out) {
        for (int q = 0; q < 6; ++q) vb(i, q) = out[q];
    };
    // Cuts members lo..hi-1 into runs of QL_RESTART counted from lo: lo = 0, hi = 70 gives 0..31,
    // 32..63 and 64..69, and each run starts its own recurrence.
    const auto walk = [&](const ql899::Scratch& s, std::int64_t lo, std::int64_t hi) {
        for (std::int64_t b = lo; b < hi; b += ql899::QL_RESTART)
            ql899::walk_block_on(path, s.pack, zb, pb, b, std::min<std::int64_t>(hi, b + ql899::QL_RESTART), put_row);
    };
    ql899::column_loop<ql899::Scratch>(bounds, n, n_threads, build_rule, walk);
    return vals;
}

}  // namespace

// Registers both functions with keyword arguments named as in C++, plus two attributes set to
// true.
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
