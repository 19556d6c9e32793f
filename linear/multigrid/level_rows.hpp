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

#if VORN_MG_LANES
// The sums of the rows i … i + 3 of group i / 4, one row per lane, from s:
// each lane makes its own row's fused multiply-adds in stored order,
// s = fma(±w, x, s), so every lane's result is its row's scalar loop to the
// bit. A lane past its row's entries gathers nothing (+0) against a padded
// value of ±0 whose product adds −0, which leaves every s as it is.
template <bool Negate>
inline __m256d lane_sums(MgSlices const& S, long long i, double const* x, __m256d s) {
    long long const g = i >> 2;
    __m256i const len = _mm256_cvtepi32_epi64(_mm_loadu_si128(reinterpret_cast<__m128i const*>(S.lengths.data() + i)));
    std::int32_t const* c = S.cols.data();
    double const* w = S.weights.data();
    long long const e1 = S.start[g + 1];
    long long k = 0;
    for (long long e = S.start[g]; e < e1; e += 4, ++k) {
        __m256d const live = _mm256_castsi256_pd(_mm256_cmpgt_epi64(len, _mm256_set1_epi64x(k)));
        __m128i const at = _mm_loadu_si128(reinterpret_cast<__m128i const*>(c + e));
        __m256d const xv = _mm256_mask_i32gather_pd(_mm256_setzero_pd(), x, at, live, 8);
        __m256d const wv = _mm256_loadu_pd(w + e);
        s = Negate ? _mm256_fnmadd_pd(wv, xv, s) : _mm256_fmadd_pd(wv, xv, s);
    }
    return s;
}
#endif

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
    // apply for the rows i … i + 3 of group i / 4 (fma(−w, x, s) is a
    // fused negated multiply-add).
    __m256d apply4(long long i, double const* x) const {
        __m256d const s = _mm256_mul_pd(_mm256_loadu_pd(diag + i), _mm256_loadu_pd(x + i));
        return lane_sums<true>(*slices, i, x, s);
    }
#endif
};

#if VORN_MG_LANES
// A row body that also takes four consecutive rows at once: lanes(i, y)
// does for rows i … i + 3 what the scalar body does for each, the same
// operations on every lane, so each row's result is the scalar one.
template <class Body>
concept LaneBody = requires(Body& body, long long i, __m256d y) { body.lanes(i, y); };
#endif

// body(i, (R x)_i) for the rows [b, e) of R (a level's LevelRows or a
// transfer's TransferRows) in increasing order; the products of whole groups
// of four come from the vector lanes where the rows have them, and go to
// the body's own lanes where it has them.
template <class Rows, class Body>
inline void with_products(Rows const& R, double const* x, long long b, long long e, Body&& body) {
    long long i = b;
#if VORN_MG_LANES
    if (R.slices) {
        for (; i < e && (i & 3) != 0; ++i) body(i, R.apply(i, x));
        for (; i + 4 <= e; i += 4) {
            if constexpr (LaneBody<std::remove_cvref_t<Body>>) {
                body.lanes(i, R.apply4(i, x));
            } else {
                alignas(32) double y[4];
                _mm256_store_pd(y, R.apply4(i, x));
                body(i, y[0]);
                body(i + 1, y[1]);
                body(i + 2, y[2]);
                body(i + 3, y[3]);
            }
        }
    }
#endif
    for (; i < e; ++i) body(i, R.apply(i, x));
}

// The scalar multiply-add of the transfer products: fused where the build
// contracts multiply-adds (as the lanes are), two roundings in the baseline.
inline double transfer_add(double a, double v, double s) {
#if VORN_MG_LANES
    return std::fma(a, v, s);
#else
    return s + a * v;
#endif
}

// The new Chebyshev direction c1·d + r·(c2·m) of a row: one fused
// multiply-add where the build contracts multiply-adds (the lanes make the
// same one), two roundings in the baseline.
inline double chebyshev_direction(double c1, double d, double r, double c2m) {
#if VORN_MG_LANES
    return std::fma(c1, d, r * c2m);
#else
    return c1 * d + r * c2m;
#endif
}

template <class I>
struct TransferRows {
    long long const* offsets;
    I const* cols;
    double const* values;

    MgSlices const* slices;

    explicit TransferRows(MgTransfer const& T)
        : offsets(T.offsets.data()), cols(T.cols.as<I>().data()), values(T.values.data()),
          slices(std::is_same_v<I, std::int32_t> && T.slices.start.size() > 1 ? &T.slices : nullptr) {}

    // Σ values·v[cols] of row i, accumulated from 0 in stored order.
    double apply(long long i, double const* v) const {
        double s = 0;
        long long const e1 = offsets[i + 1];
        for (long long e = offsets[i]; e < e1; ++e) s = transfer_add(values[e], v[cols[e]], s);
        return s;
    }

#if VORN_MG_LANES
    __m256d apply4(long long i, double const* v) const { return lane_sums<false>(*slices, i, v, _mm256_setzero_pd()); }
#endif
};

// v as it stands, kept out of any fused multiply-add that the compiler could
// form with the operation that takes it (a sum of rounded products stays one).
inline double rounded(double v) {
    asm("" : "+x"(v));
    return v;
}

// The row body of a plain product: y_i = (A x)_i.
struct StoredRows {
    double* y;

    void operator()(long long i, double v) const { y[i] = v; }
#if VORN_MG_LANES
    void lanes(long long i, __m256d v) const { _mm256_storeu_pd(y + i, v); }
#endif
};

// The row body of the conjugate gradient's q = A p with p·q: stores q_i and
// adds the rounded p_i·q_i to the sum row by row in increasing order (the
// lanes too, one row after the other).
struct ProductDot {
    double const* p;
    double* q;
    double sum;

    void operator()(long long i, double v) {
        q[i] = v;
        sum = sum + rounded(p[i] * v);
    }
#if VORN_MG_LANES
    void lanes(long long i, __m256d v) {
        _mm256_storeu_pd(q + i, v);
        alignas(32) double t[4];
        _mm256_store_pd(t, _mm256_mul_pd(_mm256_loadu_pd(p + i), v));
        sum = sum + t[0];
        sum = sum + t[1];
        sum = sum + t[2];
        sum = sum + t[3];
    }
#endif
};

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

#if VORN_MG_LANES
// chebyshev_opening for the rows i … i + 3.
inline void chebyshev_opening4(MgLevel& L, long long i, __m256d bi, double theta) {
    __m256d const d = _mm256_div_pd(_mm256_mul_pd(_mm256_loadu_pd(L.relax.data() + i), bi), _mm256_set1_pd(theta));
    _mm256_storeu_pd(L.dir.data() + i, d);
    _mm256_storeu_pd(L.x.data() + i, _mm256_add_pd(_mm256_setzero_pd(), d));
}
#endif

} // namespace zelk::zelkplan
