// Member sums of the column method: for a member (z, zp) of a column,
//
//   out[c] = sum over nodes k of F[c][k] * E[k],   E[k] = exp(-g_p[k] z + g_m[k] zp),
//
// for the NC components c of a column's integrals (six, or the five or ten
// of the fields), in blocks of QL_BLOCK nodes.  Per block: the real exponents
// and their largest value (a block below QL_EXP_ZERO is exactly zero and
// skipped), the exponentials, then the NC complex multiply-adds in one pass
// with their accumulators in registers; a block's data stays in the first-level cache
// throughout.  The same algorithm is compiled for three instruction sets:
// portable (scalar, baseline), AVX2 + FMA and AVX-512F; sum_path_active()
// picks one per process.
//
// Members of a column that share zp and lie on a uniform z grid need no
// exponential: E at z + dz is E at z times exp(-g_p dz).  walk_block runs
// that recurrence over one restart block of at most QL_RESTART members.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <vector>

#include "_block_exp_inline.hpp"

// ql899: the column method (one fixed rule shared by every member of a column of equal rho).
namespace ql899 {

using cd = std::complex<double>;

inline constexpr int QL_BLOCK = 64;
// exp(x) is exactly 0.0 in double precision for x < -746.
inline constexpr double QL_EXP_ZERO = -746.0;
// exp(x) is a normal double for x >= -708: a recurrence only starts from
// exponentials at or above it, which carry full relative precision.
inline constexpr double QL_EXP_NORMAL = -708.0;
// Members per restart block of the recurrence, counted from a column's
// first member; the driver's member-parallel chunks are these blocks.
inline constexpr int QL_RESTART = 32;
// Rows of a node block in the packed factors of the six integrals: g_p, g_m
// (re, im) and the six factors (re, im), QL_BLOCK doubles each; NC factors
// take 4 + 2 NC rows.
inline constexpr int QL_ROWS = 16;
// expm1(c) = c (1 + c/2 (1 + c/3 (1 + ... (1 + c/18)))) for |c| <= 1: the
// terms left out are below 1/19! < 2^-56 of the sum.
inline constexpr int QL_EXPM1_TOP = 18;
inline constexpr double QL_INV[QL_EXPM1_TOP + 1] = {
    0.0,      1.0,      1.0 / 2,  1.0 / 3,  1.0 / 4,  1.0 / 5,  1.0 / 6,  1.0 / 7,  1.0 / 8,  1.0 / 9,
    1.0 / 10, 1.0 / 11, 1.0 / 12, 1.0 / 13, 1.0 / 14, 1.0 / 15, 1.0 / 16, 1.0 / 17, 1.0 / 18};

// 64-byte aligned storage: a vector load never straddles a cache line.
template <class T>
struct Aligned64 {
    using value_type = T;
    Aligned64() = default;
    template <class U>
    Aligned64(const Aligned64<U>&) {}
    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(64))); }
    void deallocate(T* p, std::size_t) { ::operator delete(p, std::align_val_t(64)); }
    template <class U>
    bool operator==(const Aligned64<U>&) const { return true; }
    template <class U>
    bool operator!=(const Aligned64<U>&) const { return false; }
};
using avec = std::vector<double, Aligned64<double>>;

// The column's factors, block by block: block b holds nodes 64 b .. 64 b + 63
// as rows() rows (gpr, gpi, gmr, gmi, fr0, fi0, ..., fr[nc-1], fi[nc-1]).
// Slots past the last node are zero: they give exponent 0 and contribute
// exactly 0.
struct Pack {
    avec d;
    std::size_t K = 0;
    std::size_t nblk = 0;
    int nc = 6;
    int rows() const { return 4 + 2 * nc; }
    const double* block(std::size_t b) const { return d.data() + b * static_cast<std::size_t>(rows()) * QL_BLOCK; }
    int count(std::size_t b) const { return static_cast<int>(std::min<std::size_t>(K - b * QL_BLOCK, QL_BLOCK)); }
};

