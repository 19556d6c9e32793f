// The 2-D card cell kernels. Every pass computes the power cell of the seed
// at tree position i inside the domain box by the pruned walk of the seed
// tree (gpu/cells/card_walk.hpp), cutting in double with coordinates
// relative to the seed, and writes the cell's row of the Hessian-vector
// product out[i] = sum over neighbour edges (i, j) of
// rho |edge| / (2 |x_j - x_i|) (v[s(i)] - v[s(j)]).
//
// The register passes keep the polygon of one cell per thread and cut it
// with the engine's arrays cut; the warp pass spreads the polygon over a
// warp (lane l holds vertices l, l + 32, ...) and cuts it cooperatively
// with the same run rule and interpolation.
#pragma once

#include <climits>

#include "engine/arith.hpp"
#include "engine/cut.hpp"
#include "engine/walk.hpp"
#include "gpu/cells/card_walk.hpp"
#include "gpu/cells/cells2d.hpp"
#include "gpu/support/launch.hpp"

namespace zelk::gpu2d {

using Arith = engine::FusedArith;
using engine::CutPlane;
using engine::CutResult;

// A polygon seen by the output and the node test.
struct PolygonView {
    int n;
    double const* x;
    double const* y;
    int const* id;

    ZELK_HD int count() const { return n; }
    ZELK_HD bool present(int) const { return true; }
    ZELK_HD void vertex(int k, float (&v)[2]) const {
        v[0] = static_cast<float>(x[k]);
        v[1] = static_cast<float>(y[k]);
    }
};

// The bisector of the cell's seed (xi, yi, wi) and seed j at (xj, yj, wj),
// relative to the cell's seed: d . v <= |d|^2 / 2 + (w_i - w_j) / 2 with
// d = p_j - p_i.
ZELK_HD inline CutPlane<double> bisector(double xi, double yi, double wi, double xj, double yj, double wj,
                                         long long j) {
    double const dx = xj - xi;
    double const dy = yj - yi;
    double const off = engine::fused_mul_add(wi - wj, 0.5, 0.5 * engine::fused_mul_add(dx, dx, dy * dy));
    return {dx, dy, off, static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<unsigned long long>(j)))};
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

