// Depth-first walk of the seed BSP tree, nearer child first, resumable from
// its walk state; a subtree is pruned when the node test (engine/node_test.hpp)
// shows that none of its seeds can cut the polygon.
//
// One walk serves the engine, the trial-weight builder of the solve and the
// card units. Its context gives seeds (a bundle with node_first(p),
// node_end(p) and node_box(p, corner, axis) in double), i (the cell's tree
// position), root (the root's node code), seed (the double seed point, for
// the child order) and, for the node test of next_cutting_seed, seed_t
// (x_i, y_i, w_i in T); its walk state root_pushed, cursor and leaf_end (the
// rest of the leaf being yielded). What differs between the users are the
// hook points, static members of two types that the walk state and the
// context name:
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
#include "engine/bisector.hpp"
#include "engine/node_test.hpp"
#include "engine/records.hpp"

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

// The seeds of the engine's own context: the bisector in the order of the
// engine, the node bound converted to T.
struct SeedHooks {
    template <class T, class Seeds>
    VORN_HD static void cut_plane(SeedCtx<T, Seeds> const& ctx, long long j, CutPlane<T>& out) {
        Seeds const& s = *ctx.seeds;
        double const xi = ctx.seed[0], yi = ctx.seed[1], wi = ctx.seed[2];
        double const xj = s.position(j, 0), yj = s.position(j, 1), wj = s.weight(j);
        engine_bisector(xi, yi, wi, xj, yj, wj, j, out);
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