// Node rows within a block.
inline const double* row_gpr(const double* blk) { return blk; }
inline const double* row_gpi(const double* blk) { return blk + QL_BLOCK; }
inline const double* row_gmr(const double* blk) { return blk + 2 * QL_BLOCK; }
inline const double* row_gmi(const double* blk) { return blk + 3 * QL_BLOCK; }
inline const double* row_fr(const double* blk, int c) { return blk + (4 + 2 * c) * QL_BLOCK; }
inline const double* row_fi(const double* blk, int c) { return blk + (5 + 2 * c) * QL_BLOCK; }

// ---------------------------------------------------------------------------
// The three instruction sets.  Each kernel works on one block of nb nodes in
// groups of W (the last group runs into the zero padding), and has:
//   exponents: ar = zp gmr - z gpr; returns the largest (not-a-number
//              ignored) and whether all are >= QL_EXP_NORMAL, over the nb nodes;
//   exps:      E = exp(ar + i (zp gmi - z gpi));
//   steps:     the step factor exp(c), c = -g_p dz, as m + q: where |c| <= 1
//              m = 1 and q = exp(c) - 1 by its Taylor series (q keeps full
//              relative precision, so the steps' roundings do not add up);
//              else m = 0 and q = exp(c) from exp, cos and sin (a factor far
//              from 1 keeps its own precision).  Returns whether m = 1 at
//              every node;
//   advance:   E = E m + E q', q' = (m + q)(1 - g_p delta) - m, the first-
//              order correction for a step that differs from dz by delta (a
//              few ulps of z); m == nullptr: m = 1 at every node;
//   sums:      acc[c] += F[c] E per lane for the NC components; acc holds,
//              per component, W real then W imaginary partial sums.

struct Portable {
    static constexpr int W = 4;

    static double exponents(const double* blk, int nb, double z, double zp, double* ar, bool* normal) {
        const double *gpr = row_gpr(blk), *gmr = row_gmr(blk);
        double top = -std::numeric_limits<double>::infinity();
        bool ok = true;
        for (int j = 0; j < nb; ++j) {
            ar[j] = zp * gmr[j] - z * gpr[j];
            top = top < ar[j] ? ar[j] : top;
            ok = ok && ar[j] >= QL_EXP_NORMAL;
        }
        for (int j = nb; j % W; ++j) ar[j] = zp * gmr[j] - z * gpr[j];
        *normal = ok;
        return top;
    }

    static void exps(const double* blk, int nb, double z, double zp, const double* ar, double* er, double* ei) {
        const double *gpi = row_gpi(blk), *gmi = row_gmi(blk);
        const int nw = (nb + W - 1) / W * W;
        double ai[QL_BLOCK];
        for (int j = 0; j < nw; ++j) ai[j] = zp * gmi[j] - z * gpi[j];
        block_exp_portable(nw, ar, ai, er, ei);
    }

    static bool steps(const double* blk, int nb, double dz, double* qr, double* qi, double* qm) {
        const double *gpr = row_gpr(blk), *gpi = row_gpi(blk);
        const int nw = (nb + W - 1) / W * W;
        bool near_one = true;
        for (int j = 0; j < nw; ++j) {
            const double a = -dz * gpr[j], b = -dz * gpi[j];
            if (a * a + b * b <= 1.0) {
                double sr = 1.0, si = 0.0;
                for (int n = QL_EXPM1_TOP; n >= 2; --n) {
                    const double tr = a * sr - b * si, ti = a * si + b * sr;
                    sr = 1.0 + tr * QL_INV[n];
                    si = ti * QL_INV[n];
                }
                qr[j] = a * sr - b * si;
                qi[j] = a * si + b * sr;
                qm[j] = 1.0;
            } else {
                block_exp_portable(1, &a, &b, qr + j, qi + j);
                qm[j] = 0.0;
                near_one = false;
            }
        }
        return near_one;
    }

    static void advance(const double* blk, int nb, double delta, const double* qr, const double* qi, const double* qm,
                        double* er, double* ei) {
        const double *gpr = row_gpr(blk), *gpi = row_gpi(blk);
        for (int j = 0; j < nb; ++j) {
            const double m = qm ? qm[j] : 1.0;
            double cr = qr[j], ci = qi[j];
            if (delta != 0.0) {
                const double tr = gpr[j] * delta, ti = gpi[j] * delta;
                const double fr = m + qr[j];
                cr -= fr * tr - qi[j] * ti;
                ci -= fr * ti + qi[j] * tr;
            }
            const double xr = er[j], xi = ei[j];
            er[j] = (xr * m + xr * cr) - xi * ci;
            ei[j] = (xi * m + xi * cr) + xr * ci;
        }
    }

