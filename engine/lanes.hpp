// Eight-lane register blocks for the clipping kernel, in two backends with
// identical results: a scalar reference (std::array-like, one lane at a time)
// and SSE2 (four __m128d or two __m128). Baseline x86-64 has neither a
// variable permute nor POPCNT, so permutes and lane inserts go through a
// store and an indexed copy, and population counts through a table.
//
// Lane arithmetic is IEEE per lane in both backends (no contraction in the
// baseline build); minimum and maximum follow the SSE rule min(a, b) =
// a < b ? a : b, max(a, b) = a > b ? a : b, so NaN and signed zeros give the
// same lanes everywhere.
#pragma once

#include <emmintrin.h>
#if defined(__FMA__)
#include <immintrin.h>
#endif

#include <cstdint>

#include "engine/arrays_phase.hpp"

namespace zelk::engine {

// Number of set bits of an 8-bit mask.
inline int lane_popcount8(unsigned m) {
    static constexpr unsigned char bits[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};
    return bits[m & 15] + bits[(m >> 4) & 15];
}

// Index of the lowest set bit of a non-zero mask.
inline int lane_lowest8(unsigned m) { return __builtin_ctz(m); }

template <class T>
struct ScalarLanes {
    using value_type = T;
    struct Vec {
        T v[lane_count];
        friend Vec operator+(Vec const& a, Vec const& b) { return map(a, b, [](T p, T q) { return p + q; }); }
        friend Vec operator-(Vec const& a, Vec const& b) { return map(a, b, [](T p, T q) { return p - q; }); }
        friend Vec operator*(Vec const& a, Vec const& b) { return map(a, b, [](T p, T q) { return p * q; }); }
        friend Vec operator-(Vec const& a) { return map(a, a, [](T p, T) { return -p; }); }
        friend Vec fused_mul_add(Vec const& a, Vec const& b, Vec const& c) {
            Vec r;
            for (int k = 0; k < lane_count; ++k) r.v[k] = engine::fused_mul_add(a.v[k], b.v[k], c.v[k]);
            return r;
        }
        template <class F>
        static Vec map(Vec const& a, Vec const& b, F f) {
            Vec r;
            for (int k = 0; k < lane_count; ++k) r.v[k] = f(a.v[k], b.v[k]);
            return r;
        }
    };
    struct Ids {
        std::int32_t v[lane_count];
    };
    struct Pair {
        T v[2];
    };

