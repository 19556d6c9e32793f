// Depth-first walk of the seed BSP tree, nearer child first, resumable from
// its walk state, and the node test that prunes a subtree when its box and
// weight bound show that none of its seeds can cut the polygon.
//
// One walk serves the engine, the trial-weight builder of the solve and the
// card units. Its context gives seeds (a bundle with node_first(p),
// node_end(p) and node_box(p, corner, axis) in double), i (the cell's tree
// position), root (the root's node code) and seed[2] (the double seed
// point); its walk state root_pushed, cursor and leaf_end (the rest of the
// leaf being yielded). What differs between the users are the hook points,
// static members of two types that the walk state and the context name:
//   Walk::walk_hooks
//     prelude(ctx, walk, j&)    a candidate before the tree (the trial
//                               builder's start list): true with j, or false
//     skips(ctx, walk, j)       whether leaf seed j is passed over (the cell's
//                               own seed, the start list's seeds)
//     enter_leaf(ctx, walk, first)  a leaf's range [first, end) is entered
//     push_children<A>(ctx, walk, p, h)  the child order of the inner node
//                               (p, h): pends both, the one to visit first last
//     push(walk, code), pop(walk), pending(walk)  the pending node codes
//   Ctx::seed_hooks
//     cut_plane(ctx, j, CutPlane<T>&)   the bisector of the cell's seed and j
//     node_bound(ctx, p, NodeBound<T>&) node p's box and weight bound in T
// TreeWalkHooks (of BspWalk) and SeedHooks (of SeedCtx) are the engine's
// own; another walk state derives its hooks from TreeWalkHooks and replaces
// what differs (solve/trial_cell.hpp, gpu/cells/card_walk.hpp).
#pragma once

#include "engine/arith.hpp"
#include "engine/records.hpp"
#include "engine/simd.hpp"

