// The node test: whether any seed of a BSP node can cut the polygon. For a
// vertex v, the cell's seed (p_i, w_i) and a node with box B, weight slope D
// and offset E (w_j <= E + D p_j for each of its seeds j), every seed of the
// node is farther than seed i in power distance at v by at least
//   min over q in B of |v - q|^2 - D q - E - |v - p_i|^2 + w_i,
// which is separable and convex per axis, with its minimum at q = v + D / 2
// clamped to the box. A node none of whose seeds can cut the polygon has
// this bound > 0 at every vertex; otherwise it is walked.
//
// Each user evaluates the bound in its own order, which decides the last bit
// at the threshold; the forms side by side:
//   arrays form      the walk over a polygon in a record's arrays, 8 vertices
//   (node_may_cut)   at a time; from acc = w_i - E, per axis x then y, the
//                    share in the order that the policy's node_axis names,
//                    with d = q - v and e = v - p_i:
//     EngineAxisShare    (d^2 + acc) - e^2 - D q: the engine (plain) and the
//                        trial builder (FusedArith, d^2 + acc fused; the
//                        solve's x86-64-v3 build contracts e^2 and D q into
//                        the subtractions as well)
//     FlatCardAxisShare  (acc + (d^2 - e^2)) - D q: the flat card units
//   lane form        the register kernel's bodies, engine and trial builder:
//   (lane_node_bound)  ((|q - v|^2 - |v - p_i|^2) + (w_i - E)) - q . D, each
//                    squared norm and q . D one policy dot product
//   card form        the card cell units, in float, relative to the seed
//   (card_vertex_admits)  split into a float pair: (c0 - D q) + (|q - v|^2 -
//                    |v|^2) with c0 = w_i - E - D p_i, kept when at most 1e-6
//                    times the magnitude of its terms (the rounding of float)
#pragma once

#include "engine/arith.hpp"
#include "engine/records.hpp"
#include "engine/simd.hpp"

namespace zelk::engine {

// One axis of the arrays form: the bound so far plus this axis's share.
struct EngineAxisShare {
    template <class A, class T>
    VORN_HD static T bound(T acc, T d, T e, T slope, T q) {
        return (A::mul_add(d, d, acc) - e * e) - slope * q;
    }
};

struct FlatCardAxisShare {
    template <class A, class T>
    VORN_HD static T bound(T acc, T d, T e, T slope, T q) {
        return (acc + (d * d - e * e)) - slope * q;
    }
};

template <class A, class T>
VORN_HD inline T node_axis_bound(T acc, T d, T e, T slope, T q) {
    return A::node_axis::template bound<A>(acc, d, e, slope, q);
}

// The arrays form at the vertex (vx, vy) for the seed (xi, yi, wi).
template <class A, class T>
VORN_HD inline T node_vertex_bound(T vx, T vy, T xi, T yi, T wi, NodeBound<T> const& nb) {
    T const half = T(0.5);
    T acc = wi - nb.offset;
    {
        T q = vx + nb.slope_x * half;
        q = q > nb.lo_x ? q : nb.lo_x;
        q = q < nb.hi_x ? q : nb.hi_x;
        T const d = q - vx, e = vx - xi;
        acc = node_axis_bound<A>(acc, d, e, nb.slope_x, q);
    }
    {
        T q = vy + nb.slope_y * half;
        q = q > nb.lo_y ? q : nb.lo_y;
        q = q < nb.hi_y ? q : nb.hi_y;
        T const d = q - vy, e = vy - yi;
        acc = node_axis_bound<A>(acc, d, e, nb.slope_y, q);
    }
    return acc;
}

// The bounds of the last count (< 8) vertices, starting at x and y; only
// those vertices are read, lanes from count on are left at 1 and ignored.
template <class A, class T>
VORN_HD inline void node_may_cut_tail(int count, T const* x, T const* y, T xi, T yi, T wi,
                                      NodeBound<T> const& nb, T (&bound)[8]) {
    for (int k = 0; k < 8; ++k)
        bound[k] = k < count ? node_vertex_bound<A>(x[k], y[k], xi, yi, wi, nb) : T(1);
}

#if VORN_HOST_SIMD
// The node's bounds and the seed, broadcast once per node.
template <class T>
struct SimdNodeBound {
    using S = HostSimd<T>;
    using V = typename S::V;
    V shift_x, shift_y, lo_x, lo_y, hi_x, hi_y, slope_x, slope_y, seed_x, seed_y, weight;

    VORN_INLINE SimdNodeBound(NodeBound<T> const& nb, T xi, T yi, T wi)
        : shift_x(S::splat(nb.slope_x * T(0.5))), shift_y(S::splat(nb.slope_y * T(0.5))), lo_x(S::splat(nb.lo_x)),
          lo_y(S::splat(nb.lo_y)), hi_x(S::splat(nb.hi_x)), hi_y(S::splat(nb.hi_y)), slope_x(S::splat(nb.slope_x)),
          slope_y(S::splat(nb.slope_y)), seed_x(S::splat(xi)), seed_y(S::splat(yi)), weight(S::splat(wi - nb.offset)) {}