    static Vec load(T const* p) {
        Vec r;
        for (int k = 0; k < lane_count; ++k) r.v[k] = p[k];
        return r;
    }
    static void store(T* p, Vec const& a) {
        for (int k = 0; k < lane_count; ++k) p[k] = a.v[k];
    }
    static Ids load_ids(std::int32_t const* p) {
        Ids r;
        for (int k = 0; k < lane_count; ++k) r.v[k] = p[k];
        return r;
    }
    static void store_ids(std::int32_t* p, Ids const& a) {
        for (int k = 0; k < lane_count; ++k) p[k] = a.v[k];
    }
    static Vec splat(T s) {
        Vec r;
        for (T& v : r.v) v = s;
        return r;
    }
    static Pair pair(T lo, T hi) { return {{lo, hi}}; }
    static Vec lane_splat_lo8(Pair const& p) { return splat(p.v[0]); }
    static Vec lane_splat_hi8(Pair const& p) { return splat(p.v[1]); }
    static Vec vmin(Vec const& a, Vec const& b) { return Vec::map(a, b, [](T p, T q) { return p < q ? p : q; }); }
    static Vec vmax(Vec const& a, Vec const& b) { return Vec::map(a, b, [](T p, T q) { return p > q ? p : q; }); }
    template <int N>
    static unsigned mask_positive(Vec const& a) {
        unsigned m = 0;
        for (int k = 0; k < N; ++k) m |= (a.v[k] > T(0) ? 1u : 0u) << k;
        return m;
    }
    template <int N>
    static unsigned mask_not_positive(Vec const& a) {
        unsigned m = 0;
        for (int k = 0; k < N; ++k) m |= (a.v[k] <= T(0) ? 1u : 0u) << k;
        return m;
    }
    static Vec lane_permute8(Vec const& in, std::int32_t const* idx) {
        Vec r;
        for (int k = 0; k < lane_count; ++k) r.v[k] = in.v[idx[k] & 7];
        return r;
    }
    static Ids lane_permute8(Ids const& in, std::int32_t const* idx) {
        Ids r;
        for (int k = 0; k < lane_count; ++k) r.v[k] = in.v[idx[k] & 7];
        return r;
    }
    // Lanes m and m + 1 (m <= 6) take p and q.
    static Vec insert2(Vec a, int m, T p, T q) {
        a.v[m] = p;
        a.v[m + 1] = q;
        return a;
    }
    static Ids insert2(Ids a, int m, std::int32_t p, std::int32_t q) {
        a.v[m] = p;
        a.v[m + 1] = q;
        return a;
    }
};

template <class T>
struct Sse2Lanes;

namespace lanes_detail {

struct Sse2Ids {
    __m128i q[2];
};

inline Sse2Ids load_ids(std::int32_t const* p) {
    return {{_mm_loadu_si128(reinterpret_cast<__m128i const*>(p)),
             _mm_loadu_si128(reinterpret_cast<__m128i const*>(p + 4))}};
}
inline void store_ids(std::int32_t* p, Sse2Ids const& a) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), a.q[0]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 4), a.q[1]);
}
inline Sse2Ids permute_ids(Sse2Ids const& in, std::int32_t const* idx) {
    alignas(16) std::int32_t a[lane_count], r[lane_count];
    store_ids(a, in);
    for (int k = 0; k < lane_count; ++k) r[k] = a[idx[k] & 7];
    return load_ids(r);
}
inline Sse2Ids insert2_ids(Sse2Ids const& in, int m, std::int32_t p, std::int32_t q) {
    alignas(16) std::int32_t a[lane_count];
    store_ids(a, in);
    a[m] = p;
    a[m + 1] = q;
    return load_ids(a);
}

// Lane moves without a variable permute on baseline x86-64: through memory.
// L is the backend (its load, store and value type).
template <class L, class V>
V permute_stored(V const& in, std::int32_t const* idx) {
    alignas(16) typename L::value_type a[lane_count], r[lane_count];
    L::store(a, in);
    for (int k = 0; k < lane_count; ++k) r[k] = a[idx[k] & 7];
    return L::load(r);
}
template <class L, class V, class T>
V insert2_stored(V const& in, int m, T p, T q) {
    alignas(16) typename L::value_type a[lane_count];
    L::store(a, in);
    a[m] = p;
    a[m + 1] = q;
    return L::load(a);
}

}  // namespace lanes_detail

template <>
struct Sse2Lanes<double> {
    using value_type = double;
    struct Vec {
        __m128d p[4];
        friend Vec operator+(Vec const& a, Vec const& b) {
            return {{_mm_add_pd(a.p[0], b.p[0]), _mm_add_pd(a.p[1], b.p[1]), _mm_add_pd(a.p[2], b.p[2]),
                     _mm_add_pd(a.p[3], b.p[3])}};
        }
        friend Vec operator-(Vec const& a, Vec const& b) {
            return {{_mm_sub_pd(a.p[0], b.p[0]), _mm_sub_pd(a.p[1], b.p[1]), _mm_sub_pd(a.p[2], b.p[2]),
                     _mm_sub_pd(a.p[3], b.p[3])}};
        }
        friend Vec operator*(Vec const& a, Vec const& b) {
            return {{_mm_mul_pd(a.p[0], b.p[0]), _mm_mul_pd(a.p[1], b.p[1]), _mm_mul_pd(a.p[2], b.p[2]),
                     _mm_mul_pd(a.p[3], b.p[3])}};
        }
        friend Vec operator-(Vec const& a) {
            __m128d const sign = _mm_set1_pd(-0.0);
            return {{_mm_xor_pd(a.p[0], sign), _mm_xor_pd(a.p[1], sign), _mm_xor_pd(a.p[2], sign),
                     _mm_xor_pd(a.p[3], sign)}};
        }
#if defined(__FMA__)
        friend Vec fused_mul_add(Vec const& a, Vec const& b, Vec const& c) {
            return {{_mm_fmadd_pd(a.p[0], b.p[0], c.p[0]), _mm_fmadd_pd(a.p[1], b.p[1], c.p[1]),
                     _mm_fmadd_pd(a.p[2], b.p[2], c.p[2]), _mm_fmadd_pd(a.p[3], b.p[3], c.p[3])}};
        }
#endif
    };
    using Ids = lanes_detail::Sse2Ids;
    struct Pair {
        __m128d v;
    };

