// Register blocks of W lanes (W <= 8) for the clipping kernel, in two
// backends with identical results: a scalar reference (one lane at a time,
// permutes by index tables) and SSE2. A body of N vertices holds its polygon
// in a block of N lanes: ceil(N / 2) pairs of doubles or ceil(N / 4) quads of
// floats per coordinate, and the cut ids as ceil(N / 4) quads of int32 in
// both precisions. Both are lane policies of the cut in engine/lane_cut.hpp.
// Baseline x86-64 has neither a variable permute nor POPCNT: the SSE2
// backend selects one of N constant shuffle sequences for a rotation of a
// body of N vertices, and reads and writes single lanes at constant
// positions, so the polygon never leaves the registers inside the walk.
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
#include <type_traits>
#include <utility>

#include "engine/arrays_phase.hpp"
#include "engine/lane_cut.hpp"
#include "engine/simd.hpp"

namespace zelk::engine {

namespace lanes_detail {

// rotations<N, W>.idx[a][k]: the source lane of lane k (of W) when lane a
// of an N-gon becomes lane 0.
template <int N, int W>
struct Rotations {
    std::int32_t idx[N][W];
};

template <int N, int W>
constexpr Rotations<N, W> make_rotations() {
    Rotations<N, W> r{};
    for (int a = 0; a < N; ++a)
        for (int k = 0; k < W; ++k) r.idx[a][k] = (a + k) % N;
    return r;
}

template <int N, int W>
inline constexpr Rotations<N, W> rotations = make_rotations<N, W>();

// Calls f(integral_constant<R>) for the rotation a (0 < a < N); a = 0 is no
// move. One of N constant code paths instead of a variable permute.
template <int N, class F>
VORN_INLINE void with_rotation(int a, F const& f) {
    switch (a) {
        case 1: if constexpr (N > 1) f(std::integral_constant<int, 1>{}); break;
        case 2: if constexpr (N > 2) f(std::integral_constant<int, 2>{}); break;
        case 3: if constexpr (N > 3) f(std::integral_constant<int, 3>{}); break;
        case 4: if constexpr (N > 4) f(std::integral_constant<int, 4>{}); break;
        case 5: if constexpr (N > 5) f(std::integral_constant<int, 5>{}); break;
        case 6: if constexpr (N > 6) f(std::integral_constant<int, 6>{}); break;
        case 7: if constexpr (N > 7) f(std::integral_constant<int, 7>{}); break;
        default: break;
    }
}

// Lanes S0 and S1 of a block of pairs, as one pair.
template <int S0, int S1, int C>
VORN_INLINE __m128d pick2(__m128d const (&p)[C]) {
    if constexpr (S0 % 2 == 0 && S1 == S0 + 1)
        return p[S0 / 2];
    else
        return _mm_shuffle_pd(p[S0 / 2], p[S1 / 2], (S0 & 1) | ((S1 & 1) << 1));
}

// Rotation by R of the first N lanes of C pairs; pairs from lane N on are
// left as they were.
template <int N, int R, int C>
VORN_INLINE void rotate_pairs(__m128d (&p)[C]) {
    static_assert((N + 1) / 2 <= C);
    __m128d in[C];
    for (int k = 0; k < C; ++k) in[k] = p[k];
    [&]<int... J>(std::integer_sequence<int, J...>) VORN_INLINE_LAMBDA {
        ((p[J] = pick2<(R + 2 * J) % N, (R + 2 * J + 1) % N>(in)), ...);
    }(std::make_integer_sequence<int, (N + 1) / 2>{});
}

// A register that holds lane S0 of two quads at position i0 and lane S1 at
// position i1.
template <int S0, int S1>
struct Gather2 {
    static constexpr bool one_source = S0 / 4 == S1 / 4;
    static constexpr int i0 = one_source ? S0 % 4 : 0;
    static constexpr int i1 = one_source ? S1 % 4 : 2;
    template <int C>
    static VORN_INLINE __m128 get(__m128 const (&q)[C]) {
        if constexpr (one_source)
            return q[S0 / 4];
        else
            return _mm_shuffle_ps(q[S0 / 4], q[S1 / 4], _MM_SHUFFLE(S1 % 4, S1 % 4, S0 % 4, S0 % 4));
    }
};

// Lanes S0..S3 of a block of quads, as one quad (at most three shuffles).
template <int S0, int S1, int S2, int S3, int C>
VORN_INLINE __m128 pick4(__m128 const (&q)[C]) {
    if constexpr (S0 % 4 == 0 && S1 == S0 + 1 && S2 == S0 + 2 && S3 == S0 + 3) {
        return q[S0 / 4];
    } else {
        using Lo = Gather2<S0, S1>;
        using Hi = Gather2<S2, S3>;
        return _mm_shuffle_ps(Lo::get(q), Hi::get(q), _MM_SHUFFLE(Hi::i1, Hi::i0, Lo::i1, Lo::i0));
    }
}

template <int N, int R, int C>
VORN_INLINE void rotate_quads(__m128 (&q)[C]) {
    static_assert((N + 3) / 4 <= C);
    __m128 in[C];
    for (int k = 0; k < C; ++k) in[k] = q[k];
    [&]<int... J>(std::integer_sequence<int, J...>) VORN_INLINE_LAMBDA {
        ((q[J] = pick4<(R + 4 * J) % N, (R + 4 * J + 1) % N, (R + 4 * J + 2) % N, (R + 4 * J + 3) % N>(in)), ...);
    }(std::make_integer_sequence<int, (N + 3) / 4>{});
}

// Lane K of a pair replaced by the low lane of s.
template <int K>
VORN_INLINE __m128d set_pair_lane(__m128d p, __m128d s) {
    if constexpr (K == 0)
        return _mm_move_sd(p, s);
    else
        return _mm_unpacklo_pd(p, s);
}

// Lane K of a quad replaced by the low lane of s.
template <int K>
VORN_INLINE __m128 set_quad_lane(__m128 q, __m128 s) {
    if constexpr (K == 0) {
        return _mm_move_ss(q, s);
    } else if constexpr (K == 1) {
        return _mm_shuffle_ps(_mm_unpacklo_ps(q, s), q, _MM_SHUFFLE(3, 2, 1, 0));
    } else if constexpr (K == 2) {
        return _mm_shuffle_ps(q, _mm_shuffle_ps(s, q, _MM_SHUFFLE(3, 3, 0, 0)), _MM_SHUFFLE(2, 0, 1, 0));
    } else {
        return _mm_shuffle_ps(q, _mm_shuffle_ps(s, q, _MM_SHUFFLE(2, 2, 0, 0)), _MM_SHUFFLE(0, 2, 1, 0));
    }
}

// Lane K of a quad broadcast by the one-source integer shuffle (shufps
// would need a copy of q first): the bits move as they are.
template <int K>
VORN_INLINE __m128 splat_quad_lane(__m128 q) {
    return _mm_castsi128_ps(_mm_shuffle_epi32(_mm_castps_si128(q), _MM_SHUFFLE(K, K, K, K)));
}

template <int K>
VORN_INLINE float get_quad_lane(__m128 q) {
    if constexpr (K == 0)
        return _mm_cvtss_f32(q);
    else
        return _mm_cvtss_f32(splat_quad_lane<K>(q));
}

}  // namespace lanes_detail

// W lanes (8 for the kernel; other widths serve tests of the lane cut).
template <class T, int W = lane_count>
struct ScalarLanes {
    using value_type = T;
    static constexpr int width = W;
    // The scalar reference keeps every body in W lanes.
    template <int W2>
    using with_width = ScalarLanes;
    struct Vec {
        T v[W];
    };
    struct Ids {
        std::int32_t v[W];
    };
    struct Pair {
        T v[2];
    };