    // Bit k set when vertex k of the register admits the node: the terms of
    // node_vertex_bound in its order, one register of vertices at a time.
    template <class A>
    VORN_INLINE unsigned admits(V vx, V vy) const {
        V const qx = S::vmin(S::vmax(vx + shift_x, lo_x), hi_x);
        V acc = node_axis_bound<A>(weight, qx - vx, vx - seed_x, slope_x, qx);
        V const qy = S::vmin(S::vmax(vy + shift_y, lo_y), hi_y);
        acc = node_axis_bound<A>(acc, qy - vy, vy - seed_y, slope_y, qy);
        return S::not_positive(acc);
    }
};
#endif

// False when no seed of the node can cut the polygon: no vertex admits the
// node (bound <= 0). Vertices are taken in chunks of 8, the test stopping
// after the first chunk with an admitting vertex.
template <class A, class T>
VORN_HD inline bool node_may_cut(int n, T const* x, T const* y, T xi, T yi, T wi,
                                 NodeBound<T> const& nb) {
    int const full = n > 0 ? n - n % 8 : 0;
    int const rest = n > 0 ? n % 8 : 0;
#if VORN_HOST_SIMD
    using S = HostSimd<T>;
    SimdNodeBound<T> const s(nb, xi, yi, wi);
    for (int c = 0; c < full; c += 8) {
        unsigned admits = 0;
        for (int k = 0; k < 8; k += S::lanes) admits |= s.template admits<A>(S::load(x + c + k), S::load(y + c + k));
        if (admits != 0) return true;
    }
    // The partial chunk: whole registers, then one register loaded in part.
    unsigned admits = 0;
    int k = 0;
    for (; k + S::lanes <= rest; k += S::lanes)
        admits |= s.template admits<A>(S::load(x + full + k), S::load(y + full + k));
    if (k < rest) {
        int const left = rest - k;
        admits |= s.template admits<A>(S::load_partial(x + full + k, left), S::load_partial(y + full + k, left)) &
                  ((1u << left) - 1);
    }
    return admits != 0;
#else
    for (int c = 0; c < full; c += 8) {
        T bound[8];
        for (int k = 0; k < 8; ++k) bound[k] = node_vertex_bound<A>(x[c + k], y[c + k], xi, yi, wi, nb);
        bool admits = false;
        for (int k = 0; k < 8; ++k) admits = admits || bound[k] <= T(0);
        if (admits) return true;
    }
    if (rest == 0) return false;
    T bound[8];
    node_may_cut_tail<A>(rest, x + full, y + full, xi, yi, wi, nb, bound);
    for (int k = 0; k < rest; ++k)
        if (bound[k] <= T(0)) return true;
    return false;
#endif
}

// The lane form. |v - p_i|^2 of a lane, which does not depend on the node.
template <class A, class P>
VORN_HD VORN_INLINE P lane_seed_distance(P sx, P sy) {
    return A::dot2(sx, sx, sy, sy);
}

// The bound of a lane from g = q - v, its seed distance, w_i - E, q and D.
template <class A, class P>
VORN_HD VORN_INLINE P lane_node_bound(P gx, P gy, P seed_distance, P weight, P qx, P qy, P slope_x, P slope_y) {
    return ((A::dot2(gx, gx, gy, gy) - seed_distance) + weight) - A::dot2(qx, slope_x, slope_y, qy);
}

// The card form: a node's box and bound relative to the seed, in float.
template <int D>
struct CardNodeFrame {
    float lo[D];
    float hi[D];
    float slope[D];
    float c0;
};

// The seed is x = hi + lo per axis and w = w_hi + w_lo; Node gives lo(d),
// hi(d), slope(d) and offset in float.
template <int D, class Node>
VORN_HD inline CardNodeFrame<D> card_node_frame(float const (&seed_hi)[D], float const (&seed_lo)[D], float w_hi,
                                                float w_lo, Node const& node) {
    CardNodeFrame<D> f;
    float dot = 0.0f;
    for (int d = 0; d < D; ++d) {
        f.lo[d] = (node.lo(d) - seed_hi[d]) - seed_lo[d];
        f.hi[d] = (node.hi(d) - seed_hi[d]) - seed_lo[d];
        f.slope[d] = node.slope(d);
        dot = d == 0 ? seed_hi[d] * f.slope[d] : dot + seed_hi[d] * f.slope[d];
    }
    f.c0 = ((w_hi - node.offset) + w_lo) - dot;
    return f;
}

// Whether the vertex v (relative to the seed) admits the node.
template <int D>
VORN_HD inline bool card_vertex_admits(CardNodeFrame<D> const& f, float const (&v)[D]) {
    float slope_q = 0.0f, gap = 0.0f, norm = 0.0f;
    float magnitude = f.c0 < 0.0f ? -f.c0 : f.c0;
    for (int d = 0; d < D; ++d) {
        float q = v[d] + f.slope[d] * 0.5f;
        q = q > f.lo[d] ? q : f.lo[d];
        q = q < f.hi[d] ? q : f.hi[d];
        float const sq = f.slope[d] * q;
        float const g = q - v[d];
        slope_q = d == 0 ? sq : slope_q + sq;
        gap = d == 0 ? g * g : gap + g * g;
        norm = d == 0 ? v[d] * v[d] : norm + v[d] * v[d];
        magnitude = magnitude + (sq < 0.0f ? -sq : sq);
    }
    float const bound = (f.c0 - slope_q) + (gap - norm);
    float const tolerance = 1e-6f * ((norm + gap) + magnitude);
    return bound <= tolerance;
}

}  // namespace zelk::engine