    static Vec load(double const* s) {
        return {{_mm_loadu_pd(s), _mm_loadu_pd(s + 2), _mm_loadu_pd(s + 4), _mm_loadu_pd(s + 6)}};
    }
    static void store(double* d, Vec const& a) {
        _mm_storeu_pd(d, a.p[0]);
        _mm_storeu_pd(d + 2, a.p[1]);
        _mm_storeu_pd(d + 4, a.p[2]);
        _mm_storeu_pd(d + 6, a.p[3]);
    }
    static Ids load_ids(std::int32_t const* p) { return lanes_detail::load_ids(p); }
    static void store_ids(std::int32_t* p, Ids const& a) { lanes_detail::store_ids(p, a); }
    static Vec splat(double s) {
        __m128d const v = _mm_set1_pd(s);
        return {{v, v, v, v}};
    }
    static Pair pair(double lo, double hi) { return {_mm_set_pd(hi, lo)}; }
    static Vec lane_splat_lo8(Pair const& p) {
        __m128d const v = _mm_unpacklo_pd(p.v, p.v);
        return {{v, v, v, v}};
    }
    static Vec lane_splat_hi8(Pair const& p) {
        __m128d const v = _mm_unpackhi_pd(p.v, p.v);
        return {{v, v, v, v}};
    }
    static Vec vmin(Vec const& a, Vec const& b) {
        return {{_mm_min_pd(a.p[0], b.p[0]), _mm_min_pd(a.p[1], b.p[1]), _mm_min_pd(a.p[2], b.p[2]),
                 _mm_min_pd(a.p[3], b.p[3])}};
    }
    static Vec vmax(Vec const& a, Vec const& b) {
        return {{_mm_max_pd(a.p[0], b.p[0]), _mm_max_pd(a.p[1], b.p[1]), _mm_max_pd(a.p[2], b.p[2]),
                 _mm_max_pd(a.p[3], b.p[3])}};
    }
    // Only the pairs that hold lanes below N are compared, so the lane
    // arithmetic of the others is dead code in a body of N vertices.
    template <int N>
    static unsigned mask_positive(Vec const& a) {
        __m128d const z = _mm_setzero_pd();
        unsigned m = 0;
        for (int k = 0; k < (N + 1) / 2; ++k) m |= unsigned(_mm_movemask_pd(_mm_cmpgt_pd(a.p[k], z))) << (2 * k);
        return m & ((1u << N) - 1);
    }
    template <int N>
    static unsigned mask_not_positive(Vec const& a) {
        __m128d const z = _mm_setzero_pd();
        unsigned m = 0;
        for (int k = 0; k < (N + 1) / 2; ++k) m |= unsigned(_mm_movemask_pd(_mm_cmple_pd(a.p[k], z))) << (2 * k);
        return m & ((1u << N) - 1);
    }
    static Vec lane_permute8(Vec const& in, std::int32_t const* idx) {
        return lanes_detail::permute_stored<Sse2Lanes>(in, idx);
    }
    static Ids lane_permute8(Ids const& in, std::int32_t const* idx) { return lanes_detail::permute_ids(in, idx); }
    static Vec insert2(Vec const& in, int m, double p, double q) {
        return lanes_detail::insert2_stored<Sse2Lanes>(in, m, p, q);
    }
    static Ids insert2(Ids const& in, int m, std::int32_t p, std::int32_t q) {
        return lanes_detail::insert2_ids(in, m, p, q);
    }
};

