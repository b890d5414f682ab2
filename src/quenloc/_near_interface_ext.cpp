// More on the interface integrals, built on the same kernel, contour engine
// and column method as _near_interface_accel: the column method to a
// requested tolerance, with an error estimate per row, for the six integrals
// and for the integrals of the fields (G and curl G), and the adaptive
// method for the latter.
#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "_column_driver_inline.hpp"
#include "_column_method_inline.hpp"
#include "_column_resolution_inline.hpp"
#include "_field_kernel_inline.hpp"
#include "_point_driver_inline.hpp"
#include "_side_kernel_inline.hpp"
#include "_stack_kernel_inline.hpp"

namespace {

namespace py = pybind11;

using cd = std::complex<double>;
using ql680::carr;
using ql680::farr;
using iarr = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

// The rules of the near path for NC integrals: BuildColumn (build_column or
// build_field_column<NC>, which take the same arguments) builds a column's
// rule (nodes, factors and pack) at resolution p, sized by the column's
// smallest vertical separation.
template <auto BuildColumn>
struct NearRules {
    // Wavenumber on the near side, real; k_m below is complex. Both are passed unchanged to
    // check_rules, finest_within and BuildColumn.
    double k_p;
    std::complex<double> k_m;
    double lam_mult, detour;
    // One smallest vertical separation per column, set by prepare; finest and build index it by
    // column, so prepare must run before either of them.
    std::vector<double> s_min;

    // Fills s_min for every column from check_rules with the near path's parameters and the Gauss
    // rule size ng; the bound passed as infinity is forwarded as it stands.
    template <class VZ, class VP>
    void prepare(const ql899::ColumnBounds& bounds, const VZ& zb, const VP& pb, std::int64_t n, int p_first, int ng) {
        s_min = ql899::check_rules(k_p, k_m, lam_mult, p_first, ng, bounds, zb, pb, n,
                                   std::numeric_limits<double>::infinity());
    }
    // Hands the column's distance and its s_min entry to finest_within, which returns the finest p
    // in p_first .. p_last whose rule stays inside budget, or less than p_first when none does.
    int finest(std::int64_t c, double rho, int p_first, int p_last, int ng, double budget) const {
        return ql899::finest_within(rho, k_p, k_m, s_min[c], lam_mult, p_first, p_last, ng, budget);
    }
    // Builds column c's rule at resolution p into s; detour is passed here but not to prepare or
    // finest.
    void build(std::int64_t c, double rho, int p, const double* gx, const double* gw, int ng,
               ql899::Scratch& s) const {
        BuildColumn(rho, k_p, k_m, s_min[c], lam_mult, p, detour, gx, gw, ng, s);
    }
};

// The rules of the far-zone path: one path per column, sized by its members'
// largest height z and depth zp; a column no such path fits is not built.
template <auto BuildFar>
struct FarRules {
    // Wavenumbers from which each column's far path and its node estimates are made.
    double k_p;
    std::complex<double> k_m;
    // One far path per column, set by prepare; a path whose ok flag is false marks a column that
    // finest refuses.
    std::vector<ql_contour::FarPath> paths;
    // Per column, the largest z - zp over its members, starting at 0, so a column whose members
    // all have z <= zp keeps 0. The node estimate and the build use it.
    std::vector<double> spread;

    // The larger of k_p and |k_m|, e.g. k_p = 1 and k_m = 2 + 0.1i give about 2.0025; estimates
    // and builds size with it.
    double k_max() const { return std::max(k_p, std::abs(k_m)); }

