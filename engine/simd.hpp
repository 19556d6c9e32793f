// One host SIMD register of doubles (two) or floats (four) as an arithmetic
// value, for the vectorised loops of the arrays path (the distances of a cut,
// the node test in chunks of 8 vertices) and the parts of the lane kernel.
// SSE2 only: the engine is built for baseline x86-64. Arithmetic is IEEE
// per lane and min / max follow the SSE rule (min(a, b) = a < b ? a : b), so
// a loop gives the bits of its scalar form. Card code and compilers without
// SSE2 take the scalar forms (VORN_HOST_SIMD is then 0).
#pragma once

#include "engine/portable.hpp"

// A build may set VORN_HOST_SIMD to 0 itself, to run the scalar forms (the
// card's) on the host.
#ifndef VORN_HOST_SIMD
#if defined(__SSE2__) && !defined(__CUDACC__)
#define VORN_HOST_SIMD 1
#else
#define VORN_HOST_SIMD 0
#endif
#endif

#if VORN_HOST_SIMD
#include <emmintrin.h>
#if defined(__FMA__)
#include <immintrin.h>
#endif
#include <cmath>
#endif

namespace zelk::engine {

#if VORN_HOST_SIMD

struct PairD {
    __m128d v;
    friend VORN_INLINE PairD operator+(PairD a, PairD b) { return {_mm_add_pd(a.v, b.v)}; }
    friend VORN_INLINE PairD operator-(PairD a, PairD b) { return {_mm_sub_pd(a.v, b.v)}; }
    friend VORN_INLINE PairD operator*(PairD a, PairD b) { return {_mm_mul_pd(a.v, b.v)}; }
    friend VORN_INLINE PairD operator-(PairD a) { return {_mm_xor_pd(a.v, _mm_set1_pd(-0.0))}; }
    // Without FMA hardware the fused multiply-add of each lane is the
    // library's, so the lanes round as std::fma does.
    friend VORN_INLINE PairD fused_mul_add(PairD a, PairD b, PairD c) {
#if defined(__FMA__)
        return {_mm_fmadd_pd(a.v, b.v, c.v)};
#else
        alignas(16) double p[2], q[2], r[2];
        _mm_store_pd(p, a.v);
        _mm_store_pd(q, b.v);
        _mm_store_pd(r, c.v);
        return {_mm_set_pd(std::fma(p[1], q[1], r[1]), std::fma(p[0], q[0], r[0]))};
#endif
    }
};

struct QuadF {
    __m128 v;
    friend VORN_INLINE QuadF operator+(QuadF a, QuadF b) { return {_mm_add_ps(a.v, b.v)}; }
    friend VORN_INLINE QuadF operator-(QuadF a, QuadF b) { return {_mm_sub_ps(a.v, b.v)}; }
    friend VORN_INLINE QuadF operator*(QuadF a, QuadF b) { return {_mm_mul_ps(a.v, b.v)}; }
    friend VORN_INLINE QuadF operator-(QuadF a) { return {_mm_xor_ps(a.v, _mm_set1_ps(-0.0f))}; }
    friend VORN_INLINE QuadF fused_mul_add(QuadF a, QuadF b, QuadF c) {
#if defined(__FMA__)
        return {_mm_fmadd_ps(a.v, b.v, c.v)};
#else
        alignas(16) float p[4], q[4], r[4];
        _mm_store_ps(p, a.v);
        _mm_store_ps(q, b.v);
        _mm_store_ps(r, c.v);
        return {_mm_set_ps(std::fma(p[3], q[3], r[3]), std::fma(p[2], q[2], r[2]), std::fma(p[1], q[1], r[1]),
                           std::fma(p[0], q[0], r[0]))};
#endif
    }
};

// The register of T, its lane count and its loads, stores and lane masks.
template <class T>
struct HostSimd;

template <>
struct HostSimd<double> {
    using V = PairD;
    static constexpr int lanes = 2;
    static VORN_INLINE V load(double const* p) { return {_mm_loadu_pd(p)}; }
    // The first count (< 2) values, the other lanes 0; nothing past them is read.
    static VORN_INLINE V load_partial(double const* p, int) { return {_mm_load_sd(p)}; }
    static VORN_INLINE void store(double* p, V a) { _mm_storeu_pd(p, a.v); }
    static VORN_INLINE V splat(double s) { return {_mm_set1_pd(s)}; }
    static VORN_INLINE V vmin(V a, V b) { return {_mm_min_pd(a.v, b.v)}; }
    static VORN_INLINE V vmax(V a, V b) { return {_mm_max_pd(a.v, b.v)}; }
    static VORN_INLINE unsigned positive(V a) { return unsigned(_mm_movemask_pd(_mm_cmpgt_pd(a.v, _mm_setzero_pd()))); }
    static VORN_INLINE unsigned not_positive(V a) {
        return unsigned(_mm_movemask_pd(_mm_cmple_pd(a.v, _mm_setzero_pd())));
    }
};

template <>
struct HostSimd<float> {
    using V = QuadF;
    static constexpr int lanes = 4;
    static VORN_INLINE V load(float const* p) { return {_mm_loadu_ps(p)}; }
    // The first count (< 4) values, the other lanes 0; nothing past them is read.
    static VORN_INLINE V load_partial(float const* p, int count) {
        if (count == 1) return {_mm_load_ss(p)};
        __m128 const two = _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<__m64 const*>(p));
        return {count == 2 ? two : _mm_movelh_ps(two, _mm_load_ss(p + 2))};
    }
    static VORN_INLINE void store(float* p, V a) { _mm_storeu_ps(p, a.v); }
    static VORN_INLINE V splat(float s) { return {_mm_set1_ps(s)}; }
    static VORN_INLINE V vmin(V a, V b) { return {_mm_min_ps(a.v, b.v)}; }
    static VORN_INLINE V vmax(V a, V b) { return {_mm_max_ps(a.v, b.v)}; }
    static VORN_INLINE unsigned positive(V a) { return unsigned(_mm_movemask_ps(_mm_cmpgt_ps(a.v, _mm_setzero_ps()))); }
    static VORN_INLINE unsigned not_positive(V a) {
        return unsigned(_mm_movemask_ps(_mm_cmple_ps(a.v, _mm_setzero_ps())));
    }
};

#endif

}  // namespace zelk::engine