template <>
struct Sse2Lanes<float> {
    using value_type = float;
    struct Vec {
        __m128 q[2];
        friend Vec operator+(Vec const& a, Vec const& b) { return {{_mm_add_ps(a.q[0], b.q[0]), _mm_add_ps(a.q[1], b.q[1])}}; }
        friend Vec operator-(Vec const& a, Vec const& b) { return {{_mm_sub_ps(a.q[0], b.q[0]), _mm_sub_ps(a.q[1], b.q[1])}}; }
        friend Vec operator*(Vec const& a, Vec const& b) { return {{_mm_mul_ps(a.q[0], b.q[0]), _mm_mul_ps(a.q[1], b.q[1])}}; }
        friend Vec operator-(Vec const& a) {
            __m128 const sign = _mm_set1_ps(-0.0f);
            return {{_mm_xor_ps(a.q[0], sign), _mm_xor_ps(a.q[1], sign)}};
        }
#if defined(__FMA__)
        friend Vec fused_mul_add(Vec const& a, Vec const& b, Vec const& c) {
            return {{_mm_fmadd_ps(a.q[0], b.q[0], c.q[0]), _mm_fmadd_ps(a.q[1], b.q[1], c.q[1])}};
        }
#endif
    };
    using Ids = lanes_detail::Sse2Ids;
    struct Pair {
        float v[2];
    };

    static Vec load(float const* s) { return {{_mm_loadu_ps(s), _mm_loadu_ps(s + 4)}}; }
    static void store(float* d, Vec const& a) {
        _mm_storeu_ps(d, a.q[0]);
        _mm_storeu_ps(d + 4, a.q[1]);
    }
    static Ids load_ids(std::int32_t const* p) { return lanes_detail::load_ids(p); }
    static void store_ids(std::int32_t* p, Ids const& a) { lanes_detail::store_ids(p, a); }
    static Vec splat(float s) {
        __m128 const v = _mm_set1_ps(s);
        return {{v, v}};
    }
    // The float pair is broadcast inline from memory.
    static Pair pair(float lo, float hi) { return {{lo, hi}}; }
    static Vec lane_splat_lo8(Pair const& p) { return splat(p.v[0]); }
    static Vec lane_splat_hi8(Pair const& p) { return splat(p.v[1]); }
    static Vec vmin(Vec const& a, Vec const& b) { return {{_mm_min_ps(a.q[0], b.q[0]), _mm_min_ps(a.q[1], b.q[1])}}; }
    static Vec vmax(Vec const& a, Vec const& b) { return {{_mm_max_ps(a.q[0], b.q[0]), _mm_max_ps(a.q[1], b.q[1])}}; }
    template <int N>
    static unsigned mask_positive(Vec const& a) {
        __m128 const z = _mm_setzero_ps();
        unsigned m = 0;
        for (int k = 0; k < (N + 3) / 4; ++k) m |= unsigned(_mm_movemask_ps(_mm_cmpgt_ps(a.q[k], z))) << (4 * k);
        return m & ((1u << N) - 1);
    }
    template <int N>
    static unsigned mask_not_positive(Vec const& a) {
        __m128 const z = _mm_setzero_ps();
        unsigned m = 0;
        for (int k = 0; k < (N + 3) / 4; ++k) m |= unsigned(_mm_movemask_ps(_mm_cmple_ps(a.q[k], z))) << (4 * k);
        return m & ((1u << N) - 1);
    }
    static Vec lane_permute8(Vec const& in, std::int32_t const* idx) {
        return lanes_detail::permute_stored<Sse2Lanes>(in, idx);
    }
    static Ids lane_permute8(Ids const& in, std::int32_t const* idx) { return lanes_detail::permute_ids(in, idx); }
    static Vec insert2(Vec const& in, int m, float p, float q) {
        return lanes_detail::insert2_stored<Sse2Lanes>(in, m, p, q);
    }
    static Ids insert2(Ids const& in, int m, std::int32_t p, std::int32_t q) {
        return lanes_detail::insert2_ids(in, m, p, q);
    }
};

// The polygon of a kernel body: lane k is vertex k, id lane k the cut id of
// edge k (vertex k to vertex k + 1 mod N); lanes N..7 hold values that no
// decision reads.
template <class T, class L = Sse2Lanes<T>>
struct LaneCell {
    typename L::Vec x;
    typename L::Vec y;
    typename L::Ids id;
};

}  // namespace zelk::engine