    template <int NC>
    static void sums(const double* blk, int nb, const double* er, const double* ei, double* acc) {
        for (int c = 0; c < NC; ++c) {
            const double *fr = row_fr(blk, c), *fi = row_fi(blk, c);
            // Local partial sums: a reduction the compiler keeps in registers.
            double sr[W], si[W];
            for (int l = 0; l < W; ++l) {
                sr[l] = acc[2 * W * c + l];
                si[l] = acc[2 * W * c + W + l];
            }
            for (int j = 0; j < nb; j += W) {
                for (int l = 0; l < W; ++l) {
                    sr[l] += fr[j + l] * er[j + l] - fi[j + l] * ei[j + l];
                    si[l] += fr[j + l] * ei[j + l] + fi[j + l] * er[j + l];
                }
            }
            for (int l = 0; l < W; ++l) {
                acc[2 * W * c + l] = sr[l];
                acc[2 * W * c + W + l] = si[l];
            }
        }
    }
};

#if QL_VECTOR_MATH
struct Avx2 {
    static constexpr int W = 4;

    QL_AVX2 static double exponents(const double* blk, int nb, double z, double zp, double* ar, bool* normal) {
        const double *gpr = row_gpr(blk), *gmr = row_gmr(blk);
        const __m256d vz = _mm256_set1_pd(z), vzp = _mm256_set1_pd(zp);
        const __m256d lowest = _mm256_set1_pd(QL_EXP_NORMAL);
        const __m256d none = _mm256_set1_pd(-std::numeric_limits<double>::infinity());
        __m256d top = none;
        __m256d ok = _mm256_cmp_pd(top, top, _CMP_EQ_OQ);
        for (int j = 0; j < nb; j += W) {
            __m256d a = _mm256_fmsub_pd(vzp, _mm256_load_pd(gmr + j), _mm256_mul_pd(vz, _mm256_load_pd(gpr + j)));
            _mm256_store_pd(ar + j, a);
            __m256d low_ok = _mm256_cmp_pd(a, lowest, _CMP_GE_OQ);
            if (j + W > nb) {
                // Padding lanes count neither for the maximum nor for the test.
                const __m256d live = _mm256_cmp_pd(_mm256_set_pd(3.0, 2.0, 1.0, 0.0),
                                                   _mm256_set1_pd(static_cast<double>(nb - j)), _CMP_LT_OQ);
                low_ok = _mm256_or_pd(low_ok, _mm256_andnot_pd(live, ok));
                a = _mm256_blendv_pd(none, a, live);
            }
            ok = _mm256_and_pd(ok, low_ok);
            top = _mm256_max_pd(a, top);  // the second operand wins over a not-a-number
        }
        __m128d h = _mm_max_pd(_mm256_castpd256_pd128(top), _mm256_extractf128_pd(top, 1));
        h = _mm_max_pd(h, _mm_unpackhi_pd(h, h));
        *normal = _mm256_movemask_pd(ok) == 0xF;
        return _mm_cvtsd_f64(h);
    }

    QL_AVX2 static void exps(const double* blk, int nb, double z, double zp, const double* ar, double* er,
                             double* ei) {
        const double *gpi = row_gpi(blk), *gmi = row_gmi(blk);
        for (int j = 0; j < nb; j += W) {
            const __m256d b = _mm256_fmsub_pd(_mm256_set1_pd(zp), _mm256_load_pd(gmi + j),
                                              _mm256_mul_pd(_mm256_set1_pd(z), _mm256_load_pd(gpi + j)));
            const __m256d ex = _ZGVdN4v_exp(_mm256_load_pd(ar + j));
            const __m256d cs = _ZGVdN4v_cos(b);
            const __m256d sn = _ZGVdN4v_sin(b);
            _mm256_store_pd(er + j, _mm256_mul_pd(ex, cs));
            _mm256_store_pd(ei + j, _mm256_mul_pd(ex, sn));
        }
    }

