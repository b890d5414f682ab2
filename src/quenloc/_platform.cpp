// Facts about this build and this CPU for `quenloc info`: which instruction
// set the column method's member sums run on, OpenMP's thread count, and what
// the native code was built with; and the calling thread's OpenMP team size
// for the adaptive method, whose native function takes no thread count.
#include <pybind11/pybind11.h>

#include <omp.h>

#include "_block_exp_inline.hpp"

#ifndef QL_XSF_SOURCE
#define QL_XSF_SOURCE "unknown"
#endif

namespace py = pybind11;

PYBIND11_MODULE(_platform, m) {
    m.doc() = "Build and CPU facts of quenloc's native core.";
    m.def("vector_path", [] { return ql899::sum_path_name(ql899::sum_path_active()); },
          "Path of the column method's member sums on this CPU: 'avx512' (eight doubles wide), 'avx2' (four wide, "
          "with FMA) or 'portable' (scalar).");
    m.def("openmp_max_threads", [] { return omp_get_max_threads(); },
          "OpenMP's thread count for a parallel region (omp_get_max_threads).");
    // The team size is a per-thread setting of the OpenMP runtime, so calls
    // from other Python threads keep theirs.
    m.def(
        "set_openmp_threads",
        [](int n) {
            if (n < 1) throw py::value_error("n must be at least 1");
            const int before = omp_get_max_threads();
            omp_set_num_threads(n);
            return before;
        },
        py::arg("n"),
        "Set the calling thread's OpenMP team size for the next parallel regions (omp_set_num_threads); returns "
        "the size before.");
    m.attr("built_for_python") = PY_VERSION;
    m.attr("compiler") = __VERSION__;
    m.attr("xsf_source") = QL_XSF_SOURCE;
    m.attr("vector_library") = QL_VECTOR_MATH ? "glibc libmvec (AVX2 and AVX-512 entry points)" : "none";
}
