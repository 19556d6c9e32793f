// The 2-D card cell kernels. Every pass computes the power cell of the seed
// at tree position i inside the domain box by the pruned walk of the seed
// tree (gpu/cells/card_walk.hpp), cutting in double with coordinates
// relative to the seed, and writes the cell's row of the Hessian-vector
// product out[i] = sum over neighbour edges (i, j) of
// rho |edge| / (2 |x_j - x_i|) (v[s(i)] - v[s(j)]).
//
// The register passes keep the polygon of one cell per thread in registers
// (8 or 16 lanes) and cut it with the engine's lane cut; the warp pass
// spreads the polygon over a warp (lane l holds vertices l, l + 32, ...)
// and cuts it cooperatively with the same run rule and interpolation.
#pragma once

#include <climits>

#include "engine/arith.hpp"
#include "engine/bisector.hpp"
#include "engine/lane_cut.hpp"
#include "engine/walk.hpp"
#include "gpu/cells/card_walk.hpp"
#include "gpu/cells/cells2d.hpp"
#include "gpu/cells/register_lanes.hpp"
#include "gpu/support/launch.hpp"

namespace zelk::gpu2d {

using Arith = engine::FusedArith;
using engine::CutPlane;

// A polygon in memory, as the output reads it.
struct PolygonView {
    int n;
    double const* x;
    double const* y;
    int const* id;
};

// The bisector of the cell's seed (xi, yi, wi) and seed j at (xj, yj, wj),
// relative to the cell's seed: d . v <= |d|^2 / 2 + (w_i - w_j) / 2 with
// d = p_j - p_i (the card's order of engine/bisector.hpp).
ZELK_HD inline CutPlane<double> bisector(double xi, double yi, double wi, double xj, double yj, double wj,
                                         long long j) {
    double const d[2] = {xj - xi, yj - yi};
    return {d[0], d[1], engine::card_bisector_c(d, wi, wj), engine::bisector_id(j)};
}

ZELK_HD inline CutPlane<double> seed_plane(Problem2 const& pb, double xi, double yi, double wi, long long j) {
    KernelSeeds::Pos const pj = pb.pos[j];
    return bisector(xi, yi, wi, pj.x, pj.y, pb.wt[j], j);
}

// Start cut k relative to the cell's seed: a vx + b vy <= c - a x_i - b y_i.
ZELK_HD inline CutPlane<double> start_plane(Problem2 const& pb, int k, double xi, double yi) {
    double const a = pb.start_directions.at(k, 0);
    double const b = pb.start_directions.at(k, 1);
    double const c = pb.start_offsets.at(k);
    return {a, b, (c - a * xi) - b * yi, -5 - k};
}

// The sums of a cell's row: the product term and the moments.
struct RowSums {
    double sum = 0.0, gx = 0.0, gy = 0.0;
};

// What every edge of the cell of tree position i needs: rho, v[s(i)] and
// the seed's position.
struct RowFrame {
    double rho, s_i, xi, yi;
};

ZELK_HD inline RowFrame row_frame(Problem2 const& pb, int i) {
    return {pb.density != nullptr ? *pb.density : pb.unit_density, pb.v.at(pb.seed_order.at(i)),
            pb.positions.at(i, 0), pb.positions.at(i, 1)};
}

// The term of edge a -> b on the bisector with seed j >= 0:
// c = rho |b - a| / (2 |x_j - x_i|) (0 when x_j = x_i) times
// v[s(i)] - v[s(j)], and (a + b) times the term for the moments.
ZELK_HD inline void add_edge(Problem2 const& pb, RowFrame const& f, double ax, double ay, double bx, double by,
                             int j, RowSums& r) {
    double const dx = pb.pos[j].x - f.xi, dy = pb.pos[j].y - f.yi;
    double const d2 = dx * dx + dy * dy;
    double c = 0.0;
    if (d2 > 0.0) {
        double const ex = bx - ax, ey = by - ay;
        c = f.rho * engine::square_root(ex * ex + ey * ey) / (2.0 * engine::square_root(d2));
    }
    double const m = c * (f.s_i - pb.v.at(pb.seed_order.at(j)));
    r.sum += m;
    r.gx += (ax + bx) * m;
    r.gy += (ay + by) * m;
}

ZELK_HD inline void store_row(Problem2 const& pb, int i, RowSums const& r) {
    if (pb.out.data != nullptr) pb.out.at(i) = r.sum;
    if (pb.moments.data != nullptr) {
        pb.moments.at(i, 0) = r.gx;
        pb.moments.at(i, 1) = r.gy;
    }
}

// Writes out[i] (and the optional moments row) for the polygon of the cell,
// summed in edge order from edge 0.
ZELK_HD inline void write_output(Problem2 const& pb, int i, PolygonView const& cell) {
    RowSums r;
    int const n = cell.n;
    if (n >= 3) {
        RowFrame const f = row_frame(pb, i);
        for (int k = 0; k < n; ++k) {
            int const j = cell.id[k];
            if (j < 0) continue;
            int const k2 = k + 1 == n ? 0 : k + 1;
            add_edge(pb, f, cell.x[k], cell.y[k], cell.x[k2], cell.y[k2], j, r);
        }
    }
    store_row(pb, i, r);
}

ZELK_HD inline void write_zero_output(Problem2 const& pb, int i) {
    if (pb.out.data != nullptr) pb.out.at(i) = 0.0;
    if (pb.moments.data != nullptr) {
        pb.moments.at(i, 0) = 0.0;
        pb.moments.at(i, 1) = 0.0;
    }
}

ZELK_HD inline CardWalkCtx<2, Node2> cell_walk_ctx(Problem2 const& pb, NodeArray<Node2> const& tree, int i) {
    KernelSeeds::Pos const pi = pb.pos[i];
    double const x[2] = {pi.x, pi.y};
    return make_walk_ctx<2>(tree, i, pb.depth, x, pb.wt[i]);
}

enum class CellEnd { done, overflow };

// ---- one cell per thread -------------------------------------------------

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

// ---- one cell per warp ---------------------------------------------------

// A warp's workspace of capacity c, 48 c bytes: x of buffers 0 and 1, y of
// buffers 0 and 1, the signed distances, the cut ids of buffers 0 and 1. A
// cut reads one buffer and writes the other. The arrays are found from the
// start and the capacity when they are used (an array of pointers indexed by
// the buffer would live in local memory).
struct WarpSpace {
    unsigned char* base;
    int capacity;

