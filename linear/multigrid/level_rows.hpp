// Raw-pointer views of a level's rows for the loops of the cycle and the
// conjugate gradient, with the one row product every pass shares.
#pragma once

#include "linear/multigrid/mg.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>

#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>
#define VORN_MG_LANES 1
#else
#define VORN_MG_LANES 0
#endif

namespace zelk::zelkplan {

template <class I>
struct LevelRows {
    long long const* offsets;
    I const* cols;
    double const* weights;
    double const* diag;

    MgSlices const* slices;

    explicit LevelRows(MgLevel const& L)
        : offsets(L.offsets.data()), cols(L.cols.as<I>().data()), weights(L.weights.data()), diag(L.diag.data()),
          slices(std::is_same_v<I, std::int32_t> && L.slices.start.size() > 1 ? &L.slices : nullptr) {}

    // (A x)_i summed in stored order by fused multiply-adds from d_i·x_i.
    double apply(long long i, double const* x) const {
        double s = diag[i] * x[i];
        long long const e1 = offsets[i + 1];
        for (long long e = offsets[i]; e < e1; ++e) s = std::fma(-weights[e], x[cols[e]], s);
        return s;
    }

#if VORN_MG_LANES
    // apply for the rows i … i + 3 of group i / 4, one row per lane: each lane
    // makes its own row's operations in its order (a fused negated
    // multiply-add is fma(−w, x, s)), so every result is apply's to the bit.
    __m256d apply4(long long i, double const* x) const {
        long long const g = i >> 2;
        __m256d s = _mm256_mul_pd(_mm256_loadu_pd(diag + i), _mm256_loadu_pd(x + i));
        __m256i const len = _mm256_cvtepi32_epi64(_mm_loadu_si128(reinterpret_cast<__m128i const*>(slices->lengths.data() + i)));
        std::int32_t const* c = slices->cols.data();
        double const* w = slices->weights.data();
        long long const e1 = slices->start[g + 1];
        long long k = 0;
        for (long long e = slices->start[g]; e < e1; e += 4, ++k) {
            __m256d const live = _mm256_castsi256_pd(_mm256_cmpgt_epi64(len, _mm256_set1_epi64x(k)));
            __m128i const at = _mm_loadu_si128(reinterpret_cast<__m128i const*>(c + e));
            __m256d const xv = _mm256_mask_i32gather_pd(_mm256_setzero_pd(), x, at, live, 8);
            __m256d const t = _mm256_fnmadd_pd(_mm256_loadu_pd(w + e), xv, s);
            s = _mm256_blendv_pd(s, t, live);
        }
        return s;
    }
#endif
};

// body(i, (A x)_i) for the rows [b, e) in increasing order; the products of
// whole groups of four come from the vector lanes where the level has them.
template <class I, class Body>
inline void with_products(LevelRows<I> const& A, double const* x, long long b, long long e, Body&& body) {
    long long i = b;
#if VORN_MG_LANES
    if (A.slices) {
        for (; i < e && (i & 3) != 0; ++i) body(i, A.apply(i, x));
        for (; i + 4 <= e; i += 4) {
            alignas(32) double y[4];
            _mm256_store_pd(y, A.apply4(i, x));
            body(i, y[0]);
            body(i + 1, y[1]);
            body(i + 2, y[2]);
            body(i + 3, y[3]);
        }
    }
#endif
    for (; i < e; ++i) body(i, A.apply(i, x));
}

template <class I>
struct TransferRows {
    long long const* offsets;
    I const* cols;
    double const* values;

    explicit TransferRows(MgTransfer const& T)
        : offsets(T.offsets.data()), cols(T.cols.as<I>().data()), values(T.values.data()) {}

    // Σ values·v[cols] of row i, accumulated from 0 in stored order.
    double apply(long long i, double const* v) const {
        double s = 0;
        long long const e1 = offsets[i + 1];
        for (long long e = offsets[i]; e < e1; ++e) s += values[e] * v[cols[e]];
        return s;
    }
};

// v as it stands, kept out of any fused multiply-add that the compiler could
// form with the operation that takes it (a sum of rounded products stays one).
inline double rounded(double v) {
    asm("" : "+x"(v));
    return v;
}

// The interval [λmax / max(1.01, ratio), λmax] of a level's Chebyshev run.
struct ChebyshevBounds {
    double theta, delta;

    ChebyshevBounds(double lambda_max, double ratio) {
        double const l1 = lambda_max;
        double const l0 = l1 / std::max(1.01, ratio);
        theta = (l1 + l0) / 2;
        delta = (l1 - l0) / 2;
    }
};

// The first pass of a Chebyshev run from x = 0, for row i whose right-hand
// side is bi: r = b, so d = m·b / θ, and the first update x = 0 + d.
inline void chebyshev_opening(MgLevel& L, long long i, double bi, double theta) {
    double const d = L.relax[i] * bi / theta;
    L.dir[i] = d;
    L.x[i] = 0.0 + d;
}

} // namespace zelk::zelkplan