    template <class VZ, class VP>
    void prepare(const ql899::ColumnBounds& bounds, const VZ& zb, const VP& pb, std::int64_t, int, int) {
        // n, p_first and ng are unused here: the far rules need only the members' heights and each
        // column's distance.
        const auto nc = static_cast<std::int64_t>(bounds.rho.size());
        paths.resize(static_cast<std::size_t>(nc));
        spread.assign(static_cast<std::size_t>(nc), 0.0);
        for (std::int64_t c = 0; c < nc; ++c) {
            // Both start at 0, so z_max is never below 0 and zp_min never above 0. For members
            // with z = -0.2, 0.5 and zp = 0.3, the path sees z_max 0.5 and zp_min 0.
            double z_max = 0.0, zp_min = 0.0;
            for (std::int64_t i = bounds.offsets[c]; i < bounds.offsets[c + 1]; ++i) {
                z_max = std::max(z_max, zb(i));
                zp_min = std::min(zp_min, pb(i));
                spread[c] = std::max(spread[c], zb(i) - pb(i));
            }
            // An empty column gets its path from z_max = zp_min = 0, the same case far_path_fits
            // tests.
            paths[c] = ql_contour::far_path(k_p, k_m, bounds.rho[c], z_max, zp_min);
        }
    }
    // The rho argument is unused, since the path already holds the column's distance.
    int finest(std::int64_t c, double, int p_first, int p_last, int ng, double budget) const {
        // p_first - 1 is the value columns_rtol reads as "not built": the column's rows become NaN
        // and its estimate infinite.
        if (!paths[c].ok) return p_first - 1;
        // Counts down from p_last to the first estimate within budget. A NaN estimate fails the
        // negated test and counts as over budget. With p_first 2 and p_last 6, if p 6 and 5 are
        // over and 4 fits, the result is 4; if every p is over, the loop ends at p_first - 1.
        int q = p_last;
        while (q >= p_first && !(ql899::far_node_estimate(paths[c], k_max(), spread[c], q, ng) <= budget)) --q;
        return q;
    }
    // The rule is built on the path chosen in prepare; rho is unused.
    void build(std::int64_t c, double, int p, const double* gx, const double* gw, int ng, ql899::Scratch& s) const {
        BuildFar(paths[c], k_max(), spread[c], p, gx, gw, ng, s);
    }
};

// The column method to rtol for NC integrals per point, by the rules `rules`
// (NearRules or FarRules).
template <int NC, class ColumnRules>
py::tuple columns_rtol(ColumnRules& rules, const farr& rho, const iarr& offsets, const farr& z, const farr& zp,
                       int n_threads, const farr& gx, const farr& gw, double rtol, int p_first, int p_last,
                       bool with_error, double max_nodes) {
    // read_layout gives each column's distance rho and its member range offsets[c] .. offsets[c +
    // 1] into z and zp; everything below indexes members through these bounds.
    const ql899::ColumnBounds bounds = ql899::read_layout(rho, offsets, z, zp);
    const auto zb = z.unchecked<1>();
    const auto pb = zp.unchecked<1>();
    const py::ssize_t nc = rho.shape(0);
    const py::ssize_t n = zb.shape(0);
    // A failed check throws before any output is allocated or any column built, so Python sees
    // ValueError and no partial result.
    if (ql680::bad_gauss_rule(gx, gw)) throw std::invalid_argument("bad Gauss rule");
    // Written as !(rtol > 0) so that NaN fails as well as zero and negatives.
    if (!(rtol > 0.0) || !std::isfinite(rtol)) throw std::invalid_argument("rtol must be a finite number > 0");
    // p is bounded to 1 .. 20 whatever rules is used. p_first >= 1 keeps p_first - 1 >= 0 as the
    // "not built" value.
    if (p_first < 1 || p_last < p_first || p_last > 20) throw std::invalid_argument("column p out of range");
    // The negated form also rejects NaN. Fractional values such as 1.5 pass and act as a bound in
    // the comparison with node estimates.
    if (!(max_nodes >= 1.0)) throw std::invalid_argument("max_nodes must be a number >= 1");
    const double* gxp = gx.data();
    const double* gwp = gw.data();
    const int ng = static_cast<int>(gx.shape(0));
    // Members are checked before prepare, which then relies on them.
    ql899::check_members(bounds, zb, pb);
    // Must run before any finest or build call, since both read state that prepare fills.
    rules.prepare(bounds, zb, pb, n, p_first, ng);
    // The finest resolution each column may reach inside its node budget; a
    // column whose rule at p_first is already beyond it is not built at all
    // (p_cap < p_first): its rows are NaN and its estimate infinite, so that
    // the caller hands it to the adaptive method.
    const double budget = std::min(max_nodes, ql899::QL_MAX_COLUMN_NODES);
    // Empty columns keep p_first here; they have no rows, so their cap is never used to fill
    // output.
    std::vector<int> p_cap(static_cast<std::size_t>(nc), p_first);
    for (py::ssize_t c = 0; c < nc; ++c) {
        // An empty column has offsets[c + 1] == offsets[c] and needs no rule.
        if (bounds.offsets[c + 1] == bounds.offsets[c]) continue;
        p_cap[c] = rules.finest(c, bounds.rho[c], p_first, p_last, ng, budget);
    }

    // One complex row of NC values per member, in the member order of z and zp.
    carr vals({n, static_cast<py::ssize_t>(NC)});
    // Only n entries when with_error, otherwise an empty array; eb is written only under
    // with_error, so the empty case is never written.
    py::array_t<double> err(with_error ? n : 0);
    // Resolution and estimate per column, zeroed just below; choose overwrites both for each
    // column it handles.
    py::array_t<std::int32_t> p_col(nc);
    py::array_t<double> est_col(nc);
    auto vb = vals.mutable_unchecked<2>();
    double* eb = err.mutable_data();
    std::int32_t* pc = p_col.mutable_data();
    double* ec = est_col.mutable_data();
    for (py::ssize_t c = 0; c < nc; ++c) {
        pc[c] = 0;
        ec[c] = 0.0;
    }
    // Raw pointers for probe_members and resolution_of, which take plain arrays rather than views.
    const double* zd = z.data();
    const double* pd = zp.data();

    // A column's rules at p - 1 and p, its resolution once chosen.
    struct Rules {
        // fine holds the chosen rule at p and gives the rows; coarse holds p - 1 and serves only
        // the error column.
        ql899::Scratch coarse, fine;
    };
    // false: the column is beyond its budget and was skipped.
    const auto choose = [&](std::int64_t c, Rules& r) {
        // p_cap below p_first is how both finest functions report that no p fits the budget, or
        // that no far path fits.
        if (p_cap[c] < p_first) {
            pc[c] = 0;
            ec[c] = std::numeric_limits<double>::infinity();
            for (std::int64_t i = bounds.offsets[c]; i < bounds.offsets[c + 1]; ++i) {
                // Every value of every member row is set to NaN so that no stale value is left in
                // vals.
                for (int q = 0; q < NC; ++q) vb(i, q) = cd(NAN, NAN);
                if (with_error) eb[i] = NAN;
            }
            // The false return tells column_loop that r holds no rules for this column.
            return false;
        }
        std::int64_t probe[3];
        // Picks up to three members of the column as probes (the docstring: smallest, largest and
        // middle z - zp); nprobe says how many of probe[] are set.
        const int nprobe = ql899::probe_members(zd, pd, bounds.offsets[c], bounds.offsets[c + 1], probe);
        // Binds the column index and Gauss rule, so resolution_of varies only p and the target
        // scratch.
        const auto build_at = [&](int p, ql899::Scratch& s) { rules.build(c, bounds.rho[c], p, gxp, gwp, ng, s); };
        // Raises p from p_first but never past p_cap[c], comparing the rules at p - 1 and p on the
        // probes against rtol. It leaves those two rules in r.coarse and r.fine for walk.
        const ql899::Resolution res =
            ql899::resolution_of<NC>(build_at, p_first, p_cap[c], zd, pd, probe, nprobe, rtol, r.coarse, r.fine);
        // The estimate is kept even when it stays above rtol at the last p; the docstring promises
        // the caller that estimate.
        pc[c] = res.p;
        ec[c] = res.estimate;
        return true;
    };
    // Members lo .. hi - 1 of a column in its restart blocks, as the plain
    // column driver sums them, so that a fixed p gives that driver's rows;
    // then, for the estimates, the same members over the coarser rule.
    const ql899::SumPath path = ql899::sum_path_active();
    // Writes the fine rule's row for member i into vals; put_error later reads it back.
    const auto put_row = [&](std::int64_t i, const cd* out) {
        for (int q = 0; q < NC; ++q) vb(i, q) = out[q];
    };
    // Reads the fine row for member i from vals and compares it with the coarse row through
    // row_difference. The result is right only after put_row has written member i.
    const auto put_error = [&](std::int64_t i, const cd* rough) {
        cd fine_row[NC];
        for (int q = 0; q < NC; ++q) fine_row[q] = vb(i, q);
        eb[i] = ql899::row_difference<NC>(fine_row, rough);
    };
    // Cuts lo .. hi into blocks of QL_RESTART members, the last one shortened by the min with hi.
    // With a restart length R, members 0 .. 9 go as [0, R), [R, 2R) and so on up to 10.
    const auto walk = [&](const Rules& r, std::int64_t lo, std::int64_t hi) {
        for (std::int64_t b = lo; b < hi; b += ql899::QL_RESTART) {
            const std::int64_t e = std::min<std::int64_t>(hi, b + ql899::QL_RESTART);
            // The fine pass over a block must come first, because the coarse pass's put_error
            // reads the rows it stored.
            ql899::walk_block_on<NC>(path, r.fine.pack, zb, pb, b, e, put_row);
            if (with_error) ql899::walk_block_on<NC>(path, r.coarse.pack, zb, pb, b, e, put_error);
        }
    };
    // Runs choose and walk over the columns with n_threads; a column for which choose returns
    // false holds no rules to walk.
    ql899::column_loop<Rules>(bounds, n, n_threads, choose, walk);
    // Tuple order is values, errors, p per column, estimate per column, as the docstrings list.
    return py::make_tuple(vals, err, p_col, est_col);
}

// The six integrals on the near path; the column rules come from build_column.
py::tuple six_columns_rtol(double k_p, std::complex<double> k_m, farr rho, iarr offsets, farr z, farr zp,
                           double lam_mult, double detour, int n_threads, farr gx, farr gw, double rtol, int p_first,
                           int p_last, bool with_error, double max_nodes) {
    // s_min starts empty and is filled by prepare inside columns_rtol.
    NearRules<ql899::build_column> rules{k_p, k_m, lam_mult, detour, {}};
    return columns_rtol<6>(rules, rho, offsets, z, zp, n_threads, gx, gw, rtol, p_first, p_last, with_error,
                           max_nodes);
}

py::tuple field_columns_rtol(double k_p, std::complex<double> k_m, farr rho, iarr offsets, farr z, farr zp,
                             double lam_mult, double detour, int n_threads, farr gx, farr gw, double rtol,
                             int p_first, int p_last, bool with_error, double max_nodes, int n_integrals) {
    // Turns n_integrals into a compile-time count NC; a count by_field_count does not accept goes
    // no further.
    return ql680::by_field_count(n_integrals, [&](auto nc) {
        constexpr int NC = decltype(nc)::value;
        NearRules<ql899::build_field_column<NC>> rules{k_p, k_m, lam_mult, detour, {}};
        return columns_rtol<NC>(rules, rho, offsets, z, zp, n_threads, gx, gw, rtol, p_first, p_last, with_error,
                                max_nodes);
    });
}

// The adaptive method per point for the field integrals, with the same count dispatch as
// field_columns_rtol.
carr field_batch(double k_p, std::complex<double> k_m, farr rho, farr z, farr zp, double rtol, double lam_mult,
                 int depth, double detour, farr gx, farr gw, int n_integrals) {
    return ql680::by_field_count(n_integrals, [&](auto nc) {
        constexpr int NC = decltype(nc)::value;
        return ql680::batch_rows<NC, ql680::field_point_one<NC>>(k_p, k_m, rho, z, zp, rtol, lam_mult, depth,
                                                                 detour, gx, gw);
    });
}

// Whether the far-zone path fits each distance (see ql_contour::far_path).
py::array_t<bool> far_path_fits(double k_p, std::complex<double> k_m, farr rho) {
    // rho is read as 1-D; z and zp are not involved.
    const auto rb = rho.unchecked<1>();
    py::array_t<bool> ok(rb.shape(0));
    bool* o = ok.mutable_data();
    // Heights 0 and 0 are passed, so each answer depends on the distance alone, not on the heights
    // of any points at it.
    for (py::ssize_t i = 0; i < rb.shape(0); ++i) o[i] = ql_contour::far_path(k_p, k_m, rb(i), 0.0, 0.0).ok;
    return ok;
}

// The far-zone path.  Both take the near functions' arguments; lam_mult and
// detour, which shape the near path, are ignored.
carr six_far_batch(double k_p, std::complex<double> k_m, farr rho, farr z, farr zp, double rtol, double lam_mult,
                   int depth, double detour, farr gx, farr gw) {
    // lam_mult, detour and depth are still forwarded, so the argument order is the same as for the
    // near batch functions.
    return ql680::batch_rows<6, ql680::six_far_point_one>(k_p, k_m, rho, z, zp, rtol, lam_mult, depth, detour, gx,
                                                         gw);
}

carr field_far_batch(double k_p, std::complex<double> k_m, farr rho, farr z, farr zp, double rtol, double lam_mult,
                     int depth, double detour, farr gx, farr gw, int n_integrals) {
    return ql680::by_field_count(n_integrals, [&](auto nc) {
        constexpr int NC = decltype(nc)::value;
        return ql680::batch_rows<NC, ql680::field_far_point_one<NC>>(k_p, k_m, rho, z, zp, rtol, lam_mult, depth,
                                                                     detour, gx, gw);
    });
}

// lam_mult and detour are unnamed in C++, but module registration still names them, so Python
// callers pass the same arguments as for six_columns_rtol.
py::tuple six_far_columns_rtol(double k_p, std::complex<double> k_m, farr rho, iarr offsets, farr z, farr zp,
                               double /*lam_mult*/, double /*detour*/, int n_threads, farr gx, farr gw, double rtol,
                               int p_first, int p_last, bool with_error, double max_nodes) {
    // paths and spread start empty; FarRules::prepare sizes them to the column count.
    FarRules<ql899::build_far_column> rules{k_p, k_m, {}, {}};
    return columns_rtol<6>(rules, rho, offsets, z, zp, n_threads, gx, gw, rtol, p_first, p_last, with_error,
                           max_nodes);
}

py::tuple field_far_columns_rtol(double k_p, std::complex<double> k_m, farr rho, iarr offsets, farr z, farr zp,
                                 double /*lam_mult*/, double /*detour*/, int n_threads, farr gx, farr gw, double rtol,
                                 int p_first, int p_last, bool with_error, double max_nodes, int n_integrals) {
    // Same count dispatch as field_columns_rtol, with the far field builder in place of the near
    // one.
    return ql680::by_field_count(n_integrals, [&](auto nc) {
        constexpr int NC = decltype(nc)::value;
        FarRules<ql899::build_far_field_column<NC>> rules{k_p, k_m, {}, {}};
        return columns_rtol<NC>(rules, rho, offsets, z, zp, n_threads, gx, gw, rtol, p_first, p_last, with_error,
                                max_nodes);
    });
}

// The integrals of the fields for the other placements of source and
// observer (ql680::SideFields): n_integrals 5 (G) or 10 (G and curl G) for
// placement 1 (reflected above) or 2 (reflected below), 6 or 11 for 3
// (transmitted down), at the mapped heights of _side_kernel_inline.hpp.
carr side_batch(double k_p, std::complex<double> k_m, farr rho, farr z, farr zp, double rtol, double lam_mult,
                int depth, double detour, farr gx, farr gw, int n_integrals, int placement) {
    // Two-level dispatch: placement picks the kernel kind, then by_side_count checks n_integrals
    // against that kind (5 or 10 for placements 1 and 2, 6 or 11 for 3).
    return ql680::by_placement(placement, [&](auto kind) {
        using Kind = decltype(kind);
        return ql680::by_side_count<Kind>(n_integrals, [&](auto nc) {
            constexpr int NC = decltype(nc)::value;
            return ql680::batch_rows<NC, ql680::field_point_one<NC, Kind>>(k_p, k_m, rho, z, zp, rtol, lam_mult,
                                                                           depth, detour, gx, gw);
        });
    });
}

py::tuple side_columns_rtol(double k_p, std::complex<double> k_m, farr rho, iarr offsets, farr z, farr zp,
                            double lam_mult, double detour, int n_threads, farr gx, farr gw, double rtol, int p_first,
                            int p_last, bool with_error, double max_nodes, int n_integrals, int placement) {
    return ql680::by_placement(placement, [&](auto kind) {
        using Kind = decltype(kind);
        return ql680::by_side_count<Kind>(n_integrals, [&](auto nc) {
            constexpr int NC = decltype(nc)::value;
            // NearRules with a kind-specific builder: the only change from field_columns_rtol.
            NearRules<ql899::build_field_column<NC, Kind>> rules{k_p, k_m, lam_mult, detour, {}};
            return columns_rtol<NC>(rules, rho, offsets, z, zp, n_threads, gx, gw, rtol, p_first, p_last,
                                    with_error, max_nodes);
        });
    });
}

carr side_far_batch(double k_p, std::complex<double> k_m, farr rho, farr z, farr zp, double rtol, double lam_mult,
                    int depth, double detour, farr gx, farr gw, int n_integrals, int placement) {
    return ql680::by_placement(placement, [&](auto kind) {
        using Kind = decltype(kind);
        return ql680::by_side_count<Kind>(n_integrals, [&](auto nc) {
            constexpr int NC = decltype(nc)::value;
            // The far point function for the chosen kind.
            return ql680::batch_rows<NC, ql680::field_far_point_one<NC, Kind>>(k_p, k_m, rho, z, zp, rtol, lam_mult,
                                                                               depth, detour, gx, gw);
        });
    });
}

py::tuple side_far_columns_rtol(double k_p, std::complex<double> k_m, farr rho, iarr offsets, farr z, farr zp,
                                double /*lam_mult*/, double /*detour*/, int n_threads, farr gx, farr gw, double rtol,
                                int p_first, int p_last, bool with_error, double max_nodes, int n_integrals,
                                int placement) {
    return ql680::by_placement(placement, [&](auto kind) {
        using Kind = decltype(kind);
        return ql680::by_side_count<Kind>(n_integrals, [&](auto nc) {
            constexpr int NC = decltype(nc)::value;
            // Far column rules per placement; lam_mult and detour are ignored as in the other far
            // column functions.
            FarRules<ql899::build_far_field_column<NC, Kind>> rules{k_p, k_m, {}, {}};
            return columns_rtol<NC>(rules, rho, offsets, z, zp, n_threads, gx, gw, rtol, p_first, p_last,
                                    with_error, max_nodes);
        });
    });
}

// The two integrals of an emitter's decay rate (ql680::RateFields) for
// placement 1 (above) or 2 (below), at rho = 0 and the mapped heights.
template <class F>
auto by_rate_side(int placement, const F& f) {
    // Only the two reflected placements are accepted; any other placement throws before f is
    // called.
    if (placement == ql680::QL_REFLECTED_ABOVE) return f(ql680::RateFields<ql680::QL_REFLECTED_ABOVE>{});
    if (placement == ql680::QL_REFLECTED_BELOW) return f(ql680::RateFields<ql680::QL_REFLECTED_BELOW>{});
    throw std::invalid_argument("placement must be 1 (above) or 2 (below)");
}

carr rate_batch(double k_p, std::complex<double> k_m, farr rho, farr z, farr zp, double rtol, double lam_mult,
                int depth, double detour, farr gx, farr gw, int placement) {
    return by_rate_side(placement, [&](auto kind) {
        using Kind = decltype(kind);
        // Fixed count, so the rate functions take no n_integrals argument.
        constexpr int NC = ql680::QL_RATE_INTEGRALS;
        return ql680::batch_rows<NC, ql680::field_point_one<NC, Kind>>(k_p, k_m, rho, z, zp, rtol, lam_mult, depth,
                                                                       detour, gx, gw);
    });
}

py::tuple rate_columns_rtol(double k_p, std::complex<double> k_m, farr rho, iarr offsets, farr z, farr zp,
                            double lam_mult, double detour, int n_threads, farr gx, farr gw, double rtol, int p_first,
                            int p_last, bool with_error, double max_nodes, int placement) {
    return by_rate_side(placement, [&](auto kind) {
        using Kind = decltype(kind);
        constexpr int NC = ql680::QL_RATE_INTEGRALS;
        // Near column rules with the rate kind's builder; the steps match rate_batch's dispatch.
        NearRules<ql899::build_field_column<NC, Kind>> rules{k_p, k_m, lam_mult, detour, {}};
        return columns_rtol<NC>(rules, rho, offsets, z, zp, n_threads, gx, gw, rtol, p_first, p_last, with_error,
                                max_nodes);
    });
}

// The same along the far-zone path, for the registry's uniformity: an
// emitter's own point (rho = 0) never takes it.
carr rate_far_batch(double k_p, std::complex<double> k_m, farr rho, farr z, farr zp, double rtol, double lam_mult,
                    int depth, double detour, farr gx, farr gw, int placement) {
    return by_rate_side(placement, [&](auto kind) {
        using Kind = decltype(kind);
        constexpr int NC = ql680::QL_RATE_INTEGRALS;
        // The far point function for the rate kind.
        return ql680::batch_rows<NC, ql680::field_far_point_one<NC, Kind>>(k_p, k_m, rho, z, zp, rtol, lam_mult,
                                                                           depth, detour, gx, gw);
    });
}

py::tuple rate_far_columns_rtol(double k_p, std::complex<double> k_m, farr rho, iarr offsets, farr z, farr zp,
                                double /*lam_mult*/, double /*detour*/, int n_threads, farr gx, farr gw, double rtol,
                                int p_first, int p_last, bool with_error, double max_nodes, int placement) {
    return by_rate_side(placement, [&](auto kind) {
        using Kind = decltype(kind);
        constexpr int NC = ql680::QL_RATE_INTEGRALS;
        // Far column rules for the rate kind; the far column path is shared with the other
        // integral sets.
        FarRules<ql899::build_far_field_column<NC, Kind>> rules{k_p, k_m, {}, {}};
        return columns_rtol<NC>(rules, rho, offsets, z, zp, n_threads, gx, gw, rtol, p_first, p_last, with_error,
                                max_nodes);
    });
}

// ---------------------------------------------------------------------------
// Through a stack of layers (ql680::StackFields, StackRateFields): the
// layers as (N, 3) rows (Re k^2, Im k^2, thickness) in units of k_p, top
// down, and the real parts of the stack's poles that the head must reach
// (quenloc._stack_kernels.path_marks).

ql680::StackLayers read_stack(const farr& layers, const cd& k_m) {
    // Columns are Re k^2, Im k^2 and thickness; any other shape is refused before any row is read.
    if (layers.ndim() != 2 || layers.shape(1) != 3)
        throw std::invalid_argument("layers must have shape (N, 3): Re k^2, Im k^2 and the thickness of each layer");
    // The limit counts rows as given, zero-thickness rows included, even though those are skipped
    // below.
    if (layers.shape(0) > ql680::QL_MAX_LAYERS)
        throw std::invalid_argument("a stack may have at most " + std::to_string(ql680::QL_MAX_LAYERS) + " layers");
    const auto lb = layers.unchecked<2>();
    ql680::StackLayers st;
    for (py::ssize_t j = 0; j < lb.shape(0); ++j) {
        const cd k2(lb(j, 0), lb(j, 1));
        const double d = lb(j, 2);
        // Rejects non-finite parts, k^2 = 0 and any layer with Im k^2 > 0; e.g. (2.25, 0.1) fails
        // and (2.25, -0.1) passes.
        if (!std::isfinite(k2.real()) || !std::isfinite(k2.imag()) || k2 == cd(0.0, 0.0) || k2.imag() > 0.0)
            throw std::invalid_argument("each layer's k^2 must be finite, nonzero and passive (Im k^2 <= 0)");
        if (!std::isfinite(d) || d < 0.0) throw std::invalid_argument("each layer's thickness must be finite and >= 0");
        // Skipped layers never reach stack_push, so they add nothing to st.
        if (d == 0.0) continue;  // changes nothing
        // Layers are pushed in row order, top down, with k_m passed along each time.
        ql680::stack_push(st, k2, d, k_m);
    }
    return st;
}

ql680::PathMarks read_marks(const farr& marks, double cap) {
    // The marks come as a flat array; any 1-D length, empty included, is accepted.
    if (marks.ndim() != 1) throw std::invalid_argument("marks must be 1-D");
    // The negated form rejects NaN as well as zero and negatives.
    if (!(cap > 0.0)) throw std::invalid_argument("cap must be > 0");
    const auto mb = marks.unchecked<1>();
    ql680::PathMarks pm;
    pm.cap = cap;
    for (py::ssize_t i = 0; i < mb.shape(0); ++i) {
        const double x = mb(i);
        if (!std::isfinite(x) || x < 0.0) throw std::invalid_argument("marks must be finite and >= 0");
        // reach takes every mark into account, even those past the stored count; marks 0.5, 1.2,
        // 0.9 raise it to at least 1.2.
        pm.reach = std::max(pm.reach, x);
        // Only the first QL_PATH_MARKS marks are stored; later ones affect reach alone.
        if (pm.n < ql680::QL_PATH_MARKS) pm.x[pm.n++] = x;
    }
    return pm;
}

// The column rules of a kernel set with its own state and poles.
template <int NC, class Kind>
struct KindNearRules {
    double k_p;
    std::complex<double> k_m;
    double lam_mult, detour;
    // Passed unchanged to each column build; finest and prepare do not see it.
    Kind kind;
    // Not owned; the stack functions point it at their local PathMarks, which outlives the
    // columns_rtol call that uses these rules.
    const ql680::PathMarks* extra;
    std::vector<double> s_min;

