// One 2-D card cell per warp, its polygon spread over the warp (lane l
// holds vertices l, l + 32, ...) in a workspace of shared or global memory,
// cut cooperatively with the run rule and the interpolation of the engine's
// cut: the warp cut, the start of a cell and its walk.
#pragma once

#include <climits>
#include <cmath>
#include <cstdint>

#include "engine/walk.hpp"
#include "gpu/cells/card_walk.hpp"
#include "gpu/cells/cell_cuts2d.hpp"
#include "gpu/cells/cells2d.hpp"
#include "gpu/cells/product2d.hpp"
#include "gpu/support/device.hpp"

namespace zelk::gpu2d {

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

} // namespace zelk::gpu2d