    static Vec load(T const* p) {
        Vec r;
        for (int k = 0; k < W; ++k) r.v[k] = p[k];
        return r;
    }
    template <int N = W>
    static void store(T* p, Vec const& a) {
        for (int k = 0; k < N; ++k) p[k] = a.v[k];
    }
    static Ids load_ids(std::int32_t const* p) {
        Ids r;
        for (int k = 0; k < W; ++k) r.v[k] = p[k];
        return r;
    }
    template <int N = W>
    static void store_ids(std::int32_t* p, Ids const& a) {
        for (int k = 0; k < N; ++k) p[k] = a.v[k];
    }
    static Vec resize(Vec const& o) { return o; }
    static Ids resize_ids(Ids const& o) { return o; }
    static Vec splat(T s) {
        Vec r;
        for (T& v : r.v) v = s;
        return r;
    }
    static Pair pair(T lo, T hi) { return {{lo, hi}}; }
    static Vec lane_splat_lo8(Pair const& p) { return splat(p.v[0]); }
    static Vec lane_splat_hi8(Pair const& p) { return splat(p.v[1]); }
    // A part is one lane.
    using Part = T;
    template <int N>
    static constexpr int parts = N;
    template <int K>
    static T part(Vec const& v) {
        return v.v[K];
    }
    template <int K>
    static void set_part(Vec& v, T p) {
        v.v[K] = p;
    }
    static T splat_part(T s) { return s; }
    static T vmin(T a, T b) { return a < b ? a : b; }
    static T vmax(T a, T b) { return a > b ? a : b; }
    template <int N, int K>
    static unsigned positive_bits(T a) {
        return (a > T(0) ? 1u : 0u) << K;
    }
    template <int N, int K>
    static unsigned not_positive_bits(T a) {
        return (a <= T(0) ? 1u : 0u) << K;
    }
    // out[k] = in[idx[k] mod W]; W is a power of two.
    template <class V>
    static V lane_permute8(V const& in, std::int32_t const* idx) {
        V r;
        for (int k = 0; k < W; ++k) r.v[k] = in.v[idx[k] & (W - 1)];
        return r;
    }
    template <int N, class... V>
    static void rotate(int a, V&... blocks) {
        ((blocks = lane_permute8(blocks, lanes_detail::rotations<N, W>.idx[a])), ...);
    }
    template <int K, class V>
    static auto get(V const& a) {
        return a.v[K];
    }
    template <int K, class V, class S>
    static V set(V a, S s) {
        a.v[K] = s;
        return a;
    }
};

template <class T, int W = lane_count>
struct Sse2Lanes;

// The cut ids of W lanes as int32 quads in both precisions: quad k holds
// lanes 4k..4k+3, moved by the float quad shuffles.
template <int W>
struct Sse2IdQuads {
    static constexpr int quads = (W + 3) / 4;
    struct Ids {
        __m128i q[quads];
    };

