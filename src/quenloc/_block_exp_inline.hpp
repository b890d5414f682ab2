// Exponentials of a block of complex exponents for the column method's
// member sums, and the choice of the instruction set those sums run on:
// glibc's vector math library four doubles wide on CPUs with AVX2 and FMA,
// eight wide on CPUs with AVX-512, chosen once at run time, and a portable
// scalar path that every CPU can run.  Everything that uses AVX lives in
// functions with a target attribute, so a CPU without it never meets an AVX
// instruction.
#pragma once

#include <cmath>

#if defined(QL_HAVE_MVEC) && defined(__x86_64__) && defined(__GLIBC__) && defined(__GNUC__)
#define QL_VECTOR_MATH 1
#include <immintrin.h>
#if __has_include(<sys/platform/x86.h>)
#include <sys/platform/x86.h>
#endif
#else
#define QL_VECTOR_MATH 0
#endif

#define QL_AVX2 __attribute__((target("avx2,fma")))
#define QL_AVX512 __attribute__((target("avx512f")))

// ql899: the column method (one fixed rule shared by every member of a column of equal rho).
namespace ql899 {

// Instruction set of the member sums.
enum class SumPath : int { portable = 0, avx2 = 1, avx512 = 2 };

inline const char* sum_path_name(SumPath p) {
    switch (p) {
        case SumPath::avx512: return "avx512";
        case SumPath::avx2: return "avx2";
        default: return "portable";
    }
}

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

// glibc's libmvec: four doubles per call (AVX2) and eight (AVX-512).
extern "C" {
QL_AVX2 __m256d _ZGVdN4v_exp(__m256d);
QL_AVX2 __m256d _ZGVdN4v_sin(__m256d);
QL_AVX2 __m256d _ZGVdN4v_cos(__m256d);
QL_AVX512 __m512d _ZGVeN8v_exp(__m512d);
QL_AVX512 __m512d _ZGVeN8v_sin(__m512d);
QL_AVX512 __m512d _ZGVeN8v_cos(__m512d);
}

namespace ql899 {

QL_AVX2 inline void block_exp_avx2(int nb, const double* ar, const double* ai, double* er, double* ei) {
    int j = 0;
    for (; j + 4 <= nb; j += 4) {
        const __m256d ex = _ZGVdN4v_exp(_mm256_loadu_pd(ar + j));
        const __m256d x = _mm256_loadu_pd(ai + j);
        _mm256_storeu_pd(er + j, _mm256_mul_pd(ex, _ZGVdN4v_cos(x)));
        _mm256_storeu_pd(ei + j, _mm256_mul_pd(ex, _ZGVdN4v_sin(x)));
    }
    block_exp_portable(nb - j, ar + j, ai + j, er + j, ei + j);
}

QL_AVX512 inline void block_exp_avx512(int nb, const double* ar, const double* ai, double* er, double* ei) {
    int j = 0;
    for (; j + 8 <= nb; j += 8) {
        const __m512d ex = _ZGVeN8v_exp(_mm512_loadu_pd(ar + j));
        const __m512d x = _mm512_loadu_pd(ai + j);
        _mm512_storeu_pd(er + j, _mm512_mul_pd(ex, _ZGVeN8v_cos(x)));
        _mm512_storeu_pd(ei + j, _mm512_mul_pd(ex, _ZGVeN8v_sin(x)));
    }
    block_exp_portable(nb - j, ar + j, ai + j, er + j, ei + j);
}

// The widest path this CPU runs, as glibc sees its features (so that
// GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX512F or -AVX2 selects a narrower one).
inline SumPath sum_path_detect() {
#if defined(CPU_FEATURE_ACTIVE)
    const bool avx2 = CPU_FEATURE_ACTIVE(AVX2) && CPU_FEATURE_ACTIVE(FMA);
    const bool avx512 = avx2 && CPU_FEATURE_ACTIVE(AVX512F);
#else
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    const bool avx512 = avx2 && __builtin_cpu_supports("avx512f");
#endif
    return avx512 ? SumPath::avx512 : avx2 ? SumPath::avx2 : SumPath::portable;
}
#endif

// The path of the member sums on this CPU, decided at the first call.
inline SumPath sum_path_active() {
#if QL_VECTOR_MATH
    static const SumPath active = sum_path_detect();
    return active;
#else
    return SumPath::portable;
#endif
}

// Whether this CPU can run path p (every path up to the active one).
inline bool sum_path_runs(SumPath p) { return static_cast<int>(p) <= static_cast<int>(sum_path_active()); }

inline void block_exp(SumPath p, int nb, const double* ar, const double* ai, double* er, double* ei) {
#if QL_VECTOR_MATH
    if (p == SumPath::avx512) {
        block_exp_avx512(nb, ar, ai, er, ei);
        return;
    }
    if (p == SumPath::avx2) {
        block_exp_avx2(nb, ar, ai, er, ei);
        return;
    }
#else
    (void)p;
#endif
    block_exp_portable(nb, ar, ai, er, ei);
}

}  // namespace ql899
