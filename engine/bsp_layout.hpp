// Layout of the seed BSP tree that every walker reads: a complete binary tree
// of L levels in pre-order, 2^L - 1 nodes, each node addressed by its node
// code (pre-order index << 6) | height. The root is (0, L); the children of
// (p, h) are (p + 1, h - 1) and (p + 2^(h-1), h - 1); height <= 1 is a leaf.
#pragma once

#include "engine/portable.hpp"
#include "engine/simd.hpp"

namespace zelk::engine {

inline constexpr int walk_stack_size = 64;

VORN_HD constexpr long long node_code(long long index, int height) {
    return (index << 6) | height;
}
VORN_HD constexpr long long node_index(long long code) { return code >> 6; }
VORN_HD constexpr int node_height(long long code) { return static_cast<int>(code & 63); }

// Position of the highest set bit plus one; 0 for 0.
VORN_HD constexpr int bit_length(unsigned long long v) {
    int bits = 0;
    while (v) {
        ++bits;
        v >>= 1;
    }
    return bits;
}

// A node count of the form 2^L - 1 with 1 <= L <= 63.
VORN_HD constexpr bool is_complete_tree(long long nodes) {
    return nodes >= 1 && (nodes & (nodes + 1)) == 0;
}

VORN_HD constexpr long long root_code(long long nodes) {
    return node_code(0, bit_length(static_cast<unsigned long long>(nodes)));
}

// Squared distance of (x, y) to a box. Per axis the gap is
// max(x - hi, lo - x), taken as lo - x when both are equal, and 0 unless it
// is positive; every walker uses it in double for its child order. The
// arithmetic policy A only keeps the instances of differently compiled units
// apart (see engine/arith.hpp).
template <class A>
VORN_HD VORN_INLINE double box_distance2(double x, double y, double lo_x, double lo_y, double hi_x,
                                    double hi_y) {
    double ux = x - hi_x, vx = lo_x - x;
    double gx = ux > vx ? ux : vx;
    double uy = y - hi_y, vy = lo_y - y;
    double gy = uy > vy ? uy : vy;
#if VORN_HOST_SIMD
    // maxsd is g > 0 ? g : 0 without a branch on where the seed lies.
    gx = _mm_cvtsd_f64(_mm_max_sd(_mm_set_sd(gx), _mm_setzero_pd()));
    gy = _mm_cvtsd_f64(_mm_max_sd(_mm_set_sd(gy), _mm_setzero_pd()));
#else
    gx = gx > 0.0 ? gx : 0.0;
    gy = gy > 0.0 ? gy : 0.0;
#endif
    return gx * gx + gy * gy;
}

// Pushes the children of the inner node (p, h) onto a stack of node codes so
// that the child nearer to (x, y) is popped first, the child (p + 1, h - 1)
// on equal distances. Seeds gives node_box(p, corner, axis) in double.
template <class A, class Seeds>
VORN_HD VORN_INLINE void push_children(Seeds const& seeds, long long p, int h, double x, double y,
                                  long long* stack, int& size) {
    long long const c1 = p + 1;
    long long const c2 = p + (1LL << (h - 1));
    double d1, d2;
#if VORN_HOST_SIMD
    if constexpr (requires { seeds.node_box_row(c1); }) {
        // Both distances at once from the contiguous box rows: the same
        // operations lane by lane (x and y lanes per child), then the two
        // squares of each child summed x first.
        __m128d const v = _mm_set_pd(y, x), zero = _mm_setzero_pd();
        double const* const b1 = seeds.node_box_row(c1);
        double const* const b2 = seeds.node_box_row(c2);
        __m128d const u1 = _mm_sub_pd(v, _mm_loadu_pd(b1 + 2)), w1 = _mm_sub_pd(_mm_loadu_pd(b1), v);
        __m128d const u2 = _mm_sub_pd(v, _mm_loadu_pd(b2 + 2)), w2 = _mm_sub_pd(_mm_loadu_pd(b2), v);
        // max(u, w) is u > w ? u : w, then g > 0 ? g : 0, as below.
        __m128d const g1 = _mm_max_pd(_mm_max_pd(u1, w1), zero), g2 = _mm_max_pd(_mm_max_pd(u2, w2), zero);
        __m128d const s1 = _mm_mul_pd(g1, g1), s2 = _mm_mul_pd(g2, g2);
        __m128d const d = _mm_add_pd(_mm_unpacklo_pd(s1, s2), _mm_unpackhi_pd(s1, s2));
        d1 = _mm_cvtsd_f64(d);
        d2 = _mm_cvtsd_f64(_mm_unpackhi_pd(d, d));
    } else
#endif
    {
        d1 = box_distance2<A>(x, y, seeds.node_box(c1, 0, 0), seeds.node_box(c1, 0, 1), seeds.node_box(c1, 1, 0),
                              seeds.node_box(c1, 1, 1));
        d2 = box_distance2<A>(x, y, seeds.node_box(c2, 0, 0), seeds.node_box(c2, 0, 1), seeds.node_box(c2, 1, 0),
                              seeds.node_box(c2, 1, 1));
    }
    long long const near = d2 < d1 ? c2 : c1;
    long long const far = d2 < d1 ? c1 : c2;
    stack[size++] = node_code(far, h - 1);
    stack[size++] = node_code(near, h - 1);
}

}  // namespace zelk::engine
