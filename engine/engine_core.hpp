// The cell computation behind engine_run: the context of the call, the
// unbounded phase (every node visited, edges at infinity pushed out before
// each cut) and the hand-over of the walk to the bounded phase.
#pragma once

#include <cassert>

#include "engine/arrays_phase.hpp"
#include "engine/push_out.hpp"

namespace zelk::engine {

enum class UnboundedEnd { bounded, done, over_capacity };

// Cuts while the cell has an edge at infinity. bounded: the cell is bounded
// and not empty, hand the walk over; done: the cell is empty or the walk ran
// out with an edge at infinity left; over_capacity: a cut did not fit.
template <class A, class T, class Ctx, class Walk>
VORN_HD inline UnboundedEnd unbounded_phase(Local2<T>& cell, Ctx const& ctx, Walk& walk) {
    while (cell.unbounded) {
        if (cell.n == 0) return UnboundedEnd::done;
        long long j;
        if (!walk_next<A>(ctx, walk, VisitEveryNode{}, j)) return UnboundedEnd::done;
        CutPlane<T> plane;
        Ctx::seed_hooks::cut_plane(ctx, j, plane);
        push_out_unbounded<A>(cell, plane);
        CutResult const r = clip_half_plane_eq<A>(cell, plane);
        if (r == CutResult::over_capacity) return UnboundedEnd::over_capacity;
        if (r == CutResult::emptied) return UnboundedEnd::done;
    }
    return cell.n == 0 ? UnboundedEnd::done : UnboundedEnd::bounded;
}

template <class T, class Seeds>
VORN_HD inline SeedCtx<T, Seeds> make_seed_ctx(Seeds const& seeds, long long i) {
    SeedCtx<T, Seeds> ctx;
    ctx.seeds = &seeds;
    ctx.i = i;
    ctx.root = root_code(seeds.node_count());
    ctx.seed[0] = seeds.position(i, 0);
    ctx.seed[1] = seeds.position(i, 1);
    ctx.seed[2] = seeds.weight(i);
    for (int k = 0; k < 3; ++k) ctx.seed_t[k] = static_cast<T>(ctx.seed[k]);
    return ctx;
}

// Clips cell to the power cell of the seed at tree position i; 0 done, 3
// capacity too small. Bounded receives the bounded phase as a callable
// (cell, ctx, walk) -> int.
template <class A, class T, class Seeds, class Bounded>
inline int run_cell(Local2<T>& cell, Seeds const& seeds, long long i, Bounded const& bounded) {
    // A node count other than 2^L - 1 makes the walk read past the node
    // arrays; callers never pass one.
    assert(is_complete_tree(seeds.node_count()));
    SeedCtx<T, Seeds> const ctx = make_seed_ctx<T>(seeds, i);
    // Zero state: no entry of the stack is read before it is pushed.
    BspWalk walk;
    walk.size = 0;
    walk.cursor = 0;
    walk.leaf_end = 0;
    walk.root_pushed = false;
    if (cell.unbounded) {
        UnboundedEnd const e = unbounded_phase<A>(cell, ctx, walk);
        if (e == UnboundedEnd::over_capacity) return 3;
        if (e == UnboundedEnd::done) return 0;
    }
    return bounded(cell, ctx, walk);
}

}  // namespace zelk::engine
