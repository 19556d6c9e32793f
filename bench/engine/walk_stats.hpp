// Counts of one bounded cell walk, for profiling drivers: the arrays form of
// the bounded phase (the lane kernel walks the same nodes and seeds, its node
// test deciding differently only at the last bit), with every node test,
// leaf, candidate and cut counted. The start polygon must be bounded.
#pragma once

#include <cstdio>

#include "engine/cut.hpp"
#include "engine/engine_core.hpp"
#include "engine/walk.hpp"

namespace zelk::engine {

struct WalkStats {
    long long cells = 0;
    long long tests = 0;        // non-empty nodes tested
    long long vertex_tests = 0; // polygon vertices at those tests
    long long inner_kept = 0;   // inner nodes that passed their test
    long long leaves_kept = 0;
    long long leaf_seeds = 0;   // seeds of kept leaves (the cell's own included)
    long long candidates = 0;   // leaf seeds tested against the polygon
    long long cuts = 0;         // candidates that changed the polygon
    long long vertices = 0;     // final vertex counts

    void print(char const* label) const {
        double const c = static_cast<double>(cells > 0 ? cells : 1);
        std::printf("%s: per cell %.1f node tests (%.1f vertices each; %.1f inner and %.1f leaves kept), "
                    "%.1f leaf seeds, %.1f candidates, %.2f cuts, %.2f vertices at the end\n",
                    label, tests / c, static_cast<double>(vertex_tests) / static_cast<double>(tests > 0 ? tests : 1),
                    inner_kept / c, leaves_kept / c, leaf_seeds / c, candidates / c, cuts / c, vertices / c);
    }
};

namespace walk_stats_detail {

struct CountingHooks;

struct CountingWalk : BspWalk {
    using walk_hooks = CountingHooks;

    WalkStats* stats;
};

// The engine's walk, counting the leaves it enters and the inner nodes it
// opens.
struct CountingHooks : TreeWalkHooks {
    template <class Ctx>
    static void enter_leaf(Ctx const&, CountingWalk& w, long long first) {
        ++w.stats->leaves_kept;
        w.stats->leaf_seeds += w.leaf_end - first;
    }
    template <class A, class Ctx>
    static void push_children(Ctx const& ctx, CountingWalk& w, long long p, int h) {
        ++w.stats->inner_kept;
        TreeWalkHooks::push_children<A>(ctx, w, p, h);
    }
};

}  // namespace walk_stats_detail

template <class T>
void count_walk(Local2<T>& cell, EngineSeeds const& seeds, long long i, WalkStats& s) {
    auto const ctx = make_seed_ctx<T>(seeds, i);
    walk_stats_detail::CountingWalk walk{};
    walk.stats = &s;
    ++s.cells;
    auto visit = [&](long long p) {
        ++s.tests;
        s.vertex_tests += cell.n;
        NodeBound<T> nb;
        SeedHooks::node_bound(ctx, p, nb);
        return node_may_cut<PlainArith>(cell.n, cell.x, cell.y, ctx.seed_t[0], ctx.seed_t[1], ctx.seed_t[2], nb);
    };
    for (;;) {
        long long j;
        if (!walk_next<PlainArith>(ctx, walk, visit, j)) break;
        ++s.candidates;
        CutPlane<T> plane;
        SeedHooks::cut_plane(ctx, j, plane);
        CutResult const r = clip_half_plane<PlainArith>(cell, plane);
        if (r == CutResult::cut) ++s.cuts;
        if (r == CutResult::emptied) {
            cell.n = 0;
            break;
        }
    }
    s.vertices += cell.n;
}

}  // namespace zelk::engine