    static VORN_INLINE Ids load_ids(std::int32_t const* p) {
        Ids r;
        for (int k = 0; k < quads; ++k) r.q[k] = _mm_loadu_si128(reinterpret_cast<__m128i const*>(p + 4 * k));
        return r;
    }
    template <int N = W>
    static VORN_INLINE void store_ids(std::int32_t* p, Ids const& a) {
        for (int k = 0; k < (N + 3) / 4; ++k) _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 4 * k), a.q[k]);
    }
    template <int R, int N>
    static VORN_INLINE void rotate_ids(Ids& v) {
        __m128 q[quads];
        for (int k = 0; k < quads; ++k) q[k] = _mm_castsi128_ps(v.q[k]);
        lanes_detail::rotate_quads<N, R>(q);
        for (int k = 0; k < quads; ++k) v.q[k] = _mm_castps_si128(q[k]);
    }
    template <int K>
    static VORN_INLINE std::int32_t get_id(Ids const& v) {
        if constexpr (K % 4 == 0)
            return _mm_cvtsi128_si32(v.q[K / 4]);
        else
            return _mm_cvtsi128_si32(_mm_shuffle_epi32(v.q[K / 4], _MM_SHUFFLE(K % 4, K % 4, K % 4, K % 4)));
    }
    template <int K>
    static VORN_INLINE Ids set_id(Ids v, std::int32_t s) {
        __m128 const lane = _mm_castsi128_ps(_mm_cvtsi32_si128(s));
        v.q[K / 4] = _mm_castps_si128(lanes_detail::set_quad_lane<K % 4>(_mm_castsi128_ps(v.q[K / 4]), lane));
        return v;
    }
    // The ids of a block of another width: the quads both hold, the others
    // zero.
    template <class Other>
    static VORN_INLINE Ids resize_ids(Other const& o) {
        constexpr int oq = sizeof(o.q) / sizeof(o.q[0]);
        Ids r;
        for (int k = 0; k < quads; ++k) r.q[k] = k < oq ? o.q[k < oq ? k : 0] : _mm_setzero_si128();
        return r;
    }
};

