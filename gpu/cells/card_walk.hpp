// The card cells' form of the pruned walk of the seed tree: the engine's
// resumable walk (engine/walk.hpp) over compact float node records, with
// the child order and the node test (the card form of engine/node_test.hpp)
// in single precision against the seed split into a float pair
// (x = hi + lo), in any dimension D. The walk state CardWalk names its hook
// points, CardWalkHooks. A node record NodeT gives lo(d), hi(d), slope(d),
// offset, first and end, and NodeT::load(node) and NodeT::load_box(node):
// the node, or only its box, as the walk reads it.
#pragma once

#include "engine/arith.hpp"
#include "engine/walk.hpp"
#include "gpu/cells/card_cells.hpp"

namespace zelk::gpu2d {

template <class NodeT>
struct NodeArray {
    NodeT const* nodes;
    ZELK_HD long long node_first(long long p) const { return NodeT::load(nodes[p]).first; }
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

// The node test of the card walk: the card form of engine/node_test.hpp for
// the seed of the context.
template <int D>
using NodeFrame = engine::CardNodeFrame<D>;

template <int D, class NodeT>
ZELK_HD inline NodeFrame<D> node_frame(CardWalkCtx<D, NodeT> const& ctx, NodeT const& node) {
    return engine::card_node_frame(ctx.hi, ctx.lo, ctx.w_hi, ctx.w_lo, node);
}

template <int D>
ZELK_HD inline bool vertex_admits(NodeFrame<D> const& f, float const (&v)[D]) {
    return engine::card_vertex_admits(f, v);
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
        float const d1 = box_gap2(ctx, NodeT::load_box(ctx.seeds->nodes[c1]));
        float const d2 = box_gap2(ctx, NodeT::load_box(ctx.seeds->nodes[c2]));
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
        NodeFrame<D> const f = node_frame(ctx, NodeT::load(ctx.seeds->nodes[p]));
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