    QL_AVX2 static bool steps(const double* blk, int nb, double dz, double* qr, double* qi, double* qm) {
        const double *gpr = row_gpr(blk), *gpi = row_gpi(blk);
        const __m256d one = _mm256_set1_pd(1.0);
        bool near_one = true;
        for (int j = 0; j < nb; j += W) {
            const __m256d m = _mm256_set1_pd(-dz);
            const __m256d a = _mm256_mul_pd(m, _mm256_load_pd(gpr + j));
            const __m256d b = _mm256_mul_pd(m, _mm256_load_pd(gpi + j));
            __m256d sr = one, si = _mm256_setzero_pd();
            for (int n = QL_EXPM1_TOP; n >= 2; --n) {
                const __m256d inv = _mm256_set1_pd(QL_INV[n]);
                const __m256d tr = _mm256_fmsub_pd(a, sr, _mm256_mul_pd(b, si));
                const __m256d ti = _mm256_fmadd_pd(a, si, _mm256_mul_pd(b, sr));
                sr = _mm256_fmadd_pd(tr, inv, one);
                si = _mm256_mul_pd(ti, inv);
            }
            __m256d xr = _mm256_fmsub_pd(a, sr, _mm256_mul_pd(b, si));
            __m256d xi = _mm256_fmadd_pd(a, si, _mm256_mul_pd(b, sr));
            const __m256d small = _mm256_cmp_pd(_mm256_fmadd_pd(a, a, _mm256_mul_pd(b, b)), one, _CMP_LE_OQ);
            if (_mm256_movemask_pd(small) != 0xF) {
                const __m256d ex = _ZGVdN4v_exp(a);
                const __m256d cs = _ZGVdN4v_cos(b);
                const __m256d sn = _ZGVdN4v_sin(b);
                xr = _mm256_blendv_pd(_mm256_mul_pd(ex, cs), xr, small);
                xi = _mm256_blendv_pd(_mm256_mul_pd(ex, sn), xi, small);
                near_one = false;
            }
            _mm256_store_pd(qr + j, xr);
            _mm256_store_pd(qi + j, xi);
            _mm256_store_pd(qm + j, _mm256_and_pd(small, one));
        }
        return near_one;
    }

    QL_AVX2 static void advance(const double* blk, int nb, double delta, const double* qr, const double* qi,
                                const double* qm, double* er, double* ei) {
        const double *gpr = row_gpr(blk), *gpi = row_gpi(blk);
        const __m256d vd = _mm256_set1_pd(delta);
        const __m256d one = _mm256_set1_pd(1.0);
        const bool exact = delta == 0.0;
        for (int j = 0; j < nb; j += W) {
            const __m256d m = qm ? _mm256_load_pd(qm + j) : one;
            __m256d cr = _mm256_load_pd(qr + j), ci = _mm256_load_pd(qi + j);
            if (!exact) {
                const __m256d tr = _mm256_mul_pd(_mm256_load_pd(gpr + j), vd);
                const __m256d ti = _mm256_mul_pd(_mm256_load_pd(gpi + j), vd);
                const __m256d fr = _mm256_add_pd(m, cr);
                const __m256d ur = _mm256_fmsub_pd(fr, tr, _mm256_mul_pd(ci, ti));
                const __m256d ui = _mm256_fmadd_pd(fr, ti, _mm256_mul_pd(ci, tr));
                cr = _mm256_sub_pd(cr, ur);
                ci = _mm256_sub_pd(ci, ui);
            }
            const __m256d xr = _mm256_load_pd(er + j), xi = _mm256_load_pd(ei + j);
            const __m256d yr = qm ? _mm256_mul_pd(xr, m) : xr;
            const __m256d yi = qm ? _mm256_mul_pd(xi, m) : xi;
            _mm256_store_pd(er + j, _mm256_fnmadd_pd(xi, ci, _mm256_fmadd_pd(xr, cr, yr)));
            _mm256_store_pd(ei + j, _mm256_fmadd_pd(xr, ci, _mm256_fmadd_pd(xi, cr, yi)));
        }
    }