// Double lanes: pairs k hold lanes 2k and 2k + 1, ceil(W / 2) pairs.
template <int W>
struct Sse2Lanes<double, W> : Sse2IdQuads<W> {
    static_assert(W >= 1 && W <= lane_count);
    using value_type = double;
    static constexpr int width = W;
    static constexpr int pairs = (W + 1) / 2;
    using IdQuads = Sse2IdQuads<W>;
    using typename IdQuads::Ids;
    // The same lanes in a block of W2 lanes.
    template <int W2>
    using with_width = Sse2Lanes<double, W2>;
    struct Vec {
        __m128d p[pairs];
    };
    struct Pair {
        __m128d v;
    };

    // The pairs of the block; entries up to 2 ceil(W / 2) - 1 are read.
    static VORN_INLINE Vec load(double const* s) {
        Vec r;
        for (int k = 0; k < pairs; ++k) r.p[k] = _mm_loadu_pd(s + 2 * k);
        return r;
    }
    // The pairs that hold lanes 0..N-1.
    template <int N = W>
    static VORN_INLINE void store(double* d, Vec const& a) {
        for (int k = 0; k < (N + 1) / 2; ++k) _mm_storeu_pd(d + 2 * k, a.p[k]);
    }
    // A block of another width: the pairs both hold, the others zero.
    template <class Other>
    static VORN_INLINE Vec resize(Other const& o) {
        constexpr int op = sizeof(o.p) / sizeof(o.p[0]);
        Vec r;
        for (int k = 0; k < pairs; ++k) r.p[k] = k < op ? o.p[k < op ? k : 0] : _mm_setzero_pd();
        return r;
    }
    static VORN_INLINE Vec splat(double s) {
        Vec r;
        for (int k = 0; k < pairs; ++k) r.p[k] = _mm_set1_pd(s);
        return r;
    }
    static VORN_INLINE Pair pair(double lo, double hi) { return {_mm_set_pd(hi, lo)}; }
    static VORN_INLINE Vec lane_splat_lo8(Pair const& p) {
        __m128d const v = _mm_unpacklo_pd(p.v, p.v);
        Vec r;
        for (int k = 0; k < pairs; ++k) r.p[k] = v;
        return r;
    }
    static VORN_INLINE Vec lane_splat_hi8(Pair const& p) {
        __m128d const v = _mm_unpackhi_pd(p.v, p.v);
        Vec r;
        for (int k = 0; k < pairs; ++k) r.p[k] = v;
        return r;
    }
    // A part is one pair.
    using Part = PairD;
    template <int N>
    static constexpr int parts = (N + 1) / 2;
    template <int K>
    static VORN_INLINE Part part(Vec const& v) {
        return {v.p[K]};
    }
    template <int K>
    static VORN_INLINE void set_part(Vec& v, Part p) {
        v.p[K] = p.v;
    }
    static VORN_INLINE Part splat_part(double s) { return {_mm_set1_pd(s)}; }
    // Two contiguous values as a pair, each lane scaled, and each lane of a
    // pair broadcast (a shuffle that leaves the pair as it was).
    static VORN_INLINE Pair load_pair(double const* p) { return {_mm_loadu_pd(p)}; }
    static VORN_INLINE Pair scale_pair(Pair a, double s) { return {_mm_mul_pd(a.v, _mm_set1_pd(s))}; }
    static VORN_INLINE Part splat_part_lo(Pair a) {
        return {_mm_castsi128_pd(_mm_shuffle_epi32(_mm_castpd_si128(a.v), _MM_SHUFFLE(1, 0, 1, 0)))};
    }
    static VORN_INLINE Part splat_part_hi(Pair a) {
        return {_mm_castsi128_pd(_mm_shuffle_epi32(_mm_castpd_si128(a.v), _MM_SHUFFLE(3, 2, 3, 2)))};
    }
    static VORN_INLINE Part vmin(Part a, Part b) { return {_mm_min_pd(a.v, b.v)}; }
    static VORN_INLINE Part vmax(Part a, Part b) { return {_mm_max_pd(a.v, b.v)}; }
    // Bits 2K and 2K + 1, cut to the N lanes of the body.
    template <int N, int K>
    static VORN_INLINE unsigned positive_bits(Part a) {
        unsigned const m = unsigned(_mm_movemask_pd(_mm_cmpgt_pd(a.v, _mm_setzero_pd()))) << (2 * K);
        return 2 * K + 2 > N ? m & ((1u << N) - 1) : m;
    }
    template <int N, int K>
    static VORN_INLINE unsigned not_positive_bits(Part a) {
        unsigned const m = unsigned(_mm_movemask_pd(_mm_cmple_pd(a.v, _mm_setzero_pd()))) << (2 * K);
        return 2 * K + 2 > N ? m & ((1u << N) - 1) : m;
    }
    template <int R, int N>
    static VORN_INLINE void rotate_block(Vec& v) {
        lanes_detail::rotate_pairs<N, R>(v.p);
    }
    template <int R, int N>
    static VORN_INLINE void rotate_block(Ids& v) {
        IdQuads::template rotate_ids<R, N>(v);
    }
    template <int N, class... V>
    static VORN_INLINE void rotate(int a, V&... blocks) {
        lanes_detail::with_rotation<N>(a, [&](auto r) VORN_INLINE_LAMBDA { (rotate_block<decltype(r)::value, N>(blocks), ...); });
    }
    template <int K>
    static VORN_INLINE double get(Vec const& v) {
        if constexpr (K % 2 == 0)
            return _mm_cvtsd_f64(v.p[K / 2]);
        else
            return _mm_cvtsd_f64(_mm_unpackhi_pd(v.p[K / 2], v.p[K / 2]));
    }
    template <int K>
    static VORN_INLINE std::int32_t get(Ids const& v) {
        return IdQuads::template get_id<K>(v);
    }
    template <int K>
    static VORN_INLINE Vec set(Vec v, double s) {
        v.p[K / 2] = lanes_detail::set_pair_lane<K % 2>(v.p[K / 2], _mm_set_sd(s));
        return v;
    }
    template <int K>
    static VORN_INLINE Ids set(Ids v, std::int32_t s) {
        return IdQuads::template set_id<K>(v, s);
    }
};

