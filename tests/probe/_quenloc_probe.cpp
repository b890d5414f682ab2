// Test-only module: exposes the internal pieces of the native core to pytest.
// Built by the test command next to the tests; never installed.
#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <xsf/bessel.h>

#include "_bessel_inline.hpp"
#include "_block_exp_inline.hpp"
#include "_branch_cut_inline.hpp"
#include "_column_method_inline.hpp"
#include "_contour_engine_inline.hpp"
#include "_member_sums_inline.hpp"
#include "_side_kernel_inline.hpp"
#include "_spectral_kernel_inline.hpp"

namespace {

namespace py = pybind11;

using cd = std::complex<double>;
using vec = std::vector<double>;
using cvec = std::vector<cd>;

cvec to_cvec(const cd* v, int n) { return cvec(v, v + n); }

using carr1 = py::array_t<cd, py::array::c_style | py::array::forcecast>;

// f applied to every element of a 1-D complex array.
template <class F>
py::array_t<cd> map_complex(const carr1& x, F f) {
    const auto xv = x.unchecked<1>();
    py::array_t<cd> out(xv.shape(0));
    auto o = out.mutable_unchecked<1>();
    for (py::ssize_t i = 0; i < xv.shape(0); ++i) o(i) = f(xv(i));
    return out;
}

// A six-component integrand of a real parameter for the segment engines:
// records every abscissa it is called at.
//   kind 0: out[c] = (c + 1) exp(t) + i cos(3 t)      (smooth, nonzero)
//   kind 1: zero
//   kind 2: as kind 0, but not a number in every component within 1e-12 of nan_t
//   kind 3: out[c] = (c + 1) exp(-t)                   (decays along a ray)
//   kind 4: constant 1 in every component
struct Probe {
    int kind;
    double nan_t;
    vec* ts;

    void operator()(double t, cd* out) const {
        ts->push_back(t);
        for (int c = 0; c < 6; ++c) {
            switch (kind) {
                case 1: out[c] = 0.0; break;
                case 3: out[c] = (c + 1) * std::exp(-t); break;
                case 4: out[c] = 1.0; break;
                default: out[c] = cd((c + 1) * std::exp(t), std::cos(3.0 * t)); break;
            }
            if (kind == 2 && std::fabs(t - nan_t) < 1e-12) out[c] = cd(NAN, NAN);
        }
    }
};

// A spectral integrand of complex lam: constant 1 (times the factor, if
// given), records lam.
struct LamProbe {
    cvec* lams;

    void operator()(const cd& lam, cd* out) const {
        lams->push_back(lam);
        for (int c = 0; c < 6; ++c) out[c] = 1.0;
    }
    void operator()(const cd& lam, const cd& fac, cd* out) const {
        lams->push_back(lam);
        for (int c = 0; c < 6; ++c) out[c] = fac;
    }
};

ql680::CoreSix make_core(double z, double zp, cd k_p, cd k_m, py::object kp2, py::object km2) {
    ql680::CoreSix core;
    core.z = z;
    core.zp = zp;
    core.k_p = k_p;
    core.k_m = k_m;
    core.kp2 = kp2.is_none() ? k_p * k_p : kp2.cast<cd>();
    core.km2 = km2.is_none() ? k_m * k_m : km2.cast<cd>();
    core.dk2 = ql680::core_dk2(k_p, k_m);
    return core;
}

void fill_scratch(ql899::Scratch& s, const cvec& lam, const cvec& w) {
    s.lam = lam;
    s.w = w;
}

// A member-sum path by name: "dispatched" (the active one), "portable",
// "avx2" or "avx512"; a path this CPU cannot run is an error.
ql899::SumPath path_named(const std::string& name) {
    using ql899::SumPath;
    if (name == "dispatched") return ql899::sum_path_active();
    for (const SumPath p : {SumPath::portable, SumPath::avx2, SumPath::avx512}) {
        if (name != ql899::sum_path_name(p)) continue;
        if (!ql899::sum_path_runs(p)) throw std::invalid_argument("this CPU cannot run the " + name + " path");
        return p;
    }
    throw std::invalid_argument("unknown path " + name);
}

// A column's scratch with its factors packed for the member sums.
void packed_scratch(ql899::Scratch& s, const cvec& lam, const cvec& w, double k_p, cd k_m) {
    fill_scratch(s, lam, w);
    ql899::column_factors(cd(k_p, 0.0), k_m, s);
    ql899::column_pack(s);
}

}  // namespace

