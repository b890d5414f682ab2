// Exponentials of a block of complex exponents for the column method's
// member sums: four doubles wide through glibc's vector math library on CPUs
// with AVX2 and FMA, chosen at run time, with a portable scalar path that
// every CPU can run.
#pragma once

#include <cmath>

#if defined(QL_HAVE_MVEC) && defined(__x86_64__) && defined(__GLIBC__)
#define QL_VECTOR_MATH 1
#include <immintrin.h>
#if __has_include(<sys/platform/x86.h>)
#include <sys/platform/x86.h>
#endif
#else
#define QL_VECTOR_MATH 0
#endif

namespace ql899 {

// er + i ei = exp(ar + i ai) for nb nodes.  The portable path uses the
// scalar exp and a joint sine-cosine.
inline void block_exp_portable(int nb, const double* ar, const double* ai, double* er, double* ei) {
    for (int j = 0; j < nb; ++j) {
        const double ex = std::exp(ar[j]);
        double sn, cs;
#if defined(__GLIBC__)
        ::sincos(ai[j], &sn, &cs);
#else
        sn = std::sin(ai[j]);
        cs = std::cos(ai[j]);
#endif
        er[j] = ex * cs;
        ei[j] = ex * sn;
    }
}

#if QL_VECTOR_MATH
}  // namespace ql899

// glibc's libmvec, AVX2 variants: four doubles per call.
extern "C" {
__attribute__((target("avx2,fma"))) __m256d _ZGVdN4v_exp(__m256d);
__attribute__((target("avx2,fma"))) __m256d _ZGVdN4v_sin(__m256d);
__attribute__((target("avx2,fma"))) __m256d _ZGVdN4v_cos(__m256d);
}

namespace ql899 {

__attribute__((target("avx2,fma"))) inline void block_exp_avx2(int nb, const double* ar, const double* ai,
                                                               double* er, double* ei) {
    int j = 0;
    for (; j + 4 <= nb; j += 4) {
        const __m256d ex = _ZGVdN4v_exp(_mm256_loadu_pd(ar + j));
        const __m256d x = _mm256_loadu_pd(ai + j);
        _mm256_storeu_pd(er + j, _mm256_mul_pd(ex, _ZGVdN4v_cos(x)));
        _mm256_storeu_pd(ei + j, _mm256_mul_pd(ex, _ZGVdN4v_sin(x)));
    }
    block_exp_portable(nb - j, ar + j, ai + j, er + j, ei + j);
}

// AVX2 and FMA usable as glibc sees them (so GLIBC_TUNABLES can mask them).
inline bool vector_math_detect() {
#if defined(CPU_FEATURE_ACTIVE)
    return CPU_FEATURE_ACTIVE(AVX2) && CPU_FEATURE_ACTIVE(FMA);
#else
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#endif
}
#endif

// True when the block exponentials run four wide on this CPU.
inline bool vector_math_active() {
#if QL_VECTOR_MATH
    static const bool active = vector_math_detect();
    return active;
#else
    return false;
#endif
}

inline void block_exp(bool vec, int nb, const double* ar, const double* ai, double* er, double* ei) {
#if QL_VECTOR_MATH
    if (vec) {
        block_exp_avx2(nb, ar, ai, er, ei);
        return;
    }
#else
    (void)vec;
#endif
    block_exp_portable(nb, ar, ai, er, ei);
}

}  // namespace ql899