// Float lanes: quads k hold lanes 4k..4k+3, ceil(W / 4) quads, the ids
// likewise.
template <int W>
struct Sse2Lanes<float, W> : Sse2IdQuads<W> {
    static_assert(W >= 1 && W <= lane_count);
    using value_type = float;
    static constexpr int width = W;
    static constexpr int quads = (W + 3) / 4;
    using IdQuads = Sse2IdQuads<W>;
    using typename IdQuads::Ids;
    template <int W2>
    using with_width = Sse2Lanes<float, W2>;
    struct Vec {
        __m128 q[quads];
    };
    struct Pair {
        float v[2];
    };

    static VORN_INLINE Vec load(float const* s) {
        Vec r;
        for (int k = 0; k < quads; ++k) r.q[k] = _mm_loadu_ps(s + 4 * k);
        return r;
    }
    template <int N = W>
    static VORN_INLINE void store(float* d, Vec const& a) {
        for (int k = 0; k < (N + 3) / 4; ++k) _mm_storeu_ps(d + 4 * k, a.q[k]);
    }
    template <class Other>
    static VORN_INLINE Vec resize(Other const& o) {
        constexpr int oq = sizeof(o.q) / sizeof(o.q[0]);
        Vec r;
        for (int k = 0; k < quads; ++k) r.q[k] = k < oq ? o.q[k < oq ? k : 0] : _mm_setzero_ps();
        return r;
    }
    static VORN_INLINE Vec splat(float s) {
        Vec r;
        for (int k = 0; k < quads; ++k) r.q[k] = _mm_set1_ps(s);
        return r;
    }
    // The float pair is broadcast inline from memory.
    static VORN_INLINE Pair pair(float lo, float hi) { return {{lo, hi}}; }
    static VORN_INLINE Vec lane_splat_lo8(Pair const& p) { return splat(p.v[0]); }
    static VORN_INLINE Vec lane_splat_hi8(Pair const& p) { return splat(p.v[1]); }
    // A part is one quad.
    using Part = QuadF;
    template <int N>
    static constexpr int parts = (N + 3) / 4;
    template <int K>
    static VORN_INLINE Part part(Vec const& v) {
        return {v.q[K]};
    }
    template <int K>
    static VORN_INLINE void set_part(Vec& v, Part p) {
        v.q[K] = p.v;
    }
    static VORN_INLINE Part splat_part(float s) { return {_mm_set1_ps(s)}; }
    // Node data read in double and rounded to float two values at a time
    // (cvtpd2ps rounds each value as a conversion of the scalar does), and
    // each lane of a quad broadcast.
    static VORN_INLINE __m128 round_two(double const* p) { return _mm_cvtpd_ps(_mm_loadu_pd(p)); }
    static VORN_INLINE __m128 round_four(double const* p) {
        return _mm_movelh_ps(_mm_cvtpd_ps(_mm_loadu_pd(p)), _mm_cvtpd_ps(_mm_loadu_pd(p + 2)));
    }
    static VORN_INLINE __m128 scale_lanes(__m128 q, float s) { return _mm_mul_ps(q, _mm_set1_ps(s)); }
    template <int K>
    static VORN_INLINE Part splat_lane(__m128 q) {
        return {lanes_detail::splat_quad_lane<K>(q)};
    }
    static VORN_INLINE Part vmin(Part a, Part b) { return {_mm_min_ps(a.v, b.v)}; }
    static VORN_INLINE Part vmax(Part a, Part b) { return {_mm_max_ps(a.v, b.v)}; }
    // Bits 4K..4K+3, cut to the N lanes of the body.
    template <int N, int K>
    static VORN_INLINE unsigned positive_bits(Part a) {
        unsigned const m = unsigned(_mm_movemask_ps(_mm_cmpgt_ps(a.v, _mm_setzero_ps()))) << (4 * K);
        return 4 * K + 4 > N ? m & ((1u << N) - 1) : m;
    }
    template <int N, int K>
    static VORN_INLINE unsigned not_positive_bits(Part a) {
        unsigned const m = unsigned(_mm_movemask_ps(_mm_cmple_ps(a.v, _mm_setzero_ps()))) << (4 * K);
        return 4 * K + 4 > N ? m & ((1u << N) - 1) : m;
    }
    template <int R, int N>
    static VORN_INLINE void rotate_block(Vec& v) {
        lanes_detail::rotate_quads<N, R>(v.q);
    }
    template <int R, int N>
    static VORN_INLINE void rotate_block(Ids& v) {
        IdQuads::template rotate_ids<R, N>(v);
    }
    template <int N, class... V>
    static VORN_INLINE void rotate(int a, V&... blocks) {
        lanes_detail::with_rotation<N>(a, [&](auto r) VORN_INLINE_LAMBDA { (rotate_block<decltype(r)::value, N>(blocks), ...); });
    }
    template <int K>
    static VORN_INLINE float get(Vec const& v) {
        return lanes_detail::get_quad_lane<K % 4>(v.q[K / 4]);
    }
    template <int K>
    static VORN_INLINE std::int32_t get(Ids const& v) {
        return IdQuads::template get_id<K>(v);
    }
    template <int K>
    static VORN_INLINE Vec set(Vec v, float s) {
        v.q[K / 4] = lanes_detail::set_quad_lane<K % 4>(v.q[K / 4], _mm_set_ss(s));
        return v;
    }
    template <int K>
    static VORN_INLINE Ids set(Ids v, std::int32_t s) {
        return IdQuads::template set_id<K>(v, s);
    }
};

}  // namespace zelk::engine