    template <class VZ, class VP>
    void prepare(const ql899::ColumnBounds& bounds, const VZ& zb, const VP& pb, std::int64_t n, int p_first, int ng) {
        // As in NearRules::prepare, with the marks passed as the last argument.
        s_min = ql899::check_rules(k_p, k_m, lam_mult, p_first, ng, bounds, zb, pb, n,
                                   std::numeric_limits<double>::infinity(), extra);
    }
    int finest(std::int64_t c, double rho, int p_first, int p_last, int ng, double budget) const {
        // The marks go to finest_within too, so the budget check and the build see the same path.
        return ql899::finest_within(rho, k_p, k_m, s_min[c], lam_mult, p_first, p_last, ng, budget, extra);
    }
    void build(std::int64_t c, double rho, int p, const double* gx, const double* gw, int ng,
               ql899::Scratch& s) const {
        // build_field_column_with takes the kind object first; the remaining arguments are those
        // of NearRules::build.
        ql899::build_field_column_with<NC, Kind>(kind, extra, rho, k_p, k_m, s_min[c], lam_mult, p, detour, gx, gw, ng, s);
    }
};

// The adaptive method for kernel set `kind` with its poles.
template <int NC, class Kind>
carr kind_batch(const Kind& kind, const ql680::PathMarks& pm, double k_p, std::complex<double> k_m, const farr& rho,
                const farr& z, const farr& zp, double rtol, double lam_mult, int depth, double detour, const farr& gx,
                const farr& gw) {
    // Adapts field_point_with to the per-point signature batch_rows_with expects, capturing kind
    // and the marks by reference; both must outlive the batch call.
    const auto one = [&](double kp, const cd& km, double r, double zo, double zs, double rt, double lm, int dp,
                         double dt, const double* x, const double* w, int ng, cd* out, long* work) {
        return ql680::field_point_with<NC>(kind, &pm, kp, km, r, zo, zs, rt, lm, dp, dt, x, w, ng, out, work);
    };
    return ql680::batch_rows_with<NC>(one, k_p, k_m, rho, z, zp, rtol, lam_mult, depth, detour, gx, gw);
}

carr stack_batch(double k_p, std::complex<double> k_m, farr rho, farr z, farr zp, double rtol, double lam_mult,
                 int depth, double detour, farr gx, farr gw, int n_integrals, int placement, farr layers, farr marks,
                 double cap) {
    // Layers and marks are read and checked before dispatch, so bad input throws before any point
    // is computed.
    const ql680::StackLayers st = read_stack(layers, k_m);
    const ql680::PathMarks pm = read_marks(marks, cap);
    // by_stack_placement receives the stack and builds the kind with it; the count dispatch then
    // proceeds as in side_batch.
    return ql680::by_stack_placement(placement, st, [&](auto kind) {
        using Kind = decltype(kind);
        return ql680::by_side_count<Kind>(n_integrals, [&](auto nc) {
            constexpr int NC = decltype(nc)::value;
            return kind_batch<NC>(kind, pm, k_p, k_m, rho, z, zp, rtol, lam_mult, depth, detour, gx, gw);
        });
    });
}

py::tuple stack_columns_rtol(double k_p, std::complex<double> k_m, farr rho, iarr offsets, farr z, farr zp,
                             double lam_mult, double detour, int n_threads, farr gx, farr gw, double rtol, int p_first,
                             int p_last, bool with_error, double max_nodes, int n_integrals, int placement, farr layers,
                             farr marks, double cap) {
    const ql680::StackLayers st = read_stack(layers, k_m);
    const ql680::PathMarks pm = read_marks(marks, cap);
    return ql680::by_stack_placement(placement, st, [&](auto kind) {
        using Kind = decltype(kind);
        return ql680::by_side_count<Kind>(n_integrals, [&](auto nc) {
            constexpr int NC = decltype(nc)::value;
            // Rules hold a pointer to pm, the local above, which lives until this function
            // returns.
            KindNearRules<NC, Kind> rules{k_p, k_m, lam_mult, detour, kind, &pm, {}};
            return columns_rtol<NC>(rules, rho, offsets, z, zp, n_threads, gx, gw, rtol, p_first, p_last,
                                    with_error, max_nodes);
        });
    });
}

carr stack_rate_batch(double k_p, std::complex<double> k_m, farr rho, farr z, farr zp, double rtol, double lam_mult,
                      int depth, double detour, farr gx, farr gw, int placement, farr layers, farr marks,
                      double cap) {
    const ql680::StackLayers st = read_stack(layers, k_m);
    const ql680::PathMarks pm = read_marks(marks, cap);
    // Rate integrals through the stack with a fixed count; by_stack_rate_side decides which
    // placements it accepts.
    return ql680::by_stack_rate_side(placement, st, [&](auto kind) {
        return kind_batch<ql680::QL_RATE_INTEGRALS>(kind, pm, k_p, k_m, rho, z, zp, rtol, lam_mult, depth, detour,
                                                    gx, gw);
    });
}

py::tuple stack_rate_columns_rtol(double k_p, std::complex<double> k_m, farr rho, iarr offsets, farr z, farr zp,
                                  double lam_mult, double detour, int n_threads, farr gx, farr gw, double rtol,
                                  int p_first, int p_last, bool with_error, double max_nodes, int placement,
                                  farr layers, farr marks, double cap) {
    const ql680::StackLayers st = read_stack(layers, k_m);
    const ql680::PathMarks pm = read_marks(marks, cap);
    // Same reading and dispatch as stack_rate_batch, with column rules in place of the adaptive
    // method.
    return ql680::by_stack_rate_side(placement, st, [&](auto kind) {
        using Kind = decltype(kind);
        constexpr int NC = ql680::QL_RATE_INTEGRALS;
        KindNearRules<NC, Kind> rules{k_p, k_m, lam_mult, detour, kind, &pm, {}};
        return columns_rtol<NC>(rules, rho, offsets, z, zp, n_threads, gx, gw, rtol, p_first, p_last, with_error,
                                max_nodes);
    });
}

}  // namespace