namespace zelk::engine {

// A stack of node codes in the walk state's stack and size; no start list;
// the child order of the planar BSP layout from the double seed point.
struct TreeWalkHooks {
    template <class Ctx, class Walk>
    VORN_HD VORN_INLINE static bool prelude(Ctx const&, Walk&, long long&) { return false; }
    template <class Ctx, class Walk>
    VORN_HD VORN_INLINE static bool skips(Ctx const& ctx, Walk&, long long j) { return j == ctx.i; }
    template <class Ctx, class Walk>
    VORN_HD VORN_INLINE static void enter_leaf(Ctx const&, Walk&, long long) {}
    template <class A, class Ctx, class Walk>
    VORN_HD VORN_INLINE static void push_children(Ctx const& ctx, Walk& walk, long long p, int h) {
        engine::push_children<A>(*ctx.seeds, p, h, ctx.seed[0], ctx.seed[1], walk.stack, walk.size);
    }
    template <class Walk>
    VORN_HD VORN_INLINE static void push(Walk& walk, long long code) { walk.stack[walk.size++] = code; }
    template <class Walk>
    VORN_HD VORN_INLINE static long long pop(Walk& walk) { return walk.stack[--walk.size]; }
    template <class Walk>
    VORN_HD VORN_INLINE static bool pending(Walk const& walk) { return walk.size != 0; }
};

struct VisitEveryNode {
    VORN_HD bool operator()(long long) const { return true; }
};

// The next candidate seed j in walk order, or false when the walk is
// exhausted. visit(p) decides whether the non-empty node p and its subtree
// are walked; the seeds of an accepted leaf are yielded without a further
// test. Each node is tested against the polygon of the moment it is popped.
template <class A, class Ctx, class Walk, class Visit>
VORN_HD VORN_INLINE bool walk_next(Ctx const& ctx, Walk& walk, Visit const& visit, long long& j) {
    using H = typename Walk::walk_hooks;
    if (H::prelude(ctx, walk, j)) return true;
    auto const& seeds = *ctx.seeds;
    if (!walk.root_pushed) {
        H::push(walk, ctx.root);
        walk.root_pushed = true;
    }
    for (;;) {
        while (walk.cursor < walk.leaf_end) {
            long long const c = walk.cursor;
            walk.cursor = c + 1;
            if (!H::skips(ctx, walk, c)) {
                j = c;
                return true;
            }
        }
        if (!H::pending(walk)) return false;
        long long const code = H::pop(walk);
        long long const p = node_index(code);
        int const h = node_height(code);
        long long const first = seeds.node_first(p);
        long long const end = seeds.node_end(p);
        if (first >= end) continue;
        if (!visit(p)) continue;
        if (h <= 1) {
            walk.cursor = first;
            walk.leaf_end = end;
            H::enter_leaf(ctx, walk, first);
            continue;
        }
        H::template push_children<A>(ctx, walk, p, h);
    }
}

// One axis of the node test: the bound so far plus this axis's share,
// (d^2 + acc) - e^2 - slope q with d = q - v and e = v - p_i. A policy may
// evaluate the same terms in its own order by defining node_axis.
template <class A, class T>
VORN_HD inline T node_axis_bound(T acc, T d, T e, T slope, T q) {
    if constexpr (requires { A::node_axis(acc, d, e, slope, q); })
        return A::node_axis(acc, d, e, slope, q);
    else
        return (A::mul_add(d, d, acc) - e * e) - slope * q;
}

// Lower bound, at the vertex (vx, vy), of how much farther in power distance
// any seed of the node is than the seed (xi, yi, wi): the minimum over q in
// the box of |v - q|^2 - D q - E - |v - p_i|^2 + w_i, separable and convex
// per axis with its minimum at q = v + D / 2 clamped to the box.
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

// The seeds of the engine's own context: the bisector in the order of the
// engine, the node bound converted to T.
struct SeedHooks {
    template <class T, class Seeds>
    VORN_HD static void cut_plane(SeedCtx<T, Seeds> const& ctx, long long j, CutPlane<T>& out) {
        Seeds const& s = *ctx.seeds;
        double const xi = ctx.seed[0], yi = ctx.seed[1], wi = ctx.seed[2];
        double const xj = s.position(j, 0), yj = s.position(j, 1), wj = s.weight(j);
        double const a = xj - xi;
        double const b = yj - yi;
        double const c = (0.5 * ((xj + xi) * (xj - xi)) + 0.5 * (wi - wj)) + 0.5 * ((yj + yi) * (yj - yi));
        out.a = static_cast<T>(a);
        out.b = static_cast<T>(b);
        out.c = static_cast<T>(c);
        out.id = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<unsigned long long>(j)));
    }

    template <class T, class Seeds>
    VORN_HD static void node_bound(SeedCtx<T, Seeds> const& ctx, long long p, NodeBound<T>& nb) {
        Seeds const& s = *ctx.seeds;
        nb.lo_x = static_cast<T>(s.node_box(p, 0, 0));
        nb.lo_y = static_cast<T>(s.node_box(p, 0, 1));
        nb.hi_x = static_cast<T>(s.node_box(p, 1, 0));
        nb.hi_y = static_cast<T>(s.node_box(p, 1, 1));
        nb.slope_x = static_cast<T>(s.node_slope(p, 0));
        nb.slope_y = static_cast<T>(s.node_slope(p, 1));
        nb.offset = static_cast<T>(s.node_offset(p));
    }
};

template <class A, class Ctx, class T>
struct ArraysNodeTest {
    Ctx const& ctx;
    CellArrays<T> const& cell;
    VORN_HD bool operator()(long long p) const {
        NodeBound<T> nb;
        Ctx::seed_hooks::node_bound(ctx, p, nb);
        return node_may_cut<A>(cell.n, cell.x, cell.y, static_cast<T>(ctx.seed_t[0]),
                               static_cast<T>(ctx.seed_t[1]), static_cast<T>(ctx.seed_t[2]), nb);
    }
};

// The next seed that may cut the polygon in cell, as its CutPlane; false
// when the walk is exhausted (out is then not written).
template <class A, class Ctx, class T, class Walk>
VORN_HD inline bool next_cutting_seed(Ctx const& ctx, CellArrays<T> const& cell, Walk& walk,
                                      CutPlane<T>& out) {
    long long j;
    bool const found = cell.prune ? walk_next<A>(ctx, walk, ArraysNodeTest<A, Ctx, T>{ctx, cell}, j)
                                  : walk_next<A>(ctx, walk, VisitEveryNode{}, j);
    if (!found) return false;
    Ctx::seed_hooks::cut_plane(ctx, j, out);
    return true;
}

}  // namespace zelk::engine