    // Sweeps of three components: six accumulators, the exponentials and the
    // factors fit the sixteen registers.  The sweeps change only which sums
    // share a pass, not the order of any one component's sum.
    template <int NC, int C0 = 0>
    QL_AVX2 static void sums(const double* blk, int nb, const double* er, const double* ei, double* acc) {
        if constexpr (C0 < NC) {
            constexpr int M = NC - C0 < 3 ? NC - C0 : 3;
            __m256d sr[M], si[M];
            for (int c = 0; c < M; ++c) {
                sr[c] = _mm256_load_pd(acc + 2 * W * (C0 + c));
                si[c] = _mm256_load_pd(acc + 2 * W * (C0 + c) + W);
            }
            for (int j = 0; j < nb; j += W) {
                const __m256d xr = _mm256_load_pd(er + j), xi = _mm256_load_pd(ei + j);
                for (int c = 0; c < M; ++c) {
                    const __m256d fr = _mm256_load_pd(row_fr(blk, C0 + c) + j);
                    const __m256d fi = _mm256_load_pd(row_fi(blk, C0 + c) + j);
                    sr[c] = _mm256_fnmadd_pd(fi, xi, _mm256_fmadd_pd(fr, xr, sr[c]));
                    si[c] = _mm256_fmadd_pd(fi, xr, _mm256_fmadd_pd(fr, xi, si[c]));
                }
            }
            for (int c = 0; c < M; ++c) {
                _mm256_store_pd(acc + 2 * W * (C0 + c), sr[c]);
                _mm256_store_pd(acc + 2 * W * (C0 + c) + W, si[c]);
            }
            sums<NC, C0 + 3>(blk, nb, er, ei, acc);
        }
    }
};

struct Avx512 {
    static constexpr int W = 8;

    QL_AVX512 static double exponents(const double* blk, int nb, double z, double zp, double* ar, bool* normal) {
        const double *gpr = row_gpr(blk), *gmr = row_gmr(blk);
        const __m512d vz = _mm512_set1_pd(z), vzp = _mm512_set1_pd(zp);
        const __m512d lowest = _mm512_set1_pd(QL_EXP_NORMAL);
        const __m512d none = _mm512_set1_pd(-std::numeric_limits<double>::infinity());
        __m512d top = none;
        __mmask8 ok = 0xFF;
        for (int j = 0; j < nb; j += W) {
            __m512d a = _mm512_fmsub_pd(vzp, _mm512_load_pd(gmr + j), _mm512_mul_pd(vz, _mm512_load_pd(gpr + j)));
            _mm512_store_pd(ar + j, a);
            __mmask8 low_ok = _mm512_cmp_pd_mask(a, lowest, _CMP_GE_OQ);
            if (j + W > nb) {
                // Padding lanes count neither for the maximum nor for the test.
                const __mmask8 live = static_cast<__mmask8>((1u << (nb - j)) - 1u);
                low_ok = static_cast<__mmask8>(low_ok | ~live);
                a = _mm512_mask_blend_pd(live, none, a);
            }
            ok = static_cast<__mmask8>(ok & low_ok);
            // The second operand wins over a not-a-number.  (The zero-masked
            // form: GCC 12's unmasked one trips -Wuninitialized.)
            top = _mm512_maskz_max_pd(0xFF, a, top);
        }
        *normal = ok == 0xFF;
        alignas(64) double t[W];
        _mm512_store_pd(t, top);
        double m = t[0];
        for (int l = 1; l < W; ++l) m = m < t[l] ? t[l] : m;
        return m;
    }

    QL_AVX512 static void exps(const double* blk, int nb, double z, double zp, const double* ar, double* er,
                               double* ei) {
        const double *gpi = row_gpi(blk), *gmi = row_gmi(blk);
        for (int j = 0; j < nb; j += W) {
            const __m512d b = _mm512_fmsub_pd(_mm512_set1_pd(zp), _mm512_load_pd(gmi + j),
                                              _mm512_mul_pd(_mm512_set1_pd(z), _mm512_load_pd(gpi + j)));
            const __m512d ex = _ZGVeN8v_exp(_mm512_load_pd(ar + j));
            const __m512d cs = _ZGVeN8v_cos(b);
            const __m512d sn = _ZGVeN8v_sin(b);
            _mm512_store_pd(er + j, _mm512_mul_pd(ex, cs));
            _mm512_store_pd(ei + j, _mm512_mul_pd(ex, sn));
        }
    }

