// One 2-D card cell per thread, its polygon in W registers (8 in the first
// pass, 16 in the second): started from the box, the caller's start polygon
// or the box cut by the start cuts, cut by every seed of the pruned walk
// with the engine's lane cut, and written as its row of the product. A cell
// that outgrows W vertices is handed to the next pass, which starts it
// again.
#pragma once

#include <cstdint>

#include "engine/lane_cut.hpp"
#include "engine/walk.hpp"
#include "gpu/cells/card_walk.hpp"
#include "gpu/cells/cell_cuts2d.hpp"
#include "gpu/cells/cells2d.hpp"
#include "gpu/cells/product2d.hpp"
#include "gpu/cells/register_lanes.hpp"

namespace zelk::gpu2d {

// The polygon of a register pass: n <= W vertices in lanes 0 .. n - 1 (lane
// k vertex k and the id of edge k), the lanes from n on free.
template <int W>
struct RegisterPolygon {
    using Lanes = RegisterLanes<W>;
    engine::LaneCell<double, Lanes> c;
    int n;

    ZELK_HD RegisterPolygon() : n(0) {
        each_lane<W>([&](auto k) {
            constexpr int K = decltype(k)::value;
            c.x.v[K] = 0.0;
            c.y.v[K] = 0.0;
            c.id.v[K] = 0;
        });
    }
};

enum class LaneCutEnd { unchanged, cut, emptied, overflow };

// The lane cut of the body of N = p.n vertices, found from N = First up.
template <int First, int W>
ZELK_HD VORN_INLINE void cut_lanes(RegisterPolygon<W>& p, typename RegisterLanes<W>::Vec& sd,
                                   engine::OutsideRun const& run, std::int32_t id) {
    if (p.n == First)
        p.n = engine::lane_cut<First, Arith>(p.c, sd, run, id);
    else if constexpr (First < W)
        cut_lanes<First + 1>(p, sd, run, id);
}

// Cuts the polygon by a X + b Y - c <= 0 in registers with the engine's lane
// cut: the outside mask of the signed distances fma(a, x, b y) - c > 0, the
// run that holds the vertex of largest distance (the lowest index on ties;
// the only run when there is one), the new vertices and the rotation that
// makes the first kept vertex after the run lane 0. Overflow: the result
// would need more than W vertices; the polygon is as it was.
template <int W>
ZELK_HD VORN_INLINE LaneCutEnd register_cut(RegisterPolygon<W>& p, CutPlane<double> const& plane) {
    typename RegisterLanes<W>::Vec sd;
    unsigned outside = 0;
    double best = 0.0;
    int pivot = -1;
    int const n = p.n;
    each_lane<W>([&](auto k) {
        constexpr int K = decltype(k)::value;
        double const s = Arith::dot2(plane.a, p.c.x.v[K], plane.b, p.c.y.v[K]) - plane.c;
        sd.v[K] = s;
        bool const out = K < n && s > 0.0;
        outside |= (out ? 1u : 0u) << K;
        if (out && (pivot < 0 || s > best)) {
            best = s;
            pivot = K;
        }
    });
    if (outside == 0) return LaneCutEnd::unchanged;
    if (outside == engine::vertex_mask<unsigned>(n)) return LaneCutEnd::emptied;
    engine::OutsideRun const run = engine::several_runs(engine::run_starts(outside, n))
                                       ? engine::run_through(outside, n, pivot)
                                       : engine::single_run(outside, n);
    if (n - run.count + 2 > W) return LaneCutEnd::overflow;
    cut_lanes<3>(p, sd, run, plane.id);
    return LaneCutEnd::cut;
}

// The start polygon of the cell in W lanes: the box, the caller's start
// polygon, or the box cut by the start cuts; false when it does not fit.
// A start polygon of fewer than 3 vertices is left to the warp passes.
template <int W>
ZELK_HD VORN_INLINE bool start_register_cell(Problem2 const& pb, int i, RegisterPolygon<W>& p) {
    double const xi = pb.positions.at(i, 0);
    double const yi = pb.positions.at(i, 1);
    int const count = pb.start_vertex_count;
    if (count > 0) {
        if (count < 3 || count > W) return false;
        each_lane<W>([&](auto k) {
            constexpr int K = decltype(k)::value;
            if (K < count) {
                p.c.x.v[K] = pb.start_polygon.at(K, 0) - xi;
                p.c.y.v[K] = pb.start_polygon.at(K, 1) - yi;
                p.c.id.v[K] = -5 - K;
            }
        });
        p.n = count;
        return true;
    }
    double const lx = pb.box_lo.at(0) - xi, ly = pb.box_lo.at(1) - yi;
    double const hx = pb.box_hi.at(0) - xi, hy = pb.box_hi.at(1) - yi;
    p.c.x.v[0] = lx, p.c.y.v[0] = ly, p.c.id.v[0] = -1;
    p.c.x.v[1] = hx, p.c.y.v[1] = ly, p.c.id.v[1] = -2;
    p.c.x.v[2] = hx, p.c.y.v[2] = hy, p.c.id.v[2] = -3;
    p.c.x.v[3] = lx, p.c.y.v[3] = hy, p.c.id.v[3] = -4;
    p.n = 4;
    for (int k = 0; k < pb.start_cut_count && p.n > 0; ++k) {
        LaneCutEnd const r = register_cut(p, start_plane(pb, k, xi, yi));
        if (r == LaneCutEnd::overflow) return false;
        if (r == LaneCutEnd::emptied) p.n = 0;
    }
    return true;
}

// The node test over the lanes below n.
template <int W>
struct RegisterNodeTest {
    CardWalkCtx<2, Node2> const& ctx;
    RegisterPolygon<W> const& p;

