// Facts about this build and this CPU for `quenloc info`: which path the
// column method's block exponentials take, OpenMP's thread count, and what
// the native code was built with.
#include <pybind11/pybind11.h>

#include <omp.h>

#include "_block_exp_inline.hpp"

#ifndef QL_XSF_SOURCE
#define QL_XSF_SOURCE "unknown"
#endif

namespace py = pybind11;

PYBIND11_MODULE(_platform, m) {
    m.doc() = "Build and CPU facts of quenloc's native core.";
    m.def("vector_path", [] { return ql899::vector_math_active() ? "vectorised" : "portable"; },
          "Path of the column method's block exponentials on this CPU: 'vectorised' (four-wide AVX2) or "
          "'portable' (scalar).");
    m.def("openmp_max_threads", [] { return omp_get_max_threads(); },
          "OpenMP's thread count for a parallel region (omp_get_max_threads).");
    m.attr("built_for_python") = PY_VERSION;
    m.attr("compiler") = __VERSION__;
    m.attr("xsf_source") = QL_XSF_SOURCE;
    m.attr("vector_library") = QL_VECTOR_MATH ? "glibc libmvec (AVX2 entry points)" : "none";
}