PYBIND11_MODULE(_quenloc_probe, m) {
    m.doc() = "Internal pieces of quenloc's native core, for the tests.";
    m.def("hankel1", [](cd z) { return xsf::cyl_hankel_1(0.0, z); });
    m.def("hankel2", [](cd z) { return xsf::cyl_hankel_2(0.0, z); });
    // H0 of kind 1 or 2 over an array: as the rays take it (expansion or xsf),
    // or always from the large-argument expansion.
    m.def("hankel0", [](int kind, carr1 z, bool expansion) {
        return map_complex(z, [&](cd v) {
            return expansion ? ql_contour::hankel0_large(kind, v) : ql680::hankel0(kind, v);
        });
    });
    m.attr("QL_HANKEL_BIG") = ql_contour::QL_HANKEL_BIG;
    // H1 of the second kind from its large-argument expansion, and the three
    // Hankel factors of the far-zone path (H0, H1, H1 / x of the second kind).
    m.def("hankel1_2_large", [](carr1 z) { return map_complex(z, [](cd v) { return ql_contour::hankel1_2_large(v); }); });
    m.def("hankel2_factors_far", [](cd x) {
        cd b[3];
        ql680::hankel2_factors_far(x, b);
        return py::make_tuple(b[0], b[1], b[2]);
    });
    // Square roots, reciprocals and exponentials: ours and the library's,
    // element by element.
    m.def("csqrt", [](carr1 z, bool library) {
        return map_complex(z, [&](cd v) { return library ? std::sqrt(v) : ql_contour::ql_sqrt(v); });
    });
    m.def("recip", [](carr1 z, bool library) {
        return map_complex(z, [&](cd v) { return library ? 1.0 / v : ql_contour::ql_recip(v); });
    });
    m.def("cexp", [](carr1 z, bool library) {
        return map_complex(z, [&](cd v) { return library ? std::exp(v) : ql_contour::ql_exp(v); });
    });

    m.def("bessel_j0_j1x", [](py::array_t<cd, py::array::c_style | py::array::forcecast> x) {
        const auto xv = x.unchecked<1>();
        py::array_t<cd> j0(xv.shape(0)), j1x(xv.shape(0));
        auto a = j0.mutable_unchecked<1>();
        auto b = j1x.mutable_unchecked<1>();
        for (py::ssize_t i = 0; i < xv.shape(0); ++i) ql_contour::bessel_j0_j1x(xv(i), a(i), b(i));
        return py::make_tuple(j0, j1x);
    });
    m.def("bessel_j0", [](carr1 x) { return map_complex(x, [](cd v) { return ql_contour::bessel_j0(v); }); });
    m.def("ql_inv", []() { return vec(ql_contour::QL_INV.begin(), ql_contour::QL_INV.end()); });
    m.attr("QL_PI") = ql_contour::QL_PI;

    m.def("gamma_cut", [](cd lam, cd k) { return ql_branch::gamma_cut(lam, k); });
    m.def("core_six",
          [](cd lam, double z, double zp, cd k_p, cd k_m, py::object kp2, py::object km2) {
              const auto core = make_core(z, zp, k_p, k_m, kp2, km2);
              cd out[6];
              core(lam, out);
              return to_cvec(out, 6);
          },
          py::arg("lam"), py::arg("z"), py::arg("zp"), py::arg("k_p"), py::arg("k_m"), py::arg("kp2") = py::none(),
          py::arg("km2") = py::none());
    m.def("j0_core",
          [](cd lam, double rho, double z, double zp, cd k_p, cd k_m) {
              const auto core = make_core(z, zp, k_p, k_m, py::none(), py::none());
              const ql680::J0Core f{core, rho};
              cd out[6];
              f(lam, out);
              return to_cvec(out, 6);
          },
          py::arg("lam"), py::arg("rho"), py::arg("z"), py::arg("zp"), py::arg("k_p"), py::arg("k_m"));

    // Segment engines on the Probe integrand: (result, abscissae visited).
    m.def("gauss_segment", [](int kind, double z0, double z1, vec gx, vec gw, double nan_t) {
        vec ts;
        const Probe g{kind, nan_t, &ts};
        cd out[6];
        ql_contour::gauss_segment<6>(g, z0, z1, gx.data(), gw.data(), static_cast<int>(gx.size()), out);
        return py::make_tuple(to_cvec(out, 6), ts);
    });
    m.def("adaptive_segment",
          [](int kind, double z0, double z1, double rtol, int depth, vec gx, vec gw, bool give_whole, double nan_t) {
              vec ts;
              const Probe g{kind, nan_t, &ts};
              const int ng = static_cast<int>(gx.size());
              cd whole[6];
              if (give_whole) {
                  ql_contour::gauss_segment<6>(g, z0, z1, gx.data(), gw.data(), ng, whole);
                  ts.clear();
              }
              cd out[6];
              ql_contour::adaptive_segment<6>(g, z0, z1, rtol, depth, gx.data(), gw.data(), ng,
                                              give_whole ? whole : nullptr, 0.0, out);
              return py::make_tuple(to_cvec(out, 6), ts);
          },
          py::arg("kind"), py::arg("z0"), py::arg("z1"), py::arg("rtol"), py::arg("depth"), py::arg("gx"),
          py::arg("gw"), py::arg("give_whole") = false, py::arg("nan_t") = NAN);

    m.def("head_edges", [](double a, vec marks) {
        double e[ql_contour::QL_HEAD_MAX_EDGES];
        const int ne = ql_contour::head_edges(a, marks.data(), static_cast<int>(marks.size()), e);
        return vec(e, e + ne);
    });
    m.def("arch_height", [](double detour, double rho, double a) { return ql_contour::arch_height(detour, rho, a); });
    // HeadWrap / TailWrap on a constant integrand: (values, lam seen).
    m.def("head_wrap", [](double a, double H, double t) {
        cvec lams;
        const LamProbe f{&lams};
        const ql_contour::HeadWrap<6, LamProbe> g{f, a, H};
        cd out[6];
        g(t, out);
        return py::make_tuple(to_cvec(out, 6), lams.at(0));
    });
    m.def("tail_wrap", [](double t) {
        cvec lams;
        const LamProbe f{&lams};
        const ql_contour::TailWrap<6, LamProbe> g{f};
        cd out[6];
        g(t, out);
        return lams.at(0);
    });
    m.def("head_contour", [](double a, double rho, vec marks, double rtol, int depth, double detour, vec gx, vec gw) {
        cvec lams;
        const LamProbe f{&lams};
        cd out[6];
        const int nseg = ql_contour::head_contour<6>(f, a, rho, marks.data(), static_cast<int>(marks.size()), rtol,
                                                     depth, detour, gx.data(), gw.data(), static_cast<int>(gx.size()),
                                                     out);
        return py::make_tuple(to_cvec(out, 6), lams, nseg);
    });

    m.def("far_pair_sizes", [](double k_p, cd k_m, double s, double lam_mult) {
        double a_head, lam_top;
        ql680::far_pair_sizes(k_p, k_m, s, lam_mult, a_head, lam_top);
        return py::make_tuple(a_head, lam_top);
    });
    m.attr("QL_MAX_RAY_PANELS") = ql680::QL_MAX_RAY_PANELS;
    m.def("ray_integrand",
          [](double t, double lam0, cd dir, double rho, int kind, double z, double zp, cd k_p, cd k_m) {
              const auto core = make_core(z, zp, k_p, k_m, py::none(), py::none());
              const ql680::RayIntegrand g{core, cd(lam0, 0.0), dir, rho, kind};
              cd out[6];
              g(t, out);
              return to_cvec(out, 6);
          });
    // The integrands of the three stretches at the parameters t, one node at
    // a time or in chunks as gauss_segment hands them out: (n, 6) values.
    // path: "ray" (a = lam0 on the real axis, b = direction, kind), "head"
    // (arch over [0, a] of height b.real() with J0Core), "tail" (J0Core on
    // the real axis).
    m.def("path_integrand", [](std::string path, vec ts, double a, cd b, int kind, double rho, double z, double zp,
                               cd k_p, cd k_m, bool batch) {
        const auto core = make_core(z, zp, k_p, k_m, py::none(), py::none());
        const ql680::J0Core f{core, rho};
        const ql680::RayIntegrand ray{core, cd(a, 0.0), b, rho, kind};
        const ql_contour::HeadWrap<6, ql680::J0Core> head{f, a, b.real()};
        const ql_contour::TailWrap<6, ql680::J0Core> tail{f};
        const int n = static_cast<int>(ts.size());
        cvec out(6 * ts.size());
        const auto run = [&](const auto& g) {
            for (int i0 = 0; i0 < n; i0 += ql_contour::QL_GAUSS_CHUNK) {
                const int m = std::min(ql_contour::QL_GAUSS_CHUNK, n - i0);
                if (batch) {
                    g.batch(m, ts.data() + i0, out.data() + 6 * i0);
                } else {
                    for (int j = 0; j < m; ++j) g(ts[i0 + j], out.data() + 6 * (i0 + j));
                }
            }
        };
        if (path == "ray") {
            run(ray);
        } else if (path == "head") {
            run(head);
        } else if (path == "tail") {
            run(tail);
        } else {
            throw std::invalid_argument("path must be ray, head or tail");
        }
        return out;
    });
    // adaptive_segment's acceptance test on six given components: (its
    // outcome, the outcome of the test written with std::abs throughout).
    m.def("within_rtol", [](cvec better, cvec whole, double rtol, double ref) {
        if (better.size() != 6 || whole.size() != 6) throw std::invalid_argument("six components each");
        double err = 0.0, bmax = 0.0;
        for (int c = 0; c < 6; ++c) {
            err = ql_contour::ql_keep_max(err, std::abs(better[c] - whole[c]));
            bmax = ql_contour::ql_keep_max(bmax, std::abs(better[c]));
        }
        const bool by_abs = err <= rtol * std::max(ql_contour::ql_keep_max(bmax, ref), 1e-300);
        return py::make_tuple(ql_contour::ql_within_rtol<6>(better.data(), whole.data(), rtol, ref), by_abs);
    });
    m.def("ray_integral_probe", [](int kind, double lam0, double scale, double rtol, int depth, vec gx, vec gw) {
        vec ts;
        const Probe g{kind, NAN, &ts};
        cd acc[6];
        const bool ok = ql680::ray_integral(g, lam0, scale, rtol, depth, gx.data(), gw.data(),
                                            static_cast<int>(gx.size()), acc);
        return py::make_tuple(ok, to_cvec(acc, 6), ts);
    });
    // (ok, six values, evaluations used); budget < 0: no budget.
    m.def("six_point_one",
          [](double k_p, cd k_m, double rho, double z, double zp, double rtol, double lam_mult, int depth,
             double detour, vec gx, vec gw, long budget) {
              cd out[6] = {};
              long work = budget < 0 ? std::numeric_limits<long>::max() : budget;
              const long start = work;
              const bool ok = ql680::six_point_one(k_p, k_m, rho, z, zp, rtol, lam_mult, depth, detour, gx.data(),
                                                   gw.data(), static_cast<int>(gx.size()), out, &work);
              return py::make_tuple(ok, to_cvec(out, 6), start - work);
          },
          py::arg("k_p"), py::arg("k_m"), py::arg("rho"), py::arg("z"), py::arg("zp"), py::arg("rtol"),
          py::arg("lam_mult"), py::arg("depth"), py::arg("detour"), py::arg("gx"), py::arg("gw"),
          py::arg("budget") = -1L);
    m.attr("QL_MAX_DEPTH") = ql680::QL_MAX_DEPTH;
    m.attr("QL_MAX_POINT_EVALS") = ql680::QL_MAX_POINT_EVALS;

    m.def("sub_seed", [](vec edges, double rho) {
        vec out;
        ql899::sub_seed(edges, rho, out);
        return out;
    });
    m.def("fixed_gauss", [](vec edges, int p, vec gx, vec gw) {
        vec t, wt;
        ql899::fixed_gauss(edges, p, gx.data(), gw.data(), static_cast<int>(gx.size()), t, wt);
        return py::make_tuple(t, wt);
    });
    m.def("s_min_of", [](vec z, vec zp, std::int64_t lo, std::int64_t hi) {
        const auto zv = [&](std::int64_t i) { return z.at(i); };
        const auto pv = [&](std::int64_t i) { return zp.at(i); };
        return ql899::s_min_of(zv, pv, lo, hi);
    });
    m.def("column_rule", [](double rho, double k_p, cd k_m, double s_min, double lam_mult, int p, double detour,
                            vec gx, vec gw) {
        ql899::Scratch s;
        ql899::column_rule(rho, k_p, k_m, s_min, lam_mult, p, detour, gx.data(), gw.data(),
                           static_cast<int>(gx.size()), s);
        return py::make_tuple(s.lam, s.w);
    });
    m.def("column_factors", [](cvec lam, cvec w, double k_p, cd k_m) {
        ql899::Scratch s;
        fill_scratch(s, lam, w);
        ql899::column_factors(cd(k_p, 0.0), k_m, s);
        return py::make_tuple(s.gpr, s.gpi, s.gmr, s.gmi, s.fr, s.fi);
    });
    // Direct member sum over given nodes and weights on a named path.
    m.def("column_member", [](cvec lam, cvec w, double k_p, cd k_m, double z, double zp, std::string path) {
        ql899::Scratch s;
        packed_scratch(s, lam, w, k_p, k_m);
        cd out[6] = {};
        ql899::column_member_on(path_named(path), s, z, zp, out);
        return to_cvec(out, 6);
    });
    // The eleven integrals of the field transmitted downwards for one member
    // over given nodes (every Bessel weight w) on a named path: more
    // components than the widest path keeps in registers in one pass.
    m.def("side_member", [](cvec lam, cvec w, double k_p, cd k_m, double z, double zp, std::string path) {
        constexpr int NC = ql680::QL_SIDE_FIELDS;
        ql899::Scratch s;
        fill_scratch(s, lam, w);
        s.w1 = w;
        s.w1x = w;
        ql899::field_column_factors<NC, ql680::SideFields<ql680::QL_TRANSMITTED_DOWN>>(cd(k_p, 0.0), k_m, s);
        ql899::column_pack(s);
        cd out[NC] = {};
        ql899::column_member_on<NC>(path_named(path), s, z, zp, out);
        return to_cvec(out, NC);
    });
    // Rows of the members (z[i], zp[i]) of one column as the driver sums them:
    // restart blocks of QL_RESTART members from the first, each walked by the
    // recurrence where the members lie on a grid; with `direct`, every member
    // is summed directly (a block of its own).  -> (n, 6)
    m.def("column_walk", [](cvec lam, cvec w, double k_p, cd k_m, vec z, vec zp, std::string path, bool direct) {
        if (z.size() != zp.size()) throw std::invalid_argument("z and zp differ in length");
        const ql899::SumPath p = path_named(path);
        ql899::Scratch s;
        packed_scratch(s, lam, w, k_p, k_m);
        const auto n = static_cast<std::int64_t>(z.size());
        py::array_t<cd> rows({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(6)});
        auto r = rows.mutable_unchecked<2>();
        const auto zv = [&](std::int64_t i) { return z[static_cast<std::size_t>(i)]; };
        const auto pv = [&](std::int64_t i) { return zp[static_cast<std::size_t>(i)]; };
        const auto put = [&](std::int64_t i, const cd* out) {
            for (int c = 0; c < 6; ++c) r(i, c) = out[c];
        };
        const std::int64_t step = direct ? 1 : ql899::QL_RESTART;
        for (std::int64_t b = 0; b < n; b += step)
            ql899::walk_block_on(p, s.pack, zv, pv, b, std::min<std::int64_t>(n, b + step), put);
        return rows;
    }, py::arg("lam"), py::arg("w"), py::arg("k_p"), py::arg("k_m"), py::arg("z"), py::arg("zp"), py::arg("path"),
       py::arg("direct") = false);
    m.def("block_exp", [](vec ar, vec ai, std::string path) {
        const int nb = static_cast<int>(std::min(ar.size(), ai.size()));
        vec er(nb), ei(nb);
        ql899::block_exp(path_named(path), nb, ar.data(), ai.data(), er.data(), ei.data());
        return py::make_tuple(er, ei);
    });
    m.def("sum_path", [] { return std::string(ql899::sum_path_name(ql899::sum_path_active())); },
          "The member sums' path active on this CPU.");
    m.def("sum_paths", [] {
        std::vector<std::string> out;
        for (const auto p : {ql899::SumPath::portable, ql899::SumPath::avx2, ql899::SumPath::avx512})
            if (ql899::sum_path_runs(p)) out.push_back(ql899::sum_path_name(p));
        return out;
    }, "The member sums' paths this CPU can run.");
    m.attr("QL_VECTOR_MATH") = static_cast<bool>(QL_VECTOR_MATH);
    m.attr("QL_RESTART") = ql899::QL_RESTART;
    m.attr("QL_EXP_NORMAL") = ql899::QL_EXP_NORMAL;
    m.attr("QL_BLOCK") = ql899::QL_BLOCK;
    m.attr("QL_EXP_ZERO") = ql899::QL_EXP_ZERO;

    // ray_integral on a piecewise-constant integrand: every component is
    // vals[i] on [edges[i], edges[i + 1]) and zero elsewhere.  (ok, acc, abscissae)
    m.def("ray_integral_steps", [](double lam0, double scale, double rtol, int depth, vec gx, vec gw, vec edges,
                                   vec vals) {
        struct Steps {
            const vec* edges;
            const vec* vals;
            vec* ts;
            void operator()(double t, cd* out) const {
                ts->push_back(t);
                double v = 0.0;
                for (std::size_t i = 0; i + 1 < edges->size() && i < vals->size(); ++i)
                    if (t >= (*edges)[i] && t < (*edges)[i + 1]) v = (*vals)[i];
                for (int c = 0; c < 6; ++c) out[c] = v;
            }
        };
        vec ts;
        const Steps g{&edges, &vals, &ts};
        cd acc[6];
        const bool ok = ql680::ray_integral(g, lam0, scale, rtol, depth, gx.data(), gw.data(),
                                            static_cast<int>(gx.size()), acc);
        return py::make_tuple(ok, to_cvec(acc, 6), ts);
    });
}