    QL_AVX512 static bool steps(const double* blk, int nb, double dz, double* qr, double* qi, double* qm) {
        const double *gpr = row_gpr(blk), *gpi = row_gpi(blk);
        const __m512d one = _mm512_set1_pd(1.0);
        bool near_one = true;
        for (int j = 0; j < nb; j += W) {
            const __m512d m = _mm512_set1_pd(-dz);
            const __m512d a = _mm512_mul_pd(m, _mm512_load_pd(gpr + j));
            const __m512d b = _mm512_mul_pd(m, _mm512_load_pd(gpi + j));
            __m512d sr = one, si = _mm512_setzero_pd();
            for (int n = QL_EXPM1_TOP; n >= 2; --n) {
                const __m512d inv = _mm512_set1_pd(QL_INV[n]);
                const __m512d tr = _mm512_fmsub_pd(a, sr, _mm512_mul_pd(b, si));
                const __m512d ti = _mm512_fmadd_pd(a, si, _mm512_mul_pd(b, sr));
                sr = _mm512_fmadd_pd(tr, inv, one);
                si = _mm512_mul_pd(ti, inv);
            }
            __m512d xr = _mm512_fmsub_pd(a, sr, _mm512_mul_pd(b, si));
            __m512d xi = _mm512_fmadd_pd(a, si, _mm512_mul_pd(b, sr));
            const __mmask8 small = _mm512_cmp_pd_mask(_mm512_fmadd_pd(a, a, _mm512_mul_pd(b, b)), one, _CMP_LE_OQ);
            if (small != 0xFF) {
                const __m512d ex = _ZGVeN8v_exp(a);
                const __m512d cs = _ZGVeN8v_cos(b);
                const __m512d sn = _ZGVeN8v_sin(b);
                xr = _mm512_mask_blend_pd(small, _mm512_mul_pd(ex, cs), xr);
                xi = _mm512_mask_blend_pd(small, _mm512_mul_pd(ex, sn), xi);
                near_one = false;
            }
            _mm512_store_pd(qr + j, xr);
            _mm512_store_pd(qi + j, xi);
            _mm512_store_pd(qm + j, _mm512_maskz_mov_pd(small, one));
        }
        return near_one;
    }

    QL_AVX512 static void advance(const double* blk, int nb, double delta, const double* qr, const double* qi,
                                  const double* qm, double* er, double* ei) {
        const double *gpr = row_gpr(blk), *gpi = row_gpi(blk);
        const __m512d vd = _mm512_set1_pd(delta);
        const __m512d one = _mm512_set1_pd(1.0);
        const bool exact = delta == 0.0;
        for (int j = 0; j < nb; j += W) {
            const __m512d m = qm ? _mm512_load_pd(qm + j) : one;
            __m512d cr = _mm512_load_pd(qr + j), ci = _mm512_load_pd(qi + j);
            if (!exact) {
                const __m512d tr = _mm512_mul_pd(_mm512_load_pd(gpr + j), vd);
                const __m512d ti = _mm512_mul_pd(_mm512_load_pd(gpi + j), vd);
                const __m512d fr = _mm512_add_pd(m, cr);
                const __m512d ur = _mm512_fmsub_pd(fr, tr, _mm512_mul_pd(ci, ti));
                const __m512d ui = _mm512_fmadd_pd(fr, ti, _mm512_mul_pd(ci, tr));
                cr = _mm512_sub_pd(cr, ur);
                ci = _mm512_sub_pd(ci, ui);
            }
            const __m512d xr = _mm512_load_pd(er + j), xi = _mm512_load_pd(ei + j);
            const __m512d yr = qm ? _mm512_mul_pd(xr, m) : xr;
            const __m512d yi = qm ? _mm512_mul_pd(xi, m) : xi;
            _mm512_store_pd(er + j, _mm512_fnmadd_pd(xi, ci, _mm512_fmadd_pd(xr, cr, yr)));
            _mm512_store_pd(ei + j, _mm512_fmadd_pd(xr, ci, _mm512_fmadd_pd(xi, cr, yi)));
        }
    }