// Each def names its arguments in the order of the C++ parameters, so Python keyword calls map
// onto them by name.
PYBIND11_MODULE(_near_interface_ext, m) {
    m.doc() = "quenloc's native extras on the interface integrals: the column method to a requested tolerance, and "
              "both methods for the integrals of the fields.";
    m.def("six_columns_rtol", &six_columns_rtol, py::arg("k_p"), py::arg("k_m"), py::arg("rho"), py::arg("offsets"),
          py::arg("z"), py::arg("zp"), py::arg("lam_mult"), py::arg("detour"), py::arg("n_threads"), py::arg("gx"),
          py::arg("gw"), py::arg("rtol"), py::arg("p_first"), py::arg("p_last"), py::arg("with_error"),
          py::arg("max_nodes"),
          "Column method to a tolerance -> (values (n, 6), errors (n,) or (0,), p per column, estimate per column).\n\n"
          "Columns as for near_interface_six_columns. For each non-empty column the rule's resolution p is raised\n"
          "from p_first until the rules at p - 1 and p give rows that differ by at most rtol (relative to the\n"
          "row's largest modulus) on the column's probe members (smallest, largest and middle z - zp), or p reaches\n"
          "p_last or the node budget max_nodes (at most 2**25). The rows come from the rule at p. With with_error,\n"
          "errors[i] is the same difference for member i. A column whose estimate is above rtol (or NaN) at its\n"
          "last p is reported by its estimate; its rows are those of the last rule. A column whose rule at p_first\n"
          "is already beyond max_nodes is not built: p 0, estimate inf, rows (and errors) NaN.");
    m.def("field_columns_rtol", &field_columns_rtol, py::arg("k_p"), py::arg("k_m"), py::arg("rho"),
          py::arg("offsets"), py::arg("z"), py::arg("zp"), py::arg("lam_mult"), py::arg("detour"),
          py::arg("n_threads"), py::arg("gx"), py::arg("gw"), py::arg("rtol"), py::arg("p_first"), py::arg("p_last"),
          py::arg("with_error"), py::arg("max_nodes"), py::arg("n_integrals"),
          "six_columns_rtol for the first n_integrals (5: G, 10: G and curl G) integrals of the fields, in the order\n"
          "of quenloc._fields.INTEGRALS -> (values (n, n_integrals), errors, p per column, estimate per column).");
    // A thin wrapper: one bool per entry of rho, for the interface heights used in far_path_fits.
    m.def("far_path_fits", &far_path_fits, py::arg("k_p"), py::arg("k_m"), py::arg("rho"),
          "Whether the far-zone path (its loops and residue circle) fits each horizontal distance -> bool array.");
    m.def("six_far_batch", &six_far_batch, py::arg("k_p"), py::arg("k_m"), py::arg("rho"), py::arg("z"), py::arg("zp"),
          py::arg("rtol"), py::arg("lam_mult"), py::arg("depth"), py::arg("detour"), py::arg("gx"), py::arg("gw"),
          "The adaptive method along the far-zone path (loops around the branch cuts and the surface pole's\n"
          "residue) over parallel (rho, z, zp) arrays -> (n, 6) complex; arguments and errors as for\n"
          "near_interface_six_batch, lam_mult and detour ignored. For points far along the interface\n"
          "(quenloc._far_zone); a point no such path fits raises RuntimeError.");
    m.def("field_far_batch", &field_far_batch, py::arg("k_p"), py::arg("k_m"), py::arg("rho"), py::arg("z"),
          py::arg("zp"), py::arg("rtol"), py::arg("lam_mult"), py::arg("depth"), py::arg("detour"), py::arg("gx"),
          py::arg("gw"), py::arg("n_integrals"),
          "six_far_batch for the first n_integrals (5 or 10) integrals of the fields -> (n, n_integrals) complex.");
    m.def("six_far_columns_rtol", &six_far_columns_rtol, py::arg("k_p"), py::arg("k_m"), py::arg("rho"),
          py::arg("offsets"), py::arg("z"), py::arg("zp"), py::arg("lam_mult"), py::arg("detour"),
          py::arg("n_threads"), py::arg("gx"), py::arg("gw"), py::arg("rtol"), py::arg("p_first"), py::arg("p_last"),
          py::arg("with_error"), py::arg("max_nodes"),
          "six_columns_rtol along the far-zone path: one rule per column on its loops and residue circle;\n"
          "lam_mult and detour ignored. A column no such path fits is not built: p 0, estimate inf, rows NaN.");
    m.def("field_far_columns_rtol", &field_far_columns_rtol, py::arg("k_p"), py::arg("k_m"), py::arg("rho"),
          py::arg("offsets"), py::arg("z"), py::arg("zp"), py::arg("lam_mult"), py::arg("detour"),
          py::arg("n_threads"), py::arg("gx"), py::arg("gw"), py::arg("rtol"), py::arg("p_first"), py::arg("p_last"),
          py::arg("with_error"), py::arg("max_nodes"), py::arg("n_integrals"),
          "six_far_columns_rtol for the first n_integrals (5 or 10) integrals of the fields.");
    m.def("field_batch", &field_batch, py::arg("k_p"), py::arg("k_m"), py::arg("rho"), py::arg("z"), py::arg("zp"),
          py::arg("rtol"), py::arg("lam_mult"), py::arg("depth"), py::arg("detour"), py::arg("gx"), py::arg("gw"),
          py::arg("n_integrals"),
          "The adaptive method for the first n_integrals (5 or 10) integrals of the fields over parallel (rho, z, zp)\n"
          "arrays -> (n, n_integrals) complex; arguments and errors as for near_interface_six_batch.");
    m.def("side_batch", &side_batch, py::arg("k_p"), py::arg("k_m"), py::arg("rho"), py::arg("z"), py::arg("zp"),
          py::arg("rtol"), py::arg("lam_mult"), py::arg("depth"), py::arg("detour"), py::arg("gx"), py::arg("gw"),
          py::arg("n_integrals"), py::arg("placement"),
          "field_batch for the other placements of source and observer: the integrals of\n"
          "quenloc._side_kernels.integrals for placement 1 (reflected above) or 2 (reflected below), without B5,\n"
          "n_integrals 5 (G) or 10 (G and curl G), or 3 (transmitted down), n_integrals 6 or 11, at the mapped\n"
          "heights z >= 0 >= zp -> (n, n_integrals) complex.");
    m.def("side_columns_rtol", &side_columns_rtol, py::arg("k_p"), py::arg("k_m"), py::arg("rho"),
          py::arg("offsets"), py::arg("z"), py::arg("zp"), py::arg("lam_mult"), py::arg("detour"),
          py::arg("n_threads"), py::arg("gx"), py::arg("gw"), py::arg("rtol"), py::arg("p_first"), py::arg("p_last"),
          py::arg("with_error"), py::arg("max_nodes"), py::arg("n_integrals"), py::arg("placement"),
          "field_columns_rtol for the integrals of side_batch.");
    m.def("side_far_batch", &side_far_batch, py::arg("k_p"), py::arg("k_m"), py::arg("rho"), py::arg("z"),
          py::arg("zp"), py::arg("rtol"), py::arg("lam_mult"), py::arg("depth"), py::arg("detour"), py::arg("gx"),
          py::arg("gw"), py::arg("n_integrals"), py::arg("placement"),
          "field_far_batch for the integrals of side_batch.");
    m.def("side_far_columns_rtol", &side_far_columns_rtol, py::arg("k_p"), py::arg("k_m"), py::arg("rho"),
          py::arg("offsets"), py::arg("z"), py::arg("zp"), py::arg("lam_mult"), py::arg("detour"),
          py::arg("n_threads"), py::arg("gx"), py::arg("gw"), py::arg("rtol"), py::arg("p_first"), py::arg("p_last"),
          py::arg("with_error"), py::arg("max_nodes"), py::arg("n_integrals"), py::arg("placement"),
          "field_far_columns_rtol for the integrals of side_batch.");
    m.def("rate_batch", &rate_batch, py::arg("k_p"), py::arg("k_m"), py::arg("rho"), py::arg("z"), py::arg("zp"),
          py::arg("rtol"), py::arg("lam_mult"), py::arg("depth"), py::arg("detour"), py::arg("gx"), py::arg("gw"),
          py::arg("placement"),
          "The adaptive method for the two integrals of an emitter's decay rate (the scattered field at the\n"
          "emitter less its image, quenloc._rate_kernels) for placement 1 (above) or 2 (below) -> (n, 2) complex.");
    m.def("rate_columns_rtol", &rate_columns_rtol, py::arg("k_p"), py::arg("k_m"), py::arg("rho"),
          py::arg("offsets"), py::arg("z"), py::arg("zp"), py::arg("lam_mult"), py::arg("detour"),
          py::arg("n_threads"), py::arg("gx"), py::arg("gw"), py::arg("rtol"), py::arg("p_first"), py::arg("p_last"),
          py::arg("with_error"), py::arg("max_nodes"), py::arg("placement"),
          "field_columns_rtol for the integrals of rate_batch.");
    m.def("rate_far_batch", &rate_far_batch, py::arg("k_p"), py::arg("k_m"), py::arg("rho"), py::arg("z"),
          py::arg("zp"), py::arg("rtol"), py::arg("lam_mult"), py::arg("depth"), py::arg("detour"), py::arg("gx"),
          py::arg("gw"), py::arg("placement"), "field_far_batch for the integrals of rate_batch.");
    m.def("rate_far_columns_rtol", &rate_far_columns_rtol, py::arg("k_p"), py::arg("k_m"), py::arg("rho"),
          py::arg("offsets"), py::arg("z"), py::arg("zp"), py::arg("lam_mult"), py::arg("detour"),
          py::arg("n_threads"), py::arg("gx"), py::arg("gw"), py::arg("rtol"), py::arg("p_first"), py::arg("p_last"),
          py::arg("with_error"), py::arg("max_nodes"), py::arg("placement"),
          "field_far_columns_rtol for the integrals of rate_batch.");
    // The docstring's layer and mark limits are the ones read_stack and read_marks enforce.
    m.def("stack_batch", &stack_batch, py::arg("k_p"), py::arg("k_m"), py::arg("rho"), py::arg("z"), py::arg("zp"),
          py::arg("rtol"), py::arg("lam_mult"), py::arg("depth"), py::arg("detour"), py::arg("gx"), py::arg("gw"),
          py::arg("n_integrals"), py::arg("placement"), py::arg("layers"), py::arg("marks"), py::arg("cap"),
          "side_batch through a stack of layers: layers (N, 3) rows (Re k^2, Im k^2, thickness) in units of k_p,\n"
          "top down (at most 16; a layer of zero thickness is left out), marks the real parts of the stack's\n"
          "poles that the head must reach, cap the arch's height under its poles above the axis; placement 0 (up: source below, observer above, n_integrals 6 or 11),\n"
          "1 (reflected above), 2 (reflected below), 3 (transmitted down) -> (n, n_integrals) complex.");
    m.def("stack_columns_rtol", &stack_columns_rtol, py::arg("k_p"), py::arg("k_m"), py::arg("rho"),
          py::arg("offsets"), py::arg("z"), py::arg("zp"), py::arg("lam_mult"), py::arg("detour"),
          py::arg("n_threads"), py::arg("gx"), py::arg("gw"), py::arg("rtol"), py::arg("p_first"), py::arg("p_last"),
          py::arg("with_error"), py::arg("max_nodes"), py::arg("n_integrals"), py::arg("placement"),
          py::arg("layers"), py::arg("marks"), py::arg("cap"), "field_columns_rtol for the integrals of stack_batch.");
    m.def("stack_rate_batch", &stack_rate_batch, py::arg("k_p"), py::arg("k_m"), py::arg("rho"), py::arg("z"),
          py::arg("zp"), py::arg("rtol"), py::arg("lam_mult"), py::arg("depth"), py::arg("detour"), py::arg("gx"),
          py::arg("gw"), py::arg("placement"), py::arg("layers"), py::arg("marks"), py::arg("cap"),
          "rate_batch through a stack of layers (layers and marks as for stack_batch) -> (n, 2) complex.");
    // The last binding; it shares its argument list with stack_columns_rtol except for
    // n_integrals.
    m.def("stack_rate_columns_rtol", &stack_rate_columns_rtol, py::arg("k_p"), py::arg("k_m"), py::arg("rho"),
          py::arg("offsets"), py::arg("z"), py::arg("zp"), py::arg("lam_mult"), py::arg("detour"),
          py::arg("n_threads"), py::arg("gx"), py::arg("gw"), py::arg("rtol"), py::arg("p_first"), py::arg("p_last"),
          py::arg("with_error"), py::arg("max_nodes"), py::arg("placement"), py::arg("layers"), py::arg("marks"),
          py::arg("cap"),
          "field_columns_rtol for the integrals of stack_rate_batch.");
}