    ZELK_HD VORN_INLINE bool operator()(long long q) const {
        NodeFrame<2> const f = node_frame(ctx, Node2::load(ctx.seeds->nodes[q]));
        bool admits = false;
        each_lane<W>([&](auto k) {
            constexpr int K = decltype(k)::value;
            float const v[2] = {static_cast<float>(p.c.x.v[K]), static_cast<float>(p.c.y.v[K])};
            admits = admits || (K < p.n && vertex_admits(f, v));
        });
        return admits;
    }
};

template <int W>
ZELK_HD VORN_INLINE CellEnd walk_register_cell(Problem2 const& pb, int i, RegisterPolygon<W>& p) {
    if (p.n == 0 || pb.depth <= 0) return CellEnd::done;
    NodeArray<Node2> const tree{pb.nodes};
    CardWalkCtx<2, Node2> const ctx = cell_walk_ctx(pb, tree, i);
    KernelSeeds::Pos const si = pb.pos[i];
    CardWalk::Slots slots;
    CardWalk walk(slots, pb.depth);
    RegisterNodeTest<W> const test{ctx, p};
    long long j;
    while (engine::walk_next<Arith>(ctx, walk, test, j)) {
        LaneCutEnd const r = register_cut(p, seed_plane(pb, si.x, si.y, pb.wt[i], j));
        if (r == LaneCutEnd::overflow) return CellEnd::overflow;
        if (r == LaneCutEnd::emptied) {
            p.n = 0;
            break;
        }
    }
    return CellEnd::done;
}

// Writes out[i] for the polygon in the lanes, summed in edge order.
template <int W>
ZELK_HD VORN_INLINE void write_register_output(Problem2 const& pb, int i, RegisterPolygon<W> const& p) {
    RowSums r;
    int const n = p.n;
    if (n >= 3) {
        RowFrame const f = row_frame(pb, i);
        each_lane<W>([&](auto k) {
            constexpr int K = decltype(k)::value;
            int const j = p.c.id.v[K];
            if (K >= n || j < 0) return;
            constexpr int next = K + 1 < W ? K + 1 : 0;
            bool const closes = K + 1 == n;
            double const bx = closes ? p.c.x.v[0] : p.c.x.v[next];
            double const by = closes ? p.c.y.v[0] : p.c.y.v[next];
            add_edge(pb, f, p.c.x.v[K], p.c.y.v[K], bx, by, j, r);
        });
    }
    store_row(pb, i, r);
}

// The cell of tree position i in W vertices held in registers: its output,
// or the cell on the next list (through counter `counter`) when it needs
// more; the next pass starts it again.
template <int W>
ZELK_HD VORN_INLINE void register_pass_cell(Problem2 const& pb, int i, TR* next, int counter) {
    RegisterPolygon<W> p;
    if (!start_register_cell(pb, i, p) || walk_register_cell(pb, i, p) == CellEnd::overflow) {
        list_append(pb.stats, counter, next, i);
        return;
    }
    write_register_output(pb, i, p);
}

} // namespace zelk::gpu2d