    // Up to ten components in one pass keep their twenty accumulators, the
    // exponentials and the factors in the 32 registers; more take a second
    // pass.  The passes change only which sums share a pass, not the order
    // of any one component's sum.
    template <int NC, int C0 = 0>
    QL_AVX512 static void sums(const double* blk, int nb, const double* er, const double* ei, double* acc) {
        if constexpr (C0 < NC) {
            constexpr int M = NC - C0 < 10 ? NC - C0 : 10;
            __m512d sr[M], si[M];
            for (int c = 0; c < M; ++c) {
                sr[c] = _mm512_load_pd(acc + 2 * W * (C0 + c));
                si[c] = _mm512_load_pd(acc + 2 * W * (C0 + c) + W);
            }
            for (int j = 0; j < nb; j += W) {
                const __m512d xr = _mm512_load_pd(er + j), xi = _mm512_load_pd(ei + j);
                for (int c = 0; c < M; ++c) {
                    const __m512d fr = _mm512_load_pd(row_fr(blk, C0 + c) + j);
                    const __m512d fi = _mm512_load_pd(row_fi(blk, C0 + c) + j);
                    sr[c] = _mm512_fnmadd_pd(fi, xi, _mm512_fmadd_pd(fr, xr, sr[c]));
                    si[c] = _mm512_fmadd_pd(fi, xr, _mm512_fmadd_pd(fr, xi, si[c]));
                }
            }
            for (int c = 0; c < M; ++c) {
                _mm512_store_pd(acc + 2 * W * (C0 + c), sr[c]);
                _mm512_store_pd(acc + 2 * W * (C0 + c) + W, si[c]);
            }
            sums<NC, C0 + M>(blk, nb, er, ei, acc);
        }
    }
};
#endif

// ---------------------------------------------------------------------------
// The algorithm, written once over the kernels.

// Sum of n lanes in pairs: a fixed order, so a path is deterministic.
inline double lane_sum(const double* v, int n) {
    if (n == 1) return v[0];
    return lane_sum(v, n / 2) + lane_sum(v + n / 2, n / 2);
}

// A member whose step from the one before differs from the block's dz by at
// most 2^-50 max(|z|, |z_prev|) (four to eight units in the last place of z)
// lies on the block's grid; the recurrence corrects for that difference.
inline bool on_grid(double z, double z_prev, double zp, double zp_prev, double dz, double* delta) {
    *delta = (z - z_prev) - dz;
    return zp == zp_prev && std::fabs(*delta) <= std::ldexp(std::max(std::fabs(z), std::fabs(z_prev)), -50);
}

// Working storage of one restart block: the members, their partial sums
// (per member and each of the NC components W real then W imaginary lanes),
// and one node block's exponents, exponentials E and step factors m + q.
template <int NC>
struct Walk {
    static constexpr int QL_LANES = 8;  // the widest kernel's W
    alignas(64) double acc[QL_RESTART * 2 * NC * QL_LANES];
    alignas(64) double ar[QL_BLOCK], er[QL_BLOCK], ei[QL_BLOCK], qr[QL_BLOCK], qi[QL_BLOCK], qm[QL_BLOCK];
    double z[QL_RESTART], zp[QL_RESTART], delta[QL_RESTART];
    bool recur[QL_RESTART];
};