    ZELK_HD double* x(int b) const { return reinterpret_cast<double*>(base) + static_cast<long long>(b) * capacity; }
    ZELK_HD double* y(int b) const { return x(2 + b); }
    ZELK_HD double* sd() const { return x(4); }
    ZELK_HD std::int32_t* id(int b) const {
        return reinterpret_cast<std::int32_t*>(x(5)) + static_cast<long long>(b) * capacity;
    }
};

ZELK_HD inline WarpSpace warp_space(unsigned char* base, int c) { return {base, c}; }

struct WarpPolygon {
    WarpSpace ws;
    int buffer;
    int n;

    ZELK_HD PolygonView view() const { return {n, ws.x(buffer), ws.y(buffer), ws.id(buffer)}; }
};

enum class WarpCut { unchanged, cut, emptied, overflow };

// Cuts the warp's polygon by a X + b Y - c <= 0. Every lane writes the
// signed distances of its vertices; butterflies give the outside count and
// the vertex of largest distance m (lowest index on ties); the run removed
// is the one around m, bounded by the nearest inside vertices P before and
// A after m. The kept vertices A ... P move to the other buffer, followed by
// the points where edges P -> S and L -> A meet the line.
template <class Th>
ZELK_HD inline WarpCut warp_cut(Th& th, WarpPolygon& poly, CutPlane<double> const& plane) {
    int const lane = th.lane();
    int const n = poly.n;
    double const* x = poly.ws.x(poly.buffer);
    double const* y = poly.ws.y(poly.buffer);
    double* const sd = poly.ws.sd();
    int outside = 0;
    double best = -INFINITY;
    int arg = INT_MAX;
    for (int k = lane; k < n; k += 32) {
        double const s = Arith::dot2(plane.a, x[k], plane.b, y[k]) - plane.c;
        sd[k] = s;
        if (s > 0.0) {
            ++outside;
            if (s > best) {
                best = s;
                arg = k;
            }
        }
    }
    th.sync_warp();
    for (int off = 16; off > 0; off /= 2) {
        outside += th.shfl_xor(detail::full_warp, outside, off);
        double const ob = th.shfl_xor(detail::full_warp, best, off);
        int const oa = th.shfl_xor(detail::full_warp, arg, off);
        if (ob > best || (ob == best && oa < arg)) {
            best = ob;
            arg = oa;
        }
    }
    if (outside == 0) return WarpCut::unchanged;
    if (outside == n) return WarpCut::emptied;
    int const m = arg;
    int before = n, after = n;
    for (int k = lane; k < n; k += 32) {
        if (sd[k] > 0.0) continue;
        int const b = m >= k ? m - k : m - k + n;
        int const a = k >= m ? k - m : k - m + n;
        before = b < before ? b : before;
        after = a < after ? a : after;
    }
    for (int off = 16; off > 0; off /= 2) {
        int const ob = th.shfl_xor(detail::full_warp, before, off);
        int const oa = th.shfl_xor(detail::full_warp, after, off);
        before = ob < before ? ob : before;
        after = oa < after ? oa : after;
    }
    int const kept = n + 1 - before - after;
    if (kept + 2 > poly.ws.capacity) return WarpCut::overflow;
    // Cyclic indices without a division: every sum below lies in [0, 2 n).
    int const p = m >= before ? m - before : m - before + n;
    int const s = p + 1 == n ? 0 : p + 1;
    int const a = m + after >= n ? m + after - n : m + after;
    int const l = a == 0 ? n - 1 : a - 1;
    int const to = 1 - poly.buffer;
    std::int32_t const* id = poly.ws.id(poly.buffer);
    // Not unrolled: the copies of an unrolled loop would hold registers on
    // top of the walk's.
    ZELK_ROLLED
    for (int t = lane; t < kept; t += 32) {
        int const src = a + t >= n ? a + t - n : a + t;
        poly.ws.x(to)[t] = x[src];
        poly.ws.y(to)[t] = y[src];
        poly.ws.id(to)[t] = id[src];
    }
    if (lane == 0) {
        double const t1 = sd[p] / (sd[p] - sd[s]);
        double const t2 = sd[a] / (sd[a] - sd[l]);
        poly.ws.x(to)[kept] = Arith::mul_add(x[s] - x[p], t1, x[p]);
        poly.ws.y(to)[kept] = Arith::mul_add(y[s] - y[p], t1, y[p]);
        poly.ws.id(to)[kept] = plane.id;
        poly.ws.x(to)[kept + 1] = Arith::mul_add(x[l] - x[a], t2, x[a]);
        poly.ws.y(to)[kept + 1] = Arith::mul_add(y[l] - y[a], t2, y[a]);
        poly.ws.id(to)[kept + 1] = id[l];
    }
    th.sync_warp();
    poly.buffer = to;
    poly.n = kept + 2;
    return WarpCut::cut;
}

template <class Th>
ZELK_HD inline bool start_warp_cell(Th& th, Problem2 const& pb, int i, WarpPolygon& poly) {
    int const lane = th.lane();
    double const xi = pb.positions.at(i, 0);
    double const yi = pb.positions.at(i, 1);
    poly.buffer = 0;
    if (pb.start_vertex_count > 0) {
        if (pb.start_vertex_count > poly.ws.capacity) return false;
        for (int k = lane; k < pb.start_vertex_count; k += 32) {
            poly.ws.x(0)[k] = pb.start_polygon.at(k, 0) - xi;
            poly.ws.y(0)[k] = pb.start_polygon.at(k, 1) - yi;
            poly.ws.id(0)[k] = -5 - k;
        }
        poly.n = pb.start_vertex_count;
        th.sync_warp();
        return true;
    }
    if (lane < 4) {
        bool const right = lane == 1 || lane == 2;
        bool const top = lane >= 2;
        poly.ws.x(0)[lane] = (right ? pb.box_hi.at(0) : pb.box_lo.at(0)) - xi;
        poly.ws.y(0)[lane] = (top ? pb.box_hi.at(1) : pb.box_lo.at(1)) - yi;
        poly.ws.id(0)[lane] = -1 - lane;
    }
    poly.n = 4;
    th.sync_warp();
    for (int k = 0; k < pb.start_cut_count && poly.n > 0; ++k) {
        WarpCut const r = warp_cut(th, poly, start_plane(pb, k, xi, yi));
        if (r == WarpCut::overflow) return false;
        if (r == WarpCut::emptied) poly.n = 0;
    }
    return true;
}

template <class Th>
ZELK_HD inline CellEnd walk_warp_cell(Th& th, Problem2 const& pb, int i, WarpPolygon& poly) {
    if (poly.n == 0 || pb.depth <= 0) return CellEnd::done;
    NodeArray<Node2> const tree{pb.nodes};
    CardWalkCtx<2, Node2> const ctx = cell_walk_ctx(pb, tree, i);
    CardWalk::Slots slots;
    CardWalk walk(slots, pb.depth);
    struct Vertices {
        WarpPolygon const& poly;
        ZELK_HD int count() const { return poly.n; }
        ZELK_HD bool present(int) const { return true; }
        ZELK_HD void vertex(int k, float (&v)[2]) const {
            v[0] = static_cast<float>(poly.ws.x(poly.buffer)[k]);
            v[1] = static_cast<float>(poly.ws.y(poly.buffer)[k]);
        }
    } const vertices{poly};
    WarpNodeTest<2, Node2, Vertices, Th> const test{ctx, vertices, &th};
    // The seeds of a leaf come in batches of 32 consecutive positions: lane l
    // loads seed base + l once, coalesced, and each seed of the batch reaches
    // the warp by shuffles. A batch starts at the first seed yielded from a
    // leaf and at every 32nd after it.
    int batch_base = 0, batch_end = -1;
    KernelSeeds::Pos mine{0.0, 0.0};
    double mine_w = 0.0;
    long long j;
    while (engine::walk_next<Arith>(ctx, walk, test, j)) {
        if (j >= batch_base + 32 || walk.leaf_end != batch_end || j < batch_base) {
            batch_base = static_cast<int>(j);
            batch_end = walk.leaf_end;
            int const q = batch_base + th.lane();
            if (q < batch_end) {
                mine = pb.pos[q];
                mine_w = pb.wt[q];
            }
        }
        int const from = static_cast<int>(j) - batch_base;
        double const xj = th.shfl(detail::full_warp, mine.x, from);
        double const yj = th.shfl(detail::full_warp, mine.y, from);
        double const wj = th.shfl(detail::full_warp, mine_w, from);
        KernelSeeds::Pos const pi = pb.pos[i];
        WarpCut const r = warp_cut(th, poly, bisector(pi.x, pi.y, pb.wt[i], xj, yj, wj, j));
        if (r == WarpCut::overflow) return CellEnd::overflow;
        if (r == WarpCut::emptied) {
            poly.n = 0;
            break;
        }
    }
    return CellEnd::done;
}

// ---- kernels -------------------------------------------------------------

struct make_nodes : detail::KernelBounds<block_threads> {
    template <class Th>
    ZELK_HD void operator()(Th& th, long long m, Strided<double const, 3> box, Strided<double const, 2> slope,
                            Strided<double const, 1> offset, Strided<long long const, 1> first,
                            Strided<long long const, 1> end, Node2* out) const {
        long long const t = static_cast<long long>(th.block_index()) * th.block_size() + th.thread_index();
        if (t >= m) return;
        Node2& node = out[t];
        node.box[0] = detail::float_round_down(box.at(t, 0, 0));
        node.box[1] = detail::float_round_down(box.at(t, 0, 1));
        node.box[2] = detail::float_round_up(box.at(t, 1, 0));
        node.box[3] = detail::float_round_up(box.at(t, 1, 1));
        node.slope_xy[0] = static_cast<float>(slope.at(t, 0));
        node.slope_xy[1] = static_cast<float>(slope.at(t, 1));
        node.offset = detail::float_round_up(offset.at(t));
        node.first = static_cast<int>(static_cast<unsigned>(static_cast<unsigned long long>(first.at(t))));
        node.end = static_cast<int>(static_cast<unsigned>(static_cast<unsigned long long>(end.at(t))));
    }
};

struct pack_seeds : detail::KernelBounds<block_threads> {
    template <class Th>
    ZELK_HD void operator()(Th& th, long long n, Strided<double const, 2> positions, Strided<double const, 1> weights,
                            KernelSeeds::Pos* pos, KernelSeeds::Wt* wt) const {
        long long const t = static_cast<long long>(th.block_index()) * th.block_size() + th.thread_index();
        if (t >= n) return;
        pos[t] = {positions.at(t, 0), positions.at(t, 1)};
        wt[t] = weights.at(t);
    }
};

// Pass 1: every tree position, 8 vertices; larger cells go to list A.
struct first_pass : detail::KernelBounds<block_threads, 1> {
    template <class Th>
    ZELK_HD void operator()(Th& th, Problem2 pb, TR* list_a) const {
        long long const t = static_cast<long long>(th.block_index()) * th.block_size() + th.thread_index();
        if (t >= pb.n) return;
        register_pass_cell<first_capacity>(pb, static_cast<int>(t), list_a, stat::over_first);
    }
};

// Pass 2, a persistent grid over list A, 16 vertices; larger cells go to
// list B.
struct second_pass : detail::KernelBounds<block_threads> {
    template <class Th>
    ZELK_HD void operator()(Th& th, Problem2 pb, TR const* list_a, TR* list_b) const {
        long long const count = static_cast<long long>(pb.stats->counter[stat::over_first]);
        long long const stride = static_cast<long long>(th.grid_size()) * th.block_size();
        for (long long e = static_cast<long long>(th.block_index()) * th.block_size() + th.thread_index(); e < count;
             e += stride)
            register_pass_cell<second_capacity>(pb, list_a[e], list_b, stat::over_second);
    }
};

// Passes 3 and 4: one warp per cell over the first `counter k` entries of
// the input list, c vertices per warp. With no slot buffer the workspace is
// shared memory and a cell that does not fit goes to the output list
// (counter 2); with the slot buffer it is the warp's own global slot and a
// cell that does not fit has failed. Compiled for seven blocks per
// multiprocessor, which holds it to 72 registers without a spill (the shared
// pass runs one block per multiprocessor whatever its registers).
struct warp_pass : detail::KernelBounds<block_threads, 7> {
    template <class Th>
    ZELK_HD void operator()(Th& th, Problem2 pb, TR const* in, int k, TR* out, unsigned char* slots, int c,
                            CardErrorBuffer errors) const {
        int const per_block = th.block_size() / 32;
        // Warps and list entries count below 2^31 (the variant's seed limit).
        int const warp = th.block_index() * per_block + th.warp();
        int const warps = th.grid_size() * per_block;
        int const count = static_cast<int>(pb.stats->counter[k]);
        long long const space = (static_cast<long long>(vertex_bytes) * c + 15) / 16 * 16;
        unsigned char* const base = slots != nullptr ? slots + warp * space
                                                     : th.dynamic_shared() + static_cast<long long>(th.warp()) * vertex_bytes * c;
        WarpPolygon poly{warp_space(base, c), 0, 0};
        for (int e = warp; e < count; e += warps) {
            int const i = in[e];
            th.sync_warp();
            bool const fits = start_warp_cell(th, pb, i, poly) && walk_warp_cell(th, pb, i, poly) == CellEnd::done;
            if (th.lane() != 0) continue;
            if (fits) {
                write_output(pb, i, poly.view());
            } else if (slots == nullptr) {
                list_append(pb.stats, stat::over_third, out, i);
            } else {
                write_zero_output(pb, i);
                record_failed_cell(pb.stats, errors, pb.seed_order.at(i));
            }
        }
    }
};

} // namespace zelk::gpu2d
