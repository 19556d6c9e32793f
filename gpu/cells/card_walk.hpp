// The card cells' form of the pruned walk of the seed tree: the engine's
// resumable walk (engine/walk.hpp) over compact float node records, with
// the child order and the node test in single precision against the seed
// split into a float pair (x = hi + lo), in any dimension D.
//
// Node test: for a vertex v relative to the seed and a node with box B,
// weight slope s and offset E (w_j <= E + s p_j for its seeds), the least
// power-distance advantage of any of its seeds at v is
//   min over q in B - p_i of |q - v|^2 - |v|^2 + (w_i - E - s p_i) - s q,
// separable and convex per axis with its minimum at q = v + s/2 clamped to
// the box. The node is walked when the bound is at most a tolerance of
// 1e-6 times the magnitude of its terms, which covers the rounding of the
// float evaluation.
#pragma once

#include "engine/arith.hpp"
#include "engine/walk.hpp"
#include "gpu/cells/card_cells.hpp"

namespace zelk::gpu2d {

template <class NodeT>
struct NodeArray {
    NodeT const* nodes;
    ZELK_HD long long node_first(long long p) const { return load_node(nodes[p]).first; }
    ZELK_HD long long node_end(long long p) const { return nodes[p].end; }
};

// The context of one cell's walk: the seed split into float pairs for the
// node test and the child order (the engine's walk reads the double seed
// point only in its own child order, which the card replaces).
template <int D, class NodeT>
struct CardWalkCtx {
    NodeArray<NodeT> const* seeds;
    int i;
    int root;
    float hi[D];
    float lo[D];
    float w_hi;
    float w_lo;
};

template <int D, class NodeT>
ZELK_HD inline CardWalkCtx<D, NodeT> make_walk_ctx(NodeArray<NodeT> const& tree, int i, int depth,
                                                   double const (&x)[D], double w) {
    CardWalkCtx<D, NodeT> ctx;
    ctx.seeds = &tree;
    ctx.i = i;
    ctx.root = static_cast<int>(engine::node_code(0, depth));
    for (int d = 0; d < D; ++d) split_float(x[d], ctx.hi[d], ctx.lo[d]);
    split_float(w, ctx.w_hi, ctx.w_lo);
    return ctx;
}

// A node's box and bound relative to the seed, in float.
template <int D>
struct NodeFrame {
    float lo[D];
    float hi[D];
    float slope[D];
    float c0;
};

template <int D, class NodeT>
ZELK_HD inline NodeFrame<D> node_frame(CardWalkCtx<D, NodeT> const& ctx, NodeT const& node) {
    NodeFrame<D> f;
    float dot = 0.0f;
    for (int d = 0; d < D; ++d) {
        f.lo[d] = (node.lo(d) - ctx.hi[d]) - ctx.lo[d];
        f.hi[d] = (node.hi(d) - ctx.hi[d]) - ctx.lo[d];
        f.slope[d] = node.slope(d);
        dot = d == 0 ? ctx.hi[d] * f.slope[d] : dot + ctx.hi[d] * f.slope[d];
    }
    f.c0 = ((ctx.w_hi - node.offset) + ctx.w_lo) - dot;
    return f;
}

template <int D>
ZELK_HD inline bool vertex_admits(NodeFrame<D> const& f, float const (&v)[D]) {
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

// Squared distance, in float, from the seed's float point to a node box.
template <int D, class NodeT>
ZELK_HD inline float box_gap2(CardWalkCtx<D, NodeT> const& ctx, NodeT const& node) {
    float sum = 0.0f;
    for (int d = 0; d < D; ++d) {
        float const a = node.lo(d) - ctx.hi[d];
        float const b = ctx.hi[d] - node.hi(d);
        float g = a > b ? a : b;
        g = g > 0.0f ? g : 0.0f;
        sum = d == 0 ? g * g : sum + g * g;
    }
    return sum;
}

struct CardWalkHooks;

// The walk state of a card cell: one slot of 32 int32 per node height and a
// mask whose bit h says that slot h holds a pending node, plus the node to
// visit next. A depth-first walk leaves at most one pending sibling per
// height, and the deepest of them comes first, so the lowest set bit of the
// mask is the top of the engine walk's stack; the node to visit next (the
// nearer child, or the root at the start) is held apart from the slots. The
// engine's walk drives it through CardWalkHooks. A tree of at most 32 levels
// stores heights 1 to 31. The slots are the caller's array, the only state
// of the walk in local memory: the other members stay in registers.
struct CardWalk {
    using Slots = int[32];
    using walk_hooks = CardWalkHooks;

    int* slot;
    unsigned mask;
    int next_index;  // the node to visit next, or -1
    int next_height;
    int cursor;      // the rest of the current leaf
    int leaf_end;
    bool root_pushed;

    // A walk that starts at the root of a tree of `depth` levels.
    ZELK_HD CardWalk(Slots& slots, int depth)
        : slot(slots), mask(0), next_index(0), next_height(depth), cursor(0), leaf_end(0), root_pushed(true) {}
};

// The pending nodes in the slots and the child order in float; no start
// list, and the cell's own seed passed over, as in the engine.
struct CardWalkHooks : engine::TreeWalkHooks {
    ZELK_HD static void push(CardWalk& walk, long long code) {
        if (walk.next_index >= 0) {
            walk.slot[walk.next_height] = walk.next_index;
            walk.mask |= 1u << walk.next_height;
        }
        walk.next_index = static_cast<int>(engine::node_index(code));
        walk.next_height = engine::node_height(code);
    }

    ZELK_HD static long long pop(CardWalk& walk) {
        if (walk.next_index >= 0) {
            long long const code = engine::node_code(walk.next_index, walk.next_height);
            walk.next_index = -1;
            return code;
        }
        // The lowest set bit: bit reversal, then the count of leading zeros.
        int const h = detail::clz(detail::brev(walk.mask));
        walk.mask &= walk.mask - 1;
        return engine::node_code(walk.slot[h], h);
    }

    ZELK_HD static bool pending(CardWalk const& walk) { return walk.next_index >= 0 || walk.mask != 0; }

    // The nearer child in float is visited next and the farther one waits in
    // the slot of its height, the child p + 1 first on equal distances.
    template <class A, int D, class NodeT>
    ZELK_HD static void push_children(CardWalkCtx<D, NodeT> const& ctx, CardWalk& walk, long long p, int h) {
        long long const c1 = p + 1;
        long long const c2 = p + (1LL << (h - 1));
        float const d1 = box_gap2(ctx, load_box(ctx.seeds->nodes[c1]));
        float const d2 = box_gap2(ctx, load_box(ctx.seeds->nodes[c2]));
        long long const near = d2 < d1 ? c2 : c1;
        long long const far = d2 < d1 ? c1 : c2;
        walk.slot[h - 1] = static_cast<int>(far);
        walk.mask |= 1u << (h - 1);
        walk.next_index = static_cast<int>(near);
        walk.next_height = h - 1;
    }
};

// The node test made by a warp: each lane tests the vertices it holds
// (lane, lane + 32, ...) and a vote keeps the node when any lane admits it.
// Vertices gives count(), present(k) and vertex(k, float (&v)[D]) relative
// to the seed.
template <int D, class NodeT, class Vertices, class Th>
struct WarpNodeTest {
    CardWalkCtx<D, NodeT> const& ctx;
    Vertices const& vertices;
    Th* th;

    ZELK_HD bool operator()(long long p) const {
        NodeFrame<D> const f = node_frame(ctx, load_node(ctx.seeds->nodes[p]));
        bool admits = false;
        int const n = vertices.count();
        for (int k = th->lane(); k < n && !admits; k += 32) {
            if (!vertices.present(k)) continue;
            float v[D];
            vertices.vertex(k, v);
            admits = vertex_admits(f, v);
        }
        return th->any(detail::full_warp, admits);
    }
};

} // namespace zelk::gpu2d
