// What every driver of the column method checks and plans before it releases
// the interpreter lock: the column bounds (copied into the call's own
// storage), the members, whether each column's rule can be built, the thread
// count and the split into columns handled whole and columns spread over
// their members; then the parallel loop over the columns that every such
// driver runs without the lock.  Errors are std::invalid_argument with fixed
// messages, and std::bad_alloc when memory runs out inside the loop.
#pragma once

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
#include <vector>

#include "_column_method_inline.hpp"
#include "_spectral_kernel_inline.hpp"

// ql899: the column method (one fixed rule shared by every member of a column of equal rho).
namespace ql899 {

// A column rule beyond this many nodes would take gigabytes per column.
inline constexpr double QL_MAX_COLUMN_NODES = 33554432.0;  // 2^25

// Upper bound of the panels sub_seed lays on [a, b] for rho: the doublings
// of its grading from a > 0 up to min(2 pi / rho, b), one panel per Bessel
// period of the rest, and the panel that ends on b (a rounding of each
// count up, one spare).  A backward interval stays one panel.
inline double sub_seed_panels(double a, double b, double rho) {
    if (!(b > a)) return 1.0;
    const double lat = rho > 0.0 ? 2.0 * ql_contour::QL_PI / rho : std::numeric_limits<double>::infinity();
    const double top = std::min(lat, b);
    double n = 2.0;
    if (a > 0.0 && top > a) n += std::ceil(std::log2(top / a));
    if (rho > 0.0) n += std::ceil((b - a) / lat);
    return n;
}

// Upper bound of a column's node count at resolution p, without building
// anything: the head's seed edges and the real stretch refined as sub_seed
// refines them, and the tail doubling from its first step to 60 scale.
inline double column_node_estimate(double rho, double k_p, const cd& k_m, double s_min, double lam_mult, int p,
                                   int ng, const ql680::PathMarks* extra = nullptr) {
    double a_head, lam_top;
    ql680::far_pair_sizes(k_p, k_m, s_min, lam_mult, a_head, lam_top, extra);
    double e[ql_contour::QL_HEAD_MAX_EDGES];
    double marks[ql680::QL_HEAD_MARKS];
    const int ne = ql_contour::head_edges(a_head, marks, ql680::head_marks(k_p, k_m, marks, extra), e);
    double panels = sub_seed_panels(a_head, lam_top, rho);
    for (int i = 1; i < ne; ++i) panels += sub_seed_panels(e[i - 1], e[i], rho);
    const double scale = ql680::QL_SQRT2 / (s_min + rho);
    const double step = std::min(lam_top, 0.25 * scale);
    panels += (rho == 0.0 ? 1.0 : 2.0) * (std::log2(std::max(1.0, 60.0 * scale / step)) + 2.0);
    return panels * std::ldexp(1.0, p) * ng;
}

// The finest resolution in [p_first, p_last] whose rule stays within
// max_nodes, or p_first - 1 when even the rule at p_first does not.
inline int finest_within(double rho, double k_p, const cd& k_m, double s_min, double lam_mult, int p_first,
                         int p_last, int ng, double max_nodes, const ql680::PathMarks* extra = nullptr) {
    int q = p_last;
    while (q >= p_first && !(column_node_estimate(rho, k_p, k_m, s_min, lam_mult, q, ng, extra) <= max_nodes)) --q;
    return q;
}

// The column bounds and distances decide which rows and how much memory the
// threads touch, so they are read once, into the call's own storage: a
// caller's thread writing to the arrays during the call cannot move them.
struct ColumnBounds {
    std::vector<std::int64_t> offsets;
    std::vector<double> rho;
};

inline ColumnBounds read_bounds(const std::int64_t* offsets, const double* rho, std::int64_t nc, std::int64_t n) {
    ColumnBounds b{std::vector<std::int64_t>(offsets, offsets + nc + 1), std::vector<double>(rho, rho + nc)};
    if (b.offsets[0] != 0 || b.offsets[nc] != n) throw std::invalid_argument("offsets must span 0 .. len(z)");
    for (std::int64_t c = 0; c < nc; ++c)
        if (b.offsets[c + 1] < b.offsets[c]) throw std::invalid_argument("offsets must be non-decreasing");
    return b;
}

// The columns' layout from the caller's arrays (NumPy's, with ndim, shape
// and data): four 1-D arrays whose lengths agree, and the bounds read once.
template <class AR, class AO, class AZ, class AP>
inline ColumnBounds read_layout(const AR& rho, const AO& offsets, const AZ& z, const AP& zp) {
    if (rho.ndim() != 1 || offsets.ndim() != 1 || z.ndim() != 1 || zp.ndim() != 1)
        throw std::invalid_argument("rho, offsets, z and zp must be 1-D");
    const std::int64_t nc = rho.shape(0);
    const std::int64_t n = z.shape(0);
    if (offsets.shape(0) != nc + 1) throw std::invalid_argument("offsets must have len(rho) + 1 entries");
    if (zp.shape(0) != n) throw std::invalid_argument("z and zp must have the same length");
    return read_bounds(offsets.data(), rho.data(), nc, n);
}

// Every member in index order: the first offending one decides the message.
template <class VZ, class VP>
inline void check_members(const ColumnBounds& b, const VZ& zb, const VP& pb) {
    const auto nc = static_cast<std::int64_t>(b.rho.size());
    for (std::int64_t c = 0; c < nc; ++c) {
        for (std::int64_t i = b.offsets[c]; i < b.offsets[c + 1]; ++i) {
            if (!(zb(i) >= 0.0) || !(pb(i) <= 0.0)) throw std::invalid_argument("need z >= 0 >= zp");
            const double R = (zb(i) - pb(i)) + b.rho[c];
            if (b.rho[c] < 0.0 || R <= 0.0) throw std::invalid_argument("need R > 0");
        }
    }
}

// Each non-empty column's smallest vertical separation, which sizes its rule.
// The rule's construction only terminates for finite sizes with a positive
// extent; a rule beyond refuse_nodes at p is refused (a driver that hands
// such columns elsewhere passes infinity).
template <class VZ, class VP>
inline std::vector<double> check_rules(double k_p, const cd& k_m, double lam_mult, int p, int ng,
                                       const ColumnBounds& b, const VZ& zb, const VP& pb, std::int64_t n,
                                       double refuse_nodes = QL_MAX_COLUMN_NODES,
                                       const ql680::PathMarks* extra = nullptr) {
    const auto nc = static_cast<std::int64_t>(b.rho.size());
    std::vector<double> s_min(static_cast<std::size_t>(nc), 0.0);
    if (n == 0) return s_min;
    const double kk = std::max(k_p, std::abs(k_m));  // a surface pole adds nothing where both are 0
    if (!std::isfinite(k_p) || !std::isfinite(k_m.real()) || !std::isfinite(k_m.imag()))
        throw std::invalid_argument("column rule needs finite k_p and k_m");
    if (!(kk > 0.0)) throw std::invalid_argument("column rule needs max(k_p, |k_m|) > 0");
    if (!(lam_mult > 0.0) || !std::isfinite(lam_mult))
        throw std::invalid_argument("column rule needs a finite lam_mult > 0");
    for (std::int64_t c = 0; c < nc; ++c) {
        if (b.offsets[c + 1] == b.offsets[c]) continue;
        if (!std::isfinite(b.rho[c])) throw std::invalid_argument("column rule needs a finite rho");
        s_min[c] = s_min_of(zb, pb, b.offsets[c], b.offsets[c + 1]);
        if (column_node_estimate(b.rho[c], k_p, k_m, s_min[c], lam_mult, p, ng, extra) > refuse_nodes)
            throw std::invalid_argument("column rule too large: lower p or rho");
    }
    return s_min;
}

// OpenMP's own count, capped by a positive request and never below 1.
inline int team_size(int n_threads) {
    int nt = omp_get_max_threads();
    if (n_threads > 0) nt = std::min(n_threads, nt);
    return std::max(1, nt);
}

// Columns of at most ceil(n / nt) members are units of work; bigger ones
// are spread over all threads by member.  Empty columns are in neither list.
struct ColumnSplit {
    std::vector<std::int64_t> by_column, by_member;
};

inline ColumnSplit split_columns(const ColumnBounds& b, std::int64_t n, int nt) {
    ColumnSplit split;
    const std::int64_t share = (n + nt - 1) / nt;
    for (std::size_t c = 0; c < b.rho.size(); ++c) {
        const std::int64_t m = b.offsets[c + 1] - b.offsets[c];
        if (m == 0) continue;
        (m > share ? split.by_member : split.by_column).push_back(static_cast<std::int64_t>(c));
    }
    return split;
}

// The column loop of every column driver, run without the interpreter lock.
// prepare(c, state) builds the rule (or rules) of column c into a State
// (false: the column has nothing to walk); walk(state, lo, hi) computes its
// members lo .. hi - 1, lo being its first member or the start of one of its
// restart blocks (counted from its first member).  Columns no bigger than a
// fair share go whole to the threads, one at a time, each thread with a
// State of its own; the bigger ones follow one by one, prepared on the
// calling thread, with their restart blocks spread over the threads, so that
// no row depends on the thread count.  Out of memory inside a parallel
// region must not end the process: the column that fails records it, no
// further big column starts, and the call raises std::bad_alloc once the
// lock is back.
template <class State, class Prepare, class Walk>
inline void column_loop(const ColumnBounds& b, std::int64_t n, int n_threads, const Prepare& prepare,
                        const Walk& walk) {
    const int nt = team_size(n_threads);
    const ColumnSplit split = split_columns(b, n, nt);
    const auto n_col = static_cast<std::int64_t>(split.by_column.size());
    std::atomic<bool> out_of_memory{false};
    {
        pybind11::gil_scoped_release nogil;
#pragma omp parallel num_threads(nt)
        {
            State s;
#pragma omp for schedule(dynamic, 1)
            for (std::int64_t j = 0; j < n_col; ++j) {
                try {
                    const std::int64_t c = split.by_column[j];
                    if (prepare(c, s)) walk(s, b.offsets[c], b.offsets[c + 1]);
                } catch (const std::bad_alloc&) {
                    out_of_memory.store(true, std::memory_order_relaxed);
                }
            }
        }
        for (const std::int64_t c : split.by_member) {
            if (out_of_memory.load(std::memory_order_relaxed)) break;
            State s;
            try {
                if (!prepare(c, s)) continue;
            } catch (const std::bad_alloc&) {
                out_of_memory.store(true, std::memory_order_relaxed);
                break;
            }
            const std::int64_t lo = b.offsets[c], hi = b.offsets[c + 1];
            const std::int64_t n_blocks = (hi - lo + QL_RESTART - 1) / QL_RESTART;
#pragma omp parallel for num_threads(nt) schedule(dynamic, 1)
            for (std::int64_t k = 0; k < n_blocks; ++k) {
                const std::int64_t lo_k = lo + k * QL_RESTART;
                try {
                    walk(s, lo_k, std::min<std::int64_t>(hi, lo_k + QL_RESTART));
                } catch (const std::bad_alloc&) {
                    out_of_memory.store(true, std::memory_order_relaxed);
                }
            }
        }
    }
    if (out_of_memory.load(std::memory_order_relaxed)) throw std::bad_alloc();
}

}  // namespace ql899