// Rows of members lo .. hi - 1 (1 <= hi - lo <= QL_RESTART), one restart
// block of a column.  The first member is summed directly.  A later member
// that shares zp with the one before it and lies on the grid of step
// dz = z[lo + 1] - z[lo] (on_grid) takes the one before's exponentials times
// exp(-g_p dz) (the kernels' steps and advance) in every node block where
// they were all normal numbers (exponents >= QL_EXP_NORMAL); a node block
// skipped or not normal at the member before is exponentiated afresh.  Any
// other member is summed directly and the recurrence goes on from it.  So a
// row depends on its member, the members before it in its block and the
// block's first two members: not on how a column is cut into calls or
// threads at multiples of QL_RESTART.
//
// The loops run node block by node block, every member inside: a node
// block's factors are read from memory once per restart block and stay in
// the first-level cache for its members.  Each member's arithmetic is the
// same as if it were summed alone.
template <class Kn, int NC, class VZ, class VP, class Row>
inline void walk_block(const Pack& p, const VZ& zb, const VP& pb, std::int64_t lo, std::int64_t hi,
                       const Row& row) {
    constexpr int S = 2 * NC * Kn::W;  // partial sums per member
    Walk<NC> w;
    const int n = static_cast<int>(hi - lo);
    for (int m = 0; m < n; ++m) {
        w.z[m] = zb(lo + m);
        w.zp[m] = pb(lo + m);
    }
    const double dz = n > 1 ? w.z[1] - w.z[0] : 0.0;
    w.recur[0] = false;
    w.delta[0] = 0.0;
    for (int m = 1; m < n; ++m) w.recur[m] = on_grid(w.z[m], w.z[m - 1], w.zp[m], w.zp[m - 1], dz, &w.delta[m]);
    std::fill(w.acc, w.acc + n * S, 0.0);
    for (std::size_t b = 0; b < p.nblk; ++b) {
        const int nb = p.count(b);
        const double* blk = p.block(b);
        bool ready = false, have_q = false, near_one = true;
        for (int m = 0; m < n; ++m) {
            bool normal = false;
            const double top = Kn::exponents(blk, nb, w.z[m], w.zp[m], w.ar, &normal);
            if (top < QL_EXP_ZERO) {
                ready = false;
                continue;
            }
            if (w.recur[m] && ready) {
                if (!have_q) {
                    near_one = Kn::steps(blk, nb, dz, w.qr, w.qi, w.qm);
                    have_q = true;
                }
                Kn::advance(blk, nb, w.delta[m], w.qr, w.qi, near_one ? nullptr : w.qm, w.er, w.ei);
            } else {
                Kn::exps(blk, nb, w.z[m], w.zp[m], w.ar, w.er, w.ei);
            }
            ready = normal;
            Kn::template sums<NC>(blk, nb, w.er, w.ei, w.acc + m * S);
        }
    }
    for (int m = 0; m < n; ++m) {
        const double* a = w.acc + m * S;
        cd out[NC];
        for (int c = 0; c < NC; ++c)
            out[c] = cd(lane_sum(a + 2 * Kn::W * c, Kn::W), lane_sum(a + 2 * Kn::W * c + Kn::W, Kn::W));
        row(lo + m, out);
    }
}

// The direct sums of one member.
template <class Kn, int NC>
inline void member_sum(const Pack& p, double z, double zp, cd* out) {
    const auto zv = [z](std::int64_t) { return z; };
    const auto pv = [zp](std::int64_t) { return zp; };
    walk_block<Kn, NC>(p, zv, pv, 0, 1, [out](std::int64_t, const cd* v) { std::copy(v, v + NC, out); });
}

// ---------------------------------------------------------------------------
// Dispatch on the path.

// NC is the pack's number of components (six unless said otherwise).
template <int NC = 6>
inline void member_sum_on(SumPath path, const Pack& p, double z, double zp, cd* out) {
#if QL_VECTOR_MATH
    if (path == SumPath::avx512) return member_sum<Avx512, NC>(p, z, zp, out);
    if (path == SumPath::avx2) return member_sum<Avx2, NC>(p, z, zp, out);
#else
    (void)path;
#endif
    member_sum<Portable, NC>(p, z, zp, out);
}

template <int NC = 6, class VZ, class VP, class Row>
inline void walk_block_on(SumPath path, const Pack& p, const VZ& zb, const VP& pb, std::int64_t lo, std::int64_t hi,
                          const Row& row) {
#if QL_VECTOR_MATH
    if (path == SumPath::avx512) return walk_block<Avx512, NC>(p, zb, pb, lo, hi, row);
    if (path == SumPath::avx2) return walk_block<Avx2, NC>(p, zb, pb, lo, hi, row);
#else
    (void)path;
#endif
    walk_block<Portable, NC>(p, zb, pb, lo, hi, row);
}

}  // namespace ql899