// Writes out[i] (and the optional moments row) for the polygon of the cell.
ZELK_HD inline void write_output(Problem2 const& pb, int i, PolygonView const& cell) {
    double const rho = pb.density != nullptr ? *pb.density : pb.unit_density;
    double sum = 0.0, gx = 0.0, gy = 0.0;
    int const n = cell.n;
    if (n >= 3) {
        double const s_i = pb.v.at(pb.seed_order.at(i));
        double const xi = pb.positions.at(i, 0);
        double const yi = pb.positions.at(i, 1);
        for (int k = 0; k < n; ++k) {
            int const j = cell.id[k];
            if (j < 0) continue;
            int const k2 = k + 1 == n ? 0 : k + 1;
            double const ax = cell.x[k], ay = cell.y[k], bx = cell.x[k2], by = cell.y[k2];
            double const dx = pb.pos[j].x - xi, dy = pb.pos[j].y - yi;
            double const d2 = dx * dx + dy * dy;
            double c = 0.0;
            if (d2 > 0.0) {
                double const ex = bx - ax, ey = by - ay;
                c = rho * engine::square_root(ex * ex + ey * ey) / (2.0 * engine::square_root(d2));
            }
            double const m = c * (s_i - pb.v.at(pb.seed_order.at(j)));
            sum += m;
            gx += (ax + bx) * m;
            gy += (ay + by) * m;
        }
    }
    if (pb.out.data != nullptr) pb.out.at(i) = sum;
    if (pb.moments.data != nullptr) {
        pb.moments.at(i, 0) = gx;
        pb.moments.at(i, 1) = gy;
    }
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

template <int K>
struct RegisterCell {
    double x[K];
    double y[K];
    double sd[K];
    std::int32_t ids[K];
    Local2<double> cell;

    ZELK_HD RegisterCell() : cell{0, K, false, false, x, y, ids, nullptr, nullptr, nullptr, sd, nullptr, nullptr} {}
    RegisterCell(RegisterCell const&) = delete;
    RegisterCell& operator=(RegisterCell const&) = delete;

    ZELK_HD PolygonView view() const { return {cell.n, x, y, ids}; }
};

// The start polygon of the cell: the box, the caller's start polygon, or the
// box cut by the start cuts; false when it does not fit K vertices.
template <int K>
ZELK_HD inline bool start_register_cell(Problem2 const& pb, int i, RegisterCell<K>& rc) {
    Local2<double>& cell = rc.cell;
    double const xi = pb.positions.at(i, 0);
    double const yi = pb.positions.at(i, 1);
    if (pb.start_vertex_count > 0) {
        if (pb.start_vertex_count > K) return false;
        for (int k = 0; k < pb.start_vertex_count; ++k) {
            rc.x[k] = pb.start_polygon.at(k, 0) - xi;
            rc.y[k] = pb.start_polygon.at(k, 1) - yi;
            rc.ids[k] = -5 - k;
        }
        cell.n = pb.start_vertex_count;
        return true;
    }
    double const lx = pb.box_lo.at(0) - xi, ly = pb.box_lo.at(1) - yi;
    double const hx = pb.box_hi.at(0) - xi, hy = pb.box_hi.at(1) - yi;
    double const bx[4] = {lx, hx, hx, lx};
    double const by[4] = {ly, ly, hy, hy};
    for (int k = 0; k < 4; ++k) {
        rc.x[k] = bx[k];
        rc.y[k] = by[k];
        rc.ids[k] = -1 - k;
    }
    cell.n = 4;
    for (int k = 0; k < pb.start_cut_count && cell.n > 0; ++k) {
        CutResult const r = engine::clip_half_plane<Arith>(cell, start_plane(pb, k, xi, yi));
        if (r == CutResult::over_capacity) return false;
        if (r == CutResult::emptied) cell.n = 0;
    }
    return true;
}

template <int K>
ZELK_HD inline CellEnd walk_register_cell(Problem2 const& pb, int i, RegisterCell<K>& rc) {
    Local2<double>& cell = rc.cell;
    if (cell.n == 0 || pb.depth <= 0) return CellEnd::done;
    NodeArray<Node2> const tree{pb.nodes};
    CardWalkCtx<2, Node2> const ctx = cell_walk_ctx(pb, tree, i);
    KernelSeeds::Pos const si = pb.pos[i];
    CardWalk::Slots slots;
    CardWalk walk(slots, pb.depth);
    struct Vertices {
        Local2<double> const& cell;
        ZELK_HD int count() const { return cell.n; }
        ZELK_HD void vertex(int k, float (&v)[2]) const {
            v[0] = static_cast<float>(cell.x[k]);
            v[1] = static_cast<float>(cell.y[k]);
        }
    } const vertices{cell};
    CardNodeTest<2, Node2, Vertices> const test{ctx, vertices};
    long long j;
    while (engine::walk_next<Arith>(ctx, walk, test, j)) {
        CutResult const r = engine::clip_half_plane<Arith>(cell, seed_plane(pb, si.x, si.y, pb.wt[i], j));
        if (r == CutResult::over_capacity) return CellEnd::overflow;
        if (r == CutResult::emptied) {
            cell.n = 0;
            break;
        }
    }
    return CellEnd::done;
}

// The cell of tree position i in K vertices: its output, or the cell on the
// next list (through counter `counter`) when it needs more.
template <int K>
ZELK_HD inline void register_pass_cell(Problem2 const& pb, int i, TR* next, int counter) {
    RegisterCell<K> rc;
    if (!start_register_cell(pb, i, rc) || walk_register_cell(pb, i, rc) == CellEnd::overflow) {
        list_append(pb.stats, counter, next, i);
        return;
    }
    write_output(pb, i, rc.view());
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
// cell that does not fit has failed.
struct warp_pass : detail::KernelBounds<block_threads> {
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
